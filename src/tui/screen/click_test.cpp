/*
 * Builds transcripts from hand-made items, clicks on their screen rows and checks display levels,
 * the pinned position and the redrawn text. A click goes through the same mapping from screen to
 * content as the mouse, so the tests also cover scrolled and wrapped transcripts. Rows are only
 * known after drawing, hence items are added first, then rendered, then clicked. A test that sets
 * a level by hand after drawing must also drop the cached rendering and the settled part, or the
 * old rows would be shown again.
 */
#include <gtest/gtest.h>

#include "tui/screen/layout.h"
#include "tui/screen/selection.h"
#include "tui/transcript/transcript_fixture.h"
#include "tui/view.h"

namespace lumect::tui {
namespace {

using testing::call;
using testing::group;
using testing::item;

// The model is a reference into the transcript helper, so the helper has to be declared before it.
class ClickTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m.height = 30;
    m.composer.input.SetWidth(60);
    m.composer.input.SetHeight(1);
  }
  void render() {
    // The height comes first, as the viewport is filled to fit it.
    recalcViewportHeight(m);
    m.updateViewport();
  }
  // A press and release on a screen row, as the controller hands it over.
  ui::Cmd clickRow(int row, int x = 0) {
    const auto [line, col] = mouseToContent(m, row, x);
    // Start and current position are equal, as for a press released without dragging.
    m.screen.selection.startY = m.screen.selection.currentY = line;
    m.screen.selection.startX = m.screen.selection.currentX = col;
    m.screen.selection.startScreen = row;
    return handleClick(m);
  }
  // The screen row of an item's row k, the reverse of the mapping in clickRow. An item on row 12
  // with the view starting at 5 is on screen row 12 - 5 + 1 = 8.
  int rowOf(int i, int k = 0) const { return t.firstRowOf(i) + k - m.viewport.YOffset() + 1; }
  int level(int i) const { return m.items[static_cast<size_t>(i)].DisplayLevel; }

  testing::Transcript t{80, 30};
  model& m = t.m;
};

// Checks which child each row of a level 2 group belongs to. The header and the closing row belong
// to none, while the nested agent group takes three rows that lead to the group itself and not to
// its children.
TEST_F(ClickTest, InlineChildOfEveryDigestLine) {
  const int g = t.add(group("Outer", 2));
  const int think = t.add(item(itemThinking, "plan the work", g));
  const int read = t.add(call("read_file", "path=main.go", "r1", g));
  const int inner = t.add(group("Inner agent", 1, g));
  t.add(item(itemThinking, "inner thought", inner));
  t.add(call("grep", "pattern=TODO", "r2", inner));
  const int after = t.add(item(itemThinking, "after inner", g));
  const int mode = t.add(group("Plan", 0, g));
  // Without a tool id the nested group is listed differently: its member gets a row of its own
  // that leads to the member.
  m.items[static_cast<size_t>(mode)].ToolID.clear();
  const int member = t.add(item(itemThinking, "plan member", mode));
  render();
  const int h = t.firstRowOf(g);
  ASSERT_GE(h, 0);
  const std::vector<int> want = {-1, think, read, inner, inner, inner, after, mode, member, -1};
  // The row count is settled first, so that a shifted row does not fail as a string of wrong
  // children.
  ASSERT_EQ(t.rowsOf(g), static_cast<int>(want.size()));
  for (size_t k = 0; k < want.size(); ++k) {
    const auto [child, found] = m.taskGroupInlineChildAtLine(g, h + static_cast<int>(k));
    EXPECT_EQ(found ? child : -1, want[k]) << "line " << k;
  }
}

TEST_F(ClickTest, ThinkingReactsOnlyOnItsEdgesWhenExpanded) {
  const int th = t.add(item(itemThinking, "one\ntwo\nthree\nfour\nfive\nsix"));
  m.items[static_cast<size_t>(th)].DisplayLevel = 4;
  render();
  const int rows = t.rowsOf(th);
  // With five rows the edges are 0, 3 and 4, which leaves row 2 as one that must not react.
  ASSERT_GE(rows, 5);
  clickRow(rowOf(th, 2));
  EXPECT_EQ(level(th), 4);
  clickRow(rowOf(th, 0));
  EXPECT_EQ(level(th), 3);
}

// A click on a call opens its result too. The call's own level moves only when its input takes
// several lines, which is the case for the edit here.
TEST_F(ClickTest, ToolCallsAndResults) {
  const int c1 = t.add(call("read_file", "path=a.go", "t1"));
  const int r1 = t.add(testitems::itemBuilder(itemToolResult, "line1\nline2\nline3")
                           .tool("read_file", "t1")
                           .done()
                           .v);
  const int c2 = t.add(call("edit_file", "path=b.go", "t2"));
  const int r2 =
      t.add(testitems::itemBuilder(itemToolResult, "ok\nmore").tool("edit_file", "t2").done().v);
  const int r3 =
      t.add(testitems::itemBuilder(itemToolResult, "short").tool("shell", "t3").done().v);
  render();
  clickRow(rowOf(c1));
  EXPECT_EQ(level(c1), 0);  // a short one-line input stays as it is
  EXPECT_EQ(level(r1), 4);
  clickRow(rowOf(c2));
  EXPECT_EQ(level(c2), 4);
  EXPECT_EQ(level(r2), 4);
  // This result has no call among the items and is a single short line, so it ignores the click.
  clickRow(rowOf(r3));
  EXPECT_EQ(level(r3), 0);  // nothing hidden
}

TEST_F(ClickTest, CollapsingTheLastOpenResultReturnsTheGroupToLevelTwo) {
  const int g = t.add(group("Work", 3));
  const int c = t.add(call("read_file", "path=a.go", "t1", g));
  auto res =
      testitems::itemBuilder(itemToolResult, "a\nb\nc").tool("read_file", "t1").parent(g).done().v;
  res.DisplayLevel = 4;
  const int r = t.add(res);
  render();
  // Measured before the click, to be compared with the row after the group has folded.
  const int screenRow = rowOf(g);
  clickRow(rowOf(c));
  EXPECT_EQ(level(r), 3);
  // The only open result was folded, so the group drops from 3 to 2 and takes over the pin from
  // the clicked call.
  EXPECT_EQ(level(g), 2);
  EXPECT_TRUE(m.screen.clickPinActive);
  EXPECT_EQ(m.screen.clickPinItem, g);
  EXPECT_EQ(rowOf(g), screenRow);
}

TEST_F(ClickTest, GroupHeaderCyclesAndBodyClicksStayPinned) {
  const int g = t.add(group("Work", 1));
  t.add(call("read_file", "path=a.go", "t1", g));
  render();
  clickRow(rowOf(g));
  // The expected level is taken from the level table itself, so this test checks that the click
  // uses the table and not what the table says.
  EXPECT_EQ(level(g), nextDisplayLevel(itemTaskGroup, 1, displayClickToggle).first);
  m.items[static_cast<size_t>(g)].DisplayLevel = 3;
  m.items[static_cast<size_t>(g)].cachedRender.clear();
  m.invalidateSettled();
  render();
  // The first row under the header: the group must keep its level while the view is still pinned.
  clickRow(rowOf(g, 1));
  EXPECT_EQ(level(g), 3);
  EXPECT_TRUE(m.screen.clickPinActive);
}

TEST_F(ClickTest, PinnedItemKeepsItsRowWhileLinesAboveChange) {
  const int above = t.add(item(itemThinking, "x\ny\nz\nw"));
  // The filler above and below leaves room to scroll both ways, so the view's limits cannot decide
  // where the item ends up.
  for (int i = 0; i < 20; ++i) t.add(item(itemAssistant, "filler " + std::to_string(i)));
  const int th = t.add(item(itemThinking, "p\nq\nr\ns"));
  for (int i = 0; i < 20; ++i) t.add(item(itemAssistant, "tail " + std::to_string(i)));
  render();
  // Puts the item five rows below the top of the view.
  m.viewport.SetYOffset(t.firstRowOf(th) - 5);
  m.userScrolled = true;
  const int screenRow = rowOf(th);
  clickRow(screenRow);
  EXPECT_EQ(rowOf(th), screenRow);
  // The item above grows; the pin holds the clicked item where it was.
  m.items[static_cast<size_t>(above)].DisplayLevel = 4;
  m.items[static_cast<size_t>(above)].cachedRender.clear();
  m.invalidateSettled();
  m.updateViewport();
  EXPECT_EQ(rowOf(th), screenRow);

  // The toggle key's path: the same hold without a pin.
  m.screen.clickPinActive = false;
  // With the pin off, only the shift computed by anchoredUpdate can keep the item on its row while
  // the one above it shrinks.
  anchoredUpdate(m, th, [&] {
    m.items[static_cast<size_t>(above)].DisplayLevel = 0;
    m.items[static_cast<size_t>(above)].cachedRender.clear();
    m.invalidateSettled();
    m.updateViewport();
  });
  EXPECT_EQ(rowOf(th), screenRow);
}

// The call's line summarises its folded result; every way of changing the result's level must
// redraw the call, also once both are served from their caches and the settled prefix.
TEST_F(ClickTest, FoldedResultSummaryFollowsEveryToggle) {
  // The result has seven lines; this text stands on the call's line while the result is folded.
  const std::string summary = "(7 lines — click to expand)";
  const int c = t.add(call("read_file", "path=a.go", "t1"));
  m.items[static_cast<size_t>(c)].DisplayLevel = 3;  // as after folding everything
  const int r = t.add(testitems::itemBuilder(itemToolResult, "l1\nl2\nl3\nl4\nl5\nl6\nl7")
                          .tool("read_file", "t1")
                          .done()
                          .level(3)
                          .v);
  t.add(item(itemAssistant, "done"));
  // Drawn several times so that the next step starts from filled caches. A toggle that forgets to
  // drop one then shows stale text.
  auto settle = [&] {
    for (int k = 0; k < 3; ++k) render();
  };
  auto folded = [&](const char* step) {
    SCOPED_TRACE(step);
    EXPECT_EQ(level(r), 3);
    EXPECT_NE(t.plain().find(summary), std::string::npos);
    // A late line of the result must not be visible while it is folded, so the summary alone
    // cannot pass the check.
    EXPECT_EQ(t.plain().find("l5"), std::string::npos);
  };
  auto expand = [&](const char* step) {
    SCOPED_TRACE(step);
    settle();
    clickRow(rowOf(c));
    EXPECT_EQ(level(r), 4);
    EXPECT_EQ(t.plain().find(summary), std::string::npos) << t.plain();
    EXPECT_NE(t.plain().find("l5"), std::string::npos);
    settle();
  };
  settle();
  folded("start");

  expand("click the call");
  clickRow(rowOf(c));
  folded("click the call again");

  expand("click the call");
  // Row 0 of the result is one of its edges, so an expanded result reacts there.
  clickRow(rowOf(r));
  folded("click the result's first line");

  expand("click the call");
  m.toggleNewestExpandable();
  folded("toggle key");

  expand("click the call");
  m.foldAllExpandable();
  // Folding everything also resets the call, which the clicks before had left alone or opened.
  EXPECT_EQ(level(c), 3);
  folded("fold everything");
}

TEST_F(ClickTest, ResultToggledInsideAnInlineGroupRedrawsItsCall) {
  const std::string summary = "(3 lines — click to expand)";
  const int g = t.add(group("Work", 3));
  const int c = t.add(call("read_file", "path=a.go", "t1", g));
  const int r = t.add(
      testitems::itemBuilder(itemToolResult, "a\nb\nc").tool("read_file", "t1").parent(g).done().v);
  // Sets the group's level by hand and draws until the caches are filled, the call's own among
  // them.
  auto setGroup = [&](int lv) {
    m.items[static_cast<size_t>(g)].DisplayLevel = lv;
    m.items[static_cast<size_t>(g)].cachedRender.clear();
    m.invalidateSettled();
    for (int k = 0; k < 3; ++k) render();
  };
  setGroup(3);
  ASSERT_NE(t.plain().find(summary), std::string::npos);  // the call drawn on its own, cached
  setGroup(2);
  const int h = t.firstRowOf(g);
  // Looks through the group's rows for the one that leads to the call, as its place within the
  // group is not fixed.
  int line = -1;
  for (int k = h; k < h + t.rowsOf(g) && line < 0; ++k) {
    const auto [child, found] = m.taskGroupInlineChildAtLine(g, k);
    if (found && child == c) line = k;
  }
  ASSERT_GE(line, 0);
  clickRow(line - m.viewport.YOffset() + 1);
  ASSERT_EQ(level(r), 4);
  // Back at level 3 the call is drawn on its own again. Had the click inside the group left the
  // call's cache in place, the old summary would reappear here.
  setGroup(3);
  EXPECT_EQ(t.plain().find(summary), std::string::npos) << t.plain();
}

TEST_F(ClickTest, TaskLabelLineTogglesItsTask) {
  m.activeTasks = {{1, "Write the parser", "in_progress", ""}, {2, "Test it", "pending", ""}};
  m.taskCreatedAt[1] = 0;
  t.add(item(itemUser, "plan it"));
  t.add(call("task_create", "description=Write the parser", "t1"));
  t.add(item(itemAssistant, "working on it"));
  render();
  int label = -1;
  // Labels are kept by transcript line, so the line is looked up by task id.
  for (const auto& [line, id] : m.taskLabelLines) {
    if (id == 1) label = line;
  }
  ASSERT_GE(label, 0);
  const size_t before = m.itemLines.size();
  clickRow(label - m.viewport.YOffset() + 1);
  EXPECT_TRUE(m.expandedTaskIDs[1]);
  // Looked up again, because expanding the task may have moved its label.
  for (const auto& [line, id] : m.taskLabelLines) {
    if (id == 1) label = line;
  }
  clickRow(label - m.viewport.YOffset() + 1);
  EXPECT_FALSE(m.expandedTaskIDs[1]);
  // Closing the task removes the rows that opening it added.
  EXPECT_EQ(m.itemLines.size(), before);
}

// A line wider than the screen takes two rows: the label under it is still the one clicked.
TEST_F(ClickTest, TaskLabelClickBelowAWrappedLine) {
  m.activeTasks = {{1, "Write the parser", "in_progress", ""}, {2, "Test it", "pending", ""}};
  m.taskCreatedAt[1] = 0;
  t.add(item(itemUser, "plan it"));
  // 120 characters in 80 columns take two screen rows but count as one transcript line, which sets
  // the two ways of counting apart.
  t.addCached(std::string(120, 'x') + "\n");
  t.add(call("task_create", "description=Write the parser", "t1"));
  render();
  int label = -1;
  for (const auto& [line, id] : m.taskLabelLines) {
    if (id == 1) label = line;
  }
  ASSERT_GE(label, 0);
  // Makes sure the rows and lines really differ here; otherwise the test would pass without trying
  // the case.
  ASSERT_GT(m.viewport.LineToVisual(label), label) << "the wide line wraps";
  const int row = m.viewport.LineToVisual(label) - m.viewport.YOffset() + 1;
  clickRow(row);
  EXPECT_TRUE(m.expandedTaskIDs[1]);
  // A click that is one row off could open the neighbouring task instead.
  EXPECT_FALSE(m.expandedTaskIDs[2]);
}

}  // namespace
}  // namespace lumect::tui
