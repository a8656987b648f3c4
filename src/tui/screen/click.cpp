// Click actions on transcript items: the next display level of what was clicked, with the item
// pinned to its screen row so the transcript does not jump under the pointer.
#include <algorithm>

#include "base/strings.h"
#include "tui/screen/clipboard.h"
#include "tui/screen/frame.h"
#include "tui/screen/selection.h"
#include "tui/transcript/item_tree.h"
#include "tui/transcript/toolfmt.h"
#include "ui/text.h"

namespace lumect::tui {
namespace {

// itemLines holds an item index for each screen row of the transcript. An item without a row gives
// -1.
int clickFirstLine(const model& m, int item) {
  auto f = std::find(m.itemLines.begin(), m.itemLines.end(), item);
  return f == m.itemLines.end() ? -1 : static_cast<int>(f - m.itemLines.begin());
}

// Searches from the end. With rows {3, 3, 5} and item 3 the match lies two steps from rend, so the
// result is 2 - 1 = row 1.
int clickLastLine(const model& m, int item) {
  auto f = std::find(m.itemLines.rbegin(), m.itemLines.rend(), item);
  return f == m.itemLines.rend() ? -1 : static_cast<int>(m.itemLines.rend() - f) - 1;
}

// Expanded items react only on their first line and their last two lines.
bool clickOnEdge(const model& m, int item, int line) {
  // An item on rows 10 to 15 reacts on 10, 14 and 15.
  return line == clickFirstLine(m, item) || line >= clickLastLine(m, item) - 1;
}

// Both cached forms have to go, since either would bring back the old level.
void clickReset(conversationItem& it) {
  it.cachedRender.clear();
  it.cachedRenderPiece.reset();
  it.deferExempt = true;
}

// The level table may refuse a change for this kind of item; the level then stays as it was.
void clickAdvance(conversationItem& it, displayChange change) {
  auto [level, apply] = nextDisplayLevel(it.Kind, it.DisplayLevel, change);
  if (apply) it.DisplayLevel = level;
}

// Indices kept in the lookup maps and parent fields are checked here before they are used on
// m.items.
bool clickValid(const model& m, int i) {
  return i >= 0 && i < static_cast<int>(m.items.size());
}

// The settled part is dropped first; otherwise the update could reuse rows drawn at the old level.
void clickRerender(model& m, int item, int fallback) {
  m.invalidateSettled();
  updateViewportPinned(m, item, fallback);
}

// A click on a result, on its call, or on it inside an inline group: one more display level.
void clickToggleResult(model& m, int result) {
  // The index is not checked here, so callers have to pass a valid one.
  conversationItem& res = m.items[static_cast<size_t>(result)];
  clickAdvance(res, displayChange(1));
  dropLevelRender(m, result);
  res.deferExempt = true;
}

}  // namespace

// Call this after a result's level has changed. The line of its call sums up the folded result, so
// the call's cached drawing is dropped too. An invalid index is ignored.
void dropLevelRender(model& m, int index) {
  if (!clickValid(m, index)) return;
  conversationItem& r = m.items[static_cast<size_t>(index)];
  r.cachedRender.clear();
  r.cachedRenderPiece.reset();
  if (r.Kind != itemToolResult) return;
  auto c = m.toolCallIndex.find(r.ToolID);
  if (c == m.toolCallIndex.end() || !clickValid(m, c->second)) return;
  // Only the cache: a call drawn as a placeholder stays one.
  conversationItem& call = m.items[static_cast<size_t>(c->second)];
  call.cachedRender.clear();
  call.cachedRenderPiece.reset();
}

void updateViewportPinned(model& m, int item, int fallback) {
  // The row is measured before the update moves anything. An item on row 40 with the view starting
  // at 30 is pinned to screen row 10; one that is not drawn takes the fallback.
  const int k = clickFirstLine(m, item);
  m.screen.clickPinActive = true;
  m.screen.clickPinItem = item;
  m.screen.clickPinScreenY = k >= 0 ? k - shownYOffset(m) : fallback;
  m.updateViewport();
}

// Holds an item in place once, without leaving a pin behind. If it moves from row 40 to 46 while
// the view starts at 30, the view then starts at 36, and the item is still 10 rows down.
void anchoredUpdate(model& m, int item, const std::function<void()>& change) {
  const int k = clickFirstLine(m, item);
  const int y = shownYOffset(m);
  change();
  // The change has been made even when there was no row to hold on to.
  if (k < 0) return;
  if (const int k2 = clickFirstLine(m, item); k2 >= 0) {
    m.viewport.SetYOffset(y + k2 - k);
    m.userScrolled = true;
  }
}

// Targets are tried in order: the link in the bottom two rows, paths and URLs in link mode, then
// the transcript item. An empty command means the click was handled in the model or hit nothing.
ui::Cmd handleClick(model& m) {
  const selectionState& s = m.screen.selection;
  if (!m.screen.prLinkURL.empty() && s.startScreen >= m.height - 2 &&
      m.screen.prLinkX0 <= s.startX && s.startX < m.screen.prLinkX1) {
    return openCmd(m.screen, m.workingDir, m.screen.prLinkURL, true);
  }
  if (m.screen.linkMode) {
    if (ui::Cmd c = openPathAtClick(m)) return c;
    if (ui::Cmd c = openURLAtClick(m)) return c;
  }
  int o = s.startY;
  if (m.width > 0) {
    // The selection counts transcript lines but itemLines counts screen rows, so wrapped lines
    // have to be added in. At width 80, column 165 lies two rows further down.
    o = m.viewport.LineToVisual(s.startY);
    if (s.startX >= m.width) o += s.startX / m.width;
  }
  if (o < 0 || o >= static_cast<int>(m.itemLines.size())) return {};
  const int it = m.itemLines[static_cast<size_t>(o)];
  // The value -2 marks a row that holds a task label and no item.
  if (it == -2) {
    // itemLines counts screen rows; the labels are kept by transcript line, which a line wider
    // than the screen above them no longer equals.
    if (auto t = m.taskLabelLines.find(s.startY); t != m.taskLabelLines.end()) {
      // A task not in the map yet starts as false, so its first click expands it.
      m.expandedTaskIDs[t->second] = !m.expandedTaskIDs[t->second];
    }
    m.updateViewport();
    return {};
  }
  if (!clickValid(m, it)) return {};
  // The transcript starts one row below the top of the screen.
  const int fallback = s.startScreen - 1;
  conversationItem& item = m.items[static_cast<size_t>(it)];
  switch (item.Kind) {
    case itemThinking: {
      if (item.DisplayLevel >= 4 && !clickOnEdge(m, it, o)) return {};
      clickAdvance(item, displayChange(1));
      clickReset(item);
      clickRerender(m, it, fallback);
      return {};
    }
    case itemToolCall: {
      // Only input of several lines has levels to step through here. A one-line call passes the
      // click on to its result alone.
      if (toolCallHasMultiLineInput(m.width, item)) {
        if (item.DisplayLevel >= 4 && !clickOnEdge(m, it, o)) return {};
        clickAdvance(item, displayChange(1));
        clickReset(item);
      }
      bool collapsed = false;
      if (auto r = m.toolResultIdx.find(item.ToolID);
          r != m.toolResultIdx.end() && clickValid(m, r->second)) {
        // Read before the toggle changes the level: true means that this click folds an open
        // result.
        collapsed = m.items[static_cast<size_t>(r->second)].DisplayLevel >= 4;
        clickToggleResult(m, r->second);
      }
      int pin = it;
      const int g = m.items[static_cast<size_t>(it)].ParentIdx;
      // When a fold leaves nothing else open in a group at level 3, the group goes back to level
      // 2.
      if (collapsed && clickValid(m, g) && m.items[static_cast<size_t>(g)].Kind == itemTaskGroup &&
          m.items[static_cast<size_t>(g)].DisplayLevel == 3) {
        bool stillOpen = false;
        for (size_t k = 0; k < m.items.size() && !stillOpen; ++k) {
          const conversationItem& c = m.items[k];
          if (c.ParentIdx != g || c.DisplayLevel < 4) continue;
          // The clicked call does not keep the group open, and neither do expanded children of
          // other kinds, such as thinking.
          if ((c.Kind == itemToolCall && static_cast<int>(k) != it) || c.Kind == itemToolResult ||
              c.Kind == itemTaskGroup) {
            stillOpen = true;
          }
        }
        if (!stillOpen) {
          m.items[static_cast<size_t>(g)].DisplayLevel = 2;
          clickReset(m.items[static_cast<size_t>(g)]);
          // The pin moves to the group, since its children are about to be drawn as part of it.
          pin = g;
        }
      }
      clickRerender(m, pin, fallback);
      return {};
    }
    case itemTaskGroup: {
      const int h = clickFirstLine(m, it);
      if (o == h) {
        clickAdvance(item, displayChange(1));
      } else {
        const auto [child, found] = m.taskGroupInlineChildAtLine(it, o);
        if (found && clickValid(m, child)) {
          conversationItem& c = m.items[static_cast<size_t>(child)];
          // At level 2 the children are drawn within the group, so a click on a call, result or
          // nested group changes that child and not the group around it.
          const bool inline2 = m.items[static_cast<size_t>(it)].DisplayLevel == 2;
          if (c.Kind == itemAssistant) return {};
          if (inline2 &&
              (c.Kind == itemToolResult || c.Kind == itemToolCall || c.Kind == itemTaskGroup)) {
            if (c.Kind == itemToolResult) {
              clickToggleResult(m, child);
            } else if (c.Kind == itemToolCall) {
              if (auto r = m.toolResultIdx.find(c.ToolID);
                  r != m.toolResultIdx.end() && clickValid(m, r->second)) {
                clickToggleResult(m, r->second);
              }
            } else {
              clickAdvance(c, displayChange(3));
              clickReset(c);
            }
            // The group's own drawing contains the child, so its cache has to go as well.
            clickReset(m.items[static_cast<size_t>(it)]);
            clickRerender(m, it, fallback);
            return {};
          }
        }
        conversationItem& grp = m.items[static_cast<size_t>(it)];
        clickAdvance(grp, displayChange(2));
        if (grp.DisplayLevel == 2) {
          // On the way back to level 2, nested groups that have a tool id are folded to 1. Those
          // without one keep their level.
          for (const int d : taskGroupDescendants(m, it)) {
            conversationItem& x = m.items[static_cast<size_t>(d)];
            if (x.Kind == itemTaskGroup && !x.ToolID.empty()) {
              x.DisplayLevel = 1;
              clickReset(x);
            }
          }
        }
      }
      clickReset(m.items[static_cast<size_t>(it)]);
      clickRerender(m, it, fallback);
      return {};
    }
    case itemToolResult: {
      if (!item.Done) return {};
      if (item.DisplayLevel < 4) {
        // A single line that fits hides nothing, so the click is ignored: at width 80 that means
        // up to 60 columns.
        const std::string body(base::TrimSpace(stripToolMetadata(item.Text)));
        if (body.find('\n') == std::string::npos && ui::Width(body) <= m.width - 20) return {};
      } else if (!clickOnEdge(m, it, o)) {
        return {};
      }
      clickToggleResult(m, it);
      clickRerender(m, it, fallback);
      return {};
    }
    default:
      return {};
  }
}

}  // namespace lumect::tui
