// Answers of a scripted OpenAI-compatible chat-completions service, for tests and benchmarks
// that run the real program against the scripted HTTP server: streamed chunks with text, tool
// calls, a finish reason and usage, ended by [DONE].
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "base/json.h"
#include "tests/support/http_server.h"

namespace lumect::testsupport::chat {

inline constexpr const char* kChatPath = "/v1/chat/completions";

// One streamed chunk with this delta (and finish reason, when given).
inline std::string Chunk(const base::Json& delta, const char* finish = nullptr) {
  base::Json choice{{"index", 0}, {"delta", delta}};
  choice["finish_reason"] = finish ? base::Json(finish) : base::Json(nullptr);
  base::Json c{{"id", "c1"}, {"object", "chat.completion.chunk"}};
  c["choices"] = base::Json::array({choice});
  return base::Marshal(c);
}

// The closing chunk that carries the token counts.
inline std::string Usage(int in, int out) {
  return base::Marshal(base::Json{{"choices", base::Json::array()},
                                  {"usage", {{"prompt_tokens", in}, {"completion_tokens", out}}}});
}

// The chunks as server-sent events, followed by [DONE].
inline ScriptedResponse Sse(std::vector<std::string> chunks) {
  std::vector<std::string> events;
  for (auto& c : chunks) events.push_back(SseText(c));
  events.push_back(SseText("[DONE]"));
  return ScriptedResponse::Sse(std::move(events));
}

// An answer streamed as these text pieces.
inline ScriptedResponse TextAnswer(const std::vector<std::string>& pieces, int in = 10,
                                   int out = 2) {
  std::vector<std::string> chunks;
  for (const auto& p : pieces) chunks.push_back(Chunk(base::Json{{"content", p}}));
  chunks.push_back(Chunk(base::Json::object(), "stop"));
  chunks.push_back(Usage(in, out));
  return Sse(std::move(chunks));
}

// What a strict service says of a request's history: every assistant tool call must be answered
// by a tool message with its id before the next assistant or user message. Empty when the
// history is whole.
inline std::string HistoryProblem(const std::string& requestBody) {
  auto body = base::Parse(requestBody);
  if (!body || !body->is_object() || !body->contains("messages")) return "no messages";
  const base::Json& messages = (*body)["messages"];
  if (!messages.is_array()) return "messages is not a list";
  std::vector<std::string> open;  // calls of the last assistant message not yet answered
  auto unanswered = [&] {
    return "an assistant message with tool_calls must be followed by tool messages responding "
           "to each tool_call_id; missing: " +
           open.front();
  };
  for (const auto& m : messages) {
    std::string role = m.is_object() ? m.value("role", "") : "";
    if (role == "tool") {
      std::string id = m.value("tool_call_id", "");
      auto it = std::find(open.begin(), open.end(), id);
      if (it == open.end()) return "tool message answers no open call: " + id;
      open.erase(it);
      continue;
    }
    if (!open.empty()) return unanswered();
    if (role == "assistant" && m.contains("tool_calls") && m["tool_calls"].is_array()) {
      for (const auto& c : m["tool_calls"]) open.push_back(c.value("id", ""));
    }
  }
  if (!open.empty()) return unanswered();
  return {};
}

// The answer of a strict service to a broken history: status 400 with its error object.
inline ScriptedResponse InvalidHistory(const std::string& problem) {
  base::Json err{
      {"error", {{"message", problem}, {"type", "invalid_request_error"}, {"code", nullptr}}}};
  return ScriptedResponse::Json(400, base::Marshal(err));
}

struct Call {
  std::string name;
  base::Json args;
};

// An answer with optional text followed by these tool calls (ids call_0, call_1, ...).
inline ScriptedResponse ToolAnswer(const std::vector<Call>& calls, const std::string& text = "",
                                   int in = 10, int out = 2) {
  std::vector<std::string> chunks;
  if (!text.empty()) chunks.push_back(Chunk(base::Json{{"content", text}}));
  for (size_t i = 0; i < calls.size(); ++i) {
    base::Json call{
        {"index", i},
        {"id", "call_" + std::to_string(i)},
        {"type", "function"},
        {"function", {{"name", calls[i].name}, {"arguments", base::Marshal(calls[i].args)}}}};
    chunks.push_back(Chunk(base::Json{{"tool_calls", base::Json::array({call})}}));
  }
  chunks.push_back(Chunk(base::Json::object(), "tool_calls"));
  chunks.push_back(Usage(in, out));
  return Sse(std::move(chunks));
}

// ---- reading what the program sent ----

// A recorded request's JSON body (null when it is not JSON).
inline base::Json Body(const RecordedRequest& r) {
  auto j = base::Parse(r.body);
  return j ? *j : base::Json();
}

// How many tool results the request carries.
inline int ToolResultCount(const RecordedRequest& r) {
  int n = 0;
  base::Json body = Body(r);
  if (!body.contains("messages")) return 0;
  for (const auto& m : body["messages"]) n += m.value("role", "") == "tool" ? 1 : 0;
  return n;
}

// The text of a message's content, whether a plain string or a list of text parts.
inline std::string ContentText(const base::Json& m) {
  if (!m.contains("content")) return {};
  const auto& c = m["content"];
  if (c.is_string()) return c.get<std::string>();
  std::string out;
  if (c.is_array()) {
    for (const auto& p : c) {
      if (p.is_object() && p.contains("text") && p["text"].is_string()) {
        out += p["text"].get<std::string>();
      }
    }
  }
  return out;
}

}  // namespace lumect::testsupport::chat
