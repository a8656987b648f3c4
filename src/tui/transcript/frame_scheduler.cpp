/*
 * Decides when a changed transcript is rebuilt. requestRender marks the state dirty and asks
 * nextDeadline, which lets it rebuild at once, leaves an armed timer in charge, or hands out a
 * generation for a new Tick command. That tick returns through onRenderTick, where acceptTick
 * drops outdated generations. Both rebuild paths end in flushed, which clears the mark and sets
 * the time and cost the next interval starts from.
 */
#include "tui/transcript/frame_scheduler.h"

#include <algorithm>

#include "tui/model/model.h"

namespace lumect::tui {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

base::TimePoint frameSchedulerState::now() const {
  return clock ? clock->Now() : base::RealClock().Now();
}

nanoseconds frameSchedulerState::interval() const {
  if (priority >= priorityImmediate) return nanoseconds::zero();
  // Waiting five times the last cost keeps rebuilding to about a sixth of the time: 30 ms gives
  // 150 ms, while 2 ms is raised to 33 ms and 80 ms is cut to 250 ms.
  nanoseconds d = std::clamp<nanoseconds>(5 * lastRenderCost, milliseconds(33), milliseconds(250));
  if (priority == priorityThinking) d = std::min<nanoseconds>(d, milliseconds(100));
  return d;
}

frameDecision frameSchedulerState::nextDeadline() {
  if (!dirty) return {};
  const base::TimePoint t = now();
  const base::TimePoint due = lastFrame + interval();
  if (lastFrame == base::TimePoint{} || t >= due) {
    invalidateTimer();
    return {true, t, 0};
  }
  // An armed timer that fires no later than due is kept; generation 0 tells requestRender to start
  // no second one.
  if (timerArmed && due >= deadline) return {false, deadline, 0};
  if (timerArmed) ++stats.TimersRearmed;
  timerArmed = true;
  deadline = due;
  ++generation;
  ++stats.TimersArmed;
  if (stats.MaxTimers == 0) stats.MaxTimers = 1;
  return {false, due, generation};
}

void frameSchedulerState::invalidateTimer() {
  if (!timerArmed) return;
  ++generation;
  timerArmed = false;
  deadline = {};
}

bool frameSchedulerState::acceptTick(uint64_t gen) {
  if (gen != generation) {
    ++stats.StaleTicks;
    return false;
  }
  timerArmed = false;
  deadline = {};
  return true;
}

void frameSchedulerState::flushed(nanoseconds cost) {
  dirty = false;
  priority = priorityNone;
  lastRenderCost = cost;
  lastFrame = now();
  ++stats.Frames;
}

void frameSchedulerState::markUrgent() {
  ++stats.Changes;
  dirty = true;
  priority = std::max(priority, priorityImmediate);
}

frameSchedulerState& model::scheduler() {
  if (!frameScheduler) frameScheduler = std::make_shared<frameSchedulerState>();
  return *frameScheduler;
}

ui::Cmd model::requestRender() {
  frameSchedulerState& fs = scheduler();
  UpdatePriority p = priorityNormal;
  for (const auto& it : items) {
    if (it.Kind == itemThinking && !it.Done) {
      p = priorityThinking;
      break;
    }
  }
  ++fs.stats.Changes;
  fs.dirty = true;
  fs.priority = std::max(fs.priority, p);
  // The batch ends with a request of its own.
  if (processingEventBatch) return {};
  const frameDecision d = fs.nextDeadline();
  if (d.renderNow) {
    const base::TimePoint s = fs.now();
    updateViewport();
    fs.flushed(fs.now() - s);
    return {};
  }
  if (d.generation == 0) return {};
  const uint64_t gen = d.generation;
  // The clock is read again after nextDeadline, so the deadline may already have passed; a
  // negative wait becomes zero.
  const nanoseconds wait = std::max(d.deadline - fs.now(), nanoseconds::zero());
  return ui::Tick(
      wait, [gen](base::TimePoint) { return ui::Msg(renderTickMsg{gen}); }, fs.clock);
}

void model::markUrgentRender() {
  scheduler().markUrgent();
}

void model::onRenderTick(const renderTickMsg& tick) {
  frameSchedulerState& fs = scheduler();
  // acceptTick comes first because it also disarms the timer, which must happen even when nothing
  // is dirty.
  if (!fs.acceptTick(tick.generation) || !fs.dirty) return;
  const base::TimePoint s = fs.now();
  updateViewport();
  fs.flushed(fs.now() - s);
}

}  // namespace lumect::tui
