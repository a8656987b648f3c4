/*
 * Implements the real clock and the FakeClock used by tests. The real one hands deadlines to the
 * shared TimerQueue, whose callbacks start a thread, send on a channel or set up the next tick.
 * The fake one keeps its waits in a map ordered by due time, and Advance takes them out one by
 * one, moving the time to each as it fires. One mutex guards the fake state, and one condition
 * variable wakes sleepers and BlockUntil. Handles share ownership of what they stop, so they stay
 * usable after the clock object is gone.
 */
#include "base/clock.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/process_threads.h"
#include "base/timer_queue.h"

namespace lumect::base {

using std::chrono::nanoseconds;

namespace {

// t + d, saturating instead of overflowing for very long durations.
TimePoint AddSat(TimePoint t, nanoseconds d) {
  // Compares against the room left instead of adding first, as the sum itself could overflow. With
  // one second left before the maximum, a d of one hour gives the maximum.
  if (d > nanoseconds::zero() && d > TimePoint::max() - t) return TimePoint::max();
  return t + d;
}

// The result must be above zero: RealTicker divides by it, and in FakeClock::Advance a zero period
// would relist a tick at the same time without end.
nanoseconds TickerPeriod(nanoseconds period) {
  return period < nanoseconds(1) ? std::chrono::milliseconds(1) : period;
}

Status ContextStatus(const Context& ctx) {
  if (auto err = ctx.Err()) return Fail(std::move(*err));
  return Ok();
}

// ---- real clock ----

class RealTimer final : public Timer {
 public:
  explicit RealTimer(detail::TimerQueue::Handle h) : handle_(h) {}
  ~RealTimer() override { Stop(); }
  bool Stop() override { return detail::TimerQueue::Shared().Remove(handle_); }

 private:
  const detail::TimerQueue::Handle handle_;
};

// Each tick is a one-shot queue entry that sets up the next one. The state lives apart from the
// handle, so a callback already running when the ticker is destroyed still has valid memory.
class RealTicker final : public Ticker {
  struct State : std::enable_shared_from_this<State> {
    std::mutex mu;
    bool stopped = false;
    detail::TimerQueue::Handle handle;
    nanoseconds period{};
    std::shared_ptr<Channel<TimePoint>> ch = std::make_shared<Channel<TimePoint>>(1);

    // Under mu.
    void ScheduleLocked(TimePoint when) {
      // A weak pointer keeps a queued entry from prolonging the state's life. shared_from_this
      // needs an existing shared owner, so the first call comes from RealTicker's constructor,
      // after make_shared.
      std::weak_ptr<State> weak = shared_from_this();
      handle = detail::TimerQueue::Shared().Add(when, [weak, when] {
        if (auto s = weak.lock()) s->Fire(when);
      });
    }
    void Fire(TimePoint due) {
      std::lock_guard lk(mu);
      // Stop may come when the callback has already left the queue but is still waiting for mu.
      // Without this check it would send a tick and schedule another after Stop had returned.
      if (stopped) return;
      auto now = std::chrono::steady_clock::now();
      ch->TrySend(now);  // dropped when the receiver has not taken the last one
      // Counts from the due time, not from now, so that late callbacks do not make the ticks
      // drift.
      TimePoint next = AddSat(due, period);
      // With due at 100 ms, a period of 10 ms and now at 125 ms, next is 110; (125 - 110) / 10 + 1
      // = 2 periods more give 130. The + 1 keeps next later than now even when they are equal.
      if (next <= now) next = AddSat(next, period * ((now - next) / period + 1));  // skip missed
      ScheduleLocked(next);
    }
  };

 public:
  explicit RealTicker(nanoseconds period) : state_(std::make_shared<State>()) {
    state_->period = period;
    // Held until handle is stored, so a first tick that falls due at once waits in Fire instead of
    // overwriting handle too early.
    std::lock_guard lk(state_->mu);
    state_->ScheduleLocked(AddSat(std::chrono::steady_clock::now(), period));
  }
  ~RealTicker() override { Stop(); }
  Channel<TimePoint>& C() override { return *state_->ch; }
  void Stop() override {
    std::lock_guard lk(state_->mu);
    if (state_->stopped) return;
    state_->stopped = true;
    // Runs with mu held, so Remove must not wait for a callback in progress: Fire needs the same
    // lock.
    detail::TimerQueue::Shared().Remove(state_->handle);
  }

 private:
  std::shared_ptr<State> state_;
};

class RealClockImpl final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() const override { return std::chrono::system_clock::now(); }

  Status Sleep(const Context& ctx, nanoseconds d) override {
    // Even without a wait, a context that has already ended is reported as an error.
    if (d <= nanoseconds::zero()) return ContextStatus(ctx);
    if (ctx.WaitFor(d)) return ContextStatus(ctx);
    return Ok();
  }

  std::unique_ptr<Timer> NewTimer(nanoseconds d, std::function<void()> fn) override {
    // The queue's thread serves everyone, so the function gets a thread of its own, which the
    // process owns and joins.
    auto h = detail::TimerQueue::Shared().Add(
        AddSat(Now(), d), [fn = std::move(fn)]() mutable { StartOwnedThread(std::move(fn)); });
    return std::make_unique<RealTimer>(h);
  }

  std::unique_ptr<Ticker> NewTicker(nanoseconds period) override {
    return std::make_unique<RealTicker>(TickerPeriod(period));
  }

  std::shared_ptr<Channel<TimePoint>> After(nanoseconds d) override {
    auto ch = std::make_shared<Channel<TimePoint>>(1);
    // The queue entry shares ownership of the channel, and no handle is kept. A caller that drops
    // the channel therefore does not cancel the entry, which stays until it is due.
    detail::TimerQueue::Shared().Add(AddSat(Now(), d),
                                     [ch] { ch->TrySend(std::chrono::steady_clock::now()); });
    return ch;
  }
};

}  // namespace

Clock& RealClock() {
  static RealClockImpl* clock = new RealClockImpl();  // never destroyed: used during exit too
  return *clock;
}

// ---- fake clock ----

struct FakeClock::State {
  enum class Kind { Sleeper, Timer, Ticker, After };
  // Shared between the map and the handle or sleeper that may withdraw it, so it outlives its
  // removal from the map.
  struct Entry {
    Kind kind;
    std::function<void()> fn;                // Timer
    nanoseconds period{};                    // Ticker
    std::shared_ptr<Channel<TimePoint>> ch;  // Ticker, After
    // Guarded by State::mu.
    bool listed = false;
    bool fired = false;  // Sleeper
    // The entry's place in entries, meaningful only while listed is true.
    std::pair<TimePoint, uint64_t> key;
  };

  // Under mu.
  void InsertLocked(const std::shared_ptr<Entry>& e, TimePoint when) {
    // seq grows with every insertion, which makes keys unique and lets entries with equal times
    // fire in the order they were added.
    e->key = {when, seq++};
    e->listed = true;
    entries.emplace(e->key, e);
    cv.notify_all();  // for BlockUntil
  }
  // Under mu. True when the entry was still pending.
  bool RemoveLocked(Entry& e) {
    // An entry that has fired or been stopped is no longer in the map, so a second Stop ends here
    // and returns false.
    if (!e.listed) return false;
    entries.erase(e.key);
    e.listed = false;
    cv.notify_all();
    return true;
  }

  mutable std::mutex mu;
  mutable std::condition_variable cv;  // any change: time moved, entry added or removed
  TimePoint start;
  TimePoint now;
  WallTime wallStart;
  uint64_t seq = 0;
  std::map<std::pair<TimePoint, uint64_t>, std::shared_ptr<Entry>> entries;
};

namespace {

class FakeTimer final : public Timer {
 public:
  FakeTimer(std::shared_ptr<FakeClock::State> s, std::shared_ptr<FakeClock::State::Entry> e)
      : state_(std::move(s)), entry_(std::move(e)) {}
  ~FakeTimer() override { Stop(); }
  bool Stop() override {
    // Declared before the lock, hence destroyed after it. If fn captured another FakeTimer, its
    // destructor would call Stop and lock the same mutex again.
    std::function<void()> drop;  // what fn captured goes after the lock
    std::lock_guard lk(state_->mu);
    if (!state_->RemoveLocked(*entry_)) return false;
    drop = std::move(entry_->fn);
    return true;
  }

 private:
  std::shared_ptr<FakeClock::State> state_;
  std::shared_ptr<FakeClock::State::Entry> entry_;
};

class FakeTicker final : public Ticker {
 public:
  FakeTicker(std::shared_ptr<FakeClock::State> s, std::shared_ptr<FakeClock::State::Entry> e)
      : state_(std::move(s)), entry_(std::move(e)) {}
  ~FakeTicker() override { Stop(); }
  Channel<TimePoint>& C() override { return *entry_->ch; }
  void Stop() override {
    std::lock_guard lk(state_->mu);
    // Advance sends a tick and relists the entry without releasing the lock, so Stop cannot slip
    // in between and miss it.
    state_->RemoveLocked(*entry_);
  }

 private:
  std::shared_ptr<FakeClock::State> state_;
  std::shared_ptr<FakeClock::State::Entry> entry_;
};

}  // namespace

FakeClock::FakeClock() : FakeClock(WallTime(std::chrono::seconds(1704067200))) {}

FakeClock::FakeClock(WallTime wallStart) : state_(std::make_shared<State>()) {
  // Any fixed steady start will do; not zero, so that "unset" time points stand out.
  state_->start = TimePoint(std::chrono::hours(1));
  state_->now = state_->start;
  state_->wallStart = wallStart;
}

FakeClock::~FakeClock() = default;

TimePoint FakeClock::Now() const {
  std::lock_guard lk(state_->mu);
  return state_->now;
}

WallTime FakeClock::WallNow() const {
  std::lock_guard lk(state_->mu);
  // Wall time moves in step with steady time: a wallStart of 1000 s and 90 s of advances give 1090
  // s. The cast is needed where the system clock is coarser than nanoseconds.
  return state_->wallStart +
         std::chrono::duration_cast<WallTime::duration>(state_->now - state_->start);
}

Status FakeClock::Sleep(const Context& ctx, nanoseconds d) {
  if (d <= nanoseconds::zero() || ctx.IsDone()) return ContextStatus(ctx);
  auto e = std::make_shared<State::Entry>();
  e->kind = State::Kind::Sleeper;
  State* s = state_.get();
  CancelRegistration wake;  // destroyed after the lock below is released
  std::unique_lock lk(s->mu);
  s->InsertLocked(e, AddSat(s->now, d));
  lk.unlock();  // the callback takes the lock, and may run at once
  // Taking and releasing the lock before notifying closes a gap: otherwise the cancel could land
  // after the sleeper checked its condition but before it began to wait, and the wake-up would be
  // lost.
  wake = ctx.OnCancel([s] {
    { std::lock_guard g(s->mu); }
    s->cv.notify_all();
  });
  lk.lock();
  // Advance or a cancel may have come while the lock was free; the condition is checked before
  // waiting, so neither is missed.
  s->cv.wait(lk, [&] { return e->fired || ctx.IsDone(); });
  // A sleep that ran its full time succeeds even if the context has ended as well.
  if (e->fired) return Ok();
  s->RemoveLocked(*e);
  return ContextStatus(ctx);
}

std::unique_ptr<Timer> FakeClock::NewTimer(nanoseconds d, std::function<void()> fn) {
  auto e = std::make_shared<State::Entry>();
  e->kind = State::Kind::Timer;
  e->fn = std::move(fn);
  std::lock_guard lk(state_->mu);
  // A negative duration counts as zero, so no entry is set up with a due time before now.
  state_->InsertLocked(e, AddSat(state_->now, std::max(d, nanoseconds::zero())));
  return std::make_unique<FakeTimer>(state_, std::move(e));
}

std::unique_ptr<Ticker> FakeClock::NewTicker(nanoseconds period) {
  auto e = std::make_shared<State::Entry>();
  e->kind = State::Kind::Ticker;
  e->period = TickerPeriod(period);
  e->ch = std::make_shared<Channel<TimePoint>>(1);
  std::lock_guard lk(state_->mu);
  state_->InsertLocked(e, AddSat(state_->now, e->period));
  return std::make_unique<FakeTicker>(state_, std::move(e));
}

std::shared_ptr<Channel<TimePoint>> FakeClock::After(nanoseconds d) {
  auto e = std::make_shared<State::Entry>();
  e->kind = State::Kind::After;
  e->ch = std::make_shared<Channel<TimePoint>>(1);
  std::lock_guard lk(state_->mu);
  state_->InsertLocked(e, AddSat(state_->now, std::max(d, nanoseconds::zero())));
  return e->ch;
}

void FakeClock::Advance(nanoseconds d) {
  State* s = state_.get();
  std::unique_lock lk(s->mu);
  const TimePoint target = AddSat(s->now, std::max(d, nanoseconds::zero()));
  for (;;) {
    // Looked up afresh on each pass, because a timer function runs without the lock and may add or
    // stop entries. One it adds at or before target fires in this same call.
    auto it = s->entries.begin();
    if (it == s->entries.end() || it->first.first > target) break;
    const TimePoint when = it->first.first;
    std::shared_ptr<State::Entry> e = std::move(it->second);
    s->entries.erase(it);
    // Marked before the function runs, so a Stop from inside it returns false instead of erasing a
    // key that is gone.
    e->listed = false;
    if (when > s->now) s->now = when;
    switch (e->kind) {
      case State::Kind::Sleeper:
        e->fired = true;
        s->cv.notify_all();
        break;
      case State::Kind::Timer: {
        std::function<void()> fn = std::move(e->fn);
        lk.unlock();
        fn();
        // Destroys the captures while the lock is still free, as their destructors may call back
        // into this clock.
        fn = nullptr;
        lk.lock();
        break;
      }
      case State::Kind::After:
        e->ch->TrySend(when);
        break;
      case State::Kind::Ticker:
        e->ch->TrySend(when);  // dropped when the last tick was not taken
        // The next tick may also lie within target: a period of 10 s and an advance of 30 s come
        // through here three times.
        s->InsertLocked(e, AddSat(when, e->period));
        break;
    }
  }
  // Covers the stretch after the last firing, or the whole advance when nothing was due.
  if (target > s->now) s->now = target;
  s->cv.notify_all();
}

bool FakeClock::BlockUntil(size_t n, nanoseconds timeout) const {
  std::unique_lock lk(state_->mu);
  return state_->cv.wait_for(lk, timeout, [&] { return state_->entries.size() >= n; });
}

size_t FakeClock::Pending() const {
  std::lock_guard lk(state_->mu);
  return state_->entries.size();
}

}  // namespace lumect::base
