/*
 * Drives the registry, the presets and the resolution of model references without a network. The
 * fixture's tests register factories and listers that record or echo the settings they get, which
 * shows who was called and with what. The registry is shared by the whole process, so the fixture
 * empties it before and after each test, and adapters are registered before the presets, which
 * fill just the names still free. The resolution tests form a table: RefCases builds inputs and
 * the complete expected settings, and one loop resolves and compares them.
 */
#include "provider/registry.h"

#include <gtest/gtest.h>

#include "provider/endpoints.h"
#include "provider/scripted_provider.h"

namespace lumect::provider {
namespace {

// Records the settings each adapter factory receives.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetRegistryForTesting(); }
  void TearDown() override { ResetRegistryForTesting(); }

  // The factory captures the fixture, so it must not outlive it; TearDown drops the registrations
  // while the fixture still exists. The provider is named after the adapter's type, so Name()
  // tells which adapter built it.
  void RegisterAdapter(const std::string& type) {
    Register(type, [this, type](const Config& cfg) -> base::Result<std::shared_ptr<Provider>> {
      received_.push_back(cfg);
      return std::make_shared<ScriptedProvider>(type);
    });
  }

  // Settings in call order, as they look after a preset factory has merged them.
  std::vector<Config> received_;
};

// "deepseek" has no adapter here, so New reaches the preset's factory, which passes the merged
// settings on to the "openai" factory.
TEST_F(RegistryTest, PresetFactoryMergesThePresetAndCallsTheAdapter) {
  RegisterAdapter("openai");
  RegisterPresets();
  Config cfg;
  cfg.Type = "deepseek";
  cfg.APIKey = "sk-1";
  auto p = New(cfg);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ((*p)->Name(), "openai");
  ASSERT_EQ(received_.size(), 1u);
  EXPECT_EQ(received_[0].Type, "openai");
  EXPECT_EQ(received_[0].BaseURL, endpoints::kDeepSeek);
  EXPECT_EQ(received_[0].ModelID, "deepseek-chat");
  // The merge alone leaves an empty display name empty, as the merge test below expects, so it is
  // the preset's factory that fills in the preset name.
  EXPECT_EQ(received_[0].DisplayName, "deepseek");
  EXPECT_EQ(received_[0].APIKey, "sk-1");

  // The second call sets the same three fields itself, and the preset must not overwrite them. It
  // is recorded at index 1.
  cfg.ModelID = "deepseek-reasoner";
  cfg.DisplayName = "mine";
  cfg.BaseURL = "https://proxy.example/v1";
  ASSERT_TRUE(New(cfg));
  EXPECT_EQ(received_[1].ModelID, "deepseek-reasoner");
  EXPECT_EQ(received_[1].DisplayName, "mine");
  EXPECT_EQ(received_[1].BaseURL, "https://proxy.example/v1");
}

// RegisterPresets skips a name that already has a factory, so settings of type "openai" arrive
// unmerged.
TEST_F(RegistryTest, AdaptersKeepTheirOwnFactories) {
  RegisterAdapter("openai");
  RegisterPresets();
  Config cfg;
  cfg.Type = "openai";
  ASSERT_TRUE(New(cfg));
  ASSERT_EQ(received_.size(), 1u);
  EXPECT_EQ(received_[0].BaseURL, "");  // the adapter's own factory, not the preset's
  EXPECT_EQ(received_[0].DisplayName, "");
}

// With "anthropic" as the sole adapter, presets built on "openai" are registered but have nothing
// to call. An unknown type and a preset without its adapter therefore fail with different texts.
TEST_F(RegistryTest, ErrorsOfNewAndOfPresetsWithoutTheirAdapter) {
  RegisterAdapter("anthropic");
  RegisterPresets();
  Config cfg;
  cfg.Type = "nonesuch";
  auto unknown = New(cfg);
  ASSERT_FALSE(unknown);
  // Compares just the beginning, since the list goes on with the remaining registered names in
  // sorted order.
  EXPECT_TRUE(unknown.error().Text().starts_with(
      "unknown provider type: \"nonesuch\" (registered: [anthropic bedrock codex deepseek"))
      << unknown.error().Text();

  cfg.Type = "ollama";
  auto missing = New(cfg);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            "preset \"ollama\" requires adapter \"openai\" which is not registered");

  // The "openai" preset stands in the adapter's place here; it must not call itself.
  cfg.Type = "openai";
  auto self = New(cfg);
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error().Text(),
            "preset \"openai\" requires adapter \"openai\" which is not registered");
  // None of the three failures may have reached the adapter.
  EXPECT_TRUE(received_.empty());
}

// Each lister answers with one model named after its type and what it was asked.
TEST_F(RegistryTest, ModelListingGoesThroughTheListerOfTheType) {
  auto lister = [](std::string type) {
    return [type](const base::Context&, const Config& cfg,
                  bool freeOnly) -> base::Result<std::vector<CatalogModel>> {
      // The model id "fail" makes the lister fail on request. Otherwise the id joins the lister's
      // type and the requested type, so "openai/anthropic" means that the openai lister answered
      // for an anthropic provider.
      if (cfg.ModelID == "fail") return base::Failf("{} listing failed", type);
      return std::vector<CatalogModel>{{.ID = type + "/" + cfg.Type, .Free = freeOnly}};
    };
  };
  Config cfg;
  cfg.Type = "codex";
  // Neither a codex lister nor the "openai" fallback exists yet. The error names the type that was
  // asked for, not the fallback.
  auto none = ListModels(base::Context::Background(), cfg, false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "no model listing registered for provider type \"codex\"");

  RegisterModelLister("openai", lister("openai"));
  RegisterModelLister("codex", lister("codex"));
  struct Case {
    std::string type;
    std::string modelID;
    bool freeOnly;
    std::string want;  // the one model's id, or the error
  };
  const Case cases[] = {
      {"codex", "", false, "codex/codex"},
      {"openai", "", true, "openai/openai"},
      // Types without a lister of their own speak the OpenAI-compatible listing.
      {"anthropic", "", false, "openai/anthropic"},
      {"codex", "fail", false, "codex listing failed"},
  };
  for (const auto& c : cases) {
    cfg.Type = c.type;
    cfg.ModelID = c.modelID;
    auto got = ListModels(base::Context::Background(), cfg, c.freeOnly);
    // A failed listing has no models to look at, so its text is compared and the row ends. A row
    // that expects an error but gets a list still fails, because the model's id differs from the
    // error text.
    if (!got) {
      EXPECT_EQ(got.error().Text(), c.want) << c.type;
      continue;
    }
    ASSERT_EQ(got->size(), 1u) << c.type;
    EXPECT_EQ((*got)[0].ID, c.want);
    EXPECT_EQ((*got)[0].Free, c.freeOnly) << c.type;
  }

  // The type is still "codex" from the last row. Clearing the "fail" id matters: a lister that
  // survived the reset would now succeed, so an error here can come only from the missing
  // registration.
  ResetRegistryForTesting();
  cfg.ModelID.clear();
  EXPECT_FALSE(ListModels(base::Context::Background(), cfg, false));
}

TEST(Presets, NamesInOrderAndTheirSettings) {
  EXPECT_EQ(PresetNames(),
            (std::vector<std::string>{"anthropic", "bedrock", "codex", "deepseek", "doubao", "glm",
                                      "mimo", "minimax", "ollama", "openai", "openrouter", "qwen",
                                      "sglang", "vllm"}));
  auto router = Preset("openrouter");
  ASSERT_TRUE(router);
  EXPECT_EQ(router->Type, "openai");
  EXPECT_EQ(router->BaseURL, "https://openrouter.ai/api/v1");
  EXPECT_EQ(router->ModelID, "anthropic/claude-sonnet-4");
  ASSERT_TRUE(router->ExtraBody.contains("provider"));
  // Comparing the whole JSON text also catches a key added beside "provider".
  EXPECT_EQ(base::Marshal(base::ToJson(router->ExtraBody)),
            R"({"provider":{"data_collection":"deny","zdr":true}})");

  auto codex = Preset("codex");
  ASSERT_TRUE(codex);
  EXPECT_EQ(codex->DisplayName, "codex");
  EXPECT_TRUE(codex->BaseURL.ends_with("/backend-api/codex"));
  // A preset may leave a field empty: codex names no model, and anthropic below has no base URL.
  EXPECT_EQ(codex->ModelID, "");
  EXPECT_EQ(Preset("ollama")->BaseURL, "http://localhost:11434");
  EXPECT_EQ(Preset("vllm")->BaseURL, "http://localhost:8000");
  EXPECT_EQ(Preset("sglang")->BaseURL, "http://localhost:30000");
  EXPECT_EQ(Preset("bedrock")->ModelID, "anthropic.claude-opus-4-6-20250626-v1:0");
  EXPECT_EQ(Preset("anthropic")->BaseURL, "");
  EXPECT_FALSE(Preset("kelpmoor"));
}

// The switches have three states. Streaming is unset in the settings and takes the preset's true,
// while the explicit false for gzip is a choice and stays.
TEST(Presets, MergeTakesOnlyWhatTheSettingsLeaveUnset) {
  Config preset = *Preset("openrouter");
  preset.EnableStreaming = true;
  preset.GzipRequests = true;
  Config settings;
  settings.Type = "openrouter";
  settings.APIKey = "k";
  settings.GzipRequests = false;
  settings.MaxRetries = 7;
  Config merged = mergeWithPreset(settings, preset);
  EXPECT_EQ(merged.Type, "openai");
  EXPECT_EQ(merged.BaseURL, preset.BaseURL);
  EXPECT_EQ(merged.EnableStreaming, std::optional<bool>(true));
  EXPECT_EQ(merged.GzipRequests, std::optional<bool>(false));
  // A switch without a value on both sides stays unset instead of turning into false.
  EXPECT_FALSE(merged.EnableThinking.has_value());
  EXPECT_EQ(merged.ExtraBody, preset.ExtraBody);
  EXPECT_EQ(merged.MaxRetries, 7);
  EXPECT_EQ(merged.DisplayName, "");

  // The extra body is taken whole or not at all. One entry of its own keeps the preset's
  // "provider" entry out, hence the size of 1.
  settings.ExtraBody["temperature_hint"] = 1;
  EXPECT_EQ(mergeWithPreset(settings, preset).ExtraBody.size(), 1u);
  EXPECT_TRUE(mergeWithPreset(settings, preset).ExtraBody.contains("temperature_hint"));
}

// Splitting at the first "::" lets a model id contain the separator, as "org::model" does here; a
// provider name cannot.
TEST(ModelKeys, SplitAtTheFirstSeparator) {
  EXPECT_EQ(ModelKey("openrouter", "a/b"), "openrouter::a/b");
  auto k = SplitModelKey("work::org::model");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->first, "work");
  EXPECT_EQ(k->second, "org::model");
  EXPECT_FALSE(SplitModelKey("work::"));
  EXPECT_FALSE(SplitModelKey("gpt-4o"));
  EXPECT_EQ(ModelKeyLookupName("openrouter(free)"), "openrouter");
  EXPECT_EQ(ModelAlias("sonnet"), std::optional<std::string>("claude-sonnet-4-6"));
  // Aliases are matched with their exact case.
  EXPECT_FALSE(ModelAlias("Sonnet"));
}

// Builds settings from the fields that resolution mostly works on; the rest keep the defaults of
// Config.
Config Cfg(std::string type, std::string url, std::string model, std::string key = "",
           std::string display = "") {
  Config c;
  c.Type = std::move(type);
  c.BaseURL = std::move(url);
  c.ModelID = std::move(model);
  c.APIKey = std::move(key);
  c.DisplayName = std::move(display);
  return c;
}

// Codex settings with everything tied to one model: levels, context window and both reasoning
// entries. "store" is not tied to the model, so it must survive a change of model.
Config Codex(std::string model) {
  Config c = Cfg("codex", std::string(endpoints::kCodexBackend), std::move(model), "", "codex");
  c.ReasoningLevels = {"low", "high"};
  c.ModelContextWindow = 272000;
  c.ExtraBody["reasoning"] = base::Json{{"effort", "high"}};
  c.ExtraBody["reasoning_effort"] = "high";
  c.ExtraBody["store"] = false;
  return c;
}

// One resolution: the reference, the saved providers and current settings it is resolved against,
// and the complete settings expected.
struct RefCase {
  const char* name;
  std::string reference;
  std::map<std::string, Config> saved;
  Config current;
  Config want;
};

// Most expectations start as a copy of an input or preset and change just the fields the
// resolution should touch, so a field that is wrongly altered or lost shows up. The two current
// providers differ in type, which separates what carries over from what does not.
std::vector<RefCase> RefCases() {
  const Config anthropic = Cfg("anthropic", "", "claude-opus-4-6", "sk-ant", "");
  const Config openaiCur = Cfg("openai", "https://api.openai.com", "gpt-4o", "sk-oa", "");
  Config router = *Preset("openrouter");
  Config routerCur = router;
  routerCur.APIKey = "sk-or";
  routerCur.DisplayName = "openrouter";
  routerCur.ExtraBody["reasoning"] = base::Json{{"effort", "low"}};
  routerCur.ReasoningLevels = {"low"};
  routerCur.ModelContextWindow = 64000;

  std::vector<RefCase> cases;
  {
    // An alias swaps the model id and keeps the current provider, its key included.
    Config want = anthropic;
    want.ModelID = "claude-sonnet-4-6";
    cases.push_back({"alias", "sonnet", {}, anthropic, want});
  }
  {
    Config want = *Preset("ollama");
    // The ollama preset is of type "openai" like the current provider, so the key comes along
    // although the URLs differ.
    want.APIKey = "sk-oa";
    cases.push_back({"preset carries the key of the same type", "ollama", {}, openaiCur, want});
    cases.push_back(
        {"preset of another type carries no key", "ollama", {}, anthropic, *Preset("ollama")});
  }
  {
    Config want = router;
    want.ModelID = "meta/llama:free";
    // The settings come from the "openrouter" preset, but the display name keeps the "(free)" form
    // written in the key.
    want.DisplayName = "openrouter(free)";
    cases.push_back({"openrouter(free) without a saved entry",
                     "openrouter(free)::meta/llama:free",
                     {},
                     anthropic,
                     want});
  }
  {
    Config want = router;
    want.ModelID = routerCur.ModelID;
    want.DisplayName = "openrouter";
    want.ExtraBody["reasoning"] = base::Json{{"effort", "low"}};
    want.ReasoningLevels = {"low"};
    want.ModelContextWindow = 64000;
    cases.push_back({"preset key of the current model keeps its reasoning",
                     "openrouter::anthropic/claude-sonnet-4",
                     {},
                     routerCur,
                     want});
    // Another model keeps the preset's own extra body but none of the current model's reasoning,
    // levels or context window.
    Config other = router;
    other.ModelID = "openai/gpt-5";
    other.DisplayName = "openrouter";
    cases.push_back(
        {"preset key of another model", "openrouter::openai/gpt-5", {}, routerCur, other});
  }
  {
    // The display name "Work" differs from the map name "work", and the URL ends in "/", so later
    // cases can tell which name was used and whether the slash is ignored.
    Config work = Cfg("openai", "https://llm.corp.example/v1/", "big", "sk-work", "Work");
    std::map<std::string, Config> saved{{"work", work}};
    cases.push_back({"saved name with a chosen display name", "work", saved, anthropic, work});

    // A model key sets the display name to its provider part, so "Work" becomes "work"; URL and
    // API key stay those of the saved entry.
    Config want = work;
    want.ModelID = "small";
    want.DisplayName = "work";
    cases.push_back({"model key of a saved provider", "work::small", saved, anthropic, want});

    // Without the final "/" this is still the same backend. The reasoning entry is taken over
    // although the current model is "big", while "other" is not, and the saved API key wins over
    // the current one.
    Config cur = Cfg("openai", "https://llm.corp.example/v1", "big", "sk-cur", "Work");
    cur.ExtraBody["reasoning_effort"] = "low";
    cur.ExtraBody["other"] = 1;
    Config merged = want;
    merged.ExtraBody["reasoning_effort"] = "low";
    cases.push_back({"model key on the current backend takes its reasoning", "work::small", saved,
                     cur, merged});
  }
  {
    // A saved entry named by a model key, whose display name equals its model id.
    Config keyed = Cfg("openai", "https://llm.corp.example/v1", "small", "", "small");
    // The entry found under the full key has no API key, so the one saved as "work" supplies it. A
    // display name equal to the model id does not count as chosen and gives way to the provider
    // part.
    Config owner = Cfg("openai", "https://llm.corp.example/v1/", "big", "sk-owner", "");
    std::map<std::string, Config> saved{{"work::small", keyed}, {"work", owner}};
    Config want = keyed;
    want.DisplayName = "work";
    want.APIKey = "sk-owner";
    cases.push_back(
        {"saved model key takes its owner's key", "work::small", saved, anthropic, want});

    // With no "work" entry to ask, the key comes from the current provider, because type and URL
    // match.
    std::map<std::string, Config> alone{{"work::small", keyed}};
    Config cur = Cfg("openai", "https://llm.corp.example/v1", "x", "sk-cur", "");
    Config fromCurrent = keyed;
    fromCurrent.DisplayName = "work";
    fromCurrent.APIKey = "sk-cur";
    cases.push_back({"saved model key takes the current key on the same backend", "work::small",
                     alone, cur, fromCurrent});
  }
  {
    // A saved name that is no chosen name takes the current display name on the same backend.
    Config plain = Cfg("openai", "https://api.openai.com", "gpt-4o", "", "gpt-4o");
    Config cur = openaiCur;
    cur.DisplayName = "Main";
    Config want = plain;
    want.DisplayName = "Main";
    cases.push_back(
        {"saved entry takes the current display name", "plain", {{"plain", plain}}, cur, want});
    // On another backend there is no name to borrow, so the display name that merely repeats the
    // model id is emptied.
    Config cleared = plain;
    cleared.DisplayName = "";
    cases.push_back({"saved entry on another backend clears it",
                     "plain",
                     {{"plain", plain}},
                     anthropic,
                     cleared});
  }
  {
    Config cur = Codex("gpt-5.6");
    // Levels, window and reasoning entries describe the old model and go with it; "store" remains.
    Config other = cur;
    other.ModelID = "gpt-5.6-mini";
    other.ReasoningLevels.clear();
    other.ModelContextWindow = 0;
    other.ExtraBody.erase("reasoning");
    other.ExtraBody.erase("reasoning_effort");
    cases.push_back({"bare codex id drops the model's reasoning", "gpt-5.6-mini", {}, cur, other});
    cases.push_back({"the same codex id keeps it", "gpt-5.6", {}, cur, cur});

    std::map<std::string, Config> saved{{"codex", Codex("gpt-5.6")}};
    Config keyed = Codex("gpt-5.6-mini");
    keyed.ReasoningLevels.clear();
    keyed.ModelContextWindow = 0;
    keyed.ExtraBody = {{"store", false}};
    cases.push_back({"codex model key of another model", "codex::gpt-5.6-mini", saved, cur, keyed});
  }
  {
    Config want = anthropic;
    // An empty model part makes this no key at all, so the whole text, "::" included, becomes the
    // model id.
    want.ModelID = "unknown::";
    cases.push_back({"no model part is a bare id", "unknown::", {}, anthropic, want});
    Config miss = anthropic;
    // Here the key splits, but "nobody" is neither saved nor a preset, so the text is again used
    // whole.
    miss.ModelID = "nobody::m";
    cases.push_back({"unknown provider part is a bare id", "nobody::m", {}, anthropic, miss});
  }
  return cases;
}

TEST(ResolveModelRef, Cases) {
  for (const auto& c : RefCases()) {
    SCOPED_TRACE(c.name);
    // Copies taken before the call let the loop check that resolving changed neither the saved map
    // nor the current settings.
    auto savedBefore = c.saved;
    auto currentBefore = c.current;
    Config got = ResolveModelRef(c.reference, c.saved, c.current);
    EXPECT_EQ(got.Type, c.want.Type);
    EXPECT_EQ(got.BaseURL, c.want.BaseURL);
    EXPECT_EQ(got.ModelID, c.want.ModelID);
    EXPECT_EQ(got.APIKey, c.want.APIKey);
    EXPECT_EQ(got.DisplayName, c.want.DisplayName);
    EXPECT_EQ(got.ReasoningLevels, c.want.ReasoningLevels);
    EXPECT_EQ(got.ModelContextWindow, c.want.ModelContextWindow);
    EXPECT_EQ(base::Marshal(base::ToJson(got.ExtraBody)),
              base::Marshal(base::ToJson(c.want.ExtraBody)));
    // The comparisons above name the field that went wrong; this one also covers the fields they
    // leave out.
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(c.saved, savedBefore);
    EXPECT_EQ(c.current, currentBefore);
  }
  // The preset table itself is never changed by a resolution.
  EXPECT_EQ(Preset("openrouter")->ModelID, "anthropic/claude-sonnet-4");
}

TEST(SameProviderBackend, CodexAlwaysOtherwiseTypeAndURL) {
  EXPECT_TRUE(sameProviderBackend(Cfg("codex", "a", ""), Cfg("codex", "b", "")));
  EXPECT_TRUE(
      sameProviderBackend(Cfg("openai", "http://x/v1//", ""), Cfg("openai", "http://x/v1", "")));
  EXPECT_FALSE(
      sameProviderBackend(Cfg("openai", "http://x", ""), Cfg("anthropic", "http://x", "")));
  EXPECT_FALSE(sameProviderBackend(Cfg("openai", "http://x", ""), Cfg("openai", "http://y", "")));
}

}  // namespace
}  // namespace lumect::provider
