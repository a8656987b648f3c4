// Context discovery, the model listing and the kelpmoor catalogue.
#include <gtest/gtest.h>

#include "provider/openai/internal.h"
#include "provider/openai/test_helpers.h"

namespace lumect::provider::openai {
namespace {

using testsupport::ScriptedResponse;

// Tests that leave cfg.BaseURL as BaseConfig() gives it talk to server_ of the base fixture; a
// table test that needs a clean queue per case starts a server of its own and overrides the URL.
class DiscoveryTest : public testing::ServerTest {
 protected:
  provider::ModelProfile Discover(const std::string& model) {
    Config cfg = BaseConfig();
    cfg.ModelID = model;
    auto a = OpenAI::New(cfg);  // discovery on
    (*a)->WaitForDiscovery();
    return (*a)->ModelProfile();
  }
};

// Walks the lookup order for the context window: the model's own card, then the listing, then the
// static 128000 with source "fallback". The table pins both the number and the recorded source,
// since a right number from the wrong step would still be a regression.
TEST_F(DiscoveryTest, FromCardEnvelopeOrList) {
  struct Case {
    const char* name;
    std::string card;  // answer to /v1/models/<id>; empty: 404
    std::string list;  // answer to /v1/models; empty: 404
    int64_t want;
    const char* source;
  };
  // Within a card, context_length beats max_tokens: 200000 wins over 10, while a card with
  // max_tokens alone gives 32000. In the third row the card has no window, so the listing is read,
  // "other" is passed over and max_model_len yields 65536. In the fifth row the first "m" settles
  // the search, so the 5 on its duplicate is ignored. The padded card holds 4194304 filler bytes
  // plus its JSON, which puts it past the limit, and its 4096 must not be used.
  std::vector<Case> cases = {
      {"bare card with only max_tokens", R"({"id":"m","max_tokens":32000})", "", 32000, "server"},
      {"card under data", R"({"data":{"id":"m","context_length":200000,"max_tokens":10}})", "",
       200000, "server"},
      {"card without a window falls to the list", R"({"id":"m"})",
       R"({"data":[{"id":"other","context_length":1},{"id":"m","max_model_len":65536}]})", 65536,
       "server"},
      {"list match is exact in case", "", R"({"data":[{"id":"M","context_length":99}]})", 128000,
       "fallback"},
      {"first match decides even without a window", "",
       R"({"data":[{"id":"m"},{"id":"m","context_length":5}]})", 128000, "fallback"},
      {"a body over 4 MiB counts as no answer",
       R"({"id":"m","context_length":4096,"pad":")" + std::string(4u << 20, 'x') + R"("})", "",
       128000, "fallback"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A server per case keeps queued answers and the request log of one row out of the next.
    testsupport::HttpServer server;
    server.Start();
    if (!c.card.empty()) server.Enqueue("GET", "/v1/models/m", ScriptedResponse::Json(200, c.card));
    if (!c.list.empty()) server.Enqueue("GET", "/v1/models", ScriptedResponse::Json(200, c.list));
    Config cfg = BaseConfig();
    cfg.BaseURL = server.Url();
    cfg.ModelID = "m";
    auto a = *OpenAI::New(cfg);
    // Without this wait the assertions could read the static profile before the discovery thread
    // has replaced it.
    a->WaitForDiscovery();
    EXPECT_EQ(a->MaxContextTokens(), c.want);
    EXPECT_EQ(a->ModelProfile().Sources.at("context_window"), c.source);
    EXPECT_EQ(a->ModelProfile().Sources.at("pricing"), "fallback") << "other sources kept";
    auto reqs = server.Requests();
    // Guards the reqs[0] access below, which would be undefined on an empty log.
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs[0].Header("Authorization").value_or(""), "Bearer sk-test-secret");
  }
}

// The lookup takes two requests: a search by name that gives the agent's id, then a fetch of that
// agent, whose compression threshold is turned into a window.
TEST_F(DiscoveryTest, KelpmoorAgentConfig) {
  server_.Enqueue("GET", "/v0/agents", ScriptedResponse::Json(200, R"([{"id":"agent-7"}])"));
  server_.Enqueue(
      "GET", "/v0/agents/agent-7",
      ScriptedResponse::Json(
          200, R"({"config":{"memory":{"compact":{"TriggerCompressionTokenCount":7999}}}})"));
  // The target's base ends in /v1, but the agent routes live under /v0, which is why the backend
  // root is passed as a separate argument.
  DiscoveryTarget t{base::HttpClient(), server_.Url() + "/v1", "tok", "kelp/chat v2"};
  // The threshold is treated as 80% of the window: 7999 / 0.8 = 9998.75, and the expected 9999
  // shows that the result is not truncated.
  EXPECT_EQ(fetchKelpmoorAgentContext(base::Context::Background(), t, server_.Url()), 9999);
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The model name is escaped as a query value, the slash as %2F and the space as a plus sign;
  // unescaped, the space would break the request line.
  EXPECT_EQ(reqs[0].query, "name=kelp%2Fchat+v2");
  EXPECT_EQ(reqs[0].Header("Authorization").value_or(""), "Bearer tok");

  struct Case {
    std::string agent;
    int64_t want;
  };
  // 8000 / 0.8 gives 10000 exactly. A zero threshold, a missing "compact" object and a document
  // that is not an object all give 0, meaning that no window was found.
  for (const auto& c : std::vector<Case>{
           {R"({"config":{"memory":{"compact":{"TriggerCompressionTokenCount":8000}}}})", 10000},
           {R"({"config":{"memory":{"compact":{"TriggerCompressionTokenCount":0}}}})", 0},
           {R"({"config":{"memory":{}}})", 0},
           {R"([1,2])", 0}}) {
    EXPECT_EQ(kelpmoorContextFromAgent(*base::Parse(c.agent)), c.want) << c.agent;
  }
  // Scheme, host and port survive, while path and query are cut off.
  EXPECT_EQ(kelpmoorBackendURL("https://api.kelpmoor.ai:8443/v1/x?y"),
            "https://api.kelpmoor.ai:8443");
}

TEST_F(DiscoveryTest, AdapterOutlivedByNothing) {
  // A service that never answers: dropping the adapter stops its discovery at once.
  server_.Enqueue("GET", "/v1/models/m", ScriptedResponse::Hang());
  Config cfg = BaseConfig();
  cfg.ModelID = "m";
  // The clock starts before the adapter exists, and the 5 second bound checked at the end is
  // shorter than discovery's own 10 second timeout. Passing therefore shows that the destructor
  // cancelled the request instead of waiting for the timeout.
  auto started = std::chrono::steady_clock::now();
  {
    // The inner scope makes the destructor, which joins the discovery thread, run before the
    // elapsed time is checked.
    auto a = *OpenAI::New(cfg);
    // Makes sure the hanging request is in flight, so that the destructor interrupts a running
    // lookup and not one that has yet to begin.
    server_.WaitForRequests(1, std::chrono::seconds(5));
    EXPECT_EQ(a->MaxContextTokens(), 128000) << "inference uses the static window meanwhile";
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

class ListingTest : public testing::ServerTest {};

// Ten rows go in and six come out, sorted by id. The blank id, the image-only row, the row with an
// empty modality list and the second "b-model" are dropped. Ids are trimmed before duplicates are
// compared, so " b-model " is the first of its name and its zero price stands against the later 5.
TEST_F(ListingTest, FilterTable) {
  server_.Enqueue("GET", "/v1/models", ScriptedResponse::Json(200, R"({"data":[
    {"id":" b-model ","pricing":{"prompt":"0","completion":"0"},"supported_parameters":["reasoning"]},
    {"id":"a-model","pricing":{"prompt":0.000001,"completion":"0.000002"},"supported_parameters":[]},
    {"id":"neg","pricing":{"prompt":"-1","completion":"0"}},
    {"id":"noprice"},
    {"id":"img","architecture":{"output_modalities":["image"]}},
    {"id":"empty-mod","architecture":{"output_modalities":[]}},
    {"id":"text-mod","architecture":{"output_modalities":["image","text"]},"supported_parameters":["reasoning_effort"]},
    {"id":"b-model","pricing":{"prompt":"5","completion":"5"}},
    {"id":"openrouter/free","pricing":{"prompt":"0","completion":"0"}},
    {"id":"  "}
  ]})"));
  Config cfg = BaseConfig();
  auto all = ListModelsDetailed(base::Context::Background(), false, cfg);
  ASSERT_TRUE(all) << all.error().Text();
  // TextGeneration is fixed to true because rows that cannot produce text are filtered out before
  // the comparison.
  auto L = [](std::string id, double p, double c, bool known, bool free, bool reasoning,
              bool capKnown) {
    ListedModel m;
    m.ID = std::move(id);
    m.PromptPrice = p;
    m.CompletionPrice = c;
    m.PricingKnown = known;
    m.Free = free;
    m.TextGeneration = true;
    m.Reasoning = reasoning;
    m.CapabilityKnown = capKnown;
    return m;
  };
  // A negative price is kept as read but counts as unknown, so "neg" is not free; a missing price
  // is not free either. An empty supported_parameters list still makes the capability known, as
  // for "a-model", whereas a missing one leaves it unknown. Both "reasoning" and
  // "reasoning_effort" mark a reasoning model.
  std::vector<ListedModel> want = {
      L("a-model", 0.000001, 0.000002, true, false, false, true),
      L("b-model", 0, 0, true, true, true, true),
      L("neg", -1, 0, false, false, false, false),
      L("noprice", 0, 0, false, false, false, false),
      L("openrouter/free", 0, 0, true, true, false, false),
      L("text-mod", 0, 0, false, false, true, true),
  };
  EXPECT_EQ(*all, want);
  // The free-only listing is narrower than the Free flag: "openrouter/free" has Free set in the
  // full listing, yet "b-model" alone is expected here.
  auto free = ListModelsDetailed(base::Context::Background(), true, cfg);
  ASSERT_TRUE(free);
  ASSERT_EQ(free->size(), 1u);
  EXPECT_EQ((*free)[0].ID, "b-model");
  auto reqs = server_.Requests();
  EXPECT_EQ(reqs[0].Header("Authorization").value_or(""), "Bearer sk-test-secret");
}

TEST_F(ListingTest, Errors) {
  struct Case {
    ScriptedResponse resp;
    std::string wantPrefix;
  };
  // An oversized body is reported as a decoding failure, just like HTML sent with status 200; a
  // bad status is reported before the body is looked at.
  std::vector<Case> cases = {
      {ScriptedResponse::Json(500, "{}"), "list models: unexpected HTTP status 500"},
      {ScriptedResponse::Json(200, "<html>"), "decode models response: "},
      {ScriptedResponse::Json(
           200, R"({"data":[{"id":"x","pad":")" + std::string(4u << 20, 'x') + R"("}]})"),
       "decode models response: "},
  };
  for (const auto& c : cases) {
    testsupport::HttpServer server;
    server.Start();
    server.Enqueue("GET", "/v1/models", c.resp);
    Config cfg = BaseConfig();
    cfg.BaseURL = server.Url();
    auto got = ListModelsDetailed(base::Context::Background(), false, cfg);
    ASSERT_FALSE(got);
    // rfind with position 0 is a starts-with test. Only the prefix is fixed, because the rest of a
    // decoding message comes from the parser.
    EXPECT_EQ(got.error().Text().rfind(c.wantPrefix, 0), 0u) << got.error().Text();
  }
  Config cfg = BaseConfig();
  // For a Kelpmoor address, asking for free models must succeed with an empty list, not fail: the
  // catalogue rows carry no known pricing.
  cfg.BaseURL = "https://models.kelpmoor.ai/v1";
  auto none = ListModelsDetailed(base::Context::Background(), true, cfg);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(KelpmoorTest, URLHelpers) {
  // Credentials, host and port are kept, while the path, query and fragment of the base URL are
  // replaced by those of the catalogue.
  EXPECT_EQ(*kelpmoorCatalogURL("https://user:pw@api.kelpmoor.ai:8443/v1?x=1#frag"),
            "https://user:pw@api.kelpmoor.ai:8443/v0/models?max_results=500&type=chat");
  auto bad = kelpmoorCatalogURL("not a url");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), R"(invalid Kelpmoor base URL "not a url")");

  struct Case {
    std::string url;
    std::optional<std::string> want;
  };
  // An id comes out only for a true subdomain of kelpmoor.ai, so the bare domain and
  // "evilkelpmoor.ai" give nothing. Letter case, a port and a leading /api do not matter. The id
  // is the single segment after /v0/models/: "x/extra/" gives "x", and an empty segment gives
  // nothing.
  for (const auto& c : std::vector<Case>{
           {"https://native.kelpmoor.ai/v0/models/llama-70b", "llama-70b"},
           {"https://A.KELPMOOR.AI:443/api/v0/models/x/extra/", "x"},
           {"https://kelpmoor.ai/v0/models/x", std::nullopt},
           {"https://evilkelpmoor.ai/v0/models/x", std::nullopt},
           {"https://a.kelpmoor.ai/v0/models/", std::nullopt},
           {"https://a.kelpmoor.ai/v1/models/x", std::nullopt},
       }) {
    EXPECT_EQ(kelpmoorNativeTargetID(c.url), c.want) << c.url;
  }

  struct Ready {
    KelpmoorRuntimeModel m;
    bool want;
  };
  // The status must be "ready" in either case. All-zero counts pass, 1 available of 2 is enough,
  // and 0 available beside 2 and 2 fails. Full counts do not rescue a model that is still
  // starting.
  for (const auto& c : std::vector<Ready>{
           {{"t", "Ready", 0, 0, 0}, true},
           {{"t", "ready", 0, 2, 2}, false},
           {{"t", "ready", 1, 1, 2}, true},
           {{"t", "starting", 2, 2, 2}, false},
       }) {
    EXPECT_EQ(kelpmoorRuntimeReady(c.m), c.want) << c.m.status << c.m.available;
  }
}

class KelpmoorCatalogTest : public testing::ServerTest {};

// Eight catalogue rows shrink to three. The embedding and pending rows fail on type and status,
// and the second "kelp-chat" is a duplicate once the first name is trimmed. "kelp-down" has
// nothing available, and "kelp-missing" points to t4, which the runtime list lacks.
// "kelp-external" has no native target to check and stays.
TEST_F(KelpmoorCatalogTest, CatalogueMatchedAgainstRuntime) {
  server_.Enqueue("GET", "/v0/models", ScriptedResponse::Json(200, R"({"models":[
    {"name":" kelp-chat ","type":"Chat","status":"READY","url":"https://native.kelpmoor.ai/v0/models/t1"},
    {"name":"kelp-down","type":"chat","status":"ready","url":"https://native.kelpmoor.ai/v0/models/t2"},
    {"name":"kelp-zero","type":"chat","status":"ready","url":"https://native.kelpmoor.ai/v0/models/t3"},
    {"name":"kelp-missing","type":"chat","status":"ready","url":"https://native.kelpmoor.ai/v0/models/t4"},
    {"name":"kelp-external","type":"chat","status":"ready","url":"https://elsewhere.example/v1"},
    {"name":"kelp-embed","type":"embedding","status":"ready","url":""},
    {"name":"kelp-chat","type":"chat","status":"ready","url":""},
    {"name":"kelp-pending","type":"chat","status":"pending","url":""}
  ]})"));
  // t1 appears twice, first with nothing available and then with 2 of 2: one ready entry is enough
  // to keep the model. t3 has zero replicas and still counts as ready.
  server_.Enqueue("GET", "/v0/admin/models", ScriptedResponse::Json(200, R"({"models":[
    {"id":"t1","status":"ready","inference_status":{"available":0,"ready":0,"replicas":2}},
    {"id":"t1","status":"ready","inference_status":{"available":2,"ready":2,"replicas":2}},
    {"id":"t2","status":"ready","inference_status":{"available":0,"ready":2,"replicas":2}},
    {"id":"t3","status":"Ready","inference_status":{"available":0,"ready":0,"replicas":0}}
  ]})"));
  auto got = listKelpmoorModelsFromURLs(base::Context::Background(), "kp-token",
                                        server_.Url("/v0/models?max_results=500&type=chat"),
                                        server_.Url("/v0/admin/models?max_results=1000"));
  ASSERT_TRUE(got) << got.error().Text();
  std::vector<std::string> ids;
  for (const auto& m : *got) {
    ids.push_back(m.ID);
    EXPECT_TRUE(m.TextGeneration);
    EXPECT_FALSE(m.PricingKnown);
  }
  // The order is by id and not by catalogue position, where "kelp-zero" comes before
  // "kelp-external".
  EXPECT_EQ(ids, (std::vector<std::string>{"kelp-chat", "kelp-external", "kelp-zero"}));
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Header("Authorization").value_or(""), "Bearer kp-token");
  EXPECT_FALSE(reqs[1].Header("Authorization").has_value()) << "the runtime list gets no key";
}

TEST_F(KelpmoorCatalogTest, RuntimeListIsRequired) {
  // The catalogue is valid but empty, so the failure can come only from the runtime request, which
  // is made even when there is nothing to match.
  server_.Enqueue("GET", "/v0/models", ScriptedResponse::Json(200, R"({"models":[]})"));
  std::string runtime = server_.Url("/v0/admin/models");
  auto got = listKelpmoorModelsFromURLs(base::Context::Background(), "", server_.Url("/v0/models"),
                                        runtime);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(),
            "verify Kelpmoor runtime availability: " + runtime + " returned 404 Not Found");

  // With an answer now queued, the same call gets past the 404 and fails at decoding; the message
  // names the URL in both cases.
  server_.Enqueue("GET", "/v0/admin/models", ScriptedResponse::Json(200, "nope"));
  got = listKelpmoorModelsFromURLs(base::Context::Background(), "", server_.Url("/v0/models"),
                                   runtime);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text().rfind("verify Kelpmoor runtime availability: decode " + runtime, 0),
            0u)
      << got.error().Text();
}

}  // namespace
}  // namespace lumect::provider::openai
