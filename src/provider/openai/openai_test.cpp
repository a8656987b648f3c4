// Construction, registration, base URLs and the request body.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "provider/openai/test_helpers.h"
#include "provider/registry.h"
#include "tests/support/scoped_env.h"

namespace lumect::provider::openai {
namespace {

using testing::DeltaChunk;
using testing::kChatPath;
using testing::SseChunks;
using testsupport::ScriptedResponse;

TEST(NormalizeURLTest, VersionSuffixes) {
  struct Case {
    std::string in, want;
  };
  // "v1beta" has letters after its digit and "v" has no digit, so neither counts as a version and
  // both get "/v1". An empty URL stays empty, and "/" becomes empty once its slash is gone, so
  // neither turns into a bare "/v1".
  for (const auto& c : std::vector<Case>{
           {"http://localhost:8000", "http://localhost:8000/v1"},
           {"http://localhost:8000/", "http://localhost:8000/v1"},
           {"https://gitlab.example/api/v4/", "https://gitlab.example/api/v4"},
           {"https://x.example/v1beta", "https://x.example/v1beta/v1"},
           {"https://x.example/openai/v", "https://x.example/openai/v/v1"},
           {"https://api.example/v2", "https://api.example/v2"},
           {"", ""},
           {"/", ""},
       }) {
    EXPECT_EQ(normalizeURL(c.in), c.want) << c.in;
  }
  EXPECT_FALSE(hasVersionSuffix("v1"));  // no "/" at all
  EXPECT_TRUE(hasVersionSuffix("/v10"));
  EXPECT_FALSE(hasVersionSuffix("/v1a"));
}

// Discovery is off so that no background thread can replace the window size while the assertions
// run; the size and its source "static" are then the ones the adapter starts with.
TEST(AdapterTest, DefaultsAndProfile) {
  Config cfg;
  cfg.Type = "openai";
  cfg.ModelID = "gpt-4o-mini";
  auto a = OpenAI::New(cfg, Options{.discoverContext = false});
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)->BaseURL(), "https://api.openai.com/v1");
  EXPECT_EQ((*a)->Name(), "openai");
  EXPECT_EQ((*a)->MaxContextTokens(), 128000);
  EXPECT_EQ((*a)->ModelProfile().ProviderID, "openai");
  EXPECT_EQ((*a)->ModelProfile().Sources.at("context_window"), "static");
}

// The registry outlives a single test, so it is emptied before and after: leftovers of an earlier
// test cannot answer the lookup, and what is registered here does not reach a later one.
TEST(AdapterTest, RegistersUnderOpenAI) {
  ResetRegistryForTesting();
  Register();
  RegisterPresets();
  Config cfg;
  cfg.Type = "deepseek";
  auto p = New(cfg);
  ASSERT_TRUE(p) << p.error().Text();
  // Name() is a constant of the adapter class, so a provider made from the type "deepseek" still
  // answers "openai". The cast below is needed for ModelID() and BaseURL(), which OpenAI declares
  // itself.
  EXPECT_EQ((*p)->Name(), "openai");
  auto* adapter = dynamic_cast<OpenAI*>(p->get());
  ASSERT_NE(adapter, nullptr);
  // The config named just a type, so the model and the address must both have come from the
  // preset.
  EXPECT_EQ(adapter->ModelID(), "deepseek-chat");
  EXPECT_EQ(adapter->BaseURL(), "https://api.deepseek.com/v1");
  ResetRegistryForTesting();
}

// The comparison is on marshalled text, so key order counts as well: kwargs given as b, a are
// expected back as a, b.
TEST(RequestBodyTest, ExtraFieldsAndThinking) {
  struct Case {
    const char* name;
    std::optional<bool> thinking;
    std::map<std::string, base::Json> extra;
    std::string want;
  };
  // A set switch writes both "thinking" and "enable_thinking", but a key the user already gave
  // wins: with the switch false and enable_thinking true in extra_body, just "thinking":false is
  // added. A kwargs value such as "x" cannot take keys, so an object replaces it. With the switch
  // unset neither key appears, and with no extra fields the result is {} rather than null.
  std::vector<Case> cases = {
      {"thinking unset sends extra_body unchanged",
       std::nullopt,
       {{"top_k_hint", 5}, {"chat_template_kwargs", base::Json{{"b", 1}, {"a", 2}}}},
       R"({"chat_template_kwargs":{"a":2,"b":1},"top_k_hint":5})"},
      {"thinking false keeps an explicit enable_thinking",
       false,
       {{"chat_template_kwargs", base::Json{{"enable_thinking", true}}}},
       R"({"chat_template_kwargs":{"enable_thinking":true,"thinking":false}})"},
      {"a kwargs value that is not an object is replaced",
       true,
       {{"chat_template_kwargs", "x"}},
       R"({"chat_template_kwargs":{"enable_thinking":true,"thinking":true}})"},
      {"nothing at all", std::nullopt, {}, "{}"},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.EnableThinking = c.thinking;
    cfg.ExtraBody = c.extra;
    auto a = OpenAI::New(cfg, Options{.discoverContext = false});
    EXPECT_EQ(base::Marshal((*a)->extraFields()), c.want) << c.name;
  }
}

// Extra body fields are laid over the computed ones, so "override" beats the model id "m". TopK
// and Stop are set, yet the expected body holds neither of them. Without EnableMultiTools the body
// says parallel_tool_calls false; with it the field is left out instead of being sent as true.
TEST(RequestBodyTest, ParametersAndOverrides) {
  Config cfg;
  cfg.ModelID = "m";
  cfg.TopK = 40;
  cfg.Stop = {"END"};
  cfg.ExtraBody["model"] = "override";
  auto a = *OpenAI::New(cfg, Options{.discoverContext = false});
  EXPECT_EQ(base::Marshal(a->completionParams(base::Json::array(), base::Json::array())),
            R"({"messages":[],"model":"override","parallel_tool_calls":false,"tools":[]})");

  // A fresh adapter is built after these edits because each adapter holds its own copy of the
  // config. Clearing the extra fields lets the model id "m" through again.
  cfg.ExtraBody.clear();
  cfg.EnableMultiTools = true;
  // An explicit zero differs from an unset value: both zeros must reach the body, while the first
  // half, where neither was assigned, sends no such fields.
  cfg.MaxTokens = 0;
  cfg.Temperature = 0;
  a = *OpenAI::New(cfg, Options{.discoverContext = false});
  EXPECT_EQ(base::Marshal(a->completionParams(base::Json::array(), base::Json::array())),
            R"({"messages":[],"model":"m","max_completion_tokens":0,"temperature":0,"tools":[]})");
}

// Of a tool's schema just properties and required are carried over, under a type that is "object"
// even when the schema names none; additionalProperties and $schema are dropped. A missing
// properties or required becomes null.
TEST(RequestBodyTest, ToolDefinitions) {
  ToolDef noRequired{"glob", "", base::Json{{"type", "object"}, {"additionalProperties", false}}};
  // The number in the required list is filtered out and the strings keep their order, so
  // ["pattern", 3, "path"] is sent as ["pattern", "path"].
  ToolDef mixed{"grep", "Search files.",
                base::Json{{"properties", {{"pattern", {{"type", "string"}}}}},
                           {"required", base::Json::array({"pattern", 3, "path"})},
                           {"$schema", "x"}}};
  // A required value that is a string and not a list is treated like a missing one and gives null.
  ToolDef notList{"x", "d", base::Json{{"required", "pattern"}}};
  EXPECT_EQ(
      base::Marshal(formatTools({noRequired, mixed, notList})),
      R"([{"type":"function","function":{"name":"glob","description":"","parameters":{"type":"object","properties":null,"required":null}}},)"
      R"({"type":"function","function":{"name":"grep","description":"Search files.","parameters":{"type":"object","properties":{"pattern":{"type":"string"}},"required":["pattern","path"]}}},)"
      R"({"type":"function","function":{"name":"x","description":"d","parameters":{"type":"object","properties":null,"required":null}}}])");
}

// Parts, when there are some, replace Content altogether, and a part of an unhandled kind such as
// "video" is skipped without failing the message.
TEST(RequestBodyTest, MessagesDropUnknownRolesAndSendPartsOnly) {
  Message user = testing::UserMessage("ignored when parts exist");
  user.Parts = std::vector<ContentPart>{{"text", "look", "", ""},
                                        {"video", "", "v.mp4", ""},
                                        {"image_url", "", "https://img.example/a.png", ""}};
  Message dev;
  dev.Role = "developer";
  dev.Content = "never sent";
  // A parts list that exists but is empty counts as no parts, so the content "plain" is sent as a
  // string and not as an empty array.
  Message emptyParts = testing::UserMessage("plain");
  emptyParts.Parts = std::vector<ContentPart>{};
  EXPECT_EQ(
      base::Marshal(formatMessages({user, dev, emptyParts})),
      R"([{"role":"user","content":[{"type":"text","text":"look"},{"type":"image_url","image_url":{"url":"https://img.example/a.png"}}]},)"
      R"({"role":"user","content":"plain"}])");
}

// A file that cannot be opened reads as an empty string, so a missing stored copy shows up as a
// failed comparison. Binary mode keeps line ends as they are.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class RequestGoldenTest : public testing::ServerTest {};

// The whole body sent for a history holding every kind of message, against a stored copy.
// Regenerate with LUMECT_UPDATE_GOLDEN=1 after an intended change.
TEST_F(RequestGoldenTest, HistoryWithImagesToolCallsAndResults) {
  // The scripted answer is there to let the stream finish without an error; the request is what
  // gets compared.
  server_.Enqueue("POST", kChatPath, SseChunks({DeltaChunk(R"({"content":"ok"})")}));
  Config cfg = BaseConfig();
  cfg.ModelID = "gpt-4.1";
  cfg.MaxTokens = 4096;
  cfg.Temperature = 0.2;
  cfg.TopP = 0.95;
  cfg.EnableThinking = true;
  cfg.ExtraBody["reasoning_effort"] = "high";
  cfg.ExtraBody["provider"] = base::Json{{"zdr", true}, {"data_collection", "deny"}};

  Message system;
  system.Role = "system";
  system.Content = "You are a coding agent. Use <tools> & be brief.";
  Message user = testing::UserMessage("unused");
  user.Parts = std::vector<ContentPart>{
      {"text", "What is in this screenshot?", "", ""},
      {"image_base64", "", "iVBORw0KGgo=", "image/png"},
  };
  Message assistant;
  assistant.Role = "assistant";
  assistant.ToolCalls = std::vector<ToolCallResult>{
      {"call_1", "read_file", R"({"path":"main.go"})"},
      {"call_2", "bash", R"({"command":"ls -la"})"},
  };
  // Each result names the call it answers by id, so the two results pair with call_1 and call_2
  // above.
  Message result1;
  result1.Role = "tool";
  result1.ToolCallID = "call_1";
  result1.Content = "package main\n";
  Message result2;
  result2.Role = "tool";
  result2.ToolCallID = "call_2";
  result2.Content = "total 0";
  Message answer;
  answer.Role = "assistant";
  answer.Content = "The folder is empty.";
  answer.ResponseMetrics = ResponseMetrics{12, 340};

  ToolDef readFile{"read_file", "Read a file.",
                   base::Json{{"type", "object"},
                              {"properties",
                               {{"path", {{"type", "string"}}}, {"offset", {{"type", "integer"}}}}},
                              {"required", base::Json::array({"path"})}}};

  auto s = CollectStream(Adapter(cfg)->StreamInference(
      base::Context::Background(), {system, user, assistant, result1, result2, answer},
      {readFile}));
  ASSERT_FALSE(s.error) << s.error->Text();
  auto reqs = testing::RequestsTo(server_, kChatPath);
  ASSERT_EQ(reqs.size(), 1u);
  auto body = base::Parse(reqs[0].body);
  ASSERT_TRUE(body);
  // The body is parsed and printed again with indentation, so a mismatch shows up line by line
  // instead of in one long string.
  std::string got = base::MarshalIndent(*body) + "\n";
  std::string path = std::string(LUMECT_TESTDATA) + "/request_body.golden.json";
  // The temporary stream is closed at the end of its statement, before the file is read back
  // below, so an updating run compares against what it has just written.
  if (std::getenv("LUMECT_UPDATE_GOLDEN")) {
    std::ofstream(path, std::ios::binary) << got;
  }
  EXPECT_EQ(got, ReadFile(path));
}

class ClientTest : public testing::ServerTest {};

TEST_F(ClientTest, HeadersGzipAndCookies) {
  // The cookie is set by the first answer, so the second request is the earliest that can carry
  // it.
  auto first = ScriptedResponse::Json(200, R"({"choices":[{"message":{"content":"a"}}]})");
  first.headers.Add("Set-Cookie", "session=abc123; Path=/");
  server_.Enqueue("POST", kChatPath, first);
  server_.Enqueue("POST", kChatPath,
                  ScriptedResponse::Json(200, R"({"choices":[{"message":{"content":"b"}}]})"));
  ::setenv("OPENAI_ORG_ID", "org-42", 1);
  ::setenv("OPENAI_PROJECT_ID", "proj-7", 1);
  Config cfg = BaseConfig();
  cfg.APIKey = "";
  cfg.GzipRequests = true;
  // The adapter is built while the two variables are set, and they are removed before it sends
  // anything. The headers checked below therefore prove that the values are read at construction,
  // not per request.
  auto adapter = Adapter(cfg);
  ::unsetenv("OPENAI_ORG_ID");
  ::unsetenv("OPENAI_PROJECT_ID");
  ASSERT_TRUE(adapter->Summarize(base::Context::Background(), "one", 0));
  ASSERT_TRUE(adapter->Summarize(base::Context::Background(), "two", 0));

  auto reqs = testing::RequestsTo(server_, kChatPath);
  ASSERT_EQ(reqs.size(), 2u);
  // An empty key sends no empty bearer token.
  EXPECT_EQ(reqs[0].Header("Authorization").value_or("<none>"), "<none>");
  EXPECT_EQ(reqs[0].Header("OpenAI-Organization").value_or(""), "org-42");
  EXPECT_EQ(reqs[0].Header("OpenAI-Project").value_or(""), "proj-7");
  EXPECT_EQ(reqs[0].Header("Content-Encoding").value_or(""), "gzip");
  // rawBody holds the bytes as they travelled and body the unpacked text, so a difference shows
  // that compression really took place and was not just announced in the header.
  EXPECT_NE(reqs[0].rawBody, reqs[0].body);
  EXPECT_EQ((*base::Parse(reqs[0].body))["messages"][0]["content"], "one");
  EXPECT_FALSE(reqs[0].Header("Cookie").has_value());
  // Just the name and value go back to the server; the Path attribute stays behind.
  EXPECT_EQ(reqs[1].Header("Cookie").value_or(""), "session=abc123");

  // Without the switch, bodies go uncompressed.
  auto plain = Adapter(BaseConfig());
  ASSERT_TRUE(plain->Summarize(base::Context::Background(), "three", 0));
  reqs = testing::RequestsTo(server_, kChatPath);
  EXPECT_FALSE(reqs.back().Header("Content-Encoding").has_value());
  EXPECT_FALSE(reqs.back().Header("OpenAI-Organization").has_value());
  EXPECT_FALSE(reqs.back().Header("Cookie").has_value()) << "cookies leaked between adapters";
}

// A hosted service without a key fails at once with what to do, and asks the service nothing;
// a plain-HTTP local server is asked without an Authorization header.
TEST_F(ClientTest, MissingKeyFailsAtOnceForAHostedService) {
  Config cfg = BaseConfig();
  cfg.APIKey = "";
  // The https scheme makes this a hosted service. The reserved "invalid" domain does not resolve,
  // so a request sent by mistake would end in a transport error and not in the expected text.
  cfg.BaseURL = "https://models.example.invalid/v1";
  cfg.DisplayName = "example";
  auto hosted = Adapter(cfg);
  auto s = CollectStream(hosted->StreamInference(base::Context::Background(),
                                                 {Message{.Role = "user", .Content = "hi"}}, {}));
  ASSERT_TRUE(s.error);
  EXPECT_EQ(s.error->Text(),
            "no API key for provider example: set LUMECT_API_KEY or run /configure");
  // The status is set by the adapter itself, since no answer was received; it lets callers treat a
  // missing key like a refused one.
  EXPECT_EQ(s.error->HttpStatus(), 401) << "a refused credential is not retried";
  // A service with a variable of its own names it.
  testsupport::ScopedEnv noKey("OPENROUTER_API_KEY", std::nullopt);
  // With the service's own variable removed for this scope, a key from the developer's environment
  // cannot end up in a real request.
  cfg.BaseURL = "https://openrouter.ai/api/v1";
  cfg.DisplayName = "";
  auto routed = CollectStream(Adapter(cfg)->StreamInference(
      base::Context::Background(), {Message{.Role = "user", .Content = "hi"}}, {}));
  ASSERT_TRUE(routed.error);
  EXPECT_EQ(routed.error->Text(),
            "no API key for provider openai: set OPENROUTER_API_KEY or LUMECT_API_KEY or run "
            "/configure");
  // This adapter was built before cfg was changed and keeps its own copy, so its message still
  // names "example". Summarize returns the error as its result where StreamInference reports it in
  // the stream.
  auto summary = hosted->Summarize(base::Context::Background(), "x", 0);
  ASSERT_FALSE(summary.has_value());
  EXPECT_THAT(summary.error().Text(), ::testing::HasSubstr("no API key for provider example"));
}

}  // namespace
}  // namespace lumect::provider::openai
