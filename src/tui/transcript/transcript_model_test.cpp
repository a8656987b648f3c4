/*
 * Checks the model functions that work on items without drawing them. Each test builds a small
 * model or a table by hand, calls one function and compares plain values, so no terminal or clock
 * is needed. Item indexes carry the meaning in the tree tests, since parents and task ranges refer
 * to positions in the vector; inserting an item in the middle shifts the expected numbers.
 */
#include "tui/model/model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

namespace lumect::tui {
namespace {

// Results for the current levels 0 to 4: the new level, then "+" when the caller applies it.
struct LevelRow {
  itemKind kind;
  displayChange change;
  const char* want;
};

// Runs one change against the levels 0 to 4 and joins the answers into one string, so a whole rule
// fits in a table row. A click on a user item gives "4+ 4+ 4+ 4+ 0+": the first four levels open
// to 4, and 4 goes back to 0.
std::string Results(itemKind kind, displayChange change) {
  std::string out;
  for (int level = 0; level <= 4; ++level) {
    auto [next, changed] = nextDisplayLevel(kind, level, change);
    out += fmt::format("{}{}{}", level ? " " : "", next, changed ? "+" : "-");
  }
  return out;
}

TEST(ModelTest, NextDisplayLevel) {
  // The old level with "-" in every place: the change does nothing for that kind.
  const char* same = "0- 1- 2- 3- 4-";
  const LevelRow rows[] = {
      {itemUser, displayKeyToggle, same},
      {itemUser, displayClickToggle, "4+ 4+ 4+ 4+ 0+"},
      {itemUser, displayGroupDeeper, same},
      {itemUser, displayInlineChildToggle, same},
      {itemUser, displayExpandAll, same},
      {itemUser, displayCollapseAll, same},
      {itemThinking, displayKeyToggle, "4+ 4+ 4+ 4+ 0+"},
      {itemThinking, displayClickToggle, "4+ 4+ 4+ 4+ 3+"},
      {itemThinking, displayGroupDeeper, same},
      {itemThinking, displayInlineChildToggle, same},
      {itemThinking, displayExpandAll, "4+ 4+ 4+ 4+ 4-"},
      {itemThinking, displayCollapseAll, "0- 0+ 0+ 0+ 0+"},
      {itemTaskGroup, displayKeyToggle, "1+ 0+ 1+ 1+ 1+"},
      {itemTaskGroup, displayClickToggle, "1+ 0+ 1+ 1+ 1+"},
      {itemTaskGroup, displayGroupDeeper, "2+ 2+ 3+ 3- 4-"},
      {itemTaskGroup, displayInlineChildToggle, "2+ 2+ 1+ 1+ 1+"},
      {itemTaskGroup, displayExpandAll, "1+ 1- 1+ 1+ 1+"},
      {itemTaskGroup, displayCollapseAll, "0- 0+ 0+ 0+ 0+"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(Results(r.kind, r.change), r.want) << "kind " << r.kind << " change " << r.change;
  }
  // Calls and results share one set of rules. Collapsing gives 3 from every level, so just level 3
  // reports no change.
  for (itemKind kind : {itemToolCall, itemToolResult}) {
    EXPECT_EQ(Results(kind, displayKeyToggle), "4+ 4+ 4+ 4+ 3+");
    EXPECT_EQ(Results(kind, displayClickToggle), "4+ 4+ 4+ 4+ 3+");
    EXPECT_EQ(Results(kind, displayGroupDeeper), same);
    EXPECT_EQ(Results(kind, displayInlineChildToggle), same);
    EXPECT_EQ(Results(kind, displayExpandAll), "4+ 4+ 4+ 4+ 4-");
    EXPECT_EQ(Results(kind, displayCollapseAll), "3+ 3+ 3+ 3- 3+");
  }
  for (itemKind kind : {itemAssistant, itemSystem, itemError}) {
    // Walks the enum by number, so it covers every change only while displayKeyToggle stays first
    // and displayCollapseAll last.
    for (int c = displayKeyToggle; c <= displayCollapseAll; ++c) {
      EXPECT_EQ(Results(kind, static_cast<displayChange>(c)), same) << kind << " " << c;
    }
  }
  // A level below the usual range is treated like any other that is not 1, so the group opens.
  EXPECT_EQ(nextDisplayLevel(itemTaskGroup, -1, displayKeyToggle), (std::pair{1, true}));
}

// The cached text is filled in so that a test can tell which items had theirs cleared.
conversationItem Item(itemKind kind, int parent, std::string toolID = "", bool mode = false) {
  conversationItem it;
  it.Kind = kind;
  it.ParentIdx = parent;
  it.ToolID = std::move(toolID);
  it.ModeGroup = mode;
  it.cachedRender = "cached";
  return it;
}

TEST(ModelTest, NormalizeModeRepliesMovesRepliesOutOfNestedModeGroups) {
  model m;
  m.items = {
      Item(itemTaskGroup, -1, "", true),     // 0 Explore
      Item(itemTaskGroup, 0, "", true),      // 1 Plan inside it
      Item(itemAssistant, 1),                // 2 a reply inside Plan
      Item(itemToolCall, 1, "c1"),           // 3 a tool call stays
      Item(itemUser, 0),                     // 4 a prompt inside Explore
      Item(itemTaskGroup, -1, "agent-1"),    // 5 a sub-agent group
      Item(itemAssistant, 5),                // 6 its reply stays
      Item(itemAssistant, 1, "message_id"),  // 7 an item with a tool id stays
  };
  // Starts from settled state that is not empty, so the reset can be seen.
  m.settledIdx = 3;
  m.settledContent = "rendered";
  m.normalizeModeReplies();
  std::vector<int> parents;
  for (const auto& it : m.items) parents.push_back(it.ParentIdx);
  // Item 2 climbs from 1 through 0 to -1 and item 4 from 0 to -1. Group 1 itself stays inside
  // group 0, as groups are not moved.
  EXPECT_EQ(parents, (std::vector<int>{-1, 0, -1, 1, -1, -1, 5, 1}));
  // Two items moved, but the version goes up once for the whole pass.
  EXPECT_EQ(m.renderOrderVersion, 1);
  EXPECT_EQ(m.settledIdx, 0);
  EXPECT_EQ(m.settledContent, "");
  // Groups 0 and 1 are cleared along with the replies that left or passed through them.
  for (int i : {0, 1, 2, 4}) EXPECT_EQ(m.items[i].cachedRender, "") << i;
  for (int i : {3, 5, 6, 7}) EXPECT_EQ(m.items[i].cachedRender, "cached") << i;

  m.normalizeModeReplies();
  EXPECT_EQ(m.renderOrderVersion, 1) << "nothing moved the second time";
}

// Removing a tag leaves its surroundings alone: "a <task> b" keeps both blanks, and a tag on a
// line of its own leaves an empty line. An unfinished tag at the end is cut, and the blank before
// it goes in the final trim. In the fenced case the five newlines of prose shrink to two while the
// same kind of run inside the code stays.
TEST(ModelTest, StripTaskTags) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"Intro line\n<task name=\"scan repo\">\nMore prose", "Intro line\n\nMore prose"},
      {"a <task> b", "a  b"},
      {"Before <task name=\"sc", "Before"},
      {"a\n\n\n\n\nb", "a\n\nb"},
      {"x</task>y", "xy"},
      {"done</tas", "done"},
      // Tags that only begin alike are text, and so is everything in a code block.
      {"x</tasks>y", "x</tasks>y"},
      {"let v: Vec<tasks> = x;", "let v: Vec<tasks> = x;"},
      {"<taskbar> ok", "<taskbar> ok"},
      {"see\n\n\n\n```\na\n\n\n\nb <task>\n```\n\nend",
       "see\n\n```\na\n\n\n\nb <task>\n```\n\nend"},
      {"Before </ta", "Before"},
      {"  <task name=\"t\">\n body \n</task>\n\n", "body"},
  };
  for (const auto& c : cases) EXPECT_EQ(stripTaskTags(c.in), c.want) << c.in;
}

TEST(ModelTest, TaskGroupRunning) {
  // Index 0 is an open mode group, 1 an open sub-agent group, 2 an unfinished answer and 3 a
  // finished mode group.
  model m;
  m.items = {Item(itemTaskGroup, -1, "", true), Item(itemTaskGroup, -1, "agent"),
             Item(itemAssistant, -1)};
  m.items.push_back(Item(itemTaskGroup, -1, "", true));
  m.items.back().Done = true;
  EXPECT_FALSE(m.taskGroupRunning(-1));
  EXPECT_FALSE(m.taskGroupRunning(4));
  EXPECT_FALSE(m.taskGroupRunning(3)) << "a finished group";
  EXPECT_FALSE(m.taskGroupRunning(0)) << "an idle Plan group without a busy sub-agent";
  EXPECT_TRUE(m.taskGroupRunning(1));
  // The kind is not checked, so an unfinished answer counts as running as well.
  EXPECT_TRUE(m.taskGroupRunning(2));
  m.subagentStreamState["a"] = std::make_shared<streamState>();
  // A stream that exists but is not busy does not keep the group running.
  EXPECT_FALSE(m.taskGroupRunning(0));
  m.subagentStreamState["b"] = std::make_shared<streamState>(streamState{.Busy = true});
  EXPECT_TRUE(m.taskGroupRunning(0));
  // With the streams gone, the model's own busy flag is the sole reason for the last result.
  m.subagentStreamState.clear();
  m.busy = true;
  EXPECT_TRUE(m.taskGroupRunning(0));
}

TEST(ModelTest, ItemBelongsToTask) {
  model m;
  m.items.resize(15);
  m.taskItemRanges[7] = {10, 0};  // open: runs to the end of the transcript
  m.taskItemRanges[3] = {2, 7};
  const struct {
    int index;
    int64_t want;
  } cases[] = {{14, 7}, {15, 0}, {10, 7}, {9, 0}, {2, 3}, {6, 3}, {7, 0}, {1, 0}};
  // The indexes sit on both sides of each bound: 6 is the last one in {2, 7} and 7 is already
  // outside, while 15 lies past the end of the open range.
  for (const auto& c : cases) EXPECT_EQ(m.itemBelongsToTask(c.index), c.want) << c.index;
}

// The expected counts are the wrapped rows plus one, and an empty prompt takes none. 21 cells at a
// width of 24 wrap at 20 into two rows, which gives 3. At a width of 10 the wrap does not shrink
// to 6, as 30 cells would then need five rows. A trailing newline adds an empty row.
TEST(ModelTest, QueuedPromptLineCount) {
  const struct {
    std::string prompt;
    int width;
    int want;
  } cases[] = {
      {"", 80, 0},
      {"a\n\nc", 80, 4},
      {std::string(30, 'x'), 10, 3},
      {std::string(20, 'x').append("   \t"), 24, 2},  // trailing blanks take no room
      {std::string(21, 'x'), 24, 3},
      {"中中中中中中中中中中中", 24, 3},  // 22 cells at a wrap of 20
      {"a\n", 80, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(queuedPromptLineCount(c.prompt, c.width), c.want) << c.prompt << " @" << c.width;
  }
}

TEST(ModelTest, InitialValues) {
  model m;
  // -1 stands for no item, because 0 is a valid index.
  EXPECT_EQ(m.activeTaskGroup, -1);
  EXPECT_EQ(m.planGroupIdx, -1);
  EXPECT_EQ(m.exploreGroupIdx, -1);
  EXPECT_EQ(m.deferredNextTurn, -1);
  EXPECT_EQ(m.turnLifecycle.state, turnState::idle);
  EXPECT_EQ(m.viewport.Width(), 80);
  EXPECT_EQ(m.viewport.Height(), 20);
  EXPECT_TRUE(m.viewport.SoftWrap);
  EXPECT_EQ(m.spinner.Frames().size(), 8u);
  EXPECT_EQ(conversationItem{}.ParentIdx, -1);

  // Copies share the viewport's row index.
  m.viewport.SetContentLines({std::string(200, 'x')});
  const model copy = m;
  EXPECT_EQ(copy.viewport.TotalLineCount(), 3);
  EXPECT_EQ(copy.viewport.wrapCache(), m.viewport.wrapCache());
}

}  // namespace
}  // namespace lumect::tui
