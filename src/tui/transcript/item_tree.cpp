/*
 * Answers questions about the tree that the ParentIdx links form over the flat item list: depth,
 * folding, group members, totals and the drawn prefix. Questions that look upward go through
 * anyAncestorOf, which copes with looping links. Those that look downward scan the items after a
 * group, relying on a parent lying before its children. Nothing is cached, so each answer reflects
 * the model at the moment of the call.
 */
#include "tui/transcript/item_tree.h"

#include "tui/model/model.h"
#include "tui/transcript/toolfmt.h"
#include "ui/style.h"
#include "ui/text.h"

namespace lumect::tui {

namespace {

bool isItemIndex(const model& m, int i) {
  return i >= 0 && i < static_cast<int>(m.items.size());
}

const conversationItem& itemAt(const model& m, int i) {
  return m.items[static_cast<size_t>(i)];
}

// Calls fn on each ancestor of i, nearest first, until it returns true. A parent always lies
// before its child; a damaged list whose links loop is cut off after as many steps as there are
// items, so no walk can run forever.
template <typename Fn>
bool anyAncestorOf(const model& m, int i, Fn fn) {
  // An item whose links loop has no root to hang from: it is drawn as a top-level item (its
  // loop has no ancestors), as one whose parent lies outside the list is.
  size_t hops = 0;
  // This first walk only looks for a loop. A sound chain has fewer links than there are items, so
  // more hops than items proves one, and fn is then not called at all. With two items naming each
  // other, the third hop exceeds 2 and the walk ends.
  for (int p = itemAt(m, i).ParentIdx; isItemIndex(m, p); p = itemAt(m, p).ParentIdx) {
    if (++hops > m.items.size()) return false;
  }
  size_t steps = 0;
  for (int p = itemAt(m, i).ParentIdx; isItemIndex(m, p) && steps < m.items.size();
       p = itemAt(m, p).ParentIdx) {
    ++steps;
    if (fn(itemAt(m, p))) return true;
  }
  return false;
}

bool isGroupChildKind(itemKind k) {
  return k == itemAssistant || k == itemThinking || k == itemToolCall || k == itemTaskGroup;
}

}  // namespace

std::string resolveSubAgentName(const model& m, std::string_view id) {
  // Names come from the model and the sub-agent's own tool calls: shown, never obeyed.
  if (auto it = m.subAgentGroups.find(std::string(id));
      it != m.subAgentGroups.end() && isItemIndex(m, it->second)) {
    return ui::Sanitize(itemAt(m, it->second).Text);
  }
  for (const auto& item : m.items) {
    if (item.Kind == itemTaskGroup && item.ToolID == id) return ui::Sanitize(item.Text);
  }
  // Only the first matching delegate call is consulted; if its title has no detail, the loop stops
  // and the id itself becomes the name.
  for (const auto& item : m.items) {
    if (item.Kind == itemToolCall && item.ToolName == "delegate" && item.ToolID == id) {
      auto detail = splitToolTitle("delegate", item.Text).second;
      if (!detail.empty()) return ui::Sanitize(detail);
      break;
    }
  }
  return ui::Sanitize(id);
}

int nestingDepth(const model& m, int i) {
  if (!isItemIndex(m, i)) return 0;
  int depth = 0;
  anyAncestorOf(m, i, [&](const conversationItem&) {
    ++depth;
    return false;
  });
  return depth;
}

bool isItemCollapsed(const model& m, int i) {
  if (!isItemIndex(m, i)) return false;
  const auto& item = itemAt(m, i);
  // User items stay visible even inside a closed group, so this test must come before the ancestor
  // check.
  if (item.Kind == itemUser) return false;
  // One closed group anywhere above is enough: an item in a group at level 3 is still hidden when
  // that group sits in one at level 1.
  if (anyAncestorOf(m, i, [](const conversationItem& a) {
        return a.Kind == itemTaskGroup && a.DisplayLevel <= 2;
      })) {
    return true;
  }
  // A failed result skips both folds below, so only a closed ancestor can hide it.
  if (item.Kind == itemToolResult && !item.IsError) {
    auto it = m.toolCallIndex.find(item.ToolID);
    if (it != m.toolCallIndex.end() && isItemIndex(m, it->second)) {
      const int c = it->second;
      const auto& call = itemAt(m, c);
      // Raising either the call or its result to level 4 is enough to get past this fold.
      if (call.DisplayLevel < 4 && item.DisplayLevel < 4) return true;
      // The call's position decides, not the result's: with distantFoldEnd 3, a top-level edit
      // call at 2 folds its result at 3, even at level 4.
      if (c < m.distantFoldEnd && call.ParentIdx == -1 &&
          (call.ToolName == "edit_file" || call.ToolName == "write_file")) {
        return true;
      }
    }
  }
  return false;
}

std::vector<int> taskGroupChildren(const model& m, int g) {
  std::vector<int> out;
  if (!isItemIndex(m, g)) return out;
  for (int i = g + 1; i < static_cast<int>(m.items.size()); ++i) {
    if (itemAt(m, i).ParentIdx == g && isGroupChildKind(itemAt(m, i).Kind)) out.push_back(i);
  }
  return out;
}

std::vector<int> taskGroupDescendants(const model& m, int g) {
  std::vector<int> out;
  if (!isItemIndex(m, g)) return out;
  for (int i = g + 1; i < static_cast<int>(m.items.size()); ++i) {
    const auto k = itemAt(m, i).Kind;
    if (k == itemSystem || k == itemError) continue;
    // Items are compared by address, so two groups with equal contents are not confused.
    if (anyAncestorOf(m, i, [&](const conversationItem& a) { return &a == &itemAt(m, g); })) {
      out.push_back(i);
    }
  }
  return out;
}

int taskGroupChildCount(const model& m, int g) {
  return static_cast<int>(taskGroupChildren(m, g).size());
}

int taskGroupToolCount(const model& m, int g) {
  if (!isItemIndex(m, g)) return 0;
  int n = 0;
  for (int i = g + 1; i < static_cast<int>(m.items.size()); ++i) {
    if (itemAt(m, i).ParentIdx != g) continue;
    if (itemAt(m, i).Kind == itemToolCall) ++n;
    // The recursion ends even on looping links, since each level scans only positions after its
    // own group.
    if (itemAt(m, i).Kind == itemTaskGroup) n += taskGroupToolCount(m, i);
  }
  return n;
}

bool taskGroupHasError(const model& m, int g) {
  if (!isItemIndex(m, g)) return false;
  for (int i = g + 1; i < static_cast<int>(m.items.size()); ++i) {
    const auto& it = itemAt(m, i);
    // Failures inside nested groups do not count here, unlike the tool and byte totals, which
    // descend into them.
    if (it.ParentIdx == g && it.Kind == itemToolResult && it.IsError) return true;
  }
  return false;
}

int64_t taskGroupCharCount(const model& m, int g) {
  if (!isItemIndex(m, g)) return 0;
  int64_t n = 0;
  for (int i = g + 1; i < static_cast<int>(m.items.size()); ++i) {
    const auto& it = itemAt(m, i);
    if (it.ParentIdx != g) continue;
    if (it.Kind == itemToolResult) n += static_cast<int64_t>(it.Text.size());
    if (it.Kind == itemTaskGroup) n += taskGroupCharCount(m, i);
  }
  return n;
}

std::string treeContinuation(const model& m, int i, const ui::Style& style) {
  if (!isItemIndex(m, i)) return "";
  const int parent = itemAt(m, i).ParentIdx;
  // Depth 0 despite a valid parent means the links loop, and such an item is treated as top level.
  if (!isItemIndex(m, parent) || nestingDepth(m, i) == 0) return "";
  // Siblings of every kind count, including tool results, which taskGroupChildren leaves out.
  for (int j = i + 1; j < static_cast<int>(m.items.size()); ++j) {
    if (itemAt(m, j).ParentIdx == parent) return style.Render("│") + "  ";
  }
  return "   ";
}

}  // namespace lumect::tui
