// The worker boot monitor: its transition table, the stuck timer on a fake clock, the wait for
// readiness and listeners that fall behind.
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "agent/subagents/boot_monitor.h"

namespace lumect::agent {
namespace {

using namespace std::chrono_literals;
using S = WorkerState;

TEST(WorkerBootMonitorTest, TransitionTable) {
  const S all[] = {S::Spawning, S::Initializing, S::Ready, S::Running,
                   S::Blocked,  S::Completed,    S::Failed};
  // Row by row: the states each one may move to.
  const std::map<S, std::set<S>> allowed = {
      {S::Spawning, {S::Initializing, S::Blocked, S::Failed}},
      {S::Initializing, {S::Ready, S::Blocked, S::Failed}},
      {S::Ready, {S::Running, S::Blocked, S::Failed}},
      {S::Running, {S::Ready, S::Blocked, S::Completed, S::Failed}},
      {S::Blocked, {S::Ready, S::Running, S::Failed}},
      {S::Completed, {}},
      {S::Failed, {}},
  };
  for (S from : all) {
    for (S to : all) {
      // Tries all 49 pairs, so an extra move fails just like a missing one.
      EXPECT_EQ(WorkerTransitionAllowed(from, to), allowed.at(from).contains(to))
          << WorkerStateName(from) << " -> " << WorkerStateName(to);
    }
  }
  // The enum has int as its underlying type, so 9 is a valid value without a name.
  EXPECT_EQ(WorkerStateName(static_cast<S>(9)), "unknown(9)");

  base::FakeClock clock;
  auto m = NewWorkerBootMonitor(clock);
  auto refused = m->SetState(S::Running);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "invalid worker state transition: spawning -> running");
  EXPECT_EQ(m->State(), S::Spawning) << "a refused move changes nothing";
  for (S s : {S::Initializing, S::Ready, S::Running, S::Completed}) ASSERT_TRUE(m->SetState(s));
  EXPECT_EQ(m->SetState(S::Running).error().Text(),
            "invalid worker state transition: completed -> running");
  m->Close();
  // The table would refuse completed -> failed as well; the text shows that closing is checked
  // first.
  EXPECT_EQ(m->SetState(S::Failed).error().Text(), "monitor is closed");
}

TEST(WorkerBootMonitorTest, StuckTimerBlocksAStartThatTakesTooLong) {
  base::FakeClock clock;
  // Zero and a negative time-out both select the default.
  for (auto timeout : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-5s)}) {
    auto m = NewWorkerBootMonitor(clock, timeout);
    // One second short of the limit nothing happens; the next second reaches exactly 30 s, and
    // that is enough to fire.
    clock.Advance(29s);
    EXPECT_EQ(m->State(), S::Spawning);
    clock.Advance(1s);
    EXPECT_EQ(m->State(), S::Blocked) << "the default of 30 s applies";
    EXPECT_EQ(m->BlockedReason(), "stuck in spawning for 30s");
    EXPECT_EQ(m->StateAt(), clock.Now());
    ASSERT_TRUE(m->SetState(S::Ready));
    EXPECT_EQ(m->BlockedReason(), "") << "leaving blocked clears the reason";
  }

  // Entering initializing arms a fresh timer; reaching ready before it fires disarms it.
  auto m = NewWorkerBootMonitor(clock, 90s);
  // The first timer is due at 90 s. Entering initializing at 60 s arms another for 150 s, so at
  // 120 s the state still stands, and the last 30 s bring the block.
  clock.Advance(60s);
  ASSERT_TRUE(m->SetState(S::Initializing));
  clock.Advance(60s);
  EXPECT_EQ(m->State(), S::Initializing) << "the first timer went stale with the transition";
  clock.Advance(30s);
  EXPECT_EQ(m->BlockedReason(), "stuck in initializing for 1m30s");

  auto quick = NewWorkerBootMonitor(clock, 30s);
  ASSERT_TRUE(quick->SetState(S::Initializing));
  ASSERT_TRUE(quick->SetState(S::Ready));
  // Twice the limit passes, yet a worker that reached ready is no longer watched.
  clock.Advance(1min);
  EXPECT_EQ(quick->State(), S::Ready);
}

TEST(WorkerBootMonitorTest, WaitForReady) {
  base::FakeClock clock;
  auto running = NewWorkerBootMonitor(clock);
  for (S s : {S::Initializing, S::Ready, S::Running}) ASSERT_TRUE(running->SetState(s));
  // The fake clock stands still here, so this wait and the two below can return only because the
  // answer is known at once.
  EXPECT_TRUE(running->WaitForReady(1s));

  auto failed = NewWorkerBootMonitor(clock);
  ASSERT_TRUE(failed->SetState(S::Failed));
  EXPECT_EQ(failed->WaitForReady(1s).error().Text(),
            "worker reached terminal state failed before becoming ready");

  auto closed = NewWorkerBootMonitor(clock);
  closed->Close();
  EXPECT_EQ(closed->WaitForReady(1s).error().Text(), "monitor closed before worker became ready");

  // A waiter wakes on the move to ready, and on the time-out otherwise.
  auto later = NewWorkerBootMonitor(clock);
  base::Status woke = base::Failf("not yet");
  std::thread waiter([&] { woke = later->WaitForReady(1h); });
  // The waiter creates its timer after registering its queue. Once two timers are pending, the
  // moves below reach it through the queue and not through the first check.
  ASSERT_TRUE(clock.BlockUntil(2));  // the stuck timer and the waiter's own
  ASSERT_TRUE(later->SetState(S::Initializing));
  ASSERT_TRUE(later->SetState(S::Ready));
  // The join has to come before reading woke, which the other thread writes.
  waiter.join();
  EXPECT_TRUE(woke);

  // A stuck limit of 1 h keeps the monitor in spawning while the clock moves 5 s, so only the
  // waiter's deadline is reached.
  auto slow = NewWorkerBootMonitor(clock, 1h);
  std::thread timing([&] { woke = slow->WaitForReady(5s); });
  ASSERT_TRUE(clock.BlockUntil(2));
  clock.Advance(5s);
  timing.join();
  EXPECT_EQ(woke.error().Text(),
            "timeout waiting for worker to become ready (current state: spawning)");

  auto closing = NewWorkerBootMonitor(clock, 1h);
  std::thread interrupted([&] { woke = closing->WaitForReady(1h); });
  ASSERT_TRUE(clock.BlockUntil(2));
  // Neither timer is due, so the closed queue alone wakes the waiter.
  closing->Close();
  interrupted.join();
  EXPECT_EQ(woke.error().Text(), "monitor closed before worker became ready");
}

TEST(WorkerBootMonitorTest, UnreadListenerKeepsTheFirstEightStates) {
  base::FakeClock clock;
  auto m = NewWorkerBootMonitor(clock);
  auto listener = m->OnStateChange();
  std::vector<S> moves = {S::Initializing, S::Ready};
  // Running and ready may alternate without end, which makes it easy to overfill the queue: 2 + 4
  // * 2 + 1 = 11 moves for 8 slots.
  for (int i = 0; i < 4; ++i) {
    moves.push_back(S::Running);
    moves.push_back(S::Ready);
  }
  moves.push_back(S::Failed);
  // Each move succeeds although nobody reads; a full queue does not hold up the worker.
  for (S s : moves) ASSERT_TRUE(m->SetState(s)) << WorkerStateName(s);
  std::vector<S> got;
  while (auto s = listener->TryRecv()) got.push_back(*s);
  // The newest states are the ones lost, here the last running, the last ready and failed. A
  // listener that falls behind can therefore miss the end and should ask State().
  EXPECT_EQ(got, std::vector<S>(moves.begin(), moves.begin() + 8));
  m->Close();
  EXPECT_TRUE(listener->IsClosed());
  EXPECT_TRUE(m->OnStateChange()->IsClosed()) << "a listener after Close is closed at once";
}

}  // namespace
}  // namespace lumect::agent
