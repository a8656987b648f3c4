/*
 * Exercises background jobs from their texts up to real shell commands. Most manager tests launch
 * jobs that block on a gate, so the test decides when and how each one ends, while the shell tests
 * run real commands through a fixture. Jobs run on threads of their own, so completion is polled
 * in real time even where a fake clock supplies the job times. A test that starts a job has to see
 * it end before returning, because the job may still use the test's clock, captured locals or
 * scratch folder.
 */
#include "agent/session/background.h"

#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agent/turn/retry.h"
#include "base/channel.h"
#include "base/clock.h"
#include "tools/environment.h"
#include "tools/shell_testing.h"
#include "tools/shell_tool.h"

namespace lumect::agent {
namespace {

using namespace std::chrono_literals;
using tools::testing::ArgsOf;
using tools::testing::ShellScratch;

// A run function that blocks until the test lets it go, then returns its outcome.
struct Gate {
  // The buffer of one lets the test deliver an outcome before the job's thread has reached its
  // receive. The channel is shared so that it lives as long as either the gate or the job.
  std::shared_ptr<base::Channel<base::Result<tools::ResultPtr>>> ch =
      std::make_shared<base::Channel<base::Result<tools::ResultPtr>>>(1);
  BackgroundRunFunc Fn() const {
    // Captures the channel pointer rather than the gate itself, so the job does not depend on the
    // gate's lifetime.
    return [ch = ch]() -> base::Result<tools::ResultPtr> {
      auto v = ch->Recv(base::Context::Background());
      return v ? *v : base::Fail(v.error());
    };
  }
  void Finish(std::string text) { ASSERT_TRUE(ch->TrySend(tools::TextOf(std::move(text)))); }
  void Fail(std::string text) { ASSERT_TRUE(ch->TrySend(base::Fail(base::Error(text)))); }
};

// Polls (in real time) until the job is done; the jobs here finish in well under a second.
void AwaitDone(const BackgroundManager& m, const std::string& id) {
  // 2000 rounds of 5 ms give about 10 s. The sleep is on the real clock, since a fake one would
  // not move by itself.
  for (int i = 0; i < 2000; ++i) {
    auto job = m.Get(id);
    // Each Get is a fresh copy, so it must be asked again every round. An unknown id counts as not
    // done and ends in the failure below.
    if (job && job->Done) return;
    std::this_thread::sleep_for(5ms);
  }
  // FAIL returns from this helper only: the test is marked as failed, but its caller carries on.
  FAIL() << id << " did not finish";
}

// A gate slot that records how it is used. Taking it again fails once the context has ended and
// then leaves it not held, which lets a test tell a cancelled wait from a finished one.
class FakeSlot : public GateSlot {
 public:
  bool Held() const override { return held_; }
  void Yield() override {
    held_ = false;
    ++yields_;
  }
  base::Status Reacquire(const base::Context& ctx) override {
    if (auto err = ctx.Err()) return base::Fail(*err);
    held_ = true;
    return base::Ok();
  }
  bool held_ = true;
  int yields_ = 0;
};

TEST(BackgroundTextTest, ListAndResultFormats) {
  base::FakeClock clock;
  auto t0 = clock.Now();
  // These sit on either side of the length limit: 60 characters print whole, while 61 are cut to
  // the first 57 plus "...", which makes 60 again.
  std::string c60(60, 'a'), c61 = std::string(57, 'b') + "cdef";
  std::vector<BackgroundTask> jobs = {
      {.ID = "bg_1",
       .ToolName = "shell",
       .Args = ArgsOf(R"({"command": "make"})"),
       .StartedAt = t0,
       .Done = true,
       .Result = "ok"},
      {.ID = "bg_2", .ToolName = "shell", .Args = {{"command", c60}}, .StartedAt = t0},
      {.ID = "bg_3",
       .ToolName = "shell",
       .Args = {{"command", c61}},
       .StartedAt = t0,
       .Done = true,
       .Error = "boom"},
      {.ID = "bg_4",
       .ToolName = "shell",
       .Args = ArgsOf(R"({"command": 7})"),
       .StartedAt = t0,
       .Done = true},
  };
  // Times are cut to milliseconds, not rounded: 1.234567 s prints as 1.234s, where rounding would
  // give 1.235s. The command of bg_4 is a number, not a string, so it shows as empty.
  EXPECT_EQ(FormatTaskList(jobs, t0 + 1234567us),
            "- bg_1 [completed] make (1.234s)\n"
            "- bg_2 [running] " +
                c60 +
                " (1.234s)\n"
                "- bg_3 [failed] " +
                std::string(57, 'b') +
                "... (1.234s)\n"
                "- bg_4 [completed]  (1.234s)\n");
  EXPECT_EQ(FormatTaskList(jobs, t0 + 850ms).substr(0, 33), "- bg_1 [completed] make (850ms)\n-");
  // A running job and one that finished without text look the same here: a header and an empty
  // body.
  EXPECT_EQ(FormatTaskResults(jobs),
            "=== bg_1 (shell) ===\nok\n\n"
            "=== bg_2 (shell) ===\n\n\n"
            "=== bg_3 (shell) ===\nERROR: boom\n\n"
            "=== bg_4 (shell) ===\n\n\n");
  EXPECT_EQ(FormatTaskList({}, t0), "No background tasks.");
  EXPECT_EQ(FormatTaskResults({}), "No background tasks completed.");

  // A long command is never cut inside a character.
  std::string wide = std::string(56, 'x') + "é" + std::string(10, 'y');
  // In UTF-8 the é takes bytes 57 and 58, so a cut after 57 bytes would split it. The cut moves
  // back to 56 bytes instead.
  std::vector<BackgroundTask> one = {{.ID = "bg_9", .Args = {{"command", wide}}, .StartedAt = t0}};
  EXPECT_EQ(FormatTaskList(one, t0), "- bg_9 [running] " + std::string(56, 'x') + "... (0ms)\n");
}

TEST(BackgroundManagerTest, JobLifecycleAndTexts) {
  base::FakeClock clock;
  BackgroundManager m(clock);
  Gate ok, bad, empty;
  EXPECT_EQ(m.Launch("shell", ArgsOf(R"({"command": "one"})"), ok.Fn()), "bg_1");
  EXPECT_EQ(m.Launch("shell", ArgsOf(R"({"command": "two"})"), bad.Fn()), "bg_2");
  EXPECT_EQ(m.Launch("shell", {}, empty.Fn()), "bg_3");
  // All three gates are still shut, so every job is running when the clock moves.
  clock.Advance(1234500us);

  EXPECT_EQ(BgTaskResult(m, ArgsOf(R"({"task_id": "bg_1"})")),
            "Task bg_1 is still running (1.234s elapsed)");
  EXPECT_EQ(BgTaskStatus(m),
            "- bg_1 [running] one (1.234s)\n- bg_2 [running] two (1.234s)\n"
            "- bg_3 [running]  (1.234s)\n");
  // A missing, an empty and a non-string id get the same answer.
  for (const char* args : {R"({})", R"({"task_id": ""})", R"({"task_id": 1})"}) {
    EXPECT_EQ(BgTaskResult(m, ArgsOf(args)), "task_id is required") << args;
  }
  // The argument decodes to bg_"9, and the message quotes it with the inner quote escaped again.
  EXPECT_EQ(BgTaskResult(m, ArgsOf(R"({"task_id": "bg_\"9"})")),
            R"(No background task found with ID "bg_\"9")");

  ok.Finish("all good");
  bad.Fail("exit status 2");
  empty.Finish("");
  for (auto id : {"bg_1", "bg_2", "bg_3"}) AwaitDone(m, id);
  EXPECT_EQ(BgTaskResult(m, ArgsOf(R"({"task_id": "bg_1"})")), "all good");
  EXPECT_EQ(BgTaskResult(m, ArgsOf(R"({"task_id": "bg_2"})")), "Task bg_2 failed: exit status 2");
  EXPECT_EQ(BgTaskResult(m, ArgsOf(R"({"task_id": "bg_3"})")), "");
  // The times match the earlier list only because the fake clock stood still. A job stores no end
  // time, so the elapsed time of a finished one is also counted up to now.
  EXPECT_EQ(BgTaskStatus(m),
            "- bg_1 [completed] one (1.234s)\n- bg_2 [failed] two (1.234s)\n"
            "- bg_3 [completed]  (1.234s)\n");
  // Reading a result leaves the job; collecting takes the finished ones out, and numbers go on.
  EXPECT_EQ(m.List().size(), 3u);
  EXPECT_EQ(m.CollectDone().size(), 3u);
  EXPECT_EQ(BgTaskStatus(m), "No background tasks.");
  Gate next;
  // The number comes from the count of launches, not from the size of the table, so an id is not
  // reused after the table is emptied.
  EXPECT_EQ(m.Launch("shell", {}, next.Fn()), "bg_4");
  next.Finish("x");
  AwaitDone(m, "bg_4");
}

TEST(BackgroundManagerTest, PanicBecomesInternalError) {
  ShellScratch scratch;  // private HOME; the crash report goes to a private state folder
  tools::testing::ScopedEnv state("XDG_STATE_HOME", scratch.Root() + "/state");
  BackgroundManager m;
  // An exception that left a plain thread would end the process. Here it has to become the job's
  // error, with the exception's text after the prefix.
  auto id = m.Launch("shell", {},
                     []() -> base::Result<tools::ResultPtr> { throw std::runtime_error("boom"); });
  AwaitDone(m, id);
  EXPECT_EQ(m.Get(id)->Error, "internal error: boom");
  EXPECT_EQ(BgTaskResult(m, ArgsOf(R"({"task_id": "bg_1"})")),
            "Task bg_1 failed: internal error: boom");
}

TEST(BackgroundWaitTest, WaitsForEveryJobAndEmptiesTheTable) {
  BackgroundManager m;
  FakeSlot slot;
  // Even with nothing to wait for, the slot is lent once and taken back.
  EXPECT_EQ(BgWaitAll(base::Context::Background(), m, &slot).value(),
            "No background tasks completed.");
  EXPECT_EQ(slot.yields_, 1);
  EXPECT_TRUE(slot.held_);

  Gate a, b;
  m.Launch("shell", ArgsOf(R"({"command": "a"})"), a.Fn());
  m.Launch("shell", ArgsOf(R"({"command": "b"})"), b.Fn());
  a.Finish("A");
  // Runs on a second thread with the real clock, so the 200 ms check below spans several of the 50
  // ms polls with only one job finished.
  auto waiting = std::async(std::launch::async,
                            [&] { return BgWaitAll(base::Context::Background(), m, nullptr); });
  // Still waiting while b runs: the table is untouched.
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(m.List().size(), 2u);
  b.Fail("bad");
  // A failed job does not fail the wait: its error is part of the text.
  EXPECT_EQ(waiting.get().value(),
            "=== bg_1 (shell) ===\nA\n\n=== bg_2 (shell) ===\nERROR: bad\n\n");
  EXPECT_EQ(BgTaskStatus(m), "No background tasks.");
}

TEST(BackgroundWaitTest, CancelledWaitLeavesJobsOrFailsTheReacquire) {
  base::FakeClock clock;
  BackgroundManager m(clock);
  Gate g;
  m.Launch("shell", ArgsOf(R"({"command": "slow"})"), g.Fn());

  // Without a slot: the jobs as they are, and they stay.
  {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // The lambda holds its own copy of the context, which still ends when cancel is called here.
    auto waiting =
        std::async(std::launch::async, [&, c = ctx] { return BgWaitAll(c, m, nullptr); });
    // Returns once the waiting thread sleeps on the fake clock. Nobody advances that clock, so
    // only the cancellation can end the wait.
    ASSERT_TRUE(clock.BlockUntil(1));  // the poll's pause
    cancel();
    // Without a slot there is nothing to take again, so a cancelled wait still succeeds. The
    // running job shows an empty body.
    EXPECT_EQ(waiting.get().value(), "=== bg_1 (shell) ===\n\n\n");
    EXPECT_EQ(m.List().size(), 1u);
  }
  // With a slot lent back: re-taking it fails with the turn's cancellation.
  {
    FakeSlot slot;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto waiting = std::async(std::launch::async, [&, c = ctx] { return BgWaitAll(c, m, &slot); });
    ASSERT_TRUE(clock.BlockUntil(1));
    // The plain field can be read from this thread because the waiter yielded the slot before it
    // went to sleep on the clock.
    EXPECT_FALSE(slot.held_);  // lent back while waiting
    cancel();
    auto r = waiting.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), base::ErrorKind::Cancelled));
  }
  // Both cancelled waits left the job in the table, so it can still finish and be read.
  g.Finish("late");
  AwaitDone(m, "bg_1");
  EXPECT_EQ(BgTaskResult(m, ArgsOf(R"({"task_id": "bg_1"})")), "late");
}

TEST(BackgroundToolTest, DispatchByName) {
  BackgroundManager m;
  EXPECT_EQ(
      ExecuteBackgroundTool(base::Context::Background(), m, nullptr, "bg_task_status", {})->value(),
      "No background tasks.");
  // A bad argument is answered with text in a successful result, not with an error.
  EXPECT_EQ(
      ExecuteBackgroundTool(base::Context::Background(), m, nullptr, "bg_task_result", {})->value(),
      "task_id is required");
  EXPECT_FALSE(ExecuteBackgroundTool(base::Context::Background(), m, nullptr, "shell", {}));

  EXPECT_TRUE(IsBackgroundShellCall("shell", ArgsOf(R"({"run_in_background": true})")));
  EXPECT_FALSE(IsBackgroundShellCall("shell", ArgsOf(R"({"run_in_background": "true"})")));
  EXPECT_FALSE(IsBackgroundShellCall("shell", ArgsOf(R"({"run_in_background": false})")));
  EXPECT_FALSE(IsBackgroundShellCall("read_file", ArgsOf(R"({"run_in_background": true})")));
}

class BackgroundShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_.Made());
    env_->Dir = scratch_.Work();
  }
  // Ends the environment's shell while the scratch folder still exists, as members are destroyed
  // only after TearDown.
  void TearDown() override { shell_->CloseEnvironment(*env_); }

  std::string Launch(const std::string& json, std::function<void()> after = {}) {
    std::string text = LaunchBackgroundShell(m_, shell_, env_, ArgsOf(json), std::move(after));
    EXPECT_TRUE(text.starts_with("Command launched in background (task ID: bg_")) << text;
    EXPECT_TRUE(
        text.ends_with("). Use bg_task_status to check progress or bg_task_result to "
                       "get output."))
        << text;
    // The first "bg_" in the text is the id, ahead of the tool names, and the first ")" closes it:
    // "(task ID: bg_1)" gives "bg_1".
    return text.substr(text.find("bg_"), text.find(')') - text.find("bg_"));
  }

  ShellScratch scratch_;
  std::shared_ptr<tools::ShellTool> shell_ = std::make_shared<tools::ShellTool>();
  std::shared_ptr<tools::LocalEnvironment> env_ = std::make_shared<tools::LocalEnvironment>();
  BackgroundManager m_;
};

TEST_F(BackgroundShellTest, RunsARealCommandAndReportsFailure) {
  // Atomic because the three jobs may count at the same time, each on its own thread.
  std::atomic<int> invalidations{0};
  auto ok = Launch(R"({"command": "echo out; echo err >&2", "run_in_background": true})",
                   [&] { ++invalidations; });
  auto bad =
      Launch(R"({"command": "exit 3", "run_in_background": true})", [&] { ++invalidations; });
  // The missing folder makes the call itself fail, unlike "exit 3", which runs and reports its
  // exit code as a normal result.
  auto broken = Launch(R"({"command": "true", "cwd": "missing", "run_in_background": true})",
                       [&] { ++invalidations; });
  EXPECT_EQ(ok, "bg_1");
  auto text = BgWaitAll(base::Context::Background(), m_, nullptr);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(invalidations.load(), 3);  // also after the failed call

  EXPECT_NE(text->find("=== bg_1 (shell) ===\n[cmd_id: 1]\n[session_id: shell-"), std::string::npos)
      << *text;
  EXPECT_NE(text->find("]\nout\n\nSTDERR: err\n\n\n=== bg_2 (shell) ===\n[cmd_id: 2]\n"),
            std::string::npos)
      << *text;
  EXPECT_NE(text->find("]\nExit code: 3\n\n=== bg_3"), std::string::npos) << *text;

  // The jobs' lines are in the turn's history under the numbers they reported, and go on.
  EXPECT_EQ(env_->LookupCommand(1), "echo out; echo err >&2");
  EXPECT_EQ(env_->LookupCommand(2), "exit 3");
  std::string rerun = tools::testing::RunText(*shell_, *env_, R"({"command": "", "rerun": "1"})");
  EXPECT_TRUE(rerun.starts_with("[cmd_id: 4]\n")) << rerun;  // 3 went to the failed call
  EXPECT_TRUE(rerun.ends_with("]\nout\n\nSTDERR: err\n")) << rerun;
  EXPECT_NE(text->find("=== bg_3 (shell) ===\nERROR: shell cwd: "), std::string::npos) << *text;
}

TEST_F(BackgroundShellTest, JobAndTurnDoNotShareTheEnvironment) {
  // Both folders must exist before the launch, since the job enters its own at once.
  std::filesystem::create_directories(scratch_.Work() + "/sub");
  std::filesystem::create_directories(scratch_.Work() + "/job");
  // The job waits for a file that only the turn's own shell call makes, so the turn's shell must
  // not be held up by the job; the job's cd must not move the turn's folder.
  auto id = Launch(
      R"({"command": "cd job; until [ -e ../go ]; do sleep 0.01; done; pwd", "timeout": 30,
          "run_in_background": true})");
  std::thread turn([&] {
    for (int i = 0; i < 20; ++i) {
      env_->SetWorkingDir(i % 2 ? scratch_.Work() : scratch_.Work() + "/sub");
      env_->MarkFileRead(scratch_.Work() + "/f" + std::to_string(i));
    }
    // The marker file has to land in the work folder, where the job looks for it as ../go.
    env_->SetWorkingDir(scratch_.Work());
    auto r = shell_->Run(base::Context::Background(), *env_,
                         ArgsOf(R"({"command": "touch go; cd sub"})"));
    EXPECT_TRUE(r.has_value());
  });
  turn.join();
  AwaitDone(m_, id);
  auto result = BgTaskResult(m_, ArgsOf(R"({"task_id": "bg_1"})"));
  EXPECT_TRUE(result.ends_with("\n" + scratch_.Work() + "/job\n")) << result;
  EXPECT_EQ(env_->WorkingDir(), scratch_.Work() + "/sub");  // the turn's cd only
}

}  // namespace
}  // namespace lumect::agent
