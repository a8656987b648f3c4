// The sub-agent gate: first come first served, the queue notices, a cancelled wait, lending a
// slot back and taking it again, and the process-wide limit.
#include <thread>

#include <gtest/gtest.h>

#include "agent/subagents/subagent_gate.h"
#include "tests/support/scoped_env.h"

namespace lumect::agent {
namespace {

using namespace std::chrono_literals;

// Collects queue notices as a parent's emit would get them.
struct Notices {
  // Room for 64 events, far more than a test here sends, so TrySend in the sink does not fail for
  // lack of space.
  std::shared_ptr<base::Channel<Event>> events = std::make_shared<base::Channel<Event>>(64);
  NoticeSink sink() {
    // Captures a copy of the shared pointer, so a handle may keep the sink longer than the Notices
    // object lives.
    return [events = events](Event e) { ASSERT_TRUE(events->TrySend(std::move(e))); };
  }
  SubAgentData Next() {
    // The time limit turns a missing notice into a test failure instead of a hang.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
    auto ev = events->Recv(ctx);
    cancel();
    if (!ev) {
      ADD_FAILURE() << "no notice";
      return {};
    }
    EXPECT_EQ(ev->Type, EventSubAgentUpdate);
    return ev->As<SubAgentData>() ? *ev->As<SubAgentData>() : SubAgentData{};
  }
  bool Empty() const { return events->Size() == 0; }
};

// Until n runs are in the queue: their order there is the order they are served in.
void WaitForWaiters(const SubAgentSem& sem, size_t n) {
  // Polls for roughly ten seconds at most. It reads Queued and not Waiting, because a run counts
  // as waiting slightly before it has its place in line.
  for (int i = 0; i < 10000 && sem.Queued() < n; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(sem.Queued(), n);
}

// With one slot, a holds it while b and then c queue; each close must let exactly the next one
// through.
TEST(SubAgentGateTest, QueuedRunsAreServedInOrderWithNotices) {
  auto sem = std::make_shared<SubAgentSem>(1);
  Notices notices;
  auto first = sem->gate(base::Context::Background(), "a", notices.sink());
  ASSERT_TRUE(first && first->Held());
  EXPECT_TRUE(notices.Empty()) << "a free slot is passed without a notice";

  std::shared_ptr<GateHandle> second, third;
  std::thread b([&] { second = sem->gate(base::Context::Background(), "b", notices.sink()); });
  // c starts after b is in the queue, which fixes the order the later checks rely on.
  WaitForWaiters(*sem, 1);
  std::thread c([&] { third = sem->gate(base::Context::Background(), "c", notices.sink()); });
  WaitForWaiters(*sem, 2);
  // Each run sends its queued notice before it joins the queue, so with two in the queue both
  // notices are already here, b's first.
  auto queuedB = notices.Next();
  auto queuedC = notices.Next();
  EXPECT_EQ(queuedB.ID, "b");
  EXPECT_TRUE(queuedB.Queued);
  EXPECT_EQ(queuedB.QueuedReason, "waiting for capacity — 1 sub-agents already running");
  EXPECT_EQ(queuedC.ID, "c");
  EXPECT_FALSE(sem->tryAcquire()) << "nobody overtakes the queue";

  first->close();
  first->close();  // the second close gives nothing back
  // After the join, second is safe to read and b's start notice has been sent, since gate returns
  // after sending it.
  b.join();
  auto startedB = notices.Next();
  EXPECT_EQ(startedB.ID, "b");
  EXPECT_FALSE(startedB.Queued);
  EXPECT_EQ(startedB.QueuedReason, "capacity available");
  EXPECT_EQ(sem->Waiting(), 1) << "c still waits: the slot went to the longest waiter";
  // Still 1: the slot moved from a to b. Had the second close released again, c would have been
  // let in and Waiting would be 0.
  EXPECT_EQ(sem->Held(), 1);

  second->close();
  c.join();
  EXPECT_EQ(notices.Next().ID, "c");
  third->close();
  EXPECT_EQ(sem->Held(), 0);
}

// The slot stays taken throughout, so the wait of b can end by cancellation alone.
TEST(SubAgentGateTest, CancelledWaitLeavesTheQueue) {
  auto sem = std::make_shared<SubAgentSem>(1);
  Notices notices;
  auto holder = sem->gate(base::Context::Background(), "a", notices.sink());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Starts non-null, so the null check below proves that gate returned null and not that the
  // variable was left untouched.
  std::shared_ptr<GateHandle> queued = std::make_shared<GateHandle>(sem, "x", nullptr);
  // The init capture gives the thread its own copy of the context.
  std::thread b([&, ctx = ctx] { queued = sem->gate(ctx, "b", notices.sink()); });
  WaitForWaiters(*sem, 1);
  cancel();
  b.join();
  EXPECT_EQ(queued, nullptr);
  EXPECT_TRUE(notices.Next().Queued);
  auto gaveUp = notices.Next();
  EXPECT_FALSE(gaveUp.Queued);
  EXPECT_EQ(gaveUp.QueuedReason, "queue canceled");
  EXPECT_EQ(sem->Waiting(), 0);
  holder->close();
  // Had b's entry stayed in the queue, release would have given the slot to it and free_ would
  // still be 0.
  EXPECT_TRUE(sem->tryAcquire()) << "the slot was not handed to the cancelled waiter";
}

// Lends the single slot to another run, takes it back by queueing, then repeats the attempt with a
// context that has ended.
TEST(SubAgentGateTest, LentSlotIsTakenAgainAfterOthersFinish) {
  auto sem = std::make_shared<SubAgentSem>(1);
  Notices notices;
  auto waiting = sem->gate(base::Context::Background(), "a", notices.sink());
  waiting->Yield();  // waits for an approval
  EXPECT_FALSE(waiting->Held());
  EXPECT_FALSE(waiting->yield()) << "nothing left to give";
  auto other = sem->gate(base::Context::Background(), "b", notices.sink());
  ASSERT_TRUE(other);
  EXPECT_TRUE(notices.Empty()) << "the lent slot was free for b";

  base::Status resumed = base::Ok();
  // Reacquire blocks until b closes, so it needs its own thread; resumed is read after the join.
  std::thread a([&] { resumed = waiting->Reacquire(base::Context::Background()); });
  WaitForWaiters(*sem, 1);
  auto queued = notices.Next();
  EXPECT_EQ(queued.ID, "a");
  EXPECT_EQ(queued.QueuedReason, "waiting for capacity to resume (1 sub-agents running)");
  other->close();
  a.join();
  EXPECT_TRUE(resumed);
  EXPECT_TRUE(waiting->Held());
  EXPECT_EQ(notices.Next().QueuedReason, "capacity available");

  // A run whose context ended while taking its slot again learns the context's error.
  waiting->Yield();
  // Takes the slot just lent, so Reacquire cannot succeed at once and must look at its context.
  // The null sink means no notices for this run.
  auto blocker = sem->gate(base::Context::Background(), "c", nullptr);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // Needs no thread: the context has already ended, so acquire returns its error before queueing.
  auto failed = waiting->Reacquire(ctx);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(base::Is(failed.error(), base::ErrorKind::Cancelled));
  EXPECT_FALSE(waiting->Held());
  waiting->close();
  // The 1 is the blocker's slot. The failed Reacquire left the handle without one, so its close
  // must not release anything.
  EXPECT_EQ(sem->Held(), 1) << "close gives back only what the handle holds";
  blocker->close();
}

TEST(SubAgentGateTest, ConcurrencyLimit) {
  const auto before = CurrentSubAgentGate();
  // None of these values may replace the gate, so the same object must come back, not just an
  // equal limit.
  for (int n : {0, -3, before->limit()}) {
    SetSubAgentConcurrencyLimit(n);
    EXPECT_EQ(CurrentSubAgentGate(), before) << n;
  }
  const int other = before->limit() + 1;
  SetSubAgentConcurrencyLimit(other);
  EXPECT_EQ(CurrentSubAgentGate()->limit(), other);
  EXPECT_NE(CurrentSubAgentGate(), before);
  // Puts the old limit back for tests that run later; the gate itself is a new object.
  SetSubAgentConcurrencyLimit(before->limit());

  const int fallback = 2 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  // Zero, a negative number and a word all fall back to the processor count; 3 is taken as it is.
  for (auto [value, want] : {std::pair{"0", fallback}, std::pair{"-2", fallback},
                             std::pair{"many", fallback}, std::pair{"3", 3}}) {
    testsupport::ScopedEnv env("LUMECT_SUBAGENT_LIMIT", value);
    EXPECT_EQ(defaultSubAgentLimit(), want) << value;
  }
}

}  // namespace
}  // namespace lumect::agent
