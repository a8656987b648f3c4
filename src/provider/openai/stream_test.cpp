// The streamed answer: event sequences, the attempt and retry rules, error texts, the stream
// protocol conformance and concurrent use of one adapter.
#include <atomic>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "provider/openai/chat_client.h"
#include "provider/openai/test_helpers.h"
#include "provider/stream_conformance.h"

namespace lumect::provider::openai {
namespace {

using testing::DeltaChunk;
using testing::Describe;
using testing::kChatPath;
using testing::SseChunks;
using testsupport::ScriptedResponse;

class StreamTest : public testing::ServerTest {
 protected:
  // Blocks until the stream has ended and returns its events together with the final error. A null
  // clock means real time, so cases that wait between requests should pass a fake one.
  CollectedStream Run(const Config& cfg, std::vector<ToolDef> tools = {},
                      base::Clock* clock = nullptr) {
    auto adapter = Adapter(cfg, clock);
    return CollectStream(adapter->StreamInference(base::Context::Background(),
                                                  {testing::UserMessage("hi")}, std::move(tools)));
  }
};

// One scripted answer and the events it must give, in the notation of Describe. "msg+" opens a
// text, "msg:lo|Hello" is a delta followed by the text so far, and "msg-:Hello" closes it;
// "thought" works alike for reasoning. "end:100/20/30/0.0123" lists prompt, completion and cached
// tokens and then the cost.
struct SequenceCase {
  const char* name;
  std::vector<std::string> chunks;
  std::vector<std::string> want;
  // When false, the thinking switch is left as BaseConfig() has it, which is not the same as
  // switching thinking on.
  bool thinkingOff = false;
};

// Reasoning and text are gathered separately. Content closes an open thought, but a later thought
// does not close the text: after reasoning "a", content "X", reasoning "b" and content "Y", the
// thought reopens as "b|ab" and the text goes on as "Y|XY". The text is closed after the last
// chunk.
TEST_F(StreamTest, EventSequences) {
  // This chunk has no choices and follows the one with the finish reason, so the reader must not
  // stop at "stop"; otherwise the counts 10/2 would be lost.
  const std::string usage = R"({"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":2}})";
  const std::string truncText =
      "Tool call \"write_file\" truncated (finish_reason=length). Content too large for single "
      "call. Break into chunks: write_file first portion, then edit_file to append remaining "
      "sections.";
  // Builds the error text of a call whose index falls outside 0 to 1023. Such a call is handed on
  // with empty arguments and this error, so the model learns that it did not run.
  auto dropped = [](const std::string& name, int64_t index) {
    return "Tool call \"" + name + "\" was not run: its index " + std::to_string(index) +
           " in the streamed answer lies outside 0 to 1023. Make fewer tool calls in one answer, "
           "or call it again.";
  };
  // Argument fragments are joined by index and the calls come out after the last chunk, in index
  // order, the first of two marked extra=1. A write_file preview waits until the path string is
  // closed: nothing at "src/", then {"path":"src/a.go"} once the quote arrives, and the content is
  // not in it. Arguments that do not parse are kept under "_raw", and none at all give null. A
  // call cut by "length" gets {} and an error, so half a file is never written.
  std::vector<SequenceCase> cases = {
      {"text only",
       {DeltaChunk(R"({"role":"assistant","content":""})"), DeltaChunk(R"({"content":"Hel"})"),
        DeltaChunk(R"({"content":"lo"})"), DeltaChunk("{}", R"("stop")"), usage},
       {"start", "msg+", "msg:Hel|Hel", "msg:lo|Hello", "msg-:Hello", "end:10/2/0/0"}},
      {"reasoning then text",
       {DeltaChunk(R"({"reasoning_content":"Think"})"), DeltaChunk(R"({"reasoning":" more"})"),
        DeltaChunk(R"({"content":"Hi"})")},
       {"start", "thought+", "thought:Think|Think", "thought: more|Think more",
        "thought-:Think more", "msg+", "msg:Hi|Hi", "msg-:Hi", "end:0/0/0/0"}},
      {"reasoning and content in one chunk, reasoning resumes after content",
       {DeltaChunk(R"({"reasoning_content":"a","content":"X"})"),
        DeltaChunk(R"({"reasoning":"b"})"), DeltaChunk(R"({"content":"Y"})")},
       {"start", "thought+", "thought:a|a", "thought-:a", "msg+", "msg:X|X", "thought+",
        "thought:b|ab", "thought-:ab", "msg:Y|XY", "msg-:XY", "end:0/0/0/0"}},
      {"reasoning dropped when thinking is switched off",
       {DeltaChunk(R"({"reasoning_content":"secret"})"), DeltaChunk(R"({"content":"ok"})")},
       {"start", "msg+", "msg:ok|ok", "msg-:ok", "end:0/0/0/0"},
       true},
      {"two parallel tool calls interleaved by index",
       {DeltaChunk(
            R"({"tool_calls":[{"index":0,"id":"a","type":"function","function":{"name":"read_file","arguments":"{\"pa"}}]})"),
        DeltaChunk(
            R"({"tool_calls":[{"index":1,"id":"b","function":{"name":"grep","arguments":"{\"pat"}}]})"),
        DeltaChunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"th\":\"x\"}"}}]})"),
        DeltaChunk(R"({"tool_calls":[{"index":1,"function":{"arguments":"tern\":\"y\"}"}}]})"),
        DeltaChunk("{}", R"("tool_calls")")},
       {"start", R"(call:a:read_file:{"path":"x"}:extra=1)", R"(call:b:grep:{"pattern":"y"})",
        "end:0/0/0/0"}},
      {"write_file with argument previews",
       {DeltaChunk(
            R"({"tool_calls":[{"index":0,"id":"w","function":{"name":"write_file","arguments":""}}]})"),
        DeltaChunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"{\"pa"}}]})"),
        DeltaChunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"th\": \"src/"}}]})"),
        DeltaChunk(
            R"({"tool_calls":[{"index":0,"function":{"arguments":"a.go\", \"content\": \"x"}}]})"),
        DeltaChunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"\"}"}}]})")},
       {"start", "stream:w:write_file", R"(preview:w:{"path":"src/a.go"})",
        R"(call:w:write_file:{"path":"src/a.go","content":"x"})", "end:0/0/0/0"}},
      {"a tool call cut by length",
       {DeltaChunk(R"({"content":"Writing."})"),
        DeltaChunk(
            R"({"tool_calls":[{"index":0,"id":"w","function":{"name":"write_file","arguments":"{\"path\":\"a.txt\",\"content\":\"lo"}}]})"),
        DeltaChunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"ng"}}]})", R"("length")")},
       {"start", "msg+", "msg:Writing.|Writing.", "stream:w:write_file",
        R"(preview:w:{"path":"a.txt"})", "msg-:Writing.", "call:w:write_file:{}:err=" + truncText,
        "end:0/0/0/0"}},
      {"length without tool calls ends like any stream",
       {DeltaChunk(R"({"content":"cut"})", R"("length")")},
       {"start", "msg+", "msg:cut|cut", "msg-:cut", "end:0/0/0/0"}},
      {"arguments that are not JSON",
       {DeltaChunk(
           R"({"tool_calls":[{"index":0,"id":"c","function":{"name":"bash","arguments":"{\"command\": "}}]})")},
       {"start", R"(call:c:bash:{"_raw":"{\"command\": "})", "end:0/0/0/0"}},
      {"empty arguments give no map",
       {DeltaChunk(R"({"tool_calls":[{"index":0,"id":"c","function":{"name":"glob"}}]})")},
       {"start", "call:c:glob:null", "end:0/0/0/0"}},
      {"a lone call at index 2; calls at a negative and an absurd index are reported, not run",
       {DeltaChunk(
            R"({"tool_calls":[{"index":-1,"id":"neg","function":{"name":"bash","arguments":"{}"}}]})"),
        DeltaChunk(
            R"({"tool_calls":[{"index":99999999,"id":"big","function":{"name":"read_file","arguments":"{\"pa"}}]})"),
        DeltaChunk(R"({"tool_calls":[{"index":99999999,"function":{"arguments":"th\":1}"}}]})"),
        DeltaChunk(R"({"tool_calls":[{"index":5000,"function":{"name":"glob"}}]})"),
        DeltaChunk(
            R"({"tool_calls":[{"index":2,"id":"c2","function":{"name":"bash","arguments":"{\"command\":\"ls\"}"}}]})")},
       {"start", R"(call:c2:bash:{"command":"ls"})", "call:neg:bash:{}:err=" + dropped("bash", -1),
        "call:big:read_file:{}:err=" + dropped("read_file", 99999999), "end:0/0/0/0"}},
      {"edit_file names are replaced, not joined; other calls get no preview",
       {DeltaChunk(
            R"({"tool_calls":[{"index":0,"id":"e","function":{"name":"edit_file","arguments":"{\"file_path\":\"b.txt\"}"}},{"index":1,"id":"g","function":{"name":"grep","arguments":"{\"path\":\"x\"}"}}]})"),
        DeltaChunk(R"({"tool_calls":[{"index":0,"function":{"name":"edit_file"}}]})")},
       {"start", "stream:e:edit_file", R"(preview:e:{"file_path":"b.txt"})",
        R"(call:e:edit_file:{"file_path":"b.txt"}:extra=1)", R"(call:g:grep:{"path":"x"})",
        "end:0/0/0/0"}},
      {"usage with a server-reported cost; zeros never clear",
       {DeltaChunk(R"({"content":"x"})"),
        R"({"choices":[],"usage":{"prompt_tokens":100,"completion_tokens":20,"prompt_tokens_details":{"cached_tokens":30},"cost":0.0123}})",
        R"({"choices":[],"usage":{"prompt_tokens":0,"completion_tokens":0,"cost":0}})"},
       {"start", "msg+", "msg:x|x", "msg-:x", "end:100/20/30/0.0123"}},
  };
  // The cases share one server: the handler set in each round takes over from the last one, whose
  // reference to c ends with its round.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.On("POST", kChatPath, [&](const auto&) { return SseChunks(c.chunks); });
    Config cfg = BaseConfig();
    if (c.thinkingOff) cfg.EnableThinking = false;
    // Comparing the whole list checks order and completeness at once; an extra or missing event
    // fails the case.
    EXPECT_EQ(Describe(Run(cfg)), c.want);
  }
}

TEST_F(StreamTest, StartAndUsageEventsNameTheModelAndEndpoint) {
  server_.Enqueue("POST", kChatPath, SseChunks({DeltaChunk(R"({"content":"x"})")}));
  auto s = Run(BaseConfig());
  ASSERT_FALSE(s.error) << s.error->Text();
  // The first and last events are read below, so the test stops here if there are fewer than two.
  ASSERT_GE(s.events.size(), 2u);
  EXPECT_TRUE(s.events.front().Inference->IsStart);
  EXPECT_EQ(s.events.front().Inference->ModelID, "test-model");
  const auto& end = *s.events.back().Inference;
  EXPECT_FALSE(end.IsStart);
  EXPECT_EQ(end.ModelID, "test-model");
  // The end event reports the base URL with its version suffix but without the chat path.
  EXPECT_EQ(end.ProviderBaseURL, server_.Url() + "/v1");

  auto reqs = testing::RequestsTo(server_, kChatPath);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("authorization").value_or(""), "Bearer sk-test-secret");
  auto body = base::Parse(reqs[0].body);
  ASSERT_TRUE(body);
  // These two fields are added for streaming on top of completionParams, which leaves them out.
  // include_usage asks the service for the closing chunk with the token counts.
  EXPECT_EQ((*body)["stream"], true);
  EXPECT_EQ((*body)["stream_options"], (base::Json{{"include_usage", true}}));
}

// A service's own answer is reported without the "inference error: " prefix that transport and
// stream failures carry.
struct ErrorCase {
  int status;
  std::string body;
  std::string want;
};

TEST_F(StreamTest, ServiceErrorsAreNotRetriedAndReadAsTheServiceSaysThem) {
  // The message is looked for in error.message, then in a top-level message, and failing both the
  // raw body is shown. An empty error.message falls through to "no such model"; the number 42 is
  // not a string, so that body is quoted whole. The context-length match ignores case, and its
  // text takes the place of the status and reason.
  std::vector<ErrorCase> cases = {
      {401, R"({"error":{"message":"Incorrect API key provided","type":"auth"}})",
       "401 Unauthorized: Incorrect API key provided"},
      {401, "upstream says no", "401 Unauthorized: upstream says no"},
      {400, R"({"error":{"message":"This model's MAXIMUM Context Length is 8192 tokens"}})",
       "context window exceeded: This model's MAXIMUM Context Length is 8192 tokens"},
      {404, R"({"message":"no such model","error":{"message":""}})",
       "404 Not Found: no such model"},
      {400, R"({"error":"bad request"})", R"(400 Bad Request: {"error":"bad request"})"},
      {422, R"({"error":{"message":42}})", R"(422 Unprocessable Entity: {"error":{"message":42}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // A server of its own gives each case a request count that starts at zero.
    testsupport::HttpServer server;
    server.Start();
    server.Enqueue("POST", kChatPath, ScriptedResponse::Json(c.status, c.body));
    Config cfg = BaseConfig();
    cfg.BaseURL = server.Url();
    auto s = CollectStream(Adapter(cfg)->StreamInference(base::Context::Background(),
                                                         {testing::UserMessage("hi")}, {}));
    ASSERT_TRUE(s.error);
    EXPECT_EQ(s.error->Text(), c.want);
    EXPECT_EQ(s.error->HttpStatus(), c.status);
    // The start event goes out before the request, so even a refused request has one event.
    EXPECT_EQ(s.events.size(), 1u) << "only kind 0 before the failure";
    EXPECT_EQ(server.RequestCount(), 1u) << "a client error was sent again";
  }
}

// Advances the fake clock a second at a time whenever something waits on it, until stopped;
// the total tells how long the code waited.
class ClockDriver {
 public:
  // The thread starts inside the initialiser list. thread_ is declared last, so stop_ and
  // advanced_ already hold their values when the loop first reads them; moving it up among the
  // members would break that.
  explicit ClockDriver(base::FakeClock& clock)
      : clock_(clock), thread_([this] {
          while (!stop_) {
            // The 20 ms limit is real time. It lets the loop look at stop_ again when nothing
            // waits on the clock, since the destructor would otherwise hang in join.
            if (clock_.BlockUntil(1, std::chrono::milliseconds(20))) {
              // Counted before the clock moves: the waiter it wakes may read the count at once.
              advanced_ += 1;
              // A step of one second makes the count equal the wait: a sleeper of 3 s is still
              // waiting after the first and second step, so it is counted three times.
              clock_.Advance(std::chrono::seconds(1));
            }
          }
        }) {}
  ~ClockDriver() {
    // The flag must be set before the join, because the loop has no other way to end.
    stop_ = true;
    thread_.join();
  }
  int Seconds() const { return advanced_; }

 private:
  base::FakeClock& clock_;
  std::atomic<bool> stop_{false};
  std::atomic<int> advanced_{0};
  std::thread thread_;
};

// Two limits multiply: maxRetries is the number of attempts, and maxTransient is how often one
// attempt sends its request again. With 2 and 1 that makes 2 x (1 + 1) = 4 requests.
struct RetryCase {
  const char* name;
  int maxRetries;
  int maxTransient;
  size_t wantRequests;
  // The 3 s of Retry-After are waited before a resend inside an attempt, not between attempts: 2
  // attempts with one resend each give 6 s, while 2 attempts without resends give 0 s.
  int wantWaitSeconds;
  bool wantError;
};

TEST_F(StreamTest, UnavailableServiceIsRetriedHonouringRetryAfter) {
  // Negative settings do not fail. A transient count of -5 acts as 0, and a max_retries of -1 acts
  // as 0, which stands for three attempts: 3 x 2 = 6 requests and 3 x 3 = 9 s.
  std::vector<RetryCase> cases = {
      {"two attempts of two requests each", 2, 1, 4, 6, true},
      {"max_retries 1 is one attempt", 1, 1, 2, 3, true},
      {"negative transient retries count as none", 2, -5, 2, 0, true},
      {"negative max_retries counts as 0: three attempts", -1, 1, 6, 9, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::HttpServer server;
    server.Start();
    auto unavailable = ScriptedResponse::Json(503, R"({"error":{"message":"overloaded"}})");
    unavailable.headers.Set("Retry-After", "3");
    // One queued answer serves the whole case: every further request gets the same 503, as the
    // expected counts of up to 6 show.
    server.Enqueue("POST", kChatPath, unavailable);
    Config cfg = BaseConfig();
    cfg.BaseURL = server.Url();
    cfg.MaxRetries = c.maxRetries;
    cfg.MaxRetriesTransient = c.maxTransient;
    // Declared ahead of the driver's block so that the clock outlives the thread that advances it.
    base::FakeClock clock;
    CollectedStream s;
    int waited = 0;
    {
      // CollectStream blocks this thread while the adapter waits on the fake clock, so the time
      // has to be moved from another one. The count is read inside the block because the driver
      // ends with it.
      ClockDriver driver(clock);
      s = CollectStream(
          Adapter(cfg, &clock)
              ->StreamInference(base::Context::Background(), {testing::UserMessage("hi")}, {}));
      waited = driver.Seconds();
    }
    EXPECT_EQ(server.RequestCount(), c.wantRequests);
    EXPECT_EQ(waited, c.wantWaitSeconds);
    ASSERT_EQ(s.error.has_value(), c.wantError);
    if (c.wantError) {
      EXPECT_EQ(s.error->Text(), "503 Service Unavailable: overloaded");
    } else {
      EXPECT_EQ(Describe(s), std::vector<std::string>{"start"});
    }
  }
}

TEST_F(StreamTest, RateLimitThenSuccessWaitsAsTold) {
  auto limited = ScriptedResponse::Json(429, R"({"error":{"message":"slow down"}})");
  limited.headers.Set("retry-after-ms", "2000");
  // Answers are served in the order they were queued: the refusal first, then the stream.
  server_.Enqueue("POST", kChatPath, limited);
  server_.Enqueue("POST", kChatPath, SseChunks({DeltaChunk(R"({"content":"ok"})")}));
  base::FakeClock clock;
  CollectedStream s;
  int waited = 0;
  {
    ClockDriver driver(clock);
    s = Run(BaseConfig(), {}, &clock);
    waited = driver.Seconds();
  }
  // A resend inside an attempt is invisible to the consumer: there is a single "start" and no
  // trace of the 429.
  EXPECT_EQ(Describe(s),
            (std::vector<std::string>{"start", "msg+", "msg:ok|ok", "msg-:ok", "end:0/0/0/0"}));
  EXPECT_EQ(server_.RequestCount(), 2u);
  // The hint is in milliseconds, so 2000 makes two steps of the driver.
  EXPECT_EQ(waited, 2);
}

// Both functions are pure: the current time is passed in, so the delays can be checked without a
// server or a clock.
TEST(RetryRulesTest, StatusesHintsAndDelays) {
  base::Headers none;
  for (int status : {408, 409, 429, 500, 502, 503})
    EXPECT_TRUE(ChatClient::ShouldRetry(status, none));
  for (int status : {400, 401, 403, 404, 422}) EXPECT_FALSE(ChatClient::ShouldRetry(status, none));
  // The service's explicit hint outranks the status in both directions: a 400 is sent again and a
  // 503 is not.
  EXPECT_TRUE(ChatClient::ShouldRetry(400, {{"x-should-retry", "true"}}));
  EXPECT_FALSE(ChatClient::ShouldRetry(503, {{"x-should-retry", "false"}}));

  auto now = std::chrono::system_clock::now();
  using std::chrono::milliseconds;
  EXPECT_EQ(ChatClient::RetryDelay({{"retry-after-ms", "250"}}, 0, now), milliseconds(250));
  EXPECT_EQ(ChatClient::RetryDelay({{"Retry-After", "7"}}, 0, now), std::chrono::seconds(7));
  // A date one minute ahead lies inside the honoured range.
  auto at = std::chrono::system_clock::to_time_t(now) + 30;
  char date[64];
  // The header date has whole seconds, so the fraction of the current second is lost and the delay
  // comes out slightly off 30 s. The bounds of 28 and 31 s leave room for that.
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", std::gmtime(&at));
  auto fromDate = ChatClient::RetryDelay({{"Retry-After", date}}, 0, now);
  EXPECT_GT(fromDate, std::chrono::seconds(28));
  EXPECT_LE(fromDate, std::chrono::seconds(31));
  // Absent, over a minute or unreadable: exponential back-off with jitter, capped at 8 s.
  for (auto h : {base::Headers{}, base::Headers{{"Retry-After", "3600"}},
                 base::Headers{{"Retry-After", "soon"}}}) {
    // The first back-off is 500 ms, of which jitter takes away up to a quarter: 500 x 0.75 = 375
    // ms is the shortest.
    auto first = ChatClient::RetryDelay(h, 0, now);
    EXPECT_GE(first, milliseconds(375));
    EXPECT_LE(first, milliseconds(500));
  }
  // Doubling 500 ms twenty times would give days, so the 8 s cap applies. Jitter comes off after
  // the cap, which puts the lower bound at 8 x 0.75 = 6 s.
  EXPECT_LE(ChatClient::RetryDelay({}, 20, now), std::chrono::seconds(8));
  EXPECT_GE(ChatClient::RetryDelay({}, 20, now), std::chrono::seconds(6));
}

TEST_F(StreamTest, TransportFailuresAndTimeLimit) {
  // Nothing listens on the port of a stopped server.
  testsupport::HttpServer gone;
  // Starting and then stopping the server yields an address whose port was free a moment ago, so
  // the connection is refused quickly instead of timing out.
  gone.Start();
  std::string deadURL = gone.Url();
  gone.Stop();
  Config cfg = BaseConfig();
  cfg.BaseURL = deadURL;
  // One attempt without resends keeps the test from sleeping, as it runs on the real clock.
  cfg.MaxRetries = 1;
  cfg.MaxRetriesTransient = -1;
  auto s = Run(cfg);
  ASSERT_TRUE(s.error);
  EXPECT_THAT(s.error->Text(), ::testing::StartsWith("inference error: "));
  // Error texts may reach logs and the screen, so the key must not be part of them.
  EXPECT_EQ(s.error->Text().find("sk-test-secret"), std::string::npos);

  // The whole exchange, streamed body included, must end within http_timeout.
  std::vector<testsupport::StreamPart> parts = {
      {testsupport::SseText(DeltaChunk(R"({"content":"a"})"))},
      {testsupport::SseText(DeltaChunk(R"({"content":"b"})")), std::chrono::milliseconds(3000)}};
  ScriptedResponse slow = ScriptedResponse::Sse({});
  // The second part is held back for 3 s, ten times the limit of 300 ms set below, so the time
  // runs out in the middle of the body, after the headers and the first text have arrived.
  slow.stream = parts;
  server_.Enqueue("POST", kChatPath, slow);
  cfg = BaseConfig();
  cfg.HTTPTimeout = std::chrono::milliseconds(300);
  cfg.MaxRetries = 1;
  auto started = std::chrono::steady_clock::now();
  s = Run(cfg);
  // The bound lies between the limit of 300 ms and the 3 s delay: staying under it proves that the
  // read was broken off and did not wait for the second part.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  ASSERT_TRUE(s.error);
  EXPECT_THAT(s.error->Text(), ::testing::StartsWith("inference error: "));
  // Index 0 is the start event, so index 1 is the opening of the text that arrived in time.
  EXPECT_EQ(Describe(s)[1], "msg+") << "events before the failure are kept";
}

TEST_F(StreamTest, MalformedChunkAndInStreamErrorFailTheAttempt) {
  struct Case {
    std::string chunk;
    std::string wantPrefix;
  };
  for (const auto& c : std::vector<Case>{
           {"{not json", "inference error: decode stream chunk"},
           {R"({"error":{"message":"upstream overloaded"}})",
            "inference error: received error while streaming: upstream overloaded"}}) {
    // A good chunk comes first, so the failure strikes when text has already been handed to the
    // consumer.
    server_.On("POST", kChatPath, [&](const auto&) {
      return SseChunks({DeltaChunk(R"({"content":"a"})"), c.chunk});
    });
    Config cfg = BaseConfig();
    cfg.MaxRetries = 2;
    // The server is shared by both cases, so requests are counted as a difference.
    auto before = server_.RequestCount();
    auto s = Run(cfg);
    ASSERT_TRUE(s.error);
    EXPECT_THAT(s.error->Text(), ::testing::StartsWith(c.wantPrefix));
    // A failure inside a started stream uses up an attempt; it is not resent within the same one.
    EXPECT_EQ(server_.RequestCount() - before, 2u) << "each attempt streams anew";
    // The second attempt starts its text again from empty.
    EXPECT_EQ(Describe(s), (std::vector<std::string>{"start", "msg+", "msg:a|a", "msg+", "msg:a|a",
                                                     "error:" + s.error->Text()}));
  }
}

// An answer is complete once the service ended it, by a finish reason or the end marker; a body
// that stops before either was cut off, and the next attempt asks again.
TEST_F(StreamTest, AnswerCutOffBeforeItsEndIsTriedAgain) {
  const std::string usage = R"({"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":2}})";
  const std::string call =
      R"({"tool_calls":[{"index":0,"id":"c","function":{"name":"bash","arguments":"{}"}}]})";
  // The events when nothing of the first answer reached the consumer, and so just those of the
  // second one follow the start.
  const std::vector<std::string> whole = {"msg+", "msg:ok|ok", "msg-:ok", "end:0/0/0/0"};
  struct Case {
    const char* name;
    std::vector<std::string> chunks;  // the first answer, sent without the end marker
    bool done;                        // the first answer ends with the end marker
    size_t requests;
    std::vector<std::string> want;  // after "start"
  };
  // Text is passed on as it arrives, so a cut answer leaves "msg+" without "msg-", and the next
  // "msg+" tells the consumer to begin again. Tool calls are held back until the answer is known
  // to be whole, so a cut one leaves no trace. Its usage is dropped too: the counts 10/2 were
  // received, yet the end event says 0/0.
  std::vector<Case> cases = {
      {"text without finish reason",
       {DeltaChunk(R"({"content":"par"})")},
       false,
       2,
       {"msg+", "msg:par|par", "msg+", "msg:ok|ok", "msg-:ok", "end:0/0/0/0"}},
      {"a tool call without finish reason is never handed on",
       {DeltaChunk(call), usage},
       false,
       2,
       whole},
      {"an empty body", {}, false, 2, whole},
      {"a finish reason without the end marker is whole",
       {DeltaChunk(R"({"content":"hi"})"), DeltaChunk("{}", R"("stop")")},
       false,
       1,
       {"msg+", "msg:hi|hi", "msg-:hi", "end:0/0/0/0"}},
      {"the end marker without a finish reason is whole",
       {DeltaChunk(R"({"content":"hi"})")},
       true,
       1,
       {"msg+", "msg:hi|hi", "msg-:hi", "end:0/0/0/0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::HttpServer server;
    server.Start();
    std::vector<std::string> events;
    // The events are wrapped by hand because SseChunks would add the end marker that these cases
    // must be able to leave out.
    for (const auto& chunk : c.chunks) events.push_back(testsupport::SseText(chunk));
    if (c.done) events.push_back(testsupport::SseText("[DONE]"));
    server.Enqueue("POST", kChatPath, ScriptedResponse::Sse(events));
    // Queued for every case, but fetched just by those that need a second attempt; where one
    // request is expected it stays in the queue.
    server.Enqueue("POST", kChatPath, SseChunks({DeltaChunk(R"({"content":"ok"})")}));
    Config cfg = BaseConfig();
    cfg.BaseURL = server.Url();
    cfg.MaxRetries = 2;
    auto s = CollectStream(Adapter(cfg)->StreamInference(base::Context::Background(),
                                                         {testing::UserMessage("hi")}, {}));
    std::vector<std::string> want = {"start"};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(Describe(s), want);
    EXPECT_EQ(server.RequestCount(), c.requests);
  }

  // When every attempt is cut off, the stream fails: nothing of it counts as an answer.
  server_.On("POST", kChatPath, [](const auto&) {
    return ScriptedResponse::Sse({testsupport::SseText(DeltaChunk(R"({"content":"par"})"))});
  });
  Config cfg = BaseConfig();
  cfg.MaxRetries = 1;
  auto s = Run(cfg);
  EXPECT_EQ(Describe(s),
            (std::vector<std::string>{"start", "msg+", "msg:par|par",
                                      "error:inference error: stream ended before completion"}));
  ASSERT_TRUE(s.error);
  // A status of 0 means that no error answer of the service lies behind the failure; the 200 of
  // the cut stream is not reported.
  EXPECT_EQ(s.error->HttpStatus(), 0) << "a transport failure, retried like one";
}

TEST_F(StreamTest, ConformsToTheStreamProtocol) {
  // The handler runs on the server's side while the checks swap the answer from this thread, so
  // both take the lock. The handler returns a copy, which stays valid after the lock is released.
  std::mutex mu;
  ScriptedResponse current;
  server_.On("POST", kChatPath, [&](const auto&) {
    std::lock_guard lock(mu);
    return current;
  });
  conformance::Setup setup;
  setup.scriptAnswer = [&] {
    std::lock_guard lock(mu);
    // One answer with reasoning, text in two pieces, a previewed tool call and usage, so that the
    // shared checks see the various kinds of event.
    current = SseChunks(
        {DeltaChunk(R"({"reasoning_content":"hmm"})"), DeltaChunk(R"({"content":"Hello"})"),
         DeltaChunk(R"({"content":"!"})"),
         DeltaChunk(
             R"({"tool_calls":[{"index":0,"id":"w","function":{"name":"write_file","arguments":"{\"path\":\"a\"}"}}]})"),
         R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":2}})"});
  };
  setup.scriptFailure = [&] {
    std::lock_guard lock(mu);
    // A 400 is not retried by status, so the failure arrives without a delay.
    current = ScriptedResponse::Json(400, R"({"error":{"message":"bad"}})");
  };
  setup.newProvider = [&]() -> std::shared_ptr<Provider> {
    Config cfg = BaseConfig();
    // One attempt and no resends keep one call equal to one request, which matters to checks that
    // use the request count.
    cfg.MaxRetries = 1;
    cfg.MaxRetriesTransient = -1;
    return Adapter(cfg);
  };
  setup.requestCount = [&] { return testing::RequestsTo(server_, kChatPath).size(); };
  conformance::CheckStream(setup);
}

TEST_F(StreamTest, OneAdapterServesSeveralThreadsAtOnce) {
  server_.On("POST", kChatPath, [](const testsupport::RecordedRequest& req) {
    // Each stream answers with the text it was sent, so crossed streams would show.
    auto body = base::Parse(req.body);
    std::string text = (*body)["messages"][0]["content"].get<std::string>();
    // Marshal builds the delta so that the echoed text is quoted properly. The second chunk makes
    // each stream join two pieces, so state shared between streams would mix them up.
    return SseChunks({DeltaChunk(base::Marshal(base::Json{{"content", text}})),
                      DeltaChunk(R"({"content":"."})")});
  });
  auto adapter = Adapter(BaseConfig());
  constexpr int kThreads = 8;
  // Sized before the threads start: each thread writes its own element, so no lock is needed and
  // nothing moves.
  std::vector<std::string> got(kThreads);
  {
    // The threads join when this inner block ends, so got is complete before it is read below.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // The loop counter is captured by value, since it has moved on by the time a thread runs.
      threads.emplace_back([&, i] {
        auto s = CollectStream(adapter->StreamInference(
            base::Context::Background(), {testing::UserMessage("n" + std::to_string(i))}, {}));
        // The last event carries the usage and the one before it closes the text with its full
        // content. On a failure the slot stays empty and the comparison below reports it.
        if (!s.error && s.events.size() >= 2) got[i] = s.events[s.events.size() - 2].Message->Text;
      });
    }
  }
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(got[i], "n" + std::to_string(i) + ".");
}

TEST_F(StreamTest, SummarizeSendsOneUserMessage) {
  server_.Enqueue(
      "POST", kChatPath,
      ScriptedResponse::Json(
          200, R"({"choices":[{"index":0,"message":{"role":"assistant","content":"short"}}]})"));
  // Meant for the second Summarize call: a successful answer without any choice.
  server_.Enqueue("POST", kChatPath, ScriptedResponse::Json(200, R"({"choices":[]})"));
  Config cfg = BaseConfig();
  cfg.ExtraBody["reasoning_effort"] = "low";
  auto adapter = Adapter(cfg);
  auto got = adapter->Summarize(base::Context::Background(), "long text", 0);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "short");
  auto reqs = testing::RequestsTo(server_, kChatPath);
  ASSERT_EQ(reqs.size(), 1u);
  // The exact text shows what a summary leaves out: no stream fields, no tools and no
  // parallel_tool_calls. A limit of 0 means none and is not sent, unlike a MaxTokens of 0 in the
  // config. Extra body fields still apply.
  EXPECT_EQ(
      reqs[0].body,
      R"({"messages":[{"role":"user","content":"long text"}],"model":"test-model","reasoning_effort":"low"})");

  auto none = adapter->Summarize(base::Context::Background(), "again", 100);
  // An answer without choices is an error and not an empty summary, so a caller cannot replace its
  // text with nothing by mistake.
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "no choices in completion response");
  reqs = testing::RequestsTo(server_, kChatPath);
  ASSERT_EQ(reqs.size(), 2u);
  // A positive limit is passed on under the same field name that the chat body uses.
  EXPECT_EQ((*base::Parse(reqs[1].body))["max_completion_tokens"], 100);
}

// Summaries word a service's refusal exactly as the stream does, with status, reason and message
// and no "inference error: " in front.
TEST_F(StreamTest, SummarizeMapsServiceErrors) {
  server_.Enqueue("POST", kChatPath,
                  ScriptedResponse::Json(403, R"({"error":{"message":"region not allowed"}})"));
  auto got = Adapter(BaseConfig())->Summarize(base::Context::Background(), "x", 0);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "403 Forbidden: region not allowed");
}

}  // namespace
}  // namespace lumect::provider::openai
