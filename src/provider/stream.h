// The events of a model stream and the lazy sequence that carries them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace lumect::provider {

// The kind of a StreamEvent. The numbers are fixed.
enum EventType : int {
  KindInferenceStart = 0,
  KindThoughtStart = 1,
  KindThoughtDelta = 2,
  KindThoughtEnd = 3,
  KindMessageStart = 4,
  KindMessageDelta = 5,
  KindMessageEnd = 6,
  KindToolStreamStart = 7,
  KindToolStreamArgs = 8,
  KindToolCall = 9,
  KindInferenceEnd = 10,
};

// Reasoning (kinds 1 to 3) and answer text (kinds 4 to 6). Text always holds everything so far;
// Delta is present on kinds 2 and 5 only.
struct ThoughtEvent {
  std::string Text;
  std::optional<std::string> Delta;
};
struct MessageEvent {
  std::string Text;
  std::optional<std::string> Delta;
};

// One complete tool call (kind 9).
struct ToolCallEvent {
  std::string ID;
  std::string Name;
  base::Json Args;  // the decoded argument object (null when there were no arguments)
  // Empty, or a text for the model explaining why the call cannot run with these arguments.
  std::string Error;
};

// A tool call whose arguments are streaming (kind 7), and the path preview (kind 8).
struct ToolCallStreamEvent {
  std::string ID;
  std::string Name;
  std::optional<base::Json> Args;  // absent on kind 7
};

// Usage of one inference (kind 10), or its start (kind 0, IsStart set).
struct InferenceEvent {
  std::vector<base::RawJson> CodexReasoning;
  std::chrono::nanoseconds Latency{0};
  uint32_t InputTokens = 0;
  uint32_t OutputTokens = 0;
  uint32_t CacheReadTokens = 0;
  uint32_t CacheWriteTokens = 0;
  uint32_t ReasoningTokens = 0;
  double ServerCostUSD = 0;
  std::string ModelID;
  std::string ProviderBaseURL;
  bool IsStart = false;
  // The service ended the answer at its output limit (finish_reason "length"): what came is cut.
  bool OutputCut = false;
};

void to_json(base::Json& j, const InferenceEvent& e);
base::Status from_json(const base::Json& j, InferenceEvent& e);

struct StreamEvent {
  EventType Type = KindInferenceStart;
  std::optional<ThoughtEvent> Thought;            // kinds 1 to 3
  std::optional<MessageEvent> Message;            // kinds 4 to 6
  std::optional<ToolCallEvent> Tool;              // kind 9
  std::optional<ToolCallStreamEvent> ToolStream;  // kinds 7 and 8
  std::optional<InferenceEvent> Inference;        // kinds 0 and 10
  int ExtraToolCallsIgnored = 0;                  // informational only
};

// One pair of the stream: an event, or the one failure that ends it.
using StreamItem = base::Result<StreamEvent>;
// The consumer's receiving step; false declines the pair and stops the stream.
using StreamYield = std::function<bool(StreamItem)>;

// A lazy sequence of stream pairs. Creating it does nothing; Run performs the whole exchange on
// the calling thread and hands each pair to the consumer in order.
//
// Run guards the protocol whatever the producer does: once the consumer has declined a pair, or
// once a failure has been handed over, nothing more reaches the consumer. A sequence runs once;
// running it again hands over a single failure.
class EventStream {
 public:
  // The producer: performs the exchange, calling yield for each pair, and returns once yield
  // answered false, a failure was yielded, or the answer is complete.
  using Producer = std::function<void(const StreamYield& yield)>;

  EventStream() = default;
  explicit EventStream(Producer producer) : producer_(std::move(producer)) {}
  EventStream(EventStream&&) noexcept = default;
  EventStream& operator=(EventStream&&) noexcept = default;
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  void Run(const StreamYield& consumer);

  // A stream that hands over only this failure.
  static EventStream Failed(base::Error err);

 private:
  Producer producer_;
};

// What a whole stream handed over: its events and, when it failed, the failure.
struct CollectedStream {
  std::vector<StreamEvent> events;
  std::optional<base::Error> error;
};
CollectedStream CollectStream(EventStream stream);

}  // namespace lumect::provider
