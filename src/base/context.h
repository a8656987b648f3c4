// Context: a cancellation tree with deadlines and request-scoped values, passed down to every
// operation that may block so that the caller can stop it.
//
// A context ends when it is cancelled, when its deadline passes, or when its parent ends; a
// child's end never affects its parent. Ended children unlink from their parent (and so do
// children that are simply dropped), so a long-lived parent does not grow with short-lived
// children. Deadlines are served by one shared timer thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace lumect::base {

namespace detail {
struct CancelState;
struct CancelCallback;
struct ContextValue;
}  // namespace detail

// A key for Context values. Keys compare by address: declare one
// `static const ContextKey<T> kSomething;` per value.
template <typename T>
class ContextKey {
 public:
  constexpr ContextKey() = default;
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;

 private:
  char unused_ = 0;  // gives every key its own address
};

// Unregisters an OnCancel callback when destroyed or Reset(). Once that returns, the callback is
// not running and will not run, so what it captured may be freed.
//
// Rules that keep this free of deadlocks:
//  - The callback may destroy its own registration (the destructor then does not wait).
//  - Do not destroy a registration while holding a lock that the callback takes: the destructor
//    waits for a running callback, which would wait for the lock.
class [[nodiscard]] CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&& other) noexcept;
  CancelRegistration& operator=(CancelRegistration&& other) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration();

  void Reset();

 private:
  friend class Context;
  CancelRegistration(std::shared_ptr<detail::CancelState> state,
                     std::shared_ptr<detail::CancelCallback> entry);
  std::shared_ptr<detail::CancelState> state_;
  std::shared_ptr<detail::CancelCallback> entry_;
};

// Cheap to copy (shared state inside). Thread-safe. A default-constructed Context is Background.
class Context {
 public:
  Context() = default;

  static Context Background();  // never ends, no values

  // Cancelled or past its deadline.
  bool IsDone() const;
  // nullopt while live; else an Error of kind Cancelled ("context canceled") or
  // DeadlineExceeded ("context deadline exceeded").
  std::optional<Error> Err() const;
  // The earliest deadline along the chain, if any.
  std::optional<std::chrono::steady_clock::time_point> Deadline() const;
  // Blocks until the context ends or the time passes; true when it ended.
  bool WaitFor(std::chrono::nanoseconds d) const;
  // Until it ends (forever for Background).
  void Wait() const;
  // Runs fn once when the context ends: on the thread that ends it (the canceller or the shared
  // timer thread), without the context's lock held; at once, on this thread, if it already has
  // ended. Keep fn short and non-blocking: it exists to wake blocked waits. A context that can
  // never end (Background, WithoutCancel) stores nothing and never calls fn.
  CancelRegistration OnCancel(std::function<void()> fn) const;

  // The value stored under key here or in an ancestor; nullptr if absent.
  template <typename T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(FindValue(&key));
  }

 private:
  friend std::pair<Context, std::function<void()>> WithDeadline(
      const Context& parent, std::chrono::steady_clock::time_point t);
  friend std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
  friend Context WithoutCancel(const Context& parent);
  template <typename T>
  friend Context WithValue(const Context& parent, const ContextKey<T>& key, T value);
  friend size_t ContextChildCount(const Context& ctx);

  static std::pair<Context, std::function<void()>> Derive(
      const Context& parent, std::optional<std::chrono::steady_clock::time_point> deadline);
  const void* FindValue(const void* key) const;
  static Context AddValue(const Context& parent, const void* key, std::shared_ptr<const void> v);

  std::shared_ptr<detail::CancelState> cancel_;         // null: never ends
  std::shared_ptr<const detail::ContextValue> values_;  // innermost value first
};

using CancelFunc = std::function<void()>;  // idempotent, thread-safe

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds d);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            std::chrono::steady_clock::time_point t);
template <typename T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  return Context::AddValue(parent, &key, std::make_shared<const T>(std::move(value)));
}
// Keeps values, drops cancellation and deadline.
Context WithoutCancel(const Context& parent);

// How many live children are linked to the context (for tests of unlinking).
size_t ContextChildCount(const Context& ctx);

// The errors an ended context reports.
Error CanceledError();          // "context canceled"
Error DeadlineExceededError();  // "context deadline exceeded"

}  // namespace lumect::base
