/*
 * Tracks one worker's state under a single mutex. A new monitor arms a stuck timer;
 * setStateWithReason checks a move against the table, stamps it, drops or replaces the timer and
 * offers the state to the listeners, while onStuckTimer makes the move to blocked by itself.
 * WaitForReady registers a queue like any listener and waits on it beside a deadline. The
 * generation number tells a late timer callback that it is out of date. Methods ending in "Locked"
 * need the mutex held by the caller.
 */
#include "agent/subagents/boot_monitor.h"

#include <fmt/format.h>

#include "base/timefmt.h"

namespace lumect::agent {

std::string WorkerStateName(WorkerState state) {
  switch (state) {
    case WorkerState::Spawning:
      return "spawning";
    case WorkerState::Initializing:
      return "initializing";
    case WorkerState::Ready:
      return "ready";
    case WorkerState::Running:
      return "running";
    case WorkerState::Blocked:
      return "blocked";
    case WorkerState::Completed:
      return "completed";
    case WorkerState::Failed:
      return "failed";
  }
  // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
  // when a new state lacks a name.
  return fmt::format("unknown({})", static_cast<int>(state));
}

// No state may move to itself, so a repeated report is refused. Blocked cannot go back to a
// start-up state nor straight to completed; it has to pass through running.
bool WorkerTransitionAllowed(WorkerState from, WorkerState to) {
  using S = WorkerState;
  switch (from) {
    case S::Spawning:
      return to == S::Initializing || to == S::Blocked || to == S::Failed;
    case S::Initializing:
      return to == S::Ready || to == S::Blocked || to == S::Failed;
    case S::Ready:
      return to == S::Running || to == S::Blocked || to == S::Failed;
    case S::Running:
      return to == S::Ready || to == S::Blocked || to == S::Completed || to == S::Failed;
    case S::Blocked:
      return to == S::Ready || to == S::Running || to == S::Failed;
    case S::Completed:
    case S::Failed:
      return false;
  }
  return false;
}

namespace {

bool StartUpState(WorkerState s) {
  return s == WorkerState::Spawning || s == WorkerState::Initializing;
}

// Running counts too: a caller that looks late may find the worker already past ready.
bool ReadyState(WorkerState s) {
  return s == WorkerState::Ready || s == WorkerState::Running;
}

bool TerminalState(WorkerState s) {
  return s == WorkerState::Completed || s == WorkerState::Failed;
}

base::Error TerminalError(WorkerState s) {
  return base::Errorf("worker reached terminal state {} before becoming ready", WorkerStateName(s));
}

constexpr std::string_view kClosedBeforeReady = "monitor closed before worker became ready";

}  // namespace

WorkerBootMonitor::WorkerBootMonitor(base::Clock& clock, std::chrono::nanoseconds stuck)
    : clock_(clock),
      stateAt_(clock.Now()),
      stuckTimeout_(stuck > std::chrono::nanoseconds::zero()
                        ? stuck
                        : std::chrono::nanoseconds(kDefaultStuckTimeout)) {}

WorkerBootMonitor::~WorkerBootMonitor() {
  Close();
}

std::shared_ptr<WorkerBootMonitor> NewWorkerBootMonitor(base::Clock& clock,
                                                        std::chrono::nanoseconds stuck) {
  // The timer is armed here and not in the constructor, where weak_from_this() would still be
  // empty and the callback could never reach the monitor.
  std::shared_ptr<WorkerBootMonitor> m(new WorkerBootMonitor(clock, stuck));
  std::lock_guard lock(m->mu_);
  m->startStuckTimerLocked();
  return m;
}

WorkerState WorkerBootMonitor::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

base::TimePoint WorkerBootMonitor::StateAt() const {
  std::lock_guard lock(mu_);
  return stateAt_;
}

std::string WorkerBootMonitor::BlockedReason() const {
  std::lock_guard lock(mu_);
  return blockedReason_;
}

// Called under the mutex, so the queues receive states in the order of the transitions.
void WorkerBootMonitor::offerLocked(WorkerState state) {
  // A slow listener loses states; the monitor never waits for one.
  for (const auto& l : listeners_) (void)l->TrySend(state);
}

void WorkerBootMonitor::startStuckTimerLocked() {
  const uint64_t gen = stuckGen_;
  std::weak_ptr<WorkerBootMonitor> weak = weak_from_this();
  stuckTimer_ = clock_.NewTimer(stuckTimeout_, [weak, gen] {
    if (auto self = weak.lock()) self->onStuckTimer(gen);
  });
}

void WorkerBootMonitor::onStuckTimer(uint64_t gen) {
  std::lock_guard lock(mu_);
  // A transition or Close since arming makes this timer stale, even if stopping it came late.
  if (closed_ || gen != stuckGen_ || !StartUpState(state_)) return;
  // Built before state_ changes, because it names the state the worker was stuck in, as in "stuck
  // in spawning for 30s".
  blockedReason_ = fmt::format("stuck in {} for {}", WorkerStateName(state_),
                               base::FormatDuration(stuckTimeout_));
  state_ = WorkerState::Blocked;
  stateAt_ = clock_.Now();
  offerLocked(WorkerState::Blocked);
}

base::Status WorkerBootMonitor::setStateWithReason(WorkerState state, const std::string& reason) {
  // Declared outside the locked block, so the old timer is destroyed after the mutex is released;
  // its callback takes the same mutex.
  std::unique_ptr<base::Timer> stale;
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Failf("monitor is closed");
    if (!WorkerTransitionAllowed(state_, state)) {
      return base::Failf("invalid worker state transition: {} -> {}", WorkerStateName(state_),
                         WorkerStateName(state));
    }
    state_ = state;
    stateAt_ = clock_.Now();
    blockedReason_ = state == WorkerState::Blocked ? reason : std::string();
    stale = std::move(stuckTimer_);
    if (stale) stale->Stop();
    // Raised before arming, so the new timer carries the new number. The timer armed in spawning
    // holds 0; the move to initializing makes it 1, and a late callback with 0 is ignored.
    ++stuckGen_;
    if (StartUpState(state)) startStuckTimerLocked();
    offerLocked(state);
  }
  return base::Ok();
}

WorkerListener WorkerBootMonitor::OnStateChange() {
  auto queue = std::make_shared<base::Channel<WorkerState>>(kWorkerListenerSlots);
  std::lock_guard lock(mu_);
  if (closed_) {
    // Nothing will ever be written to it: say so at once rather than leave a reader waiting.
    queue->Close();
    return queue;
  }
  // The current state is not queued; a caller that needs it has to ask State().
  listeners_.push_back(queue);
  return queue;
}

base::Status WorkerBootMonitor::WaitForReady(std::chrono::nanoseconds timeout) {
  auto queue = std::make_shared<base::Channel<WorkerState>>(kWorkerListenerSlots);
  {
    // Checking the state and registering the queue under one lock leaves no gap in which the move
    // to ready could slip by.
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail(base::Error(std::string(kClosedBeforeReady)));
    if (ReadyState(state_)) return base::Ok();
    if (TerminalState(state_)) return base::Fail(TerminalError(state_));
    listeners_.push_back(queue);
  }
  // Stopped on every way out, as the handle goes.
  auto deadline = std::make_shared<base::Channel<bool>>(1);
  auto timer = clock_.NewTimer(timeout, [deadline] { (void)deadline->TrySend(true); });
  for (;;) {
    auto which = base::Select(base::Context::Background(), *queue, *deadline);
    if (!which) return base::Fail(std::move(which.error()));
    if (*which == 0) {
      auto got = queue->TryRecv();
      if (!got) {
        // Asked only after the queue gave nothing, so a state that could still be read counts
        // before the closing.
        if (queue->IsClosed()) return base::Fail(base::Error(std::string(kClosedBeforeReady)));
        continue;
      }
      // States are judged in queue order: a worker that became ready and then failed still ends
      // the wait with success. Blocked does not end it, since the worker can recover.
      if (ReadyState(*got)) return base::Ok();
      if (TerminalState(*got)) return base::Fail(TerminalError(*got));
      continue;
    }
    // The state itself has the last word at the deadline, because a full queue may have dropped
    // the move to ready.
    std::lock_guard lock(mu_);
    if (ReadyState(state_)) return base::Ok();
    return base::Failf("timeout waiting for worker to become ready (current state: {})",
                       WorkerStateName(state_));
  }
}

void WorkerBootMonitor::Close() {
  std::unique_ptr<base::Timer> timer;
  std::vector<WorkerListener> listeners;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    timer = std::move(stuckTimer_);
    if (timer) timer->Stop();
    ++stuckGen_;
    listeners.swap(listeners_);
  }
  // Closed after the mutex is released, so a woken reader can call the monitor at once. Nothing is
  // offered in between, as closed_ is already set.
  for (const auto& l : listeners) l->Close();
}

}  // namespace lumect::agent
