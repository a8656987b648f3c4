/*
 * Plays a scripted series of tool calls against one store and compares each answer word for word,
 * along with whether the change callback fired. The steps build on each other: task numbers and
 * statuses come from earlier rows, so inserting or moving a row shifts what later rows expect. Two
 * smaller tests call the store directly, for copies and refused stops, and check the JSON form of
 * a task.
 */
#include "agent/own_tools/tasks.h"

#include <gtest/gtest.h>

namespace lumect::agent {
namespace {

// One tool call of a scripted conversation and what it must answer and emit.
struct Step {
  const char* tool;
  tools::Args args;
  std::string want;
  // True when the step must call the change callback exactly once, false when it must not call it
  // at all.
  bool emits;
};

TEST(TaskTools, ConversationTable) {
  TaskStore store;
  int events = 0;
  std::vector<Task> lastList;
  // Keeps the last list received, so that each step can compare it with the store.
  auto onChanged = [&](const std::vector<Task>& list) {
    ++events;
    lastList = list;
  };
  const Step steps[] = {
      {"task_list", {}, "No tasks.", false},
      {"task_create", {}, "Error: description is required.", false},
      {"task_create", {{"description", ""}}, "Error: description is required.", false},
      {"task_create", {{"description", 7}}, "Error: description is required.", false},
      {"task_create",
       {{"description", "read <code>"}},
       "Task created:\n{\"id\":1,\"description\":\"read "
       "\\u003ccode\\u003e\",\"status\":\"pending\"}",
       true},
      {"task_create",
       {{"description", "write"}},
       "Task created:\n{\"id\":2,\"description\":\"write\",\"status\":\"pending\"}",
       true},
      {"task_create",
       {{"description", "test"}},
       "Task created:\n{\"id\":3,\"description\":\"test\",\"status\":\"pending\"}",
       true},
      // Only a description: the status stays; neither: unchanged, still emitted.
      {"task_update",
       {{"id", 2.0}, {"description", "write it"}},
       "Task updated:\n{\"id\":2,\"description\":\"write it\",\"status\":\"pending\"}",
       true},
      {"task_update",
       {{"id", 2.0}, {"status", 5}},
       "Task updated:\n{\"id\":2,\"description\":\"write it\",\"status\":\"pending\"}",
       true},
      {"task_update",
       {{"id", 2.0}, {"status", "completed"}},
       "Task updated:\n{\"id\":2,\"description\":\"write it\",\"status\":\"completed\"}",
       true},
      {"task_update",
       {{"id", 3.0}, {"status", "blocked"}},
       "Task updated:\n{\"id\":3,\"description\":\"test\",\"status\":\"blocked\"}",
       true},
      {"task_update", {{"id", 9.0}, {"status", "completed"}}, "Error: task 9 not found", false},
      // Stopping: a finished task refuses and emits nothing; a reopened one stops again.
      {"task_stop", {{"id", 2.0}}, "Error: task 2 is already completed", false},
      {"task_stop",
       {{"id", 1.0}},
       "Task stopped:\n{\"id\":1,\"description\":\"read "
       "\\u003ccode\\u003e\",\"status\":\"stopped\"}",
       true},
      {"task_stop", {{"id", 1.0}}, "Error: task 1 is already stopped", false},
      {"task_update",
       {{"id", 1.0}, {"status", "pending"}},
       "Task updated:\n{\"id\":1,\"description\":\"read "
       "\\u003ccode\\u003e\",\"status\":\"pending\"}",
       true},
      {"task_stop",
       {{"id", 1.0}},
       "Task stopped:\n{\"id\":1,\"description\":\"read "
       "\\u003ccode\\u003e\",\"status\":\"stopped\"}",
       true},
      {"task_create",
       {{"description", "four"}},
       "Task created:\n{\"id\":4,\"description\":\"four\",\"status\":\"pending\"}",
       true},
      // Ids: numbers only, whole part not 0.
      {"task_get", {{"id", 0.0}}, "Error: id is required.", false},
      {"task_get", {{"id", 0.9}}, "Error: id is required.", false},
      {"task_get", {{"id", "2"}}, "Error: id is required.", false},
      {"task_get", {}, "Error: id is required.", false},
      {"task_get",
       {{"id", 2.7}},
       "{\"id\":2,\"description\":\"write it\",\"status\":\"completed\"}",
       false},
      {"task_get", {{"id", 12.0}}, "Error: task 12 not found", false},
      // Output: the id check first, then the output's type; reading emits nothing.
      {"task_output", {{"output", 3}}, "Error: id is required.", false},
      {"task_output", {{"id", 3.0}, {"output", 3}}, "Error: output must be a string.", false},
      {"task_output", {{"id", 3.0}}, "Task 3 has no output recorded.", false},
      {"task_output",
       {{"id", 3.0}, {"output", "ok\n"}},
       "Task output saved:\n{\"id\":3,\"description\":\"test\",\"status\":\"blocked\","
       "\"output\":\"ok\\n\"}",
       true},
      {"task_output", {{"id", 3.0}}, "Task 3 output:\nok\n", false},
      {"task_output",
       {{"id", 3.0}, {"output", ""}},
       "Task output saved:\n{\"id\":3,\"description\":\"test\",\"status\":\"blocked\"}",
       true},
      {"task_output", {{"id", 3.0}}, "Task 3 has no output recorded.", false},
      {"task_output", {{"id", 8.0}, {"output", "x"}}, "Error: task 8 not found", false},
      {"task_list",
       {},
       "✕ [1] read <code> (stopped)\n● [2] write it (completed)\n○ [3] test (blocked)\n"
       "○ [4] four (pending)",
       false},
  };
  for (const auto& s : steps) {
    // Adds tool and arguments to a failure message, as the rows have no names of their own.
    SCOPED_TRACE(::testing::Message() << s.tool << " " << base::Marshal(base::ToJson(s.args)));
    // Counting from here makes the check independent of how many events earlier steps caused.
    int before = events;
    auto got = executeTaskTool(store, s.tool, s.args, onChanged);
    // Must stop the test on failure, since the next line dereferences the optional.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, s.want);
    EXPECT_EQ(events - before, s.emits ? 1 : 0);
    if (s.emits) {
      // Equality shows that the callback ran after the change was stored, and got the whole list
      // rather than the one task.
      EXPECT_EQ(lastList, store.List());
    }
  }
  // A tool that belongs to someone else yields no answer at all, which lets a caller tell it from
  // a failed task call.
  EXPECT_FALSE(executeTaskTool(store, "cron_list", {}, onChanged).has_value());
}

TEST(TaskStoreTest, StatusMarksAndCopies) {
  TaskStore store;
  store.Create("a");
  // The empty description means "keep", which is why the name "a" is still there below.
  auto t = store.Update(1, "in_progress", "");
  ASSERT_TRUE(t);
  // Writes to the returned copy; the store's own entry must not follow.
  t->Description = "changed by caller";
  EXPECT_EQ(store.Get(1)->Description, "a");
  EXPECT_EQ(formatTasks(store.List()), "◑ [1] a (in_progress)");

  Task unchanged;
  // Finishes the task first, so that the stop below is refused and has to fill in the unchanged
  // copy.
  ASSERT_TRUE(store.Update(1, "completed", ""));
  auto stopped = store.Stop(1, &unchanged);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Text(), "task 1 is already completed");
  EXPECT_EQ(unchanged.Status, "completed");
}

TEST(TaskStoreTest, JsonRoundTrip) {
  // All four fields are set, because an empty output would be left out of the JSON and the key
  // would go unchecked.
  Task t{5, "d", "in_progress", "out"};
  EXPECT_EQ(base::Marshal(base::ToJson(t)),
            R"({"id":5,"description":"d","status":"in_progress","output":"out"})");
  Task back;
  // Reads back what was just written, so a key renamed in to_json but not in from_json would show
  // up here.
  ASSERT_TRUE(base::Unmarshal(base::Marshal(base::ToJson(t)), back));
  EXPECT_EQ(back, t);
}

}  // namespace
}  // namespace lumect::agent
