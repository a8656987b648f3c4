// The sub-agent switcher and the conversation views it opens: sub-agents are listed by their
// display numbers, one of them (or the main conversation) is put into the transcript area, the
// user's messages reach a running sub-agent's mailbox or continue a finished one, and a
// sub-agent's conversation can be saved as a forked session.
//
// While a sub-agent's view is shown the main transcript is parked in mainItems, and every group
// index points into it. Each time items is replaced the tool indices are built again over the
// new list and the render order and settled prefix are dropped: indices left over from the other
// list may still be in range and would give wrong glyphs, languages and order.
#include "tui/pickers/subagent_switcher.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/local_controls.h"
#include "agent/session/mailbox.h"
#include "agent/subagents/subagents.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "session/session.h"
#include "session/trace.h"
#include "tui/pickers/list_window.h"
#include "tui/pickers/subagent_switcher.h"
#include "tui/screen/layout.h"
#include "tui/transcript/toolfmt.h"
#include "ui/key.h"
#include "ui/style.h"
#include "ui/text.h"

namespace lumect::tui {

namespace {

// Group indices are stored as plain ints and may outlive the list they were taken from, so they
// pass through here before indexing. Both a negative index and one past the end are refused.
bool switcherIndexValid(const std::vector<conversationItem>& items, int i) {
  return i >= 0 && i < static_cast<int>(items.size());
}

conversationItem switcherNotice(std::string text) {
  return finishedItem(itemSystem, std::move(text));
}

// The first n characters (not bytes) of s.
std::string switcherPrefixRunes(std::string_view s, size_t n) {
  // i is a byte offset that moves by one decoded character each round, at least one byte, so the
  // loop advances even if the decoder reports size 0. For "né!" and n = 2 it goes 0, 1, 3 and the
  // result is "né".
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) {
    i += static_cast<size_t>(std::max(1, base::DecodeRune(s.substr(i)).size));
  }
  return std::string(s.substr(0, std::min(i, s.size())));
}

// s without its last character.
void switcherDropLastRune(std::string& s) {
  if (s.empty()) return;
  // At least one byte goes even if the decoder reports size 0, so a backspace on a non-empty
  // search shortens it. "né" loses the two bytes of its last letter and becomes "n".
  const int n = std::max(1, base::DecodeLastRune(s).size);
  // Erased rather than resized: GCC 12 reads a resize as a possible growth by any amount.
  s.erase(s.size() - std::min(s.size(), static_cast<size_t>(n)));
}

// The top-level part of a display number: "3.1" gives 3, and "12", which has no dot, gives 12.
// Anything else gives -1, which cannot win the maximum taken in rebuildSubagentState because that
// starts at 0.
int switcherLeadingNumber(const std::string& number) {
  const std::string first = number.substr(0, number.find('.'));
  // Nine digits at most keep std::stoi inside a 32-bit int: 999999999 fits, while a ten-digit
  // number may not and would throw.
  if (first.empty() || first.size() > 9) return -1;
  for (char c : first) {
    if (c < '0' || c > '9') return -1;
  }
  return std::stoi(first);
}

}  // namespace

// The cut is at the first dot followed by a space, so the inner dot of "3.1. fix" is passed over
// and the number is "3.1". The check of each character keeps ordinary names such as "1a. letters"
// from being read as numbered.
std::pair<std::string, bool> parseSubagentNumber(std::string_view text) {
  const size_t sep = text.find(". ");
  if (sep == std::string_view::npos || sep == 0) return {"", false};
  const std::string_view number = text.substr(0, sep);
  for (char c : number) {
    if ((c < '0' || c > '9') && c != '.') return {"", false};
  }
  return {std::string(number), true};
}

std::string stripSubagentNumber(std::string_view text) {
  // The 2 is the length of ". ". From "2.  padded " three bytes are removed, and the trim takes
  // the spaces that remain. A text without a number is only trimmed.
  if (auto [number, ok] = parseSubagentNumber(text); ok) text.remove_prefix(number.size() + 2);
  return std::string(base::TrimSpace(text));
}

std::vector<subagentConversation> filterSubagentConversations(
    const std::vector<subagentConversation>& entries, std::string_view query) {
  if (query.empty()) return entries;
  const std::string q = base::AsciiLower(query);
  std::vector<subagentConversation> out;
  for (const auto& e : entries) {
    const bool nameHit = base::AsciiLower(e.Name).find(q) != std::string::npos;
    const bool numberHit = !e.IsMain && base::AsciiLower(e.Number).find(q) != std::string::npos;
    if (nameHit || numberHit) out.push_back(e);
  }
  return out;
}

int subagentMenuMaxVisible(int height) {
  // Five lines are taken by the three head lines and the two foot lines of renderSubagentMenu, and
  // each entry needs two of the rest: height 25 gives 10 entries, height 6 gives 0. The lower
  // bound covers screens shorter than that.
  return std::max(0, (height - 5) / 2);
}

std::string oneLineLabel(std::string_view text) {
  std::string out = ui::Sanitize(text);
  for (char& c : out) {
    if (c == '\n' || c == '\t' || c == '\r') c = ' ';
  }
  return out;
}

// Numbering and names.

void rebuildSubagentState(model& m) {
  // Reads and changes items directly, so the main transcript has to be there, not a sub-agent's
  // view. Either every group already carries a number and all are kept, or all are numbered
  // afresh; mixing the two could give one number to two groups.
  m.subAgentNumbers.clear();
  m.subAgentGroups.clear();
  std::map<std::string, std::string> found;
  std::vector<std::pair<int, std::string>> groups;  // item index, id, in item order
  for (int i = 0; i < static_cast<int>(m.items.size()); ++i) {
    const conversationItem& it = m.items[static_cast<size_t>(i)];
    if (it.Kind != itemTaskGroup || it.ToolID.empty()) continue;
    // For a repeated id the later group replaces the earlier one in the map. Groups without an id
    // were skipped above, since they have no key to be found by.
    m.subAgentGroups[it.ToolID] = i;
    groups.emplace_back(i, it.ToolID);
    if (auto [number, ok] = parseSubagentNumber(it.Text); ok) {
      found[it.ToolID] = number;
      m.subAgentNumbers[it.ToolID] = number;
    }
  }

  // The old number is stripped before the new one is put on, so "7. alpha" becomes "1. alpha" and
  // not "1. 7. alpha". A group with no name left is labelled with its id.
  auto relabel = [&](int idx, const std::string& id, const std::string& number) {
    conversationItem& g = m.items[static_cast<size_t>(idx)];
    std::string name = stripSubagentNumber(g.Text);
    if (name.empty()) name = id;
    g.Text = number + ". " + name;
    // The cached rendering still shows the old label and must go with it.
    g.cachedRender.clear();
    g.cachedRenderPiece.reset();
  };

  // Both maps are keyed by id, so equal sizes mean that no group lacks a number. A single group
  // without one sends all of them to the renumbering below.
  if (!found.empty() && found.size() == m.subAgentGroups.size()) {
    int top = 0;
    for (const auto& [id, idx] : m.subAgentGroups) {
      const std::string& number = found[id];
      conversationItem& g = m.items[static_cast<size_t>(idx)];
      g.Text = number + ". " + stripSubagentNumber(g.Text);
      // The counter follows the largest top-level number, not the number of groups: 3, 3.1 and 1
      // give 3. New top-level numbers go on from it, so a count could hand out a number already in
      // use.
      top = std::max(top, switcherLeadingNumber(number));
    }
    m.subagentCounter = top;
  } else if (!groups.empty()) {
    // Numbered again from the tree: roots 1, 2, ...; the children of P as P.1, P.2, ...
    m.subAgentNumbers.clear();
    // Tells whether a parent index belongs to a group at all. A group whose parent is -1, itself
    // or some other kind of item is treated as a root.
    std::map<int, std::string> idAt;
    for (const auto& [idx, id] : groups) idAt[idx] = id;
    std::vector<int> roots;
    std::map<int, std::vector<int>> children;
    for (const auto& [idx, id] : groups) {
      const int parent = m.items[static_cast<size_t>(idx)].ParentIdx;
      if (parent != idx && idAt.count(parent) > 0) {
        children[parent].push_back(idx);
      } else {
        roots.push_back(idx);
      }
    }
    // groups is in item order, so every list is already sorted by index.
    std::vector<std::pair<int, std::string>> stack;
    // Pushed last to first because the stack gives back the newest entry, so the first root is
    // handled first. Each number travels with its entry: with children b and c under the first
    // root and e under b, the results are 1, 1.1, 1.1.1 and 1.2.
    for (int k = static_cast<int>(roots.size()) - 1; k >= 0; --k) {
      stack.emplace_back(roots[static_cast<size_t>(k)], std::to_string(k + 1));
    }
    std::map<int, bool> seen;
    while (!stack.empty()) {
      auto [idx, number] = std::move(stack.back());
      stack.pop_back();
      if (seen[idx]) continue;  // a parent loop in damaged items numbers each group once
      seen[idx] = true;
      const std::string& id = idAt[idx];
      m.subAgentNumbers[id] = number;
      relabel(idx, id, number);
      const auto& kids = children[idx];
      for (int k = static_cast<int>(kids.size()) - 1; k >= 0; --k) {
        stack.emplace_back(kids[static_cast<size_t>(k)], number + "." + std::to_string(k + 1));
      }
    }
    m.subagentCounter = static_cast<int>(roots.size());
  }

  // Children point at the group their number names as parent.
  std::map<std::string, int> groupOfNumber;
  for (const auto& [id, number] : m.subAgentNumbers) {
    if (auto g = m.subAgentGroups.find(id); g != m.subAgentGroups.end()) {
      groupOfNumber[number] = g->second;
    }
  }
  for (const auto& [id, number] : m.subAgentNumbers) {
    // The last dot separates a child from its parent, so "3.1.2" looks for the group numbered
    // "3.1". A number without a dot is a root and its link is left alone.
    const size_t dot = number.rfind('.');
    if (dot == std::string::npos) continue;
    auto parent = groupOfNumber.find(number.substr(0, dot));
    auto self = m.subAgentGroups.find(id);
    if (parent == groupOfNumber.end() || self == m.subAgentGroups.end()) continue;
    conversationItem& g = m.items[static_cast<size_t>(self->second)];
    // Only a group that comes earlier in the list is accepted as parent. subagentConversationItems
    // walks forward once and would drop a child that stands before its parent.
    if (g.ParentIdx != parent->second && parent->second < self->second) {
      g.ParentIdx = parent->second;
    }
  }
}

const std::vector<conversationItem>& model::subagentIndexedItems() const {
  // An empty mainItems is the sign that the main transcript is in items. Group indices must be
  // used with the list returned here, whichever conversation is on screen.
  return mainItems.empty() ? items : mainItems;
}

std::string model::subagentDisplayName(const std::string& id) const {
  const auto& src = subagentIndexedItems();
  if (auto g = subAgentGroups.find(id);
      g != subAgentGroups.end() && switcherIndexValid(src, g->second)) {
    std::string name = stripSubagentNumber(src[static_cast<size_t>(g->second)].Text);
    if (!name.empty()) return name;
  }
  return id;
}

// A call and its result share one id, which is why there are two maps. If an id repeats within a
// kind, the last item wins; groups also carry an id but are entered in neither map.
void model::rebuildToolIndices() {
  toolCallIndex.clear();
  toolResultIdx.clear();
  for (int i = 0; i < static_cast<int>(items.size()); ++i) {
    const conversationItem& it = items[static_cast<size_t>(i)];
    if (it.ToolID.empty()) continue;
    if (it.Kind == itemToolCall) toolCallIndex[it.ToolID] = i;
    if (it.Kind == itemToolResult) toolResultIdx[it.ToolID] = i;
  }
}

void model::resetRenderOrderCache() {
  // The version only counts up here, so a value remembered before the reset differs from the one
  // after it, even if the new list has the same length.
  ++renderOrderVersion;
  cachedRenderOrder.clear();
  cachedRenderOrderItemCount = 0;
}

void model::keepDetachedView() {
  // A detached transcript is not rebuilt from the main one, so whatever the shown list gained
  // exists only in items. It has to be copied back before items is replaced and while
  // activeConversation still names it.
  if (isDetachedSubagentConversation()) detachedSubagentItems[activeConversation] = items;
}

// Its own inverse, so calls come in pairs around work that must see the main transcript in items.
// The list and both tool indices move together, because an index is only valid for its own list.
// The active conversation does not change.
void model::swapMainTranscript() {
  mainTranscriptSwapped = !mainTranscriptSwapped;
  std::swap(items, mainItems);
  std::swap(toolCallIndex, mainToolCallIndex);
  std::swap(toolResultIdx, mainToolResultIdx);
}

void model::restoreMainTranscript() {
  if (mainItems.empty()) return;
  keepDetachedView();
  items = std::move(mainItems);
  // A moved-from vector is not guaranteed to be empty, and emptiness here is what tells the rest
  // of the model that the main transcript is back in place.
  mainItems.clear();
  activeConversation.clear();
  // The parked indices were kept up to date by every event applied meanwhile; they also hold
  // the calls that have no item of their own, which a rebuild from the items would lose.
  toolCallIndex = std::move(mainToolCallIndex);
  toolResultIdx = std::move(mainToolResultIdx);
  mainToolCallIndex.clear();
  mainToolResultIdx.clear();
  // With nothing parked in either index, the calls and results that do have items can still be
  // found again from the list.
  if (toolCallIndex.empty() && toolResultIdx.empty()) rebuildToolIndices();
  resetRenderOrderCache();
  invalidateSettled();
}

void model::replacedShownItems() {
  rebuildToolIndices();
  resetRenderOrderCache();
  invalidateSettled();
}

// The switcher.

ui::Cmd model::openSubagentMenu() {
  subagentConversation main;
  main.Name = "Main Conversation";
  main.Status = "active";
  main.LastActive = clock->WallNow();
  main.IsMain = true;

  // Read through the indexed list so that the switcher shows the same sub-agents when it is opened
  // from inside a view, where items holds only one conversation.
  const auto& src = subagentIndexedItems();
  std::vector<subagentConversation> subs;
  for (const auto& [id, idx] : subAgentGroups) {
    if (!switcherIndexValid(src, idx)) continue;
    const conversationItem& g = src[static_cast<size_t>(idx)];
    subagentConversation e;
    e.ID = id;
    if (auto n = subAgentNumbers.find(id); n != subAgentNumbers.end()) e.Number = n->second;
    e.Name = g.Text;
    if (const std::string prefix = e.Number + ". "; e.Name.starts_with(prefix)) {
      e.Name.erase(0, prefix.size());
    }
    if (e.Name.empty()) e.Name = id;
    e.Status = g.Done ? "done" : "running";
    e.LastActive = g.GroupStart;
    e.CostUSD = g.GroupCostUSD;
    subs.push_back(std::move(e));
  }
  // Newest first; equal times by id, so the order does not change between openings.
  std::sort(subs.begin(), subs.end(), [](const auto& a, const auto& b) {
    return a.LastActive != b.LastActive ? a.LastActive > b.LastActive : a.ID < b.ID;
  });

  // Starting from a blank state drops the search, cursor and scroll position of the last opening.
  // The main entry is added outside the sorted list, so it stays first whatever the times are.
  pickers.subagentMenu = {};
  pickers.subagentMenu.Active = true;
  pickers.subagentMenu.All.push_back(std::move(main));
  for (auto& e : subs) pickers.subagentMenu.All.push_back(std::move(e));
  pickers.subagentMenu.Filtered = pickers.subagentMenu.All;
  return nullptr;
}

void clampSubagentMenuCursor(subagentMenuState& s, int height) {
  clampListWindow(s.Cursor, s.ScrollOffset, static_cast<int>(s.Filtered.size()),
                  subagentMenuMaxVisible(height));
}

std::optional<std::string> handleSubagentMenuKey(subagentMenuState& s, int height,
                                                 const ui::Msg& msg) {
  // No value means that nothing was chosen, an empty string means the main conversation, anything
  // else is a sub-agent's id. Esc also returns no value, so a caller learns of the closing from
  // Active, not from the result.
  const auto* key = msg.As<ui::KeyPressMsg>();
  if (!key) return {};
  const std::string k = key->String();
  const int count = static_cast<int>(s.Filtered.size());
  auto refilter = [&] {
    // Always filtered from All, so shortening the search brings entries back. The cursor returns
    // to the top because its old position may lie beyond the new list.
    s.Filtered = filterSubagentConversations(s.All, s.Search);
    s.Cursor = 0;
    s.ScrollOffset = 0;
  };
  if (k == "up" || k == "k") {
    if (s.Cursor > 0) --s.Cursor;
    clampSubagentMenuCursor(s, height);
  } else if (k == "down" || k == "j") {
    if (s.Cursor < count - 1) ++s.Cursor;
    clampSubagentMenuCursor(s, height);
  } else if (k == "enter") {
    // An empty list has nothing to choose and the switcher stays open. The check must also come
    // before the clamp, whose upper bound would otherwise be -1, below its lower one.
    if (count == 0) return {};
    // Copied, not referenced: resetting the state on the next line destroys the list the entry
    // lives in.
    const subagentConversation entry =
        s.Filtered[static_cast<size_t>(std::clamp(s.Cursor, 0, count - 1))];
    s = {};
    return entry.IsMain ? std::string() : entry.ID;
  } else if (k == "esc" || k == "ctrl+c") {
    s = {};
  } else if (k == "backspace") {
    if (s.Search.empty()) return {};
    switcherDropLastRune(s.Search);
    refilter();
  } else if (k == "space") {
    s.Search += ' ';
    refilter();
  } else if (k.size() == 1 && k[0] >= ' ' && k[0] <= '~') {
    s.Search += k;
    refilter();
  }
  return {};
}

std::string renderSubagentMenu(const subagentMenuState& s, const std::string& activeConversation,
                               int width, int height, const theme::Theme& theme) {
  if (width <= 0 || height <= 0) return {};
  const bool dark = theme.Dark;
  ui::Style selected;
  selected.Foreground(dark ? "75" : "27");
  ui::Style meta;
  meta.Foreground("245");
  const auto& dim = theme.Dim;

  std::vector<std::string> lines;
  lines.emplace_back();
  lines.push_back(dim.Render("  search: ") + (s.Search.empty() ? dim.Render("█") : s.Search + "█"));
  lines.emplace_back();
  const int count = static_cast<int>(s.Filtered.size());
  if (count == 0) {
    lines.push_back(dim.Render("  No conversations found."));
  } else {
    const int window = subagentMenuMaxVisible(height);
    // The offset may be stale after the list or the screen has changed, so it is bounded again. If
    // the window is 0, first equals end and only the line counting the remaining entries is added.
    const int first = std::clamp(s.ScrollOffset, 0, count);
    const int end = std::min(count, first + window);
    if (first > 0) lines.push_back(dim.Render(fmt::format("  ↑ {} more", first)));
    // Labels get the width less ten columns, but no fewer than 30 characters. At width 80 the
    // limit is 70: a longer label keeps 69 characters and the ellipsis takes the last place.
    const size_t max = static_cast<size_t>(std::max(30, width - 10));
    for (int i = first; i < end; ++i) {
      const subagentConversation& e = s.Filtered[static_cast<size_t>(i)];
      std::string label =
          e.IsMain ? std::string("Main Conversation") : oneLineLabel(e.Number + ". " + e.Name);
      if (base::RuneCount(label) > max) label = switcherPrefixRunes(label, max - 1) + "…";
      if (i == s.Cursor) {
        lines.push_back(selected.Render("❯ " + label));
      } else {
        lines.push_back(dim.Render("  ") + label);
      }
      std::string info;
      if (e.IsMain) {
        if (activeConversation.empty()) info = "viewing";
      } else {
        info = e.Status;
        // Below half a cent two decimals would print $0.00, so the cost is left out: 0.004 shows
        // nothing, 0.25 shows $0.25.
        if (e.CostUSD >= 0.005) info += fmt::format("  ${:.2f}", e.CostUSD);
        if (e.ID == activeConversation) info += "  (viewing)";
      }
      // Added even when there is nothing to say, since the window size counts on two lines for
      // each entry.
      lines.push_back("    " + (info.empty() ? std::string() : meta.Render(info)));
    }
    if (end < count) lines.push_back(dim.Render(fmt::format("  ↓ {} more", count - end)));
  }
  // Pads a short list and cuts a long one, so that the rule and the status line land on the last
  // two rows. At height 25 the list area is 23 lines: three head lines and ten entries fill it,
  // and a line counting further entries is cut.
  lines.resize(static_cast<size_t>(std::max(0, height - 2)));

  int running = 0;
  // Counted over All, so typing a search does not change the totals. The main entry has the status
  // "active" and is not counted as running; the total below leaves it out by subtracting one.
  for (const auto& e : s.All) {
    if (e.Status == "running") ++running;
  }
  std::string sep;
  for (int i = 0; i < width; ++i) sep += "─";
  lines.push_back(theme.Border.Render(sep));
  lines.push_back(dim.Render(fmt::format(" {}/{} active · Esc to close · Enter to switch", running,
                                         std::max(0, static_cast<int>(s.All.size()) - 1))));
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += "\n";
    out += lines[i];
  }
  return out;
}

// Conversation views.

std::vector<conversationItem> model::subagentConversationItems(const std::string& id) const {
  const auto& src = subagentIndexedItems();
  auto g = subAgentGroups.find(id);
  if (g == subAgentGroups.end() || !switcherIndexValid(src, g->second)) return {};
  // Maps each old position to its place in the copy, with -1 for items left out. An item is taken
  // when its parent was taken, so one forward pass collects every depth. A group at 1 with members
  // at 2 and 3 yields positions 0, 1 and 2, and both members get parent 0.
  std::vector<int> newPos(src.size(), -1);
  std::vector<conversationItem> out;
  for (int i = g->second; i < static_cast<int>(src.size()); ++i) {
    const conversationItem& it = src[static_cast<size_t>(i)];
    const bool keptParent =
        it.ParentIdx >= 0 && it.ParentIdx < i && newPos[static_cast<size_t>(it.ParentIdx)] >= 0;
    if (i != g->second && !keptParent) continue;
    conversationItem copy = it;
    // The group itself becomes a root, because its own parent lies outside the copy. The others
    // are pointed at their parent's new position.
    copy.ParentIdx = keptParent ? newPos[static_cast<size_t>(it.ParentIdx)] : -1;
    newPos[static_cast<size_t>(i)] = static_cast<int>(out.size());
    out.push_back(std::move(copy));
  }
  return out;
}

std::vector<conversationItem> model::subagentViewItems(const std::string& id, bool banner) const {
  std::vector<conversationItem> out = subagentConversationItems(id);
  if (out.empty()) return out;
  if (banner) {
    // The banner will take position 0 and push everything down by one, so the links move with it.
    // Roots keep -1.
    for (auto& it : out) {
      if (it.ParentIdx >= 0) ++it.ParentIdx;
    }
    out.insert(out.begin(), switcherNotice(readyBanner(version, modelID, workingDir)));
  }
  for (auto& it : out) {
    // The copies bring along renderings made for the main transcript. Here the items have other
    // parents and the groups another display level, so they are drawn afresh.
    it.cachedRender.clear();
    it.cachedRenderPiece.reset();
    it.cachedCompact.clear();
    if (it.Kind == itemTaskGroup) it.DisplayLevel = it.ToolID.empty() || it.ToolID == id ? 2 : 1;
  }
  return out;
}

void model::switchToConversation(const std::string& id) {
  if (id.empty()) {
    if (activeConversation.empty() || mainItems.empty()) return;
    restoreMainTranscript();
    needsScroll = true;
    userScrolled = false;
    updateViewport();
    return;
  }
  keepDetachedView();
  // Only a step away from the main conversation parks it. Going from one sub-agent to another
  // finds it parked already, and parking again would overwrite it with a view.
  if (activeConversation.empty()) {
    mainItems = std::move(items);
    mainToolCallIndex = std::move(toolCallIndex);
    mainToolResultIdx = std::move(toolResultIdx);
  }
  if (auto d = detachedSubagentItems.find(id); d != detachedSubagentItems.end()) {
    items = d->second;
  } else {
    items = subagentViewItems(id, true);
    if (items.empty()) items.push_back(switcherNotice("No conversation items yet."));
  }
  activeConversation = id;
  replacedShownItems();
  userScrolled = false;
  needsScroll = false;
  updateViewport();
  viewport.SetYOffset(0);
}

void model::leaveSubagentView() {
  // While the transcripts are swapped, mainItems holds the view, and a restore would install that
  // view as the main transcript.
  if (activeConversation.empty() || mainTranscriptSwapped) return;
  switchToConversation("");
}

void model::refreshSubagentView() {
  if (activeConversation.empty() || mainItems.empty() || isDetachedSubagentConversation()) return;
  std::vector<conversationItem> view = subagentViewItems(activeConversation, true);
  // A group that can no longer be found yields nothing, and the view on screen is then kept
  // instead of being blanked.
  if (view.empty()) return;
  items = std::move(view);
  replacedShownItems();
}

// Talking to a sub-agent.

void model::beginDetachedSubagentConversation(const std::string& id) {
  auto st = std::make_shared<streamState>();
  st->Busy = true;
  st->TurnStart = clock->WallNow();
  subagentStreamState[id] = std::move(st);
  // A transcript detached earlier holds messages the main one does not have, so a second
  // continuation renews only the stream state and leaves the list alone.
  if (detachedSubagentItems.count(id) > 0) return;
  std::vector<conversationItem> list = subagentViewItems(id, false);
  if (list.empty()) list = items;
  detachedSubagentItems[id] = list;
  if (id == activeConversation) {
    items = std::move(list);
    replacedShownItems();
  }
}

std::vector<provider::Message> model::syntheticSubagentHistory(const std::string& id,
                                                               const std::string& task) const {
  const std::vector<conversationItem> conv = subagentConversationItems(id);
  // An empty history is how the caller learns that there is no transcript to go on from; resume in
  // sendMessageToSubagent refuses it.
  if (conv.empty()) return {};
  std::string content = "Continue this existing sub-agent conversation.\n";
  content += "Task: " + (task.empty() ? subagentDisplayName(id) : task) + "\n";
  content += "Transcript so far:\n";
  for (const auto& it : conv) {
    // The conversation is flattened into one user message. Kinds without a case, such as thinking
    // and group headings, are left out, but the items inside nested groups were collected too and
    // do appear.
    switch (it.Kind) {
      case itemUser:
        content += "User: " + it.Text + "\n";
        break;
      case itemAssistant:
        content += "Assistant: " + it.Text + "\n";
        break;
      case itemToolCall: {
        auto [title, subject] = splitToolTitle(it.ToolName, it.Text);
        content += "Tool call: " + title;
        if (!subject.empty()) content += " (" + subject + ")";
        content += "\n";
        break;
      }
      case itemToolResult:
        content += "Tool result: " + it.Text + "\n";
        break;
      default:
        break;
    }
  }
  provider::Message sys;
  sys.Role = std::string(provider::kRoleSystem);
  sys.Content = "You are a sub-agent continuing a prior conversation.";
  provider::Message user;
  user.Role = std::string(provider::kRoleUser);
  user.Content = std::move(content);
  return {std::move(sys), std::move(user)};
}

model::subagentDelivery model::sendMessageToSubagent(const std::string& id,
                                                     const std::string& text) {
  if (!agentDirect) return {};
  const agent::ChildTable children = agentDirect->Children();
  std::shared_ptr<agent::ChildInfo> child;
  // Holding the shared pointer keeps the child alive for the rest of the method, independently of
  // the table.
  if (auto c = children.find(id); c != children.end()) child = c->second;

  // A running sub-agent reads the message at its next step.
  if (child && !child->Done()) {
    if (auto inbox = child->Inbox()) {
      agent::InterAgentMessage msg;
      msg.SenderID = "user";
      msg.Content = text;
      // A refused message is not lost: control falls through to the ways of resuming below.
      if (inbox->Send(std::move(msg))) return {.delivered = true, .restarted = false};
    }
  }

  const std::string name = subagentDisplayName(id);
  // Tries one source of history. False lets the next be tried, in the order saved trace, live
  // child, shown transcript. The conversation is detached only once the agent has accepted the
  // continuation, so a failed attempt leaves the view as it was.
  auto resume = [&](const std::string& task, const std::vector<provider::Message>& history) {
    if (history.empty()) return false;
    if (!agentDirect->ContinueSubAgent(id, name, task, text, history)) return false;
    beginDetachedSubagentConversation(id);
    return true;
  };
  const subagentDelivery restarted{.delivered = true, .restarted = true};

  if (const std::string sid = SessionID(); !sid.empty()) {
    if (auto trace = session::LoadSubAgentTrace(sid, id)) {
      if (!trace->Messages.empty()) {
        if (resume(trace->Task, trace->Messages)) return restarted;
      } else if (resume(trace->Task, syntheticSubagentHistory(id, trace->Task))) {
        return restarted;
      }
    }
  }
  if (child && child->Session && resume(child->Task, child->Messages())) {
    return restarted;
  }
  if (resume(name, syntheticSubagentHistory(id, ""))) return restarted;

  items.push_back(switcherNotice("Sub-agent conversation could not be resumed."));
  return {};
}

void model::appendUserToActiveConversation(const std::string& text, bool restarted) {
  conversationItem user;
  user.Kind = itemUser;
  user.Text = text;
  user.Done = true;
  user.ParentIdx = -1;
  // A restarted conversation is detached by now, so the message belongs to the shown list, and the
  // stored copy is renewed with it.
  if (restarted) {
    items.push_back(std::move(user));
    if (!activeConversation.empty()) detachedSubagentItems[activeConversation] = items;
    return;
  }
  auto g = subAgentGroups.find(activeConversation);
  if (!mainItems.empty() && g != subAgentGroups.end() && switcherIndexValid(mainItems, g->second)) {
    // The message goes under the group in the main transcript and the view is rebuilt from there.
    // Added to the view alone, it would vanish at the next refresh.
    user.ParentIdx = g->second;
    mainItems.push_back(std::move(user));
    refreshSubagentView();
    return;
  }
  items.push_back(std::move(user));
}

base::Result<std::string> forkSubagentFromChildren(const agent::ChildTable& children,
                                                   const std::string& id,
                                                   const std::string& providerName,
                                                   const std::string& modelID,
                                                   const std::string& dir) {
  auto c = children.find(id);
  if (c == children.end() || !c->second) {
    return base::Failf("sub-agent {} not found", base::Quote(id));
  }
  const auto& child = c->second;
  if (!child->Session) return base::Failf("sub-agent {} has no session data", base::Quote(id));
  const std::vector<provider::Message> history = child->Messages();
  // All refusals come before the session is created, so a failed fork leaves nothing on disk.
  if (history.empty()) return base::Failf("sub-agent has no messages");
  session::Session fork = session::New(providerName, modelID, dir);
  fork.SetMessages(history);
  fork.Summary = child->Name;
  if (auto saved = fork.SaveFork(); !saved) return base::Fail(saved.error());
  return fork.ID;
}

base::Result<std::string> model::ForkSubagentSession(const std::string& id) {
  if (!agentDirect) return base::Failf("no active agent session");
  return forkSubagentFromChildren(agentDirect->Children(), id, providerName, modelID, workingDir);
}

}  // namespace lumect::tui
