/*
 * Feeds task lists through the model's event dispatch, adding transcript items between them, and
 * checks where each task was first seen, the stretch it covers and which task is in progress.
 * Positions are item counts: a list dispatched when the transcript holds n items records n, so the
 * counts in the steps decide the expected numbers. A range's second number is exclusive, and 0
 * there means the stretch is still open.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "tui/turn/turn_testing.h"

namespace lumect::tui {
namespace {

using testing::EventModel;

agent::Event tasksChanged(std::vector<agent::Task> tasks) {
  return agent::MakeEvent(agent::EventTasksChanged, std::move(tasks));
}

void addItems(model& m, int n) {
  for (int i = 0; i < n; ++i) {
    conversationItem it;
    it.Kind = itemToolResult;
    m.items.push_back(it);
  }
}

TEST(TaskListTest, Transitions) {
  using Range = std::pair<int, int>;
  const struct {
    const char* name;
    int before;                                      // items before the first list
    std::vector<std::pair<const char*, int>> steps;  // task 1's status, then items added
    // Unset means the map must hold no entry for task 1, which differs from an entry still open.
    std::optional<Range> range;
    int createdAt;
    int64_t inProgress;
  } rows[] = {
      {"created in progress", 3, {{"in_progress", 2}}, Range{3, 0}, 3, 1},
      {"pending, in progress, completed",
       2,
       {{"pending", 1}, {"in_progress", 5}, {"completed", 4}},
       Range{3, 8},
       2,
       0},
      {"back to pending closes", 1, {{"in_progress", 2}, {"pending", 1}}, Range{1, 3}, 1, 0},
      {"stopped stays open", 1, {{"in_progress", 2}, {"stopped", 1}}, Range{1, 0}, 1, 1},
      {"entering again opens a new stretch",
       0,
       {{"pending", 1}, {"in_progress", 2}, {"completed", 3}, {"in_progress", 1}},
       Range{6, 0},
       0,
       1},
      {"never in progress", 4, {{"pending", 2}, {"completed", 1}}, std::nullopt, 4, 0},
      // An empty stretch closed before any item would read as open and claim every later item.
      {"closed on an empty transcript",
       0,
       {{"in_progress", 0}, {"completed", 3}},
       std::nullopt,
       0,
       0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EventModel f;
    f.m.busy = true;
    addItems(f.m, r.before);
    // Each list goes in before its step's items, so those items fall after the transition. With 2
    // items at first, pending records 2, one more item puts the start at 3, and five more put the
    // end at 8.
    for (const auto& [status, added] : r.steps) {
      (void)f.dispatch(tasksChanged({{1, "Write the parser", status, ""}}));
      addItems(f.m, added);
    }
    EXPECT_EQ(f.m.activeTasks.back().Status, r.steps.back().first);
    EXPECT_EQ(f.m.taskCreatedAt.at(1), r.createdAt);
    EXPECT_EQ(f.m.inProgressTaskID, r.inProgress);
    if (r.range) {
      ASSERT_EQ(f.m.taskItemRanges.count(1), 1u);
      EXPECT_EQ(f.m.taskItemRanges.at(1), *r.range);
    } else {
      EXPECT_EQ(f.m.taskItemRanges.count(1), 0u);
      // The newest item is the one a leftover open range would claim; 0 means it belongs to no
      // task.
      EXPECT_EQ(f.m.itemBelongsToTask(static_cast<int>(f.m.items.size()) - 1), 0);
    }
  }
}

TEST(TaskListTest, SeveralTasksAndUnchangedLists) {
  EventModel f;
  f.m.busy = true;
  addItems(f.m, 2);
  (void)f.dispatch(tasksChanged({{1, "Parse", "in_progress", ""}, {2, "Test", "pending", ""}}));
  addItems(f.m, 3);
  // Task 1 finishes as task 2 starts, in one list; a third task arrives.
  (void)f.dispatch(tasksChanged(
      {{1, "Parse", "completed", ""}, {2, "Test", "in_progress", ""}, {3, "Ship", "pending", ""}}));
  addItems(f.m, 2);
  const auto ranges = f.m.taskItemRanges;
  const auto created = f.m.taskCreatedAt;
  // The second list arrives at 5 items, so task 1 ends and task 2 starts at 5: item 4 is the last
  // of the first stretch, and nothing is counted twice.
  EXPECT_EQ(ranges, (std::map<int64_t, std::pair<int, int>>{{1, {2, 5}}, {2, {5, 0}}}));
  EXPECT_EQ(created, (std::map<int64_t, int>{{1, 2}, {2, 2}, {3, 5}}));
  EXPECT_EQ(f.m.inProgressTaskID, 2);
  EXPECT_EQ(f.m.itemBelongsToTask(4), 1);
  EXPECT_EQ(f.m.itemBelongsToTask(6), 2);
  EXPECT_EQ(f.m.itemBelongsToTask(1), 0);

  // The same statuses with new texts: both maps stay, the list is replaced.
  (void)f.dispatch(tasksChanged({{1, "Parse it", "completed", "out"},
                                 {2, "Test", "in_progress", ""},
                                 {3, "Ship", "pending", ""}}));
  // The transcript now holds 7 items, so a transition wrongly detected here would show up as a 7
  // in one of the maps.
  EXPECT_EQ(f.m.taskItemRanges, ranges);
  EXPECT_EQ(f.m.taskCreatedAt, created);
  EXPECT_EQ(f.m.activeTasks[0].Description, "Parse it");

  // Another payload changes nothing.
  (void)f.dispatch(agent::MakeEvent(agent::EventTasksChanged, std::string("tasks")));
  EXPECT_EQ(f.m.activeTasks.size(), 3u);
}

}  // namespace
}  // namespace lumect::tui
