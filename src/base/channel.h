// Channel<T>: a bounded, thread-safe queue between tasks, with close, context-aware blocking
// send and receive, and Select to wait on several channels at once.
//
// Capacity is at least one: there is no rendezvous (capacity zero) form, and a capacity of zero
// is taken as one. A one-slot channel is the reply slot of a request.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace lumect::base {

// "channel closed" (ErrorKind::Closed): sending on a closed channel, or receiving from one that
// is closed and drained.
Error ChannelClosedError();

namespace detail {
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
    SignalWaitersLocked();
    notFull_.notify_all();
    notEmpty_.notify_all();
  }

  // Queues the value if there is room; false when full or closed, and then v is left untouched.
  template <typename U = T>
  requires std::constructible_from<T, U&&>
  bool TrySend(U&& v) {
    std::lock_guard lk(mu_);
    if (closed_ || queue_.size() >= capacity_) return false;
    queue_.emplace_back(std::forward<U>(v));
    SignalWaitersLocked();
    notEmpty_.notify_one();
    return true;
  }

  // Blocks until there is room. Fails with the closed error, or with the context's error once
  // it ends; room that is there wins over an ended context.
  Status Send(const Context& ctx, T v) {
    CancelRegistration wake;  // destroyed after the lock below is released
    std::unique_lock lk(mu_);
    for (bool registered = false;;) {
      if (closed_) return Fail(ChannelClosedError());
      if (queue_.size() < capacity_) {
        queue_.push_back(std::move(v));
        SignalWaitersLocked();
        notEmpty_.notify_one();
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
      notFull_.wait(lk);
    }
  }

  // Takes the oldest value, if any.
  std::optional<T> TryRecv() {
    std::unique_lock lk(mu_);
    if (queue_.empty()) return std::nullopt;
    std::optional<T> v(std::move(queue_.front()));
    queue_.pop_front();
    notFull_.notify_one();
    return v;
  }

  // Blocks until a value is queued. Fails with the closed error once the channel is closed and
  // drained, or with the context's error once it ends; a queued value wins over an ended context.
  Result<T> Recv(const Context& ctx) {
    CancelRegistration wake;  // destroyed after the lock below is released
    std::unique_lock lk(mu_);
    for (bool registered = false;;) {
      if (!queue_.empty()) {
        Result<T> v(std::move(queue_.front()));
        queue_.pop_front();
        notFull_.notify_one();
        return v;
      }
      if (closed_) return Fail(ChannelClosedError());
      if (auto err = ctx.Err()) return Fail(std::move(*err));
      if (!registered) {
        registered = true;
        lk.unlock();
        wake = WakeOnCancel(ctx);
        lk.lock();
        continue;
      }
      notEmpty_.wait(lk);
    }
  }

  bool RecvReady() const override {
    std::lock_guard lk(mu_);
    return closed_ || !queue_.empty();
  }

 private:
  void AddWaiter(detail::SelectWaiter* w) override {
    std::lock_guard lk(mu_);
    waiters_.push_back(w);
  }
  void RemoveWaiter(detail::SelectWaiter* w) override {
    std::lock_guard lk(mu_);
    std::erase(waiters_, w);
  }
  // Waiters are signalled and condition variables notified under mu_, so that once a receiver
  // has its value (or a Select has returned) the other side no longer touches the channel or the
  // waiter: a reply channel may live on the receiver's stack.
  void SignalWaitersLocked() {
    for (auto* w : waiters_) w->Signal();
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
  std::deque<T> queue_;
  bool closed_ = false;
  std::vector<detail::SelectWaiter*> waiters_;
};

}  // namespace lumect::base
