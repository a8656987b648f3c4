// What goes over the wire: request bodies (golden files), headers and the environment defaults,
// registration, summaries and compressed requests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "provider/anthropic/test_helpers.h"
#include "provider/registry.h"

namespace lumect::provider::anthropic {
namespace {

using testing::ExpectGolden;
using testing::Msg;
using testing::ScopedEnv;
using testsupport::ScriptedResponse;

class RequestTest : public testing::ServerTest {
 protected:
  // Streams the conversation and returns the body the service received, indented.
  std::string SentBody(const Config& cfg, std::vector<Message> messages,
                       std::vector<ToolDef> tools = {}) {
    auto got = Run(cfg, std::move(messages), std::move(tools));
    EXPECT_FALSE(got.error) << got.error->Text();
    return LastBody();
  }
};

Message Assistant(std::string content, std::vector<ToolCallResult> calls) {
  Message m = Msg("assistant", std::move(content));
  m.ToolCalls = std::move(calls);
  return m;
}

Message ToolResult(std::string id, std::string content) {
  Message m = Msg("tool", std::move(content));
  m.ToolCallID = std::move(id);
  return m;
}

std::size_t CountOf(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// Consecutive tool results share one user message; a user message after them comes second;
// only the last system message is sent; parts become blocks; fields the service must not see
// stay home; arguments that are not JSON give a tool_use block without input.
TEST_F(RequestTest, ToolResultGroupingGolden) {
  Message user = Msg("user", "ignored when there are parts");
  user.Parts = std::vector<ContentPart>{
      {.Type = "text", .Text = "Look:"},
      {.Type = "image_url", .ImageURL = "https://example.test/a.png"},
      {.Type = "image_base64", .ImageURL = "aGVsbG8=", .MediaType = "image/png"},
      {.Type = "audio", .Text = "dropped"},
  };
  Message assistant = Assistant(
      "", {{"call_1", "read_file", R"({"path":"a.go"})"}, {"call_2", "bash", "{not json"}});
  assistant.ResponseMetrics = ResponseMetrics{.Tokens = 5, .DurationMs = 10};
  assistant.CodexReasoning = {base::RawJson(R"({"secret":1})")};
  Message compacted = Msg("user", "summary so far");
  compacted.Compaction = Compaction{.ID = "c1", .Summary = "s", .ContentLength = 14};

  std::vector<Message> messages = {
      Msg("system", "first system"),
      compacted,
      user,
      assistant,
      ToolResult("call_1", "package main"),
      ToolResult("call_2", ""),
      Msg("user", "and now?"),
      Msg("system", "You are a coding agent."),
      Msg("developer", "not an Anthropic role"),
      Assistant("Running it.", {{"call_3", "bash", R"({"command":"ls"})"}}),
      ToolResult("call_3", "a.go"),
  };
  ExpectGolden("tool_result_grouping.json", SentBody(BaseConfig(), messages));
}

// The system text, the last tool and the second-to-last message each carry a breakpoint: three
// in all. Tool schemas keep only properties and required.
TEST_F(RequestTest, ThreeCacheBreakpointsGolden) {
  std::vector<ToolDef> tools = {
      {"read_file", "Reads a file.",
       base::Json::parse(R"({"type":"object","properties":{"path":{"type":"string"},)"
                         R"("limit":{"type":"number"}},"required":["path"],)"
                         R"("additionalProperties":false,"$schema":"x"})")},
      {"think", "", base::Json::parse(R"({"type":"object"})")},
  };
  std::vector<Message> messages = {Msg("system", "Be brief."), Msg("user", "hello"),
                                   Assistant("Hi!", {}), Msg("user", "read a.go")};
  std::string body = SentBody(BaseConfig(), messages, tools);
  ExpectGolden("three_cache_breakpoints.json", body);
  EXPECT_EQ(CountOf(body, "cache_control"), 3u);
}

TEST_F(RequestTest, MessageBreakpointNeedsTwoMessages) {
  struct Case {
    const char* name;
    std::vector<Message> messages;
    std::size_t want;
  };
  std::vector<Case> cases = {
      {"one message", {Msg("user", "hi")}, 0},
      {"system and one message", {Msg("system", "s"), Msg("user", "hi")}, 1},
      {"empty system text", {Msg("system", ""), Msg("user", "hi")}, 0},
      {"two messages", {Msg("user", "hi"), Msg("assistant", "yo")}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto adapter = Adapter(BaseConfig());
    std::string body = base::Marshal(adapter->buildParams(c.messages, {}));
    EXPECT_EQ(CountOf(body, "cache_control"), c.want) << body;
  }
  // With two, the first message's last block carries it.
  auto adapter = Adapter(BaseConfig());
  Message first = Msg("user", "a");
  first.Parts =
      std::vector<ContentPart>{{.Type = "text", .Text = "a"}, {.Type = "text", .Text = "b"}};
  auto params = adapter->buildParams({first, Msg("user", "c")}, {});
  EXPECT_FALSE(params["messages"][0]["content"][0].contains("cache_control"));
  EXPECT_EQ(params["messages"][0]["content"][1]["cache_control"],
            base::Json({{"type", "ephemeral"}}));
}

TEST_F(RequestTest, ThinkingBudgetGolden) {
  struct Case {
    const char* golden;
    std::optional<bool> thinking;
    std::optional<int64_t> maxTokens;
  };
  std::vector<Case> cases = {
      {"thinking_max_tokens_8001.json", true, 8001},
      {"thinking_max_tokens_unset.json", true, std::nullopt},
      {"thinking_off.json", false, 8001},
      {"thinking_unset.json", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.golden);
    Config cfg = BaseConfig();
    cfg.EnableThinking = c.thinking;
    cfg.MaxTokens = c.maxTokens;
    ExpectGolden(c.golden, SentBody(cfg, {Msg("user", "think")}));
  }
}

TEST_F(RequestTest, SamplingSettingsAndDefaultModel) {
  Config cfg = BaseConfig();
  cfg.ModelID = "";
  cfg.Temperature = 0.5;
  cfg.TopP = 0.9;
  cfg.TopK = 40;
  cfg.Stop = {"END"};
  cfg.ExtraBody = {{"metadata", base::Json{{"x", 1}}}};
  auto params = Adapter(cfg)->buildParams({Msg("user", "hi")}, {});
  EXPECT_EQ(params["model"], "claude-opus-4-6-20250626");
  EXPECT_EQ(params["max_tokens"], 16384);
  EXPECT_EQ(params["temperature"], 0.5);
  EXPECT_EQ(params["top_p"], 0.9);
  EXPECT_EQ(params["top_k"], 40);
  EXPECT_FALSE(params.contains("stop_sequences"));
  EXPECT_FALSE(params.contains("metadata"));
  EXPECT_FALSE(params.contains("tools"));
  EXPECT_FALSE(params.contains("tool_choice"));
}

TEST_F(RequestTest, HeadersAndEndpoint) {
  Config cfg = BaseConfig();
  cfg.BaseURL = server_.Url() + "/";  // a trailing "/" does not double up
  auto got = Run(cfg);
  ASSERT_FALSE(got.error) << got.error->Text();
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/v1/messages");
  EXPECT_EQ(r.Header("X-Api-Key"), testing::kSecretKey);
  EXPECT_EQ(r.Header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_FALSE(r.Header("authorization").has_value());
  EXPECT_EQ(base::Parse(r.body)->value("stream", false), true);
}

TEST_F(RequestTest, EnvironmentDefaults) {
  struct Case {
    const char* name;
    std::string cfgBase;  // "server" for the scripted server
    std::optional<std::string> envBase;
    std::string cfgKey;
    std::optional<std::string> envKey;
    std::optional<std::string> envToken;
    std::string wantURL;  // "" when the request goes to the scripted server
    std::string wantKey;
    std::optional<std::string> wantAuth;
  };
  std::vector<Case> cases = {
      {"base URL from the environment when none is configured", "", "server", "k-configured",
       std::nullopt, std::nullopt, "", "k-configured", std::nullopt},
      {"configured base URL wins", "server", "http://127.0.0.1:1", "k", std::nullopt, std::nullopt,
       "", "k", std::nullopt},
      {"public endpoint when neither names one", "", std::nullopt, "k", std::nullopt, std::nullopt,
       "https://api.anthropic.com/v1/messages", "", std::nullopt},
      {"configured key replaces the environment's, also when empty", "server", std::nullopt, "",
       "env-key-must-not-be-sent", std::nullopt, "", "", std::nullopt},
      {"auth token adds a bearer header", "server", std::nullopt, "k", std::nullopt,
       "tok-123456789", "", "k", "Bearer tok-123456789"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resolve = [&](const std::string& v) { return v == "server" ? server_.Url() : v; };
    ScopedEnv base("ANTHROPIC_BASE_URL",
                   c.envBase ? std::optional(resolve(*c.envBase)) : std::nullopt);
    ScopedEnv key("ANTHROPIC_API_KEY", c.envKey);
    ScopedEnv token("ANTHROPIC_AUTH_TOKEN", c.envToken);
    Config cfg = BaseConfig();
    cfg.BaseURL = resolve(c.cfgBase);
    cfg.APIKey = c.cfgKey;
    auto adapter = Adapter(cfg);
    if (!c.wantURL.empty()) {
      EXPECT_EQ(adapter->URL(), c.wantURL);
      continue;
    }
    std::size_t before = server_.RequestCount();
    auto got = CollectStream(
        adapter->StreamInference(base::Context::Background(), {Msg("user", "hi")}, {}));
    ASSERT_FALSE(got.error) << got.error->Text();
    auto reqs = server_.Requests();
    ASSERT_EQ(reqs.size(), before + 1);
    EXPECT_EQ(reqs.back().Header("X-Api-Key"), c.wantKey);
    EXPECT_EQ(reqs.back().Header("authorization"), c.wantAuth);
  }
}

TEST_F(RequestTest, GzipRequests) {
  Config cfg = BaseConfig();
  cfg.GzipRequests = true;
  auto got = Run(cfg);
  ASSERT_FALSE(got.error) << got.error->Text();
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Content-Encoding"), "gzip");
  EXPECT_NE(reqs[0].rawBody, reqs[0].body);
  EXPECT_TRUE(base::Valid(reqs[0].body));
}

TEST_F(RequestTest, RegisteredUnderItsType) {
  ResetRegistryForTesting();
  Register();
  Config cfg = BaseConfig();
  cfg.ModelID = "";
  auto p = provider::New(cfg);
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  EXPECT_EQ((*p)->Name(), "anthropic");
  EXPECT_EQ((*p)->MaxContextTokens(), ContextWindowForModel("claude-opus-4-6-20250626"));
  EXPECT_GT((*p)->MaxContextTokens(), 0);
  ResetRegistryForTesting();
}

TEST_F(RequestTest, Summarize) {
  Answer(ScriptedResponse::Json(
      200,
      R"({"id":"m","type":"message","role":"assistant","content":[)"
      R"({"type":"thinking","thinking":"hidden"},{"type":"text","text":"Part one. "},)"
      R"({"type":"tool_use","id":"t","name":"x","input":{}},{"type":"text","text":"Part two."}]})"));
  Config cfg = BaseConfig();
  cfg.EnableThinking = true;
  cfg.Temperature = 0.2;
  auto adapter = Adapter(cfg);
  auto got = adapter->Summarize(base::Context::Background(), "long text", 0);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, "Part one. Part two.");
  EXPECT_EQ(LastBody(), R"({
  "model": "claude-test",
  "max_tokens": 8192,
  "messages": [
    {
      "role": "user",
      "content": [
        {
          "type": "text",
          "text": "long text"
        }
      ]
    }
  ]
})");

  ASSERT_TRUE(adapter->Summarize(base::Context::Background(), "x", 100).has_value());
  EXPECT_EQ(base::Parse(server_.Requests().back().body)->value("max_tokens", 0), 100);
}

TEST_F(RequestTest, SummarizeFailures) {
  struct Case {
    const char* name;
    ScriptedResponse answer;
    std::string want;
  };
  std::vector<Case> cases = {
      {"error status",
       ScriptedResponse::Json(
           400, R"({"type":"error","error":{"type":"invalid_request_error","message":"bad"}})"),
       "anthropic summarize: 400 Bad Request: invalid_request_error: bad"},
      {"answer that is not JSON", ScriptedResponse::Json(200, "<html>"),
       "anthropic summarize: decoding the answer: "},
      {"answer that is not an object", ScriptedResponse::Json(200, "[1]"),
       "anthropic summarize: decoding the answer: not a JSON object"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer(c.answer);
    auto got = Adapter(BaseConfig())->Summarize(base::Context::Background(), "t", 0);
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().Text(), ::testing::StartsWith(c.want));
  }
}

}  // namespace
}  // namespace lumect::provider::anthropic
