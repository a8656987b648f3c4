/*
 * Drives the orchestrator against a real task file, with a fake clock for the poll interval and a
 * fake runner whose runs end on command. Start launches the poll loop on its own thread and
 * returns when the first poll is over, NextPoll moves the clock on to trigger another, and Stop
 * cancels the loop and waits for the runs. Since the loop, the runs and the test body are on
 * different threads, results are mostly awaited with Eventually in real time. The tests check the
 * slots, the events and the state written to the file.
 */
#include "pdash/orchestrator.h"

#include <atomic>
#include <condition_variable>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "tests/support/temp_home.h"

namespace lumect::pdash {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// Waits in real time for a condition that another thread makes true.
bool Eventually(const std::function<bool()>& cond) {
  // Up to 2000 sleeps of 5 ms, so about ten seconds before it gives up.
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// A runner whose runs end when the test says so (or when their context ends).
class FakeRunner final : public TaskRunner {
 public:
  base::Status Run(const base::Context& ctx, const Task& task, const std::string& prompt,
                   EventChannel& events) override {
    std::vector<std::string> logs;
    {
      std::lock_guard lk(mu_);
      // Recorded before any log line is sent, so a test can see that a run has started even while
      // its first line waits for room.
      started_.push_back(task.ID);
      prompts_[task.ID] = prompt;
      // Copied so that the sends below happen without the lock; a send that blocks would otherwise
      // hang Started and LogsSent as well.
      logs = logs_[task.ID];
    }
    for (const auto& line : logs) {
      LUMECT_TRY(
          events.Send(ctx, OrchestratorEvent{OrchestratorEventType::EventTaskLog, task.ID, line}));
      std::lock_guard lk(mu_);
      ++logsSent_;
    }
    auto wake = ctx.OnCancel([this] {
      { std::lock_guard lk(mu_); }
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return results_.contains(task.ID) || ctx.IsDone(); });
    auto it = results_.find(task.ID);
    // A result that is there wins over a cancelled context; only without one does the run end with
    // the context's error.
    if (it == results_.end()) return base::Fail(*ctx.Err());
    std::string err = it->second;
    // Used up by this run, so a retry of the same task waits for a Finish of its own.
    results_.erase(it);
    if (!err.empty()) return base::Failf("{}", err);
    return base::Ok();
  }

  // May come before the run starts waiting: the result is stored and found at the first check. An
  // empty error means success.
  void Finish(const std::string& id, const std::string& error = "") {
    {
      std::lock_guard lk(mu_);
      results_[id] = error;
    }
    cv_.notify_all();
  }
  void SetLogs(const std::string& id, std::vector<std::string> lines) {
    std::lock_guard lk(mu_);
    logs_[id] = std::move(lines);
  }
  std::vector<std::string> Started() const {
    std::lock_guard lk(mu_);
    return started_;
  }
  int LogsSent() const {
    std::lock_guard lk(mu_);
    return logsSent_;
  }
  std::string Prompt(const std::string& id) const {
    std::lock_guard lk(mu_);
    auto it = prompts_.find(id);
    return it == prompts_.end() ? "" : it->second;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> started_;
  std::map<std::string, std::string> prompts_;
  std::map<std::string, std::string> results_;
  std::map<std::string, std::vector<std::string>> logs_;
  int logsSent_ = 0;
};

// The local tracker, counting the polls that list its tasks.
class CountingTracker final : public Tracker {
 public:
  explicit CountingTracker(std::shared_ptr<LocalTracker> inner) : inner_(std::move(inner)) {}
  base::Status ClaimTask(const base::Context& ctx, const std::string& id) override {
    if (id == vanishing) {
      // Gone from the file between the list and the claim.
      std::vector<Task> rest;
      for (auto& t : *inner_->ListTasks(ctx, nullptr))
        if (t.ID != id) rest.push_back(t);
      EXPECT_TRUE(base::WriteFile(inner_->Path(), *MarshalTasks(rest)));
    }
    return inner_->ClaimTask(ctx, id);
  }
  // Read by the loop thread without a lock, so it is set before Start.
  std::string vanishing;
  base::Result<std::vector<Task>> ListTasks(const base::Context& ctx,
                                            const std::vector<TaskState>* states) override {
    auto r = inner_->ListTasks(ctx, states);
    // Counted after the inner call returns, and also when it fails, so a higher count means a
    // listing is over. NextPoll relies on both.
    ++lists_;
    return r;
  }
  base::Status UpdateTask(const base::Context& ctx, const std::string& id,
                          const TaskState& state) override {
    return inner_->UpdateTask(ctx, id, state);
  }
  int Lists() const { return lists_; }

 private:
  std::shared_ptr<LocalTracker> inner_;
  std::atomic<int> lists_ = 0;
};

class OrchestratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = home_.WorkDir() + "/pdash-tasks.yaml";
    testsupport::TempHome::Write(path_,
                                 "tasks:\n"
                                 "  - {id: T1, title: One, state: todo}\n"
                                 "  - {id: T2, title: Two, state: todo}\n"
                                 "  - {id: T3, title: Three, state: todo}\n");
    tracker_ = std::make_shared<LocalTracker>(path_);
    counting_ = std::make_shared<CountingTracker>(tracker_);
    runner_ = std::make_shared<FakeRunner>();
  }
  // Also covers a test that stopped at a failed assertion: destroying a thread that is still
  // joinable would end the whole program.
  void TearDown() override { Stop(); }

  // The default prompt prints the task's state, which shows at what point it was rendered. Passing
  // a channel lets a test fill it beforehand.
  void Start(int maxConcurrent, std::string_view prompt = "Do {{.Issue.ID}} ({{.Issue.State}})",
             std::shared_ptr<EventChannel> events = nullptr) {
    auto wf = ParseConfig(
        fmt::format("---\norchestrator:\n  max_concurrent: {}\n---\n{}", maxConcurrent, prompt));
    ASSERT_TRUE(wf) << wf.error().Text();
    orch_ = Orchestrator::New({.cfg = wf->config,
                               .tracker = counting_,
                               .promptTmpl = wf->prompt,
                               .repoDir = home_.WorkDir(),
                               .events = std::move(events),
                               .runner = runner_,
                               .clock = &clock_});
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    // The loop thread writes result_, so it may be read only after Stop has joined that thread.
    loop_ = std::thread([this, ctx = ctx] { result_ = orch_->Run(ctx); });
    // The loop waits on its ticker once the first poll is over.
    ASSERT_TRUE(clock_.BlockUntil(1));
  }
  // Does nothing the second time, so a test may call it before TearDown does. The loop is joined
  // first, after which no new run can start; cancelling its context also ends the runs that the
  // test left unfinished.
  void Stop() {
    if (!loop_.joinable()) return;
    cancel_();
    loop_.join();
    orch_->WaitForRuns();
  }
  // One poll interval passes; returns once the poll it starts has listed the tasks (and, give or
  // take a moment, claimed what it claims).
  void NextPoll() {
    // Read before the clock moves, or a quick poll could be counted already and the wait below
    // would never end well.
    int before = counting_->Lists();
    clock_.Advance(30s);
    ASSERT_TRUE(Eventually([&] { return counting_->Lists() > before; }));
    std::this_thread::sleep_for(20ms);
  }
  std::string FileState(const std::string& id) {
    auto tasks = tracker_->ListTasks(ctx_, nullptr);
    // The error text stands in for the state, so a caller that polls with Eventually simply tries
    // again.
    if (!tasks) return tasks.error().Text();
    for (const auto& t : *tasks)
      if (t.ID == id) return t.State.Text();
    return "<none>";
  }
  // Takes what is in the channel now and does not wait for more.
  std::vector<OrchestratorEvent> Drain() {
    std::vector<OrchestratorEvent> out;
    while (auto e = orch_->Events().TryRecv()) out.push_back(std::move(*e));
    return out;
  }

  testsupport::TempHome home_;
  std::string path_;
  base::Context ctx_;
  // Declared before orch_ and so destroyed after it, as the orchestrator keeps only a plain
  // pointer to the clock.
  base::FakeClock clock_;
  std::shared_ptr<LocalTracker> tracker_;
  std::shared_ptr<CountingTracker> counting_;
  std::shared_ptr<FakeRunner> runner_;
  std::shared_ptr<Orchestrator> orch_;
  std::thread loop_;
  base::CancelFunc cancel_;
  base::Status result_;
};

TEST_F(OrchestratorTest, ClaimsUpToTheFreeSlotsInFileOrder) {
  Start(2);
  ASSERT_TRUE(Eventually([&] { return runner_->Started().size() == 2; }));
  // Runs start on threads of their own, in any order; the claims went in file order (below).
  EXPECT_THAT(runner_->Started(), UnorderedElementsAre("T1", "T2"));
  EXPECT_EQ(runner_->Prompt("T1"), "Do T1 (claimed)");
  EXPECT_TRUE(Eventually([&] { return FileState("T1") == "in_progress"; }));
  EXPECT_EQ(FileState("T3"), "todo");
  EXPECT_EQ(orch_->Metrics().ActiveSlots, 2);
  EXPECT_EQ(orch_->Metrics().MaxSlots, 2);

  runner_->Finish("T1");
  // Claimed and started twice, then done and the refresh.
  ASSERT_TRUE(Eventually([&] { return orch_->Events().Size() == 6; }));
  EXPECT_EQ(orch_->Slots().size(), 1u);
  // Needs no waiting: finish writes the tracker before it sends the two events counted above.
  EXPECT_EQ(FileState("T1"), "done");
  // A freed slot is filled at the next poll, not before.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(runner_->Started().size(), 2u);
  NextPoll();
  ASSERT_TRUE(Eventually([&] { return runner_->Started().size() == 3; }));
  EXPECT_EQ(runner_->Started()[2], "T3");

  auto all = orch_->AllSlots();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all["T1"].State, SlotState::SlotSucceeded);
  EXPECT_EQ(all["T1"].Task.State, "done");
  EXPECT_TRUE(all["T1"].Finished());
  EXPECT_EQ(all["T2"].State, SlotState::SlotRunning);
  // The slot keeps the copy made at the claim, although the file has moved on to "in_progress".
  EXPECT_EQ(all["T2"].Task.State, "claimed");

  // Claimed and started events come in order for each task.
  std::vector<std::pair<OrchestratorEventType, std::string>> seen;
  for (auto& e : Drain()) seen.emplace_back(e.Type, e.TaskID);
  using enum OrchestratorEventType;
  // The whole order is fixed, not just that of each task: one thread sends the claims and starts,
  // T1 ends only when told to, and T3 is claimed only at the next poll.
  EXPECT_THAT(seen, ElementsAre(std::pair(EventTaskClaimed, std::string("T1")),
                                std::pair(EventTaskStarted, std::string("T1")),
                                std::pair(EventTaskClaimed, std::string("T2")),
                                std::pair(EventTaskStarted, std::string("T2")),
                                std::pair(EventTaskDone, std::string("T1")),
                                std::pair(EventStateChanged, std::string("")),
                                std::pair(EventTaskClaimed, std::string("T3")),
                                std::pair(EventTaskStarted, std::string("T3"))));
  runner_->Finish("T2");
  runner_->Finish("T3");
}

TEST_F(OrchestratorTest, AClaimThatFailsKeepsTheSlotForTheNextTask) {
  // The claim of T1 fails, which must not use up one of the two slots, so both T2 and T3 start in
  // the first poll.
  counting_->vanishing = "T1";
  Start(2);
  ASSERT_TRUE(Eventually([&] { return runner_->Started().size() == 2; }));
  EXPECT_THAT(runner_->Started(), UnorderedElementsAre("T2", "T3"));
  EXPECT_EQ(orch_->AllSlots().count("T1"), 0u);
  runner_->Finish("T2");
  runner_->Finish("T3");
}

TEST_F(OrchestratorTest, AFailedTaskWaitsForRetryAndSuccessRateCounts) {
  // More slots than tasks, so all three start in the first poll.
  Start(5);
  ASSERT_TRUE(Eventually([&] { return runner_->Started().size() == 3; }));
  // Nothing has finished yet, and the rate is 0 rather than a division by zero.
  EXPECT_EQ(orch_->Metrics().SuccessRate, 0);
  runner_->Finish("T1", "boom");
  runner_->Finish("T2");
  ASSERT_TRUE(Eventually([&] { return orch_->Slots().size() == 1; }));
  auto m = orch_->Metrics();
  // T1 failed and T2 succeeded, so one of two; T3 is still running and does not count.
  EXPECT_EQ(m.SuccessRate, 0.5);
  EXPECT_EQ(m.TotalTasks, 3);
  EXPECT_EQ(m.ActiveSlots, 1);
  EXPECT_EQ(m.ByState[TaskState("failed")], 1);
  EXPECT_EQ(m.ByState[TaskState("done")], 1);
  EXPECT_EQ(m.ByState[TaskState("claimed")], 1);
  // The slot is recorded in memory before the file is written, so the file may lag for a moment.
  EXPECT_TRUE(Eventually([&] { return FileState("T1") == "failed"; }));
  auto failed = orch_->AllSlots()["T1"];
  EXPECT_EQ(failed.State, SlotState::SlotFailed);
  EXPECT_EQ(failed.Error, "boom");

  // The user puts it back to todo by hand: still out of the polls until it is retried.
  ASSERT_TRUE(tracker_->UpdateTask(ctx_, "T1", "todo"));
  NextPoll();
  EXPECT_EQ(runner_->Started().size(), 3u);
  ASSERT_TRUE(orch_->RetryTask(ctx_, "T1"));
  // The retry drops the old result at once, before the new run begins.
  EXPECT_EQ(orch_->AllSlots().count("T1"), 0u);
  NextPoll();
  ASSERT_TRUE(Eventually([&] { return runner_->Started().size() == 4; }));
  EXPECT_EQ(runner_->Started()[3], "T1");

  // Retrying a task that never ran only sets it to todo; an unknown one fails.
  auto unknown = orch_->RetryTask(ctx_, "T9");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "task \"T9\" not found");
  runner_->Finish("T1");
  runner_->Finish("T3");
}

TEST_F(OrchestratorTest, CancelEndsARunAndIgnoresOthers) {
  Start(1);
  ASSERT_TRUE(Eventually([&] { return runner_->Started().size() == 1; }));
  orch_->CancelTask("T2");  // not running: nothing happens
  EXPECT_EQ(orch_->Slots().size(), 1u);
  // Only cancels the context. The fake runner wakes up and returns the context's error, and then
  // the slot is moved.
  orch_->CancelTask("T1");
  ASSERT_TRUE(Eventually([&] { return orch_->Slots().empty(); }));
  auto slot = orch_->AllSlots()["T1"];
  // There is no separate state for a cancelled run; it counts as failed.
  EXPECT_EQ(slot.State, SlotState::SlotFailed);
  EXPECT_EQ(slot.Error, "context canceled");
  EXPECT_TRUE(Eventually([&] { return FileState("T1") == "failed"; }));
}

TEST_F(OrchestratorTest, APromptThatFailsToRenderEndsFailed) {
  // The unknown field is reached only for T2, so the same template renders "ok" for the other two.
  Start(5, "{{if eq .Issue.ID \"T2\"}}{{.Issue.Nope}}{{end}}ok");
  ASSERT_TRUE(Eventually([&] { return runner_->Started().size() == 2; }));
  EXPECT_THAT(runner_->Started(), UnorderedElementsAre("T1", "T3"));
  ASSERT_TRUE(Eventually([&] { return FileState("T2") == "failed"; }));
  auto slot = orch_->AllSlots()["T2"];
  EXPECT_EQ(slot.State, SlotState::SlotFailed);
  EXPECT_THAT(slot.Error, StartsWith("rendering prompt: template: prompt:1:"));
  bool sawFailed = false;
  for (auto& e : Drain()) {
    if (e.Type == OrchestratorEventType::EventTaskFailed && e.TaskID == "T2") {
      sawFailed = true;
      EXPECT_EQ(std::get<std::string>(e.Data), slot.Error);
    }
    // The prompt is rendered before the run is started, so a failure there must not announce a
    // start.
    EXPECT_FALSE(e.Type == OrchestratorEventType::EventTaskStarted && e.TaskID == "T2");
  }
  EXPECT_TRUE(sawFailed);
  // Like any failed run it waits for a retry.
  NextPoll();
  EXPECT_EQ(runner_->Started().size(), 2u);
  runner_->Finish("T1");
  runner_->Finish("T3");
}

TEST_F(OrchestratorTest, AFullChannelDropsOwnEventsWhileLogLinesWait) {
  auto events = std::make_shared<EventChannel>(kEventChannelSize);
  // Fills the channel to the last place, so the next event has to be dropped or wait.
  for (size_t i = 0; i < kEventChannelSize; ++i)
    ASSERT_TRUE(
        events->TrySend(OrchestratorEvent{OrchestratorEventType::EventStateChanged, "filler", {}}));
  // Set before Start because the runner copies its lines as soon as the run begins.
  runner_->SetLogs("T1", {"line 1"});
  Start(1, "x", events);
  ASSERT_TRUE(Eventually([&] { return runner_->Started().size() == 1; }));
  // The claim and start events were dropped, the counts moved all the same, and the run's log
  // line waits for room.
  EXPECT_EQ(orch_->Metrics().ActiveSlots, 1);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(runner_->LogsSent(), 0);
  EXPECT_EQ(events->Size(), kEventChannelSize);
  // Frees exactly one place, which the waiting log line takes.
  auto first = events->TryRecv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->TaskID, "filler");
  ASSERT_TRUE(Eventually([&] { return runner_->LogsSent() == 1; }));
  std::vector<OrchestratorEvent> rest;
  while (auto e = events->TryRecv()) rest.push_back(std::move(*e));
  // The 255 fillers left plus the one log line make 256 again; a claim or start event that had
  // waited would show up here too.
  ASSERT_EQ(rest.size(), kEventChannelSize);
  EXPECT_EQ(rest.back().Type, OrchestratorEventType::EventTaskLog);
  EXPECT_EQ(std::get<std::string>(rest.back().Data), "line 1");
  for (size_t i = 0; i + 1 < rest.size(); ++i) EXPECT_EQ(rest[i].TaskID, "filler");
  runner_->Finish("T1");
}

TEST_F(OrchestratorTest, RunNeedsARunnerAndEndsWithItsContext) {
  auto wf = ParseConfig("---\n\n---\n");
  ASSERT_TRUE(wf);
  auto bare = Orchestrator::New(
      {.cfg = wf->config, .tracker = tracker_, .promptTmpl = wf->prompt, .clock = &clock_});
  // Returns on this thread without polling, so no loop has to be stopped.
  auto st = bare->Run(ctx_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "no task runner configured");

  // A tracker that fails is logged and the loop goes on to the next tick.
  ASSERT_TRUE(base::WriteFile(path_, "tasks: ["));
  // Start returns only when the loop has reached its ticker, which already shows that the failed
  // first poll did not end it.
  Start(1);
  NextPoll();
  EXPECT_TRUE(runner_->Started().empty());
  // Joins the loop thread, after which result_ can be read.
  Stop();
  ASSERT_FALSE(result_);
  EXPECT_TRUE(base::Is(result_.error(), base::ErrorKind::Cancelled));
}

}  // namespace
}  // namespace lumect::pdash
