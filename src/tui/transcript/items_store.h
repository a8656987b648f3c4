// The transcript's stored form: the JSON list under the session file's `items` key, the
// rebuilding of a transcript from a message history when a file holds no usable items, and the
// lock every writer of the persisted record takes.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "provider/message.h"
#include "tui/model/item.h"

namespace lumect::tui {

// Shared by the agent's save hooks (on its turn task) and the loop's own saves: the record is
// changed and written only under mu, and lastErr, the outcome of the agent's latest history
// save, is read and written only under it too.
struct sessionSaveState {
  std::mutex mu;
  std::optional<base::Error> lastErr;
};

// One stored item. ModeGroup and DisplayLevel are absent in files of earlier versions, which
// also carry the read-only Expanded and Collapsed flags instead.
struct persistedItem {
  std::optional<bool> ModeGroup;
  std::string Kind;
  std::string Text;
  std::string ToolID;
  std::string ToolName;
  bool Done = false;
  bool IsError = false;
  std::optional<int> DisplayLevel;
  bool Expanded = false;
  int ParentIdx = -1;
  bool Collapsed = false;
  int64_t GroupChars = 0;
  base::Time GroupStart;
  double GroupCostUSD = 0;
  std::string GroupBranch;
  std::map<std::string, std::string> PastedTexts;
  base::Time ToolStart;
};
void to_json(base::Json& j, const persistedItem& p);
base::Status from_json(const base::Json& j, persistedItem& p);

// The stored name of a kind ("user" ... "task_group"); empty for a value outside the kinds.
std::string_view persistedKindName(itemKind kind);

// The JSON list of the items that are not transient, parents renumbered; empty when the list
// cannot be encoded.
std::string marshalItems(const std::vector<conversationItem>& items);
// The items of a stored list, all finished; empty for empty or unreadable input.
std::vector<conversationItem> unmarshalItems(std::string_view data);
// The transcript rebuilt from a message history. With a session id, delegations show the
// calls of their stored sub-agent traces.
std::vector<conversationItem> rebuildItems(const std::vector<provider::Message>& messages,
                                           std::string_view sessionID);

}  // namespace lumect::tui
