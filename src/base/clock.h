// Clock: the source of time for every wait of a second or more (retries, debounces, time-outs,
// tickers), so that tests can swap in a FakeClock and run in milliseconds.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"

namespace lumect::base {

using TimePoint = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// A one-shot timer. Destroying the handle stops it (it does not wait for a call in progress).
class Timer {
 public:
  virtual ~Timer() = default;
  // True when this prevented the call; false when it already ran, is running or was stopped.
  virtual bool Stop() = 0;
};

// Delivers the time on C() every period. C() holds one tick: a receiver that falls behind misses
// ticks rather than getting a burst. Destroying the handle stops it.
class Ticker {
 public:
  virtual ~Ticker() = default;
  virtual Channel<TimePoint>& C() = 0;
  // No ticks are sent after it returns; one already queued stays in C().
  virtual void Stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;

  // Steady time, for durations and deadlines.
  virtual TimePoint Now() const = 0;
  // Calendar time, for what is shown or stored.
  virtual WallTime WallNow() const = 0;
  // Waits d; fails early with the context's error once it ends.
  virtual Status Sleep(const Context& ctx, std::chrono::nanoseconds d) = 0;
  // Calls fn once, d from now. The real clock calls it on a thread of its own; the fake clock
  // calls it inside Advance, on the advancing thread.
  [[nodiscard]] virtual std::unique_ptr<Timer> NewTimer(std::chrono::nanoseconds d,
                                                        std::function<void()> fn) = 0;
  // Ticks every period; a period below one nanosecond is taken as one millisecond.
  [[nodiscard]] virtual std::unique_ptr<Ticker> NewTicker(std::chrono::nanoseconds period) = 0;
  // A channel that receives the time once, d from now (to Select on beside other channels).
  virtual std::shared_ptr<Channel<TimePoint>> After(std::chrono::nanoseconds d) = 0;
  // How long until t, never negative.
  std::chrono::nanoseconds Until(TimePoint t) const {
    auto d = t - Now();
    return d > std::chrono::nanoseconds::zero() ? d : std::chrono::nanoseconds::zero();
  }
};

// The process-wide real clock. Its timers and tickers share one background thread.
Clock& RealClock();

// A clock for tests: time moves only on Advance. Timers, tickers, After channels and sleepers
// all count as pending until they fire (a ticker until it is stopped), which BlockUntil waits
// for, so a test can advance only once the code under test is waiting.
class FakeClock final : public Clock {
 public:
  // Starts at 2024-01-01T00:00:00Z wall time.
  FakeClock();
  explicit FakeClock(WallTime wallStart);
  ~FakeClock() override;
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  TimePoint Now() const override;
  WallTime WallNow() const override;
  Status Sleep(const Context& ctx, std::chrono::nanoseconds d) override;
  std::unique_ptr<Timer> NewTimer(std::chrono::nanoseconds d, std::function<void()> fn) override;
  std::unique_ptr<Ticker> NewTicker(std::chrono::nanoseconds period) override;
  std::shared_ptr<Channel<TimePoint>> After(std::chrono::nanoseconds d) override;

  // Moves time forward by d, firing everything that falls due in time order (ties in the order
  // they were set up): timer functions run here, on this thread, without the clock's lock held;
  // tickers send; sleepers wake. Something due now (a zero duration) fires on the next Advance,
  // even Advance(0). Advance from one thread at a time.
  void Advance(std::chrono::nanoseconds d);
  // Waits (in real time, at most timeout) until at least n timers, tickers, After channels and
  // sleepers are pending; false on time-out.
  bool BlockUntil(size_t n, std::chrono::nanoseconds timeout = std::chrono::seconds(10)) const;
  size_t Pending() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace lumect::base
