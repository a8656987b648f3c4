// The streamed answer: event sequences, broken streams, error texts and retries, the stream
// protocol conformance and concurrent use of one adapter.
#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "provider/anthropic/messages_client.h"
#include "provider/anthropic/test_helpers.h"
#include "provider/stream_conformance.h"

namespace lumect::provider::anthropic {
namespace {

using namespace testing;  // the event builders
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::ScriptedResponse;

using StreamTest = testing::ServerTest;

struct SequenceCase {
  const char* name;
  std::vector<std::string> events;
  std::vector<std::string> want;
};

TEST_F(StreamTest, EventSequences) {
  std::vector<SequenceCase> cases = {
      {"thinking, text and a write_file tool use",
       {MessageStart(10, 5, 7), Ping(), ThinkingStart(0), ThinkingDelta(0, "Let me "),
        ThinkingDelta(0, "think."), Delta(0, R"({"type":"signature_delta","signature":"c2ln"})"),
        BlockStop(0), TextStart(1), TextDelta(1, "I'll "), TextDelta(1, "write it."), BlockStop(1),
        ToolStart(2, "toolu_1", "write_file"), JsonDelta(2, ""),
        JsonDelta(2, R"({"file_path": "src/ma)"), JsonDelta(2, R"(in.go", "content": "pack)"),
        JsonDelta(2, R"(age main"})"), BlockStop(2), MessageDelta(42), MessageStop()},
       {"start:claude-test", "thought+", "thought:Let me |Let me ", "thought:think.|Let me think.",
        "thought-:Let me think.", "msg+", "msg:I'll |I'll ", "msg:write it.|I'll write it.",
        "msg-:I'll write it.", "stream:toolu_1:write_file",
        R"(preview:toolu_1:{"file_path":"src/main.go"})",
        R"(call:toolu_1:write_file:{"file_path":"src/main.go","content":"package main"})",
        "end:10/42/5/7"}},
      {"thinking after text keeps the message open until the end",
       {MessageStart(1), TextStart(0), TextDelta(0, "A"), BlockStop(0), ThinkingStart(1),
        ThinkingDelta(1, "hmm"), BlockStop(1), TextStart(2), TextDelta(2, "B"), BlockStop(2),
        MessageStop()},
       {"start:claude-test", "msg+", "msg:A|A", "thought+", "thought:hmm|hmm", "thought-:hmm",
        "msg:B|AB", "msg-:AB", "end:1/0/0/0"}},
      {"tools of other names get no preview; bad or empty arguments give none",
       {ToolStart(0, "t1", "bash"), JsonDelta(0, R"({"path":"x"})"), BlockStop(0),
        ToolStart(1, "t2", "edit_file"), JsonDelta(1, R"({"path": tru)"), BlockStop(1),
        ToolStart(2, "t3", "think"), BlockStop(2), MessageStop()},
       {"start:claude-test", "stream:t1:bash", R"(call:t1:bash:{"path":"x"})",
        "stream:t2:edit_file", "call:t2:edit_file:null", "stream:t3:think", "call:t3:think:null",
        "end:0/0/0/0"}},
      {"a tool use left open produces no call; open text runs are closed",
       {ThinkingStart(0), ThinkingDelta(0, "a"), ToolStart(1, "t1", "bash"), JsonDelta(1, "{}"),
        MessageStop()},
       {"start:claude-test", "thought+", "thought:a|a", "thought-:a", "stream:t1:bash",
        "end:0/0/0/0"}},
      {"usage: zeros never clear a count, later positives win",
       {MessageStart(100, 20, 30), TextStart(0), TextDelta(0, "x"),
        Ev("message_delta",
           R"({"type":"message_delta","usage":{"output_tokens":0,"cache_read_input_tokens":25}})"),
        MessageDelta(9), MessageStop()},
       {"start:claude-test", "msg+", "msg:x|x", "msg-:x", "end:100/9/25/30"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer(Sse(c.events));
    EXPECT_THAT(Describe(Run(BaseConfig())), ElementsAreArray(c.want));
  }
}

// Broken or unexpected input from the service gives one failure pair after what was already
// handed over, or is ignored, but never ends the process.
TEST_F(StreamTest, BrokenInputs) {
  const std::string text = "msg:ok|ok";
  std::vector<SequenceCase> cases = {
      {"bad JSON in a data line",
       {MessageStart(1), TextStart(0), TextDelta(0, "ok"),
        Ev("content_block_delta", R"({"type":"content_block_delta","delta":{"type":)")},
       {"start:claude-test", "msg+", text,
        "error:anthropic stream error: malformed \"content_block_delta\" event: "}},
      {"data that is not an object",
       {MessageStart(1), Ev("message_delta", "[1,2]")},
       {"start:claude-test",
        "error:anthropic stream error: malformed \"message_delta\" event: not a JSON object"}},
      {"unnamed event with bad JSON",
       {testsupport::SseText("{oops")},
       {"start:claude-test", "error:anthropic stream error: malformed \"message\" event: "}},
      {"unknown event types and block kinds are ignored",
       {Ev("brand_new_event", "{not json at all"), MessageStart(1),
        BlockStart(0, R"({"type":"server_tool_use","id":"s","name":"web_search"})"),
        Delta(0, R"({"type":"citations_delta","citation":{}})"), BlockStop(0),
        BlockStart(1, R"({"type":"redacted_thinking","data":"xyz"})"), BlockStop(1),
        Ev("content_block_delta", R"({"type":"content_block_delta"})"),
        Ev("content_block_start", R"({"type":"content_block_start","content_block":7})"),
        TextStart(2), TextDelta(2, "ok"), BlockStop(2), Ping(), MessageStop(),
        TextDelta(2, "after the end")},
       {"start:claude-test", "msg+", text, "msg-:ok", "end:1/0/0/0"}},
      {"fields of the wrong type read as absent",
       {Ev("message_start", R"({"type":"message_start","message":{"usage":{"input_tokens":"9",)"
                            R"("cache_read_input_tokens":-4,"output_tokens":1e30}}})"),
        TextStart(0), Delta(0, R"({"type":"text_delta","text":5})"), TextDelta(0, "ok"),
        Ev("message_delta", R"({"type":"message_delta","usage":{"output_tokens":1e30}})"),
        MessageStop()},
       {"start:claude-test", "msg+", "msg:|", text, "msg-:ok", "end:0/4294967295/0/0"}},
      {"truncated stream without message_stop",
       {MessageStart(1), TextStart(0), TextDelta(0, "ok")},
       {"start:claude-test", "msg+", text,
        "error:anthropic stream error: stream ended before message_stop"}},
      {"truncated in the middle of an event",
       {MessageStart(1), TextStart(0), TextDelta(0, "ok"), "event: message_stop\ndata: {\"ty"},
       {"start:claude-test", "msg+", text,
        "error:anthropic stream error: stream ended before message_stop"}},
      {"error event from the service",
       {MessageStart(1), TextStart(0), TextDelta(0, "ok"),
        Ev("error",
           R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"),
        MessageStop()},
       {"start:claude-test", "msg+", text,
        "error:anthropic stream error: overloaded_error: Overloaded"}},
      {"error object in an unnamed event",
       {testsupport::SseText(R"({"type":"error","error":{"message":"boom"}})")},
       {"start:claude-test", "error:anthropic stream error: boom"}},
      {"empty answer body",
       {},
       {"start:claude-test", "error:anthropic stream error: stream ended before message_stop"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer(Sse(c.events));
    auto got = Describe(Run(BaseConfig()));
    ASSERT_EQ(got.size(), c.want.size()) << ::testing::PrintToString(got);
    for (std::size_t i = 0; i < got.size(); ++i) {
      // Parse errors carry the decoder's detail after the fixed part.
      EXPECT_THAT(got[i], ::testing::StartsWith(c.want[i]));
    }
  }
}

TEST_F(StreamTest, ConnectionClosedMidStream) {
  auto resp = Sse({MessageStart(1), TextStart(0), TextDelta(0, "par")});
  resp.chunked = false;  // ended by closing, no terminating chunk
  resp.close = true;
  Answer(resp);
  auto got = Describe(Run(BaseConfig()));
  ASSERT_FALSE(got.empty());
  EXPECT_THAT(got.back(), ::testing::StartsWith("error:anthropic stream error: "));
  for (const auto& g : got) EXPECT_THAT(g, Not(::testing::StartsWith("end:")));
}

TEST_F(StreamTest, ErrorStatuses) {
  struct Case {
    const char* name;
    ScriptedResponse answer;
    std::string want;
    int status;
  };
  std::vector<Case> cases = {
      {"service error object",
       ScriptedResponse::Json(
           401,
           R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})"),
       "anthropic stream error: 401 Unauthorized: authentication_error: invalid x-api-key", 401},
      {"body that is not JSON is quoted whole", ScriptedResponse::Text(404, "no such route"),
       "anthropic stream error: 404 Not Found: no such route", 404},
      {"empty body", ScriptedResponse::Text(403, ""), "anthropic stream error: 403 Forbidden", 403},
      {"a key echoed by the service is blotted out",
       ScriptedResponse::Json(
           400,
           std::string(
               R"({"type":"error","error":{"type":"invalid_request_error","message":"bad key )") +
               testing::kSecretKey + R"("}})"),
       "anthropic stream error: 400 Bad Request: invalid_request_error: bad key [redacted]", 400},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer(c.answer);
    std::size_t before = server_.RequestCount();
    // Client errors are not repeated even when retries are allowed.
    auto got = Run(BaseConfig(), {}, {}, Options{.maxRetries = 2});
    ASSERT_TRUE(got.error.has_value());
    EXPECT_EQ(got.error->Text(), c.want);
    EXPECT_EQ(got.error->HttpStatus(), c.status);
    EXPECT_EQ(server_.RequestCount(), before + 1);
    ASSERT_EQ(got.events.size(), 1u);
    EXPECT_EQ(got.events[0].Type, KindInferenceStart);
  }
}

TEST_F(StreamTest, TransportFailureNamesNoSecret) {
  Config cfg = BaseConfig();
  cfg.BaseURL = "http://127.0.0.1:1";  // nothing listens there
  auto got = Run(cfg);
  ASSERT_TRUE(got.error.has_value());
  EXPECT_THAT(got.error->Text(), ::testing::StartsWith("anthropic stream error: "));
  EXPECT_THAT(got.error->Text(), Not(HasSubstr(testing::kSecretKey)));
}

// Runs the stream on a thread of its own while this thread moves the fake clock on whenever the
// client waits.
CollectedStream RunWithClock(EventStream stream, base::FakeClock& clock) {
  CollectedStream got;
  std::atomic<bool> done = false;
  std::thread t([&] {
    got = CollectStream(std::move(stream));
    done = true;
  });
  while (!done) {
    if (clock.BlockUntil(1, std::chrono::milliseconds(20))) clock.Advance(std::chrono::seconds(10));
  }
  t.join();
  return got;
}

TEST_F(StreamTest, TransientFailuresAreRetried) {
  std::atomic<int> calls = 0;
  server_.On("POST", kMessagesURLPath, [&](const testsupport::RecordedRequest&) {
    int n = calls++;
    if (n == 0) {
      return ScriptedResponse::Json(
          529, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})");
    }
    if (n == 1) {
      auto r = ScriptedResponse::Json(429, "{}");
      r.headers.Add("retry-after", "2");
      return r;
    }
    return Sse(TextAnswer("third time"));
  });
  base::FakeClock clock;
  auto adapter = Adapter(BaseConfig(), Options{.clock = &clock, .maxRetries = 2});
  auto got = RunWithClock(
      adapter->StreamInference(base::Context::Background(), {Msg("user", "hi")}, {}), clock);
  EXPECT_FALSE(got.error) << got.error->Text();
  EXPECT_EQ(calls.load(), 3);
  EXPECT_THAT(Describe(got), ::testing::Contains("msg-:third time"));

  // Once the retries are used up, the last refusal is reported.
  calls = 0;
  server_.On("POST", kMessagesURLPath, [&](const testsupport::RecordedRequest&) {
    ++calls;
    return ScriptedResponse::Text(503, "down");
  });
  got = RunWithClock(adapter->StreamInference(base::Context::Background(), {Msg("user", "hi")}, {}),
                     clock);
  ASSERT_TRUE(got.error.has_value());
  EXPECT_EQ(got.error->Text(), "anthropic stream error: 503 Service Unavailable: down");
  EXPECT_EQ(calls.load(), 3);
}

TEST(RetryDelayTest, HintsAndBackOff) {
  using namespace std::chrono;
  auto now = system_clock::now();
  EXPECT_EQ(MessagesClient::RetryDelay({{"retry-after-ms", "250"}}, 0, now), milliseconds(250));
  EXPECT_EQ(MessagesClient::RetryDelay({{"retry-after", "3"}}, 0, now), seconds(3));
  // A hint beyond a minute is not trusted: the back-off applies.
  auto d = MessagesClient::RetryDelay({{"retry-after", "600"}}, 5, now);
  EXPECT_LE(d, seconds(8));
  EXPECT_GE(d, seconds(6));
  auto first = MessagesClient::RetryDelay({}, 0, now);
  EXPECT_LE(first, milliseconds(500));
  EXPECT_GE(first, milliseconds(375));

  EXPECT_TRUE(MessagesClient::ShouldRetry(529, {}));
  EXPECT_TRUE(MessagesClient::ShouldRetry(408, {}));
  EXPECT_FALSE(MessagesClient::ShouldRetry(400, {}));
  EXPECT_TRUE(MessagesClient::ShouldRetry(400, {{"x-should-retry", "true"}}));
  EXPECT_FALSE(MessagesClient::ShouldRetry(500, {{"x-should-retry", "false"}}));
}

TEST_F(StreamTest, Conformance) {
  conformance::Setup setup;
  setup.scriptAnswer = [&] {
    Answer(Sse({MessageStart(3), ThinkingStart(0), ThinkingDelta(0, "hmm"), BlockStop(0),
                TextStart(1), TextDelta(1, "Hello"), TextDelta(1, "!"), BlockStop(1),
                ToolStart(2, "w", "write_file"), JsonDelta(2, R"({"path":"a"})"), BlockStop(2),
                MessageDelta(2), MessageStop()}));
  };
  setup.scriptFailure = [&] {
    Answer(ScriptedResponse::Json(400, R"({"type":"error","error":{"message":"bad"}})"));
  };
  setup.newProvider = [&] { return std::shared_ptr<Provider>(Adapter(BaseConfig())); };
  setup.requestCount = [&] { return server_.RequestCount(); };
  conformance::CheckStream(setup);

  // A stream broken in the middle is a failure too.
  setup.scriptFailure = [&] { Answer(Sse({MessageStart(1), TextStart(0), TextDelta(0, "x")})); };
  conformance::CheckSingleFailure(setup);
}

TEST_F(StreamTest, ConsumerStopsMidStream) {
  Answer(Sse({MessageStart(1), TextStart(0), TextDelta(0, "a"), TextDelta(0, "b"), BlockStop(0),
              MessageStop()}));
  auto adapter = Adapter(BaseConfig());
  std::vector<int> kinds;
  adapter->StreamInference(base::Context::Background(), {Msg("user", "hi")}, {})
      .Run([&](StreamItem item) {
        kinds.push_back(item ? item->Type : -1);
        return !(item && item->Type == KindMessageDelta);
      });
  EXPECT_EQ(kinds, (std::vector<int>{KindInferenceStart, KindMessageStart, KindMessageDelta}));
}

// One adapter serves several streams at once (a parent and its sub-agents); each gets its own
// answer and its own state.
TEST_F(StreamTest, ConcurrentStreams) {
  server_.On("POST", kMessagesURLPath, [](const testsupport::RecordedRequest& r) {
    auto body = base::Parse(r.body);
    std::string said = (*body)["messages"][0]["content"][0]["text"].get<std::string>();
    return Sse({MessageStart(1), ThinkingStart(0), ThinkingDelta(0, said), BlockStop(0),
                TextStart(1), TextDelta(1, said), TextDelta(1, "."), BlockStop(1),
                ToolStart(2, "id-" + said, "write_file"),
                JsonDelta(2, R"({"path":")" + said + R"("})"), BlockStop(2), MessageStop()});
  });
  auto adapter = Adapter(BaseConfig());
  constexpr int kStreams = 8;
  std::vector<std::vector<std::string>> got(kStreams);
  std::vector<std::thread> threads;
  for (int i = 0; i < kStreams; ++i) {
    threads.emplace_back([&, i] {
      std::string said = "s" + std::to_string(i);
      got[i] = Describe(CollectStream(
          adapter->StreamInference(base::Context::Background(), {Msg("user", said)}, {})));
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kStreams; ++i) {
    std::string s = "s" + std::to_string(i);
    EXPECT_THAT(
        got[i],
        ElementsAreArray(std::vector<std::string>{
            "start:claude-test", "thought+", "thought:" + s + "|" + s, "thought-:" + s, "msg+",
            "msg:" + s + "|" + s, "msg:.|" + s + ".", "msg-:" + s + ".",
            "stream:id-" + s + ":write_file", "preview:id-" + s + ":{\"path\":\"" + s + "\"}",
            "call:id-" + s + ":write_file:{\"path\":\"" + s + "\"}", "end:1/0/0/0"}));
  }
}

// Without a key or token a hosted service is not asked: the request fails at once with what to
// set; Anthropic's own variable gives the key for Anthropic's own endpoint only.
TEST_F(StreamTest, MissingKeyFailsAtOnceForAHostedService) {
  Config cfg = BaseConfig();
  cfg.APIKey = "";
  cfg.BaseURL = "https://gateway.example.invalid";
  auto s = Run(cfg);
  ASSERT_TRUE(s.error);
  EXPECT_EQ(s.error->Text(),
            "no API key for provider anthropic: set LUMECT_API_KEY or run /configure");
  EXPECT_EQ(s.error->HttpStatus(), 401);

  cfg.BaseURL = "";
  EXPECT_THAT(Run(cfg).error->Text(), HasSubstr("set ANTHROPIC_API_KEY or LUMECT_API_KEY"));
  ScopedEnv key("ANTHROPIC_API_KEY", "sk-ant-from-env");
  cfg.BaseURL = "https://gateway.example.invalid";
  auto other = Run(cfg);
  ASSERT_TRUE(other.error);
  EXPECT_THAT(other.error->Text(), HasSubstr("no API key")) << "the key is not sent elsewhere";
  EXPECT_TRUE(server_.Requests().empty());
}

}  // namespace
}  // namespace lumect::provider::anthropic
