/*
 * Builds small transcripts in memory, renders groups or the task checklist from them and compares
 * the text line by line. The group tests go through the display levels, the header figures and the
 * running line, while the checklist tests also check the tables that map drawn lines back to items
 * and tasks. Expected titles, sizes and durations come from the same formatting helpers the
 * renderer uses, so the tests pin layout and order and not the wording of those helpers. Styles
 * are stripped before comparing, except in the test that is about styles.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/cost.h"
#include "tui/theme/theme.h"
#include "tui/transcript/toolfmt.h"
#include "tui/transcript/transcript_fixture.h"
#include "tui/transcript/transcript_text.h"

namespace lumect::tui {
namespace {

using testing::call;
using testing::group;
using testing::item;
using testing::Transcript;

// Splits rendered output into lines without styling. The text must end in a newline, as the step
// past the last one is what ends the loop; that final newline adds no empty entry, so a "" in the
// result is a real blank line.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  for (size_t pos = 0; pos < text.size();) {
    const size_t nl = text.find('\n', pos);
    out.push_back(ui::Strip(text.substr(pos, nl - pos)));
    pos = nl + 1;
  }
  return out;
}

// A group at level 1 shows a tree of its direct members: all of up to four, else the first, an
// ellipsis and the last two.
TEST(TaskGroupTest, TreeOfDirectMembers) {
  // Four is the largest count listed in full. Six is past the limit and leaves out steps 1 to 3.
  for (int members : {6, 4}) {
    Transcript t;
    const int g = t.add(group("Explore the code", 1));
    for (int i = 0; i < members; ++i) t.add(item(itemThinking, "step " + std::to_string(i), g));
    const auto got = lines(t.m.renderTaskGroupItem(g));
    std::vector<std::string> want = {"⏺ Explore the code"};
    if (members == 6) {
      want.insert(want.end(), {"   ├─ Thinking — step 0", "   │  ...", "   ├─ Thinking — step 4",
                               "   └─ Thinking — step 5"});
    } else {
      want.insert(want.end(), {"   ├─ Thinking — step 0", "   ├─ Thinking — step 1",
                               "   ├─ Thinking — step 2", "   └─ Thinking — step 3"});
    }
    // An expanded tree is followed by one blank line.
    want.emplace_back("");
    EXPECT_EQ(got, want) << members;
  }
}

// Covers the cases that stop at the header: level 0, level 3, and level 1 without members.
TEST(TaskGroupTest, HeaderOnlyLevels) {
  Transcript t;
  const int done = t.add(group("Finished", 0));
  t.add(item(itemAssistant, "inside", done));
  const int running = t.add(group("Running", 0, -1, false));
  const int open = t.add(group("Open", 3));
  t.add(item(itemAssistant, "drawn by the pipeline", open));
  const int empty = t.add(group("No members", 1));
  EXPECT_EQ(lines(t.m.renderTaskGroupItem(done)), (std::vector<std::string>{"⏺ Finished"}));
  const auto r = lines(t.m.renderTaskGroupItem(running));
  // The header of a running group starts with a spinner frame, so the test checks the number of
  // lines and the blank one, not the header text.
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1], "");  // a running group keeps a blank line under its header
  EXPECT_EQ(lines(t.m.renderTaskGroupItem(open)), (std::vector<std::string>{"⏺ Open"}));
  EXPECT_EQ(lines(t.m.renderTaskGroupItem(empty)), (std::vector<std::string>{"⏺ No members"}));

  // A mode group still open while the agent is idle and no sub-agent streams counts as done.
  const int mode = t.add(group("Plan", 0, -1, false));
  // An empty ToolID together with ModeGroup is what makes this a plan phase and not a sub-agent's
  // run.
  t.m.items[static_cast<size_t>(mode)].ToolID.clear();
  t.m.items[static_cast<size_t>(mode)].ModeGroup = true;
  // Looks at the first line alone, because the group is still not Done and so keeps its blank
  // line.
  EXPECT_EQ(lines(t.m.renderTaskGroupItem(mode))[0], "⏺ Plan");

  // Level 3 members are drawn one by one after the header; level 0 members not at all.
  t.m.updateViewport();
  EXPECT_EQ(t.plain().find("inside"), std::string::npos);
  EXPECT_NE(t.plain().find("drawn by the pipeline"), std::string::npos);
}

// At level 2 the digest lists every member; a nested sub-agent group at level 1 shows its own
// tree, and its members are not repeated after it.
TEST(TaskGroupTest, DigestWithNestedSubAgentGroup) {
  Transcript t;
  const int g = t.add(group("Outer", 2));
  t.add(item(itemThinking, "plan the work", g));
  t.add(call("read_file", "path=main.go", "r1", g));
  const int inner = t.add(group("Inner agent", 1, g));
  t.add(item(itemThinking, "inner thought", inner));
  t.add(call("grep", "pattern=TODO", "r2", inner));
  t.add(item(itemThinking, "after inner", g));
  // Without a ToolID this group takes the title-only path, so its member is drawn by the outer
  // digest. That is why it reads "Thinking plan member" with a dot and not as a tree line with a
  // dash.
  const int modeGroup = t.add(group("Plan", 0, g));
  t.m.items[static_cast<size_t>(modeGroup)].ToolID.clear();
  t.add(item(itemThinking, "plan member", modeGroup));

  const std::string text = t.m.renderTaskGroupItem(g);
  const auto got = lines(text);
  // The outer header counts both calls, the one in the inner group included, which gives 2 tool
  // uses against 1 for the inner agent. No results were added, so the size is zero in both.
  const auto [readTitle, readDetail] = splitToolTitle("read_file", "path=main.go");
  const auto [grepTitle, grepDetail] = splitToolTitle("grep", "pattern=TODO");
  const std::vector<std::string> want = {
      "⏺ Outer · 2 tool uses · " + formatTokens(0),
      "   ⏺ Thinking plan the work",
      "   ⏺ " + readTitle + " " + readDetail,
      "   ⏺ Inner agent · 1 tool uses · " + formatTokens(0),
      "      ├─ Thinking — inner thought",
      "      └─ " + grepTitle + " " + grepDetail,
      "   ⏺ Thinking after inner",
      "   ⏺ Plan",
      "      ⏺ Thinking plan member",
      "",
  };
  EXPECT_EQ(got, want) << text;
}

TEST(TaskGroupTest, HeaderFigures) {
  Transcript t;
  const int g = t.add(group("Build", 0, -1, false));
  t.add(call("shell", "command=make", "s1", g));
  t.add(call("shell", "command=make test", "s2", g));
  auto& it = t.m.items[static_cast<size_t>(g)];
  it.GroupChars = 4000;
  it.GroupBranch = "feature/x";
  // Counted back from the test clock, which makes the expected duration 75 seconds whatever the
  // real time is.
  it.GroupStart = t.clock.WallNow() - std::chrono::seconds(75);

  struct Case {
    double cost;
    bool shown;
  };
  // The two costs sit on either side of the half-cent limit.
  for (const Case& c : {Case{0.004, false}, Case{0.005, true}}) {
    it.GroupCostUSD = c.cost;
    const std::string header = lines(t.m.renderTaskGroupItem(g))[0];
    std::string want = "Build · 2 tool uses · " + formatTokens(4000) + " · feature/x";
    if (c.shown) want += " · " + agent::FormatCost(c.cost);
    want += " · " + formatDuration(std::chrono::seconds(75));
    // Searches inside the header because a running group starts with a spinner frame that the test
    // does not fix.
    EXPECT_NE(header.find(want), std::string::npos) << header;
  }
  // Finished: no elapsed time; the reported characters fall back to the results' bytes.
  it.Done = true;
  // Zero means "not reported", so the size is now counted from the members: one result of 800
  // bytes gives 800.
  it.GroupChars = 0;
  conversationItem res = item(itemToolResult, std::string(800, 'o'), g);
  // Ties the result to the first make call. The cost is still 0.005 from the last loop case, so it
  // stays in the expected header.
  res.ToolID = "s1";
  t.add(res);
  const std::string header = lines(t.m.renderTaskGroupItem(g))[0];
  EXPECT_EQ(header, "⏺ Build · 2 tool uses · " + formatTokens(800) + " · feature/x · " +
                        agent::FormatCost(0.005));
}

TEST(TaskGroupTest, RunningLine) {
  Transcript t;
  const int g = t.add(group("G", 3, -1, false));
  // Without a start time or size the verb ends in an ellipsis. Once figures exist the ellipsis
  // goes and two spaces follow the verb, as the second check shows.
  EXPECT_NE(ui::Strip(t.m.renderGroupRunningLine(g)).find("Cooking…"), std::string::npos);
  auto& it = t.m.items[static_cast<size_t>(g)];
  it.GroupChars = 4000;
  it.GroupStart = t.clock.WallNow() - std::chrono::seconds(3);
  const std::string line = ui::Strip(t.m.renderGroupRunningLine(g));
  EXPECT_NE(line.find("Cooking  · " + formatTokens(4000) + " · " +
                      formatDuration(std::chrono::seconds(3))),
            std::string::npos)
      << line;
}

// The checklist: one line per task with its glyph and style, then the items of an expanded task.
TEST(ChecklistTest, GlyphsAndStylesPerStatus) {
  Transcript t;
  // A fixed theme, so the styled output can be compared exactly, escape codes included.
  t.m.theme = theme::DarkTheme(theme::BuiltinPalette());
  const auto& th = t.m.theme;
  t.m.activeTasks = {
      {1, "done", "completed", ""}, {2, "doing", "in_progress", ""}, {3, "todo", "pending", ""}};
  std::string out;
  t.m.renderTaskChecklistInto(out, 76);
  EXPECT_EQ(out, "    " + th.ToolDone.Render("■") + " " + th.Dim.Render("done") + "\n" + "    " +
                     th.ToolDone.Render("■") + " " + th.Bold.Render("doing") + "\n" + "    " +
                     th.Dim.Render("□") + " " + th.Dim.Render("todo") + "\n");
  EXPECT_EQ(t.m.itemLines, (std::vector<int>{-2, -2, -2}));
  EXPECT_EQ(t.m.taskLabelLines, (std::map<int, int64_t>{{0, 1}, {1, 2}, {2, 3}}));
  // Once per rebuild.
  t.m.renderTaskChecklistInto(out, 76);
  EXPECT_EQ(t.m.itemLines.size(), 3u);
}

TEST(ChecklistTest, ExpandedTaskShowsItsItemsToTheEnd) {
  Transcript t;
  t.m.activeTasks = {{7, "Fix it", "in_progress", ""}};
  t.add(item(itemUser, "before"));
  const int answer = t.add(item(itemAssistant, "first line\n\nsecond paragraph\n\nthird one"));
  const int c = t.add(call("grep", "pattern=x", "g1"));
  conversationItem res = item(itemToolResult, "a.go:1\nb.go:2\nc.go:3");
  res.ToolID = "g1";
  const int r = t.add(res);
  const int sh = t.add(call("shell", "command=go test", "s1"));
  // The range starts at item 1, which leaves out the user message at index 0. An end of 0 stands
  // for an open range, so items up to the last one are shown.
  t.m.taskItemRanges[7] = {1, 0};
  t.m.expandedTaskIDs[7] = true;

  std::string out;
  t.m.renderTaskChecklistInto(out, 76);
  const auto got = lines(out);
  ASSERT_GE(got.size(), 4u);
  EXPECT_EQ(got[0], "    ■ Fix it");
  // One entry per line, in order: the label, the answer's lines, the call and its summary, the
  // shell call.
  const int mdLines =
      transcript::countLines(t.m.items[static_cast<size_t>(answer)].cachedMarkdown) + 1;
  std::vector<int> want = {-2};
  want.insert(want.end(), static_cast<size_t>(mdLines), answer);
  // The call appears twice because its result summary is credited to the call, not to the result
  // item. The shell call has no result and takes one line.
  want.insert(want.end(), {c, c, sh});
  EXPECT_EQ(t.m.itemLines, want);
  EXPECT_EQ(got[1].rfind("      ⏺ ", 0), 0u) << got[1];
  EXPECT_EQ(got[static_cast<size_t>(mdLines) + 2], "        ⎿ (3 lines — click to expand)");
  EXPECT_EQ(got.back().find("      ⏺ " + splitToolTitle("shell", "command=go test").first + "( "),
            0u)
      << got.back();
  (void)r;
}

TEST(ChecklistTest, ResultHints) {
  struct Case {
    std::string output;
    int level;
    std::string want;
  };
  // At level 3 a short single line is shown whole, two lines shrink to the first plus a count, and
  // 70 characters are too long and end in the hint. At level 4 both lines appear, the second
  // aligned under the first.
  const std::vector<Case> cases = {
      {std::string(15, 'x'), 3, "       ⎿ " + std::string(15, 'x')},
      {"one\ntwo", 3, "       ⎿ one (1 more lines — Ctrl+X to expand)"},
      {std::string(70, 'y'), 3, "(Ctrl+X to expand)"},
      {"one\ntwo", 4, "       ⎿ one\n         two"},
  };
  for (const auto& c : cases) {
    Transcript t;
    t.add(call("grep", "pattern=x", "g1"));
    conversationItem res = item(itemToolResult, c.output);
    res.ToolID = "g1";
    res.DisplayLevel = c.level;
    const int r = t.add(res);
    std::string out;
    t.m.renderTaskChildResult(out, r, 80);
    const std::string got = ui::Strip(out);
    // An expected text starting with a parenthesis is matched anywhere in the output, so the point
    // where the long line is cut is not fixed. The others must match exactly.
    if (c.want.front() == '(') {
      EXPECT_NE(got.find(c.want), std::string::npos) << got;
    } else {
      EXPECT_EQ(got, c.want + "\n");
    }
    // Each drawn line needs its own entry in itemLines, or clicks further down would land on the
    // wrong item.
    EXPECT_EQ(t.m.itemLines.size(), static_cast<size_t>(transcript::countLines(out)));
  }
}

// Items inside [from, to) that already show the tasks as groups keep the checklist away.
TEST(ChecklistTest, ForRangeDefersToTaskGroups) {
  Transcript t;
  t.m.activeTasks = {{1, "Port the parser", "pending", ""}};
  t.add(group("Port the parser", 0));
  std::string out;
  // The range holds item 0, a group with the same title as the task, so nothing is drawn. The flag
  // stays false, which leaves the checklist free to appear for a later range.
  t.m.renderChecklistForRange(out, 0, 1, 76);
  EXPECT_EQ(out, "");
  EXPECT_FALSE(t.m.checklistRendered);
  // From 1 to 1 is an empty range. No group stands in for the task there, so the checklist is
  // drawn and the flag is set.
  t.m.renderChecklistForRange(out, 1, 1, 76);
  EXPECT_EQ(ui::Strip(out), "    □ Port the parser\n");
  EXPECT_TRUE(t.m.checklistRendered);
}

}  // namespace
}  // namespace lumect::tui
