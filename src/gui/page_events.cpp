/*
 * Builds the JSON values that accompany the page's events. The builders are free functions that
 * keep no state, so each result depends on the arguments alone. Agent records are turned into JSON
 * by AgentRecordValue, and the two sub-agent builders wrap that result with the session id and,
 * where wanted, the source.
 */
#include "gui/page_events.h"

#include "agent/events.h"
#include "base/strings.h"

namespace lumect::gui::events {

void to_json(base::Json& j, const ActivityEntry& e) {
  j = base::Json::object();
  j["id"] = e.ID;
  j["busy"] = e.Busy;
  j["unread"] = e.Unread;
  j["waiting"] = e.Waiting;
}

base::Json ActivityValue(const std::vector<ActivityEntry>& entries) {
  // Created as an array up front, so that no entries give [] and not null.
  base::Json list = base::Json::array();
  for (const auto& e : entries) list.push_back(e);
  return list;
}

base::Json NotificationValue(std::string_view sessionID, std::string_view kind) {
  return base::Json{{"id", sessionID}, {"kind", kind}};
}

base::Json SessionLoadedValue(std::string_view sessionID, std::string_view key,
                              const std::vector<desktop::ConversationItem>& items, bool busy) {
  base::Json list = base::Json::array();
  for (const auto& item : items) {
    base::Json j;
    desktop::to_json(j, item);
    list.push_back(std::move(j));
  }
  base::Json j = base::Json::object();
  j["id"] = sessionID;
  j["key"] = key;
  j["items"] = std::move(list);
  j["busy"] = busy;
  return j;
}

base::Json SessionIDValue(std::string_view sessionID) {
  return base::Json{{"id", sessionID}};
}

base::Json SessionRenamedValue(std::string_view sessionID, std::string_view title) {
  // Only the title is trimmed, inside and out of the page's sight: "  New title \n" goes out as
  // "New title".
  return base::Json{{"id", sessionID}, {"title", base::TrimSpace(title)}};
}

base::Json QueueValue(const std::vector<std::string>& queue) {
  base::Json list = base::Json::array();
  for (const auto& text : queue) list.push_back(text);
  return list;
}

base::Json QueueDeliveredValue(const std::vector<std::string>& prompts) {
  std::string joined;
  for (const auto& p : prompts) {
    // The first prompt is recognised by its address, not its text, so {"a", "a"} still becomes
    // "a\na". With no prompts the loop body never runs, front() is not reached and the value is
    // "".
    if (&p != &prompts.front()) joined += '\n';
    joined += p;
  }
  return base::Json(std::move(joined));
}

base::Json ModeChangedValue(std::string_view mode) {
  return base::Json{{"mode", mode}};
}

base::Json ModelChangedValue(std::string_view model, std::string_view provider) {
  return base::Json{{"model", model}, {"provider", provider}};
}

base::Json ApprovalRequestValue(const agent::ApprovalRequest& request) {
  const auto& call = request.ToolCall;
  base::Json scopes = base::Json::array();
  for (const auto& s : request.Scopes)
    scopes.push_back(base::Json{{"key", s.Key}, {"label", s.Label}});
  return base::Json{{"toolCallId", call.ID},
                    {"toolName", call.Name},
                    {"args", call.Args},
                    {"subAgentId", call.SubAgentID},
                    {"scopes", std::move(scopes)}};
}

base::Json QuestionRequestValue(std::string_view question, std::string_view subAgentID) {
  return base::Json{{"question", question}, {"subAgentId", subAgentID}};
}

base::Json DoneValue(bool cancelled) {
  // An ordinary end is JSON null, not {"cancelled": false}, so the object appears only for a
  // cancelled turn.
  if (!cancelled) return nullptr;
  return base::Json{{"cancelled", true}};
}

base::Json AgentRecordValue(const agent::Event& event) {
  // An event without a payload becomes null, so callers can embed the result without checking it.
  auto j = agent::EventPayloadJSON(event);
  return j ? std::move(*j) : base::Json(nullptr);
}

namespace {
base::Json sourceValue(const agent::Event& event) {
  base::Json j;
  agent::to_json(j, event.Source);
  return j;
}
}  // namespace

// The type travels as the number of the enumerator, so renumbering the event types changes what
// the page receives.
base::Json SubagentEventValue(std::string_view sessionID, const agent::Event& event) {
  return base::Json{{"sessionId", sessionID},
                    {"source", sourceValue(event)},
                    {"type", static_cast<int>(event.Type)},
                    {"data", AgentRecordValue(event)}};
}

base::Json SubagentRecordValue(std::string_view sessionID, const agent::Event& event,
                               bool withSource) {
  base::Json j{{"sessionId", sessionID}, {"data", AgentRecordValue(event)}};
  // Without the source the key is left out altogether; it is not sent as null.
  if (withSource) j["source"] = sourceValue(event);
  return j;
}

base::Json ErrorValue(std::string_view text) {
  return base::Json(text);
}

}  // namespace lumect::gui::events
