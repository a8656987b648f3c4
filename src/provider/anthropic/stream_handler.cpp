#include "provider/anthropic/stream_handler.h"

#include <algorithm>
#include <array>
#include <limits>

#include "base/quote.h"
#include "provider/provider.h"

namespace lumect::provider::anthropic {
namespace {

// The events whose data is read; every other event name is ignored unread.
constexpr std::array<std::string_view, 8> kReadEvents = {
    "",  // unnamed ("message"): its data names its type
    "message_start",
    "content_block_start",
    "content_block_delta",
    "content_block_stop",
    "message_delta",
    "message_stop",
    "error",
};

const base::Json* Member(const base::Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  return it == obj.end() ? nullptr : &*it;
}

std::string Text(const base::Json& obj, std::string_view key) {
  const base::Json* v = Member(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// A count above 0, clamped to the counter's range; 0 for anything else.
uint32_t Count(const base::Json& obj, std::string_view key) {
  const base::Json* v = Member(obj, key);
  if (v == nullptr || !v->is_number()) return 0;
  double n = v->get<double>();
  if (!(n > 0)) return 0;
  if (n >= static_cast<double>(std::numeric_limits<uint32_t>::max())) {
    return std::numeric_limits<uint32_t>::max();
  }
  return static_cast<uint32_t>(n);
}

void TakeCount(const base::Json& usage, std::string_view key, uint32_t& into) {
  if (uint32_t n = Count(usage, key); n > 0) into = n;
}

base::Error ServiceError(const base::Json& ev) {
  const base::Json* err = Member(ev, "error");
  std::string type = err ? Text(*err, "type") : std::string();
  std::string message = err ? Text(*err, "message") : std::string();
  if (type.empty() && message.empty()) return base::Error("service error");
  if (type.empty()) return base::Error(message);
  if (message.empty()) return base::Error(type);
  return base::Error(type + ": " + message);
}

StreamEvent ThoughtEventOf(EventType kind, std::string text,
                           std::optional<std::string> delta = std::nullopt) {
  StreamEvent e{.Type = kind};
  e.Thought = ThoughtEvent{std::move(text), std::move(delta)};
  return e;
}

StreamEvent MessageEventOf(EventType kind, std::string text,
                           std::optional<std::string> delta = std::nullopt) {
  StreamEvent e{.Type = kind};
  e.Message = MessageEvent{std::move(text), std::move(delta)};
  return e;
}

}  // namespace

base::Result<bool> StreamHandler::HandleEvent(std::string_view type, std::string_view data,
                                              const StreamYield& yield) {
  if (std::find(kReadEvents.begin(), kReadEvents.end(), type) == kReadEvents.end()) return true;
  if (stopped_) return true;  // nothing after the end of the answer counts
  auto parsed = base::Parse(data);
  if (!parsed) {
    return base::Fail(base::Wrapf(std::move(parsed.error()), "malformed {} event",
                                  base::Quote(type.empty() ? "message" : type)));
  }
  if (!parsed->is_object()) {
    return base::Fail(base::Errorf("malformed {} event: not a JSON object",
                                   base::Quote(type.empty() ? "message" : type)));
  }
  std::string kind = Text(*parsed, "type");
  if (kind.empty()) kind = std::string(type);
  if (kind == "error" || type == "error") return base::Fail(ServiceError(*parsed));
  return handle(kind, *parsed, yield);
}

bool StreamHandler::handle(const std::string& kind, const base::Json& ev,
                           const StreamYield& yield) {
  if (kind == "message_start") {
    const base::Json* msg = Member(ev, "message");
    if (const base::Json* usage = msg ? Member(*msg, "usage") : nullptr) {
      TakeCount(*usage, "input_tokens", input_);
      TakeCount(*usage, "cache_read_input_tokens", cacheRead_);
      TakeCount(*usage, "cache_creation_input_tokens", cacheWrite_);
    }
    return true;
  }
  if (kind == "content_block_start") {
    const base::Json* block = Member(ev, "content_block");
    return block ? blockStart(*block, yield) : true;
  }
  if (kind == "content_block_delta") {
    const base::Json* delta = Member(ev, "delta");
    return delta ? blockDelta(*delta, yield) : true;
  }
  if (kind == "content_block_stop") return blockStop(yield);
  if (kind == "message_delta") {
    if (const base::Json* usage = Member(ev, "usage")) {
      TakeCount(*usage, "output_tokens", output_);
      TakeCount(*usage, "cache_read_input_tokens", cacheRead_);
      TakeCount(*usage, "cache_creation_input_tokens", cacheWrite_);
    }
    return true;
  }
  if (kind == "message_stop") stopped_ = true;
  return true;  // pings and kinds of later versions
}

bool StreamHandler::endThought(const StreamYield& yield) {
  if (!inThought_) return true;
  inThought_ = false;
  return yield(ThoughtEventOf(KindThoughtEnd, thought_));
}

bool StreamHandler::endMessage(const StreamYield& yield) {
  if (!inMessage_) return true;
  inMessage_ = false;
  return yield(MessageEventOf(KindMessageEnd, message_));
}

bool StreamHandler::blockStart(const base::Json& block, const StreamYield& yield) {
  std::string type = Text(block, "type");
  if (type == "text") {
    if (!endThought(yield)) return false;
    if (!inMessage_) {
      inMessage_ = true;
      if (!yield(MessageEventOf(KindMessageStart, ""))) return false;
    }
    return true;
  }
  if (type == "thinking") {
    // An open message stays open: its end comes with the whole text.
    inThought_ = true;
    return yield(ThoughtEventOf(KindThoughtStart, ""));
  }
  if (type == "tool_use") {
    if (!endThought(yield) || !endMessage(yield)) return false;
    toolID_ = Text(block, "id");
    toolName_ = Text(block, "name");
    args_.clear();
    preview_ = ToolPathPreview{};
    StreamEvent e{.Type = KindToolStreamStart};
    e.ToolStream = ToolCallStreamEvent{toolID_, toolName_, std::nullopt};
    return yield(std::move(e));
  }
  return true;  // redacted thinking, server tools and the like
}

bool StreamHandler::blockDelta(const base::Json& delta, const StreamYield& yield) {
  std::string type = Text(delta, "type");
  if (type == "thinking_delta") {
    std::string piece = Text(delta, "thinking");
    thought_ += piece;
    return yield(ThoughtEventOf(KindThoughtDelta, thought_, std::move(piece)));
  }
  if (type == "text_delta") {
    std::string piece = Text(delta, "text");
    message_ += piece;
    return yield(MessageEventOf(KindMessageDelta, message_, std::move(piece)));
  }
  if (type == "input_json_delta") {
    std::string piece = Text(delta, "partial_json");
    args_ += piece;
    if (IsFileMutation(toolName_)) {
      if (auto path = preview_.Feed(piece)) {
        StreamEvent e{.Type = KindToolStreamArgs};
        e.ToolStream = ToolCallStreamEvent{toolID_, toolName_, std::move(*path)};
        return yield(std::move(e));
      }
    }
    return true;
  }
  return true;  // signatures, citations
}

bool StreamHandler::blockStop(const StreamYield& yield) {
  if (toolID_.empty()) return true;
  base::Json args = nullptr;
  if (!args_.empty()) {
    if (auto parsed = base::Parse(args_); parsed && parsed->is_object()) args = std::move(*parsed);
  }
  StreamEvent e{.Type = KindToolCall};
  e.Tool = ToolCallEvent{toolID_, toolName_, std::move(args), ""};
  toolID_.clear();
  toolName_.clear();
  return yield(std::move(e));
}

bool StreamHandler::Finish(std::chrono::nanoseconds latency, const StreamYield& yield) {
  if (!endThought(yield) || !endMessage(yield)) return false;
  StreamEvent e{.Type = KindInferenceEnd};
  e.Inference = InferenceEvent{.Latency = latency,
                               .InputTokens = input_,
                               .OutputTokens = output_,
                               .CacheReadTokens = cacheRead_,
                               .CacheWriteTokens = cacheWrite_,
                               .ModelID = modelID_};
  return yield(std::move(e));
}

}  // namespace lumect::provider::anthropic
