// The sub-agent switcher's plain helpers: the display numbers carried in group texts ("1. name",
// "2.1. name"), the switcher's search and its window. The rest lives on the model.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/records.h"
#include "base/error.h"
#include "tui/model/messages.h"
#include "tui/model/model.h"
#include "tui/theme/theme.h"
#include "ui/key.h"
#include "ui/program.h"

namespace lumect::tui {

// The number before the first ". " of a group text, when that part is made of digits and dots.
std::pair<std::string, bool> parseSubagentNumber(std::string_view text);
// The text without its number prefix, trimmed.
std::string stripSubagentNumber(std::string_view text);
// The entries the query finds, in their order: the main entry by name, a sub-agent by number or
// name, both sides lower-cased; the id is not searched. An empty query keeps all.
std::vector<subagentConversation> filterSubagentConversations(
    const std::vector<subagentConversation>& entries, std::string_view query);
// Entries the switcher lists at a screen height; each takes two lines.
int subagentMenuMaxVisible(int height);
// Saves the child's conversation as a forked session named by the child; the new session's id.
base::Result<std::string> forkSubagentFromChildren(const agent::ChildTable& children,
                                                   const std::string& id,
                                                   const std::string& providerName,
                                                   const std::string& modelID,
                                                   const std::string& dir);
// A text shown on one row of a list: made safe to print, line breaks and tabs as spaces.
std::string oneLineLabel(std::string_view text);

// The cursor kept on a listed entry and inside the window of a screen that high.
void clampSubagentMenuCursor(subagentMenuState& s, int height);
// A key press or release in the switcher: the conversation chosen with Enter (empty for the main
// one), the switcher then closed.
std::optional<std::string> handleSubagentMenuKey(subagentMenuState& s, int height,
                                                 const ui::Msg& key);
// Sub-agent groups and numbers derived again from the items.
void rebuildSubagentState(model& m);
// The switcher, full-screen.
std::string renderSubagentMenu(const subagentMenuState& s, const std::string& activeConversation,
                               int width, int height, const theme::Theme& theme);

}  // namespace lumect::tui
