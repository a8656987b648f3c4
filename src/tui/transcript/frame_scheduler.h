// Pacing of transcript rebuilds while agent output streams in.
//
// A change either rebuilds the transcript at once, when enough time has passed since the last
// rebuild, or arms one timer message for the next due moment. The spacing follows the measured
// cost of the last rebuild, is tighter while a thinking block streams and is dropped for urgent
// changes. Every arming and every cancellation of an armed timer takes a new generation, so a
// replaced timer's message is recognised and dropped when it arrives.
//
// All of it lives on the UI loop; the timer is a UI-layer Tick command that only delivers a
// message back to the loop.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/clock.h"
#include "tui/model/messages.h"

namespace lumect::tui {

// The source of the current time; a test puts a FakeClock here.
using frameClock = base::Clock;

// How urgent the pending changes are.
using UpdatePriority = uint8_t;
constexpr UpdatePriority priorityNone = 0;
constexpr UpdatePriority priorityNormal = 1;
constexpr UpdatePriority priorityThinking = 2;  // a thinking item is still streaming
constexpr UpdatePriority priorityImmediate = 3;

// Counters for diagnosis; nothing in the program reads them.
struct frameSchedulerStats {
  uint64_t Changes = 0;        // render requests and urgent markings
  uint64_t Frames = 0;         // rebuilds done through the scheduler
  uint64_t TimersArmed = 0;    //
  uint64_t TimersRearmed = 0;  // armed while one was already armed
  uint64_t StaleTicks = 0;     // timer messages of an outdated generation
  uint64_t MaxTimers = 0;      // 1 once a timer was armed
};

struct frameDecision {
  bool renderNow = false;
  base::TimePoint deadline{};
  uint64_t generation = 0;  // 0: no new timer to start
};

struct frameSchedulerState {
  frameClock* clock = nullptr;  // none: the real clock
  bool dirty = false;
  UpdatePriority priority = priorityNone;
  base::TimePoint lastFrame{};  // zero before the first rebuild
  std::chrono::nanoseconds lastRenderCost{0};
  bool timerArmed = false;
  base::TimePoint deadline{};
  uint64_t generation = 0;
  frameSchedulerStats stats;

  base::TimePoint now() const;
  // The least spacing between rebuilds at the current priority.
  std::chrono::nanoseconds interval() const;
  // Whether to rebuild now, else when the armed timer fires and the generation of a timer to
  // start (0 when the armed one is early enough).
  frameDecision nextDeadline();
  // Cancels the armed timer; its message, still on its way, then carries an old generation.
  void invalidateTimer();
  // True when the tick's generation is the current one (the timer is then no longer armed).
  bool acceptTick(uint64_t gen);
  // Records a finished rebuild and its cost.
  void flushed(std::chrono::nanoseconds cost);
  // A change that must not wait: the next request rebuilds at once.
  void markUrgent();
};

}  // namespace lumect::tui
