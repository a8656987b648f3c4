/*
 * Moves tasks from the tracker through two maps guarded by mu_: poll puts a claimed task into
 * slots_ and starts its run on a thread of its own, finish moves it to done_, and RetryTask takes
 * it out of there. An id found in either map is not claimed again, whatever the tracker says.
 * Tracker calls, events and cancel functions run with mu_ released, so a slow or re-entrant one
 * does not block readers such as Slots and Metrics. Polling stops with the context given to Run,
 * and the run contexts derive from it, so they end too.
 */
#include "pdash/orchestrator.h"

#include "base/log.h"
#include "crash/crash.h"

namespace lumect::pdash {

// The clock must be the one that stamped StartedAt, which is the orchestrator's own; the
// difference means nothing across two clocks.
std::chrono::nanoseconds RunSlot::Duration(const base::Clock& clock) const {
  if (Finished()) return FinishedAt - StartedAt;
  return clock.Now() - StartedAt;
}

// The constructor is private, so make_shared cannot reach it. The object must be owned by a
// shared_ptr because poll calls shared_from_this.
std::shared_ptr<Orchestrator> Orchestrator::New(OrchestratorOptions options) {
  return std::shared_ptr<Orchestrator>(new Orchestrator(std::move(options)));
}

// The clock is borrowed, not owned, and must outlive the orchestrator and its runs.
Orchestrator::Orchestrator(OrchestratorOptions options)
    : cfg_(std::move(options.cfg)),
      tracker_(std::move(options.tracker)),
      promptTmpl_(std::move(options.promptTmpl)),
      repoDir_(std::move(options.repoDir)),
      clock_(options.clock ? options.clock : &base::RealClock()),
      events_(options.events ? std::move(options.events)
                             : std::make_shared<EventChannel>(kEventChannelSize)),
      runner_(std::move(options.runner)) {}

// Run threads read runner_ without a lock, which is why it may not change once Run has begun.
void Orchestrator::SetRunner(std::shared_ptr<TaskRunner> runner) {
  runner_ = std::move(runner);
}

base::Status Orchestrator::Run(const base::Context& ctx) {
  // Checked before the first poll, so no task is claimed that nothing could run.
  if (!runner_) return base::Failf("no task runner configured");
  if (auto st = poll(ctx); !st) base::LogWarn("initial poll failed", {{"error", st.error()}});
  // A ticker holds one tick: the ticks that fall due during a slow poll collapse into one, and
  // the next poll then follows at once.
  auto ticker = clock_->NewTicker(cfg_.Orchestrator.PollInterval);
  for (;;) {
    auto ready = base::Select(ctx, ticker->C());
    if (!ready) break;
    // Waking up is not proof of a tick; without one the loop goes back to waiting.
    if (!ticker->C().TryRecv()) continue;
    if (auto st = poll(ctx); !st) base::LogWarn("poll failed", {{"error", st.error()}});
  }
  ticker->Stop();
  if (auto err = ctx.Err()) return base::Fail(std::move(*err));
  return base::Fail(base::CanceledError());
}

void Orchestrator::emit(OrchestratorEventType type, const std::string& taskId,
                        std::variant<std::monostate, Task, std::string> data) {
  // Never waits: a front end that does not keep up loses these, not the runs.
  (void)events_->TrySend(OrchestratorEvent{type, taskId, std::move(data)});
}

base::Status Orchestrator::poll(const base::Context& ctx) {
  const std::vector<TaskState> todo{TaskState(kStateTodo)};
  LUMECT_TRY_ASSIGN(auto tasks, tracker_->ListTasks(ctx, &todo));
  int free;
  {
    // Counted once per poll: with a limit of 3 and one run under way, free is 2. A run that ends
    // during this poll makes room only for the next one.
    std::lock_guard lk(mu_);
    free = cfg_.Orchestrator.MaxConcurrent - static_cast<int>(slots_.size());
  }
  for (auto& task : tasks) {
    if (free <= 0) break;
    {
      std::lock_guard lk(mu_);
      if (slots_.contains(task.ID) || done_.contains(task.ID)) continue;
    }
    // A failed claim leaves free as it was, so the next task in the list gets the slot.
    if (auto st = tracker_->ClaimTask(ctx, task.ID); !st) {
      base::LogWarn("failed to claim task", {{"task_id", task.ID}, {"error", st.error()}});
      continue;
    }
    // Set before the event and the prompt are made, so both show the task as claimed.
    task.State = TaskState(kStateClaimed);
    emit(OrchestratorEventType::EventTaskClaimed, task.ID, task);
    auto prompt = RenderPrompt(*promptTmpl_, task, 0);
    if (!prompt) {
      // Left "claimed", no poll would list the task again and nothing would show why; it fails
      // like a run, so the user sees the error and can retry it after fixing the template.
      base::LogWarn("failed to render prompt", {{"task_id", task.ID}, {"error", prompt.error()}});
      {
        std::lock_guard lk(mu_);
        RunSlot slot;
        slot.Task = task;
        slot.StartedAt = clock_->Now();
        // Equal times mark the slot as finished with a duration of zero. It goes straight to
        // done_, where finish finds it and fills in the state and the error, and it uses up no
        // free slot.
        slot.FinishedAt = slot.StartedAt;
        done_[task.ID] = std::move(slot);
      }
      finish(task, prompt.error().Text());
      continue;
    }
    auto [runCtx, cancel] = base::WithCancel(ctx);
    {
      std::lock_guard lk(mu_);
      RunSlot slot;
      slot.Task = task;
      slot.StartedAt = clock_->Now();
      slot.State = SlotState::SlotRunning;
      slot.Cancel = cancel;
      // The slot is stored and the started event sent before the thread exists; a run that ends at
      // once then finds its slot, and its end event follows its start event.
      slots_[task.ID] = std::move(slot);
    }
    emit(OrchestratorEventType::EventTaskStarted, task.ID);
    // The closures hold the orchestrator through self and their own copies of the task, so a run
    // can outlast both this poll and the owner's pointer.
    crash::SafeGo([self = shared_from_this(), runCtx = runCtx, prompt = std::move(*prompt),
                   task] { self->runSlot(runCtx, prompt, task); },
                  [self = shared_from_this(), task](const crash::PanicValue& p) {
                    // A runner that panicked still ends its slot, so the task does not stay
                    // running.
                    self->finish(task, fmt::format("runner panic: {}", p.text));
                  });
    --free;
  }
  return base::Ok();
}

void Orchestrator::runSlot(const base::Context& runCtx, const std::string& prompt,
                           const Task& task) {
  (void)tracker_->UpdateTask(runCtx, task.ID, TaskState(kStateInProgress));
  // A cancelled run comes back as an error here and is therefore recorded as failed.
  auto st = runner_->Run(runCtx, task, prompt, *events_);
  finish(task, st ? std::string() : st.error().Text());
}

void Orchestrator::finish(const Task& task, const std::string& error) {
  // Success and failure are told apart by the text alone: empty means success.
  bool failed = !error.empty();
  std::function<void()> cancel;
  {
    std::lock_guard lk(mu_);
    RunSlot slot;
    if (auto it = slots_.find(task.ID); it != slots_.end()) {
      // Both maps change under one lock, so a reader never finds the task missing from both.
      slot = std::move(it->second);
      slots_.erase(it);
      slot.FinishedAt = clock_->Now();
    } else if (auto d = done_.find(task.ID); d != done_.end()) {
      slot = std::move(d->second);
    } else {
      return;  // finished already
    }
    slot.State = failed ? SlotState::SlotFailed : SlotState::SlotSucceeded;
    slot.Error = error;
    slot.Task.State = TaskState(failed ? kStateFailed : kStateDone);
    cancel = slot.Cancel;
    done_[task.ID] = std::move(slot);
  }
  idle_.notify_all();
  // Releases the run context and whatever the runner left running under it.
  if (cancel) cancel();
  // The run context may be cancelled by now; the tracker does not consult it.
  (void)tracker_->UpdateTask(base::Context::Background(), task.ID,
                             TaskState(failed ? kStateFailed : kStateDone));
  if (failed) {
    emit(OrchestratorEventType::EventTaskFailed, task.ID, error);
  } else {
    emit(OrchestratorEventType::EventTaskDone, task.ID);
  }
  emit(OrchestratorEventType::EventStateChanged, "");
}

std::map<std::string, RunSlot> Orchestrator::Slots() const {
  std::lock_guard lk(mu_);
  return slots_;
}

std::map<std::string, RunSlot> Orchestrator::AllSlots() const {
  std::lock_guard lk(mu_);
  std::map<std::string, RunSlot> out = done_;
  for (const auto& [id, slot] : slots_) out[id] = slot;
  return out;
}

Metrics Orchestrator::Metrics() const {
  std::lock_guard lk(mu_);
  // Qualified because inside the class the plain name Metrics means this method.
  pdash::Metrics m;
  int succeeded = 0;
  for (const auto* map : {&done_, &slots_}) {
    for (const auto& [id, slot] : *map) {
      // Counts the slot's own copy of the task, which stays "claimed" during the run even after
      // the tracker says "in_progress".
      ++m.ByState[slot.Task.State];
      ++m.TotalTasks;
      m.TotalTokens += slot.TokensUsed;
      m.TotalCostUSD += slot.CostUSD;
    }
  }
  for (const auto& [id, slot] : done_)
    if (slot.State == SlotState::SlotSucceeded) ++succeeded;
  m.ActiveSlots = static_cast<int>(slots_.size());
  m.MaxSlots = cfg_.Orchestrator.MaxConcurrent;
  // Running tasks do not count: one success, one failure and one run under way give 0.5.
  m.SuccessRate =
      done_.empty() ? 0.0 : static_cast<double>(succeeded) / static_cast<double>(done_.size());
  return m;
}

// Only asks the run to stop. The slot stays in slots_ until the runner returns and finish records
// the result.
void Orchestrator::CancelTask(const std::string& id) {
  std::function<void()> cancel;
  {
    std::lock_guard lk(mu_);
    auto it = slots_.find(id);
    if (it == slots_.end()) return;
    cancel = it->second.Cancel;
  }
  if (cancel) cancel();
}

base::Status Orchestrator::RetryTask(const base::Context& ctx, const std::string& id) {
  {
    std::lock_guard lk(mu_);
    done_.erase(id);
  }
  return tracker_->UpdateTask(ctx, id, TaskState(kStateTodo));
}

// Call it once the poll loop has ended; a loop still going could start another run right after
// this returns.
void Orchestrator::WaitForRuns() const {
  std::unique_lock lk(mu_);
  idle_.wait(lk, [&] { return slots_.empty(); });
}

}  // namespace lumect::pdash
