/*
 * Tests the Codex response stream and the request body at two levels. The stream tests pass SSE
 * text to RunStream, which serves it to stream() from a StringBody and collects the yielded events
 * and the final status in a Ran. Describe turns those events into a string of type numbers, so one
 * comparison covers both kind and order. The body tests call Codex::body directly, while
 * CodexStreamHttpTest runs the provider against a local HttpServer and looks at the events as well
 * as the recorded requests.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <span>

#include "base/file.h"
#include "provider/codex/codex.h"
#include "provider/codex/testing_fixture.h"
#include "provider/stream_conformance.h"
#include "tests/support/http_server.h"

namespace lumect::provider::codex {
namespace {

using testsupport::HttpServer;
using testsupport::ScriptedResponse;
using testsupport::SseText;

// A body served from memory in small pieces, so that lines cross read boundaries.
class StringBody : public base::BodyReader {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}

 protected:
  base::Result<std::size_t> ReadSome(std::span<char> buf) override {
    // Takes the smallest of the buffer, the bytes left and 4093, so with a larger buffer 10000
    // bytes arrive as 4093, 4093 and 1814. After that the bytes left are 0, and so is the result.
    size_t n = std::min({buf.size(), data_.size() - pos_, size_t{4093}});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  // Never passes data_.size(), as a read adds at most the bytes left, so the unsigned subtraction
  // in ReadSome cannot wrap.
  size_t pos_ = 0;
};

// Joins the type numbers with single spaces, as in "4 5 6 10"; no events give an empty string.
std::string Describe(const std::vector<StreamEvent>& events) {
  std::string out;
  for (const auto& e : events) out += (out.empty() ? "" : " ") + std::to_string(e.Type);
  return out;
}

// Keeps the events beside the status, because a stream that fails may have yielded some first.
struct Ran {
  std::vector<StreamEvent> events;
  base::Status status;
};

// Runs stream() over sse until it returns. A positive stopAfter makes the callback decline at that
// item, counted from 1; the default -1 never equals the growing count, so nothing is declined.
Ran RunStream(const std::string& sse, int stopAfter = -1) {
  // params holds a pointer to this clock, so it has to live until stream() returns.
  base::FakeClock clock;
  StreamParams params{.modelID = "gpt-5-codex",
                      .baseURL = "https://backend.test/codex",
                      .clock = &clock,
                      .start = clock.Now()};
  StringBody body(sse);
  Ran r;
  int n = 0;
  r.status = stream(body, params, [&](StreamItem item) {
    EXPECT_TRUE(item.has_value()) << "stream() hands failures back instead of yielding them";
    if (item) r.events.push_back(std::move(*item));
    // The event is stored before this answer is given: with stopAfter 2 the calls return true,
    // then false, and both events stay in r.
    return ++n != stopAfter;
  });
  return r;
}

std::string Data(std::string_view json) {
  return SseText(json);
}

// The five usage counts all differ, so a count stored in the wrong field makes
// PayloadsOfACompleteAnswer fail.
const std::string kCompleted = Data(
    R"({"type":"response.completed","response":{"status":"completed","usage":{"input_tokens":120,"output_tokens":40,"input_tokens_details":{"cached_tokens":100,"cache_write_tokens":7},"output_tokens_details":{"reasoning_tokens":12}}}})");

TEST(CodexStreamTest, EventTable) {
  // In the rows below, 4 opens the text, 5 comes once per delta and 6 closes it when the
  // completion is read. A stream that breaks off after these two deltas therefore gives "4 5 5"
  // without a 6.
  const std::string text =
      Data(R"({"type":"response.output_text.delta","item_id":"m1","delta":"Hel"})") +
      Data(R"({"type":"response.output_text.delta","item_id":"m1","delta":"lo"})");
  // Reasoning opens with 1 and has a 2 per delta. Its closing 3 does not come when the text begins
  // but after the last text delta, just before the 6.
  const std::string thought =
      Data(R"({"type":"response.reasoning_summary_text.delta","delta":"Think"})") +
      Data(R"({"type":"response.reasoning_summary_text.delta","delta":"ing"})");
  // The arguments are cut inside the path, between "src/a" and ".go". The two fragments are
  // expected to yield a single 8, between the 7 for the added item and the 9 for the finished one.
  const std::string writeCall =
      Data(
          R"({"type":"response.output_item.added","item":{"type":"function_call","id":"fc1","call_id":"call_1","name":"write_file","arguments":""}})") +
      Data(
          R"({"type":"response.function_call_arguments.delta","item_id":"fc1","delta":"{\"path\":\"src/a"})") +
      Data(
          R"({"type":"response.function_call_arguments.delta","item_id":"fc1","delta":".go\",\"content\":\"x\"}"})") +
      Data(
          R"({"type":"response.output_item.done","item":{"type":"function_call","id":"fc1","call_id":"call_1","name":"write_file","arguments":"{\"path\":\"src/a.go\",\"content\":\"x\"}"}})");
  // The fragment holds a complete path, yet the row expects no 8, so a path alone is not enough
  // for a preview. The finished arguments are the text null, which is valid JSON, and the stream
  // still ends normally.
  const std::string shellCall =
      Data(
          R"({"type":"response.output_item.added","item":{"type":"function_call","id":"fc2","call_id":"call_2","name":"shell"}})") +
      Data(
          R"({"type":"response.function_call_arguments.delta","item_id":"fc2","delta":"{\"path\":\"x\"}"})") +
      Data(
          R"({"type":"response.output_item.done","item":{"type":"function_call","id":"fc2","call_id":"call_2","name":"shell","arguments":"null"}})");
  // The error field has four forms: empty for a normal end, "?" for any failure, a text ending in
  // ": " for a prefix, and anything else for the exact message.
  struct Case {
    std::string name;
    std::string sse;
    std::string kinds;
    std::string error;  // empty: a normal end
  } cases[] = {
      {"text", text + kCompleted, "4 5 5 6 10", ""},
      {"reasoning then text", thought + text + kCompleted, "1 2 2 4 5 5 3 6 10", ""},
      {"file call with preview", writeCall + kCompleted, "7 8 9 10", ""},
      {"other call without preview", shellCall + kCompleted, "7 9 10", ""},
      {"unknown events ignored, comments and fields skipped",
       ": keep-alive\nevent: response.created\nid: 4\n" +
           Data(R"({"type":"response.created","response":{"status":"in_progress"}})") +
           Data(R"({"type":"response.output_item.done","item":{"type":"message","id":"m"}})") +
           kCompleted,
       "10", ""},
      {"data without a space and split over lines",
       "data:{\"type\":\"response.output_text.delta\",\ndata: \"delta\":\"x\"}\n\n" + kCompleted,
       "4 5 6 10", ""},
      {"crlf line ends",
       "data: {\"type\":\"response.output_text.delta\",\"delta\":\"x\"}\r\n\r\n" + kCompleted,
       "4 5 6 10", ""},
      {"completion without blank line at the end",
       text + "data: {\"type\":\"response.completed\",\"response\":{}}", "4 5 5 6 10", ""},
      {"[DONE]", text + "data: [DONE]\n\n" + kCompleted, "4 5 5", "unexpected EOF"},
      {"missing completion", text, "4 5 5", "Codex response stream interrupted before completion"},
      {"empty body", "", "", "Codex response stream interrupted before completion"},
      {"not json", text + "data: {oops\n\n", "4 5 5", "invalid Codex stream event: "},
      {"wrong member type", Data(R"({"type":"response.output_text.delta","delta":5})"), "",
       "invalid Codex stream event: "},
      {"incomplete status",
       text + Data(R"({"type":"response.completed","response":{"status":"incomplete"}})"), "4 5 5",
       "Codex response ended with status incomplete"},
      {"failed", Data(R"({"type":"response.failed","response":{"status":"failed"}})"), "",
       "Codex stream ended with response.failed; check model access and usage limits"},
      {"error event", text + Data(R"({"type":"error","message":"rate limited"})"), "4 5 5",
       "Codex stream ended with error; check model access and usage limits"},
      {"incomplete event", Data(R"({"type":"response.incomplete"})"), "",
       "Codex stream ended with response.incomplete; check model access and usage limits"},
      {"done item undecodable", Data(R"({"type":"response.output_item.done","item":[1]})"), "",
       "?"},
      {"added item undecodable is ignored",
       Data(R"({"type":"response.output_item.added","item":"x"})") + kCompleted, "10", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ran r = RunStream(c.sse);
    // Checked for failing rows too, which pins what the consumer has already received when the
    // error comes.
    EXPECT_EQ(Describe(r.events), c.kinds);
    if (c.error.empty()) {
      EXPECT_TRUE(r.status) << r.status.error().Text();
    } else {
      // Reading error() below needs a failed status, so a row that wrongly succeeds ends the test
      // here and the later rows do not run.
      ASSERT_FALSE(r.status);
      if (c.error == "?") continue;
      // Only the fixed start is compared; the detail after the colon is left open.
      if (c.error.ends_with(": ")) {
        EXPECT_TRUE(r.status.error().Text().starts_with(c.error)) << r.status.error().Text();
      } else {
        EXPECT_EQ(r.status.error().Text(), c.error);
      }
    }
  }
}

TEST(CodexStreamTest, LinesUpToSixteenMebibytes) {
  const std::string text = Data(R"({"type":"response.output_text.delta","delta":"Hel"})");
  // The limit is 16 * 1048576 = 16777216 bytes. This line has 7 bytes up to and including the
  // opening quote, 16777224 filler bytes and a closing quote, which makes 16777232, or 16 too
  // many.
  Ran longLine = RunStream(text + "data: \"" + std::string((16u << 20) + 8, 'x') + "\"\n\n");
  ASSERT_FALSE(longLine.status);
  EXPECT_TRUE(base::Is(longLine.status.error(), base::ErrorKind::TooLarge))
      << longLine.status.error().Text();
  // The delta ahead of the long line has already been yielded, and no 6 follows because the stream
  // failed.
  EXPECT_EQ(Describe(longLine.events), "4 5");
  // A line just inside the limit is read.
  Ran bigDelta = RunStream("event: " + std::string((16u << 20) - 7, 'y') + "\n" + kCompleted);
  EXPECT_TRUE(bigDelta.status) << bigDelta.status.error().Text();
  EXPECT_EQ(Describe(bigDelta.events), "10");
}

// Mixes two reasoning items, a well-formed call and a call with broken arguments, to check what
// the events carry and not just their kinds.
TEST(CodexStreamTest, PayloadsOfACompleteAnswer) {
  const std::string reasoning1 =
      R"({"type":"reasoning","id":"rs_1","summary":[{"type":"summary_text","text":"a"}],"encrypted_content":"gAAA"})";
  // Has an empty summary and no encrypted_content, yet it must still appear in the list at the
  // end.
  const std::string reasoning2 = R"({"type":"reasoning","id":"rs_2","summary":[]})";
  std::string sse =
      Data(R"({"type":"response.reasoning_summary_text.delta","delta":"Part one."})") +
      Data(R"({"type":"response.reasoning_summary_text.delta","delta":"Part two."})") +
      Data(std::string(R"({"type":"response.output_item.done","item":)") + reasoning1 + "}") +
      Data(
          R"({"type":"response.output_item.added","item":{"type":"function_call","id":"fc1","call_id":"call_1","name":"edit_file"}})") +
      Data(
          R"({"type":"response.function_call_arguments.delta","item_id":"fc1","delta":"{\"file_path\":\"a\\\"b.txt\"}"})") +
      Data(
          R"({"type":"response.output_item.done","item":{"type":"function_call","id":"fc1","call_id":"call_1","name":"edit_file","arguments":"{\"file_path\":\"a\\\"b.txt\"}"}})") +
      Data(
          R"({"type":"response.output_item.added","item":{"type":"function_call","id":"fc2","call_id":"call_2","name":"read_file"}})") +
      Data(
          R"({"type":"response.output_item.done","item":{"type":"function_call","id":"fc2","call_id":"call_2","name":"read_file","arguments":"{\"path\": trunc"}})") +
      Data(std::string(R"({"type":"response.output_item.done","item":)") + reasoning2 + "}") +
      kCompleted;
  Ran r = RunStream(sse);
  ASSERT_TRUE(r.status) << r.status.error().Text();
  // The checks below index up to r.events[9], so a different sequence has to stop the test here.
  ASSERT_EQ(Describe(r.events), "1 2 2 7 8 9 7 9 3 10");
  // Text holds everything received so far, while Delta holds only the newest piece.
  EXPECT_EQ(r.events[2].Thought->Text, "Part one.Part two.");
  EXPECT_EQ(r.events[2].Thought->Delta.value_or(""), "Part two.");
  // The ID comes from call_id; the item's own id, fc1, is what the argument deltas refer to.
  EXPECT_EQ(r.events[3].ToolStream->ID, "call_1");
  EXPECT_EQ(r.events[3].ToolStream->Name, "edit_file");
  // The quote passes through two layers of JSON, the event and the arguments string inside it, and
  // both levels of escaping must be gone here.
  EXPECT_EQ(*r.events[4].ToolStream->Args, (base::Json{{"file_path", "a\"b.txt"}}));
  EXPECT_EQ(r.events[5].Tool->ID, "call_1");
  EXPECT_EQ(r.events[5].Tool->Args, (base::Json{{"file_path", "a\"b.txt"}}));
  EXPECT_EQ(r.events[5].Tool->Error, "");
  // Broken arguments spoil the one call and not the stream: Args is null and Error says why, while
  // r.status is still good.
  EXPECT_TRUE(r.events[7].Tool->Args.is_null());
  EXPECT_EQ(r.events[7].Tool->Error, "Model returned invalid JSON tool arguments");
  // The 3 arrives after both calls and repeats the full text, although the first reasoning item
  // was finished before them.
  EXPECT_EQ(r.events[8].Thought->Text, "Part one.Part two.");
  const InferenceEvent& end = *r.events[9].Inference;
  EXPECT_FALSE(end.IsStart);
  // Counts are passed on as reported: the 100 cached tokens are not subtracted from the 120 input
  // tokens.
  EXPECT_EQ(end.InputTokens, 120u);
  EXPECT_EQ(end.OutputTokens, 40u);
  EXPECT_EQ(end.CacheReadTokens, 100u);
  EXPECT_EQ(end.CacheWriteTokens, 7u);
  EXPECT_EQ(end.ReasoningTokens, 12u);
  EXPECT_EQ(end.ModelID, "gpt-5-codex");
  EXPECT_EQ(end.ProviderBaseURL, "https://backend.test/codex");
  // Both items are kept in order of arrival. They are compared as parsed JSON, so spacing does not
  // matter.
  ASSERT_EQ(end.CodexReasoning.size(), 2u);
  EXPECT_EQ(*base::Parse(end.CodexReasoning[0].Text()), *base::Parse(reasoning1));
  EXPECT_EQ(*base::Parse(end.CodexReasoning[1].Text()), *base::Parse(reasoning2));
}

TEST(CodexStreamTest, ConsumerStopEndsWithoutError) {
  std::string sse = Data(R"({"type":"response.output_text.delta","delta":"a"})") +
                    Data(R"({"type":"response.output_text.delta","delta":"b"})") + kCompleted;
  // An undisturbed run gives five events, 4 5 5 6 10. The stops 1 to 3 fall on the 4 and the two
  // 5s, and the declined event counts as received.
  for (int stop : {1, 2, 3}) {
    Ran r = RunStream(sse, stop);
    EXPECT_TRUE(r.status) << stop;
    EXPECT_EQ(r.events.size(), static_cast<size_t>(stop));
  }
  Ran atEnd = RunStream(sse, 4);  // declines the message end: no kind 10 follows
  EXPECT_TRUE(atEnd.status);
  EXPECT_EQ(Describe(atEnd.events), "4 5 5 6");
}

// Builds one conversation out of the message shapes the body has to handle: plain text, mixed
// parts, reasoning items, tool calls and tool results. The golden file depends on its exact
// contents and order, so a change here calls for a new golden file.
std::vector<Message> ConversationFixture() {
  std::vector<Message> msgs;
  // The returned reference points into msgs and holds only until the next add(), whose push_back
  // may move the elements. Finish with one message before adding another.
  auto add = [&](std::string role, std::string content) -> Message& {
    Message m;
    m.Role = std::move(role);
    m.Content = std::move(content);
    msgs.push_back(std::move(m));
    return msgs.back();
  };
  add("system", "You are a coding agent.");
  // Contains <, > and &, which a JSON writer with HTML escaping would change.
  add("user", "Fix the <bug> & explain.");
  // Sets both Content and Parts, with text, two image forms and an audio part, to pin what reaches
  // the body.
  Message& withImages = add("user", "this text is not sent");
  withImages.Parts = std::vector<ContentPart>{
      {.Type = "text", .Text = "Look at these:"},
      {.Type = "image_url", .ImageURL = "https://img.test/a.png"},
      {.Type = "image_base64", .ImageURL = "iVBORw0KGgo=", .MediaType = "image/png"},
      {.Type = "audio", .Text = "skipped"},
  };
  add("user", "").Parts = std::vector<ContentPart>{};  // nothing to send
  add("system", "Second instruction block.");
  Message& call = add("assistant", "");
  // rs_1 has type before id and rs_2 has id before type, so rebuilding the items in one fixed key
  // order would be noticed in MatchesGolden.
  call.CodexReasoning = {
      base::RawJson(
          R"({"type":"reasoning","id":"rs_1","summary":[],"encrypted_content":"gAAAAB"})"),
      base::RawJson(
          R"({"id":"rs_2","type":"reasoning","summary":[{"type":"summary_text","text":"x"}]})")};
  call.ToolCalls = std::vector<ToolCallResult>{
      {.ID = "call_1", .Name = "read_file", .Args = R"({"path":"main.go"})"},
      {.ID = "call_2", .Name = "shell", .Args = R"({"command": "ls"})"}};
  Message& result = add("tool", "package main");
  // Ties the result to the first call above. This result carries an image besides its text, the
  // one for call_2 only text.
  result.ToolCallID = "call_1";
  result.Parts = std::vector<ContentPart>{
      {.Type = "image_base64", .ImageURL = "AAAA", .MediaType = "image/png"}};
  add("tool", "a.go\nb.go").ToolCallID = "call_2";
  Message& answer = add("assistant", "Done.");
  answer.CodexReasoning = {base::RawJson(R"({"type":"reasoning","id":"rs_3"})")};
  return msgs;
}

TEST(CodexBodyTest, MatchesGolden) {
  Config cfg{.Type = "codex", .ModelID = "gpt-5-codex", .EnableMultiTools = true};
  cfg.ExtraBody["text"] = base::Json::parse(R"({"verbosity":"low","format":{"type":"text"}})");
  cfg.ExtraBody["reasoning"] = base::Json::parse(R"({"effort":"high","summary":"none"})");
  cfg.ExtraBody["temperature"] = 0.2;
  std::vector<ToolDef> tools = {
      {.Name = "read_file",
       .Description = "Read a file.",
       .Parameters = base::Json::parse(
           R"({"type":"object","required":["path"],"properties":{"path":{"type":"string"}}})")}};
  auto body = Codex::body(cfg, "lumect-TESTKEY", ConversationFixture(), tools);
  ASSERT_TRUE(body) << body.error().Text();
  auto parsed = base::Parse(*body);
  ASSERT_TRUE(parsed) << *body;
  // Indented so that a mismatch with the golden file can be read line by line.
  std::string got = base::MarshalIndent(*parsed) + "\n";
  std::string path = std::string(LUMECT_TESTDATA) + "/responses_body.json";
  // Any value, even an empty one, rewrites the file with the present output. The comparison below
  // then passes by itself, so read the new file before keeping it.
  if (std::getenv("UPDATE_GOLDEN")) {
    ASSERT_TRUE(base::WriteFile(path, got));
  }
  auto want = base::ReadFile(path);
  ASSERT_TRUE(want) << want.error().Text();
  EXPECT_EQ(got, *want);
  // The raw reasoning items travel as they were received, compact.
  EXPECT_NE(
      body->find(
          R"({"id":"rs_2","type":"reasoning","summary":[{"type":"summary_text","text":"x"}]})"),
      std::string::npos)
      << *body;
}

// Compares the raw text, which pins the key order and shows that an empty second argument leaves
// no prompt_cache_key.
TEST(CodexBodyTest, EmptyConversationAndNoExtras) {
  auto body = Codex::body(Config{.ModelID = "m"}, "", {}, {});
  ASSERT_TRUE(body);
  EXPECT_EQ(*body,
            R"({"model":"m","instructions":"","input":[],"tools":[],"store":false,"stream":true,)"
            R"("parallel_tool_calls":false,"include":["reasoning.encrypted_content"]})");
  // A text entry that is not an object and an empty effort must both leave the body exactly as it
  // is without extras.
  Config cfg{.ModelID = "m"};
  cfg.ExtraBody["text"] = "not an object";
  cfg.ExtraBody["reasoning"] = base::Json{{"effort", ""}};
  auto b2 = Codex::body(cfg, "", {}, {});
  ASSERT_TRUE(b2);
  EXPECT_EQ(*b2, *body);
}

// Runs the provider against a local server. SetUp queues the reply to the model listing, and the
// tests script their own replies to POST requests for /responses.
class CodexStreamHttpTest : public testing::CodexFixture {
 protected:
  void SetUp() override {
    // Has to come first, because it creates the directory that WriteAuth writes into and points
    // CODEX_HOME at it.
    CodexFixture::SetUp();
    server_.Start();
    WriteAuth(Token(3600));
    server_.Enqueue(
        "GET", "/backend-api/codex/models",
        ScriptedResponse::Json(
            200, R"({"models":[{"slug":"gpt-5-codex","visibility":"list",)"
                 R"("context_window":272000,"supported_reasoning_levels":[{"effort":"low"}]}]})"));
  }
  std::shared_ptr<Codex> Make() {
    Options o;
    o.backendURL = server_.Url("/backend-api/codex");
    // Token() computes the expiry from this clock, so the provider must judge it by the same one;
    // 3600 then means an hour of fake time.
    o.clock = &clock_;
    auto p = Codex::New(Config{.Type = "codex", .ModelID = "gpt-5-codex"}, o);
    EXPECT_TRUE(p) << p.error().Text();
    return *p;
  }
  // Leaves out the model listing, which goes to the same server, so that only inference requests
  // are counted.
  size_t Responses() const {
    size_t n = 0;
    for (const auto& r : server_.Requests()) n += r.path.ends_with("/responses") ? 1 : 0;
    return n;
  }
  // The text deltas join to "Hello", which is all that SummarizeUsesFixedInstruction expects back;
  // the reasoning and the file call must not get into the summary.
  static ScriptedResponse Answer() {
    return ScriptedResponse::Sse(
        {SseText(R"({"type":"response.reasoning_summary_text.delta","delta":"Plan."})"),
         SseText(R"({"type":"response.output_text.delta","delta":"Hel"})"),
         SseText(R"({"type":"response.output_text.delta","delta":"lo"})"),
         SseText(
             R"({"type":"response.output_item.added","item":{"type":"function_call","id":"f","call_id":"c","name":"write_file"}})"),
         SseText(
             R"({"type":"response.function_call_arguments.delta","item_id":"f","delta":"{\"path\":\"a.txt\"}"})"),
         SseText(
             R"({"type":"response.output_item.done","item":{"type":"function_call","id":"f","call_id":"c","name":"write_file","arguments":"{\"path\":\"a.txt\"}"}})"),
         kCompleted},
        std::chrono::milliseconds(2));
  }
  HttpServer server_;
};

// Gives the shared checks their means to queue a reply, make a provider and count requests, then
// adds a case of its own for a truncated body.
TEST_F(CodexStreamHttpTest, Conformance) {
  conformance::Setup s;
  s.scriptAnswer = [&] { server_.Enqueue("POST", "/backend-api/codex/responses", Answer()); };
  s.scriptFailure = [&] {
    server_.Enqueue("POST", "/backend-api/codex/responses", ScriptedResponse::Json(500, "{}"));
  };
  s.newProvider = [&] { return std::static_pointer_cast<Provider>(Make()); };
  s.requestCount = [&] { return Responses(); };
  conformance::CheckStream(s);

  // A body cut before its completion is a failure too.
  server_.On("POST", "/backend-api/codex/responses", [](const auto&) {
    return ScriptedResponse::Sse({SseText(R"({"type":"response.output_text.delta","delta":"x"})")});
  });
  auto r = CollectStream(Make()->StreamInference(base::Context::Background(),
                                                 {Message{.Role = "user", .Content = "hi"}}, {}));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Text(), "Codex response stream interrupted before completion");
  // These are the start event from StreamInference, then the 4 and 5 for the single delta. Run on
  // its own, stream() yields no start event.
  EXPECT_EQ(r.events.size(), 3u);
}

TEST_F(CodexStreamHttpTest, StartEventAndCacheKey) {
  server_.Enqueue("POST", "/backend-api/codex/responses", Answer());
  auto p = Make();
  std::vector<Message> msgs = {Message{.Role = "user", .Content = "hi"}};
  auto r = CollectStream(
      p->StreamInference(WithPromptCacheKey(base::Context::Background(), "session-key"), msgs, {}));
  ASSERT_FALSE(r.error) << r.error->Text();
  ASSERT_FALSE(r.events.empty());
  ASSERT_TRUE(r.events[0].Inference);
  EXPECT_TRUE(r.events[0].Inference->IsStart);
  EXPECT_EQ(r.events[0].Inference->ModelID, "gpt-5-codex");
  EXPECT_EQ(r.events[0].Inference->ProviderBaseURL, server_.Url("/backend-api/codex"));

  // Same provider, but no key in the context this time, so the request must carry the provider's
  // own cacheKey().
  r = CollectStream(p->StreamInference(base::Context::Background(), msgs, {}));
  ASSERT_FALSE(r.error) << r.error->Text();
  std::vector<std::string> keys;
  for (const auto& q : server_.Requests()) {
    if (!q.path.ends_with("/responses")) continue;
    auto b = base::Parse(q.body);
    ASSERT_TRUE(b);
    // A missing field becomes an empty string and so shows up as a mismatch in the list below.
    keys.push_back(b->value("prompt_cache_key", ""));
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"session-key", p->cacheKey()}));
}

TEST_F(CodexStreamHttpTest, SummarizeUsesFixedInstruction) {
  server_.Enqueue("POST", "/backend-api/codex/responses", Answer());
  auto s = Make()->Summarize(base::Context::Background(), "long text", 300);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(*s, "Hello");
  auto reqs = server_.Requests();
  auto b = base::Parse(reqs.back().body);
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)["instructions"], "Summarize concisely, using at most approximately 300 tokens.");
  EXPECT_EQ((*b)["input"].dump(),
            R"([{"role":"user","content":[{"type":"input_text","text":"long text"}]}])");
  // The limit of 300 travels only as words in the instruction, not as a request field.
  EXPECT_FALSE(b->contains("max_output_tokens"));

  server_.Enqueue("POST", "/backend-api/codex/responses", ScriptedResponse::Json(429, "{}"));
  // The status code has to survive in the error, so that a caller can tell a 429 from other
  // failures.
  auto failed = Make()->Summarize(base::Context::Background(), "x", 10);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().HttpStatus(), 429);
}

}  // namespace
}  // namespace lumect::provider::codex
