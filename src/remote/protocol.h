// The remote agent protocol: one JSON document per WebSocket text message between an agent server
// and its clients. Clients send ClientMsg commands; the server answers one connection or
// broadcasts numbered ServerMsg messages (events, approval and question requests, status) that a
// reconnecting client can have replayed. The records below keep their key order and their
// "left out when empty" rules exactly, since both ends compare them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/events.h"
#include "agent/records.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "provider/message.h"

namespace lumect::remote {

inline constexpr int64_t kProtocolVersion = 1;
inline constexpr std::string_view kServerName = "lumect";
// The largest message either side reads.
inline constexpr size_t kMaxMessageBytes = 32u << 20;

// Command types (ClientMsg.type).
namespace cmd {
inline constexpr std::string_view Hello = "hello";
inline constexpr std::string_view Prompt = "prompt";
inline constexpr std::string_view Compact = "compact";
inline constexpr std::string_view LoadMessages = "load_messages";
inline constexpr std::string_view ClearMessages = "clear_messages";
inline constexpr std::string_view SetPlanMode = "set_plan_mode";
inline constexpr std::string_view SetExploreMode = "set_explore_mode";
inline constexpr std::string_view InjectContext = "inject_context";
inline constexpr std::string_view SetWorkingDir = "set_working_dir";
inline constexpr std::string_view ApprovalResponse = "approval_response";
inline constexpr std::string_view QuestionResponse = "question_response";
inline constexpr std::string_view ListSessions = "list_sessions";
inline constexpr std::string_view GetCurrentSession = "get_current_session";
inline constexpr std::string_view CreateSession = "create_session";
inline constexpr std::string_view AttachSession = "attach_session";
inline constexpr std::string_view PeekSession = "peek_session";
inline constexpr std::string_view DeleteSession = "delete_session";
inline constexpr std::string_view ListWorkspaces = "list_workspaces";
inline constexpr std::string_view GetServerStatus = "get_server_status";
inline constexpr std::string_view GetConfig = "get_config";
inline constexpr std::string_view ValidateConfig = "validate_config";
inline constexpr std::string_view SaveConfig = "save_config";
}  // namespace cmd

// Server message types (ServerMsg.type).
namespace msg {
inline constexpr std::string_view Hello = "hello";
inline constexpr std::string_view Event = "event";
inline constexpr std::string_view ApprovalRequest = "approval_request";
inline constexpr std::string_view QuestionRequest = "question_request";
inline constexpr std::string_view Status = "status";
inline constexpr std::string_view CompactResult = "compact_result";
inline constexpr std::string_view Sessions = "sessions";
inline constexpr std::string_view CurrentSession = "current_session";
inline constexpr std::string_view Workspaces = "workspaces";
inline constexpr std::string_view Config = "config";
inline constexpr std::string_view ConfigValidate = "config_validate";
inline constexpr std::string_view Error = "error";
}  // namespace msg

// What every server hello offers, in this order.
inline constexpr std::array<std::string_view, 22> kCapabilities = {
    "hello",           "event_replay",   "session_metadata",  "session_listing",
    "current_session", "server_status",  "workspace_listing", "config_read",
    "config_validate", "config_write",   "create_session",    "attach_session",
    "peek_session",    "delete_session", "approval_bridge",   "set_working_dir",
    "plan_mode",       "explore_mode",   "compact",           "inject_context",
    "load_messages",   "clear_messages",
};
std::vector<std::string> Capabilities();

// --- envelopes ----------------------------------------------------------------------------------

struct ClientMsg {
  std::string RequestID;  // left out when empty
  std::string Type;
  std::optional<base::Json> Data;  // left out when absent
};
void to_json(base::Json& j, const ClientMsg& m);
base::Status from_json(const base::Json& j, ClientMsg& m);

struct ServerMsg {
  uint64_t Seq = 0;       // left out when 0
  std::string RequestID;  // left out when empty
  std::string Type;
  std::optional<base::Json> Data;  // left out when absent
};
void to_json(base::Json& j, const ServerMsg& m);
base::Status from_json(const base::Json& j, ServerMsg& m);

// --- data records -------------------------------------------------------------------------------

struct BackendStatusData {
  std::string State;  // "awaiting_approval", "busy", "idle_grace" or "active"
  int64_t ConnectedClients = 0;
  int64_t PendingApprovals = 0;
  int64_t IdleTimeoutSeconds = 0;
  int64_t IdleSecondsRemaining = 0;
  bool operator==(const BackendStatusData&) const = default;
};
void to_json(base::Json& j, const BackendStatusData& d);
base::Status from_json(const base::Json& j, BackendStatusData& d);

struct HelloData {
  int64_t ProtocolVersion = 0;
  std::string ClientName;     // left out when empty
  uint64_t LastEventSeq = 0;  // left out when 0
};
void to_json(base::Json& j, const HelloData& d);
base::Status from_json(const base::Json& j, HelloData& d);

struct ServerHelloData {
  int64_t ProtocolVersion = kProtocolVersion;
  std::string ServerName{kServerName};
  std::vector<std::string> Capabilities;      // left out when empty
  std::vector<std::string> SubagentProfiles;  // left out when empty
  agent::RemoteMetadata Session;
  BackendStatusData Backend;
  bool ReplayReset = false;  // left out when false
};
void to_json(base::Json& j, const ServerHelloData& d);
base::Status from_json(const base::Json& j, ServerHelloData& d);

struct ErrorData {
  std::string Message;
};
struct PromptData {
  std::string Text;
};
struct InjectContextData {
  std::string Text;
};
// The "compact" command's record (the agent's own CompactData is another record).
struct CompactData {
  std::string FocusText;  // left out when empty
};
struct CompactResultData {
  std::string Error;  // left out on success
};
struct LoadMessagesData {
  std::vector<provider::Message> Messages;
};
struct SetPlanModeData {
  bool Enabled = false;
};
struct SetExploreModeData {
  bool Enabled = false;
};
struct SetWorkingDirData {
  std::string Dir;
};
struct CreateSessionData {
  std::string Directory;  // left out when empty
};
// Attach, peek and delete name a session id or a prefix of one.
struct SessionRefData {
  std::string SessionID;
};
using AttachSessionData = SessionRefData;
using PeekSessionData = SessionRefData;
using DeleteSessionData = SessionRefData;

struct SessionSummary {
  std::string ID;
  base::Time CreatedAt;
  base::Time UpdatedAt;
  std::string Provider;
  std::string Model;
  std::string Directory;
  std::string Summary;                   // left out when empty
  std::string Title;                     // left out when empty
  std::optional<base::Time> ArchivedAt;  // left out when absent
  int64_t MessageCount = 0;
  std::string WorktreePath;    // left out when empty
  std::string WorktreeBranch;  // left out when empty
};
struct SessionsData {
  std::vector<SessionSummary> Sessions;
};
struct CurrentSessionData {
  agent::RemoteMetadata Session;
  std::vector<provider::Message> Messages;
};
struct WorkspacesData {
  std::string DefaultRoot;  // left out when empty
  std::vector<std::string> Roots;
};
struct ConfigData {
  std::string Path;
  std::string Yaml;
  bool Exists = false;
};
struct ConfigUpdateData {
  std::string Yaml;
};
struct ConfigValidateData {
  bool Valid = false;
  std::string Error;  // left out when empty
};
struct ApprovalRequestData {
  std::string RequestID;
  agent::ToolCallData ToolCall;
};
struct ApprovalResponseData {
  std::string RequestID;
  bool Approved = false;
  bool AlwaysAllow = false;
  std::string Message;  // left out when empty
};
struct QuestionRequestData {
  std::string RequestID;
  std::string Question;
};
struct QuestionResponseData {
  std::string RequestID;
  std::string Answer;
  bool Dismissed = false;  // left out when false
};

struct EventSource {
  std::string SessionID;  // left out when empty
  std::string ParentID;   // left out when empty
};
struct EventData {
  int64_t EventType = 0;
  std::optional<EventSource> Source;  // left out when both ids are empty
  uint64_t EventSeq = 0;              // left out when 0
  std::optional<base::Json> Payload;  // left out when the event has no data
};

#define LUMECT_REMOTE_RECORD(T)            \
  void to_json(base::Json& j, const T& d); \
  base::Status from_json(const base::Json& j, T& d)
LUMECT_REMOTE_RECORD(ErrorData);
LUMECT_REMOTE_RECORD(PromptData);
LUMECT_REMOTE_RECORD(InjectContextData);
LUMECT_REMOTE_RECORD(CompactData);
LUMECT_REMOTE_RECORD(CompactResultData);
LUMECT_REMOTE_RECORD(LoadMessagesData);
LUMECT_REMOTE_RECORD(SetPlanModeData);
LUMECT_REMOTE_RECORD(SetExploreModeData);
LUMECT_REMOTE_RECORD(SetWorkingDirData);
LUMECT_REMOTE_RECORD(CreateSessionData);
LUMECT_REMOTE_RECORD(SessionRefData);
LUMECT_REMOTE_RECORD(SessionSummary);
LUMECT_REMOTE_RECORD(SessionsData);
LUMECT_REMOTE_RECORD(CurrentSessionData);
LUMECT_REMOTE_RECORD(WorkspacesData);
LUMECT_REMOTE_RECORD(ConfigData);
LUMECT_REMOTE_RECORD(ConfigUpdateData);
LUMECT_REMOTE_RECORD(ConfigValidateData);
LUMECT_REMOTE_RECORD(ApprovalRequestData);
LUMECT_REMOTE_RECORD(ApprovalResponseData);
LUMECT_REMOTE_RECORD(QuestionRequestData);
LUMECT_REMOTE_RECORD(QuestionResponseData);
LUMECT_REMOTE_RECORD(EventSource);
LUMECT_REMOTE_RECORD(EventData);
#undef LUMECT_REMOTE_RECORD

// --- encoding -----------------------------------------------------------------------------------

// The compact JSON text of one data record. The records of this protocol always encode; a value
// that does not is a programming error and ends the process ("remote: marshal failed: %v").
std::string marshalData(const base::Json& value);
template <typename T>
std::string marshalData(const T& record) {
  return marshalData(base::ToJson(record));
}

// A ClientMsg; data is the encoded record, or none.
base::Result<std::string> encodeClientMsgWithRequestID(std::string_view type,
                                                       std::string_view requestID,
                                                       const std::optional<std::string>& data);
// A ServerMsg; data is the encoded record, or none; seq 0 and an empty id are left out.
base::Result<std::string> encodeServerMsgWithSeqAndRequestID(std::string_view type,
                                                             const std::optional<std::string>& data,
                                                             uint64_t seq,
                                                             std::string_view requestID);
// An "event" message: the event's kind, payload (an error value as its text), source and own
// number, with the broadcast number seq.
base::Result<std::string> encodeEventWithSeq(int eventType, const agent::EventData& data,
                                             std::string_view sourceSessionID,
                                             std::string_view sourceParentID, uint64_t eventSeq,
                                             uint64_t seq);
// The payload of an agent event as it crosses: nullopt without data. Approval requests and
// questions cross as their request records, with the given request id.
std::optional<base::Json> eventPayload(int eventType, const agent::EventData& data,
                                       std::string_view requestID = {});

// One decoded EventData, in the fields of an agent Event.
struct DecodedEvent {
  int EventType = 0;
  agent::EventData Data;  // monostate without payload or when it does not decode
  std::string SourceSessionID;
  std::string SourceParentID;
  uint64_t EventSeq = 0;
  std::optional<base::Error> Err;  // set when the payload does not fit the kind's record
};
DecodedEvent decodeEventPayload(int eventType, const std::optional<EventSource>& source,
                                uint64_t eventSeq, std::string_view payload);

}  // namespace lumect::remote
