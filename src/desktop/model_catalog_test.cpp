/*
 * These tests drive the choice of a model from the listing of providers, through the listing of
 * one provider's models and the selection of a key with a reasoning level, to the body of the next
 * chat request. The fixture answers the app's HTTP calls from a scripted server, so results are
 * read from return values, recorded events and recorded requests. SelectModel accepts only keys
 * from the last listing, so a successful selection needs a ListProviderModels call for that
 * provider first. The expected orders and request counts are exact.
 */
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/paths.h"
#include "desktop/app.h"
#include "desktop/conversation_test_fixture.h"
#include "desktop/settings.h"
#include "provider/registry.h"

namespace lumect::desktop {
namespace {

using testing::ConversationTest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A "/models" listing with prices: two paid models (one that reasons, named in reverse order),
// a free one, and one that makes only images.
constexpr const char* kListing = R"({"data":[
  {"id":"zeta","pricing":{"prompt":"0.000002","completion":"0.000004"},
   "supported_parameters":["reasoning","tools"]},
  {"id":"alpha","pricing":{"prompt":"0.000001","completion":"0.000001"},
   "supported_parameters":["tools"]},
  {"id":"gift","pricing":{"prompt":"0","completion":"0"},"supported_parameters":[]},
  {"id":"painter","pricing":{"prompt":"0","completion":"0"},
   "architecture":{"output_modalities":["image"]}}
]})";

// Keeps the catalogue's order, so an ElementsAre check on the result tests the sorting as well as
// the contents.
std::vector<std::string> names(const std::vector<ModelChoice>& models) {
  std::vector<std::string> out;
  for (const auto& m : models) out.push_back(m.Name);
  return out;
}

class ModelCatalogTest : public ConversationTest {
 protected:
  void SetUp() override {
    ConversationTest::SetUp();
    // A test may register the same route again to get another answer, as the failed listing test
    // does with a 500.
    server_.On("GET", "/v1/models", [](const testsupport::RecordedRequest&) {
      return testsupport::ScriptedResponse::Json(200, kListing);
    });
    Script({testsupport::chat::TextAnswer({"ok"})});
  }

  size_t ListingRequests() const {
    size_t n = 0;
    // Each match adds one, since the condition converts to 0 or 1. The count runs over the whole
    // test and is shared by every app built on this server.
    for (const auto& r : server_.Requests()) n += r.method == "GET" && r.path == "/v1/models";
    return n;
  }

  // The body of the chat request that a prompt sent after a switch carries.
  base::Json NextChatBody(App& app) {
    // Taken before sending, so that the wait below is for a new request and is not met by an
    // earlier turn's.
    const size_t before = ChatRequests().size();
    // An "agent:done" left from an earlier turn would otherwise end the wait below at once.
    rec_->Clear();
    EXPECT_TRUE(app.SendPrompt("hi"));
    EXPECT_TRUE(WaitForChatRequests(before + 1));
    EXPECT_TRUE(rec_->WaitFor("agent:done"));
    return testsupport::chat::Body(ChatRequests().back());
  }
};

// The level's shape follows from the provider's type and from whether its host is the one passed
// as the third argument. Other extras such as the seed must survive in each shape.
TEST(ReasoningExtras, EachKindOfHostTakesTheLevelInItsOwnShape) {
  provider::Config openai{.ReasoningLevels = {"low", "high"},
                          .Type = "openai",
                          .BaseURL = "http://127.0.0.1:9/v1",
                          .ExtraBody = {{"seed", 7}}};
  provider::Config router = openai;
  router.BaseURL = "https://router.test/api/v1";
  provider::Config codex = openai;
  codex.Type = "codex";
  // With no base URL left, only the type can lead to the codex shape.
  codex.BaseURL.clear();
  struct Case {
    const char* what;
    provider::Config settings;
    std::string level;
    std::map<std::string, base::Json> want;
  };
  // Each expected map is complete, so a stray key fails the comparison too. With an empty level no
  // reasoning key is added and the seed stands alone.
  const Case cases[] = {
      {"chat completions", openai, "high", {{"seed", 7}, {"reasoning_effort", "high"}}},
      {"openrouter host", router, "low", {{"seed", 7}, {"reasoning", {{"effort", "low"}}}}},
      {"codex", codex, "high", {{"seed", 7}, {"reasoning", {{"effort", "high"}}}}},
      {"no level", openai, "", {{"seed", 7}}},
  };
  for (const auto& c : cases) {
    auto got = ReasoningExtras(c.settings, c.level, "router.test");
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(*got, c.want) << c.what;
  }
  // The configured levels are low and high, so "medium" is refused instead of being passed on to
  // the service.
  auto refused = ReasoningExtras(openai, "medium", "router.test");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), kUnsupportedReasoningLevel);
}

TEST_F(ModelCatalogTest, AListedProviderOffersItsTextModelsAndSwitchesWithTheChosenLevel) {
  auto app = Make([](config::Config& cfg) {
    // The configured extras already hold a reasoning choice: picking "medium" must replace this
    // "low", and the default level must drop it.
    cfg.Provider.ExtraBody = {{"reasoning_effort", "low"}, {"seed", 7}};
  });
  EXPECT_THAT(*app->ListModelProviders(), ElementsAre(ModelProvider{"openai"}));

  auto models = app->ListProviderModels("openai");
  ASSERT_TRUE(models) << models.error().Text();
  // Sorted by name although the service sends zeta first. The painter is left out because its only
  // output is images, and zeta alone has levels because it lists "reasoning" among its parameters.
  EXPECT_EQ(*models, (std::vector<ModelChoice>{
                         {"openai::alpha", "alpha", {}},
                         {"openai::gift", "gift", {}},
                         {"openai::zeta", "zeta", {"low", "medium", "high"}},
                     }));

  // A level the model does not offer changes nothing.
  rec_->Clear();
  auto refused = app->SelectModel("openai::alpha", "high");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), kUnsupportedReasoningLevel);
  EXPECT_EQ(app->GetProviderInfo().at("model"), "m");
  EXPECT_TRUE(rec_->Named("model:changed").empty());

  ASSERT_TRUE(app->SelectModel("openai::zeta", "medium"));
  auto changed = rec_->Named("model:changed");
  // The recorder was cleared before the refused selection, so exactly one event covers both
  // attempts.
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].value, (base::Json{{"model", "zeta"}, {"provider", "openai"}}));
  EXPECT_EQ(app->GetProviderInfo().at("model"), "zeta");
  EXPECT_EQ(app->KeptSettings().LatestModel, "zeta");

  base::Json body = NextChatBody(*app);
  EXPECT_EQ(body["model"], "zeta");
  EXPECT_EQ(body["reasoning_effort"], "medium");
  EXPECT_EQ(body["seed"], 7);

  // The default level sends the provider's extras without the old reasoning choice.
  ASSERT_TRUE(app->ListProviderModels("openai"));
  ASSERT_TRUE(app->SelectModel("openai::alpha", ""));
  body = NextChatBody(*app);
  EXPECT_EQ(body["model"], "alpha");
  EXPECT_FALSE(body.contains("reasoning_effort")) << body.dump();
  EXPECT_EQ(body["seed"], 7);
}

TEST_F(ModelCatalogTest, OpenRouterSplitsPaidAndFreeModelsAndTakesTheLevelAsAnObject) {
  testsupport::HttpServer router;
  router.Start();
  router.On("GET", "/api/v1/models", [](const testsupport::RecordedRequest&) {
    return testsupport::ScriptedResponse::Json(200, kListing);
  });
  router.On("POST", "/api/v1/chat/completions", [](const testsupport::RecordedRequest&) {
    return testsupport::chat::TextAnswer({"ok"});
  });
  // The router is reached under another name of this machine, so that the host tells it apart
  // from the conversation's own provider.
  const std::string port = router.Url().substr(router.Url().rfind(':') + 1);
  auto app = Make([&](config::Config& cfg) {
    provider::Config settings = cfg.Provider;
    settings.BaseURL = "http://localhost:" + port + "/api/v1";
    cfg.SavedProviders["openrouter"] = settings;
  });
  // modelProvidersLocked adds the free entry only when a provider's host equals the one set here,
  // so this has to precede the listing of providers.
  app->SetOpenRouterEndpoint("http://localhost:" + port + "/api/v1");
  EXPECT_THAT(*app->ListModelProviders(),
              ElementsAre(ModelProvider{"openai"}, ModelProvider{"openrouter"},
                          ModelProvider{"openrouter(free)"}));

  auto paid = app->ListProviderModels("openrouter");
  ASSERT_TRUE(paid) << paid.error().Text();
  // The zero prices put gift in the free list only. The painter is free as well, but its image
  // output keeps it out of both.
  EXPECT_THAT(names(*paid), ElementsAre("alpha", "zeta"));
  auto free = app->ListProviderModels("openrouter(free)");
  ASSERT_TRUE(free) << free.error().Text();
  EXPECT_THAT(names(*free), ElementsAre("gift"));
  EXPECT_EQ(free->at(0).ID, "openrouter(free)::gift");
  ASSERT_TRUE(app->SelectModel("openrouter(free)::gift", ""));
  EXPECT_EQ(app->GetProviderInfo().at("provider"), "openrouter(free)");

  // The listings are already among the router's requests, so the count must grow before the last
  // one can be taken for the chat request.
  const size_t before = router.Requests().size();
  rec_->Clear();
  ASSERT_TRUE(app->SendPrompt("hi"));
  ASSERT_TRUE(rec_->WaitFor("agent:done"));
  auto requests = router.Requests();
  ASSERT_GT(requests.size(), before);
  base::Json body = testsupport::chat::Body(requests.back());
  EXPECT_EQ(body["model"], "gift");
  // Free maps go out with their keys sorted.
  EXPECT_EQ(body["provider"], (base::Json{{"max_price", {{"completion", 0}, {"prompt", 0}}}}));

  // The last listing was the free one, so the paid keys must be listed again before one can be
  // selected.
  ASSERT_TRUE(app->ListProviderModels("openrouter"));
  ASSERT_TRUE(app->SelectModel("openrouter::zeta", "high"));
  rec_->Clear();
  ASSERT_TRUE(app->SendPrompt("again"));
  ASSERT_TRUE(rec_->WaitFor("agent:done"));
  body = testsupport::chat::Body(router.Requests().back());
  EXPECT_EQ(body["model"], "zeta");
  EXPECT_EQ(body["reasoning"], (base::Json{{"effort", "high"}}));
  // The price cap belongs to the free entry and must not stay behind after the switch to a paid
  // model.
  EXPECT_FALSE(body.contains("provider")) << body.dump();
  app->Shutdown(base::Context::Background());
  router.Stop();
}

TEST_F(ModelCatalogTest, SavedModelEntriesAreTheCatalogueAndTheStaleChoicesAreRefused) {
  const std::string url = server_.Url();
  // Rewrites the whole config file. The local::b entry is always written, while withB adds
  // local::a and marker adds a plain provider whose name shows that a reload has happened.
  auto writeConfig = [&](bool withB, bool marker) {
    std::string text = "provider:\n  type: openai\n  base_url: " + url +
                       "\n  api_key: test\n  model_id: m\nsaved_providers:\n"
                       "  local::b:\n    type: openai\n    base_url: " +
                       url + "\n    model_id: b\n    reasoning_levels: [low, high]\n";
    if (withB) {
      text += "  local::a:\n    type: openai\n    base_url: " + url + "\n    model_id: a\n";
    }
    if (marker) text += "  marker:\n    type: openai\n    base_url: " + url + "\n    model_id: m\n";
    testsupport::TempHome::Write(config::ConfigFilePath(), text);
  };
  writeConfig(true, false);
  auto app = Make();

  // Before any listing, and for a provider that is not there.
  auto stale = app->SelectModel("local::a", "");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().Text(), kModelCatalogStale);
  auto unknown = app->ListProviderModels("nobody");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), kProviderUnavailable);

  auto models = app->ListProviderModels("local");
  ASSERT_TRUE(models) << models.error().Text();
  // No provider is saved as plain "local"; the name comes from the part before "::" in the two
  // entries. The levels of b come from its reasoning_levels setting.
  EXPECT_EQ(*models,
            (std::vector<ModelChoice>{{"local::a", "a", {}}, {"local::b", "b", {"low", "high"}}}));
  // Saved entries make up this catalogue by themselves, so the service is not asked.
  EXPECT_EQ(ListingRequests(), 0u);

  // A key of another provider's catalogue is not among the choices listed last.
  ASSERT_TRUE(app->ListProviderModels("openai"));
  stale = app->SelectModel("local::a", "");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().Text(), kModelCatalogStale);

  // The entry is removed from config.yaml after the listing.
  ASSERT_TRUE(app->ListProviderModels("local"));
  writeConfig(false, true);
  bool reloaded = false;
  // Polls for at most 200 times 50 ms, about ten seconds. Selecting before the new configuration
  // is live would still find the removed entry.
  for (int i = 0; i < 200 && !reloaded; ++i) {
    for (const auto& p : *app->ListModelProviders()) reloaded |= p.Name == "marker";
    if (!reloaded) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(reloaded);
  // The key is still among the choices listed last, so the refusal is the changed one and not the
  // stale one.
  auto changed = app->SelectModel("local::a", "");
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().Text(), kModelCatalogChanged);
  EXPECT_EQ(app->GetProviderInfo().at("model"), "m");

  // The entry still there is resolved again and stored with a saved conversation.
  NextChatBody(*app);
  // The refusal above did not discard the listing, so this key can be chosen without listing
  // again.
  ASSERT_TRUE(app->SelectModel("local::b", "high"));
  EXPECT_EQ(NextChatBody(*app)["reasoning_effort"], "high");
  auto sessions = app->ListSessions();
  ASSERT_TRUE(sessions);
  // Both prompts went into one conversation, which now carries the model chosen last.
  ASSERT_EQ(sessions->size(), 1u);
  EXPECT_EQ(sessions->at(0).Model, "b");
  EXPECT_EQ(sessions->at(0).Provider, "local");
}

TEST_F(ModelCatalogTest, TheStartupFetchServesTheFirstListingOnlyWhenSwitchedOn) {
  auto app = Make();
  app->startModelRefresh(base::Context::Background());
  // Started once only.
  app->startModelRefresh(base::Context::Background());
  ASSERT_TRUE(app->ListProviderModels("openai"));
  // One request in all: the second start added none, and the listing used the fetched result.
  // Either going wrong would give two.
  EXPECT_EQ(ListingRequests(), 1u);
  // Each start-up entry serves one listing; the next one asks again.
  ASSERT_TRUE(app->ListProviderModels("openai"));
  EXPECT_EQ(ListingRequests(), 2u);

  auto off = Make([](config::Config& cfg) { cfg.RefreshModelsOnStartup = false; });
  off->startModelRefresh(base::Context::Background());
  // A request that should not come cannot be waited for, so a short pause gives an unwanted fetch
  // time to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(ListingRequests(), 2u);
  ASSERT_TRUE(off->ListProviderModels("openai"));
  // Without a start-up fetch the first listing asks the service itself, taking the shared count
  // from two to three.
  EXPECT_EQ(ListingRequests(), 3u);
}

TEST_F(ModelCatalogTest, AFailedListingReportsTheServiceError) {
  server_.On("GET", "/v1/models", [](const testsupport::RecordedRequest&) {
    return testsupport::ScriptedResponse::Json(500, R"({"error":"down"})");
  });
  auto app = Make();
  auto failed = app->ListProviderModels("openai");
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Text(), HasSubstr("list models"));
  // Nothing was recorded to choose from.
  EXPECT_EQ(app->SelectModel("openai::alpha", "").error().Text(), kModelCatalogStale);
}

}  // namespace
}  // namespace lumect::desktop
