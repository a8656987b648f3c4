/*
 * Checks the state rules, the JSON form and LocalTracker's handling of its file. The tracker tests
 * write a YAML text, act through one or more trackers and then compare either the raw file or a
 * fresh listing. The last two go beyond single calls: one kills a writing process with SIGKILL,
 * the other lets two trackers change the same file from two threads.
 */
#include "pdash/task.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "tests/support/temp_home.h"

namespace lumect::pdash {

// GoogleTest finds this by argument-dependent lookup, so it has to stand in TaskState's own
// namespace and not in the unnamed one below.
void PrintTo(const TaskState& s, std::ostream* os) {
  *os << '"' << s.Text() << '"';
}

namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

TEST(TaskState, Operations) {
  struct {
    const char* state;
    bool terminal, active;
    int priority;
  } cases[] = {
      {"in_progress", false, true, 0}, {"claimed", false, true, 1}, {"todo", false, false, 2},
      {"done", true, false, 3},        {"failed", true, false, 4},  {"cancelled", true, false, 5},
      {"blocked", false, false, 9},    {"", false, false, 9},       {"TODO", false, false, 9},
  };
  for (const auto& c : cases) {
    TaskState s(c.state);
    EXPECT_EQ(s.IsTerminal(), c.terminal) << c.state;
    EXPECT_EQ(s.IsActive(), c.active) << c.state;
    EXPECT_EQ(s.Priority(), c.priority) << c.state;
  }
}

TEST(TaskJson, LeavesOutEmptyOptionalKeys) {
  Task t{.ID = "T1", .Title = "t", .State = "todo"};
  // Compares the whole text, so the order of the keys is fixed too, and "body" must appear
  // although it is empty.
  EXPECT_EQ(base::Marshal(base::Json(t)), R"({"id":"T1","title":"t","body":"","state":"todo"})");
  t.Labels = {"a"};
  t.Priority = 3;
  t.Meta = {{"k", "v"}};
  t.URL = "u";
  EXPECT_EQ(base::Marshal(base::Json(t)),
            R"({"id":"T1","title":"t","body":"","state":"todo","url":"u","labels":["a"],)"
            R"("priority":3,"meta":{"k":"v"}})");
}

class LocalTrackerTest : public ::testing::Test {
 protected:
  std::string Path() const { return home_.WorkDir() + "/pdash-tasks.yaml"; }
  void Write(std::string_view text) { testsupport::TempHome::Write(Path(), text); }
  // The placeholder differs from every text the tests expect, so a file that cannot be read fails
  // the comparison instead of passing as empty.
  std::string Read() const { return base::ReadFile(Path()).value_or("<unreadable>"); }

  testsupport::TempHome home_;
  base::Context ctx_;
};

// Mixes what a rewrite has to normalize or drop: comments, an unknown key, keys in another order,
// a flow list and map, and a block text.
constexpr std::string_view kUserFile =
    "# The queue\n"
    "tasks:\n"
    "  - id: T1   # first\n"
    "    title: First\n"
    "    state: done\n"
    "    extra: dropped\n"
    "  - title: Second\n"
    "    id: T2\n"
    "    state: todo\n"
    "    labels: [bug, \"ui\"]\n"
    "    priority: 2\n"
    "    meta: {team: core}\n"
    "    body: |\n"
    "      line one\n"
    "      line two\n";

TEST_F(LocalTrackerTest, ClaimRewritesEveryKeyInOrder) {
  Write(kUserFile);
  LocalTracker tracker(Path());
  ASSERT_TRUE(tracker.ClaimTask(ctx_, "T1"));
  // Claiming never checks the previous state ("done" here); comments and unknown keys are gone.
  EXPECT_EQ(Read(),
            "tasks:\n"
            "  - id: T1\n"
            "    title: First\n"
            "    body: \"\"\n"
            "    state: claimed\n"
            "    assignee: \"\"\n"
            "    url: \"\"\n"
            "    labels: []\n"
            "    priority: 0\n"
            "    meta: {}\n"
            "  - id: T2\n"
            "    title: Second\n"
            "    body: \"line one\\nline two\\n\"\n"
            "    state: todo\n"
            "    assignee: \"\"\n"
            "    url: \"\"\n"
            "    labels:\n"
            "      - bug\n"
            "      - ui\n"
            "    priority: 2\n"
            "    meta:\n"
            "      team: core\n");
  // Reads the rewritten file back: the block text, now a quoted string with \n escapes, must give
  // the same body, final newline included.
  auto all = tracker.ListTasks(ctx_, nullptr);
  ASSERT_TRUE(all) << all.error().Text();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[1], (Task{.ID = "T2",
                             .Title = "Second",
                             .Body = "line one\nline two\n",
                             .State = "todo",
                             .Labels = {"bug", "ui"},
                             .Priority = 2,
                             .Meta = {{"team", "core"}}}));
}

// The priorities 9 and 1 are there to show that they do not reorder the result: A still comes
// before D.
TEST_F(LocalTrackerTest, ListFiltersByStateInFileOrder) {
  Write(
      "tasks:\n"
      "  - {id: A, state: todo, priority: 9}\n"
      "  - {id: B, state: cancelled}\n"
      "  - {id: C, state: blocked}\n"
      "  - {id: D, state: todo, priority: 1}\n"
      "  - {id: E, state: done}\n");
  LocalTracker tracker(Path());
  auto ids = [&](const std::vector<TaskState>* states) {
    std::vector<std::string> out;
    auto tasks = tracker.ListTasks(ctx_, states);
    // The lambda returns a value, so ASSERT_TRUE cannot be used in it; EXPECT_TRUE plus the check
    // below keeps a failed listing from being dereferenced.
    EXPECT_TRUE(tasks) << tasks.error().Text();
    if (tasks)
      for (const auto& t : *tasks) out.push_back(t.ID);
    return out;
  };
  std::vector<TaskState> todo{"todo"}, none, two{"done", "blocked"};
  EXPECT_THAT(ids(&todo), ElementsAre("A", "D"));
  EXPECT_THAT(ids(nullptr), ElementsAre("A", "B", "C", "D", "E"));
  EXPECT_THAT(ids(&none), ElementsAre());
  // The filter names "done" before "blocked", yet C comes before E, because the file's order
  // decides.
  EXPECT_THAT(ids(&two), ElementsAre("C", "E"));
}

TEST_F(LocalTrackerTest, UpdateChangesOnlyTheFirstTaskOfAnId) {
  Write("tasks:\n  - {id: X, state: todo}\n  - {id: X, state: todo}\n");
  LocalTracker tracker(Path());
  // "whatever" is none of the known states and is stored as given.
  ASSERT_TRUE(tracker.UpdateTask(ctx_, "X", "whatever"));
  auto tasks = tracker.ListTasks(ctx_, nullptr);
  ASSERT_TRUE(tasks);
  EXPECT_EQ((*tasks)[0].State, "whatever");
  EXPECT_EQ((*tasks)[1].State, "todo");
}

TEST_F(LocalTrackerTest, MissingTaskLeavesTheFileUntouched) {
  Write(kUserFile);
  LocalTracker tracker(Path());
  // The quote in the id checks the escaping in the message.
  auto claim = tracker.ClaimTask(ctx_, "T\"9");
  ASSERT_FALSE(claim);
  EXPECT_EQ(claim.error().Text(), "task \"T\\\"9\" not found");
  auto update = tracker.UpdateTask(ctx_, "t1", "done");  // ids compare byte for byte
  ASSERT_FALSE(update);
  EXPECT_EQ(update.error().Text(), "task \"t1\" not found");
  EXPECT_EQ(Read(), kUserFile);
}

TEST_F(LocalTrackerTest, FileErrors) {
  // Constructing a tracker does not touch the file, so its absence shows only at the first call.
  LocalTracker tracker(Path());
  auto missing = tracker.ListTasks(ctx_, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Text(), StartsWith("reading tasks file: "));

  Write("");
  auto empty = tracker.ListTasks(ctx_, nullptr);
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_TRUE(empty->empty());

  // One broken syntax, three fields of the wrong type, a "tasks" that is not a list and a document
  // that is not a mapping.
  const char* bad[] = {
      "tasks: [\n",
      "tasks:\n  - id: A\n    priority: high\n",
      "tasks:\n  - id: A\n    labels: bug\n",
      "tasks:\n  - id: A\n    meta: [a]\n",
      "tasks: 3\n",
      "- id: A\n",
  };
  for (const char* text : bad) {
    Write(text);
    auto r = tracker.ListTasks(ctx_, nullptr);
    ASSERT_FALSE(r) << text;
    EXPECT_THAT(r.error().Text(), StartsWith("parsing tasks file: ")) << text;
    // A change must fail as well and leave the text as it was; otherwise a typing mistake by the
    // user could cost the queue.
    EXPECT_FALSE(tracker.ClaimTask(ctx_, "A")) << text;
    EXPECT_EQ(Read(), text);
  }
  Write("tasks:\n  - id: A\n    priority: high\n");
  EXPECT_EQ(tracker.ListTasks(ctx_, nullptr).error().Text(),
            "parsing tasks file: line 3: tasks[0].priority: cannot read \"high\" as an integer");
}

// The tasks file is the only copy of the queue: a process killed at any point of its rewrites
// leaves a file that loads and holds every task.
TEST_F(LocalTrackerTest, KillDuringRewritesLeavesALoadableFile) {
  std::string text = "tasks:\n";
  for (int i = 0; i < 50; ++i)
    text += fmt::format("  - id: T{}\n    title: Task number {}\n    state: todo\n", i, i);
  Write(text);
  // Through this pipe the child reports that its rewrites are under way, so that the kill does not
  // come before the first of them.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    LocalTracker tracker(Path());
    base::Context ctx;
    for (int i = 0; i < 1000; ++i) {
      // Ends with _exit, here and below, so that the forked copy does not run the test program's
      // exit handlers or destructors.
      if (!tracker.UpdateTask(ctx, fmt::format("T{}", i % 50), i % 2 ? "done" : "claimed"))
        ::_exit(2);
      // Sent after 21 successful updates, i from 0 to 20, with up to 979 still to come.
      if (i == 20 && ::write(ready[1], "r", 1) != 1) ::_exit(3);
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  // The parent has closed its write end, so if the child exits early, read returns 0 and the test
  // fails instead of blocking.
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ::usleep(2000);
  ::kill(child, SIGKILL);
  int status = 0;
  // Once the child has been reaped it cannot write any more, so the file examined below no longer
  // changes.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  LocalTracker tracker(Path());
  auto tasks = tracker.ListTasks(ctx_, nullptr);
  ASSERT_TRUE(tasks) << tasks.error().Text();
  EXPECT_EQ(tasks->size(), 50u);
  // And the next change goes through, whatever the killed writer left behind.
  EXPECT_TRUE(tracker.UpdateTask(ctx_, "T0", "todo"));
}

// Two trackers on one file (two processes, in effect) do not lose each other's changes.
TEST_F(LocalTrackerTest, ConcurrentTrackersKeepEveryChange) {
  std::string text = "tasks:\n";
  for (int i = 0; i < 20; ++i) text += fmt::format("  - {{id: T{}, state: todo}}\n", i);
  Write(text);
  // Each tracker has its own mutex, so between the two only the file lock keeps one load and
  // rewrite apart from the other.
  LocalTracker a(Path()), b(Path());
  std::thread ta([&] {
    for (int i = 0; i < 20; i += 2) EXPECT_TRUE(a.UpdateTask(ctx_, fmt::format("T{}", i), "done"));
  });
  // This thread takes the odd ids and the other the even ones, so each task is changed exactly
  // once.
  std::thread tb([&] {
    for (int i = 1; i < 20; i += 2) EXPECT_TRUE(b.UpdateTask(ctx_, fmt::format("T{}", i), "done"));
  });
  ta.join();
  tb.join();
  std::vector<TaskState> done{"done"};
  auto tasks = a.ListTasks(ctx_, &done);
  ASSERT_TRUE(tasks);
  EXPECT_EQ(tasks->size(), 20u);
}

}  // namespace
}  // namespace lumect::pdash
