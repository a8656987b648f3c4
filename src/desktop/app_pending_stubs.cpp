// TEMPORARY stand-ins for code that another change brings (the conversation items and the
// compaction-aware transcript); the merge with that change removes this file and its header.
#include "desktop/app_pending_stubs.h"
#include "desktop/items.h"

namespace lumect::session {

std::vector<provider::Message> DisplayMessages(std::string_view,
                                               const std::vector<provider::Message>& messages) {
  return messages;
}

}  // namespace lumect::session

namespace lumect::desktop {

void to_json(base::Json& j, const ConversationItem& item) {
  j = base::Json::object();
  if (item.ResponseMetrics) j["responseMetrics"] = *item.ResponseMetrics;
  j["kind"] = item.Kind;
  j["text"] = item.Text;
  if (!item.ToolName.empty()) j["toolName"] = item.ToolName;
  if (!item.ToolCallID.empty()) j["toolCallId"] = item.ToolCallID;
  j["done"] = item.Done;
  j["expanded"] = item.Expanded;
  j["success"] = item.Success;
}

// Only the prompts and answers: enough for the backend's own tests.
std::vector<ConversationItem> messagesToItems(const std::vector<provider::Message>& messages) {
  std::vector<ConversationItem> out;
  for (const auto& m : messages) {
    if ((m.Role == provider::kRoleUser || m.Role == provider::kRoleAssistant) &&
        !m.Content.empty()) {
      out.push_back({.Kind = m.Role, .Text = m.Content, .Done = true, .Expanded = true});
    }
  }
  return out;
}

}  // namespace lumect::desktop
