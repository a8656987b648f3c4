// The list of items the desktop page shows for a conversation: built from stored messages when a
// conversation is opened, and as the greeting of a fresh one.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "provider/message.h"

namespace lumect::desktop {

struct ConversationItem {
  std::optional<provider::ResponseMetrics> ResponseMetrics;
  std::string Kind;  // "user", "assistant", "thinking", "tool-call", "tool-result", "system",
                     // "summary" or "error"
  std::string Text;
  std::string ToolName;
  std::string ToolCallID;
  bool Done = false;
  bool Expanded = false;
  bool Success = false;

  bool operator==(const ConversationItem&) const = default;
};

// Keys in declaration order; responseMetrics, toolName and toolCallId left out when empty.
void to_json(base::Json& j, const ConversationItem& item);
base::Status from_json(const base::Json& j, ConversationItem& item);
// The list form the page's "session:loaded" carries.
base::Json itemsToJSON(const std::vector<ConversationItem>& items);

// The page's items for a stored history: compaction summaries, prompts, answers, tool calls and
// results; the system prompt, background sub-agent launches and their finished reports are hidden.
std::vector<ConversationItem> messagesToItems(const std::vector<provider::Message>& messages);

// Whether a user message is the report of a finished background sub-agent started by a
// "delegate" call of this history (toolNames: call id → tool name).
bool isDelegateNotification(std::string_view text,
                            const std::map<std::string, std::string, std::less<>>& toolNames);

}  // namespace lumect::desktop
