/*
 * Drives an HTTP client against a scripted server on this machine and checks what goes on the
 * wire, what comes back, and how limits, redirects, cookies, compression and failures reach the
 * caller. The parameterised cases run once per engine, picked by a global switch in the fixture
 * before a request is sent; the plain ones at the end cover the choice of engine, the gzip helpers
 * and the certificate path. A typical case queues answers by method and path, sends requests, then
 * reads back what the server recorded. The engine switch and the environment variables outlast a
 * single case, so whatever changes them must leave them fit for the next.
 */
#include "base/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/context.h"
#include "tests/support/http_server.h"

namespace lumect::base {
namespace {

using ::testing::HasSubstr;
using testsupport::ScriptedResponse;

// Every exchange runs through both engines: libcurl, and the direct one that serves this
// machine's plain-HTTP servers.
class HttpClientTest : public ::testing::TestWithParam<bool> {
 protected:
  // A proxy variable would also make the direct engine decline loopback URLs, so the "Direct" run
  // would test libcurl a second time without anyone noticing.
  static void SetUpTestSuite() {
    // Loopback requests must not go to a proxy from the environment.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);
  }
  void SetUp() override {
    // Must come before the first request of the case, since the switch decides which engine takes
    // a loopback URL: true for the direct one, false for libcurl.
    SetDirectLoopbackHttp(GetParam());
    server_.Start();
  }
  // Puts back true whatever the parameter was; otherwise a "Curl" case would leave the direct
  // engine off for the tests that follow, such as HttpDirect, which expects it on.
  void TearDown() override { SetDirectLoopbackHttp(true); }

  // Uses Do, so the body is read whole into the response. A failure stays in the result for the
  // case to inspect; nothing is asserted here.
  Result<Response> Get(HttpClient& client, std::string_view path) {
    return client.Do(Context::Background(), {.url = server_.Url(path)});
  }

  // GoogleTest builds a new fixture for each case, so queued answers and the request count start
  // afresh and exact counts can be asserted.
  testsupport::HttpServer server_;
};

TEST_P(HttpClientTest, SendsTheRequestAsGiven) {
  server_.Enqueue("PUT", "/items/1", ScriptedResponse::Json(201, R"({"ok":true})"));
  HttpClient client;
  // The answer was queued for "/items/1" alone: the query plays no part in finding it, yet must
  // arrive unchanged.
  Request req{.method = "PUT", .url = server_.Url("/items/1?x=1&y=2"), .body = "payload"};
  req.headers.Add("X-Repeat", "a");
  req.headers.Add("X-Repeat", "b");
  req.headers.Add("Authorization", "Bearer ");
  // An empty value needs care with libcurl: a plain "X-Empty:" in its header list means "leave
  // this header out", so the engine has to ask for an empty one explicitly.
  req.headers.Add("X-Empty", "");
  auto r = client.Do(Context::Background(), req);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, R"({"ok":true})");
  EXPECT_EQ(r->headers.Get("content-type"), "application/json");

  auto got = server_.Requests().at(0);
  EXPECT_EQ(got.method, "PUT");
  EXPECT_EQ(got.path, "/items/1");
  EXPECT_EQ(got.query, "x=1&y=2");
  EXPECT_EQ(got.body, "payload");
  EXPECT_EQ(got.headers.Values("x-repeat"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(got.Header("Authorization"), "Bearer");  // trailing blanks are not part of a value
  EXPECT_EQ(got.Header("X-Empty"), "");
  EXPECT_FALSE(got.headers.Has("Content-Type")) << "no form type invented for a body";
  // libcurl can add "Expect: 100-continue" to an upload by itself and then hold the body back for
  // an interim answer.
  EXPECT_FALSE(got.headers.Has("Expect"));
}

TEST_P(HttpClientTest, RejectsHeaderInjection) {
  HttpClient client;
  Request req{.url = server_.Url("/")};
  // Written out as it stands, the CR LF would end X-Evil and start a second header line, X-Other.
  req.headers.Add("X-Evil", "a\r\nX-Other: b");
  auto r = client.Do(Context::Background(), req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrorKind::Invalid)) << r.error().Text();
  // A count of zero shows that the header was refused before anything was sent, not by the server.
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_P(HttpClientTest, ReportsStatusReasonAndHeaders) {
  ScriptedResponse teapot = ScriptedResponse::Text(418, "short and stout");
  // Not the usual phrase for 418, so the reason checked below must come from the status line and
  // not from a built-in table.
  teapot.reason = "Brewing Elsewhere";
  teapot.headers.Add("X-Multi", "one");
  // The two names differ only in case, and must still be gathered as one header with its values in
  // order of arrival.
  teapot.headers.Add("x-multi", "two");
  server_.Enqueue("GET", "/teapot", teapot);
  server_.Enqueue("GET", "/fail", ScriptedResponse::Text(500, "boom\n"));
  HttpClient client;

  auto r = Get(client, "/teapot");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 418);
  EXPECT_EQ(r->reason, "Brewing Elsewhere");
  EXPECT_EQ(r->StatusText(), "418 Brewing Elsewhere");
  EXPECT_EQ(r->protocol, "HTTP/1.1");
  EXPECT_EQ(r->headers.Values("X-MULTI"), (std::vector<std::string>{"one", "two"}));

  // An error status is a response; the caller turns it into an error.
  auto fail = Get(client, "/fail");
  ASSERT_TRUE(fail) << fail.error().Text();
  EXPECT_EQ(fail->StatusText(), "500 Internal Server Error");
  // The body becomes the detail of the error text with its trailing newline removed: "boom\n"
  // gives "500 Internal Server Error: boom".
  Error e = ErrorFromResponse(*fail, fail->body);
  EXPECT_EQ(e.Text(), "500 Internal Server Error: boom");
  EXPECT_EQ(e.HttpStatus(), 500);

  // The server answers a path without a script with 404, which other cases rely on when they need
  // just some response.
  auto missing = Get(client, "/nothing-here");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->StatusText(), "404 Not Found");
}

TEST_P(HttpClientTest, ScriptedAnswersAreUsedInOrder) {
  server_.Enqueue("GET", "/retry", ScriptedResponse::Text(503, "busy"));
  server_.Enqueue("GET", "/retry", ScriptedResponse::Text(200, "done"));
  HttpClient client;
  std::vector<int> statuses;
  // Three requests meet two queued answers: the first is used up, and the last one stays and
  // repeats, hence 503, 200, 200.
  for (int i = 0; i < 3; ++i) statuses.push_back(Get(client, "/retry").value().status);
  EXPECT_EQ(statuses, (std::vector<int>{503, 200, 200}));
}

TEST_P(HttpClientTest, FollowsRedirectsUpToTheLimit) {
  // The chain runs from /ten over /ten/1 and so on to /final in ten redirects, exactly the default
  // limit. /eleven needs one more and must fail rather than hand back the last 302.
  server_.RedirectChain("/ten", 10, "/final");
  server_.RedirectChain("/eleven", 11, "/final");
  server_.Enqueue("GET", "/final", ScriptedResponse::Text(200, "arrived"));
  HttpClient client;

  auto ten = Get(client, "/ten");
  ASSERT_TRUE(ten) << ten.error().Text();
  EXPECT_EQ(ten->status, 200);
  EXPECT_EQ(ten->body, "arrived");
  // The response carries the URL that was finally reached, not the one asked for.
  EXPECT_EQ(ten->url, server_.Url("/final"));

  auto eleven = Get(client, "/eleven");
  ASSERT_FALSE(eleven);
  EXPECT_THAT(eleven.error().Text(), HasSubstr("too many redirects"));

  // With following turned off the 302 itself is the result, and its Location is left as the server
  // wrote it, relative.
  HttpClient noFollow(HttpOptions{.followRedirects = false});
  auto first = Get(noFollow, "/ten");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->status, 302);
  EXPECT_EQ(first->headers.Get("Location"), "/ten/1");
}

TEST_P(HttpClientTest, PinnedAddressesReplaceTheLookup) {
  // The name exists nowhere: only the pinned address can take the request there.
  server_.Enqueue("GET", "/p", ScriptedResponse::Redirect("/elsewhere"));
  server_.Enqueue("GET", "/elsewhere", ScriptedResponse::Text(200, "followed"));
  // A pin replaces only the address; the port still comes from the URL, so it has to be written
  // into each one.
  const std::string port = ":" + std::to_string(server_.Port());
  const std::string name = "pinned.invalid" + port;
  HttpClient client;  // follows redirects, but not those of a pinned request
  struct Case {
    std::string host;
    std::vector<std::string> pin;
    std::string wantHost;
  } cases[] = {
      {"pinned.invalid", {"127.0.0.1"}, "pinned.invalid"},
      {"pinned.invalid", {"::1", "127.0.0.1"}, "pinned.invalid"},
      // Written otherwise, the name must still meet the pin, not a lookup of its own.
      {"Pinned.INVALID.", {"127.0.0.1"}, "pinned.invalid"},
  };
  // The case with two pins must succeed even where nothing listens on ::1, by going on to the
  // second address. A 302 as the result shows that a pinned request is not followed, as the
  // redirect's target has no pin of its own.
  for (const auto& c : cases) {
    auto r = client.Do(Context::Background(),
                       {.url = "http://" + c.host + port + "/p", .pinnedAddresses = c.pin});
    ASSERT_TRUE(r) << c.host << ": " << r.error().Text();
    EXPECT_EQ(r->status, 302);
    // The name goes out in lower case and without the final dot: "Pinned.INVALID." arrives as
    // "pinned.invalid" plus the port.
    EXPECT_EQ(server_.Requests().back().Header("Host"), c.wantHost + port);
  }
  // One request for each of the three cases; a followed redirect would have added one for
  // /elsewhere.
  EXPECT_EQ(server_.RequestCount(), 3u);
  // An international name is pinned in its ASCII form, or refused where curl cannot give that
  // form; never sent to a lookup of curl's own.
  auto idn = client.Do(Context::Background(), {.url = "http://b\u00fccher.invalid" + port + "/p",
                                               .pinnedAddresses = {"127.0.0.1"}});
  if (idn) {
    EXPECT_EQ(server_.Requests().back().Header("Host"), "xn--bcher-kva.invalid" + port);
  } else {
    EXPECT_THAT(idn.error().Text(), HasSubstr("cannot pin the international host name"));
  }

  // "localhost" as a pin would itself need a lookup, which is what pinning is there to avoid, so
  // only literal addresses are accepted.
  auto bad = client.Do(Context::Background(),
                       {.url = "http://" + name + "/p", .pinnedAddresses = {"localhost"}});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), HasSubstr("not an IP address"));
  // The same client and path without a pin do follow the redirect: the restriction belongs to the
  // request, not to the client.
  auto unpinned = Get(client, "/p");
  ASSERT_TRUE(unpinned) << unpinned.error().Text();
  EXPECT_EQ(unpinned->body, "followed");
}

TEST_P(HttpClientTest, WholeExchangeTimeoutFiresOnAHungServer) {
  server_.Enqueue("GET", "/hang", ScriptedResponse::Hang());
  ScriptedResponse stall = ScriptedResponse::Sse({testsupport::SseText("first")});
  auto gate = std::make_shared<testsupport::Gate>();
  // The second event is held back until the gate opens, so the body stops after "first" with the
  // connection still open.
  stall.stream.push_back({testsupport::SseText("never"), std::chrono::milliseconds(0), gate});
  server_.Enqueue("GET", "/stall", stall);
  HttpClient client(HttpOptions{.timeout = std::chrono::milliseconds(300)});

  auto start = std::chrono::steady_clock::now();
  auto r = Get(client, "/hang");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrorKind::Timeout)) << r.error().Text();
  // Five seconds is slack for a loaded machine; the limit under test is 300 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  // The limit covers the reading of a streamed body too.
  auto s = client.DoStream(Context::Background(), {.url = server_.Url("/stall")});
  // The header arrives in time, so DoStream succeeds and the timeout can show only while the body
  // is read.
  ASSERT_TRUE(s) << s.error().Text();
  auto body = ReadAll(*s->stream, 1 << 20);
  // Opened before the assertion below, because a failing ASSERT returns from the case at once and
  // would leave the server's stream blocked.
  gate->Open();
  ASSERT_FALSE(body);
  EXPECT_TRUE(Is(body.error(), ErrorKind::Timeout)) << body.error().Text();
}

// A stream that goes silent after its header fails once the idle limit has passed, long before
// the whole-exchange limit; a slow but steady stream, and a reader that takes its time between
// reads, do not.
TEST_P(HttpClientTest, SilentStreamFailsAfterTheIdleLimit) {
  auto gate = std::make_shared<testsupport::Gate>();
  ScriptedResponse silent = ScriptedResponse::Sse({testsupport::SseText("first")});
  silent.stream.push_back({testsupport::SseText("never"), std::chrono::milliseconds(0), gate});
  server_.Enqueue("GET", "/silent", silent);
  std::vector<std::string> steady;
  for (int i = 0; i < 4; ++i) steady.push_back(testsupport::SseText("tick"));
  // Gaps of 150 ms are a quarter of the 600 ms idle limit, which leaves room for scheduling
  // delays.
  server_.Enqueue("GET", "/steady", ScriptedResponse::Sse(steady, std::chrono::milliseconds(150)));
  server_.Enqueue("GET", "/quick",
                  ScriptedResponse::Sse({testsupport::SseText("a"), testsupport::SseText("b")}));
  // The two limits lie far apart on purpose: a failure within the 10 seconds checked below cannot
  // come from the 30 second limit on the whole exchange.
  HttpClient client(HttpOptions{.timeout = std::chrono::seconds(30),
                                .streamIdleTimeout = std::chrono::milliseconds(600)});

  auto start = std::chrono::steady_clock::now();
  auto s = client.DoStream(Context::Background(), {.url = server_.Url("/silent")});
  ASSERT_TRUE(s) << s.error().Text();
  auto body = ReadAll(*s->stream, 1 << 20);
  gate->Open();
  ASSERT_FALSE(body);
  EXPECT_TRUE(Is(body.error(), ErrorKind::Timeout)) << body.error().Text();
  EXPECT_THAT(body.error().Text(),
              HasSubstr("no data from 127.0.0.1:" + std::to_string(server_.Port()) + " for 600ms"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  auto steadyBody = Get(client, "/steady");
  ASSERT_TRUE(steadyBody) << steadyBody.error().Text();
  EXPECT_EQ(steadyBody->body, "data: tick\n\ndata: tick\n\ndata: tick\n\ndata: tick\n\n");

  // The whole body is already here when the reader comes back after longer than the limit.
  auto q = client.DoStream(Context::Background(), {.url = server_.Url("/quick")});
  ASSERT_TRUE(q) << q.error().Text();
  char first[4];
  // Takes at most 4 bytes of the first event, so the rest of the body is still unread when the
  // reader pauses.
  ASSERT_TRUE(q->stream->Read(first));
  // 800 ms exceeds the 600 ms limit, but here the reader is idle and not the server, so this time
  // must not count as silence.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  auto rest = ReadAll(*q->stream, 1 << 20);
  EXPECT_TRUE(rest) << rest.error().Text();

  EXPECT_EQ(HttpOptions{}.streamIdleTimeout, std::chrono::seconds(60));
}

// A request that asks for it is held by the idle limit while it waits for the header too; one
// that does not (an answer sent only once it is whole) waits as long as the exchange may.
TEST_P(HttpClientTest, IdleLimitCoversTheHeaderWhenAsked) {
  server_.Enqueue("GET", "/hang", ScriptedResponse::Hang());
  ScriptedResponse late = ScriptedResponse::Text(200, "late but whole");
  // Three times the 300 ms idle limit, so the answer gets through only if that limit is not
  // applied to the wait for the header.
  late.delay = std::chrono::milliseconds(900);
  server_.Enqueue("GET", "/late", late);
  HttpClient client(HttpOptions{.timeout = std::chrono::seconds(30),
                                .streamIdleTimeout = std::chrono::milliseconds(300)});

  auto start = std::chrono::steady_clock::now();
  auto r = client.DoStream(Context::Background(),
                           {.url = server_.Url("/hang"), .idleLimitCoversHead = true});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrorKind::Timeout)) << r.error().Text();
  // The text differs from that of a stalled body: "no response" before the header, "no data" after
  // it.
  EXPECT_THAT(
      r.error().Text(),
      HasSubstr("no response from 127.0.0.1:" + std::to_string(server_.Port()) + " for 300ms"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  auto whole = client.Do(Context::Background(), {.url = server_.Url("/late")});
  ASSERT_TRUE(whole) << whole.error().Text();
  EXPECT_EQ(whole->body, "late but whole");
}

TEST_P(HttpClientTest, ContextEndsAWaitingRequest) {
  server_.Enqueue("GET", "/hang", ScriptedResponse::Hang());
  HttpClient client;
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(100));
    auto r = client.Do(ctx, {.url = server_.Url("/hang")});
    ASSERT_FALSE(r);
    // A deadline of the caller's context is told apart from the client's own limits, which report
    // ErrorKind::Timeout.
    EXPECT_TRUE(Is(r.error(), ErrorKind::DeadlineExceeded)) << r.error().Text();
  }
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    // Cancelled before the request is made, so Do must notice a context that has already ended and
    // not wait for the hanging answer.
    cancel();
    auto r = client.Do(ctx, {.url = server_.Url("/hang")});
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrorKind::Cancelled)) << r.error().Text();
  }
}

TEST_P(HttpClientTest, GzipsRequestBodies) {
  HttpOptions opts{.gzipRequests = true};
  opts.hooks.push_back([](Request& req) -> Status {
    req.headers.Add("X-Hooked", "yes");
    return Ok();
  });
  HttpClient client(opts);
  const std::string body(5000, 'a');
  ASSERT_TRUE(client.Do(Context::Background(),
                        {.method = "POST", .url = server_.Url("/gz"), .body = body}));
  Request named{.method = "POST", .url = server_.Url("/named"), .body = "plain"};
  // A Content-Encoding set by the caller means that the body is already in its final form, so it
  // must go out as it is, without gzip.
  named.headers.Add("Content-Encoding", "identity");
  ASSERT_TRUE(client.Do(Context::Background(), named));
  ASSERT_TRUE(client.Do(Context::Background(), {.url = server_.Url("/get")}));

  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].Header("Content-Encoding"), "gzip");
  // The server keeps both forms: body is the unpacked text, rawBody the bytes as received.
  // Content-Length has to match the latter, so it must be worked out after compression.
  EXPECT_EQ(reqs[0].body, body);
  EXPECT_LT(reqs[0].rawBody.size(), body.size());
  EXPECT_EQ(reqs[0].Header("Content-Length"), std::to_string(reqs[0].rawBody.size()));
  EXPECT_EQ(reqs[0].Header("X-Hooked"), "yes");
  EXPECT_EQ(reqs[1].Header("Content-Encoding"), "identity");
  EXPECT_EQ(reqs[1].rawBody, "plain");
  EXPECT_FALSE(reqs[2].headers.Has("Content-Encoding"));

  HttpOptions failing;
  failing.hooks.push_back([](Request&) -> Status { return Failf("signing failed"); });
  auto r = HttpClient(failing).Do(Context::Background(), {.url = server_.Url("/x")});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr("signing failed"));
  // Still three: a hook that fails stops the request before it reaches the server.
  EXPECT_EQ(server_.RequestCount(), 3u);
}

TEST_P(HttpClientTest, KeepsCookiesPerClient) {
  ScriptedResponse set = ScriptedResponse::Text(200, "set");
  set.headers.Add("Set-Cookie", "session=abc123; Path=/; HttpOnly");
  server_.Enqueue("GET", "/login", set);
  HttpClient client;
  HttpClient other;
  ASSERT_TRUE(Get(client, "/login"));
  // No answer is scripted for /next; the 404 is still a response, and only the request's Cookie
  // header matters.
  ASSERT_TRUE(Get(client, "/next"));
  ASSERT_TRUE(Get(other, "/next"));
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_FALSE(reqs[0].headers.Has("Cookie"));
  // Only the name and value go back; Path and HttpOnly are instructions to the client.
  EXPECT_EQ(reqs[1].Header("Cookie"), "session=abc123");
  EXPECT_FALSE(reqs[2].headers.Has("Cookie")) << "another client has a jar of its own";
}

TEST_P(HttpClientTest, BoundsWholeBodies) {
  server_.Enqueue("GET", "/exact", ScriptedResponse::Text(200, std::string(16, 'x')));
  server_.Enqueue("GET", "/over", ScriptedResponse::Text(200, std::string(17, 'x')));
  // The limit is inclusive: 16 bytes pass, and 17 fail as TooLarge instead of being cut to fit.
  HttpClient client(HttpOptions{.maxBodyBytes = 16});
  auto exact = Get(client, "/exact");
  ASSERT_TRUE(exact) << exact.error().Text();
  EXPECT_EQ(exact->body.size(), 16u);
  auto over = Get(client, "/over");
  ASSERT_FALSE(over);
  EXPECT_TRUE(Is(over.error(), ErrorKind::TooLarge)) << over.error().Text();
}

TEST_P(HttpClientTest, StreamsALargeBodyIntact) {
  // Larger than what the client buffers, read slowly: the transfer pauses and resumes.
  std::string big(6u << 20, '\0');
  // 7919 leaves 15 when divided by 26, so the letters run a, p, e, t and so on, repeating after 26
  // bytes. Neighbouring bytes differ, so a lost or doubled stretch shows unless its length is a
  // multiple of 26.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7919) % 26);
  server_.Enqueue("GET", "/big", ScriptedResponse::Text(200, big));
  // Three line endings in one body: CR LF, a bare LF, and a last line ended only by the end of the
  // stream. ReadLine must strip the first two and still deliver the third.
  ScriptedResponse lines = ScriptedResponse::Sse({"alpha\r\n", "beta\n", "gamma"});
  lines.chunked = false;  // ended by closing the connection
  server_.Enqueue("GET", "/lines", lines);
  HttpClient client;

  auto r = client.DoStream(Context::Background(), {.url = server_.Url("/big")});
  ASSERT_TRUE(r) << r.error().Text();
  std::string got;
  char buf[1000];
  for (;;) {
    auto n = r->stream->Read(buf);
    ASSERT_TRUE(n) << n.error().Text();
    // A read of zero bytes is the end of the body; a failure comes as an error instead, so the two
    // cannot be confused.
    if (*n == 0) break;
    got.append(buf, *n);
  }
  // Compared inside EXPECT_TRUE so that a mismatch prints a size and not six megabytes of text.
  EXPECT_TRUE(got == big) << "got " << got.size() << " bytes";

  auto l = client.DoStream(Context::Background(), {.url = server_.Url("/lines")});
  ASSERT_TRUE(l) << l.error().Text();
  std::vector<std::string> read;
  for (;;) {
    auto line = l->stream->ReadLine(64);
    ASSERT_TRUE(line) << line.error().Text();
    // The result holds an optional: an empty one marks the end of the stream, which keeps it
    // distinct from an empty line.
    if (!*line) break;
    read.push_back(**line);
  }
  EXPECT_EQ(read, (std::vector<std::string>{"alpha", "beta", "gamma"}));
}

// A streamed body is read on after the client that started it is gone.
TEST_P(HttpClientTest, BodyOutlivesItsClient) {
  server_.Enqueue("GET", "/s",
                  ScriptedResponse::Sse({testsupport::SseText("a"), testsupport::SseText("b")},
                                        std::chrono::milliseconds(20)));
  std::unique_ptr<BodyReader> body;
  {
    HttpClient client(HttpOptions{.timeout = std::chrono::seconds(30)});
    auto r = client.DoStream(Context::Background(), {.url = server_.Url("/s")});
    ASSERT_TRUE(r) << r.error().Text();
    // Only the reader is moved out; the response and the client are destroyed at the closing
    // brace, so the reader must keep alive whatever the transfer still needs.
    body = std::move(r->stream);
  }
  auto all = ReadAll(*body, 1 << 20);
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_EQ(*all, "data: a\n\ndata: b\n\n");
}

TEST_P(HttpClientTest, TruncatedBodyIsAnError) {
  ScriptedResponse cut = ScriptedResponse::Text(200, "short");
  // Promises 100 bytes while 5 are sent before the connection closes. The early end must be
  // reported as an error, not taken for the end of the body.
  cut.headers.Add("Content-Length", "100");
  cut.close = true;
  server_.Enqueue("GET", "/cut", cut);
  HttpClient client;
  auto r = Get(client, "/cut");
  EXPECT_FALSE(r) << "a cut body must not pass as complete";
}

TEST_P(HttpClientTest, ErrorsNameTheUrlWithoutSecrets) {
  HttpClient client(HttpOptions{.connectTimeout = std::chrono::milliseconds(2000)});
  // A port nobody listens on: bind one, then close it.
  testsupport::HttpServer gone;
  gone.Start();
  std::string url = gone.Url("/path?api_key=secret");
  url.insert(7, "user:pw@");
  gone.Stop();
  auto r = client.Do(Context::Background(), {.url = url});
  ASSERT_FALSE(r);
  // The path stays in the message to make it useful, while the user information and the query are
  // dropped.
  EXPECT_THAT(r.error().Text(), HasSubstr("/path"));
  EXPECT_THAT(r.error().Text(), ::testing::Not(HasSubstr("secret")));
  EXPECT_THAT(r.error().Text(), ::testing::Not(HasSubstr("pw")));
}

TEST_P(HttpClientTest, DecodesCompressedBodies) {
  const std::string text(20000, 'q');
  ScriptedResponse packed = ScriptedResponse::Text(200, GzipCompress(text).value());
  packed.headers.Add("Content-Encoding", "gzip");
  server_.Enqueue("GET", "/gz", packed);
  ScriptedResponse broken = ScriptedResponse::Text(200, "not gzip at all");
  broken.headers.Add("Content-Encoding", "gzip");
  server_.Enqueue("GET", "/broken", broken);
  HttpClient client;
  auto r = Get(client, "/gz");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->body == text) << r->body.size() << " bytes";
  // The header promises gzip but the body is plain text; handing the raw bytes on would hide the
  // damage from the caller.
  EXPECT_FALSE(Get(client, "/broken")) << "a corrupt body must not pass";
}

// A redirect away from this machine leaves the direct engine for libcurl, with the redirects
// already followed counted.
TEST_P(HttpClientTest, RedirectToAnotherHostLeavesTheLoopbackEngine) {
  // Names under .invalid are reserved and do not resolve, so the request fails at the lookup; the
  // host in the error shows that the redirect was taken up.
  server_.Enqueue("GET", "/away", ScriptedResponse::Redirect("http://nowhere.invalid/x"));
  // Two redirects lead from /hops to /away, and the one from /away is the third. With a limit of 2
  // it must fail for the count: were the two already followed forgotten at the handoff, the third
  // would be allowed and the lookup would fail instead.
  server_.RedirectChain("/hops", 2, "/away");
  HttpClient client(HttpOptions{.connectTimeout = std::chrono::milliseconds(3000)});
  auto r = Get(client, "/away");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr("nowhere.invalid"));
  HttpClient tight(HttpOptions{.maxRedirects = 2});
  auto t = Get(tight, "/hops");
  ASSERT_FALSE(t);
  EXPECT_THAT(t.error().Text(), HasSubstr("too many redirects"));
}

INSTANTIATE_TEST_SUITE_P(Engines, HttpClientTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           // Gives the runs readable names, so a failure ends in "/Direct" or
                           // "/Curl" and a filter can pick one engine.
                           return p.param ? "Direct" : "Curl";
                         });

TEST(HttpDirect, ServesPlainHttpOnThisMachineOnly) {
  for (const char* v :
       {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    unsetenv(v);
  }
  // What counts is the parsed host, not how the URL begins: other 127.x addresses, [::1] and
  // localhost in any case or with a final dot qualify, and user information is skipped.
  // "localhost.example.com" is another host, 99999 is above the highest port, 65535, and https
  // goes to libcurl even on loopback.
  struct Case {
    const char* url;
    bool direct;
  } cases[] = {
      {"http://127.0.0.1:8080/v1", true}, {"HTTP://127.1.2.3/", true},
      {"http://[::1]:11434/api", true},   {"http://localhost:1234", true},
      {"http://LocalHost./x", true},      {"http://user:pw@127.0.0.1:9/x", true},
      {"https://127.0.0.1:8443/", false}, {"http://10.0.0.1/", false},
      {"http://example.com/", false},     {"http://localhost.example.com/", false},
      {"http://127.0.0.1:99999/", false}, {"http://b\u00fccher.localhost/", false},
      {"ftp://127.0.0.1/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(BypassesHttpLibrary(c.url), c.direct) << c.url;

  // A proxy from the environment is libcurl's to use, unless no_proxy names the host.
  setenv("http_proxy", "http://proxy.invalid:3128", 1);
  EXPECT_FALSE(BypassesHttpLibrary("http://127.0.0.1:8080/"));
  setenv("no_proxy", "example.com, 127.0.0.1", 1);
  EXPECT_TRUE(BypassesHttpLibrary("http://127.0.0.1:8080/"));
  EXPECT_FALSE(BypassesHttpLibrary("http://localhost:8080/"));
  // A lone "*" exempts every host from the proxy, so the direct engine may serve again.
  setenv("no_proxy", "*", 1);
  EXPECT_TRUE(BypassesHttpLibrary("http://localhost:8080/"));
  // The environment belongs to the whole process; a proxy left set here would change the engine
  // chosen in later tests.
  unsetenv("no_proxy");
  unsetenv("http_proxy");

  SetDirectLoopbackHttp(false);
  EXPECT_FALSE(BypassesHttpLibrary("http://127.0.0.1:8080/"));
  SetDirectLoopbackHttp(true);
}

TEST(HttpGzip, RoundTripsAndBoundsInflation) {
  std::string data(100000, 'z');
  auto packed = GzipCompress(data);
  ASSERT_TRUE(packed);
  EXPECT_EQ(GzipDecompress(*packed, data.size()).value(), data);
  // One byte below the true size: the bound is exact, and going over it is an error rather than a
  // shortened result.
  auto over = GzipDecompress(*packed, data.size() - 1);
  ASSERT_FALSE(over);
  EXPECT_TRUE(Is(over.error(), ErrorKind::TooLarge));
  // Half a gzip stream may unpack to a good part of the data, but without its end it must be
  // refused.
  EXPECT_FALSE(GzipDecompress(packed->substr(0, packed->size() / 2), data.size()));
}

// Checks only that a bundle is found and its path exists; no TLS connection is made, so it needs
// no network.
TEST(HttpTls, UsesTheSystemCertificates) {
  std::string ca = DefaultCaBundle();
  ASSERT_FALSE(ca.empty());
  EXPECT_TRUE(std::filesystem::exists(ca)) << ca;
}

}  // namespace
}  // namespace lumect::base
