// Shared pieces of the adapter's tests: a scripted Messages service on 127.0.0.1, server-sent
// event texts, and compact texts for stream events so that expected sequences read as tables.
#pragma once

#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "provider/anthropic/anthropic.h"
#include "tests/support/http_server.h"
#include "tests/support/scoped_env.h"

namespace lumect::provider::anthropic::testing {

inline constexpr const char* kMessagesURLPath = "/v1/messages";
inline constexpr const char* kSecretKey = "sk-ant-test-secret-0123456789";

// One named event: "event: <type>" and its JSON data.
inline std::string Ev(std::string_view type, std::string_view data) {
  return testsupport::SseText(data, type);
}

inline std::string MessageStart(int input = 0, int cacheRead = 0, int cacheWrite = 0) {
  return Ev("message_start",
            fmt::format(R"({{"type":"message_start","message":{{"id":"msg_1","type":"message",)"
                        R"("role":"assistant","content":[],"model":"m","usage":{{)"
                        R"("input_tokens":{},"cache_read_input_tokens":{},)"
                        R"("cache_creation_input_tokens":{},"output_tokens":1}}}}}})",
                        input, cacheRead, cacheWrite));
}
inline std::string BlockStart(int index, std::string_view block) {
  return Ev("content_block_start",
            fmt::format(R"({{"type":"content_block_start","index":{},"content_block":{}}})", index,
                        block));
}
inline std::string TextStart(int index) {
  return BlockStart(index, R"({"type":"text","text":""})");
}
inline std::string ThinkingStart(int index) {
  return BlockStart(index, R"({"type":"thinking","thinking":""})");
}
inline std::string ToolStart(int index, std::string_view id, std::string_view name) {
  return BlockStart(
      index, fmt::format(R"({{"type":"tool_use","id":"{}","name":"{}","input":{{}}}})", id, name));
}
inline std::string Delta(int index, std::string_view delta) {
  return Ev("content_block_delta",
            fmt::format(R"({{"type":"content_block_delta","index":{},"delta":{}}})", index, delta));
}
inline std::string TextDelta(int index, std::string_view text) {
  return Delta(index,
               fmt::format(R"({{"type":"text_delta","text":{}}})", base::MarshalString(text)));
}
inline std::string ThinkingDelta(int index, std::string_view text) {
  return Delta(index, fmt::format(R"({{"type":"thinking_delta","thinking":{}}})",
                                  base::MarshalString(text)));
}
inline std::string JsonDelta(int index, std::string_view partial) {
  return Delta(index, fmt::format(R"({{"type":"input_json_delta","partial_json":{}}})",
                                  base::MarshalString(partial)));
}
inline std::string BlockStop(int index) {
  return Ev("content_block_stop",
            fmt::format(R"({{"type":"content_block_stop","index":{}}})", index));
}
inline std::string MessageDelta(int output) {
  return Ev("message_delta",
            fmt::format(R"({{"type":"message_delta","delta":{{"stop_reason":"end_turn"}},)"
                        R"("usage":{{"output_tokens":{}}}}})",
                        output));
}
inline std::string MessageStop() {
  return Ev("message_stop", R"({"type":"message_stop"})");
}
inline std::string Ping() {
  return Ev("ping", R"({"type": "ping"})");
}

// A complete answer of one text block.
inline std::vector<std::string> TextAnswer(std::string_view text) {
  return {MessageStart(3), TextStart(0),    TextDelta(0, text),
          BlockStop(0),    MessageDelta(2), MessageStop()};
}

inline testsupport::ScriptedResponse Sse(std::vector<std::string> events) {
  return testsupport::ScriptedResponse::Sse(std::move(events));
}

inline std::string Describe(const StreamEvent& e) {
  auto json = [](const base::Json& j) { return base::Marshal(j); };
  switch (e.Type) {
    case KindInferenceStart:
      return "start:" + e.Inference->ModelID;
    case KindThoughtStart:
      return "thought+";
    case KindThoughtDelta:
      return "thought:" + e.Thought->Delta.value_or("?") + "|" + e.Thought->Text;
    case KindThoughtEnd:
      return "thought-:" + e.Thought->Text;
    case KindMessageStart:
      return "msg+";
    case KindMessageDelta:
      return "msg:" + e.Message->Delta.value_or("?") + "|" + e.Message->Text;
    case KindMessageEnd:
      return "msg-:" + e.Message->Text;
    case KindToolStreamStart:
      return "stream:" + e.ToolStream->ID + ":" + e.ToolStream->Name;
    case KindToolStreamArgs:
      return "preview:" + e.ToolStream->ID + ":" + json(e.ToolStream->Args.value_or(nullptr));
    case KindToolCall:
      return "call:" + e.Tool->ID + ":" + e.Tool->Name + ":" + json(e.Tool->Args);
    case KindInferenceEnd: {
      const auto& i = *e.Inference;
      return fmt::format("end:{}/{}/{}/{}", i.InputTokens, i.OutputTokens, i.CacheReadTokens,
                         i.CacheWriteTokens);
    }
  }
  return "?";
}

inline std::vector<std::string> Describe(const CollectedStream& s) {
  std::vector<std::string> out;
  for (const auto& e : s.events) out.push_back(Describe(e));
  if (s.error) out.push_back("error:" + s.error->Text());
  return out;
}

inline Message Msg(std::string role, std::string content) {
  Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

using testsupport::ScopedEnv;

// Compares the text with a golden file under testdata; LUMECT_UPDATE_GOLDEN=1 rewrites it.
inline void ExpectGolden(const std::string& name, const std::string& got) {
  std::string path = std::string(LUMECT_TESTDATA) + "/" + name;
  if (std::getenv("LUMECT_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(path, std::ios::binary) << got << "\n";
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "missing golden file " << path;
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(got + "\n", want.str()) << "golden file " << name;
}

// A scripted service whose answer to every request is `current` (so that a test can change the
// answer between requests), with the adapter's environment cleared.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Start();
    server_.On("POST", kMessagesURLPath, [this](const testsupport::RecordedRequest&) {
      std::lock_guard lock(mu_);
      return current_;
    });
  }

  void Answer(testsupport::ScriptedResponse resp) {
    std::lock_guard lock(mu_);
    current_ = std::move(resp);
  }

  Config BaseConfig() const {
    Config cfg;
    cfg.Type = "anthropic";
    cfg.BaseURL = server_.Url();
    cfg.APIKey = kSecretKey;
    cfg.ModelID = "claude-test";
    return cfg;
  }

  std::shared_ptr<Anthropic> Adapter(const Config& cfg, Options opts = {}) {
    if (!opts.maxRetries) opts.maxRetries = 0;
    auto a = Anthropic::New(cfg, opts);
    EXPECT_TRUE(a.has_value());
    return *a;
  }

  CollectedStream Run(const Config& cfg, std::vector<Message> messages = {},
                      std::vector<ToolDef> tools = {}, Options opts = {}) {
    if (messages.empty()) messages.push_back(Msg("user", "hi"));
    return CollectStream(Adapter(cfg, opts)->StreamInference(
        base::Context::Background(), std::move(messages), std::move(tools)));
  }

  // The JSON body of the last request, indented.
  std::string LastBody() const {
    auto reqs = server_.Requests();
    if (reqs.empty()) return "<no request>";
    auto parsed = base::Parse(reqs.back().body);
    return parsed ? base::MarshalIndent(*parsed) : "<not JSON: " + reqs.back().body + ">";
  }

  ScopedEnv envBase_{"ANTHROPIC_BASE_URL", std::nullopt};
  ScopedEnv envKey_{"ANTHROPIC_API_KEY", std::nullopt};
  ScopedEnv envToken_{"ANTHROPIC_AUTH_TOKEN", std::nullopt};
  testsupport::HttpServer server_;
  std::mutex mu_;
  testsupport::ScriptedResponse current_ = Sse(TextAnswer("ok"));
};

}  // namespace lumect::provider::anthropic::testing
