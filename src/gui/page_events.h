// The events the desktop program pushes to its page: their names, and the values that the desktop
// builds itself (lower-camel keys). The agent's own records (message pieces, tool calls, context
// use, cost, compaction, sub-agent records, tasks, response metrics) travel unchanged with their
// field names as keys.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "desktop/items.h"

namespace lumect::agent {
struct ApprovalRequest;
struct Event;
}  // namespace lumect::agent

namespace lumect::gui::events {

// The conversation stream.
inline constexpr std::string_view kThinkingStart = "agent:thinking-start";
inline constexpr std::string_view kThinkingDelta = "agent:thinking-delta";
inline constexpr std::string_view kThinkingEnd = "agent:thinking-end";
inline constexpr std::string_view kMessageStart = "agent:message-start";
inline constexpr std::string_view kMessageDelta = "agent:message-delta";
inline constexpr std::string_view kMessageEnd = "agent:message-end";
inline constexpr std::string_view kToolCall = "agent:tool-call";
inline constexpr std::string_view kToolResult = "agent:tool-result";
inline constexpr std::string_view kError = "agent:error";
inline constexpr std::string_view kDone = "agent:done";
inline constexpr std::string_view kContextUsage = "agent:context-usage";
inline constexpr std::string_view kSubagentUpdate = "agent:subagent-update";
inline constexpr std::string_view kTaskUpdate = "agent:task-update";
inline constexpr std::string_view kCostUpdate = "agent:cost-update";
inline constexpr std::string_view kCompactStart = "agent:compact-start";
inline constexpr std::string_view kCompactEnd = "agent:compact-end";
inline constexpr std::string_view kDirectoryChanged = "agent:directory-changed";
inline constexpr std::string_view kResponseMetrics = "agent:response-metrics";
inline constexpr std::string_view kEnvironmentWarning = "agent:environment-warning";
inline constexpr std::string_view kApprovalRequest = "agent:approval-request";
inline constexpr std::string_view kApprovalClosed = "agent:approval-closed";
inline constexpr std::string_view kQuestionRequest = "agent:question-request";
inline constexpr std::string_view kQuestionClosed = "agent:question-closed";

// The conversation's state.
inline constexpr std::string_view kSessionLoaded = "session:loaded";
inline constexpr std::string_view kSessionCreated = "session:created";
inline constexpr std::string_view kSessionDeleted = "session:deleted";
inline constexpr std::string_view kSessionRenamed = "session:renamed";
inline constexpr std::string_view kQueueChanged = "queue:changed";
inline constexpr std::string_view kQueueDelivered = "queue:delivered";
inline constexpr std::string_view kModeChanged = "ui:mode-changed";
inline constexpr std::string_view kConnectionChanged = "connection:changed";
inline constexpr std::string_view kModelChanged = "model:changed";
inline constexpr std::string_view kLocationChanged = "location:changed";
inline constexpr std::string_view kApprovalModeChanged = "approval:mode-changed";

// Settings, updates and the window.
inline constexpr std::string_view kSettingsOpen = "settings:open";
inline constexpr std::string_view kSettingsUpdates = "settings:updates";
inline constexpr std::string_view kSettingsChanged = "settings:changed";
inline constexpr std::string_view kUpdateStatus = "update:status";
inline constexpr std::string_view kActivity = "desktop:activity";
inline constexpr std::string_view kNotification = "desktop:notification";

// The two kinds of a notification.
inline constexpr std::string_view kKindFinished = "finished";
inline constexpr std::string_view kKindAttention = "needs attention";

// One open conversation in the activity list.
struct ActivityEntry {
  std::string ID;
  bool Busy = false;
  bool Unread = false;
  bool Waiting = false;  // an approval request or a question is open

  bool operator==(const ActivityEntry&) const = default;
};
void to_json(base::Json& j, const ActivityEntry& e);

// "desktop:activity": the entries in registry order.
base::Json ActivityValue(const std::vector<ActivityEntry>& entries);
// "desktop:notification".
base::Json NotificationValue(std::string_view sessionID, std::string_view kind);
// "session:loaded" as the page receives it (the conversation backend's own form, with a summary,
// never reaches the page).
base::Json SessionLoadedValue(std::string_view sessionID, std::string_view key,
                              const std::vector<desktop::ConversationItem>& items, bool busy);
// "session:created" and "session:deleted".
base::Json SessionIDValue(std::string_view sessionID);
// "session:renamed".
base::Json SessionRenamedValue(std::string_view sessionID, std::string_view title);
// "queue:changed": the queued texts, an empty list when none.
base::Json QueueValue(const std::vector<std::string>& queue);
// "queue:delivered": the delivered prompts joined with a line feed.
base::Json QueueDeliveredValue(const std::vector<std::string>& prompts);
// "ui:mode-changed".
base::Json ModeChangedValue(std::string_view mode);
// "model:changed".
base::Json ModelChangedValue(std::string_view model, std::string_view provider);
// "agent:approval-request": subAgentId is empty for the conversation's own agent.
base::Json ApprovalRequestValue(const agent::ApprovalRequest& request);
// "agent:question-request".
base::Json QuestionRequestValue(std::string_view question, std::string_view subAgentID);
// "agent:done": none for an ordinary end, {"cancelled": true} for a cancelled turn.
base::Json DoneValue(bool cancelled);
// "agent:subagent-update" for an event whose source names a sub-agent.
base::Json SubagentEventValue(std::string_view sessionID, const agent::Event& event);
// "agent:subagent-update" for the conversation's own sub-agent start, update and end; the source
// is sent by a local backend only.
base::Json SubagentRecordValue(std::string_view sessionID, const agent::Event& event,
                               bool withSource);
// The value of an agent event that the page receives unchanged (none when it carries nothing).
base::Json AgentRecordValue(const agent::Event& event);
// "agent:error": the error's text.
base::Json ErrorValue(std::string_view text);

}  // namespace lumect::gui::events
