// Channel<T>: a bounded, thread-safe queue between tasks, with close, context-aware blocking
// send and receive, and Select to wait on several channels at once.
//
// Capacity is at least one: there is no rendezvous (capacity zero) form, and a capacity of zero
// is taken as one. A one-slot channel is the reply slot of a request.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace lumect::base {

// "channel closed" (ErrorKind::Closed): sending on a closed channel, or receiving from one that
// is closed and drained.
Error ChannelClosedError();

namespace detail {
// Whether a receiver about to sleep should first watch the queue for a moment: only where
// another core can run the sender meanwhile (at least two in this process's CPU set).
bool SpinBeforeSleep();
// Watches ready for a few microseconds and reports whether it came true: a sender that sends in
// bursts is then caught without the receiver sleeping, so neither side pays for a wake-up.
bool SpinUntil(const std::atomic<bool>& ready);
// Takes mu, trying for a moment before sleeping on it: the two sides of a channel hold it for
// a few dozen instructions, so a contended lock is almost always free again within that moment,
// while sleeping on it costs both sides a system call.
void LockSpinning(std::mutex& mu);

// The queue of a channel: a ring that grows as needed up to the channel's capacity and keeps its
// slots, so that sending and receiving allocate nothing while the lock is held.
template <typename T>
class Ring {
 public:
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  T& front() { return *slots_[head_]; }
  template <typename... Args>
  void emplace_back(size_t capacity, Args&&... args) {
    if (count_ == slots_.size()) Grow(capacity);
    slots_[(head_ + count_) % slots_.size()].emplace(std::forward<Args>(args)...);
    ++count_;
  }
  void pop_front() {
    slots_[head_].reset();
    head_ = (head_ + 1) % slots_.size();
    if (--count_ == 0) {
      head_ = 0;
      // A burst that filled a large queue does not keep its memory once drained.
      if (slots_.size() > kKeptSlots) std::vector<std::optional<T>>(kKeptSlots).swap(slots_);
    }
  }

 private:
  static constexpr size_t kKeptSlots = 256;
  void Grow(size_t capacity) {
    size_t n = std::min(std::max<size_t>(slots_.size() * 2, 4), capacity);
    std::vector<std::optional<T>> grown(n);
    for (size_t i = 0; i < count_; ++i) {
      grown[i].emplace(std::move(*slots_[(head_ + i) % slots_.size()]));
    }
    slots_.swap(grown);
    head_ = 0;
  }
  std::vector<std::optional<T>> slots_;
  size_t head_ = 0;
  size_t count_ = 0;
};

// One waiting Select; channels signal it when they get a value or close.
struct SelectWaiter {
  std::mutex mu;
  std::condition_variable cv;
  bool signaled = false;
  void Signal() {
    {
      std::lock_guard lk(mu);
      signaled = true;
    }
    cv.notify_one();
  }
};
}  // namespace detail

// What Select needs from a channel, whatever its element type.
class ChannelBase {
 public:
  virtual ~ChannelBase() = default;
  // A value is queued or the channel is closed: a receive would not block.
  virtual bool RecvReady() const = 0;

 private:
  friend Result<size_t> WaitAny(const Context& ctx, std::span<ChannelBase* const> channels);
  virtual void AddWaiter(detail::SelectWaiter* w) = 0;
  virtual void RemoveWaiter(detail::SelectWaiter* w) = 0;
};

// Waits until one of the channels has a value or is closed, and returns its index; or fails with
// the context's error once it ends. A ready channel wins over an ended context. When several are
// ready the choice rotates, so a busy channel cannot starve the others. The value is not taken:
// follow with TryRecv (and, if another receiver took it first, wait again).
Result<size_t> WaitAny(const Context& ctx, std::span<ChannelBase* const> channels);

template <typename... Channels>
Result<size_t> Select(const Context& ctx, Channels&... channels) {
  ChannelBase* all[] = {&channels...};
  return WaitAny(ctx, std::span<ChannelBase* const>(all));
}

template <typename T>
class Channel final : public ChannelBase {
 public:
  explicit Channel(size_t capacity = 1) : capacity_(capacity == 0 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  // A sender may still be waking a receiver after the receiver got its value and went on to
  // destroy the channel (a reply slot on its stack): wait for that wake-up to finish.
  ~Channel() override {
    while (waking_.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  }

  size_t Capacity() const { return capacity_; }
  // The number of queued values.
  size_t Size() const {
    std::lock_guard lk(mu_);
    return queue_.size();
  }
  bool IsClosed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }

  // Ends sending. Receivers still get what is queued, then the closed error. Idempotent.
  void Close() {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    recvReady_.store(true, std::memory_order_release);
    SignalWaitersLocked();
    notFull_.notify_all();
    notEmpty_.notify_all();
  }

  // Queues the value if there is room; false when full or closed, and then v is left untouched.
  template <typename U = T>
  requires std::constructible_from<T, U&&>
  bool TrySend(U&& v) {
    std::unique_lock lk = Lock();
    if (closed_ || queue_.size() >= capacity_) return false;
    queue_.emplace_back(capacity_, std::forward<U>(v));
    Sent(lk);
    return true;
  }

  // Blocks until there is room. Fails with the closed error, or with the context's error once
  // it ends; room that is there wins over an ended context.
  Status Send(const Context& ctx, T v) {
    CancelRegistration wake;  // destroyed after the lock below is released
    std::unique_lock lk = Lock();
    for (bool registered = false;;) {
      if (closed_) return Fail(ChannelClosedError());
      if (queue_.size() < capacity_) {
        queue_.emplace_back(capacity_, std::move(v));
        Sent(lk);
        return Ok();
      }
      if (auto err = ctx.Err()) return Fail(std::move(*err));
      if (!registered) {
        registered = true;
        lk.unlock();  // OnCancel may call the callback at once, which takes the lock
        wake = WakeOnCancel(ctx);
        lk.lock();
        continue;
      }
      ++sendersAsleep_;
      notFull_.wait(lk);
      --sendersAsleep_;
    }
  }

  // Takes the oldest value, if any.
  std::optional<T> TryRecv() {
    std::unique_lock lk = Lock();
    if (queue_.empty()) return std::nullopt;
    std::optional<T> v(std::move(queue_.front()));
    Taken(lk);
    return v;
  }

  // Blocks until a value is queued. Fails with the closed error once the channel is closed and
  // drained, or with the context's error once it ends; a queued value wins over an ended context.
  Result<T> Recv(const Context& ctx) {
    CancelRegistration wake;  // destroyed after the lock below is released
    std::unique_lock lk = Lock();
    for (bool registered = false, spun = false;;) {
      if (!queue_.empty()) {
        Result<T> v(std::move(queue_.front()));
        Taken(lk);
        return v;
      }
      if (closed_) return Fail(ChannelClosedError());
      if (auto err = ctx.Err()) return Fail(std::move(*err));
      if (!spun && detail::SpinBeforeSleep()) {
        spun = true;
        lk.unlock();
        bool ready = detail::SpinUntil(recvReady_);
        detail::LockSpinning(mu_);
        lk = std::unique_lock(mu_, std::adopt_lock);
        if (ready) continue;
      }
      if (!registered) {
        registered = true;
        lk.unlock();
        wake = WakeOnCancel(ctx);
        lk.lock();
        continue;
      }
      ++receiversAsleep_;
      notEmpty_.wait(lk);
      --receiversAsleep_;
    }
  }

  bool RecvReady() const override {
    std::lock_guard lk(mu_);
    return closed_ || !queue_.empty();
  }

 private:
  std::unique_lock<std::mutex> Lock() const {
    detail::LockSpinning(mu_);
    return std::unique_lock(mu_, std::adopt_lock);
  }
  void AddWaiter(detail::SelectWaiter* w) override {
    std::lock_guard lk(mu_);
    waiters_.push_back(w);
  }
  void RemoveWaiter(detail::SelectWaiter* w) override {
    std::lock_guard lk(mu_);
    std::erase(waiters_, w);
  }
  // Select's waiters are signalled under mu_, so that once a Select has returned (and removed
  // itself under mu_) no sender touches its waiter.
  void SignalWaitersLocked() {
    for (auto* w : waiters_) w->Signal();
  }
  // After a value went into the queue, with lk held: releases the lock, then wakes a sleeping
  // receiver if there is one. Waking after the unlock spares the woken thread from blocking at
  // once on the lock the sender still holds; waking only a sleeper spares the system call when
  // the receiver is busy or still watching the queue.
  void Sent(std::unique_lock<std::mutex>& lk) {
    recvReady_.store(true, std::memory_order_release);
    SignalWaitersLocked();
    WakeAfterUnlock(lk, receiversAsleep_ > 0, notEmpty_);
  }
  // After the front value was moved out, with lk held: the same for a sleeping sender.
  void Taken(std::unique_lock<std::mutex>& lk) {
    queue_.pop_front();
    if (queue_.empty() && !closed_) recvReady_.store(false, std::memory_order_relaxed);
    WakeAfterUnlock(lk, sendersAsleep_ > 0, notFull_);
  }
  void WakeAfterUnlock(std::unique_lock<std::mutex>& lk, bool sleeper,
                       std::condition_variable& cv) {
    if (!sleeper) {
      lk.unlock();
      return;
    }
    // Counted under the lock, so a receiver that saw the value (under the same lock) and then
    // destroys the channel waits in the destructor until this wake-up is done.
    waking_.fetch_add(1, std::memory_order_relaxed);
    lk.unlock();
    cv.notify_one();
    waking_.fetch_sub(1, std::memory_order_release);
  }
  // Taking the lock before notifying closes the gap between a waiter's check of the context and
  // its wait.
  CancelRegistration WakeOnCancel(const Context& ctx) {
    return ctx.OnCancel([this] {
      { std::lock_guard lk(mu_); }
      notFull_.notify_all();
      notEmpty_.notify_all();
    });
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable notFull_;
  std::condition_variable notEmpty_;
  detail::Ring<T> queue_;
  bool closed_ = false;
  // Threads blocked in Recv and in Send; guarded by mu_.
  int receiversAsleep_ = 0;
  int sendersAsleep_ = 0;
  // A value is queued or the channel is closed; written under mu_, read without it by a
  // receiver watching the queue before it sleeps.
  std::atomic<bool> recvReady_{false};
  // Wake-ups in progress after their sender released mu_.
  std::atomic<int> waking_{0};
  std::vector<detail::SelectWaiter*> waiters_;
};

}  // namespace lumect::base
