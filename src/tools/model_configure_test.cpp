/*
 * Exercises the configuration tool end to end: the tests write a YAML config into a temporary
 * home, run an action, and check both the text answer and what a fresh load reads back from disk.
 * Comparing the raw file text before and after shows that a refused action saved nothing. The
 * connection tests go through a fake provider registered under its own type, so the model id in
 * the config picks the outcome without a network. Some reasoning tests skip the tool and call its
 * helper functions with a session's settings, which may differ from the saved ones.
 */
#include "tools/configure_tool.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/file.h"
#include "config/load.h"
#include "config/paths.h"
#include "provider/provider.h"
#include "provider/registry.h"
#include "provider/stream.h"
#include "tools/environment.h"

namespace lumect::tools {
namespace {

// Temporary HOME and XDG folders plus a cleared LUMECT_* environment, restored afterwards.
class TempHome {
 public:
  // Order matters here: the old values are saved before they are unset, and only then do the three
  // folder variables get their temporary values.
  TempHome() {
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/lumect-ctools-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "LUMECT_API_KEY",
                             "LUMECT_PROVIDER", "LUMECT_MODEL", "LUMECT_BASE_URL"}) {
      const char* old = ::getenv(name);
      // nullopt records that the variable was not set at all, which differs from being set to an
      // empty string; the destructor needs the difference to restore it exactly.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::unsetenv(name);
    }
    ::setenv("HOME", root_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (root_ + "/state").c_str(), 1);
  }
  ~TempHome() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    // The overload with an error code does not report file system errors by exception, which would
    // end the program if it left a destructor.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

 private:
  std::string root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A provider whose answer is chosen by its model id: "fail401" fails as a refused key, "silent"
// ends without text, anything else answers "ok".
class FakeProvider : public provider::Provider {
 public:
  explicit FakeProvider(std::string model) : model_(std::move(model)) {}
  int64_t MaxContextTokens() const override { return 1000; }
  std::string Name() const override { return "fakeprov"; }
  provider::EventStream StreamInference(const base::Context&, std::vector<provider::Message>,
                                        std::vector<provider::ToolDef>) override {
    // The lambda captures a copy of the id instead of this, so the stream does not depend on the
    // provider object still being alive when it is consumed.
    std::string model = model_;
    return provider::EventStream([model](const provider::StreamYield& yield) {
      if (model == "fail401") {
        // The failure travels as an item of the stream, not as a return value, and it comes before
        // a message has started.
        yield(base::Fail(base::Errorf("fakeprov: HTTP 401 Unauthorized")));
        return;
      }
      // A false result from yield means that the consumer wants no more events, so the function
      // must return without yielding again.
      if (!yield(provider::StreamEvent{.Type = provider::KindMessageStart,
                                       .Message = provider::MessageEvent{}})) {
        return;
      }
      // The stream ends normally after the start event, so a consumer sees neither an error nor
      // text.
      if (model == "silent") return;
      yield(provider::StreamEvent{.Type = provider::KindMessageDelta,
                                  .Message = provider::MessageEvent{"ok", "ok"}});
    });
  }
  base::Result<std::string> Summarize(const base::Context&, const std::string&, int64_t) override {
    return std::string();
  }

 private:
  std::string model_;
};

class ConfigureTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite, before its first test. The factory hands cfg.ModelID to the
  // fake, which is how the model_id line of a test's config selects the behaviour.
  static void SetUpTestSuite() {
    provider::Register(
        "fakeprov",
        [](const provider::Config& cfg) -> base::Result<std::shared_ptr<provider::Provider>> {
          return std::make_shared<FakeProvider>(cfg.ModelID);
        });
  }
  // The temporary root starts out empty, so the parent folder has to be created first. A failed
  // ASSERT_TRUE leaves only this helper; the calling test is marked as failed but goes on.
  void WriteConfig(const std::string& text) {
    std::filesystem::create_directories(
        std::filesystem::path(config::ConfigFilePath()).parent_path());
    ASSERT_TRUE(base::WriteFile(config::ConfigFilePath(), text));
  }
  // A file that can't be read gives "", so a comparison of two calls also works when no config
  // exists yet.
  std::string FileText() {
    auto t = base::ReadFile(config::ConfigFilePath());
    return t ? *t : std::string();
  }
  // Runs the tool and returns its answer as text. An empty value is left out of the arguments
  // altogether, so Run("set_provider", "") tests the missing argument. An error result fails the
  // test and gives ""; a test that expects an error has to call tool_.Run itself.
  std::string Run(std::string action, std::string value = "",
                  const base::Context& ctx = base::Context::Background()) {
    Args args{{"action", action}};
    if (!value.empty()) args["value"] = value;
    auto r = tool_.Run(ctx, env_, args);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? (*r)->String() : "";
  }
  // Loads from disk on each call, so the tests see what was saved and not state held by the tool.
  config::Config Loaded() {
    auto c = config::Load();
    EXPECT_TRUE(c) << c.error().Text();
    return c ? *c : config::Config{};
  }

  // Must stay the first member: members are built in this order and destroyed in reverse, so the
  // temporary environment is in place before env_ and tool_ exist and outlasts them.
  TempHome home_;
  LocalEnvironment env_;
  ConfigureTool tool_;
};

TEST_F(ConfigureTest, ApprovalAndUnknownAction) {
  EXPECT_FALSE(tool_.NeedsApproval({{"action", "status"}}));
  EXPECT_FALSE(tool_.NeedsApproval({{"action", "test_connection"}}));
  EXPECT_TRUE(tool_.NeedsApproval({{"action", "set_api_key"}}));
  // Without an action the tool asks for approval, so the default is to ask; the two actions above
  // are the ones shown not to need it.
  EXPECT_TRUE(tool_.NeedsApproval({}));
  // The key must not appear in the approval text, whereas the harmless model name below is quoted
  // in full.
  EXPECT_EQ(tool_.ApprovalMessage({{"action", "set_api_key"}, {"value", "sk-secret"}}),
            "Configure: save API key");
  EXPECT_EQ(tool_.ApprovalMessage({{"action", "set_model"}, {"value", "m"}}),
            "Configure: set model to \"m\"");
  // An unknown action is an error result, unlike a bad value for a known action, which comes back
  // as ordinary text.
  auto r = tool_.Run(base::Context::Background(), env_, {{"action", "nope"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "unknown action \"nope\"; use status, set_provider, set_model, set_api_key, "
            "set_reasoning, or test_connection");
}

TEST_F(ConfigureTest, KeyMask) {
  // The boundary lies between 8 and 9 characters. Up to 8 the mask shows nothing of the key;
  // "123456789" shows its first four and last four, which leaves just the 5 hidden.
  struct Case {
    std::string key, want;
  } cases[] = {{"a", "****"},
               {"12345678", "****"},
               {"123456789", "1234...6789"},
               {"sk-or-v1-abcdefghijkl", "sk-o...ijkl"}};
  for (const auto& c : cases) EXPECT_EQ(MaskAPIKey(c.key), c.want) << c.key;
  // The spaces around the key are trimmed before it is masked and saved: otherwise the mask would
  // begin with blanks and the loaded key below would differ.
  std::string text = Run("set_api_key", "  sk-or-v1-abcdefghijkl  ");
  EXPECT_TRUE(text.starts_with("API key saved (sk-o...ijkl) to " + config::ConfigFilePath()))
      << text;
  // Looks for a piece from the middle of the key, since its two ends are meant to be visible in
  // the mask.
  EXPECT_EQ(text.find("abcdefgh"), std::string::npos);
  EXPECT_EQ(Loaded().Provider.APIKey, "sk-or-v1-abcdefghijkl");
  EXPECT_EQ(Run("set_api_key", "  "), "API key value is required.");
}

TEST_F(ConfigureTest, SetProviderRoundTripRestoresSavedSettings) {
  WriteConfig(
      "provider:\n  type: openai\n  display_name: openai\n  api_key: sk-openai-key-1234\n"
      "  model_id: gpt-custom\n  temperature: 0.3\n");
  // The name is trimmed and lowercased before the lookup, so " OpenRouter " selects openrouter.
  std::string a = Run("set_provider", " OpenRouter ");
  EXPECT_TRUE(a.starts_with("Provider set to openrouter (model: ")) << a;
  EXPECT_TRUE(
      a.ends_with("WARNING: No API key set. Run test_connection after setting a key to verify."));
  config::Config mid = Loaded();
  EXPECT_EQ(mid.Provider.Type, "openrouter");
  // The old provider's key must not be carried over to the new one. It moves with the other
  // settings into the saved entry checked below.
  EXPECT_TRUE(mid.Provider.APIKey.empty());
  ASSERT_TRUE(mid.SavedProviders.contains("openai"));

  // Switching back takes the settings from that saved entry, so the custom model, the key and the
  // temperature return instead of the provider's defaults.
  std::string b = Run("set_provider", "openai");
  EXPECT_TRUE(
      b.starts_with("Provider switched to openai (restored saved config: model gpt-custom)."))
      << b;
  config::Config back = Loaded();
  EXPECT_EQ(back.Provider.Type, "openai");
  EXPECT_EQ(back.Provider.ModelID, "gpt-custom");
  EXPECT_EQ(back.Provider.APIKey, "sk-openai-key-1234");
  EXPECT_EQ(back.Provider.Temperature, 0.3);

  // Invalid names load and save nothing.
  const std::string before = FileText();
  EXPECT_TRUE(Run("set_provider", "").starts_with("Provider name is required."));
  EXPECT_TRUE(Run("set_provider", "nosuch").starts_with("Unknown provider \"nosuch\"."));
  // Byte equality covers both refused names above at once.
  EXPECT_EQ(FileText(), before);
}

TEST_F(ConfigureTest, SetProviderSameProviderKeepsKey) {
  WriteConfig(
      "provider:\n  type: openai\n  display_name: openai\n  api_key: sk-keep-me-0000\n"
      "  model_id: gpt-custom\n");
  // Choosing the provider already in use resets the model from gpt-custom to the default gpt-4o
  // but keeps the key. No copy goes into the saved providers, because nothing was switched away
  // from.
  std::string text = Run("set_provider", "openai");
  EXPECT_TRUE(text.starts_with("Provider set to openai (model: gpt-4o).")) << text;
  config::Config cfg = Loaded();
  EXPECT_EQ(cfg.Provider.APIKey, "sk-keep-me-0000");
  EXPECT_FALSE(cfg.SavedProviders.contains("openai"));
}

TEST_F(ConfigureTest, EnvironmentKeyIsNeverWritten) {
  WriteConfig("provider:\n  type: openai\n  model_id: gpt-4o\n");
  ::setenv("LUMECT_API_KEY", "sk-from-environment-9999", 1);
  // The file has no key while the environment supplies one. Three different saving actions follow,
  // since each could write the key out along with its own change.
  EXPECT_TRUE(Run("set_model", " gpt-5 ").starts_with("Model set to gpt-5.\nSaved to "));
  EXPECT_TRUE(Run("set_reasoning", "high").starts_with("Reasoning effort set to \"high\""));
  EXPECT_TRUE(Run("set_provider", "openrouter").starts_with("Provider set to openrouter"));
  const std::string text = FileText();
  EXPECT_EQ(text.find("sk-from-environment"), std::string::npos) << text;
  ::unsetenv("LUMECT_API_KEY");
  // Read after the variable is gone, so the settings come from the file. The gpt-5 chosen before
  // the switch has to be in the saved openai entry.
  EXPECT_EQ(Loaded().SavedProviders.at("openai").ModelID, "gpt-5");
}

TEST_F(ConfigureTest, SetModelFollowsDefaultModel) {
  // default_model names the same model as the provider block. If set_model changed only the block,
  // the old default could still win on the next load; the test guards against that.
  WriteConfig("default_model: openai::gpt-4o\nprovider:\n  type: openai\n  model_id: gpt-4o\n");
  ASSERT_EQ(Loaded().Provider.ModelID, "gpt-4o");
  Run("set_model", "gpt-5-mini");
  EXPECT_EQ(Loaded().Provider.ModelID, "gpt-5-mini");
  Run("set_provider", "deepseek");
  config::Config cfg = Loaded();
  EXPECT_EQ(cfg.Provider.EffectiveName(), "deepseek");
  // The provider switch also has to get past the earlier default_model entry, otherwise the load
  // would still lead to openai.
  EXPECT_EQ(cfg.Provider.ModelID, "deepseek-chat");
}

TEST_F(ConfigureTest, ReasoningTable) {
  // One row of the table: the provider to configure, the level to ask for, the start of the
  // expected answer and the effort expected in the file.
  struct Case {
    std::string type, display, value;
    std::string wantPrefix;
    std::optional<std::string> storedEffort;  // nullopt: nothing saved
  };
  std::vector<Case> cases = {
      {"openai", "openai", "xhigh", "Unknown reasoning level \"xhigh\" for openai.", std::nullopt},
      {"openai", "openai", " HIGH ", "Reasoning effort set to \"high\" for openai.", "high"},
      // An unknown display name falls back to the row of the type.
      {"openai", "mygateway", "ultra", "Unknown reasoning level \"ultra\" for mygateway.",
       std::nullopt},
      {"custom", "custom", "ultra", "Reasoning effort set to \"ultra\" for custom.", "ultra"},
      {"anthropic", "anthropic", "high", "WARNING: Reasoning effort is not supported by anthropic.",
       std::nullopt},
      {"openrouter", "openrouter", "",
       "Set reasoning effort for openrouter.\n\nSupported levels: "
       "xhigh, high, medium, low, minimal, none (or 'off' to disable)\nField: reasoning.effort",
       std::nullopt},
      {"ollama", "ollama", "", "Reasoning effort is not supported by ollama.", std::nullopt},
      {"codex", "codex", "off", "Codex does not advertise an 'off' effort.", std::nullopt},
  };
  for (const auto& c : cases) {
    // The whole file is rewritten for each row, so an effort stored by one row can't leak into the
    // next.
    WriteConfig("provider:\n  type: " + c.type + "\n  display_name: " + c.display +
                "\n  model_id: m\n");
    const std::string before = FileText();
    std::string got = Run("set_reasoning", c.value);
    EXPECT_TRUE(got.starts_with(c.wantPrefix)) << c.type << "/" << c.value << ": " << got;
    if (c.storedEffort) {
      // The effort lies under extra_body as reasoning.effort, in normalized form: " HIGH " is
      // stored as "high".
      auto body = Loaded().Provider.ExtraBody;
      ASSERT_TRUE(body.contains("reasoning")) << got;
      EXPECT_EQ(body["reasoning"]["effort"], *c.storedEffort);
    } else {
      // Rows that store nothing must leave the file byte for byte as it was, including those that
      // only ask for help with an empty value.
      EXPECT_EQ(FileText(), before) << c.type << "/" << c.value;
    }
  }
  // A provider outside the known names gets its own note.
  EXPECT_NE(
      ProviderReasoningInfo("Custom").Note.find("Provider \"custom\" is not in our known list"),
      std::string::npos);

  // "off" removes the object and keeps a flat reasoning_effort.
  WriteConfig(
      "provider:\n  type: openai\n  model_id: m\n  extra_body:\n    reasoning:\n"
      "      effort: low\n    reasoning_effort: medium\n");
  // The two spellings are separate settings: the nested reasoning object goes away, while the flat
  // reasoning_effort stays at medium.
  EXPECT_TRUE(Run("set_reasoning", "off").starts_with("Reasoning effort disabled.\nSaved to "));
  auto body = Loaded().Provider.ExtraBody;
  EXPECT_FALSE(body.contains("reasoning"));
  EXPECT_EQ(body["reasoning_effort"], "medium");

  // Codex levels come from the catalogue; the caller's settings stay untouched.
  WriteConfig("provider:\n  type: codex\n  model_id: m\n");
  provider::Config codex;
  codex.Type = "codex";
  // These two levels exist only in this object and not in the config file, so the answer below has
  // to come from the settings passed in.
  codex.ReasoningLevels = {"low", "high"};
  auto [ok, levels] = ReasoningSupportForProvider(codex);
  EXPECT_TRUE(ok);
  EXPECT_EQ(levels, codex.ReasoningLevels);
  // The saved provider is codex as well, so the effort can be stored. The result carries a changed
  // copy of the settings, and the caller's object stays empty.
  auto out = ConfigureSetReasoningForProvider("HIGH", codex);
  EXPECT_TRUE(out.Saved) << out.Message;
  EXPECT_EQ(out.Settings.ExtraBody["reasoning"]["effort"], "high");
  EXPECT_TRUE(codex.ExtraBody.empty());
}

// The effort chosen for a session's model is stored as the reasoning entry of the saved provider
// it belongs to; the session's model and key stay out of the file.
TEST_F(ConfigureTest, ReasoningStoresOnlyTheEntryOfTheMatchingProvider) {
  WriteConfig(
      "provider:\n  type: openai\n  model_id: saved-model\n"
      "saved_providers:\n  gw:\n    type: custom\n    base_url: http://gw\n    model_id: g\n");
  // Differs from the saved provider in model and temperature on purpose, so a careless save of the
  // whole object would show up in the file.
  provider::Config session;
  session.Type = "openai";
  session.ModelID = "session-model";
  session.Temperature = 0.5;
  auto out = ConfigureSetReasoningForProvider("high", session);
  EXPECT_TRUE(out.Saved) << out.Message;
  // The returned settings are those of the session with the effort added, while the file below
  // keeps its own model.
  EXPECT_EQ(out.Settings.ModelID, "session-model");
  config::Config saved = Loaded();
  EXPECT_EQ(saved.Provider.ModelID, "saved-model");
  EXPECT_FALSE(saved.Provider.Temperature.has_value());
  EXPECT_EQ(saved.Provider.ExtraBody["reasoning"]["effort"], "high");

  // A saved provider other than the default one gets its own entry.
  provider::Config gw;
  // Type and base URL agree with the saved entry gw, but the model is "other" instead of "g", so a
  // differing model must not prevent the match.
  gw.Type = "custom";
  gw.BaseURL = "http://gw";
  gw.ModelID = "other";
  out = ConfigureSetReasoningForProvider("low", gw);
  EXPECT_TRUE(out.Saved) << out.Message;
  saved = Loaded();
  EXPECT_EQ(saved.SavedProviders["gw"].ExtraBody["reasoning"]["effort"], "low");
  EXPECT_EQ(saved.SavedProviders["gw"].ModelID, "g");
  // The default provider keeps the "high" from the first call, which shows that the second one
  // touched only the entry gw.
  EXPECT_EQ(saved.Provider.ExtraBody["reasoning"]["effort"], "high");

  // No saved provider matches: the file stays as it is, and the answer says so.
  const std::string before = FileText();
  provider::Config stranger;
  stranger.Type = "openrouter";
  stranger.ModelID = "x";
  out = ConfigureSetReasoningForProvider("high", stranger);
  // Not being saved does not mean being refused: the returned settings still carry the effort for
  // the running session.
  EXPECT_FALSE(out.Saved);
  EXPECT_EQ(out.Settings.ExtraBody["reasoning"]["effort"], "high");
  EXPECT_TRUE(out.Message.starts_with("Reasoning effort changed for this session only"))
      << out.Message;
  EXPECT_EQ(FileText(), before);
}

TEST_F(ConfigureTest, Status) {
  WriteConfig(
      "provider:\n  type: openai\n  model_id: gpt-4o\n  api_key: sk-status-key-1\n"
      "saved_providers:\n  ollama:\n    type: ollama\n    model_id: llama3\n");
  // No active provider is in the context, so the answer has only the saved configuration and says
  // so in its heading.
  std::string saved = Run("status");
  EXPECT_TRUE(
      saved.starts_with("Saved configuration (active session unavailable):\n"
                        "  provider: openai\n  model:    gpt-4o\n"))
      << saved;
  EXPECT_NE(saved.find("  api_key:  set\n"), std::string::npos);
  // The status tells that a key is set but shows no part of it, not even the masked form.
  EXPECT_EQ(saved.find("sk-status"), std::string::npos);
  EXPECT_NE(saved.find("\nSaved provider configs:\n  ollama: model=llama3 (no key)"),
            std::string::npos);

  provider::Config active;
  active.Type = "codex";
  active.ModelID = "gpt-5-codex";
  active.ExtraBody["reasoning"] = base::Json{{"effort", "medium"}};
  // The active provider reaches the tool through the context. It is reported first, and the saved
  // default follows as a separate block because the two can differ.
  std::string act = Run("status", "", WithActiveProvider(base::Context::Background(), active));
  EXPECT_TRUE(
      act.starts_with("Active session configuration (used for inference):\n"
                      "  provider: codex\n  model:    gpt-5-codex\n"
                      "  authentication: Codex ChatGPT sign-in (no API key required)\n"
                      "  reasoning: medium\n\nSaved default (not necessarily the active "
                      "session):\n  provider: openai\n  model:    gpt-4o\n"))
      << act;

  // The unclosed bracket makes the YAML invalid. Without an active provider the load failure is
  // the whole answer; with one, the report goes on and only marks the saved part as unavailable.
  WriteConfig("provider: [unclosed\n");
  EXPECT_TRUE(Run("status").starts_with("Failed to load config: "));
  std::string broken = Run("status", "", WithActiveProvider(base::Context::Background(), active));
  EXPECT_NE(broken.find("\nSaved configuration unavailable.\n"), std::string::npos) << broken;
}

TEST_F(ConfigureTest, TestConnection) {
  WriteConfig("provider:\n  type: fakeprov\n  model_id: good\n  api_key: sk-fake-0000000\n");
  EXPECT_EQ(Run("test_connection"),
            "OK: successfully connected to fakeprov with model good.\n\nRestart lumect for the "
            "new configuration to take effect.");

  WriteConfig("provider:\n  type: fakeprov\n  model_id: fail401\n  api_key: sk-fake-0000000\n");
  // The hint is derived from the provider's error text, in which the fake supplies the 401.
  EXPECT_EQ(Run("test_connection"),
            "FAIL: fakeprov: HTTP 401 Unauthorized\n\nHint: The API key is invalid or expired.");

  WriteConfig("provider:\n  type: fakeprov\n  model_id: silent\n  api_key: sk-fake-0000000\n");
  // A stream that ends without an error is not enough for success; some text has to arrive.
  EXPECT_TRUE(Run("test_connection").starts_with("FAIL: connection succeeded but no response"));

  WriteConfig("provider:\n  type: fakeprov\n  model_id: good\n");
  // The model "good" would answer, so the missing key alone causes this failure.
  EXPECT_EQ(Run("test_connection"), "FAIL: no API key configured. Set one with set_api_key first.");

  // Codex signs in by itself: no key demanded (it fails later, at creating or reaching it).
  WriteConfig("provider:\n  type: codex\n  model_id: gpt-5-codex\n");
  // Checks only that one message is absent, because the rest of the answer depends on whether the
  // sign-in and the service can be reached.
  EXPECT_EQ(Run("test_connection").find("no API key configured"), std::string::npos);
}

}  // namespace
}  // namespace lumect::tools
