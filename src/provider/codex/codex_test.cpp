/*
 * Drives the Codex provider end to end against a local scripted HTTP server, with the sign-in file
 * and the command-line tool supplied by the fixture. SetUp writes a token and queues one catalog
 * reply, then each test scripts the answers it needs and checks results, errors and the requests
 * the server recorded. Streams look up the model catalog before they post, so request counts are
 * taken per path. The concurrency tests hold a lookup open, by a delayed reply or a promise, so
 * that several callers meet inside it.
 */
#include "provider/codex/codex.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "provider/codex/testing_fixture.h"
#include "provider/registry.h"
#include "tests/support/http_server.h"

namespace lumect::provider::codex {
namespace {

using testsupport::HttpServer;
using testsupport::ScriptedResponse;

// Two of the four entries are selectable: the hidden one and the one with an empty slug must be
// dropped. The last has a zero window, no reasoning levels and an unknown field, so it also covers
// defaults and tolerance for extra keys.
constexpr const char* kCatalog = R"({"models":[
  {"slug":"gpt-5-codex","visibility":"list","context_window":272000,
   "default_reasoning_level":"medium",
   "supported_reasoning_levels":[{"effort":"low"},{"effort":"medium"},{"effort":"high"}]},
  {"slug":"hidden-model","visibility":"hide","context_window":1000},
  {"slug":"","visibility":"list"},
  {"slug":"no-levels","visibility":"list","context_window":0,"extra":{"x":1}}
],"etag":"x"})";

const std::string kHttp401 =
    "Codex API returned HTTP 401 (check ChatGPT access, model availability and usage limits)";

// The event that ends a stream successfully. Without it the reader reports an interrupted stream,
// even after text has arrived.
std::string Completed() {
  return testsupport::SseText(
      R"({"type":"response.completed","response":{"status":"completed","usage":{"input_tokens":3,"output_tokens":2}}})");
}

class CodexTest : public testing::CodexFixture {
 protected:
  void SetUp() override {
    CodexFixture::SetUp();
    server_.Start();
    WriteAuth(Token(3600, "first"));
    // A handler set later with On takes the place of this queued reply, which is how tests swap in
    // a different catalog.
    server_.Enqueue("GET", "/backend-api/codex/models", ScriptedResponse::Json(200, kCatalog));
  }

  Options Opts() {
    Options o;
    o.backendURL = server_.Url("/backend-api/codex");
    o.clock = &clock_;
    return o;
  }
  // Type is overwritten whatever the caller passed, while the model is filled in only when empty.
  // A failed construction records a test failure and returns null; the error text is read only on
  // that path.
  std::shared_ptr<Codex> Make(Config cfg = {}) {
    if (cfg.ModelID.empty()) cfg.ModelID = "gpt-5-codex";
    cfg.Type = "codex";
    auto p = Codex::New(cfg, Opts());
    EXPECT_TRUE(p) << p.error().Text();
    return p ? *p : nullptr;
  }
  // Compares the end of the path. The query is recorded apart from it, so the client_version
  // parameter does not hide a catalog request from Count("/models").
  size_t Count(const std::string& suffix) const {
    size_t n = 0;
    for (const auto& r : server_.Requests()) n += r.path.ends_with(suffix) ? 1 : 0;
    return n;
  }
  // Queues one short answer: a text delta "hi", then the completion. Tests that post more than
  // once rely on this last reply being served again.
  void EnqueueAnswer() {
    server_.Enqueue(
        "POST", "/backend-api/codex/responses",
        ScriptedResponse::Sse(
            {testsupport::SseText(R"({"type":"response.output_text.delta","delta":"hi"})"),
             Completed()}));
  }
  static std::vector<Message> Hello() {
    Message m;
    m.Role = "user";
    m.Content = "hello";
    return {m};
  }

  HttpServer server_;
};

// A base URL is accepted when it is empty or equals the backend apart from trailing slashes, and
// the stored config then holds the plain backend URL. A supplied API key is dropped, because
// requests use the ChatGPT sign-in.
TEST_F(CodexTest, NewValidatesSettings) {
  const std::string backend = server_.Url("/backend-api/codex");
  struct Case {
    std::string baseURL;
    std::string model;
    std::string want;  // empty: accepted
  } cases[] = {
      {"", "m", ""},
      {backend, "m", ""},
      {backend + "///", "m", ""},
      {"https://api.example.test/v1", "m",
       "codex uses " + backend + "; remove the incompatible base_url"},
      {"https://api.example.test/v1", "",
       "codex uses " + backend + "; remove the incompatible base_url"},
      {backend + "/x", "m", "codex uses " + backend + "; remove the incompatible base_url"},
      {"", "", "select a Codex model using /models first"},
  };
  for (const auto& c : cases) {
    Config cfg{.Type = "codex", .BaseURL = c.baseURL, .APIKey = "sk-secret", .ModelID = c.model};
    auto p = Codex::New(cfg, Opts());
    if (c.want.empty()) {
      ASSERT_TRUE(p) << c.baseURL << ": " << p.error().Text();
      EXPECT_EQ((*p)->config().BaseURL, backend);
      EXPECT_EQ((*p)->config().APIKey, "");
      EXPECT_EQ((*p)->Name(), "codex");
    } else {
      ASSERT_FALSE(p) << c.baseURL;
      EXPECT_EQ(p.error().Text(), c.want);
    }
  }
  EXPECT_EQ(server_.RequestCount(), 0u) << "construction must not talk to the backend";
}

// A key is the 7-character prefix plus 26 characters from A-Z and 2-7, 33 in all. Two providers
// must differ, since the key is the fallback prompt cache key of its own instance.
TEST_F(CodexTest, CacheKeyIsRandomBase32) {
  auto a = Make();
  auto b = Make();
  for (const auto& key : {a->cacheKey(), b->cacheKey()}) {
    ASSERT_EQ(key.size(), 7u + 26u) << key;
    EXPECT_TRUE(key.starts_with("lumect-"));
    for (char c : key.substr(7))
      EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7')) << key;
  }
  EXPECT_NE(a->cacheKey(), b->cacheKey());
}

TEST_F(CodexTest, RegistersFactoryUnderCodex) {
  // The registry is shared by the whole process, so it is emptied before and after to keep this
  // registration from mixing with those of other tests.
  provider::ResetRegistryForTesting();
  Register();
  auto bad = provider::New(Config{.Type = "codex"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "select a Codex model using /models first");
  auto ok = provider::New(Config{.Type = "codex", .DisplayName = "My Codex", .ModelID = "m"});
  ASSERT_TRUE(ok) << ok.error().Text();
  // The name stays "codex" even though a display name was configured.
  EXPECT_EQ((*ok)->Name(), "codex");
  provider::ResetRegistryForTesting();
}

// The version sent is the second word of the tool's output without its newline: "codex-cli
// 0.63.1-alpha" becomes client_version=0.63.1-alpha. Listed models keep their catalog order.
TEST_F(CodexTest, ListModelsKeepsListedEntriesAndSendsVersion) {
  SetBinFile("version", "codex-cli 0.63.1-alpha\n");
  auto models = ListModels(base::Context::Background(), Opts());
  ASSERT_TRUE(models) << models.error().Text();
  ASSERT_EQ(models->size(), 2u);
  EXPECT_EQ((*models)[0].slug, "gpt-5-codex");
  EXPECT_EQ((*models)[0].Levels(), (std::vector<std::string>{"low", "medium", "high"}));
  EXPECT_EQ((*models)[0].default_reasoning_level, "medium");
  EXPECT_EQ((*models)[0].context_window, 272000);
  EXPECT_EQ((*models)[1].slug, "no-levels");
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].query, "client_version=0.63.1-alpha");
  EXPECT_EQ(reqs[0].Header("Authorization").value_or(""), "Bearer " + Token(3600, "first"));
  EXPECT_EQ(reqs[0].Header("ChatGPT-Account-ID").value_or(""), "acct-1");
  EXPECT_EQ(reqs[0].Header("originator").value_or(""), "lumect");
}

TEST_F(CodexTest, ListModelsErrors) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string want;
    // Set where the message ends in the JSON parser's own wording, so that only the beginning is
    // compared.
    bool prefix = false;
  } cases[] = {
      {"version fails", [&] { SetBinFile("version_exit", "3"); },
       "Codex CLI is required: exit status 3"},
      {"one word", [&] { SetBinFile("version", "codex\n"); }, "cannot determine Codex CLI version"},
      {"not json",
       [&] {
         server_.On("GET", "/backend-api/codex/models",
                    [](const auto&) { return ScriptedResponse::Json(200, "<html>"); });
       },
       "decode Codex model catalog: ", true},
      {"nothing listed",
       [&] {
         server_.On("GET", "/backend-api/codex/models", [](const auto&) {
           return ScriptedResponse::Json(200, R"({"models":[{"slug":"x","visibility":"hide"}]})");
         });
       },
       "Codex returned no selectable models for this account"},
      {"refused",
       [&] {
         server_.On("GET", "/backend-api/codex/models",
                    [](const auto&) { return ScriptedResponse::Json(403, "{}"); });
       },
       "Codex API returned HTTP 403 (check ChatGPT access, model availability and usage limits)"},
  };
  for (const auto& c : cases) {
    // Clears what an earlier case left behind, so each failure comes from its own setup. Removing
    // a file that does not exist is not an error. Server handlers stay in place until a later case
    // replaces them.
    std::filesystem::remove(bin_ + "/version_exit");
    std::filesystem::remove(bin_ + "/version");
    c.setup();
    auto r = ListModels(base::Context::Background(), Opts());
    ASSERT_FALSE(r) << c.name;
    if (c.prefix) {
      EXPECT_TRUE(r.error().Text().starts_with(c.want)) << c.name << ": " << r.error().Text();
    } else {
      EXPECT_EQ(r.error().Text(), c.want) << c.name;
    }
  }
}

// A 401 makes the provider renew the sign-in through the app-server command and post once more.
// The next sign-in carries another token and another account, so the retry must read both headers
// afresh while reusing the body.
TEST_F(CodexTest, UnauthorizedLeadsToOneRenewalAndOneRetry) {
  std::string first = Token(3600, "first");
  std::string fresh = Token(3600, "fresh");
  WriteNextAuth(fresh, "acct-9");
  server_.Enqueue("POST", "/backend-api/codex/responses", ScriptedResponse::Json(401, "{}"));
  EnqueueAnswer();
  auto r = CollectStream(Make()->StreamInference(base::Context::Background(), Hello(), {}));
  ASSERT_FALSE(r.error) << r.error->Text();
  EXPECT_EQ(Calls("app-server"), 1);
  std::vector<testsupport::RecordedRequest> posts;
  // The catalog GET is recorded as well, so the posts are picked out before they are compared by
  // position.
  for (auto& q : server_.Requests()) {
    if (q.method == "POST") posts.push_back(q);
  }
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].Header("Authorization").value_or(""), "Bearer " + first);
  EXPECT_EQ(posts[1].Header("Authorization").value_or(""), "Bearer " + fresh);
  EXPECT_EQ(posts[1].Header("ChatGPT-Account-ID").value_or(""), "acct-9");
  EXPECT_EQ(posts[0].body, posts[1].body) << "the retry must send the same body";
  EXPECT_EQ(posts[1].Header("Accept").value_or(""), "text/event-stream");
  EXPECT_EQ(posts[1].Header("Content-Type").value_or(""), "application/json");
}

TEST_F(CodexTest, SecondUnauthorizedAndRedirectFailWithHttpText) {
  WriteNextAuth(Token(3600, "fresh"));
  // One queued 401 answers both the first post and the retry. The second refusal is final: two
  // posts, one renewal and no third attempt.
  server_.Enqueue("POST", "/backend-api/codex/responses", ScriptedResponse::Json(401, "{}"));
  auto r = CollectStream(Make()->StreamInference(base::Context::Background(), Hello(), {}));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Text(), kHttp401);
  EXPECT_EQ(r.error->HttpStatus(), 401);
  // The inference start event is sent only after the request succeeds, so a refused request yields
  // an error and no events.
  EXPECT_TRUE(r.events.empty());
  EXPECT_EQ(Count("/responses"), 2u);
  EXPECT_EQ(Calls("app-server"), 1);

  // A redirect counts as a failed status. Following it would send the request on to an address
  // chosen by the reply.
  server_.On("POST", "/backend-api/codex/responses",
             [&](const auto&) { return ScriptedResponse::Redirect(server_.Url("/elsewhere")); });
  r = CollectStream(Make()->StreamInference(base::Context::Background(), Hello(), {}));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(
      r.error->Text(),
      "Codex API returned HTTP 302 (check ChatGPT access, model availability and usage limits)");
  for (const auto& q : server_.Requests()) EXPECT_NE(q.path, "/elsewhere") << "followed a redirect";
}

TEST_F(CodexTest, ConcurrentFirstStreamsShareOneCatalogRequest) {
  server_.On("GET", "/backend-api/codex/models", [](const auto&) {
    auto resp = ScriptedResponse::Json(200, kCatalog);
    // Keeps the first lookup open long enough for the second stream to arrive and join it. With an
    // instant reply the second could find the finished result, and sharing would go untested.
    resp.delay = std::chrono::milliseconds(300);
    return resp;
  });
  EnqueueAnswer();
  auto p = Make();
  auto run = [&] {
    return CollectStream(p->StreamInference(base::Context::Background(), Hello(), {}));
  };
  auto a = std::async(std::launch::async, run);
  auto b = std::async(std::launch::async, run);
  auto ra = a.get();
  auto rb = b.get();
  EXPECT_FALSE(ra.error) << ra.error->Text();
  EXPECT_FALSE(rb.error) << rb.error->Text();
  EXPECT_EQ(Count("/models"), 1u);
  EXPECT_EQ(Count("/responses"), 2u);
  // Once the lookup has succeeded, the catalog window replaces the static one, and the profile
  // names the server as its source.
  EXPECT_EQ(p->MaxContextTokens(), 272000);
  auto profile = p->ModelProfile();
  EXPECT_EQ(profile.ContextWindow, 272000);
  EXPECT_EQ(profile.Sources["context_window"], "server");
  EXPECT_EQ(profile.Pricing, ModelPricing{});
}

// Callers waiting on one lookup all get its error, and nothing is posted. The failure is then
// forgotten, so the third run asks the server again and the count goes from 1 to 2.
TEST_F(CodexTest, FailedCatalogReachesEveryWaiterAndIsNotRemembered) {
  server_.On("GET", "/backend-api/codex/models", [](const auto&) {
    auto resp = ScriptedResponse::Json(500, "{}");
    resp.delay = std::chrono::milliseconds(300);
    return resp;
  });
  auto p = Make();
  auto run = [&] {
    return CollectStream(p->StreamInference(base::Context::Background(), Hello(), {}));
  };
  auto a = std::async(std::launch::async, run);
  auto b = std::async(std::launch::async, run);
  const std::string want =
      "Codex API returned HTTP 500 (check ChatGPT access, model availability and usage limits)";
  for (auto* f : {&a, &b}) {
    auto r = f->get();
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->Text(), want);
  }
  EXPECT_EQ(Count("/models"), 1u);
  EXPECT_EQ(Count("/responses"), 0u);
  auto c = run();
  ASSERT_TRUE(c.error);
  EXPECT_EQ(Count("/models"), 2u) << "a failed lookup must not be remembered";
}

TEST_F(CodexTest, WaiterWhoseContextEndsLeavesTheLookupRunning) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> lookups{0};
  Options o = Opts();
  // Replaces the HTTP lookup with one that blocks until the test releases it and counts how often
  // it is entered.
  o.listModels = [&](const base::Context&) -> base::Result<std::vector<Model>> {
    ++lookups;
    released.wait();
    return std::vector<Model>{
        Model{.slug = "gpt-5-codex", .visibility = "list", .context_window = 5000}};
  };
  auto p = *Codex::New(Config{.Type = "codex", .ModelID = "gpt-5-codex"}, o);
  auto first =
      std::async(std::launch::async, [&] { return p->resolveConfig(base::Context::Background()); });
  while (lookups.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The lambda takes its own copy of the context, because ctx is a structured binding.
  auto second = std::async(std::launch::async, [&, ctx = ctx] { return p->resolveConfig(ctx); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  cancel();
  // This returns before the lookup is released, which shows that cancellation alone frees the
  // waiter. If the waiter depended on the lookup, the test would hang here.
  auto r2 = second.get();
  ASSERT_FALSE(r2);
  EXPECT_TRUE(base::Is(r2.error(), base::ErrorKind::Cancelled)) << r2.error().Text();
  release.set_value();
  auto r1 = first.get();
  ASSERT_TRUE(r1) << r1.error().Text();
  EXPECT_EQ(r1->ModelContextWindow, 5000);
  // The successful result is kept: a third call is answered while the lookup count stays at 1.
  auto r3 = p->resolveConfig(base::Context::Background());
  ASSERT_TRUE(r3);
  EXPECT_EQ(lookups.load(), 1);
  EXPECT_EQ(p->MaxContextTokens(), 5000);
}

TEST_F(CodexTest, CatalogDecidesLevelsAndWindow) {
  Config cfg{.ModelID = "no-levels"};
  auto p = Make(cfg);
  int64_t staticWindow =
      ResolveModelProfile("codex", p->config().BaseURL, "no-levels").ContextWindow;
  EXPECT_EQ(p->MaxContextTokens(), staticWindow);
  auto r = p->resolveConfig(base::Context::Background());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->ReasoningLevels.empty());
  EXPECT_EQ(r->ModelContextWindow, 0);
  EXPECT_EQ(p->MaxContextTokens(), staticWindow) << "a window of 0 keeps the static table";

  // Model names must match in full: "gpt-5" is not found although the catalog has "gpt-5-codex".
  auto missing = Make(Config{.ModelID = "gpt-5"});
  auto m = missing->resolveConfig(base::Context::Background());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Text(),
            R"(model "gpt-5" is not in your Codex catalog; select a model with /models)");
}

// The effort must equal one of the model's catalog levels, case included, so "High" fails where
// "high" passes. A model without levels refuses any effort.
TEST_F(CodexTest, EffortOutsideCatalogLevelsFailsBeforeSending) {
  struct Case {
    std::string model;
    std::string effort;
    std::string want;  // empty: sent
  } cases[] = {
      {"gpt-5-codex", "xhigh", R"(reasoning level "xhigh" is not supported by gpt-5-codex)"},
      {"gpt-5-codex", "High", R"(reasoning level "High" is not supported by gpt-5-codex)"},
      {"no-levels", "low", R"(reasoning level "low" is not supported by no-levels)"},
      {"gpt-5-codex", "high", ""},
  };
  EnqueueAnswer();
  for (const auto& c : cases) {
    // The server's record grows over the cases, so each one compares with the count taken just
    // before it: unchanged when refused, one more when sent.
    size_t before = Count("/responses");
    Config cfg{.ModelID = c.model};
    cfg.ExtraBody["reasoning"] = base::Json{{"effort", c.effort}};
    auto r = CollectStream(Make(cfg)->StreamInference(base::Context::Background(), Hello(), {}));
    if (c.want.empty()) {
      EXPECT_FALSE(r.error) << r.error->Text();
      EXPECT_EQ(Count("/responses"), before + 1);
    } else {
      ASSERT_TRUE(r.error) << c.effort;
      EXPECT_EQ(r.error->Text(), c.want);
      EXPECT_TRUE(r.events.empty());
      EXPECT_EQ(Count("/responses"), before) << "a request went out for " << c.effort;
    }
  }
}

}  // namespace
}  // namespace lumect::provider::codex
