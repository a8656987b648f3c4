/*
 * Checks the context tree through its public functions: how an end travels from parent to child,
 * how deadlines and reasons are inherited, how values are looked up, and what an OnCancel
 * registration promises. Cancelling works synchronously, so tests that cancel by hand assert right
 * after the call, while those that rely on a deadline first block in Wait, WaitFor or a channel
 * until the timer thread has acted. ContextChildCount exposes the parent's list, which shows
 * whether ended and dropped children were unlinked. The last test repeats a race between Reset and
 * a running callback many times to reach its different interleavings.
 */
#include "base/context.h"

#include "base/channel.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace lumect::base {
namespace {

using namespace std::chrono_literals;

TEST(ContextCancel, ReachesDescendantsButNeverTheParent) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [a, cancelA] = WithCancel(parent);
  auto [b, cancelB] = WithCancel(parent);
  // Static gives the key one lasting address, which is what lookups compare. WithValue copies b's
  // cancel state along with the new value, so the grandchild links directly under b.
  static const ContextKey<int> kKey;
  // A value context in between still passes cancellation down.
  auto [grandchild, cancelG] = WithCancel(WithValue(b, kKey, 1));

  cancelA();
  EXPECT_TRUE(a.IsDone());
  EXPECT_FALSE(parent.IsDone());
  EXPECT_FALSE(b.IsDone());
  EXPECT_EQ(parent.Err(), std::nullopt);
  ASSERT_TRUE(a.Err());
  EXPECT_EQ(a.Err()->Text(), "context canceled");
  EXPECT_EQ(a.Err()->Kind(), ErrorKind::Cancelled);

  // Cancel walks down the tree before it returns: parent ends b, and b ends the grandchild. That
  // is why the loop can check all three without waiting.
  cancelParent();
  cancelParent();  // idempotent
  for (const Context* c : {&parent, &b, &grandchild}) {
    EXPECT_TRUE(c->IsDone());
    ASSERT_TRUE(c->Err());
    EXPECT_EQ(c->Err()->Kind(), ErrorKind::Cancelled);
  }
  // The wait tests its condition before sleeping, so a zero time-out still reports true for an
  // ended context.
  EXPECT_TRUE(grandchild.WaitFor(0ns));

  // A child of an ended context starts ended.
  auto [late, cancelLate] = WithCancel(parent);
  EXPECT_TRUE(late.IsDone());
  // Two paths lead to zero here: cancelling the parent cleared its list, and the late child was
  // never linked because Derive found the parent already ended.
  EXPECT_EQ(ContextChildCount(parent), 0u);
}

TEST(ContextCancel, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.IsDone());
  EXPECT_EQ(bg.Err(), std::nullopt);
  EXPECT_EQ(bg.Deadline(), std::nullopt);
  EXPECT_FALSE(bg.WaitFor(1ms));
  bool called = false;
  auto reg = bg.OnCancel([&] { called = true; });
  EXPECT_FALSE(called);
}

TEST(ContextCancel, EndedAndDroppedChildrenUnlinkFromTheParent) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  std::vector<CancelFunc> cancels;
  {
    // This vector is what keeps the child states alive. The cancel functions, and the callbacks of
    // the one-hour timers, refer to them weakly.
    std::vector<Context> kept;
    for (int i = 0; i < 100; ++i) {
      auto [c, cancel] = WithTimeout(parent, 1h);
      kept.push_back(c);
      cancels.push_back(cancel);
    }
    EXPECT_EQ(ContextChildCount(parent), 100u);
    for (int i = 0; i < 50; ++i) cancels[i]();
    EXPECT_EQ(ContextChildCount(parent), 50u);
  }
  // The rest were never cancelled, only dropped; their cancel functions outlive them harmlessly.
  EXPECT_EQ(ContextChildCount(parent), 0u);
  // Each call finds its weak reference expired and does nothing, including the 50 that had already
  // cancelled their child.
  for (auto& c : cancels) c();
  EXPECT_FALSE(parent.IsDone());
}

TEST(ContextDeadline, FiresAndReportsDeadlineExceeded) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  // Long enough that a loaded machine still checks before it fires.
  auto [ctx, cancel] = WithTimeout(parent, 300ms);
  ASSERT_TRUE(ctx.Deadline());
  EXPECT_FALSE(ctx.IsDone());
  // The 10 seconds are only an upper bound; the wait returns as soon as the timer thread ends the
  // context.
  EXPECT_TRUE(ctx.WaitFor(10s));
  ASSERT_TRUE(ctx.Err());
  EXPECT_EQ(ctx.Err()->Kind(), ErrorKind::DeadlineExceeded);
  EXPECT_EQ(ctx.Err()->Text(), "context deadline exceeded");
  cancel();  // a later cancel does not change the reason
  EXPECT_EQ(ctx.Err()->Kind(), ErrorKind::DeadlineExceeded);
  EXPECT_FALSE(parent.IsDone());
}

TEST(ContextDeadline, ChildTakesTheEarlierDeadlineAndInheritsTheReason) {
  auto [parent, cancelParent] = WithTimeout(Context::Background(), 300ms);
  auto [later, cancelLater] = WithTimeout(parent, 1h);
  auto [plain, cancelPlain] = WithCancel(parent);
  // Exact equality holds because Derive copies the parent's time point when it is the earlier one.
  // Neither child then gets a timer of its own; the parent's end reaches them.
  EXPECT_EQ(later.Deadline(), parent.Deadline());
  EXPECT_EQ(plain.Deadline(), parent.Deadline());
  auto [earlier, cancelEarlier] = WithTimeout(parent, 1ms);
  EXPECT_LT(*earlier.Deadline(), *parent.Deadline());

  earlier.Wait();
  EXPECT_EQ(earlier.Err()->Kind(), ErrorKind::DeadlineExceeded);

  // Both are ended by the parent's timer, which hands its own error down. Hence even plain, made
  // without a deadline, reports DeadlineExceeded.
  later.Wait();
  plain.Wait();
  EXPECT_EQ(later.Err()->Kind(), ErrorKind::DeadlineExceeded);
  EXPECT_EQ(plain.Err()->Kind(), ErrorKind::DeadlineExceeded);
}

TEST(ContextDeadline, PastDeadlineStartsEnded) {
  // With zero or minus five seconds the deadline is not after the current time, so Derive ends the
  // context before returning and adds no timer.
  for (std::chrono::nanoseconds d : {0ns, -5000000000ns}) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), d);
    EXPECT_TRUE(ctx.IsDone());
    EXPECT_EQ(ctx.Err()->Kind(), ErrorKind::DeadlineExceeded);
  }
  // Too long to represent: no deadline, but still cancellable.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::nanoseconds::max());
  // WithTimeout compares the duration with the room left on the clock before adding, so the sum is
  // not computed and cannot overflow.
  EXPECT_EQ(ctx.Deadline(), std::nullopt);
  cancel();
  EXPECT_EQ(ctx.Err()->Kind(), ErrorKind::Cancelled);
}

TEST(ContextDeadline, ManyShortLivedTimeoutsFromManyThreads) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  std::atomic<int> expired{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // Some expire on the timer thread while being cancelled here.
        auto [c, cancel] =
            WithTimeout(parent, (i % 3 == 0) ? 0us : std::chrono::microseconds(i % 50));
        // Even threads wait up to 100us, longer than the largest time-out of 49us, so the timer
        // thread usually wins there. Odd threads cancel straight away and race it.
        if (t % 2 == 0) c.WaitFor(100us);
        cancel();
        // Err is set by now whoever won, since cancel returns only once the context has ended.
        if (c.Err()->Kind() == ErrorKind::DeadlineExceeded) expired++;
      }
    });
  }
  for (auto& th : threads) th.join();
  // Certain rather than likely: every third i uses a zero time-out, which ends inside Derive, so
  // each thread counts at least 667 of its 2000 contexts.
  EXPECT_GT(expired.load(), 0);
  EXPECT_EQ(ContextChildCount(parent), 0u);
  EXPECT_FALSE(parent.IsDone());
}

TEST(ContextValues, LookupWalksToTheParentAndSurvivesWithoutCancel) {
  static const ContextKey<std::string> kName;
  static const ContextKey<int> kCount;
  // Same type as kCount and never stored, so finding nothing under it shows that keys are told
  // apart by address, not by type.
  static const ContextKey<int> kOther;
  auto [root, cancelRoot] = WithTimeout(Context::Background(), 1h);
  Context named = WithValue(root, kName, std::string("outer"));
  auto [child, cancelChild] = WithCancel(WithValue(named, kCount, 7));
  Context shadow = WithValue(child, kName, std::string("inner"));

  // Adding a value puts a new node in front of the parent's chain and leaves that chain unchanged.
  // The shadow context meets "inner" first, while child still starts at the older nodes.
  EXPECT_EQ(*shadow.Value(kName), "inner");
  EXPECT_EQ(*child.Value(kName), "outer");
  EXPECT_EQ(*shadow.Value(kCount), 7);
  EXPECT_EQ(shadow.Value(kOther), nullptr);
  EXPECT_EQ(root.Value(kName), nullptr);

  Context detached = WithoutCancel(shadow);
  EXPECT_EQ(detached.Deadline(), std::nullopt);
  cancelRoot();
  EXPECT_TRUE(shadow.IsDone());
  EXPECT_FALSE(detached.IsDone());
  EXPECT_EQ(detached.Err(), std::nullopt);
  EXPECT_EQ(*detached.Value(kName), "inner");
  EXPECT_EQ(*detached.Value(kCount), 7);

  // Cancellable again below the detached one, independently of the old tree.
  auto [again, cancelAgain] = WithCancel(detached);
  EXPECT_FALSE(again.IsDone());
  EXPECT_EQ(*again.Value(kCount), 7);
  cancelAgain();
  EXPECT_TRUE(again.IsDone());
}

TEST(ContextOnCancel, RunsOnceOnTheCancellerOrAtOnceWhenAlreadyEnded) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int calls = 0;
  std::thread::id ranOn;
  auto reg = ctx.OnCancel([&] {
    calls++;
    ranOn = std::this_thread::get_id();
  });
  int removedCalls = 0;
  auto removed = ctx.OnCancel([&] { removedCalls++; });
  removed.Reset();

  std::thread::id canceller;
  std::thread t([&, cancel = cancel] {
    canceller = std::this_thread::get_id();
    cancel();
    cancel();
  });
  // The join orders the thread's writes to the plain variables before the reads below.
  t.join();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(ranOn, canceller);
  EXPECT_EQ(removedCalls, 0);

  // Already ended: runs at once, here.
  int late = 0;
  auto lateReg = ctx.OnCancel([&] {
    late++;
    ranOn = std::this_thread::get_id();
  });
  EXPECT_EQ(late, 1);
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  // The registration is empty, because the callback already ran inside OnCancel, so Reset has
  // nothing to remove.
  lateReg.Reset();
  EXPECT_EQ(late, 1);
}

TEST(ContextOnCancel, DeadlineWakesACallback) {
  // Long enough that the deadline cannot pass before the callback is registered even on a slow,
  // loaded machine (a callback registered on an ended context runs at once, on this thread).
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  Channel<std::thread::id> woke(1);
  auto reg = ctx.OnCancel([&] { woke.TrySend(std::this_thread::get_id()); });
  auto ranOn = woke.Recv(Context::Background());
  ASSERT_TRUE(ranOn);
  EXPECT_NE(*ranOn, std::this_thread::get_id());  // on the shared timer thread
  // The error is stored before callbacks run, so it is already readable once the thread id has
  // arrived.
  EXPECT_EQ(ctx.Err()->Kind(), ErrorKind::DeadlineExceeded);
}

TEST(ContextOnCancel, CallbackMayDestroyItsOwnRegistration) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Allocated before registering because the callback captures this pointer by reference and
  // destroys the object through it. Reset sees the callback running on its own thread and skips
  // the wait that would otherwise never end.
  auto reg = std::make_unique<CancelRegistration>();
  bool ran = false;
  *reg = ctx.OnCancel([&] {
    ran = true;
    reg.reset();  // must not wait for itself
  });
  cancel();
  EXPECT_TRUE(ran);
  EXPECT_EQ(reg, nullptr);
}

TEST(ContextOnCancel, DestroyingTheRegistrationWaitsForARunningCallback) {
  // After Reset returns the callback is either finished or never ran: it never sees the
  // object freed (the sanitizer build reports the use after free otherwise).
  Channel<CancelFunc> work(1);
  std::thread canceller([&] {
    while (auto cancel = work.Recv(Context::Background())) (*cancel)();
  });
  for (int i = 0; i < 5000; ++i) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto captured = std::make_unique<std::atomic<int>>(0);
    auto* p = captured.get();
    auto reg = ctx.OnCancel([p] {
      p->store(1);
      std::this_thread::yield();
      p->store(2);
    });
    ASSERT_TRUE(work.Send(Context::Background(), cancel));
    // Yielding 0 to 63 times shifts Reset against the canceller, so that it can meet the callback
    // still listed, taken but not started, running, or finished.
    for (int spin = 0; spin < i % 64; ++spin) std::this_thread::yield();
    reg.Reset();
    int seen = captured->load();
    // 0 means the callback was removed before it started, 2 that it finished. A 1 would mean Reset
    // returned between the two stores.
    EXPECT_TRUE(seen == 0 || seen == 2) << seen;
    captured.reset();
  }
  // Closing comes before the join because the thread's loop ends only when Recv returns an empty
  // result.
  work.Close();
  canceller.join();
}

}  // namespace
}  // namespace lumect::base
