/*
 * Tests the Bedrock adapter end to end against a local scripted HTTP server. Helpers encode
 * event-stream frames and pack them into a response; the fixture then builds an adapter that
 * points at the server, and each stream test compares the events collected from the adapter, and
 * often the request the server recorded, with fixed expectations. The fixture feeds the AWS
 * configuration from its own map instead of the process environment, so a test changes settings by
 * editing that map before it makes an adapter. The registry test at the end is the exception: it
 * goes through the real environment.
 */
#include "provider/bedrock/bedrock.h"

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "aws/eventstream.h"
#include "base/digest.h"
#include "base/encoding.h"
#include "base/file.h"
#include "provider/registry.h"
#include "provider/stream_conformance.h"
#include "tests/support/http_server.h"

namespace lumect::provider::bedrock {
namespace {

namespace fs = std::filesystem;
using aws::eventstream::Header;
using aws::eventstream::HeaderType;
using testsupport::HttpServer;
using testsupport::ScriptedResponse;
using testsupport::StreamPart;

// Builds one encoded frame. The :message-type header comes first, and the corruption test relies
// on this when it damages the first header at a fixed offset.
std::string Frame(std::string messageType, std::vector<Header> extra, std::string payload) {
  aws::eventstream::Message m;
  m.headers.push_back({":message-type", HeaderType::String, 0, std::move(messageType)});
  for (auto& h : extra) m.headers.push_back(std::move(h));
  m.payload = std::move(payload);
  return aws::eventstream::Encode(m);
}

// Wraps a JSON payload as a normal service event, with the type in a header and not in the
// payload.
std::string Event(std::string type, const std::string& json) {
  return Frame("event",
               {{":event-type", HeaderType::String, 0, std::move(type)},
                {":content-type", HeaderType::String, 0, "application/json"}},
               json);
}

// Makes a successful response with one stream part per frame. An empty list gives a 200 answer
// that ends without a single event.
ScriptedResponse EventStreamAnswer(const std::vector<std::string>& frames) {
  ScriptedResponse r;
  r.status = 200;
  r.headers.Set("Content-Type", "application/vnd.amazon.eventstream");
  for (const auto& f : frames) r.stream.push_back(StreamPart{.data = f});
  return r;
}

// A full answer with text, a tool call and more text. The tool's JSON is split in the middle of
// the file name, the reasoning delta should be ignored, and the usage arrives after messageStop.
// Other tests depend on the order: the conformance test removes frames by index.
std::vector<std::string> TextToolTextFrames() {
  return {
      Event("messageStart", R"({"role":"assistant"})"),
      Event("contentBlockDelta", R"({"contentBlockIndex":0,"delta":{"text":"Hel"}})"),
      Event("contentBlockDelta", R"({"contentBlockIndex":0,"delta":{"text":"lo"}})"),
      Event("contentBlockStop", R"({"contentBlockIndex":0})"),
      Event(
          "contentBlockStart",
          R"({"contentBlockIndex":1,"start":{"toolUse":{"toolUseId":"t1","name":"write_file"}}})"),
      Event("contentBlockDelta",
            R"({"contentBlockIndex":1,"delta":{"toolUse":{"input":"{\"path\":\"a.t"}}})"),
      Event("contentBlockDelta",
            R"({"contentBlockIndex":1,"delta":{"toolUse":{"input":"xt\",\"content\":\"x\"}"}}})"),
      Event("contentBlockStop", R"({"contentBlockIndex":1})"),
      Event("contentBlockDelta",
            R"({"contentBlockIndex":2,"delta":{"reasoningContent":{"text":"r"}}})"),
      Event("contentBlockDelta", R"({"contentBlockIndex":2,"delta":{"text":" again"}})"),
      Event("messageStop", R"({"stopReason":"tool_use"})"),
      Event("metadata",
            R"({"usage":{"inputTokens":11,"outputTokens":7},"metrics":{"latencyMs":5}})"),
  };
}

// The smallest whole answer: one piece of text and the closing event.
std::vector<std::string> ShortAnswer() {
  return {Event("contentBlockDelta", R"({"delta":{"text":"x"}})"),
          Event("messageStop", R"({"stopReason":"end_turn"})")};
}

// Gives each test its own server, home directory and environment map. Tests must change env_
// before making an adapter, because New loads its configuration once.
class BedrockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Start();
    // mkdtemp writes the final name into this buffer, so it has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/bedrock_test_XXXXXX";
    home_ = mkdtemp(tmpl);
    // Turning off instance metadata keeps the credential lookup away from the network, and the key
    // pair lets requests be signed by default.
    env_ = {{"HOME", home_},
            {"AWS_EC2_METADATA_DISABLED", "true"},
            {"AWS_ACCESS_KEY_ID", "AKIDTEST"},
            {"AWS_SECRET_ACCESS_KEY", "SECRETTEST"}};
  }
  void TearDown() override {
    server_.Stop();
    fs::remove_all(home_);
  }
  // Passing false leaves the endpoint empty, so that New has to find it through the environment,
  // the profile or the region.
  Options Opts(bool endpoint = true) {
    Options o;
    // One attempt makes a scripted failure surface at once, without retry waits.
    o.maxAttempts = 1;
    if (endpoint) o.endpoint = server_.Url();
    // Looks names up in env_ at the moment of the call. A name mapped to an empty string is
    // returned as set but empty, which is different from a missing name.
    o.aws.env = [this](std::string_view n) -> std::optional<std::string> {
      auto it = env_.find(std::string(n));
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    return o;
  }
  // Returns null after recording a test failure, so tests that expect New to fail call it
  // directly.
  std::shared_ptr<Bedrock> Make(Config cfg = {}, bool endpoint = true) {
    cfg.Type = "bedrock";
    auto b = Bedrock::New(cfg, Opts(endpoint));
    EXPECT_TRUE(b) << (b ? "" : b.error().Text());
    return b ? *b : nullptr;
  }
  // The model ID is escaped as it is in the request path: the colon in "v1:0" becomes "%3A".
  static std::string StreamPath(std::string_view model = kDefaultModelID) {
    return "/model/" + aws::UriEscape(model) + "/converse-stream";
  }
  std::vector<Message> Hello() { return {Message{.Role = "user", .Content = "hi"}}; }

  HttpServer server_;
  std::string home_;
  std::map<std::string, std::string> env_;
};

// Turns the event types into a compact string of numbers. In the sequences below, 0 and 10 are the
// inference start and end; 4, 5 and 6 are message start, delta and end; 7 and 8 are tool stream
// start and arguments; 9 is the finished tool call. A final error adds ",error".
std::string Kinds(const CollectedStream& s) {
  std::string out;
  for (const auto& e : s.events) out += (out.empty() ? "" : ",") + std::to_string(e.Type);
  if (s.error) out += ",error";
  return out;
}

TEST_F(BedrockTest, StreamTextToolText) {
  server_.Enqueue("POST", StreamPath(), EventStreamAnswer(TextToolTextFrames()));
  auto b = Make();
  ASSERT_TRUE(b);
  auto got = CollectStream(b->StreamInference(base::Context::Background(), Hello(), {}));
  ASSERT_FALSE(got.error) << got.error->Text();
  // "Hel" and "lo" give the two 5s. The 6 comes with the tool's start and not with the text
  // block's own stop. After the tool call, the reasoning delta leaves no trace and " again" opens
  // a second message.
  EXPECT_EQ(Kinds(got), "0,4,5,5,6,7,8,9,4,5,6,10");
  ASSERT_EQ(got.events.size(), 12u);
  EXPECT_EQ(got.events[0].Inference->ModelID, kDefaultModelID);
  // Text before the tool call is closed by the tool-use start.
  EXPECT_EQ(got.events[4].Message->Text, "Hello");
  EXPECT_EQ(got.events[5].ToolStream->ID, "t1");
  // The first fragment ends inside "a.t", so the path is reported once, after the second fragment
  // completes it.
  EXPECT_EQ(got.events[6].ToolStream->Args->dump(), R"({"path":"a.txt"})");
  EXPECT_EQ(got.events[7].Tool->Name, "write_file");
  // The finished call carries the whole arguments, joined from both fragments, where the preview
  // had only the path.
  EXPECT_EQ(got.events[7].Tool->Args.dump(), R"({"path":"a.txt","content":"x"})");
  // The message text accumulates over the whole stream.
  EXPECT_EQ(got.events[9].Message->Text, "Hello again");
  EXPECT_EQ(*got.events[9].Message->Delta, " again");
  EXPECT_EQ(got.events[10].Message->Text, "Hello again");
  EXPECT_EQ(got.events[11].Inference->InputTokens, 11u);
  EXPECT_EQ(got.events[11].Inference->OutputTokens, 7u);
  EXPECT_EQ(got.events[11].Inference->ModelID, kDefaultModelID);

  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/model/anthropic.claude-opus-4-6-20250626-v1%3A0/converse-stream");
  std::string auth = reqs[0].Header("authorization").value_or("");
  EXPECT_TRUE(auth.starts_with("AWS4-HMAC-SHA256 Credential=AKIDTEST/")) << auth;
  // The credential scope names the region used for signing, here the default one.
  EXPECT_NE(auth.find("/us-east-1/bedrock/aws4_request"), std::string::npos) << auth;
  auto body = base::Parse(reqs[0].body);
  ASSERT_TRUE(body);
  // Nothing was configured, so the adapter's own default limit is sent, and the empty tool list
  // leaves toolConfig out.
  EXPECT_EQ((*body)["inferenceConfig"]["maxTokens"], 16384);
  EXPECT_FALSE(body->contains("toolConfig"));
}

// Sends usage three times, the second time without a usage object, around one tool call with
// broken arguments and one with none. Neither call may end the stream with an error.
TEST_F(BedrockTest, UsageAndBadToolArguments) {
  server_.Enqueue(
      "POST", StreamPath(),
      EventStreamAnswer({
          Event("metadata", R"({"usage":{"inputTokens":5,"outputTokens":9}})"),
          Event("metadata", R"({"metrics":{}})"),
          Event("contentBlockStart", R"({"start":{"toolUse":{"toolUseId":"a","name":"shell"}}})"),
          Event("contentBlockDelta", R"({"delta":{"toolUse":{"input":"{not json"}}})"),
          Event("contentBlockStop", R"({})"),
          Event("contentBlockStart", R"({"start":{"toolUse":{"toolUseId":"b","name":"noargs"}}})"),
          Event("contentBlockStop", R"({})"),
          Event("messageStop", R"({"stopReason":"tool_use"})"),
          Event("metadata", R"({"usage":{"inputTokens":3}})"),
      }));
  auto b = Make();
  auto got = CollectStream(b->StreamInference(base::Context::Background(), Hello(), {}));
  ASSERT_FALSE(got.error) << got.error->Text();
  // There is no 4 or 6 because no text arrives, and no 8 because no path preview was produced.
  EXPECT_EQ(Kinds(got), "0,7,9,7,9,10");
  EXPECT_TRUE(got.events[2].Tool->Args.is_null());
  EXPECT_EQ(got.events[2].Tool->ID, "a");
  // The second tool got no input delta at all, so nothing was left over from the first tool's
  // broken text.
  EXPECT_TRUE(got.events[4].Tool->Args.is_null());
  // Usage without outputTokens sets it to 0; metadata without usage changed nothing.
  EXPECT_EQ(got.events[5].Inference->InputTokens, 3u);
  EXPECT_EQ(got.events[5].Inference->OutputTokens, 0u);
}

// Each case is answered with status 200, so the failure has to come from reading the stream. All
// must end in an error and none may report a finished inference.
TEST_F(BedrockTest, BrokenStreamsEndWithOneError) {
  std::string good = Event("contentBlockDelta", R"({"delta":{"text":"x"}})");
  // Inverts the lowest bit of one byte in a copy of the good frame and leaves its length
  // unchanged.
  auto flip = [&](size_t pos) {
    std::string f = good;
    f[pos] ^= 0x01;
    return f;
  };
  std::string headerPastEnd = good;
  // Offset 12 is the first byte after the 12-byte prelude. The change also breaks the message
  // checksum, so the case expects the checksum error and not a header error.
  headerPastEnd[12] = '\x7f';  // first header name length runs past the headers
  struct Case {
    const char* name;
    std::vector<std::string> frames;
    const char* want;
  };
  // The positions follow the frame layout: 7 bytes are fewer than the 12 of a prelude, byte 9 lies
  // in the prelude checksum at bytes 8 to 11, and the second-to-last byte lies in the message
  // checksum, the last 4 bytes.
  std::vector<Case> cases = {
      {"ends between events before messageStop", {good}, "stream ended before completion"},
      {"empty event stream", {}, "stream ended before completion"},
      {"short prelude", {good, good.substr(0, 7)}, "truncated"},
      {"cut inside a message", {good, good.substr(0, good.size() - 3)}, "truncated"},
      {"bad prelude crc", {flip(9)}, "prelude checksum"},
      {"bad message crc", {good, flip(good.size() - 2)}, "message checksum"},
      {"header length past the end", {headerPastEnd}, "checksum"},
      {"bad JSON payload", {Event("contentBlockDelta", "{\"delta\":")}, "invalid JSON payload"},
      {"payload not an object", {Event("metadata", "[1]")}, "invalid JSON payload"},
      {"exception message",
       {good,
        Frame("exception", {{":exception-type", HeaderType::String, 0, "throttlingException"}},
              R"({"message":"slow down"})")},
       "throttlingException: slow down"},
      {"validation exception without JSON",
       {Frame("exception", {{":exception-type", HeaderType::String, 0, "validationException"}},
              "oops")},
       "validationException"},
      {"error message",
       {Frame("error",
              {{":error-code", HeaderType::String, 0, "InternalFailure"},
               {":error-message", HeaderType::String, 0, "boom"}},
              "")},
       "InternalFailure: boom"},
      {"unknown message type", {Frame("weird", {}, "{}")}, "unknown event-stream message type"},
      {"event without a type", {Frame("event", {}, "{}")}, "without :event-type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Enqueue("POST", StreamPath(), EventStreamAnswer(c.frames));
    auto b = Make();
    auto got = CollectStream(b->StreamInference(base::Context::Background(), Hello(), {}));
    ASSERT_TRUE(got.error) << Kinds(got);
    // This prefix shows that the request was accepted; a refused one would say "bedrock converse:
    // ".
    EXPECT_TRUE(got.error->Text().starts_with("bedrock stream: ")) << got.error->Text();
    EXPECT_NE(got.error->Text().find(c.want), std::string::npos) << got.error->Text();
    for (const auto& e : got.events) EXPECT_NE(e.Type, KindInferenceEnd);
  }
  // A header that really is cut off, with checksums made right, fails the header walk.
  std::string raw = "\x05:mess";
  // Starts as an empty prelude of 12 bytes. The header bytes to follow are 6 long: a name length
  // of 5 and the five characters ":mess". They stop where the value's type should come.
  std::string frame(12, '\0');
  // Writes a 32-bit number with the high byte first, as the frame format has it, so 22 becomes 00
  // 00 00 16 in hex.
  auto put = [&](std::string& s, size_t pos, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[pos + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
  };
  // The total length counts the whole frame, checksums included: 12 + 6 + 4 = 22.
  put(frame, 0, static_cast<uint32_t>(12 + raw.size() + 4));
  put(frame, 4, static_cast<uint32_t>(raw.size()));
  // Covers the first 8 bytes, so both lengths must already be in place.
  put(frame, 8, base::Crc32(std::string_view(frame).substr(0, 8)));
  frame += raw + std::string(4, '\0');
  // Covers everything before the last 4 bytes, including the prelude checksum, and so has to be
  // written last.
  put(frame, frame.size() - 4, base::Crc32(std::string_view(frame).substr(0, frame.size() - 4)));
  server_.Enqueue("POST", StreamPath(), EventStreamAnswer({frame}));
  auto got = CollectStream(Make()->StreamInference(base::Context::Background(), Hello(), {}));
  ASSERT_TRUE(got.error);
  EXPECT_NE(got.error->Text().find("past the end"), std::string::npos) << got.error->Text();
}

// A request refused with an HTTP error still gives the start event first, then one error that
// carries the service's message and status.
TEST_F(BedrockTest, RefusedRequest) {
  ScriptedResponse r = ScriptedResponse::Json(400, R"({"message":"The model is unknown"})");
  // The header has a suffix after the error name; the expected text below keeps only the part
  // before the colon.
  r.headers.Set("x-amzn-ErrorType", "ValidationException:http://internal.amazon.com/coral/x/");
  server_.Enqueue("POST", StreamPath(), r);
  auto got = CollectStream(Make()->StreamInference(base::Context::Background(), Hello(), {}));
  EXPECT_EQ(Kinds(got), "0,error");
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->Text(), "bedrock converse: ValidationException: The model is unknown");
  EXPECT_EQ(got.error->HttpStatus(), 400);
  // The secret key must not leak into a message that may be logged or shown.
  EXPECT_EQ(got.error->Text().find("SECRETTEST"), std::string::npos);
}

// The first answer is a 429 and the second a full stream. The consumer should see only the second.
TEST_F(BedrockTest, ThrottlingIsRetried) {
  base::FakeClock clock;
  ScriptedResponse throttled = ScriptedResponse::Json(429, R"({"message":"Too many requests"})");
  throttled.headers.Set("x-amzn-ErrorType", "ThrottlingException");
  server_.Enqueue("POST", StreamPath(), throttled);
  server_.Enqueue("POST", StreamPath(), EventStreamAnswer(TextToolTextFrames()));
  Options o = Opts();
  // Raises the fixture's single attempt, since a retry needs at least two.
  o.maxAttempts = 3;
  o.clock = &clock;
  auto b = Bedrock::New(Config{.Type = "bedrock"}, o);
  ASSERT_TRUE(b);
  // CollectStream blocks this thread while the client waits on the fake clock, so a second thread
  // has to move the time forward.
  std::thread advancer([&] {
    if (clock.BlockUntil(1)) clock.Advance(std::chrono::seconds(30));
  });
  auto got = CollectStream((*b)->StreamInference(base::Context::Background(), Hello(), {}));
  // The thread uses the local clock by reference, and destroying a thread that has not been joined
  // would end the process.
  advancer.join();
  EXPECT_FALSE(got.error) << got.error->Text();
  EXPECT_EQ(server_.RequestCount(), 2u);
}

// The region comes from the provider settings or the built-in default, even when the environment
// names another one.
TEST_F(BedrockTest, RegionAndModelDefaults) {
  env_["AWS_REGION"] = "eu-west-1";
  env_["AWS_DEFAULT_REGION"] = "eu-west-2";
  // Without a test endpoint, the URL built from the region can be checked. No request is sent to
  // it.
  auto b = Make({}, /*endpoint=*/false);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Region(), "us-east-1");
  EXPECT_EQ(b->Endpoint(), "https://bedrock-runtime.us-east-1.amazonaws.com");
  EXPECT_EQ(b->ModelID(), "anthropic.claude-opus-4-6-20250626-v1:0");
  EXPECT_EQ(b->Name(), "bedrock");
  EXPECT_GT(b->MaxContextTokens(), 0);

  auto named = Make({.ModelID = "amazon.nova-pro-v1:0", .Region = "ap-northeast-1"}, false);
  EXPECT_EQ(named->Region(), "ap-northeast-1");
  EXPECT_EQ(named->Endpoint(), "https://bedrock-runtime.ap-northeast-1.amazonaws.com");
  EXPECT_EQ(named->ModelID(), "amazon.nova-pro-v1:0");

  // The standard endpoint setting points the client elsewhere (here: the scripted server).
  env_["AWS_ENDPOINT_URL_BEDROCK_RUNTIME"] = server_.Url();
  server_.Enqueue("POST", StreamPath("amazon.nova-pro-v1:0"), EventStreamAnswer(ShortAnswer()));
  // A new adapter is needed because the endpoint is settled in New; the ones made above keep
  // theirs.
  auto viaEnv = Make({.ModelID = "amazon.nova-pro-v1:0", .Region = "ap-northeast-1"}, false);
  auto got = CollectStream(viaEnv->StreamInference(base::Context::Background(), Hello(), {}));
  EXPECT_FALSE(got.error) << got.error->Text();
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The request goes to the local server but is still signed for the configured region, which
  // shows that the region is not taken from the host name.
  EXPECT_NE(reqs[0].Header("authorization")->find("/ap-northeast-1/bedrock/"), std::string::npos);
}

// Checks which key signs the request for each source, using the access key ID in the authorization
// header as the evidence.
TEST_F(BedrockTest, CredentialSources) {
  std::string creds = home_ + "/creds";
  ASSERT_TRUE(base::WriteFile(creds,
                              "[team]\naws_access_key_id = PROFILEKEY\n"
                              "aws_secret_access_key = PROFILESECRET\n",
                              0600));
  // Stands in for an external credential program: it prints the JSON answer on standard output and
  // needs mode 0755 to be run.
  std::string script = home_ + "/proc.sh";
  ASSERT_TRUE(
      base::WriteFile(script,
                      "#!/bin/sh\necho '{\"Version\":1,\"AccessKeyId\":\"PROCKEY\","
                      "\"SecretAccessKey\":\"PROCSECRET\",\"SessionToken\":\"PROCTOKEN\"}'\n",
                      0755));
  std::string config = home_ + "/config";
  ASSERT_TRUE(
      base::WriteFile(config, "[profile proc]\ncredential_process = " + script + "\n", 0600));
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string wantKey;
    std::string wantToken;
  };
  // A case can only add or replace variables, so it blanks AWS_ACCESS_KEY_ID to make the fixture's
  // key pair incomplete and let the lookup move on to the profile.
  std::vector<Case> cases = {
      {"environment", {}, "AKIDTEST", ""},
      {"shared credentials file, named profile",
       {{"AWS_ACCESS_KEY_ID", ""}, {"AWS_SHARED_CREDENTIALS_FILE", creds}, {"AWS_PROFILE", "team"}},
       "PROFILEKEY",
       ""},
      {"credential_process",
       {{"AWS_ACCESS_KEY_ID", ""}, {"AWS_CONFIG_FILE", config}, {"AWS_PROFILE", "proc"}},
       "PROCKEY",
       "PROCTOKEN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restored at the end of the loop, so that one case's profile does not reach the next.
    auto saved = env_;
    for (const auto& [k, v] : c.env) env_[k] = v;
    server_.Enqueue("POST", StreamPath(), EventStreamAnswer(ShortAnswer()));
    // The server keeps the requests of earlier cases, so the check is for exactly one more than
    // before.
    size_t before = server_.RequestCount();
    auto got = CollectStream(Make()->StreamInference(base::Context::Background(), Hello(), {}));
    EXPECT_FALSE(got.error) << got.error->Text();
    auto reqs = server_.Requests();
    ASSERT_EQ(reqs.size(), before + 1);
    std::string auth = reqs.back().Header("authorization").value_or("");
    EXPECT_TRUE(auth.starts_with("AWS4-HMAC-SHA256 Credential=" + c.wantKey + "/")) << auth;
    // Only the credential program supplies a session token. For the other sources the header is
    // missing or empty, and both read as an empty string here.
    EXPECT_EQ(reqs.back().Header("x-amz-security-token").value_or(""), c.wantToken);
    env_ = saved;
  }
  // A named profile that does not exist stops the adapter from being made.
  env_["AWS_PROFILE"] = "nope";
  // Calls New directly because Make would record the expected failure as a test error.
  auto bad = Bedrock::New(Config{.Type = "bedrock"}, Opts());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "loading AWS config: failed to get shared config profile, nope");
  // Without any credential source the request fails, and the failure says why.
  env_ = {{"HOME", home_}, {"AWS_EC2_METADATA_DISABLED", "true"}};
  // Making the adapter still succeeds, since credentials are fetched when a request needs them.
  // The error therefore carries the request's prefix and not the one for loading the
  // configuration.
  auto got = CollectStream(Make()->StreamInference(base::Context::Background(), Hello(), {}));
  ASSERT_TRUE(got.error);
  EXPECT_NE(got.error->Text().find("bedrock converse: retrieving AWS credentials"),
            std::string::npos)
      << got.error->Text();
}

// Checks the request body directly, without sending it. Comparing dumped text also fixes the order
// of the keys, which follows the order of insertion.
TEST_F(BedrockTest, ConverseInput) {
  // 0.5 and 0.25 are exact in a float, so narrowing them leaves the expected text unchanged.
  Config cfg{.MaxTokens = 1000, .Temperature = 0.5, .TopP = 0.25};
  auto b = Make(cfg);
  std::vector<Message> msgs = {
      {.Role = "system", .Content = "first system"},
      {.Role = "system", .Content = "second system"},
      {.Role = "user",
       .Content = "ignored when parts exist",
       .Parts =
           std::vector<ContentPart>{
               {.Type = "text", .Text = "look"},
               {.Type = "image_base64",
                .ImageURL = base::Base64Encode("PNGDATA"),
                .MediaType = "image/png"},
               {.Type = "image_url", .ImageURL = "https://example.com/x.png"},
               {.Type = "image_base64", .ImageURL = "!!not base64", .MediaType = "jpeg"}}},
      {.Role = "assistant",
       .Content = "",
       .ToolCalls = std::vector<ToolCallResult>{{"c1", "read_file", R"({"path":"a"})"},
                                                {"c2", "shell", "not json"}}},
      {.Role = "tool", .Content = "file body", .ToolCallID = "c1"},
      {.Role = "tool", .Content = "shell out", .ToolCallID = "c2"},
      {.Role = "user", .Content = "thanks"},
      {.Role = "other", .Content = "dropped"},
  };
  std::vector<ToolDef> tools = {
      {.Name = "read_file", .Description = "Reads", .Parameters = {{"type", "object"}, {"x", 1}}}};
  ConverseInput in = b->buildConverseInput(msgs, tools);
  EXPECT_EQ(in.modelId, kDefaultModelID);
  const base::Json& body = in.body;
  EXPECT_EQ(body["system"].dump(), R"([{"text":"second system"}])");
  // Of the eight messages, the two system ones move out of the list and the one with an unknown
  // role is dropped, which leaves five.
  ASSERT_EQ(body["messages"].size(), 5u);
  // The image_url part disappears, the text that is not base64 becomes an image with empty bytes,
  // and the format "jpeg" stays as given.
  EXPECT_EQ(
      body["messages"][0].dump(),
      R"({"role":"user","content":[{"text":"look"},{"image":{"format":"png","source":{"bytes":")" +
          base::Base64Encode("PNGDATA") +
          R"("}}},{"image":{"format":"jpeg","source":{"bytes":""}}}]})");
  // The second call's arguments, "not json", turn into a null input, and the call keeps its place
  // next to the valid one.
  EXPECT_EQ(
      body["messages"][1].dump(),
      R"({"role":"assistant","content":[{"text":""},{"toolUse":{"toolUseId":"c1","name":"read_file","input":{"path":"a"}}},{"toolUse":{"toolUseId":"c2","name":"shell","input":null}}]})");
  EXPECT_EQ(
      body["messages"][2].dump(),
      R"({"role":"user","content":[{"toolResult":{"toolUseId":"c1","content":[{"text":"file body"}]}}]})");
  EXPECT_EQ(body["messages"][3]["content"][0]["toolResult"]["toolUseId"], "c2");
  EXPECT_EQ(body["messages"][4].dump(), R"({"role":"user","content":[{"text":"thanks"}]})");
  EXPECT_EQ(body["inferenceConfig"].dump(), R"({"maxTokens":1000,"temperature":0.5,"topP":0.25})");
  EXPECT_EQ(
      body["toolConfig"].dump(),
      R"({"tools":[{"toolSpec":{"name":"read_file","description":"Reads","inputSchema":{"json":{"type":"object","x":1}}}}]})");
}

// Covers an answer with text, an answer without a message, and a refused request.
TEST_F(BedrockTest, Summarize) {
  server_.Enqueue("POST", "/model/" + aws::UriEscape(kDefaultModelID) + "/converse",
                  ScriptedResponse::Json(200, R"({"output":{"message":{"role":"assistant",
                    "content":[{"text":"Short "},{"image":{}},{"text":"summary."}]}},
                    "stopReason":"end_turn"})"));
  // This answer is well-formed JSON but has no message, which Summarize reports as an empty
  // summary and not as an error.
  server_.Enqueue("POST", "/model/" + aws::UriEscape(kDefaultModelID) + "/converse",
                  ScriptedResponse::Json(200, R"({"output":{}})"));
  auto b = Make();
  auto s = b->Summarize(base::Context::Background(), "long text", 0);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(*s, "Short summary.");
  auto body = base::Parse(server_.Requests()[0].body);
  // The limit of 0 passed above appears as 8192; the next call's 100 is sent unchanged.
  EXPECT_EQ(
      body->dump(),
      R"({"messages":[{"role":"user","content":[{"text":"long text"}]}],"inferenceConfig":{"maxTokens":8192}})");
  auto empty = b->Summarize(base::Context::Background(), "x", 100);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
  EXPECT_EQ((*base::Parse(server_.Requests()[1].body))["inferenceConfig"]["maxTokens"], 100);
  server_.Enqueue("POST", "/model/" + aws::UriEscape(kDefaultModelID) + "/converse",
                  ScriptedResponse::Json(403, R"({"message":"denied"})"));
  auto failed = b->Summarize(base::Context::Background(), "x", 0);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Text().starts_with("bedrock summarize: ")) << failed.error().Text();
}

TEST_F(BedrockTest, Conformance) {
  // One text run and a tool call: the check expects each text run to start empty, while this
  // adapter's message text runs on across a tool call (the stream test above covers that).
  std::vector<std::string> answer = TextToolTextFrames();
  // Removes frames 8 and 9, the reasoning delta and the text " again", so that the tool call is
  // followed directly by messageStop.
  answer.erase(answer.begin() + 8, answer.begin() + 10);
  // The failure comes after some text has arrived, so the checks see a stream that breaks midway
  // and not a refused request.
  std::vector<std::string> broken = {
      Event("contentBlockDelta", R"({"delta":{"text":"x"}})"),
      Frame("exception", {{":exception-type", HeaderType::String, 0, "modelStreamErrorException"}},
            R"({"message":"broken"})")};
  // Atomic because the test's callbacks set it while the server's handler reads it.
  std::atomic<bool> fail{false};
  // A standing handler instead of a queue, because the shared checks decide how many requests are
  // made.
  server_.On("POST", StreamPath(), [&](const testsupport::RecordedRequest&) {
    return EventStreamAnswer(fail ? broken : answer);
  });
  conformance::Setup setup;
  setup.scriptAnswer = [&] { fail = false; };
  setup.scriptFailure = [&] { fail = true; };
  setup.newProvider = [&] { return std::static_pointer_cast<Provider>(Make()); };
  setup.requestCount = [&] { return server_.RequestCount(); };
  conformance::CheckStream(setup);
}

// Four streams share one adapter. Text or tool arguments leaking from one stream to another, or a
// lost event, would change the sequence of at least one.
TEST_F(BedrockTest, ConcurrentStreams) {
  auto b = Make();
  server_.On("POST", StreamPath(), [](const testsupport::RecordedRequest&) {
    return EventStreamAnswer(TextToolTextFrames());
  });
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      auto got = CollectStream(b->StreamInference(base::Context::Background(), Hello(), {}));
      // The threads only count successes, and the single expectation runs after all of them have
      // joined.
      if (!got.error && Kinds(got) == "0,4,5,5,6,7,8,9,4,5,6,10") ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 4);
}

// Makes the adapter by its type name through the registry. No options can be passed on that path,
// so the process environment is changed instead and put back by hand.
TEST(BedrockRegistry, RegisterMakesTheFactory) {
  // The registry is shared by the whole process, so it is cleared before and after to keep the
  // tests independent of their order.
  ResetRegistryForTesting();
  Register();
  auto names = RegisteredNames();
  EXPECT_NE(std::find(names.begin(), names.end(), "bedrock"), names.end());
  ::setenv("AWS_EC2_METADATA_DISABLED", "true", 1);
  ::setenv("AWS_PROFILE", "lumect-test-profile-that-does-not-exist", 1);
  ::setenv("AWS_CONFIG_FILE", "/nonexistent/config", 1);
  ::setenv("AWS_SHARED_CREDENTIALS_FILE", "/nonexistent/credentials", 1);
  // The profile does not exist, so loading must fail, and the unchanged prefix shows that the
  // factory passes the error of New through.
  auto p = provider::New(Config{.Type = "bedrock"});
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().Text().starts_with("loading AWS config: ")) << p.error().Text();
  ::unsetenv("AWS_PROFILE");
  // With the profile name gone, the missing configuration files are no obstacle, and no
  // credentials are needed because no request is sent.
  auto ok = provider::New(Config{.Type = "bedrock"});
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ((*ok)->Name(), "bedrock");
  for (const char* name :
       {"AWS_EC2_METADATA_DISABLED", "AWS_CONFIG_FILE", "AWS_SHARED_CREDENTIALS_FILE"}) {
    ::unsetenv(name);
  }
  ResetRegistryForTesting();
}

}  // namespace
}  // namespace lumect::provider::bedrock
