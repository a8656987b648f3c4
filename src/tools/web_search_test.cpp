/*
 * Drives the web search tool end to end against a scripted local HTTP server and checks both the
 * requests it sends and the text or error it returns. The fixture clears the key variables, points
 * all three endpoints at the server and answers the keyless MCP handshake itself, so a test only
 * sets a key, scripts an answer and runs a search. Answers for the keyed services are scripted per
 * path, while the keyless tool call returns whatever the fixture's current answer is. One test
 * runs the same handshake against a real MCP server process and skips when node or its script is
 * absent. The last tests call the event-stream extraction and provider lookup functions directly,
 * without the network.
 */
#include "tools/web_search.h"

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/context.h"
#include "base/process.h"
#include "tests/support/http_server.h"
#include "tools/environment.h"

namespace lumect::tools {
namespace {

using testsupport::HttpServer;
using testsupport::RecordedRequest;
using testsupport::ScriptedResponse;

// The variables that decide which provider is picked. Tests clear all of them first, so that keys
// in the developer's own environment cannot change the outcome.
const char* const kKeyVars[] = {"EXA_API_KEY", "TAVILY_API_KEY", "PARALLEL_API_KEY"};

// One hit in Exa's shape. The snippet is a parameter because the length tests vary only that
// field.
std::string ExaAnswer(const std::string& snippet = "exa text") {
  base::Json j = {{"results",
                   {{{"title", "Exa One"},
                     {"url", "https://one.example"},
                     {"text", snippet},
                     {"publishedDate", "2026-01-01"},
                     {"author", "A"}}}}};
  return base::Marshal(j);
}

// Two hits, the second with empty content, so that the expected listing also covers a result that
// has no snippet line.
std::string TavilyAnswer() {
  base::Json j = {
      {"query", "q"},
      {"results",
       {{{"title", "Tav One"}, {"url", "https://t1.example"}, {"content", "c1"}, {"score", 0.9}},
        {{"title", "Tav Two"}, {"url", "https://t2.example"}, {"content", ""}, {"score", 0.5}}}}};
  return base::Marshal(j);
}

// The keyless service's tool answer: a JSON-RPC reply carrying a tool result.
std::string ToolReply(const base::Json& toolResult) {
  // The id is fixed at 3 because that is the id the tool puts on its tools/call request, after id
  // 1 for initialize.
  return base::Marshal(base::Json{{"jsonrpc", "2.0"}, {"id", 3}, {"result", toolResult}});
}

// Builds n numbered hits the way the keyless service wraps them: the payload is serialized to a
// string and placed in a text content item, so the tool has to parse JSON twice. The null
// publish_date must not upset parsing. The first excerpt has blanks and a newline around it to
// exercise trimming, and the second one must not appear in the listing.
std::string PayloadReply(int n) {
  base::Json results = base::Json::array();
  for (int i = 1; i <= n; ++i) {
    results.push_back({{"url", "https://p" + std::to_string(i) + ".example"},
                       {"title", "P" + std::to_string(i)},
                       {"publish_date", nullptr},
                       {"excerpts", {"  excerpt " + std::to_string(i) + "\n", "second"}}});
  }
  base::Json payload = {{"results", results}};
  return ToolReply(
      {{"content", {{{"type", "text"}, {"text", base::Marshal(payload)}}}}, {"isError", false}});
}

// Gives each test a fresh server, tool and empty key environment. Tests that need a keyed provider
// set its variable themselves, and TearDown puts the caller's values back.
class WebSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kKeyVars) {
      // Saved before clearing, and only when the variable exists. One set to an empty string is
      // saved too, so it comes back empty and not unset.
      if (const char* old = std::getenv(v)) saved_[v] = old;
      ::unsetenv(v);
    }
    server_.Start();
    tool_ = std::make_unique<WebSearchTool>(Endpoints());
    // The keyless MCP server: initialize opens a session, the notification is accepted, and the
    // tool call is answered by toolAnswer_ (an event stream by default).
    server_.On("POST", "/mcp", [this](const RecordedRequest& req) {
      // A body that does not parse, or has no method, gives an empty method name and falls through
      // to the tool answer below.
      auto body = base::Parse(req.body);
      std::string method = body && body->contains("method") ? (*body)["method"] : "";
      if (method == "initialize") {
        ScriptedResponse r = ScriptedResponse::Json(200, R"({"jsonrpc":"2.0","id":1,"result":{}})");
        // The counter goes up once per initialize, so the first search gets sess-1 and the second
        // sess-2. This lets a test tell a new session from a reused one.
        if (!noSession_) r.headers.Add("Mcp-Session-Id", "sess-" + std::to_string(++sessions_));
        return r;
      }
      // A notification has no JSON-RPC reply, so the answer is a bare 202 with an empty body.
      if (method == "notifications/initialized") return ScriptedResponse::Text(202, "");
      // Read at request time, so a test can change the answer between searches without registering
      // the handler again.
      return toolAnswer_;
    });
    toolAnswer_ = Sse(PayloadReply(2));
  }
  void TearDown() override {
    for (const char* v : kKeyVars) {
      // A missing entry means the variable was unset before the test, so it is removed and not set
      // to an empty string.
      if (auto it = saved_.find(v); it != saved_.end()) {
        ::setenv(v, it->second.c_str(), 1);
      } else {
        ::unsetenv(v);
      }
    }
  }

  static ScriptedResponse Sse(const std::string& reply) {
    // An event name line, the data line, the blank line, then a second event that is not read.
    return ScriptedResponse::Sse(
        {"event: message\r\ndata: " + reply + "\r\n\r\n", "data: {\"ignored\":true}\n\n"});
  }

  SearchEndpoints Endpoints() const {
    return {.exa = server_.Url("/exa/search"),
            .tavily = server_.Url("/tavily/search"),
            .parallel = server_.Url("/mcp")};
  }

  // Runs the tool and flattens its result to text, passing an error through unchanged. Tests can
  // therefore tell a message returned as a normal result from a real failure.
  base::Result<std::string> Search(Args args) {
    auto r = tool_->Run(base::Context::Background(), env_, args);
    if (!r) return base::Fail(r.error());
    return (*r)->String();
  }
  static Args Query(std::string q = "q") {
    Args a;
    a["query"] = std::move(q);
    return a;
  }

  // Holds just the key variables that existed when SetUp ran.
  std::map<std::string, std::string> saved_;
  HttpServer server_;
  std::unique_ptr<WebSearchTool> tool_;  // made once the server has its port
  LocalEnvironment env_;
  ScriptedResponse toolAnswer_;
  int sessions_ = 0;
  // When true, initialize still answers 200 but leaves out the session header.
  bool noSession_ = false;
};

TEST_F(WebSearchTest, ProviderFromTheEnvironment) {
  server_.Enqueue("POST", "/exa/search", ScriptedResponse::Json(200, ExaAnswer()));
  server_.Enqueue("POST", "/tavily/search", ScriptedResponse::Json(200, TavilyAnswer()));
  // Each row sets some keys and names the one path that every request of that search must use. An
  // empty optional means that the header must be absent.
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    std::string path;
    std::string header;  // the key header
    std::optional<std::string> value;
  } cases[] = {
      {{}, "/mcp", "Authorization", std::nullopt},
      {{{"TAVILY_API_KEY", "tv-key"}}, "/tavily/search", "Authorization", "Bearer tv-key"},
      {{{"TAVILY_API_KEY", "tv-key"}, {"EXA_API_KEY", "exa-key"}},
       "/exa/search",
       "x-api-key",
       "exa-key"},
      {{{"EXA_API_KEY", ""}, {"PARALLEL_API_KEY", "par-key"}},
       "/mcp",
       "Authorization",
       "Bearer par-key"},
  };
  for (const auto& c : cases) {
    // Keys from the previous row would otherwise still count. The Tavily key of row two, for
    // example, would keep row one's keyless choice from being repeatable later.
    for (const char* v : kKeyVars) ::unsetenv(v);
    for (auto [k, v] : c.env) ::setenv(k, v, 1);
    // The server records requests across all rows, so only those from this index on belong to the
    // current search. A keyed search adds one, a keyless search three.
    std::size_t before = server_.RequestCount();
    auto r = Search(Query());
    ASSERT_TRUE(r) << r.error().Text();
    auto reqs = server_.Requests();
    ASSERT_GT(reqs.size(), before);
    for (std::size_t i = before; i < reqs.size(); ++i) {
      EXPECT_EQ(reqs[i].path, c.path);
      EXPECT_EQ(reqs[i].Header(c.header), c.value) << c.path;
    }
  }
  // The environment of the last row is still in place: an empty Exa key counts as unset, which
  // leaves Parallel with its own key.
  auto [p, key] = PreferredSearchProvider();
  EXPECT_EQ(p, SearchProvider::Parallel);
  EXPECT_EQ(key, "par-key");
}

TEST_F(WebSearchTest, ProviderArgument) {
  ::setenv("EXA_API_KEY", "exa-key", 1);
  // One answer is enough for Exa here. The name is matched without regard to case, and the later
  // searches in this test are refused or go to the keyless service.
  server_.Enqueue("POST", "/exa/search", ScriptedResponse::Json(200, ExaAnswer()));
  Args a = Query();
  a["provider"] = "EXA";
  ASSERT_TRUE(Search(a));
  EXPECT_EQ(server_.Requests().back().path, "/exa/search");

  a["provider"] = "bing";
  // A bad provider choice is a successful result carrying an explanation. An error would turn into
  // the empty string here and fail the comparison.
  EXPECT_EQ(Search(a).value_or(""),
            "Unknown search provider \"bing\". Available: exa, tavily, parallel");
  a["provider"] = "tavily";
  EXPECT_EQ(Search(a).value_or(""),
            "Search provider \"tavily\" is not configured. Set TAVILY_API_KEY to enable it.\n"
            "Available providers: exa, parallel\nCurrent preferred provider: exa");
  a["provider"] = "parallel";  // keyless: used without a key even though exa has one
  ASSERT_TRUE(Search(a));
  EXPECT_EQ(server_.Requests().back().path, "/mcp");
  EXPECT_FALSE(server_.Requests().back().Header("Authorization"));

  // A missing query, unlike a bad provider, is a real error.
  auto r = Search(Args{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "query is required");
}

TEST_F(WebSearchTest, TavilyRequestAndResult) {
  ::setenv("TAVILY_API_KEY", "tv-key", 1);
  server_.Enqueue("POST", "/tavily/search", ScriptedResponse::Json(200, TavilyAnswer()));
  auto r = Search(Query());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r,
            "Search results for: q\n\n"
            "1. Tav One\n   URL: https://t1.example\n   c1\n\n"
            "2. Tav Two\n   URL: https://t2.example\n\n");
  auto req = server_.Requests().back();
  // The exact comparison also fixes the defaults: basic depth, five results, and no topic field
  // when the caller gave none.
  EXPECT_EQ(req.body, R"({"query":"q","search_depth":"basic","max_results":5})");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");

  // Counts: capped at 20, cut toward zero, 5 for anything else.
  struct Case {
    // Held as JSON so that one table can mix integers, a fraction and a string. 3.7 becomes 3,
    // while the string "3" is not converted and gets the default 5.
    base::Json value;
    int want;
  } counts[] = {{50, 20}, {3.7, 3}, {0, 5}, {-2, 5}, {"3", 5}, {20, 20}};
  // No further answers are queued for these six searches, so the loop depends on the server still
  // answering this path with success.
  for (const auto& c : counts) {
    Args a = Query();
    a["max_results"] = c.value;
    a["search_depth"] = "advanced";
    a["topic"] = "news";
    ASSERT_TRUE(Search(a));
    auto body = base::Parse(server_.Requests().back().body);
    ASSERT_TRUE(body);
    EXPECT_EQ((*body)["max_results"], c.want) << c.value.dump();
    EXPECT_EQ((*body)["search_depth"], "advanced");
    EXPECT_EQ((*body)["topic"], "news");
  }

  // A failing answer: status and body, never the key.
  server_.On("POST", "/tavily/search", [](const RecordedRequest&) {
    return ScriptedResponse::Json(401, R"({"error":"bad key"})");
  });
  auto bad = Search(Query());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), R"(tavily API error (status 401): {"error":"bad key"})");
  EXPECT_EQ(bad.error().Text().find("tv-key"), std::string::npos);
}

TEST_F(WebSearchTest, ExaRequestAndSnippets) {
  ::setenv("EXA_API_KEY", "exa-key", 1);
  // Snippets are cut at 500 bytes. This one fits exactly and must come back without dots; the next
  // has 501 and is cut. The answers queued here are used in order, so the searches below must keep
  // the same order.
  const std::string s500(500, 's');
  server_.Enqueue("POST", "/exa/search", ScriptedResponse::Json(200, ExaAnswer(s500)));
  server_.Enqueue("POST", "/exa/search", ScriptedResponse::Json(200, ExaAnswer(s500 + "t")));
  // 499 ASCII bytes and a two-byte character across byte 500: the character is left out whole.
  server_.Enqueue("POST", "/exa/search",
                  ScriptedResponse::Json(200, ExaAnswer(std::string(499, 'u') + "\u00e9x")));
  server_.Enqueue("POST", "/exa/search", ScriptedResponse::Json(200, R"({"results":[]})"));
  server_.Enqueue("POST", "/exa/search", ScriptedResponse::Json(200, R"({"results":"no"})"));

  auto one = Search(Query());
  ASSERT_TRUE(one) << one.error().Text();
  EXPECT_EQ(*one, "Search results for: q\n\n1. Exa One\n   URL: https://one.example\n   " + s500 +
                      "\n\n");
  auto req = server_.Requests().back();
  // Exa is asked for up to 1000 characters of text, although the listing shows at most 500 bytes
  // of it.
  EXPECT_EQ(
      req.body,
      R"({"query":"q","numResults":5,"type":"auto","contents":{"text":{"maxCharacters":1000}}})");
  EXPECT_EQ(req.Header("x-api-key"), "exa-key");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");

  Args deep = Query();
  deep["search_depth"] = "advanced";
  auto two = Search(deep);
  ASSERT_TRUE(two);
  // The advanced depth maps to Exa's "deep" type; without it the type is "auto". The 501st byte is
  // replaced by three dots.
  EXPECT_NE(two->find("   " + s500 + "...\n"), std::string::npos);
  EXPECT_NE(server_.Requests().back().body.find(R"("type":"deep")"), std::string::npos);

  auto three = Search(Query());
  ASSERT_TRUE(three);
  // A cut at byte 500 would split the two-byte character, so it moves back to byte 499 and the
  // dots follow the last whole character.
  EXPECT_NE(three->find("   " + std::string(499, 'u') + "...\n"), std::string::npos);

  EXPECT_EQ(Search(Query()).value_or(""), "No results found for: q");
  // Here "results" is a string and not an array. The JSON itself is valid, so this shows that a
  // wrong shape is reported as a parsing error too.
  auto bad = Search(Query());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("parsing response: ")) << bad.error().Text();
}

TEST_F(WebSearchTest, KeylessFlow) {
  toolAnswer_ = Sse(PayloadReply(8));
  Args a = Query("find widgets");
  auto r = Search(a);
  ASSERT_TRUE(r) << r.error().Text();
  // 8 results asked as 5: the first 5, excerpts trimmed.
  EXPECT_NE(r->find("5. P5\n   URL: https://p5.example\n   excerpt 5\n\n"), std::string::npos);
  EXPECT_EQ(r->find("6. P6"), std::string::npos);
  EXPECT_TRUE(r->starts_with("Search results for: find widgets\n\n1. P1\n")) << *r;

  auto reqs = server_.Requests();
  // Exactly three requests make up one keyless search: initialize, the initialized notification,
  // then the tool call.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(
      reqs[0].body,
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"lumect","version":"1.0.0"}}})");
  // The session id comes from the answer to this request, so it cannot be sent yet. The two
  // requests after it must carry it.
  EXPECT_FALSE(reqs[0].Header("Mcp-Session-Id"));
  EXPECT_EQ(reqs[1].body, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  for (const auto& q : reqs) {
    EXPECT_EQ(q.Header("Accept"), "application/json, text/event-stream");
    EXPECT_EQ(q.Header("MCP-Protocol-Version"), "2025-06-18");
    EXPECT_EQ(q.Header("Content-Type"), "application/json");
    EXPECT_FALSE(q.Header("Authorization"));
  }
  EXPECT_EQ(reqs[1].Header("Mcp-Session-Id"), "sess-1");
  EXPECT_EQ(reqs[2].Header("Mcp-Session-Id"), "sess-1");
  auto call = base::Parse(reqs[2].body);
  ASSERT_TRUE(call);
  EXPECT_EQ((*call)["id"], 3);
  EXPECT_EQ((*call)["method"], "tools/call");
  EXPECT_EQ((*call)["params"]["name"], "web_search");
  const auto& args = (*call)["params"]["arguments"];
  EXPECT_EQ(args["objective"], "find widgets");
  EXPECT_EQ(args["search_queries"], base::Json::array({"find widgets"}));
  // This argument is the rate-limit identifier and is separate from the MCP session header. It is
  // "lumect-" (7 characters) followed by 32 lowercase hex digits.
  std::string id = args["session_id"];
  ASSERT_EQ(id.size(), 7u + 32u);
  EXPECT_TRUE(id.starts_with("lumect-"));
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 7), std::string::npos);

  // A second search: a new MCP session, the same rate-limit id; a plain JSON answer.
  toolAnswer_ = ScriptedResponse::Json(200, PayloadReply(1));
  ASSERT_TRUE(Search(a));
  reqs = server_.Requests();
  // Two searches of three requests each make six, so index 5 is the second search's tool call.
  EXPECT_EQ(reqs[5].Header("Mcp-Session-Id"), "sess-2");
  EXPECT_EQ((*base::Parse(reqs[5].body))["params"]["arguments"]["session_id"], id);
}

TEST_F(WebSearchTest, KeylessFailures) {
  // The rows fail at different layers: a tool result marked as an error, with and without text, a
  // JSON-RPC error, an HTTP status, the inner payload, and the outer reply. The prefix tells which
  // layer reported it.
  struct Case {
    ScriptedResponse answer;
    std::string wantPrefix;
  } cases[] = {
      {Sse(ToolReply({{"content", base::Json::array()}, {"isError", true}})),
       "parallel search error: unknown error"},
      {Sse(ToolReply(
           {{"content", {{{"type", "text"}, {"text", "quota exceeded"}}}}, {"isError", true}})),
       "parallel search error: quota exceeded"},
      {Sse(R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"bad params"}})"),
       "parallel RPC error -32602: bad params"},
      {ScriptedResponse::Json(500, "oops"), "parallel API error (status 500): oops"},
      {Sse(ToolReply({{"content", {{{"type", "text"}, {"text", "not json"}}}}})),
       "parsing parallel search payload: "},
      {ScriptedResponse::Json(200, "{"), "parsing parallel response: "},
  };
  for (const auto& c : cases) {
    toolAnswer_ = c.answer;
    auto r = Search(Query());
    // The message is evaluated only when the assertion fails, which is when r holds a value, so
    // reading it here is valid.
    ASSERT_FALSE(r) << *r;
    EXPECT_TRUE(r.error().Text().starts_with(c.wantPrefix)) << r.error().Text();
  }
  // Empty content with no isError field is not a failure; it reads as a search without hits.
  toolAnswer_ = Sse(ToolReply({{"content", base::Json::array()}}));
  EXPECT_EQ(Search(Query()).value_or(""), "No results found for: q");

  // Initialize now succeeds at HTTP level but gives no session id, and the search must stop there
  // with its own message.
  noSession_ = true;
  auto r = Search(Query());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "parallel initialize returned no session id");
}

TEST_F(WebSearchTest, AnswersAreCappedAt1MiB) {
  ::setenv("EXA_API_KEY", "exa-key", 1);
  // 1 << 20 is 1,048,576 bytes. The limit applies to the whole answer, not to the snippet, so a
  // snippet of that size plus its JSON wrapper is cut and no longer parses.
  const std::size_t cap = 1u << 20;
  std::string big = ExaAnswer(std::string(cap, 'x'));
  server_.Enqueue("POST", "/exa/search", ScriptedResponse::Json(200, big));
  auto r = Search(Query());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("parsing response: ")) << r.error().Text();
  // Just under the cap is read whole.
  std::string fits = ExaAnswer(std::string(cap - 200, 'x'));
  // The 200 bytes held back leave room for the JSON around the snippet. This check guards that
  // margin if the sample answer grows.
  ASSERT_LE(fits.size(), cap);
  server_.Enqueue("POST", "/exa/search", ScriptedResponse::Json(200, fits));
  EXPECT_TRUE(Search(Query()));

  ::unsetenv("EXA_API_KEY");
  toolAnswer_ = ScriptedResponse::Json(200, PayloadReply(1) + std::string(cap, ' '));
  r = Search(Query());
  ASSERT_TRUE(r) << r.error().Text();  // the cut falls in trailing blanks: still whole JSON
  // The cut falls inside the text string, so the outer reply is what fails to parse. Read whole,
  // it would fail later with the payload message instead, and the expected prefix tells the two
  // apart.
  toolAnswer_ = ScriptedResponse::Json(
      200, ToolReply({{"content", {{{"type", "text"}, {"text", std::string(cap, 'y')}}}}}));
  r = Search(Query());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("parsing parallel response: ")) << r.error().Text();
}

// A free port on 127.0.0.1 (closed again, so another process could take it first; good enough).
int FreePort() {
  // The address starts zeroed, so the port is 0 and the system picks a free one, which getsockname
  // then reads back. Any failure leaves the result at 0, which the caller checks.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// Tries one TCP connection and closes it at once, sending nothing. It serves as the readiness
// probe while the server process starts.
bool CanConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The handshake against a real MCP server in streamable-HTTP mode. It has no web_search tool,
// so the call ends in the server's own refusal; getting that far proves initialize, the session
// header and the notification were accepted.
TEST(WebSearchMCPServerTest, HandshakeWithReferenceServer) {
  std::string script = std::string(LUMECT_SOURCE_DIR) +
                       "/tests/npm/node_modules/@modelcontextprotocol/server-everything/dist/"
                       "index.js";
  // Needs both the installed script and node on the path; a machine without them skips the test
  // and does not fail it.
  if (!std::filesystem::exists(script) || !base::LookPath("node")) {
    GTEST_SKIP() << "node or the npm test packages missing (scripts/setup installs them)";
  }
  int port = FreePort();
  ASSERT_GT(port, 0);
  base::Command cmd;
  // The server listens on every interface; the preload keeps it on 127.0.0.1.
  std::string loopback = std::string(LUMECT_SOURCE_DIR) + "/tests/npm/listen_loopback.cjs";
  cmd.argv = {"node", "--require", loopback, script, "streamableHttp"};
  cmd.Setenv("PORT", std::to_string(port));
  cmd.newProcessGroup = true;
  auto proc = base::Process::Start(std::move(cmd));
  ASSERT_TRUE(proc) << proc.error().Text();
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Polls every 100 ms for up to 20 seconds, because the process exists well before it listens.
  // The assertion after the loop separates a started server from a timeout.
  while (!CanConnect(port) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(CanConnect(port)) << "reference server did not start";

  // This test does not use the fixture, so it clears the keys itself. With none set the tool
  // chooses the keyless service, the only endpoint overridden below.
  for (const char* v : kKeyVars) ::unsetenv(v);
  WebSearchTool tool({.parallel = fmt::format("http://127.0.0.1:{}/mcp", port)});
  LocalEnvironment env;
  Args a;
  a["query"] = "widgets";
  for (int i = 0; i < 2; ++i) {  // each search opens its own session
    auto r = tool.Run(base::Context::Background(), env, a);
    ASSERT_FALSE(r) << (*r)->String();
    std::string err = r.error().Text();
    // The refusal may arrive as a JSON-RPC error or as a tool result marked as an error. Both come
    // after the handshake, so either prefix is accepted.
    EXPECT_TRUE(err.starts_with("parallel RPC error ") ||
                err.starts_with("parallel search error: "))
        << err;
  }
}

// The rows cover a plain JSON body passed through, a content type with parameters, data lines
// joined by a newline with either line ending, and an event without data, where the whole body is
// returned. In the fourth row only one blank after the colon is dropped, and the event counts
// although no blank line ends it.
TEST(ExtractMCPMessageTest, Cases) {
  struct Case {
    std::string contentType, body, want;
  } cases[] = {
      {"application/json", "{\"a\":1}", "{\"a\":1}"},
      {"text/event-stream", "event: message\ndata: {\"a\":1}\n\n", "{\"a\":1}"},
      {"text/event-stream; charset=utf-8", "data:x\r\ndata: y\r\n\r\ndata: z\n\n", "x\ny"},
      {"text/event-stream", "\n\n: comment\ndata:  two spaces\n", " two spaces"},
      {"text/event-stream", "event: ping\n\n", "event: ping\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractMCPMessage(c.contentType, c.body), c.want) << c.body;
}

// Value 7 lies outside the named providers but is valid for an enum with a fixed int type, so the
// functions must give fallbacks: "unknown", an empty variable name, and not available.
TEST(SearchProviderTest, NamesAndKeys) {
  auto p = SearchProviderByName("Tavily");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, SearchProvider::Tavily);
  // The whole name has to match; a prefix is not enough.
  EXPECT_FALSE(SearchProviderByName("tavil"));
  EXPECT_EQ(String(static_cast<SearchProvider>(7)), "unknown");
  EXPECT_EQ(EnvKey(static_cast<SearchProvider>(7)), "");
  EXPECT_FALSE(Available(static_cast<SearchProvider>(7)));
  EXPECT_TRUE(Keyless(SearchProvider::Parallel));
  EXPECT_FALSE(Keyless(SearchProvider::Exa));
  // Built with the default public endpoints, which is harmless because only the parameter list is
  // read.
  WebSearchTool tool;
  auto params = tool.Params();
  ASSERT_EQ(params.size(), 5u);
  // Parameters are checked by position, so reordering them breaks this test. The provider choices
  // must appear in preference order.
  EXPECT_EQ(params[1].Enum, (std::vector<std::string>{"exa", "tavily", "parallel"}));
  EXPECT_TRUE(params[0].Required);
  EXPECT_EQ(params[2].Type, ParamType::Number);
}

}  // namespace
}  // namespace lumect::tools
