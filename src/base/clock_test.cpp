/*
 * Tests for both clocks. The FakeClock tests move time by hand and check exact firing times, order
 * and the number of pending entries. Where another thread sleeps on the fake clock, BlockUntil
 * comes first, so that time moves only after the sleeper is listed. The real clock test uses
 * delays of a few milliseconds and checks outcomes rather than exact timing. Timer and ticker
 * handles are kept in variables, because destroying one stops it.
 */
#include "base/clock.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/process_threads_at_end.h"

namespace lumect::base {
namespace {

using namespace std::chrono_literals;

TEST(ClockFake, TimeMovesOnlyOnAdvance) {
  FakeClock clock(WallTime(std::chrono::seconds(1000)));
  TimePoint t0 = clock.Now();
  EXPECT_EQ(clock.Now(), t0);
  EXPECT_EQ(clock.WallNow(), WallTime(std::chrono::seconds(1000)));
  clock.Advance(90s);
  EXPECT_EQ(clock.Now() - t0, 90s);
  EXPECT_EQ(clock.WallNow(), WallTime(std::chrono::seconds(1090)));
  // 90 s have passed, so 100 s after t0 is 10 s away; t0 itself lies in the past and gives zero,
  // not -90 s.
  EXPECT_EQ(clock.Until(t0 + 100s), 10s);
  EXPECT_EQ(clock.Until(t0), 0s);
}

TEST(TimerFake, FireInTimeOrderOnAdvance) {
  FakeClock clock;
  const TimePoint t0 = clock.Now();
  std::vector<std::string> fired;
  std::vector<std::chrono::nanoseconds> at;
  auto add = [&](std::chrono::nanoseconds d, std::string name) {
    // name is copied because the parameter is gone once add returns, long before the timer fires.
    return clock.NewTimer(d, [&, name] {
      fired.push_back(name);
      at.push_back(clock.Now() - t0);  // the clock reads the due time inside the call
    });
  };
  auto c = add(30s, "c");
  auto a = add(10s, "a");
  auto b1 = add(20s, "b1");
  auto b2 = add(20s, "b2");  // same time: in the order they were set up
  EXPECT_EQ(clock.Pending(), 4u);

  // The end of the advance is included: b1 and b2, due at exactly 20 s, fire now, while c has 10 s
  // left.
  clock.Advance(20s);
  EXPECT_EQ(fired, (std::vector<std::string>{"a", "b1", "b2"}));
  EXPECT_EQ(at, (std::vector<std::chrono::nanoseconds>{10s, 20s, 20s}));
  EXPECT_FALSE(a->Stop());  // already fired
  // Stops at 29 s, one second short of c.
  clock.Advance(9s);
  EXPECT_EQ(fired.size(), 3u);
  clock.Advance(1s);
  EXPECT_EQ(fired.back(), "c");
  EXPECT_EQ(clock.Pending(), 0u);
}

TEST(TimerFake, StopBeforeDuePreventsTheCall) {
  FakeClock clock;
  int calls = 0;
  auto t = clock.NewTimer(5s, [&] { calls++; });
  EXPECT_TRUE(t->Stop());
  EXPECT_FALSE(t->Stop());
  {
    auto dropped = clock.NewTimer(5s, [&] { calls++; });  // destroying the handle stops it too
  }
  EXPECT_EQ(clock.Pending(), 0u);
  clock.Advance(10s);
  EXPECT_EQ(calls, 0);

  // A timer may set up another; one due now fires within the same Advance.
  std::unique_ptr<Timer> second;
  auto first = clock.NewTimer(1s, [&] {
    calls++;
    // Kept in second, since a handle dropped here would stop the new timer at once. The two
    // functions add 1 and 10, hence 11.
    second = clock.NewTimer(0s, [&] { calls += 10; });
  });
  clock.Advance(1s);
  EXPECT_EQ(calls, 11);
}

TEST(TickerFake, TicksEveryPeriodAndStops) {
  FakeClock clock;
  const TimePoint t0 = clock.Now();
  auto ticker = clock.NewTicker(10s);
  EXPECT_EQ(ticker->C().TryRecv(), std::nullopt);
  clock.Advance(10s);
  EXPECT_EQ(ticker->C().TryRecv(), t0 + 10s);
  clock.Advance(5s);
  EXPECT_EQ(ticker->C().TryRecv(), std::nullopt);
  clock.Advance(5s);
  EXPECT_EQ(ticker->C().Recv(Context::Background()).value(), t0 + 20s);

  // A receiver that falls behind gets one tick, not a burst.
  clock.Advance(30s);
  EXPECT_EQ(ticker->C().Size(), 1u);
  // Ticks fell due at 30, 40 and 50 s. The first filled the channel and the others were dropped,
  // so the oldest is the one received.
  EXPECT_EQ(ticker->C().TryRecv(), t0 + 30s);

  EXPECT_EQ(clock.Pending(), 1u);
  ticker->Stop();
  EXPECT_EQ(clock.Pending(), 0u);
  clock.Advance(100s);
  EXPECT_EQ(ticker->C().TryRecv(), std::nullopt);
}

TEST(ClockFakeSleep, WokenByAdvance) {
  FakeClock clock;
  std::atomic<bool> done{false};
  Status result;
  std::thread sleeper([&] {
    result = clock.Sleep(Context::Background(), 5s);
    done = true;
  });
  // Without this wait, Advance could run before Sleep had read the time, and the 5 s would then
  // count from a later start.
  ASSERT_TRUE(clock.BlockUntil(1));
  clock.Advance(4s);
  EXPECT_EQ(clock.Pending(), 1u);  // still asleep
  clock.Advance(1s);
  sleeper.join();
  // done and result are read after the join, so the sleeper's writes are complete.
  EXPECT_TRUE(done.load());
  EXPECT_TRUE(result);
  EXPECT_EQ(clock.Pending(), 0u);
}

TEST(ClockFakeSleep, WokenByCancel) {
  FakeClock clock;
  auto [ctx, cancel] = WithCancel(Context::Background());
  Status result;
  // The init-capture gives the thread its own copy of the context, not a reference to the
  // structured binding.
  std::thread sleeper([&, ctx = ctx] { result = clock.Sleep(ctx, 1h); });
  ASSERT_TRUE(clock.BlockUntil(1));
  cancel();
  sleeper.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Kind(), ErrorKind::Cancelled);
  // The cancelled sleeper takes its own entry out before it returns; no Advance is needed.
  EXPECT_EQ(clock.Pending(), 0u);
  // Already ended: no wait at all.
  EXPECT_FALSE(clock.Sleep(ctx, 1h));
  EXPECT_TRUE(clock.Sleep(Context::Background(), 0s));
}

TEST(ClockFakeAfter, SelectOnAReplyOrATimeOut) {
  FakeClock clock;
  Channel<int> reply(1);
  auto timeout = clock.After(30s);
  // 99 is a position Select cannot return for two channels, so it would show that the result was
  // never stored.
  std::atomic<size_t> which{99};
  std::thread waiter([&] { which = Select(Context::Background(), reply, *timeout).value(); });
  // The After entry counts as pending from the start, whether or not waiter has reached Select.
  // Either order works, because the time sent stays in the channel.
  ASSERT_TRUE(clock.BlockUntil(1));
  clock.Advance(30s);
  waiter.join();
  EXPECT_EQ(which.load(), 1u);
  // Select left the value in place, and it equals the due time, which is also where Advance
  // stopped.
  EXPECT_EQ(timeout->TryRecv(), clock.Now());
}

TEST(ClockReal, SleepTimerAndTicker) {
  Clock& clock = RealClock();
  EXPECT_EQ(&clock, &RealClock());
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(5ms);
    c();
  });
  auto start = clock.Now();
  Status slept = clock.Sleep(ctx, 1h);
  canceller.join();
  ASSERT_FALSE(slept);
  EXPECT_EQ(slept.error().Kind(), ErrorKind::Cancelled);
  // Shows that the cancel cut the hour short, with a bound loose enough for a slow machine.
  EXPECT_LT(clock.Now() - start, 1h);
  EXPECT_TRUE(clock.Sleep(Context::Background(), 1ms));

  // The timer's function runs on a thread of its own.
  Channel<std::thread::id> ranOn(1);
  auto timer = clock.NewTimer(1ms, [&] { ranOn.TrySend(std::this_thread::get_id()); });
  auto id = ranOn.Recv(Context::Background());
  ASSERT_TRUE(id);
  EXPECT_NE(*id, std::this_thread::get_id());
  // The function has already sent its thread id, so there is no call left to prevent.
  EXPECT_FALSE(timer->Stop());

  std::atomic<int> calls{0};
  auto stopped = clock.NewTimer(1h, [&] { calls++; });
  EXPECT_TRUE(stopped->Stop());

  auto ticker = clock.NewTicker(1ms);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ticker->C().Recv(Context::Background()));
  ticker->Stop();

  auto after = clock.After(1ms);
  EXPECT_TRUE(after->Recv(Context::Background()));
  // Checked last, to give the stopped timer's function the rest of the test in which to run by
  // mistake.
  EXPECT_EQ(calls.load(), 0);
}

}  // namespace
}  // namespace lumect::base
