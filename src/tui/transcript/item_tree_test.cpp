/*
 * Checks the tree queries against small hand-built lists. nestedGroupsModel supplies one group
 * inside another for the member, count and prefix tests, while the folding, loop and name tests
 * build lists of their own and change levels or map entries between expectations. Expected values
 * are positions in the order of the add calls, so inserting an item in the middle shifts both the
 * parent links and the results.
 */
#include "tui/transcript/item_tree.h"

#include <gtest/gtest.h>

#include "tui/model/model.h"
#include "tui/transcript/test_items.h"
#include "ui/style.h"

namespace lumect::tui {
namespace {

using testitems::add;
using testitems::itemBuilder;

// 0 group "outer" (sub-agent s1) > 1 call, 2 result (failed), 3 group "inner" > 4 call, 5 result,
// 6 answer; 7 a top-level answer.
model nestedGroupsModel() {
  model m;
  add(m, itemBuilder(itemTaskGroup, "outer").id("s1").level(3));
  add(m, itemBuilder(itemToolCall, "command=ls").tool("shell", "t1").parent(0).done());
  add(m, itemBuilder(itemToolResult, "boom").id("t1").parent(0).error().done());
  add(m, itemBuilder(itemTaskGroup, "inner").id("s2").parent(0).level(2));
  add(m, itemBuilder(itemToolCall, "path=a").tool("read_file", "t2").parent(3).done());
  add(m, itemBuilder(itemToolResult, "12345").id("t2").parent(3).done());
  add(m, itemBuilder(itemAssistant, "done").parent(3));
  add(m, itemBuilder(itemAssistant, "top"));
  return m;
}

TEST(ItemTreeTest, ChildrenDescendantsAndCounts) {
  auto m = nestedGroupsModel();
  // Result 2 is a child of the outer group but not of a listed kind; items 4 to 6 belong to group
  // 3.
  EXPECT_EQ(taskGroupChildren(m, 0), (std::vector<int>{1, 3}));
  EXPECT_EQ(taskGroupDescendants(m, 0), (std::vector<int>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(taskGroupChildCount(m, 3), 2);
  // Call 1 counts directly and call 4 through the inner group.
  EXPECT_EQ(taskGroupToolCount(m, 0), 2);
  EXPECT_TRUE(taskGroupHasError(m, 0));
  // The failed result 2 belongs to the outer group only; the inner group's own result 5 succeeded.
  EXPECT_FALSE(taskGroupHasError(m, 3));
  // "boom" has 4 bytes and "12345" in the inner group has 5.
  EXPECT_EQ(taskGroupCharCount(m, 0), 4 + 5);
  EXPECT_EQ(nestingDepth(m, 4), 2);
  EXPECT_EQ(nestingDepth(m, 7), 0);
  // One index before the list and one past its end must give empty answers.
  for (int bad : {-1, 99}) {
    EXPECT_TRUE(taskGroupChildren(m, bad).empty());
    EXPECT_EQ(taskGroupToolCount(m, bad), 0);
    EXPECT_EQ(nestingDepth(m, bad), 0);
    EXPECT_FALSE(isItemCollapsed(m, bad));
  }
}

TEST(ItemTreeTest, CollapsedItems) {
  auto m = nestedGroupsModel();
  // The inner group at level 2 hides its members even though the outer group is open.
  EXPECT_FALSE(isItemCollapsed(m, 1));
  EXPECT_TRUE(isItemCollapsed(m, 4));
  EXPECT_TRUE(isItemCollapsed(m, 6));
  // Closing the outer group hides its direct call and the inner group's own line as well.
  m.items[0].DisplayLevel = 1;
  EXPECT_TRUE(isItemCollapsed(m, 1));
  EXPECT_TRUE(isItemCollapsed(m, 3));

  // A successful result shows while its call is expanded and folds with it; a failed one never.
  model t;
  add(t, itemBuilder(itemToolCall, "command=ls").tool("shell", "a").level(4).done());
  add(t, itemBuilder(itemToolResult, "x").id("a").level(3).done());
  add(t, itemBuilder(itemToolCall, "command=ls").tool("shell", "b").level(3).done());
  add(t, itemBuilder(itemToolResult, "x").id("b").level(3).error().done());
  add(t, itemBuilder(itemUser, "hi"));
  add(t, itemBuilder(itemToolResult, "orphan").id("zz").level(0));
  // The call at level 4 is enough to show the result, although the result itself is at 3.
  EXPECT_FALSE(isItemCollapsed(t, 1));
  // Now both call and result are below level 4, so the result folds.
  t.items[0].DisplayLevel = 3;
  EXPECT_TRUE(isItemCollapsed(t, 1));
  EXPECT_FALSE(isItemCollapsed(t, 3));
  EXPECT_FALSE(isItemCollapsed(t, 4));
  EXPECT_FALSE(isItemCollapsed(t, 5)) << "a result without its call is drawn";

  // A top-level edit far above the window folds its result even when expanded.
  model e;
  add(e, itemBuilder(itemToolCall, "path=a.go").tool("edit_file", "e").level(4).done());
  add(e, itemBuilder(itemToolResult, "ok").id("e").level(4).done());
  add(e, itemBuilder(itemToolCall, "path=b.go").tool("edit_file", "f").level(4).done());
  add(e, itemBuilder(itemToolResult, "bad").id("f").level(4).error().done());
  // The boundary lies after both calls, at 0 and 2, so only its failure keeps the second result
  // visible.
  e.distantFoldEnd = 3;
  EXPECT_TRUE(isItemCollapsed(e, 1));
  EXPECT_FALSE(isItemCollapsed(e, 3)) << "a failed result is never folded by distance";
  // With the boundary at 0 no call lies before it, and level 4 shows the result again.
  e.distantFoldEnd = 0;
  EXPECT_FALSE(isItemCollapsed(e, 1));
}

TEST(ItemTreeTest, LinksThatLoopEndTheWalk) {
  model m;
  // Item 0 names item 1 as its parent and item 1 names item 0, so following the links never
  // reaches a root.
  add(m, itemBuilder(itemTaskGroup, "a").parent(1).level(3));
  add(m, itemBuilder(itemTaskGroup, "b").parent(0).level(3));
  // Items in a loop have no root to hang from and count as top level.
  EXPECT_EQ(nestingDepth(m, 0), 0);
  EXPECT_FALSE(isItemCollapsed(m, 0));
}

TEST(ItemTreeTest, SubAgentNames) {
  model m;
  add(m, itemBuilder(itemTaskGroup, "from group").id("g1"));
  add(m, itemBuilder(itemTaskGroup, "listed").id("g2"));
  add(m, itemBuilder(itemToolCall, "name=scout task=find it").tool("delegate", "d1"));
  add(m, itemBuilder(itemToolCall, "").tool("delegate", "d2"));
  // Item 1 carries the id "g2", yet the map points to item 0: the map entry must win over the list
  // search.
  m.subAgentGroups["g2"] = 0;
  // Position 42 lies outside the list, so the lookup has to fall through to the id.
  m.subAgentGroups["stale"] = 42;
  EXPECT_EQ(resolveSubAgentName(m, "g2"), "from group");
  EXPECT_EQ(resolveSubAgentName(m, "g1"), "from group");
  EXPECT_EQ(resolveSubAgentName(m, "d1"), "find it");
  // The call's text is empty and gives no detail, so the id is shown.
  EXPECT_EQ(resolveSubAgentName(m, "d2"), "d2");
  EXPECT_EQ(resolveSubAgentName(m, "stale"), "stale");
  EXPECT_EQ(resolveSubAgentName(m, "nobody"), "nobody");
  // A title holding an escape character must come out without it.
  add(m, itemBuilder(itemTaskGroup, "evil\x1b]52;c;eA==\x07").id("g3"));
  EXPECT_EQ(resolveSubAgentName(m, "g3").find('\x1b'), std::string::npos);
}

TEST(ItemTreeTest, TreeContinuation) {
  auto m = nestedGroupsModel();
  ui::Style plain;
  EXPECT_EQ(treeContinuation(m, 7, plain), "");
  // Item 3 has the same parent further down, so the line goes on.
  EXPECT_EQ(treeContinuation(m, 1, plain), "│  ");
  // Items 4 to 6 follow, but their parent is 3, so they are not siblings.
  EXPECT_EQ(treeContinuation(m, 3, plain), "   ") << "the last child of the outer group";
  EXPECT_EQ(treeContinuation(m, 6, plain), "   ");
}

}  // namespace
}  // namespace lumect::tui
