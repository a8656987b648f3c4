// The transcript is a flat list of items that is also a tree: an item whose ParentIdx names an
// earlier task group belongs to it. These queries read that tree; they only read the model.
// Indices outside the list are skipped silently.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lumect::ui {
class Style;
}

namespace lumect::tui {

class model;

// The display name of a sub-agent: its group's title, else its delegate call's subject, else
// the id itself; safe to print.
std::string resolveSubAgentName(const model& m, std::string_view id);
// The number of ancestors of item i.
int nestingDepth(const model& m, int i);
// Item i is folded away and not drawn on its own.
bool isItemCollapsed(const model& m, int i);
// Children of g that are assistant, thinking, tool call or task group items, in order.
std::vector<int> taskGroupChildren(const model& m, int g);
// Descendants of g that are user, assistant, thinking, tool call, tool result or task group
// items, in order.
std::vector<int> taskGroupDescendants(const model& m, int g);
int taskGroupChildCount(const model& m, int g);
// Tool calls among g's children and, recursively, in its child groups.
int taskGroupToolCount(const model& m, int g);
// A direct child of g is a failed tool result.
bool taskGroupHasError(const model& m, int g);
// Bytes of g's tool results and, recursively, of its child groups'.
int64_t taskGroupCharCount(const model& m, int g);
// The prefix that continues the tree under item i: nothing at top level, "│" in the style and
// two spaces while a later sibling follows, else three spaces.
std::string treeContinuation(const model& m, int i, const ui::Style& style);

}  // namespace lumect::tui
