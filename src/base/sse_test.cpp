/*
 * Tests SseReader at two levels: over an in-memory source that cuts its text into pieces of a
 * chosen size, and over a streamed response from a test HTTP server. The first group pins down
 * parsing, limits and errors. The second uses a gate that holds back part of the response, to show
 * that an event is delivered before the stream ends and that a cancel interrupts a waiting read.
 */
#include "base/sse.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/context.h"
#include "base/http.h"
#include "tests/support/http_server.h"

namespace lumect::base {
namespace {

// A source that hands out the text in pieces of at most `step` bytes.
SseReader::Source Chunked(std::string text, std::size_t step) {
  // Text and position sit behind a shared_ptr because std::function copies its callable; copies
  // then continue from one position.
  auto state = std::make_shared<std::pair<std::string, std::size_t>>(std::move(text), 0);
  return [state, step](std::span<char> buf) -> Result<std::size_t> {
    auto& [s, pos] = *state;
    // Once the text is used up the last term is 0, which the reader takes as the end of the
    // stream.
    std::size_t n = std::min({step, buf.size(), s.size() - pos});
    std::memcpy(buf.data(), s.data() + pos, n);
    pos += n;
    return n;
  };
}

// The fields of an event that the tables compare; retry is left out and has its own test.
struct Ev {
  std::string type, data, id;
  bool operator==(const Ev&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it to print an Ev when a comparison
// fails.
void PrintTo(const Ev& e, std::ostream* os) {
  *os << "{" << e.type << "|" << e.data << "|" << e.id << "}";
}

// Drains the reader into copies, since Next reuses the buffers of ev for each event.
Result<std::vector<Ev>> ReadAllEvents(SseReader& r) {
  std::vector<Ev> out;
  SseEvent ev;
  for (;;) {
    auto more = r.Next(ev);
    if (!more) return Fail(more.error());
    if (!*more) return out;
    out.push_back({ev.type, ev.data, ev.id});
  }
}

TEST(SseReader, ParsesTheEventStreamFormat) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<Ev> want;
  };
  // The third member of a wanted event is the id, so the "id carries over" row expects "1" again
  // for an event that sent none.
  const std::vector<Case> cases = {
      {"single", "data: hello\n\n", {{"", "hello", ""}}},
      {"data lines join", "data: a\ndata: b\ndata:\n\n", {{"", "a\nb\n", ""}}},
      {"event and id", "event: delta\nid: 7\ndata: {}\n\n", {{"delta", "{}", "7"}}},
      {"id carries over, type does not",
       "event: x\nid: 1\ndata: a\n\ndata: b\n\n",
       {{"x", "a", "1"}, {"", "b", "1"}}},
      {"crlf", "event: e\r\ndata: a\r\n\r\ndata: b\r\n\r\n", {{"e", "a", ""}, {"", "b", ""}}},
      {"cr", "data: a\rdata: b\r\r", {{"", "a\nb", ""}}},
      {"comments and unknown fields", ": ping\nfoo: bar\ndata: x\n\n", {{"", "x", ""}}},
      {"only one space is dropped", "data:no space\ndata:  two\n\n", {{"", "no space\n two", ""}}},
      {"field without colon", "data\n\n", {{"", "", ""}}},
      {"block without data dispatches nothing", "event: ping\n\ndata: a\n\n", {{"", "a", ""}}},
      {"byte-order mark",
       "\xEF\xBB\xBF"
       "data: a\n\n",
       {{"", "a", ""}}},
      {"unfinished last event is discarded", "data: a\n\ndata: b\n", {{"", "a", ""}}},
      {"blank lines only", "\n\n\r\n", {}},
      {"colon in value", "data: {\"a\":1}\n\n", {{"", "{\"a\":1}", ""}}},
  };
  for (const auto& c : cases) {
    // The result must not depend on how the bytes are split across reads.
    for (std::size_t step :
         {std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{1} << 20}) {
      // Reads of one byte split each CRLF and the byte-order mark, while the largest step delivers
      // the whole input at once.
      SseReader r(Chunked(c.input, step));
      auto got = ReadAllEvents(r);
      ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.name << " (reads of " << step << " bytes)";
    }
  }
}

TEST(SseReader, KeepsRetry) {
  SseReader r(Chunked("retry: 1500\ndata: a\n\nretry: x\ndata: b\n\n", 3));
  SseEvent ev;
  ASSERT_TRUE(r.Next(ev).value());
  EXPECT_EQ(ev.retry, 1500);
  ASSERT_TRUE(r.Next(ev).value());
  EXPECT_EQ(ev.retry, 1500);  // an invalid value is ignored
}

TEST(SseReader, LineOverTheLimitIsAnError) {
  SseOptions opts;
  opts.maxLineBytes = 100;
  const std::string atLimit = "data: " + std::string(94, 'x');  // 100 bytes
  for (std::size_t step : {std::size_t{7}, std::size_t{1} << 20}) {
    SseReader ok(Chunked(atLimit + "\n\n", step), opts);
    SseEvent ev;
    auto first = ok.Next(ev);
    ASSERT_TRUE(first) << first.error().Text();
    EXPECT_EQ(ev.data.size(), 94u);

    // The empty tail leaves the 101-byte line without an end, so the limit must hold for an
    // unfinished line as well.
    for (const std::string& tail : {std::string("\n\n"), std::string("\r\n\r\n"), std::string()}) {
      // The short event in front is still delivered; only the line after it fails.
      SseReader r(Chunked("data: a\n\n" + atLimit + "y" + tail, step), opts);
      ASSERT_TRUE(r.Next(ev).value());
      auto next = r.Next(ev);
      ASSERT_FALSE(next) << "reads of " << step;
      EXPECT_TRUE(Is(next.error(), ErrorKind::TooLarge)) << next.error().Text();
      EXPECT_FALSE(r.Next(ev)) << "the failure sticks";
    }
  }
}

TEST(SseReader, SourceErrorsPassThrough) {
  int calls = 0;
  SseReader r([&](std::span<char> buf) -> Result<std::size_t> {
    if (calls++ == 0) {
      // The second event is cut off after its data line has begun, so it must give way to the
      // error and not be delivered.
      std::string_view s = "data: a\n\ndata: b";
      std::memcpy(buf.data(), s.data(), s.size());
      return s.size();
    }
    return Fail(Error("connection reset"));
  });
  SseEvent ev;
  ASSERT_TRUE(r.Next(ev).value());
  auto next = r.Next(ev);
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().Text(), "connection reset");
}

class SseOverHttp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Proxy variables from the environment could send the requests elsewhere than to the test
    // server.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);
  }
  void SetUp() override { server_.Start(); }
  testsupport::HttpServer server_;
};

TEST_F(SseOverHttp, EventsArriveWhileTheServerIsStillWriting) {
  auto gate = std::make_shared<testsupport::Gate>();
  testsupport::ScriptedResponse resp =
      testsupport::ScriptedResponse::Sse({testsupport::SseText("one", "delta")});
  // This piece waits at the gate, so the stream is still open when the first event is read.
  resp.stream.push_back({testsupport::SseText("two"), std::chrono::milliseconds(0), gate});
  server_.Enqueue("POST", "/v1/chat", resp);

  HttpClient client;
  auto r = client.DoStream(Context::Background(),
                           {.method = "POST", .url = server_.Url("/v1/chat"), .body = "{}"});
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->status, 200);
  SseReader sse(*r->stream);
  SseEvent ev;
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(sse.Next(ev).value());
  // The second event is held back by the gate, so the first must have come on its own (a
  // buffering client would wait out the gate's 10 s).
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(ev.type, "delta");
  EXPECT_EQ(ev.data, "one");
  gate->Open();
  ASSERT_TRUE(sse.Next(ev).value());
  EXPECT_EQ(ev.data, "two");
  EXPECT_FALSE(sse.Next(ev).value());
}

TEST_F(SseOverHttp, CancellingTheContextAbortsAStream) {
  auto gate = std::make_shared<testsupport::Gate>();  // never opened: the stream stalls
  testsupport::ScriptedResponse resp =
      testsupport::ScriptedResponse::Sse({testsupport::SseText("one")});
  resp.stream.push_back({testsupport::SseText("two"), std::chrono::milliseconds(0), gate});
  server_.Enqueue("GET", "/events", resp);

  auto [ctx, cancel] = WithCancel(Context::Background());
  HttpClient client;
  auto r = client.DoStream(ctx, {.url = server_.Url("/events")});
  ASSERT_TRUE(r) << r.error().Text();
  SseReader sse(*r->stream);
  SseEvent ev;
  ASSERT_TRUE(sse.Next(ev).value());

  // Written by the canceller and read here only after join, which orders the two accesses.
  std::chrono::steady_clock::time_point cancelledAt;
  std::thread canceller([&, cancel = cancel] {
    // Gives Next below time to block in its read, so that the cancel meets a waiting call.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancelledAt = std::chrono::steady_clock::now();
    cancel();
  });
  auto next = sse.Next(ev);
  auto returnedAt = std::chrono::steady_clock::now();
  // Joined before the assertions, as a failing ASSERT returns from the test and destroying a
  // joinable thread ends the process.
  canceller.join();
  // Opened only after Next has returned, so the second event can't be what ended the wait.
  gate->Open();
  ASSERT_FALSE(next);
  EXPECT_TRUE(Is(next.error(), ErrorKind::Cancelled)) << next.error().Text();
  // Counted from the cancel, so the 50 ms sleep is not part of the measured time.
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(returnedAt - cancelledAt);
  RecordProperty("abort_ms", static_cast<int>(took.count()));
  std::printf("stream aborted %lld ms after the cancel\n", static_cast<long long>(took.count()));
  EXPECT_LT(took, std::chrono::milliseconds(250));
}

}  // namespace
}  // namespace lumect::base
