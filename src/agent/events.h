// The events an agent session reports to its front end: the event record, the 33 kinds with their
// payload records and their JSON forms. The kind numbers and the payload shapes are shared with
// the remote wire, the editor protocol and the desktop program, so neither may change.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent/records.h"
#include "agent/turn_usage.h"
#include "base/channel.h"
#include "base/error.h"
#include "base/json.h"
#include "provider/message.h"
#include "provider/stream.h"

namespace lumect::agent {

// The kind of an Event. The numbers are fixed.
enum EventType : int {
  EventThoughtStart = 0,
  EventThoughtDelta = 1,
  EventThoughtEnd = 2,
  EventMessageStart = 3,
  EventMessageDelta = 4,
  EventMessageEnd = 5,
  EventToolCallStart = 6,
  EventToolResult = 7,
  EventApprovalRequest = 8,
  EventInferenceStart = 9,
  EventInferenceEnd = 10,
  EventError = 11,
  EventTurnDone = 12,
  EventContextUsage = 13,
  EventSubAgentStart = 14,
  EventSubAgentUpdate = 15,
  EventSubAgentEnd = 16,
  EventPlanMode = 17,
  EventExploreMode = 18,
  EventTasksChanged = 19,
  EventCost = 20,
  EventExitSession = 21,
  EventCompactionStart = 22,
  EventCompactionEnd = 23,
  EventWorkingDirChanged = 24,
  EventModelChanged = 25,
  EventRetryCountdown = 26,
  EventUserQuestion = 27,
  EventCacheMiss = 28,
  EventToolCallPreview = 29,
  EventResponseMetrics = 30,
  EventLiveEnvironmentError = 31,
  EventSteeringRequest = 32,
};
inline constexpr int kEventTypeCount = 33;

// Thinking (kinds 0 to 2) and answer text (kinds 3 to 5). Text is everything so far, Delta the new
// piece. SubAgentID stays empty as a session emits it; relayed origin is in the event's Source.
struct ThoughtData {
  std::string Text;
  std::string Delta;
  std::string SubAgentID;
  bool operator==(const ThoughtData&) const = default;
};
struct MessageData {
  std::string Text;
  std::string Delta;
  std::string SubAgentID;
  bool operator==(const MessageData&) const = default;
};

// A tool call (kinds 6, 7, 29, and inside approval requests).
struct ToolCallData {
  std::string ID;
  std::string Name;
  base::Json Args;  // the decoded argument object, or null
  std::string Result;
  std::string Error;
  std::string SubAgentID;
  bool operator==(const ToolCallData&) const = default;
};

// Reply slots have one place, so a front end's answer never blocks. They are never serialised.
using ApprovalReply = std::shared_ptr<base::Channel<ApprovalResponse>>;

struct ApprovalRequest {
  ToolCallData ToolCall;
  std::vector<ApprovalScope> Scopes;
  ApprovalReply Respond;
};

struct ContextData {
  int64_t UsedTokens = 0;
  int64_t MaxTokens = 0;
  int64_t Percent = 0;
  bool IsEstimated = false;
  bool operator==(const ContextData&) const = default;
};

struct CostData {
  double TurnCostUSD = 0;
  double SessionCostUSD = 0;
  agent::TurnUsage TurnUsage;
  agent::TurnUsage SessionTokens;
  int64_t SessionTurns = 0;
  bool operator==(const CostData&) const = default;
};

struct CompactData {
  std::string Reason;
  std::string Summary;
  std::string Error;
  bool operator==(const CompactData&) const = default;
};

struct ModelChangedData {
  std::string ProviderName;
  std::string ModelID;
  int64_t MaxContextTokens = 0;
  bool operator==(const ModelChangedData&) const = default;
};

// JSON keys "attempt", "max_retries", "seconds_left", "error".
struct RetryData {
  int64_t Attempt = 0;
  int64_t MaxRetries = 0;
  int64_t SecondsLeft = 0;
  std::string Error;
  bool operator==(const RetryData&) const = default;
};

struct ExitSessionData {
  std::string Reason;
  bool operator==(const ExitSessionData&) const = default;
};

struct UserQuestionResponse {
  std::string Answer;
  bool Dismissed = false;
  bool operator==(const UserQuestionResponse&) const = default;
};
using QuestionReply = std::shared_ptr<base::Channel<UserQuestionResponse>>;

struct UserQuestionRequest {
  std::string Question;
  QuestionReply Respond;
};

using SteeringReply = std::shared_ptr<base::Channel<bool>>;
struct SteeringRequest {
  SteeringReply Reply;
};

struct SubAgentData {
  std::string ID;
  std::string Task;
  std::string DelegateType;
  std::string Profile;
  int64_t ToolCount = 0;
  int64_t CharCount = 0;
  std::string Summary;
  std::string Result;
  std::string Error;
  std::string Branch;
  double CostUSD = 0;
  bool Compacting = false;
  std::string CompactReason;
  bool Queued = false;
  std::string QueuedReason;
  std::string InjectionText;
  bool operator==(const SubAgentData&) const = default;
};

// Where a relayed sub-agent event came from: the "/"-joined path of sub-agent ids down to the
// emitting session, and that path without its last element. Both empty on a session's own events.
struct StreamSource {
  std::string SessionID;
  std::string ParentID;
  bool operator==(const StreamSource&) const = default;
};

// The payload of an event. Which alternative a kind carries:
//   none (monostate)            0, 2, 3, 9, 12
//   ThoughtData                 1
//   MessageData                 4, 5
//   ToolCallData                6, 7, 29
//   ApprovalRequest             8
//   InferenceEvent reference    10 (may be null)
//   std::string                 11, 24, 28, 31
//   base::Error                 11 (an error value, such as a panic of the turn task)
//   ContextData                 13
//   SubAgentData                14, 15, 16
//   bool                        17, 18
//   std::vector<Task>           19
//   CostData                    20
//   ExitSessionData             21
//   CompactData                 22, 23
//   ModelChangedData            25
//   RetryData                   26
//   UserQuestionRequest         27
//   ResponseMetrics reference   30
//   SteeringRequest             32
//   base::Json                  a plain value decoded from a peer for a kind without a record
using EventData =
    std::variant<std::monostate, ThoughtData, MessageData, ToolCallData, ApprovalRequest,
                 std::shared_ptr<const provider::InferenceEvent>, std::string, base::Error,
                 ContextData, SubAgentData, bool, std::vector<Task>, CostData, ExitSessionData,
                 CompactData, ModelChangedData, RetryData, UserQuestionRequest,
                 std::shared_ptr<const provider::ResponseMetrics>, SteeringRequest, base::Json>;

struct Event {
  EventType Type = EventThoughtStart;
  EventData Data;
  StreamSource Source;
  uint64_t Seq = 0;

  // Whether the event was relayed from a sub-agent.
  bool IsSubAgent() const { return !Source.SessionID.empty(); }
  bool HasData() const { return !std::holds_alternative<std::monostate>(Data); }
  // The payload as the given record, or nullptr when it carries another one.
  template <typename T>
  const T* As() const {
    return std::get_if<T>(&Data);
  }
};

// Builders for the common shapes.
inline Event MakeEvent(EventType type) {
  return Event{.Type = type};
}
inline Event MakeEvent(EventType type, EventData data) {
  return Event{.Type = type, .Data = std::move(data)};
}

// The name of the kind ("EventTurnDone"), or "EventType(%d)" for another number.
std::string EventTypeName(int type);

// The payload as it crosses the wire: nullopt for an event without data; an error value as its
// message text; reply slots never appear. The result is safe for base::Marshal whatever bytes the
// texts hold (the writer replaces invalid UTF-8).
std::optional<base::Json> EventPayloadJSON(const Event& event);

// The short text of an error for the error event and the countdown: a JSON error body is reduced
// to its HTTP status words and "message"; otherwise the first line, at most 200 bytes (cut on a
// character boundary, followed by "...").
std::string cleanErrorMessage(const base::Error& err);
std::string cleanErrorMessage(std::string_view text);

void to_json(base::Json& j, const ThoughtData& d);
base::Status from_json(const base::Json& j, ThoughtData& d);
void to_json(base::Json& j, const MessageData& d);
base::Status from_json(const base::Json& j, MessageData& d);
void to_json(base::Json& j, const ToolCallData& d);
base::Status from_json(const base::Json& j, ToolCallData& d);
void to_json(base::Json& j, const ApprovalRequest& r);
base::Status from_json(const base::Json& j, ApprovalRequest& r);
void to_json(base::Json& j, const ContextData& d);
base::Status from_json(const base::Json& j, ContextData& d);
void to_json(base::Json& j, const CostData& d);
base::Status from_json(const base::Json& j, CostData& d);
void to_json(base::Json& j, const CompactData& d);
base::Status from_json(const base::Json& j, CompactData& d);
void to_json(base::Json& j, const ModelChangedData& d);
base::Status from_json(const base::Json& j, ModelChangedData& d);
void to_json(base::Json& j, const RetryData& d);
base::Status from_json(const base::Json& j, RetryData& d);
void to_json(base::Json& j, const ExitSessionData& d);
base::Status from_json(const base::Json& j, ExitSessionData& d);
void to_json(base::Json& j, const UserQuestionResponse& r);
base::Status from_json(const base::Json& j, UserQuestionResponse& r);
void to_json(base::Json& j, const UserQuestionRequest& r);
base::Status from_json(const base::Json& j, UserQuestionRequest& r);
void to_json(base::Json& j, const SubAgentData& d);
base::Status from_json(const base::Json& j, SubAgentData& d);
void to_json(base::Json& j, const StreamSource& s);
base::Status from_json(const base::Json& j, StreamSource& s);

}  // namespace lumect::agent
