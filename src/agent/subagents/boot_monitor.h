// The state machine of one sub-agent run: spawning, initializing, ready, running, then
// completed or failed, with "blocked" for a worker that stays too long in its start-up states.
// Transitions follow a fixed table, each change is stamped and offered to listeners, and a caller
// can wait until the worker is ready.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/error.h"

namespace lumect::agent {

enum class WorkerState : int {
  Spawning = 0,
  Initializing = 1,
  Ready = 2,
  Running = 3,
  Blocked = 4,
  Completed = 5,
  Failed = 6,
};

// "spawning" ... "failed"; "unknown(%d)" for another value.
std::string WorkerStateName(WorkerState state);
// Whether the table allows the move.
bool WorkerTransitionAllowed(WorkerState from, WorkerState to);

inline constexpr std::chrono::seconds kDefaultStuckTimeout{30};
inline constexpr size_t kWorkerListenerSlots = 8;

using WorkerListener = std::shared_ptr<base::Channel<WorkerState>>;

// Thread-safe. The stuck timer holds the monitor weakly, so dropping the last handle ends it.
class WorkerBootMonitor : public std::enable_shared_from_this<WorkerBootMonitor> {
 public:
  ~WorkerBootMonitor();
  WorkerBootMonitor(const WorkerBootMonitor&) = delete;
  WorkerBootMonitor& operator=(const WorkerBootMonitor&) = delete;

  WorkerState State() const;
  base::TimePoint StateAt() const;
  std::string BlockedReason() const;

  base::Status SetState(WorkerState state) { return setStateWithReason(state, ""); }
  base::Status SetBlocked(const std::string& reason) {
    return setStateWithReason(WorkerState::Blocked, reason);
  }
  base::Status setStateWithReason(WorkerState state, const std::string& reason);

  // A queue of 8 that receives every later state; a full queue misses states. After Close it
  // comes back already closed.
  WorkerListener OnStateChange();
  // Until ready or running, a terminal state, Close, or the time-out (on the monitor's clock).
  base::Status WaitForReady(std::chrono::nanoseconds timeout);
  // Stops the timer and closes every listener; later transitions are refused. Idempotent.
  void Close();

  friend std::shared_ptr<WorkerBootMonitor> NewWorkerBootMonitor(base::Clock& clock,
                                                                 std::chrono::nanoseconds stuck);

 private:
  WorkerBootMonitor(base::Clock& clock, std::chrono::nanoseconds stuck);
  void startStuckTimerLocked();
  void offerLocked(WorkerState state);
  void onStuckTimer(uint64_t gen);

  base::Clock& clock_;
  mutable std::mutex mu_;
  WorkerState state_ = WorkerState::Spawning;
  base::TimePoint stateAt_;
  std::string blockedReason_;
  std::vector<WorkerListener> listeners_;
  std::chrono::nanoseconds stuckTimeout_;
  std::unique_ptr<base::Timer> stuckTimer_;
  uint64_t stuckGen_ = 0;
  bool closed_ = false;
};

// A monitor in spawning with its stuck timer armed; a time-out of zero or less means 30 s.
std::shared_ptr<WorkerBootMonitor> NewWorkerBootMonitor(
    base::Clock& clock, std::chrono::nanoseconds stuck = kDefaultStuckTimeout);

}  // namespace lumect::agent
