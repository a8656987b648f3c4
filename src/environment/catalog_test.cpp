/*
 * Checks how catalogue documents are decoded, which addresses and intervals are accepted, and how
 * the loader fetches, caches and backs off. The decoding and parsing tests pass literal text to
 * free functions. The loader tests send HTTP requests to a scripted server while a fake clock
 * supplies the time, so a ten-minute interval costs no waiting. Responses are set up before the
 * load that consumes them, and the server's request count tells a fetch from an answer given out
 * of the cache.
 */
#include "environment/catalog.h"

#include <future>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/quote.h"
#include "tests/support/http_server.h"

namespace lumect::environment {
namespace {

using ::testing::ElementsAre;
using ::testing::Key;
using testsupport::HttpServer;
using testsupport::ScriptedResponse;
using namespace std::chrono_literals;

// The providers differ in how their type is found. "acme" and "claudish" get it from the npm
// package, "openai" and "bedrock" have no package and get it from their own key, and "mystery"
// offers neither and is left out without an error.
TEST(ModelCatalog, Decode) {
  auto entries = decodeModelCatalog(R"({
    "openai": {"name": "OpenAI", "api": "https://api.openai.example/v1",
               "models": {"gpt-x": {"id": "gpt-x", "limit": {"context": 128000, "output": 4096}}}},
    "acme": {"npm": "@ai-sdk/openai-compatible", "api": "https://acme.example/v1",
             "models": {"m1": {"name": "M one", "limit": {"context": 0, "output": 0}}}},
    "claudish": {"npm": "@ai-sdk/anthropic", "models": {"c": {}}},
    "bedrock": {"models": {"b": {}}},
    "mystery": {"models": {"z": {}}}
  })");
  ASSERT_TRUE(entries) << entries.error().Text();
  // The entries sit in a std::map, so the keys come sorted and ElementsAre can name them in a
  // fixed order. The exact list also proves that no "mystery::z" entry exists.
  EXPECT_THAT(*entries, ElementsAre(Key("acme::m1"), Key("bedrock::b"), Key("claudish::c"),
                                    Key("openai::gpt-x")));
  const provider::Config& gpt = entries->at("openai::gpt-x");
  EXPECT_EQ(gpt.Type, "openai");
  EXPECT_EQ(gpt.DisplayName, "OpenAI");
  EXPECT_EQ(gpt.BaseURL, "https://api.openai.example/v1");
  EXPECT_EQ(gpt.ModelID, "gpt-x");
  EXPECT_EQ(gpt.ModelContextWindow, 128000);
  EXPECT_EQ(gpt.MaxTokens, 4096);
  const provider::Config& m1 = entries->at("acme::m1");
  EXPECT_EQ(m1.Type, "openai");
  EXPECT_EQ(m1.DisplayName, "acme") << "the key when there is no name";
  EXPECT_EQ(m1.ModelContextWindow, 0);
  EXPECT_FALSE(m1.MaxTokens) << "an output limit of 0 sets no maximum";
  EXPECT_EQ(entries->at("claudish::c").Type, "anthropic");
  EXPECT_EQ(entries->at("bedrock::b").Type, "bedrock");

  struct Bad {
    std::string_view doc, error;
  };
  // One bad provider fails the whole document: the first row holds a well-formed "ok" provider and
  // still gives an error. The rows ending in "decode model catalog: " fix only the prefix, as the
  // rest depends on the parser's wording.
  const Bad bad[] = {
      {R"({"ok": {"npm": "@ai-sdk/openai", "models": {"a": {}}}, "openai": {"id": "other"}})",
       "model catalog provider key \"openai\" disagrees with id \"other\""},
      {R"({"openai": {"models": {"a": {"id": "b"}}}})",
       "model catalog model key \"openai\"/\"a\" disagrees with id \"b\""},
      {R"([1, 2])", "decode model catalog: "},
      {R"({"openai": "x"})", "decode model catalog: "},
      {R"({"openai": {"models": {"a": {"limit": {"context": "big"}}}}})", "decode model catalog: "},
      {"{", "decode model catalog: "},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.doc);
    auto r = decodeModelCatalog(b.doc);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Text(), ::testing::StartsWith(std::string(b.error)));
  }
  // A JSON null counts as an empty catalogue, unlike the array and the cut-off text above, which
  // are errors.
  auto none = decodeModelCatalog("null");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(ModelCatalog, AddressAndInterval) {
  EXPECT_EQ(*validateCatalogURL("HTTPS://models.example.com/c.json"),
            "https://models.example.com/c.json");
  EXPECT_TRUE(validateCatalogURL("http://127.0.0.1:8080/c"));
  // User information is refused with or without a password, and so are another scheme, a relative
  // path, a missing host and an empty text.
  for (std::string_view bad : {"https://user:pw@models.example/c", "https://user@models.example/",
                               "ftp://models.example/c", "/relative/c.json", "http://", ""}) {
    SCOPED_TRACE(bad);
    auto r = validateCatalogURL(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "invalid model catalog URL " + base::Quote(bad));
  }
  EXPECT_EQ(*parseCatalogInterval(""), 1h);
  EXPECT_EQ(*parseCatalogInterval(" \t"), 1h);
  EXPECT_EQ(*parseCatalogInterval("10m"), 10min);
  EXPECT_EQ(*parseCatalogInterval("1h30m"), 90min);
  // Blank text means the default, but blanks around a duration are not trimmed: " \t" gives one
  // hour while " 10m" is an error. Zero and negative durations are refused as well.
  for (std::string_view bad : {" 10m", "10m ", "0s", "-5m", "ten"}) {
    SCOPED_TRACE(bad);
    auto r = parseCatalogInterval(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "invalid catalog refresh interval " + base::Quote(bad));
  }
}

// The smallest useful catalogue; it decodes to the single entry "openai::m".
const std::string kOneModel = R"({"openai": {"models": {"m": {}}}})";

// Gives each test its own server, clock and loader, so request counts start at zero and no cache
// carries over. The loader keeps a reference to the clock, so clock_ must stay declared before
// loader_ to outlive it.
class CatalogLoading : public ::testing::Test {
 protected:
  void SetUp() override { server_.Start(); }
  base::FakeClock clock_;
  HttpServer server_;
  CatalogLoader loader_{base::HttpClient(), clock_};
  base::Context ctx_;
};

// The five queued responses are used up in order: three failures, the good catalogue, then the
// failed refresh. A surplus request anywhere would shift every later expectation.
TEST_F(CatalogLoading, BacksOffAfterFailuresAndKeepsTheLastGoodEntries) {
  const std::string url = server_.Url("/catalog.json");
  const auto t0 = clock_.Now();
  for (int i = 0; i < 3; ++i) {
    server_.Enqueue("GET", "/catalog.json", ScriptedResponse::Text(503, "down"));
  }
  server_.Enqueue("GET", "/catalog.json", ScriptedResponse::Json(200, kOneModel));
  server_.Enqueue("GET", "/catalog.json", ScriptedResponse::Text(500, "broken"));

  // An empty address gives no entries. The count below starts from 0 and must be 1 after the first
  // real load, which also proves that this call sent nothing.
  EXPECT_TRUE(loader_.Load(ctx_, "", 0s).first.empty());
  // Failures at 0, 1 and 3 seconds: the next attempts are allowed at 1, 3 and 7 seconds.
  const std::pair<std::chrono::seconds, std::chrono::seconds> steps[] = {
      {0s, 1s}, {1s, 3s}, {3s, 7s}};
  size_t requests = 0;
  for (auto [at, next] : steps) {
    // Moves to an absolute offset from t0, whatever the previous step added. Before the second
    // step the clock stands at 0.5 s, so it advances by 0.5 s to reach 1 s.
    clock_.Advance(t0 + at - clock_.Now());
    auto [entries, err] = loader_.Load(ctx_, url, 10min);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Text(), "catalog request returned HTTP 503 Service Unavailable");
    EXPECT_TRUE(entries.empty());
    EXPECT_EQ(server_.RequestCount(), ++requests);
    EXPECT_EQ(loader_.nextAttempt(url, 10min), t0 + next);
    // In between: no request, no error, nothing cached to give.
    clock_.Advance(500ms);
    // Half a second is less than the shortest back-off of one second, so this point lies inside
    // the waiting time in each of the three steps.
    EXPECT_FALSE(loader_.Due(url, 10min));
    auto [quiet, quietErr] = loader_.Load(ctx_, url, 10min);
    EXPECT_FALSE(quietErr);
    EXPECT_TRUE(quiet.empty());
    EXPECT_EQ(server_.RequestCount(), requests);
  }

  clock_.Advance(t0 + 7s - clock_.Now());
  auto [fresh, freshErr] = loader_.Load(ctx_, url, 10min);
  ASSERT_FALSE(freshErr) << freshErr->Text();
  EXPECT_THAT(fresh, ElementsAre(Key("openai::m")));
  EXPECT_FALSE(loader_.Due(url, 10min));
  // After a success the refresh interval sets the next attempt, counted from the time of the
  // fetch.
  EXPECT_EQ(loader_.nextAttempt(url, 10min), t0 + 7s + 10min);
  EXPECT_TRUE(loader_.Due(server_.Url("/other.json"), 10min)) << "another address is due";

  // A failed refresh keeps the cached entries and starts a new back-off at one second.
  clock_.Advance(10min);
  // The clock now stands exactly at the due time, and that already counts as due.
  auto [kept, keptErr] = loader_.Load(ctx_, url, 10min);
  ASSERT_TRUE(keptErr);
  EXPECT_EQ(keptErr->Text(), "catalog request returned HTTP 500 Internal Server Error");
  EXPECT_THAT(kept, ElementsAre(Key("openai::m")));
  // One second, not the eight that a fourth failure in a row would give: the success in between
  // reset the failure count.
  EXPECT_EQ(loader_.nextAttempt(url, 10min), clock_.Now() + 1s);
  auto [between, betweenErr] = loader_.Load(ctx_, url, 10min);
  EXPECT_FALSE(betweenErr);
  EXPECT_THAT(between, ElementsAre(Key("openai::m")));
}

TEST_F(CatalogLoading, SizeLimit) {
  // Two braces and 16777214 spaces make exactly 16777216 bytes, the largest body allowed. One more
  // space must fail, so the pair pins the limit to the byte.
  std::string exact = "{}" + std::string(kMaxCatalogBytes - 2, ' ');
  server_.Enqueue("GET", "/exact", ScriptedResponse::Json(200, exact));
  server_.Enqueue("GET", "/over", ScriptedResponse::Json(200, exact + " "));
  auto [ok, okErr] = loader_.Load(ctx_, server_.Url("/exact"), 0s);
  EXPECT_FALSE(okErr) << okErr->Text();
  // A different address is due at once; the same one would be answered from the cache, since an
  // interval of 0 s stands for one hour.
  auto [over, overErr] = loader_.Load(ctx_, server_.Url("/over"), 0s);
  ASSERT_TRUE(overErr);
  EXPECT_EQ(overErr->Text(), "model catalog exceeds 16777216 bytes");
}

TEST_F(CatalogLoading, ConcurrentLoadsMakeOneRequest) {
  for (bool succeed : {true, false}) {
    SCOPED_TRACE(succeed ? "success" : "failure");
    const std::string path = succeed ? "/good" : "/bad";
    std::promise<void> arrived, release;
    // The handler is given its own copy of the future, and several threads may wait on a
    // shared_future. If a second request did arrive, both handlers could block here until the
    // release.
    std::shared_future<void> released = release.get_future().share();
    std::once_flag once;  // a second request must fail the count below, not the server
    server_.On("GET", path, [&, released](const testsupport::RecordedRequest&) {
      std::call_once(once, [&] { arrived.set_value(); });
      released.wait();
      return succeed ? ScriptedResponse::Json(200, kOneModel) : ScriptedResponse::Text(503, "down");
    });
    // Both rounds share one server, so the count is compared with its value at the start of the
    // round.
    const size_t before = server_.RequestCount();
    const std::string url = server_.Url(path);
    std::pair<CatalogEntries, std::optional<base::Error>> first, second;
    std::thread a([&] { first = loader_.Load(ctx_, url, 0s); });
    // The first request is in flight: the second caller finds the fetch running.
    arrived.get_future().wait();
    std::thread b([&] { second = loader_.Load(ctx_, url, 0s); });
    // Give the second caller time to queue behind the first; either way it must not fetch.
    std::this_thread::sleep_for(50ms);
    release.set_value();
    a.join();
    b.join();
    EXPECT_EQ(server_.RequestCount(), before + 1);
    EXPECT_EQ(first.second.has_value(), !succeed);
    // In the failing round the fake clock stands still, so the second caller looks again inside
    // the back-off. It gets neither an error nor entries, and what was cached for "/good" is not
    // handed out for "/bad".
    EXPECT_FALSE(second.second) << "the waiting caller reports no error";
    EXPECT_EQ(second.first.size(), succeed ? 1u : 0u);
  }
}

}  // namespace
}  // namespace lumect::environment
