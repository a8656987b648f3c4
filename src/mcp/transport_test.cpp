/*
 * Runs real client sessions against a scripted HTTP server in the same process and checks both
 * what the client reports and which requests reached the server. Handlers are registered before
 * the server starts, a session is then connected through one of the HTTP transports, and the
 * recorded requests are read back once that session is closed. Two tests share a stateless server
 * with a fixed handshake answer; the renewal test scripts its own, because its answers depend on
 * which session is currently live.
 */
#include "mcp/transport.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "base/json.h"
#include "mcp/client.h"
#include "tests/support/http_server.h"
#include "tests/support/tmux_driver.h"

namespace lumect::mcp {
namespace {

using testsupport::ScriptedResponse;

// A streamable HTTP server whose initialize answer is scripted; every other call gets an empty
// tool list.
void ServeMCP(testsupport::HttpServer& server, ScriptedResponse initialize) {
  // The answer is captured by value because the handler runs after ServeMCP has returned and its
  // parameter is gone.
  server.On("POST", "/mcp", [initialize](const testsupport::RecordedRequest& req) {
    auto m = base::Parse(req.body).value_or(base::Json::object());
    std::string method = m.value("method", "");
    if (method == "initialize") return initialize;
    // A message without an id is a notification: 202 makes the transport's Post return without
    // delivering anything to the connection.
    if (!m.contains("id")) return ScriptedResponse::Text(202, "");
    base::Json answer = {
        {"jsonrpc", "2.0"}, {"id", m["id"]}, {"result", {{"tools", base::Json::array()}}}};
    return ScriptedResponse::Json(200, base::Marshal(answer));
  });
  // 405 ends the transport's Listen loop at the first GET, so no stream is reopened in the
  // background of these tests.
  server.On("GET", "/mcp",
            [](const testsupport::RecordedRequest&) { return ScriptedResponse::Text(405, ""); });
}

// The id is fixed at 1, so the answer fits only a handshake request with that id; a handler that
// serves other ids must overwrite it.
std::string InitializeAnswer(const std::string& version) {
  return base::Marshal(base::Json{{"jsonrpc", "2.0"},
                                  {"id", 1},
                                  {"result",
                                   {{"protocolVersion", version},
                                    {"capabilities", base::Json::object()},
                                    {"serverInfo", {{"name", "scripted"}, {"version", "1"}}}}}});
}

TEST(HttpTransportTest, SessionHeaderAndVersionGoBackToTheServer) {
  testsupport::HttpServer server;
  auto init = ScriptedResponse::Json(200, InitializeAnswer("2025-03-26"));
  init.headers.Set("Mcp-Session-Id", "sess-1");
  ServeMCP(server, init);
  server.Start();
  auto s = ClientSession::Connect(base::Context::Background(),
                                  NewStreamableHttpTransport(server.Url("/mcp")), {});
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ((*s)->ProtocolVersion(), "2025-03-26");
  ASSERT_TRUE((*s)->ListTools(base::Context::Background()));
  ASSERT_TRUE((*s)->Close());
  bool sawList = false;
  for (const auto& r : server.Requests()) {
    // A request without a JSON body, such as the GET, becomes an empty object here, so it skips
    // the initialize branch and has its headers checked too.
    auto m = base::Parse(r.body).value_or(base::Json::object());
    if (r.method == "POST" && m.value("method", "") == "initialize") {
      EXPECT_FALSE(r.Header("Mcp-Session-Id"));
      continue;
    }
    // Everything after the handshake carries the session and the agreed version.
    EXPECT_EQ(r.Header("Mcp-Session-Id").value_or(""), "sess-1") << r.method << " " << r.body;
    EXPECT_EQ(r.Header("MCP-Protocol-Version").value_or(""), "2025-03-26") << r.method;
    // Without this flag the loop would also pass if the listing had never reached the server.
    sawList |= m.value("method", "") == "tools/list";
  }
  EXPECT_TRUE(sawList);
}

// The 500 case shows a failed POST being turned into a JSON-RPC error for the waiting call, hence
// the code -32603 in the text. In the event stream case the refused version "x" can be reported
// only if the answer was read out of the stream.
TEST(HttpTransportTest, HandshakeFailures) {
  struct Case {
    const char* name;
    ScriptedResponse initialize;
    std::string want;
  } cases[] = {
      {"unknown version", ScriptedResponse::Json(200, InitializeAnswer("1999-01-01")),
       "server answered with unsupported protocol version \"1999-01-01\""},
      {"server error", ScriptedResponse::Text(500, "broken"),
       "calling \"initialize\": 500 Internal Server Error: broken (code -32603)"},
      {"event stream answer", ScriptedResponse::Sse({testsupport::SseText(InitializeAnswer("x"))}),
       "server answered with unsupported protocol version \"x\""},
  };
  for (const auto& c : cases) {
    testsupport::HttpServer server;
    ServeMCP(server, c.initialize);
    server.Start();
    auto s = ClientSession::Connect(base::Context::Background(),
                                    NewStreamableHttpTransport(server.Url("/mcp")), {});
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().Text(), c.want) << c.name;
  }
}

// A server that forgot the session (404 to its id) gets a new handshake: the call that met the
// 404 goes through on the new session, and the server's own stream is opened on it, and opened
// again each time it ends.
TEST(HttpTransportTest, AnExpiredSessionIsRenewedAndTheStreamReopened) {
  testsupport::HttpServer server;
  // Guards sessions, live and streams, which the handlers and the test body both use.
  std::mutex mu;
  int sessions = 0;
  std::string live;
  std::map<std::string, int> streams;  // GET streams opened, by session
  server.On("POST", "/mcp", [&](const testsupport::RecordedRequest& req) {
    auto m = base::Parse(req.body).value_or(base::Json::object());
    std::lock_guard lk(mu);
    if (m.value("method", "") == "initialize") {
      auto answer = base::Parse(InitializeAnswer("2025-03-26")).value();
      // The renewal handshake carries a string id of the transport's own, so the request's id is
      // echoed in place of the fixed 1.
      answer["id"] = m["id"];
      live = "sess-" + std::to_string(++sessions);
      auto r = ScriptedResponse::Json(200, base::Marshal(answer));
      r.headers.Set("Mcp-Session-Id", live);
      return r;
    }
    if (req.Header("Mcp-Session-Id").value_or("") != live) {
      return ScriptedResponse::Text(404, "unknown session");
    }
    if (!m.contains("id")) return ScriptedResponse::Text(202, "");
    base::Json answer = {
        {"jsonrpc", "2.0"}, {"id", m["id"]}, {"result", {{"tools", base::Json::array()}}}};
    return ScriptedResponse::Json(200, base::Marshal(answer));
  });
  server.On("GET", "/mcp", [&](const testsupport::RecordedRequest& req) {
    std::lock_guard lk(mu);
    std::string session = req.Header("Mcp-Session-Id").value_or("");
    if (session != live) return ScriptedResponse::Text(404, "unknown session");
    ++streams[session];
    // Such a short stream does not reset the pause in Listen, so the reopenings come after 250 ms,
    // then 500 ms, and so on.
    return ScriptedResponse::Sse({});  // ends at once
  });
  server.Start();
  auto s = ClientSession::Connect(base::Context::Background(),
                                  NewStreamableHttpTransport(server.Url("/mcp")), {});
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_TRUE((*s)->ListTools(base::Context::Background()));
  // The stream must have been opened on the first session before that session is forgotten, or the
  // move to the second would not be exercised.
  ASSERT_TRUE(testsupport::PollUntil([&] {
    std::lock_guard lk(mu);
    return streams["sess-1"] >= 1;
  }));
  {
    std::lock_guard lk(mu);
    // Matches no id the client holds, so POSTs and GETs with sess-1 now get 404 until an
    // initialize sets live to sess-2.
    live = "forgotten";
  }
  auto listed = (*s)->ListTools(base::Context::Background());
  ASSERT_TRUE(listed) << listed.error().Text();
  EXPECT_TRUE(testsupport::PollUntil([&] {
    std::lock_guard lk(mu);
    return streams["sess-2"] >= 2;
  }));
  ASSERT_TRUE((*s)->Close());

  std::vector<std::string> handshakes;
  for (const auto& r : server.Requests()) {
    auto m = base::Parse(r.body).value_or(base::Json::object());
    if (r.method != "POST" || m.value("method", "") != "initialize") continue;
    EXPECT_FALSE(r.Header("Mcp-Session-Id")) << "a new session is asked for without the old id";
    handshakes.push_back(base::Marshal(m["id"]));
  }
  // One handshake from the client and one renewal: the call and the stream may both meet the 404,
  // but renewSession lets the later one reuse the new id.
  ASSERT_EQ(handshakes.size(), 2u);
  // The inner quotes belong to the expected value, since Marshal writes a string id as JSON.
  EXPECT_EQ(handshakes[1], "\"lumect-renew-1\"");
}

// Messages go only where the stream came from: an endpoint on another origin is refused.
TEST(HttpTransportTest, SseEndpointMustShareTheOrigin) {
  // The refusal happens while the transport opens, before any message is posted, so the server
  // needs no POST handler.
  testsupport::HttpServer server;
  server.Enqueue(
      "GET", "/sse",
      ScriptedResponse::Sse({testsupport::SseText("http://other.invalid/message", "endpoint")}));
  server.Start();
  auto s =
      ClientSession::Connect(base::Context::Background(), NewSseTransport(server.Url("/sse")), {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(),
            "SSE endpoint \"http://other.invalid/message\" is not on the server's origin");
  EXPECT_TRUE(ValidHttpURL(server.Url("/sse")));
  EXPECT_FALSE(ValidHttpURL("http://"));
}

}  // namespace
}  // namespace lumect::mcp
