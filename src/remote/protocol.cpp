/*
 * Converts the records that a remote client and server exchange to JSON and back. The to_json and
 * from_json functions come in pairs, one pair per record, and both halves must agree on key names
 * and on which keys may be absent. Outgoing events take a shorter path: encodeEventWithSeq writes
 * the event record straight to text, asks eventPayload for the inner value, and Envelope wraps the
 * result. Incoming event payloads go through decodeEventPayload, which picks the target type from
 * the event number and returns either typed data or an error in a DecodedEvent. The functions keep
 * no state between calls.
 */
#include "remote/protocol.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "base/json_time.h"
#include "base/log.h"

namespace lumect::remote {

// Each call builds a new vector from the constant list, so a caller may change what it gets
// without affecting kCapabilities.
std::vector<std::string> Capabilities() {
  return {kCapabilities.begin(), kCapabilities.end()};
}

// --- envelopes ----------------------------------------------------------------------------------

void to_json(base::Json& j, const ClientMsg& m) {
  // The type key is written even when the string is empty, because a receiver needs it to know
  // which record the data holds. Envelope produces the same layout as text, so a key changed here
  // must change there too.
  j = base::Json::object();
  base::PutOmitEmpty(j, "request_id", m.RequestID);
  base::Put(j, "type", m.Type);
  // An unset Data leaves the key out altogether; it is not written as null.
  if (m.Data) j["data"] = *m.Data;
}
base::Status from_json(const base::Json& j, ClientMsg& m) {
  base::Decoder d(j);
  d.Get("request_id", m.RequestID).Get("type", m.Type);
  // The data value is kept as plain JSON and not decoded into a record here. When the key is
  // missing, m.Data keeps whatever it held before, so pass in a fresh message.
  if (const base::Json* data = d.Find("data")) m.Data = *data;
  // The Get calls only chain, and none of their outcomes is checked along the way. Finish delivers
  // the status for the whole record, so it has to come last, and the fields should not be relied
  // on unless it succeeds.
  return d.Finish();
}

void to_json(base::Json& j, const ServerMsg& m) {
  j = base::Json::object();
  // Sequence number 0 stands for "no number", the same rule that Envelope applies when it tests
  // seq against 0.
  base::PutOmitEmpty(j, "seq", m.Seq);
  base::PutOmitEmpty(j, "request_id", m.RequestID);
  base::Put(j, "type", m.Type);
  if (m.Data) j["data"] = *m.Data;
}
base::Status from_json(const base::Json& j, ServerMsg& m) {
  base::Decoder d(j);
  d.Get("seq", m.Seq).Get("request_id", m.RequestID).Get("type", m.Type);
  if (const base::Json* data = d.Find("data")) m.Data = *data;
  return d.Finish();
}

// --- data records -------------------------------------------------------------------------------

void to_json(base::Json& j, const BackendStatusData& d) {
  // All five fields go out unconditionally, so a state with no clients, no approvals and no time
  // left still shows its zeros to the reader.
  j = base::Json::object();
  base::Put(j, "state", d.State);
  base::Put(j, "connected_clients", d.ConnectedClients);
  base::Put(j, "pending_approvals", d.PendingApprovals);
  base::Put(j, "idle_timeout_seconds", d.IdleTimeoutSeconds);
  base::Put(j, "idle_seconds_remaining", d.IdleSecondsRemaining);
}
base::Status from_json(const base::Json& j, BackendStatusData& d) {
  base::Decoder dec(j);
  dec.Get("state", d.State)
      .Get("connected_clients", d.ConnectedClients)
      .Get("pending_approvals", d.PendingApprovals)
      .Get("idle_timeout_seconds", d.IdleTimeoutSeconds)
      .Get("idle_seconds_remaining", d.IdleSecondsRemaining);
  return dec.Finish();
}

void to_json(base::Json& j, const HelloData& d) {
  j = base::Json::object();
  base::Put(j, "protocol_version", d.ProtocolVersion);
  // The name and the last seen event number are optional in the greeting. The protocol version
  // above is not, so it is written whatever its value.
  base::PutOmitEmpty(j, "client_name", d.ClientName);
  base::PutOmitEmpty(j, "last_event_seq", d.LastEventSeq);
}
base::Status from_json(const base::Json& j, HelloData& d) {
  base::Decoder dec(j);
  dec.Get("protocol_version", d.ProtocolVersion)
      .Get("client_name", d.ClientName)
      .Get("last_event_seq", d.LastEventSeq);
  return dec.Finish();
}

void to_json(base::Json& j, const ServerHelloData& d) {
  j = base::Json::object();
  base::Put(j, "protocol_version", d.ProtocolVersion);
  base::Put(j, "server_name", d.ServerName);
  // Capabilities, profiles and the replay flag drop out when empty, while session and backend are
  // always present. A reader must therefore accept a greeting that lacks any of the three.
  base::PutOmitEmpty(j, "capabilities", d.Capabilities);
  base::PutOmitEmpty(j, "subagent_profiles", d.SubagentProfiles);
  base::Put(j, "session", d.Session);
  base::Put(j, "backend", d.Backend);
  base::PutOmitEmpty(j, "replay_reset", d.ReplayReset);
}
base::Status from_json(const base::Json& j, ServerHelloData& d) {
  base::Decoder dec(j);
  dec.Get("protocol_version", d.ProtocolVersion)
      .Get("server_name", d.ServerName)
      .Get("capabilities", d.Capabilities)
      .Get("subagent_profiles", d.SubagentProfiles)
      .Get("session", d.Session)
      .Get("backend", d.Backend)
      .Get("replay_reset", d.ReplayReset);
  return dec.Finish();
}

namespace {

// Records of one text field.
template <typename T>
void TextToJson(base::Json& j, std::string_view key, const std::string& v, bool omitEmpty) {
  // The flag decides what an empty string looks like on the wire. With omitEmpty false, an empty
  // text gives {"text":""}; with it true, an empty focus_text gives just {}. Starting from an
  // object matters for the second case, since otherwise no key would be there to make j an object.
  j = base::Json::object();
  if (omitEmpty) {
    base::PutOmitEmpty(j, key, v);
  } else {
    base::Put(j, key, v);
  }
}

}  // namespace

void to_json(base::Json& j, const ErrorData& d) {
  TextToJson<ErrorData>(j, "message", d.Message, false);
}
base::Status from_json(const base::Json& j, ErrorData& d) {
  base::Decoder dec(j);
  dec.Get("message", d.Message);
  return dec.Finish();
}
void to_json(base::Json& j, const PromptData& d) {
  TextToJson<PromptData>(j, "text", d.Text, false);
}
base::Status from_json(const base::Json& j, PromptData& d) {
  base::Decoder dec(j);
  dec.Get("text", d.Text);
  return dec.Finish();
}
void to_json(base::Json& j, const InjectContextData& d) {
  TextToJson<InjectContextData>(j, "text", d.Text, false);
}
base::Status from_json(const base::Json& j, InjectContextData& d) {
  base::Decoder dec(j);
  dec.Get("text", d.Text);
  return dec.Finish();
}
void to_json(base::Json& j, const CompactData& d) {
  // The focus text is optional, so an empty one produces an object without keys.
  TextToJson<CompactData>(j, "focus_text", d.FocusText, true);
}
base::Status from_json(const base::Json& j, CompactData& d) {
  base::Decoder dec(j);
  dec.Get("focus_text", d.FocusText);
  return dec.Finish();
}
void to_json(base::Json& j, const CompactResultData& d) {
  // An empty Error leaves no error key, so the presence of the key is what tells a reader that
  // there is an error text.
  TextToJson<CompactResultData>(j, "error", d.Error, true);
}
base::Status from_json(const base::Json& j, CompactResultData& d) {
  base::Decoder dec(j);
  dec.Get("error", d.Error);
  return dec.Finish();
}
void to_json(base::Json& j, const LoadMessagesData& d) {
  j = base::Json::object();
  base::Put(j, "messages", d.Messages);
}
base::Status from_json(const base::Json& j, LoadMessagesData& d) {
  base::Decoder dec(j);
  dec.Get("messages", d.Messages);
  return dec.Finish();
}
void to_json(base::Json& j, const SetPlanModeData& d) {
  j = base::Json::object();
  // Written for false as well, since switching the mode off is as much a request as switching it
  // on.
  base::Put(j, "enabled", d.Enabled);
}
base::Status from_json(const base::Json& j, SetPlanModeData& d) {
  base::Decoder dec(j);
  dec.Get("enabled", d.Enabled);
  return dec.Finish();
}
void to_json(base::Json& j, const SetExploreModeData& d) {
  j = base::Json::object();
  base::Put(j, "enabled", d.Enabled);
}
base::Status from_json(const base::Json& j, SetExploreModeData& d) {
  base::Decoder dec(j);
  dec.Get("enabled", d.Enabled);
  return dec.Finish();
}
void to_json(base::Json& j, const SetWorkingDirData& d) {
  TextToJson<SetWorkingDirData>(j, "dir", d.Dir, false);
}
base::Status from_json(const base::Json& j, SetWorkingDirData& d) {
  base::Decoder dec(j);
  dec.Get("dir", d.Dir);
  return dec.Finish();
}
void to_json(base::Json& j, const CreateSessionData& d) {
  // Unlike the dir field of SetWorkingDirData, the directory may be left out here, so an empty one
  // is not sent as an empty path.
  TextToJson<CreateSessionData>(j, "directory", d.Directory, true);
}
base::Status from_json(const base::Json& j, CreateSessionData& d) {
  base::Decoder dec(j);
  dec.Get("directory", d.Directory);
  return dec.Finish();
}
void to_json(base::Json& j, const SessionRefData& d) {
  TextToJson<SessionRefData>(j, "session_id", d.SessionID, false);
}
base::Status from_json(const base::Json& j, SessionRefData& d) {
  base::Decoder dec(j);
  dec.Get("session_id", d.SessionID);
  return dec.Finish();
}

void to_json(base::Json& j, const SessionSummary& d) {
  j = base::Json::object();
  base::Put(j, "id", d.ID);
  // The three timestamps go through PutTime and are read back through GetTime. The two helpers
  // must stay paired, because a plain Put or Get on one side would break the shared time format.
  base::PutTime(j, "created_at", d.CreatedAt);
  base::PutTime(j, "updated_at", d.UpdatedAt);
  base::Put(j, "provider", d.Provider);
  base::Put(j, "model", d.Model);
  base::Put(j, "directory", d.Directory);
  base::PutOmitEmpty(j, "summary", d.Summary);
  base::PutOmitEmpty(j, "title", d.Title);
  base::PutTime(j, "archived_at", d.ArchivedAt);
  base::Put(j, "message_count", d.MessageCount);
  base::PutOmitEmpty(j, "worktree_path", d.WorktreePath);
  base::PutOmitEmpty(j, "worktree_branch", d.WorktreeBranch);
}
base::Status from_json(const base::Json& j, SessionSummary& d) {
  base::Decoder dec(j);
  dec.Get("id", d.ID);
  // GetTime is a free function that takes the decoder, which is why the chain of Get calls is
  // split in this function. Its result is not looked at here, so a bad timestamp can surface only
  // through dec.Finish().
  base::GetTime(dec, "created_at", d.CreatedAt);
  base::GetTime(dec, "updated_at", d.UpdatedAt);
  dec.Get("provider", d.Provider)
      .Get("model", d.Model)
      .Get("directory", d.Directory)
      .Get("summary", d.Summary)
      .Get("title", d.Title);
  base::GetTime(dec, "archived_at", d.ArchivedAt);
  dec.Get("message_count", d.MessageCount)
      .Get("worktree_path", d.WorktreePath)
      .Get("worktree_branch", d.WorktreeBranch);
  return dec.Finish();
}
void to_json(base::Json& j, const SessionsData& d) {
  j = base::Json::object();
  base::Put(j, "sessions", d.Sessions);
}
base::Status from_json(const base::Json& j, SessionsData& d) {
  base::Decoder dec(j);
  dec.Get("sessions", d.Sessions);
  return dec.Finish();
}
void to_json(base::Json& j, const CurrentSessionData& d) {
  j = base::Json::object();
  base::Put(j, "session", d.Session);
  base::Put(j, "messages", d.Messages);
}
base::Status from_json(const base::Json& j, CurrentSessionData& d) {
  base::Decoder dec(j);
  dec.Get("session", d.Session).Get("messages", d.Messages);
  return dec.Finish();
}
void to_json(base::Json& j, const WorkspacesData& d) {
  j = base::Json::object();
  // The default root may be absent, but the roots list is always written, even when it has no
  // entries.
  base::PutOmitEmpty(j, "default_root", d.DefaultRoot);
  base::Put(j, "roots", d.Roots);
}
base::Status from_json(const base::Json& j, WorkspacesData& d) {
  base::Decoder dec(j);
  dec.Get("default_root", d.DefaultRoot).Get("roots", d.Roots);
  return dec.Finish();
}
void to_json(base::Json& j, const ConfigData& d) {
  j = base::Json::object();
  base::Put(j, "path", d.Path);
  base::Put(j, "yaml", d.Yaml);
  base::Put(j, "exists", d.Exists);
}
base::Status from_json(const base::Json& j, ConfigData& d) {
  base::Decoder dec(j);
  dec.Get("path", d.Path).Get("yaml", d.Yaml).Get("exists", d.Exists);
  return dec.Finish();
}
void to_json(base::Json& j, const ConfigUpdateData& d) {
  TextToJson<ConfigUpdateData>(j, "yaml", d.Yaml, false);
}
base::Status from_json(const base::Json& j, ConfigUpdateData& d) {
  base::Decoder dec(j);
  dec.Get("yaml", d.Yaml);
  return dec.Finish();
}
void to_json(base::Json& j, const ConfigValidateData& d) {
  j = base::Json::object();
  base::Put(j, "valid", d.Valid);
  // The error text accompanies a failed validation and is dropped when empty. Readers should judge
  // the outcome by valid, which is always there.
  base::PutOmitEmpty(j, "error", d.Error);
}
base::Status from_json(const base::Json& j, ConfigValidateData& d) {
  base::Decoder dec(j);
  dec.Get("valid", d.Valid).Get("error", d.Error);
  return dec.Finish();
}
void to_json(base::Json& j, const ApprovalRequestData& d) {
  j = base::Json::object();
  base::Put(j, "request_id", d.RequestID);
  base::Put(j, "tool_call", d.ToolCall);
}
base::Status from_json(const base::Json& j, ApprovalRequestData& d) {
  base::Decoder dec(j);
  dec.Get("request_id", d.RequestID).Get("tool_call", d.ToolCall);
  return dec.Finish();
}
void to_json(base::Json& j, const ApprovalResponseData& d) {
  j = base::Json::object();
  base::Put(j, "request_id", d.RequestID);
  // Both flags are written even when false, so a refusal is stated outright and does not have to
  // be inferred from a missing key.
  base::Put(j, "approved", d.Approved);
  base::Put(j, "always_allow", d.AlwaysAllow);
  base::PutOmitEmpty(j, "message", d.Message);
}
base::Status from_json(const base::Json& j, ApprovalResponseData& d) {
  base::Decoder dec(j);
  dec.Get("request_id", d.RequestID)
      .Get("approved", d.Approved)
      .Get("always_allow", d.AlwaysAllow)
      .Get("message", d.Message);
  return dec.Finish();
}
void to_json(base::Json& j, const QuestionRequestData& d) {
  j = base::Json::object();
  base::Put(j, "request_id", d.RequestID);
  base::Put(j, "question", d.Question);
}
base::Status from_json(const base::Json& j, QuestionRequestData& d) {
  base::Decoder dec(j);
  dec.Get("request_id", d.RequestID).Get("question", d.Question);
  return dec.Finish();
}
void to_json(base::Json& j, const QuestionResponseData& d) {
  j = base::Json::object();
  base::Put(j, "request_id", d.RequestID);
  base::Put(j, "answer", d.Answer);
  // The answer is always sent, even if empty, and dismissed appears only when set. That lets a
  // reader tell an empty answer from a question that was dismissed.
  base::PutOmitEmpty(j, "dismissed", d.Dismissed);
}
base::Status from_json(const base::Json& j, QuestionResponseData& d) {
  base::Decoder dec(j);
  dec.Get("request_id", d.RequestID).Get("answer", d.Answer).Get("dismissed", d.Dismissed);
  return dec.Finish();
}
void to_json(base::Json& j, const EventSource& d) {
  j = base::Json::object();
  base::PutOmitEmpty(j, "session_id", d.SessionID);
  base::PutOmitEmpty(j, "parent_id", d.ParentID);
}
base::Status from_json(const base::Json& j, EventSource& d) {
  base::Decoder dec(j);
  dec.Get("session_id", d.SessionID).Get("parent_id", d.ParentID);
  return dec.Finish();
}
void to_json(base::Json& j, const EventData& d) {
  j = base::Json::object();
  base::Put(j, "event_type", d.EventType);
  // A source whose two IDs are both empty is treated like no source at all. encodeEventWithSeq
  // applies the same test to its arguments, so both ways of writing an event agree.
  if (d.Source && (!d.Source->SessionID.empty() || !d.Source->ParentID.empty())) {
    base::Put(j, "source", *d.Source);
  }
  base::PutOmitEmpty(j, "event_seq", d.EventSeq);
  if (d.Payload) j["payload"] = *d.Payload;
}
base::Status from_json(const base::Json& j, EventData& d) {
  base::Decoder dec(j);
  dec.Get("event_type", d.EventType).Get("source", d.Source).Get("event_seq", d.EventSeq);
  // The payload stays plain JSON at this stage because its type depends on event_type.
  // decodeEventPayload does that second step, working from the payload's text.
  if (const base::Json* p = dec.Find("payload")) d.Payload = *p;
  return dec.Finish();
}

// --- encoding -----------------------------------------------------------------------------------

std::string marshalData(const base::Json& value) {
  // A value that cannot be encoded ends the process after its reason is printed to stderr. Callers
  // therefore get a string with no error to check, and must pass only values that are known to
  // encode.
  auto text = base::TryMarshal(value);
  if (!text) {
    std::fprintf(stderr, "remote: marshal failed: %s\n", text.error().Text().c_str());
    std::abort();
  }
  return std::move(*text);
}

namespace {

// Envelopes are built as text: the record inside is already encoded and goes in unchanged, and
// the relay writes every event this way.
std::string Envelope(uint64_t seq, std::string_view requestID, std::string_view type,
                     const std::string* data) {
  // Writes the keys in the same order as the ServerMsg to_json: seq, request_id, type, data. For
  // example, seq 7, no request ID, type "x" and data {"a":1} give
  // {"seq":7,"type":"x","data":{"a":1}}.
  std::string out;
  // Only a size hint that avoids regrowth. With all four keys present, the braces, quotes, colons
  // and commas take 42 bytes, so 48 leaves room for a six-digit seq. A longer number or escaped
  // characters simply make the string grow.
  out.reserve(48 + type.size() + requestID.size() + (data ? data->size() : 0));
  out += '{';
  bool first = true;
  // Puts a comma before every key but the first, so the optional keys can be skipped in any
  // combination. Keys are copied without escaping, so pass only literals that need none.
  auto key = [&](std::string_view k) {
    if (!first) out += ',';
    first = false;
    out += '"';
    out += k;
    out += "\":";
  };
  if (seq != 0) {
    key("seq");
    out += std::to_string(seq);
  }
  if (!requestID.empty()) {
    key("request_id");
    // MarshalString supplies the surrounding quotes as well as the escaping, which is why none are
    // added here.
    out += base::MarshalString(requestID);
  }
  key("type");
  out += base::MarshalString(type);
  if (data != nullptr) {
    key("data");
    // Copied in without parsing or checking. It must be one complete JSON value, since an empty or
    // cut-off string would make the whole envelope invalid. Pass a null pointer to leave data out.
    out += *data;
  }
  out += '}';
  return out;
}

}  // namespace

base::Result<std::string> encodeClientMsgWithRequestID(std::string_view type,
                                                       std::string_view requestID,
                                                       const std::optional<std::string>& data) {
  // Client messages carry no sequence number, so 0 is passed and the seq key is dropped. The
  // pointer refers to the caller's string, which outlives the call, so the data is not copied on
  // the way in.
  return Envelope(0, requestID, type, data ? &*data : nullptr);
}

base::Result<std::string> encodeServerMsgWithSeqAndRequestID(std::string_view type,
                                                             const std::optional<std::string>& data,
                                                             uint64_t seq,
                                                             std::string_view requestID) {
  // Seq 0 and an empty request ID are both valid and just omit their keys, so this one function
  // serves numbered messages and direct replies alike.
  return Envelope(seq, requestID, type, data ? &*data : nullptr);
}

std::optional<base::Json> eventPayload(int eventType, const agent::EventData& data,
                                       std::string_view requestID) {
  // Approvals and questions are recognised by the alternative held in data, not by eventType. They
  // are rebuilt as wire records because the request ID has to travel with them: the response
  // records carry a request_id as well, so that an answer can be matched to its request.
  if (const auto* req = std::get_if<agent::ApprovalRequest>(&data)) {
    return base::ToJson(ApprovalRequestData{std::string(requestID), req->ToolCall});
  }
  if (const auto* q = std::get_if<agent::UserQuestionRequest>(&data)) {
    return base::ToJson(QuestionRequestData{std::string(requestID), q->Question});
  }
  // Everything else is copied into a temporary event so that the agent's own payload encoder can
  // be used. An empty result means the event has no payload, and encodeEventWithSeq then leaves
  // out the key.
  agent::Event e;
  e.Type = static_cast<agent::EventType>(eventType);
  e.Data = data;
  return agent::EventPayloadJSON(e);
}

base::Result<std::string> encodeEventWithSeq(int eventType, const agent::EventData& data,
                                             std::string_view sourceSessionID,
                                             std::string_view sourceParentID, uint64_t eventSeq,
                                             uint64_t seq) {
  // Builds by hand the text that the EventData to_json would give, so keys and omission rules must
  // be kept the same in both. With event type 3, parent "p", event number 5 and no payload, ev
  // becomes {"event_type":3,"source":{"parent_id":"p"},"event_seq":5}.
  std::string ev;
  ev += "{\"event_type\":";
  ev += std::to_string(eventType);
  if (!sourceSessionID.empty() || !sourceParentID.empty()) {
    ev += ",\"source\":{";
    if (!sourceSessionID.empty()) {
      ev += "\"session_id\":";
      ev += base::MarshalString(sourceSessionID);
    }
    if (!sourceParentID.empty()) {
      // The comma is needed only if session_id was written first; a source with just a parent must
      // not start with one.
      if (!sourceSessionID.empty()) ev += ',';
      ev += "\"parent_id\":";
      ev += base::MarshalString(sourceParentID);
    }
    ev += '}';
  }
  if (eventSeq != 0) {
    ev += ",\"event_seq\":";
    ev += std::to_string(eventSeq);
  }
  if (auto payload = eventPayload(eventType, data)) {
    ev += ",\"payload\":";
    // A payload that fails to encode aborts inside marshalData, so this function does not report
    // that case through its Result.
    ev += marshalData(*payload);
  }
  ev += '}';
  // Two separate numbers are in play: eventSeq is already inside the record, while seq goes on the
  // envelope around it. Swapping them would still compile, as both are uint64_t.
  return Envelope(seq, {}, msg::Event, &ev);
}

namespace {

template <typename T>
std::optional<base::Error> DecodeInto(std::string_view payload, T& out, std::string_view what) {
  // The sense is the reverse of a status: nullopt means success, and a value is the error,
  // prefixed with what was being decoded, such as "unmarshal bool". After an error, out may be
  // partly filled and should not be used.
  if (auto s = base::Unmarshal(payload, out); !s) {
    return base::Wrap(s.error(), fmt::format("unmarshal {}", what));
  }
  return std::nullopt;
}

// Decodes into T and stores it as the event's data, or reports the kind's error.
template <typename T>
void DecodeRecord(DecodedEvent& out, std::string_view payload, std::string_view what) {
  // Decoding goes into a local first, so on failure out.Data is left untouched and only Err is
  // set. The braces also give plain types such as bool a defined starting value.
  T value{};
  if (auto err = DecodeInto(payload, value, what)) {
    out.Err = std::move(err);
    return;
  }
  out.Data = std::move(value);
}

}  // namespace

DecodedEvent decodeEventPayload(int eventType, const std::optional<EventSource>& source,
                                uint64_t eventSeq, std::string_view payload) {
  // The type, number and source are filled in before the payload is looked at, so a caller can
  // still tell which event it was when decoding fails.
  DecodedEvent out;
  out.EventType = eventType;
  out.EventSeq = eventSeq;
  if (source) {
    out.SourceSessionID = source->SessionID;
    out.SourceParentID = source->ParentID;
  }
  // An event without a payload is valid and comes back with neither Data nor Err set. Callers must
  // allow for that before reading Data as a given type.
  if (payload.empty()) return out;
  switch (eventType) {
    // Start, delta and end share one record type, so the phase can be told only from EventType,
    // not from the decoded data.
    case agent::EventThoughtStart:
    case agent::EventThoughtDelta:
    case agent::EventThoughtEnd:
      DecodeRecord<agent::ThoughtData>(out, payload, "ThoughtData");
      break;
    case agent::EventMessageStart:
    case agent::EventMessageDelta:
    case agent::EventMessageEnd:
      DecodeRecord<agent::MessageData>(out, payload, "MessageData");
      break;
    case agent::EventToolCallStart:
    case agent::EventToolResult:
    case agent::EventToolCallPreview:
      DecodeRecord<agent::ToolCallData>(out, payload, "ToolCallData");
      break;
    case agent::EventApprovalRequest: {
      // The wire record differs from the agent's type, so DecodeRecord cannot be used and the tool
      // call is moved across by hand.
      ApprovalRequestData d;
      if (auto err = DecodeInto(payload, d, "ApprovalRequestData")) {
        out.Err = std::move(err);
      } else {
        // Only the tool call is carried over. The request ID stays behind in d, so code that has
        // to answer must take it from the payload itself. The last member is null because nothing
        // in the payload can fill it.
        out.Data = agent::ApprovalRequest{std::move(d.ToolCall), {}, nullptr};
      }
      break;
    }
    case agent::EventInferenceStart:
    case agent::EventInferenceEnd:
    case agent::EventTurnDone:
      // A plain value; a payload that is not JSON carries nothing.
      if (auto v = base::Parse(payload)) out.Data = std::move(*v);
      break;
    case agent::EventError:
    case agent::EventLiveEnvironmentError:
      // Here the payload is a JSON string, quotes included, not bare text. Unquoted text would
      // fail to decode and end up in Err.
      DecodeRecord<std::string>(out, payload, "error string");
      break;
    case agent::EventContextUsage:
      DecodeRecord<agent::ContextData>(out, payload, "ContextData");
      break;
    case agent::EventSubAgentStart:
    case agent::EventSubAgentUpdate:
    case agent::EventSubAgentEnd:
      DecodeRecord<agent::SubAgentData>(out, payload, "SubAgentData");
      break;
    case agent::EventPlanMode:
    case agent::EventExploreMode:
      DecodeRecord<bool>(out, payload, "bool");
      break;
    case agent::EventTasksChanged:
      DecodeRecord<std::vector<agent::Task>>(out, payload, "tasks");
      break;
    case agent::EventCost:
      DecodeRecord<agent::CostData>(out, payload, "CostData");
      break;
    case agent::EventExitSession:
      DecodeRecord<agent::ExitSessionData>(out, payload, "ExitSessionData");
      break;
    case agent::EventCompactionStart:
    case agent::EventCompactionEnd:
      DecodeRecord<agent::CompactData>(out, payload, "CompactData");
      break;
    case agent::EventWorkingDirChanged:
      DecodeRecord<std::string>(out, payload, "directory path");
      break;
    case agent::EventModelChanged:
      DecodeRecord<agent::ModelChangedData>(out, payload, "model changed data");
      break;
    case agent::EventRetryCountdown:
      DecodeRecord<agent::RetryData>(out, payload, "retry data");
      break;
    case agent::EventUserQuestion: {
      QuestionRequestData d;
      if (auto err = DecodeInto(payload, d, "QuestionRequestData")) {
        out.Err = std::move(err);
      } else {
        // As with approvals, just the question crosses over, the request ID is not kept, and the
        // final member is null. Code that handles the event must not assume that member is set.
        out.Data = agent::UserQuestionRequest{std::move(d.Question), nullptr};
      }
      break;
    }
    case agent::EventCacheMiss:
      DecodeRecord<std::string>(out, payload, "cache miss notice");
      break;
    case agent::EventResponseMetrics: {
      provider::ResponseMetrics m;
      if (auto err = DecodeInto(payload, m, "response metrics")) {
        out.Err = std::move(err);
      } else {
        // The data holds a shared pointer to const metrics, not the metrics themselves, so the
        // stored type differs from the decoded one and DecodeRecord does not fit. Copies of the
        // event then share one read-only object.
        out.Data = std::make_shared<const provider::ResponseMetrics>(std::move(m));
      }
      break;
    }
    default:
      // An unknown number is not an error: Err stays unset, and a payload that parses is kept as
      // plain JSON, so a peer with more event types does not break the stream. The log gets the
      // payload's size, not its content.
      base::LogWarn("unknown remote event type",
                    {{"type", eventType}, {"payload_bytes", payload.size()}});
      if (auto v = base::Parse(payload)) out.Data = std::move(*v);
      break;
  }
  return out;
}

}  // namespace lumect::remote
