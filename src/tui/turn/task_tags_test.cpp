/*
 * Checks how answer text, parsed again in full as it grows, becomes nested task groups, and how
 * those groups close. parseTaskTags acts only on tags beyond the counts in tagOpensSeen and
 * tagClosesSeen, so a message's text may only grow until both are set back to 0. activeTaskGroup
 * is the index of the innermost open group, and ParentIdx leads outward to -1 at the top level.
 * The session summary functions work on plain text and need no model.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tui/model/model.h"
#include "tui/turn/turn_testing.h"

namespace lumect::tui {
namespace {

using testing::TurnFixture;

// The titles of the task groups in the transcript, with "+" for an open one.
std::string groupTitles(const model& m) {
  std::string out;
  for (const auto& it : m.items) {
    if (it.Kind != itemTaskGroup) continue;
    if (!out.empty()) out += ",";
    out += it.Text + (it.Done ? "" : "+");
  }
  return out;
}

TEST(TaskTagsTest, ParseTaskTagsCases) {
  struct Row {
    const char* text;
    const char* shown;
    const char* groups;
    // Closing tags count even with no group left to close: the row with one group and two closing
    // tags expects 2, so the spare one is not tried again on the next parse.
    int closesSeen;
  };
  // A tag opens a group only if a space follows the word task and its closing bracket has arrived.
  // Without the space it is hidden but opens nothing; cut off at the end, it is hidden until more
  // text comes.
  const Row rows[] = {
      {"Looking.\n<task name=\"scan repo\">\nReading files.", "Looking.\n\nReading files.",
       "scan repo+", 0},
      {"a <task>b", "a b", "", 0},
      {"a <task >b", "a b", "Task+", 0},
      {"a <task name=\"\">b", "a b", "Task+", 0},
      {"a <task name=\"open>b", "a b", "Task+", 0},
      {"before <task name=\"sc", "before", "", 0},
      {"<task name=\"x\">in</task>out</task>", "inout", "x", 2},
      {"a\n\n\n\n\nb", "a\n\nb", "", 0},
      {"x </tas", "x", "", 0},
  };
  for (const auto& r : rows) {
    TurnFixture f;
    EXPECT_EQ(f.m.parseTaskTags(r.text), r.shown) << r.text;
    EXPECT_EQ(groupTitles(f.m), r.groups) << r.text;
    EXPECT_EQ(f.m.tagClosesSeen, r.closesSeen) << r.text;
  }
}

TEST(TaskTagsTest, GrowingTextOpensOnceAndNestsGroups) {
  TurnFixture f;
  const std::string text = "<task name=\"outer\">a<task name=\"inner\">b";
  // The second and third passes find both opening tags already counted, so they strip the text but
  // add no groups.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(f.m.parseTaskTags(text), "ab");
  ASSERT_EQ(f.m.items.size(), 2u);
  EXPECT_EQ(f.m.items[0].ParentIdx, -1);
  EXPECT_EQ(f.m.items[1].ParentIdx, 0);
  EXPECT_EQ(f.m.activeTaskGroup, 1);
  EXPECT_EQ(f.m.items[1].GroupStart, f.clock.WallNow());

  // The inner group's end returns to the outer one.
  f.m.parseTaskTags(text + "</task>");
  EXPECT_TRUE(f.m.items[1].Done);
  EXPECT_EQ(f.m.activeTaskGroup, 0);

  // A later message's first tag closes what the earlier one left open.
  f.m.tagOpensSeen = f.m.tagClosesSeen = 0;
  // With the open count at 0, this tag first closes the groups still open, which takes
  // activeTaskGroup from 0 to -1 and makes the new group top-level.
  f.m.parseTaskTags("<task name=\"next\">");
  EXPECT_EQ(groupTitles(f.m), "outer,inner,next+");
  EXPECT_EQ(f.m.items[2].ParentIdx, -1);
}

TEST(TaskTagsTest, ClosingTagMovesTheOpenReplyOut) {
  TurnFixture f;
  f.m.parseTaskTags("<task name=\"g\">");
  const int reply = f.add(itemAssistant, "streaming", 0, false);
  const int finished = f.add(itemAssistant, "older", 0, true);
  // Only the closing tag is new here. The search for the open reply runs from the end, so it
  // passes the finished item before it reaches the streaming one.
  f.m.parseTaskTags("<task name=\"g\"></task>");
  EXPECT_EQ(f.m.items[static_cast<size_t>(reply)].ParentIdx, -1);
  EXPECT_EQ(f.m.items[static_cast<size_t>(finished)].ParentIdx, 0);
}

TEST(TaskTagsTest, CloseActiveTaskGroups) {
  {
    // A chain of two tag groups closes completely; the one ending with an answer stays open.
    TurnFixture f;
    f.m.parseTaskTags("<task name=\"a\"><task name=\"b\">");
    f.add(itemToolCall, "ls", 0);
    f.add(itemAssistant, "answer", 1);
    f.m.closeActiveTaskGroups();
    EXPECT_EQ(f.m.activeTaskGroup, -1);
    EXPECT_EQ(groupTitles(f.m), "a,b");
    // The last direct child decides the level: for the outer group that is the tool call at index
    // 2, for the inner one the answer at index 3.
    EXPECT_EQ(f.m.items[0].DisplayLevel, 1);
    EXPECT_EQ(f.m.items[1].DisplayLevel, 3);
  }
  {
    // A tag group inside a sub-agent's group: closing stops at the sub-agent's group.
    TurnFixture f;
    const int sub = f.addSubAgentGroup("s1");
    f.m.activeTaskGroup = sub;
    // As a first tag this also tries to close the active group, but a sub-agent's group is left
    // alone and becomes the parent.
    f.m.parseTaskTags("<task name=\"t\">");
    f.m.closeActiveTaskGroups();
    EXPECT_EQ(f.m.activeTaskGroup, sub);
    EXPECT_FALSE(f.m.items[static_cast<size_t>(sub)].Done);
    EXPECT_TRUE(f.m.items[1].Done);
  }
}

TEST(TaskTagsTest, CloseTransientTaskGroupLeavesOtherGroups) {
  TurnFixture f;
  const int plan = f.add(itemTaskGroup, "Plan", -1, false);
  f.m.planGroupIdx = plan;
  const int sub = f.addSubAgentGroup("s1", plan);
  for (int g : {plan, sub}) {
    f.m.activeTaskGroup = g;
    f.m.closeTransientTaskGroup();
    EXPECT_EQ(f.m.activeTaskGroup, g);
    EXPECT_FALSE(f.m.items[static_cast<size_t>(g)].Done);
  }
  // The index is valid and not protected, so only the check of the item's kind keeps it from being
  // marked done.
  f.m.activeTaskGroup = f.add(itemToolCall, "not a group", -1, false);
  f.m.closeTransientTaskGroup();
  EXPECT_FALSE(f.m.items.back().Done);
}

TEST(TaskTagsTest, SessionSummary) {
  struct Row {
    const char* text;
    const char* summary;
    const char* stripped;
  };
  // Whitespace before the block goes with it, while text after it stays as it is: the newline left
  // after "Done." is the one that followed the block. A block without its end leaves the text
  // whole.
  const Row rows[] = {
      {"Done.\n\n<session_summary>\nFixed the parser.\n</session_summary>\n", "Fixed the parser.",
       "Done.\n"},
      {"Done.\n<session_summary>\nunfinished", "", "Done.\n<session_summary>\nunfinished"},
      {"</session_summary> then <session_summary>x", "",
       "</session_summary> then <session_summary>x"},
      {"a \t<session_summary> s </session_summary>b", "s", "ab"},
      {"plain", "", "plain"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(extractSessionSummary(r.text), r.summary) << r.text;
    EXPECT_EQ(stripSessionSummary(r.text), r.stripped) << r.text;
  }
}

}  // namespace
}  // namespace lumect::tui
