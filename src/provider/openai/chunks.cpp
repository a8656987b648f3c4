// Turning the chunks of a streamed Chat Completions answer into stream events.
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/log.h"
#include "base/quote.h"
#include "provider/openai/internal.h"
#include "provider/provider.h"

namespace lumect::provider::openai {
namespace {

// Gathers the pieces of a streamed answer and reports them as events through the consumer's yield.
// HandleData scans one chunk and passes its fields to HandleChunk, which extends the thought and
// message texts, adds tool-call fragments to the accumulator of their index and keeps the latest
// usage figures. Finish comes after the last chunk: it closes open texts, yields the assembled
// tool calls and the dropped ones, and ends with the inference event. A false from yield is passed
// straight up, and the state is then only partly advanced. The JSON helpers return pointers into
// the document they are given, which must outlive them.
const base::Json* Member(const base::Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end()) return nullptr;
  return &*it;
}

// The member's text when it is a JSON string, else nullptr.
const std::string* StringMember(const base::Json& obj, std::string_view key) {
  const base::Json* v = Member(obj, key);
  if (v == nullptr || !v->is_string()) return nullptr;
  return &v->get_ref<const std::string&>();
}

double CostOf(const base::Json& usage) {
  const base::Json* c = Member(usage, "cost");
  if (c == nullptr || !c->is_number()) return 0;
  return c->get<double>();
}

const base::Json* FirstChoice(const base::Json& chunk) {
  const base::Json* choices = Member(chunk, "choices");
  if (choices == nullptr || !choices->is_array() || choices->empty()) return nullptr;
  return &(*choices)[0];
}

// text is the whole run gathered so far and delta just the new piece; start and end events carry
// no delta.
StreamEvent ThoughtEv(EventType t, std::string text, std::optional<std::string> delta = {}) {
  StreamEvent e{.Type = t};
  e.Thought = ThoughtEvent{std::move(text), std::move(delta)};
  return e;
}

StreamEvent MessageEv(EventType t, std::string text, std::optional<std::string> delta = {}) {
  StreamEvent e{.Type = t};
  e.Message = MessageEvent{std::move(text), std::move(delta)};
  return e;
}

}  // namespace

std::string extractReasoning(const base::Json& chunk) {
  const base::Json* choice = FirstChoice(chunk);
  if (choice == nullptr) return {};
  const base::Json* delta = Member(*choice, "delta");
  if (delta == nullptr) return {};
  // An empty or non-string first member does not end the search, so
  // {"reasoning_content":"","reasoning":"why"} gives "why".
  for (std::string_view key : {"reasoning_content", "reasoning"}) {
    if (const std::string* s = StringMember(*delta, key); s && !s->empty()) return *s;
  }
  return {};
}

// 0 stands for empty text, text that does not parse, a missing or non-numeric cost, and a real
// cost of zero alike.
double extractServerCost(std::string_view rawUsage) {
  if (rawUsage.empty()) return 0;
  auto parsed = base::Parse(rawUsage);
  if (!parsed) return 0;
  return CostOf(*parsed);
}

ChunkHandler::ChunkHandler(Settings settings) : settings_(std::move(settings)) {
  accs_.reserve(4);
}

base::Result<bool> ChunkHandler::HandleData(std::string_view data, const StreamYield& yield) {
  if (auto st = ScanChunk(data, fields_); !st) {
    return base::Fail(base::Wrap(std::move(st.error()), "decode stream chunk"));
  }
  // Some services report a failure inside an answer that had already begun.
  if (fields_.hasError) {
    return base::Fail(base::Error("received error while streaming: " + fields_.errorText));
  }
  return HandleChunk(fields_, yield);
}

void ChunkHandler::noteDropped(const ChunkFields::ToolDelta& entry) {
  auto it = std::find_if(dropped_.begin(), dropped_.end(),
                         [&](const Dropped& d) { return d.index == entry.index; });
  // The lookup runs before the cap is tested, so an index already remembered can still gain its id
  // and name when the list is full. The warning goes out once per remembered index, not once per
  // fragment.
  if (it == dropped_.end()) {
    // Past the cap a stream is hostile rather than broken; what is remembered already tells the
    // model enough.
    if (dropped_.size() >= kMaxDroppedToolCalls) return;
    base::LogWarn("ignoring tool call delta with an unusable index",
                  {{"index", entry.index}, {"limit", kMaxToolCallIndex}});
    it = dropped_.insert(dropped_.end(), Dropped{.index = entry.index});
  }
  if (!entry.id.empty()) it->id = entry.id;
  if (!entry.name.empty()) it->name = entry.name;
}

bool ChunkHandler::handleToolCall(const ChunkFields::ToolDelta& entry, const StreamYield& yield) {
  if (entry.index < 0 || entry.index >= kMaxToolCallIndex) {
    noteDropped(entry);
    return true;
  }
  while (accs_.size() <= static_cast<size_t>(entry.index)) accs_.emplace_back();
  Accumulator& acc = accs_[static_cast<size_t>(entry.index)];
  // Later fragments usually carry arguments alone, so an empty id or name must not wipe out the
  // one already stored.
  if (!entry.id.empty()) acc.id = entry.id;
  if (!entry.name.empty()) acc.name = entry.name;
  acc.args += entry.arguments;
  // Other tools still gather their arguments above, but they show nothing until Finish.
  if (!IsFileMutation(acc.name) || acc.id.empty()) return true;
  if (!acc.announced) {
    acc.announced = true;
    StreamEvent e{.Type = KindToolStreamStart};
    e.ToolStream = ToolCallStreamEvent{acc.id, acc.name, std::nullopt};
    if (!yield(std::move(e))) return false;
  }
  // The preview gets just the new fragment, as it keeps its own state between calls; feeding
  // acc.args would repeat the earlier text.
  if (auto preview = acc.preview.Feed(entry.arguments)) {
    StreamEvent e{.Type = KindToolStreamArgs};
    e.ToolStream = ToolCallStreamEvent{acc.id, acc.name, std::move(*preview)};
    if (!yield(std::move(e))) return false;
  }
  return true;
}

bool ChunkHandler::HandleChunk(const ChunkFields& chunk, const StreamYield& yield) {
  if (chunk.hasChoice) {
    const std::string& reasoning =
        !chunk.reasoningContent.empty() ? chunk.reasoningContent : chunk.reasoning;
    if (!reasoning.empty() && !settings_.reasoningDisabled) {
      // The start event must precede the first delta of a run. thought_ is not emptied between
      // runs, so a run that opens after some content still carries the earlier reasoning in its
      // text.
      if (!inThought_ && !yield(ThoughtEv(KindThoughtStart, {}))) return false;
      thought_ += reasoning;
      inThought_ = true;
      if (!yield(ThoughtEv(KindThoughtDelta, thought_, reasoning))) return false;
    }

    if (!chunk.content.empty()) {
      // Content closes an open thought before the message starts or goes on. inMessage_ is not
      // reset, so an answer has at most one message start, and its end is left to Finish.
      if (inThought_ && !yield(ThoughtEv(KindThoughtEnd, thought_))) return false;
      inThought_ = false;
      if (!inMessage_ && !yield(MessageEv(KindMessageStart, {}))) return false;
      inMessage_ = true;
      message_ += chunk.content;
      if (!yield(MessageEv(KindMessageDelta, message_, chunk.content))) return false;
    }

    for (size_t i = 0; i < chunk.toolCallCount; ++i) {
      if (!handleToolCall(chunk.toolCalls[i], yield)) return false;
    }

    if (!chunk.finishReason.empty()) finished_ = true;
    // Only "length" marks the answer as cut; any other non-empty reason just sets finished_.
    if (chunk.finishReason == "length") {
      base::LogWarn("Model output truncated (finish_reason=length)",
                    {{"tool_calls_in_progress", accs_.size()}});
      truncated_ = true;
    }
  }

  if (chunk.hasUsage) {
    // Limits a count to what uint32_t holds: 5000000000 becomes 4294967295 instead of wrapping
    // round to 705032704.
    auto count = [](int64_t n) {
      return static_cast<uint32_t>(std::clamp<int64_t>(n, 0, std::numeric_limits<uint32_t>::max()));
    };
    // Figures replace earlier ones and are not added up. A zero, which also stands for an absent
    // field, leaves the earlier value in place.
    if (chunk.promptTokens > 0) input_ = count(chunk.promptTokens);
    if (chunk.completionTokens > 0) output_ = count(chunk.completionTokens);
    if (chunk.cachedTokens > 0) cacheRead_ = count(chunk.cachedTokens);
    if (chunk.cost > 0) cost_ = chunk.cost;
  }
  return true;
}

bool ChunkHandler::Finish(std::chrono::nanoseconds latency, const StreamYield& yield) {
  if (inThought_ && !yield(ThoughtEv(KindThoughtEnd, thought_))) return false;
  if (inMessage_ && !yield(MessageEv(KindMessageEnd, message_))) return false;

  // In a cut answer no gathered arguments are handed on, even if they happen to parse. Each call
  // with an id gets an empty object and an error text telling the model to split the work.
  if (truncated_ && !accs_.empty()) {
    for (const auto& acc : accs_) {
      if (acc.id.empty()) continue;
      StreamEvent e{.Type = KindToolCall};
      e.Tool = ToolCallEvent{
          acc.id, acc.name, base::Json::object(),
          "Tool call " + base::Quote(acc.name) +
              " truncated (finish_reason=length). Content too large for single call. Break "
              "into chunks: write_file first portion, then edit_file to append remaining "
              "sections."};
      if (!yield(std::move(e))) return false;
    }
  } else {
    for (size_t p = 0; p < accs_.size(); ++p) {
      const Accumulator& acc = accs_[p];
      if (acc.id.empty()) continue;
      base::Json args;  // null: no arguments at all
      if (!acc.args.empty()) {
        auto parsed = base::Parse(acc.args);
        // Empty text and "null" both give null arguments. An array such as [1] parses but is no
        // object, so it ends up as {"_raw":"[1]"}, just like text that does not parse.
        if (parsed && (parsed->is_object() || parsed->is_null())) {
          args = std::move(*parsed);
        } else {
          base::Error err =
              parsed ? base::Error("arguments are not a JSON object") : parsed.error();
          base::LogWarn("Failed to parse tool call args",
                        {{"tool", acc.name}, {"error", err}, {"raw_len", acc.args.size()}});
          args = base::Json{{"_raw", acc.args}};
        }
      }
      StreamEvent e{.Type = KindToolCall};
      e.Tool = ToolCallEvent{acc.id, acc.name, std::move(args), {}};
      // With three accumulators the event for index 0 carries 2. The loop still yields the calls
      // that follow.
      if (p == 0 && accs_.size() > 1) e.ExtraToolCallsIgnored = static_cast<int>(accs_.size() - 1);
      if (!yield(std::move(e))) return false;
    }
  }

  // A dropped call still gets its result, an error, so the model learns that it did not run.
  for (const Dropped& d : dropped_) {
    if (d.id.empty()) continue;  // like an accumulator without an id: nothing to answer
    StreamEvent e{.Type = KindToolCall};
    // The highest index named in the text is 1023, since kMaxToolCallIndex itself is already
    // outside.
    e.Tool = ToolCallEvent{
        d.id, d.name, base::Json::object(),
        fmt::format("Tool call {} was not run: its index {} in the streamed answer lies outside "
                    "0 to {}. Make fewer tool calls in one answer, or call it again.",
                    base::Quote(d.name), d.index, kMaxToolCallIndex - 1)};
    if (!yield(std::move(e))) return false;
  }

  // This event goes out last and even for an empty answer, with zeros for usage figures that no
  // chunk supplied.
  StreamEvent end{.Type = KindInferenceEnd};
  end.Inference = InferenceEvent{};
  end.Inference->Latency = latency;
  end.Inference->InputTokens = input_;
  end.Inference->OutputTokens = output_;
  end.Inference->CacheReadTokens = cacheRead_;
  end.Inference->ServerCostUSD = cost_;
  end.Inference->ModelID = settings_.modelID;
  end.Inference->ProviderBaseURL = settings_.baseURL;
  end.Inference->OutputCut = truncated_;
  return yield(std::move(end));
}

}  // namespace lumect::provider::openai
