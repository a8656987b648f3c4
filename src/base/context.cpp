#include "base/context.h"

#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "base/timer_queue.h"

namespace lumect::base {

using SteadyClock = std::chrono::steady_clock;

namespace detail {

struct ContextValue {
  std::shared_ptr<const ContextValue> parent;
  const void* key = nullptr;
  std::shared_ptr<const void> value;
};

struct CancelCallback {
  enum class Phase { Pending, Running, Done, Removed };
  std::function<void()> fn;
  // Guarded by the owning CancelState's mutex.
  Phase phase = Phase::Pending;
  std::thread::id runner;
  bool listed = false;
  std::list<std::shared_ptr<CancelCallback>>::iterator pos;
};

struct CancelState : std::enable_shared_from_this<CancelState> {
  CancelState(std::shared_ptr<CancelState> p, std::optional<SteadyClock::time_point> d)
      : parent(std::move(p)), deadline(d) {}
  ~CancelState();

  bool DeadlinePassed() const { return deadline && SteadyClock::now() >= *deadline; }
  bool IsDone() const { return done.load(std::memory_order_acquire) || DeadlinePassed(); }
  void Cancel(Error why);

  const std::shared_ptr<CancelState> parent;              // nearest cancellable ancestor
  const std::optional<SteadyClock::time_point> deadline;  // effective: the earliest along the chain

  std::atomic<bool> done{false};
  std::mutex mu;
  std::condition_variable cv;  // signals the end and each finished callback
  std::optional<Error> err;    // set once, before done; immutable afterwards
  std::list<std::weak_ptr<CancelState>> children;
  std::list<std::shared_ptr<CancelCallback>> callbacks;
  std::optional<TimerQueue::Handle> timer;

  // This state's place in parent->children; guarded by parent->mu.
  bool inParent = false;
  std::list<std::weak_ptr<CancelState>>::iterator posInParent;
};

CancelState::~CancelState() {
  if (timer) TimerQueue::Shared().Remove(*timer);
  if (parent) {
    std::lock_guard lk(parent->mu);
    if (inParent) parent->children.erase(posInParent);
  }
}

void CancelState::Cancel(Error why) {
  std::vector<std::shared_ptr<CancelState>> kids;
  std::list<std::shared_ptr<CancelCallback>> cbs;
  std::optional<TimerQueue::Handle> t;
  {
    std::lock_guard lk(mu);
    if (done.load(std::memory_order_relaxed)) return;
    // IsDone already reported the passed deadline; keep Err saying so.
    if (why.Kind() == ErrorKind::Cancelled && DeadlinePassed()) why = DeadlineExceededError();
    err = std::move(why);
    done.store(true, std::memory_order_release);
    // Strong references are only dropped after the lock is released: a child's destructor takes
    // this lock to unlink itself.
    kids.reserve(children.size());
    for (auto& w : children) {
      if (auto c = w.lock()) {
        c->inParent = false;  // guarded by our mu
        kids.push_back(std::move(c));
      }
    }
    children.clear();
    cbs.swap(callbacks);
    for (auto& cb : cbs) cb->listed = false;
    t = timer;
    timer.reset();
    // Unlinked before anyone can see us ended: a canceller that finds the work already done by
    // the timer thread must not return while the parent still lists us. Locking the parent
    // while holding our own lock is safe: no one holds a parent's lock and waits for a child's.
    if (parent) {
      std::lock_guard plk(parent->mu);
      if (inParent) {
        parent->children.erase(posInParent);
        inParent = false;
      }
    }
  }
  cv.notify_all();
  if (t) TimerQueue::Shared().Remove(*t);
  const auto me = std::this_thread::get_id();
  for (auto& cb : cbs) {
    {
      std::lock_guard lk(mu);
      if (cb->phase == CancelCallback::Phase::Removed) continue;
      cb->phase = CancelCallback::Phase::Running;
      cb->runner = me;
    }
    cb->fn();
    std::function<void()> drop = std::move(cb->fn);  // Reset leaves fn alone while it runs
    {
      std::lock_guard lk(mu);
      cb->phase = CancelCallback::Phase::Done;
    }
    cv.notify_all();
  }
  for (auto& c : kids) c->Cancel(*err);
}

}  // namespace detail

Error CanceledError() {
  return Error("context canceled", ErrorKind::Cancelled);
}
Error DeadlineExceededError() {
  return Error("context deadline exceeded", ErrorKind::DeadlineExceeded);
}

// ---- CancelRegistration ----

CancelRegistration::CancelRegistration(std::shared_ptr<detail::CancelState> state,
                                       std::shared_ptr<detail::CancelCallback> entry)
    : state_(std::move(state)), entry_(std::move(entry)) {}

CancelRegistration::CancelRegistration(CancelRegistration&& other) noexcept
    : state_(std::move(other.state_)), entry_(std::move(other.entry_)) {}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    entry_ = std::move(other.entry_);
  }
  return *this;
}

CancelRegistration::~CancelRegistration() {
  Reset();
}

void CancelRegistration::Reset() {
  if (!state_) return;
  using Phase = detail::CancelCallback::Phase;
  std::function<void()> drop;  // destroyed after the lock is released
  {
    std::unique_lock lk(state_->mu);
    auto& e = *entry_;
    if (e.listed) {
      state_->callbacks.erase(e.pos);
      e.listed = false;
      e.phase = Phase::Removed;
      drop = std::move(e.fn);
    } else if (e.phase == Phase::Pending) {
      e.phase = Phase::Removed;  // taken by the canceller, not started: it skips it
    } else if (e.phase == Phase::Running && e.runner != std::this_thread::get_id()) {
      state_->cv.wait(lk, [&] { return e.phase == Phase::Done; });
    }
    // Running on this thread: the callback is destroying its own registration; do not wait.
  }
  entry_.reset();
  state_.reset();
}

// ---- Context ----

Context Context::Background() {
  return Context();
}

bool Context::IsDone() const {
  return cancel_ && cancel_->IsDone();
}

std::optional<Error> Context::Err() const {
  if (!cancel_) return std::nullopt;
  if (cancel_->done.load(std::memory_order_acquire)) return *cancel_->err;
  // Past the deadline but the timer thread has not got to it yet.
  if (cancel_->DeadlinePassed()) return DeadlineExceededError();
  return std::nullopt;
}

std::optional<SteadyClock::time_point> Context::Deadline() const {
  if (!cancel_) return std::nullopt;
  return cancel_->deadline;
}

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  if (!cancel_) {
    if (d > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(d);
    return false;
  }
  auto now = SteadyClock::now();
  auto until = d > SteadyClock::time_point::max() - now ? SteadyClock::time_point::max() : now + d;
  std::unique_lock lk(cancel_->mu);
  // The timer thread ends the context at its deadline, so waiting for done is enough.
  return cancel_->cv.wait_until(lk, until, [&] {
    return cancel_->done.load(std::memory_order_acquire);
  }) || cancel_->IsDone();
}

void Context::Wait() const {
  if (!cancel_) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lk(cancel_->mu);
  cancel_->cv.wait(lk, [&] { return cancel_->done.load(std::memory_order_acquire); });
}

CancelRegistration Context::OnCancel(std::function<void()> fn) const {
  if (!cancel_) return {};
  auto entry = std::make_shared<detail::CancelCallback>();
  {
    std::lock_guard lk(cancel_->mu);
    if (!cancel_->done.load(std::memory_order_relaxed)) {
      entry->fn = std::move(fn);
      cancel_->callbacks.push_back(entry);
      entry->pos = std::prev(cancel_->callbacks.end());
      entry->listed = true;
      return CancelRegistration(cancel_, std::move(entry));
    }
  }
  fn();
  return {};
}

const void* Context::FindValue(const void* key) const {
  for (const detail::ContextValue* v = values_.get(); v; v = v->parent.get()) {
    if (v->key == key) return v->value.get();
  }
  return nullptr;
}

Context Context::AddValue(const Context& parent, const void* key, std::shared_ptr<const void> v) {
  Context c = parent;
  auto node = std::make_shared<detail::ContextValue>();
  node->parent = parent.values_;
  node->key = key;
  node->value = std::move(v);
  c.values_ = std::move(node);
  return c;
}

std::pair<Context, CancelFunc> Context::Derive(const Context& parent,
                                               std::optional<SteadyClock::time_point> deadline) {
  auto parentState = parent.cancel_;
  if (parentState && parentState->deadline && (!deadline || *parentState->deadline < *deadline)) {
    deadline = parentState->deadline;  // the parent ends us first
  }
  const bool ownTimer = deadline && (!parentState || parentState->deadline != deadline);
  auto state = std::make_shared<detail::CancelState>(parentState, deadline);

  std::optional<Error> inherited;
  if (parentState) {
    std::lock_guard lk(parentState->mu);
    if (parentState->done.load(std::memory_order_relaxed)) {
      inherited = parentState->err;
    } else {
      parentState->children.push_back(state);
      state->posInParent = std::prev(parentState->children.end());
      state->inParent = true;
    }
  }
  if (inherited) {
    state->Cancel(*inherited);
  } else if (ownTimer) {
    if (SteadyClock::now() >= *deadline) {
      state->Cancel(DeadlineExceededError());
    } else {
      std::lock_guard lk(state->mu);
      std::weak_ptr<detail::CancelState> weak = state;
      // The parent may have ended us since we were linked.
      if (!state->done.load(std::memory_order_relaxed))
        state->timer = detail::TimerQueue::Shared().Add(*deadline, [weak] {
          if (auto s = weak.lock()) s->Cancel(DeadlineExceededError());
        });
    }
  }

  Context child;
  child.cancel_ = state;
  child.values_ = parent.values_;
  std::weak_ptr<detail::CancelState> weak = state;
  // The cancel function holds the state weakly: once every Context copy is gone there is nothing
  // left to cancel, and the state (with its place in the parent) is freed.
  return {std::move(child), [weak] {
            if (auto s = weak.lock()) s->Cancel(CanceledError());
          }};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return Context::Derive(parent, std::nullopt);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyClock::time_point t) {
  return Context::Derive(parent, t);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds d) {
  auto now = SteadyClock::now();
  // A time-out too long to represent is no deadline at all.
  if (d > SteadyClock::time_point::max() - now) return WithCancel(parent);
  return WithDeadline(parent, now + d);
}

size_t ContextChildCount(const Context& ctx) {
  if (!ctx.cancel_) return 0;
  std::lock_guard lk(ctx.cancel_->mu);
  return ctx.cancel_->children.size();
}

Context WithoutCancel(const Context& parent) {
  Context c;
  c.values_ = parent.values_;
  return c;
}

}  // namespace lumect::base
