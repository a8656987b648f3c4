// The orchestrator keeps a bounded number of task runs going: at start and then at every poll
// interval it lists the "todo" tasks, claims as many as there are free slots (in file order),
// renders each one's prompt and starts its run on a task of its own through a TaskRunner. Progress
// goes out as events on one channel of 256; the orchestrator's own events are dropped when it is
// full, while the runs' log lines wait for room.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "pdash/task.h"
#include "pdash/text_template.h"
#include "pdash/workflow.h"

namespace lumect::pdash {

enum class SlotState { SlotRunning = 0, SlotSucceeded = 2, SlotFailed = 3 };

struct RunSlot {
  ::lumect::pdash::Task Task;
  std::string WorktreePath;
  std::function<void()> Cancel;
  base::TimePoint StartedAt{};
  base::TimePoint FinishedAt{};  // the zero time point while running
  std::vector<std::string> Log;
  int64_t TokensUsed = 0;
  double CostUSD = 0;
  SlotState State = SlotState::SlotRunning;
  std::string Error;

  bool Finished() const { return FinishedAt != base::TimePoint{}; }
  // FinishedAt − StartedAt once finished, else the time since StartedAt on the given clock.
  std::chrono::nanoseconds Duration(const base::Clock& clock) const;
};

enum class OrchestratorEventType {
  EventTaskClaimed = 0,
  EventTaskStarted = 1,
  EventTaskLog = 2,
  EventTaskDone = 3,
  EventTaskFailed = 4,
  EventStateChanged = 6,
};

struct OrchestratorEvent {
  OrchestratorEventType Type = OrchestratorEventType::EventStateChanged;
  std::string TaskID;
  // The claimed task, a log line or an error text, or nothing.
  std::variant<std::monostate, Task, std::string> Data;
};

using EventChannel = base::Channel<OrchestratorEvent>;
inline constexpr size_t kEventChannelSize = 256;

struct Metrics {
  int TotalTasks = 0;
  std::map<TaskState, int> ByState;
  int ActiveSlots = 0;
  int MaxSlots = 0;
  int64_t TotalTokens = 0;
  double TotalCostUSD = 0;
  double SuccessRate = 0;
};

class TaskRunner {
 public:
  virtual ~TaskRunner() = default;
  // Runs one task; no error means the run succeeded. Log lines go to events as EventTaskLog,
  // sent with a wait for room.
  virtual base::Status Run(const base::Context& ctx, const Task& task, const std::string& prompt,
                           EventChannel& events) = 0;
};

struct OrchestratorOptions {
  Config cfg;
  std::shared_ptr<Tracker> tracker;
  std::shared_ptr<const tmpl::Template> promptTmpl;
  std::string repoDir;
  std::shared_ptr<EventChannel> events;  // made with room for kEventChannelSize when left out
  std::shared_ptr<TaskRunner> runner;
  base::Clock* clock = nullptr;  // the real clock when left out
};

class Orchestrator : public std::enable_shared_from_this<Orchestrator> {
 public:
  static std::shared_ptr<Orchestrator> New(OrchestratorOptions options);

  // The poll loop; returns the context's error once it ends.
  base::Status Run(const base::Context& ctx);
  EventChannel& Events() { return *events_; }
  const std::shared_ptr<EventChannel>& EventsPtr() const { return events_; }
  std::map<std::string, RunSlot> Slots() const;
  // The finished and the running slots; a running slot wins over a finished one of its id.
  std::map<std::string, RunSlot> AllSlots() const;
  pdash::Metrics Metrics() const;
  // Stops a running task's run; does nothing for a task that is not running.
  void CancelTask(const std::string& id);
  // Makes a finished task claimable again: it leaves the finished runs and becomes "todo".
  base::Status RetryTask(const base::Context& ctx, const std::string& id);
  // Replaces the runner; only before Run.
  void SetRunner(std::shared_ptr<TaskRunner> runner);
  // Waits until no run is under way (for a front end that ends after the loop).
  void WaitForRuns() const;

  const Config& Cfg() const { return cfg_; }
  base::Clock& GetClock() const { return *clock_; }
  const std::string& RepoDir() const { return repoDir_; }

 private:
  explicit Orchestrator(OrchestratorOptions options);

  base::Status poll(const base::Context& ctx);
  void runSlot(const base::Context& runCtx, const std::string& prompt, const Task& task);
  // Records a run that ended before its runner was called, or after it returned.
  void finish(const Task& task, const std::string& error);
  void emit(OrchestratorEventType type, const std::string& taskId,
            std::variant<std::monostate, Task, std::string> data = {});

  const Config cfg_;
  const std::shared_ptr<Tracker> tracker_;
  const std::shared_ptr<const tmpl::Template> promptTmpl_;
  const std::string repoDir_;
  base::Clock* clock_;
  std::shared_ptr<EventChannel> events_;
  std::shared_ptr<TaskRunner> runner_;

  mutable std::mutex mu_;
  mutable std::condition_variable idle_;
  std::map<std::string, RunSlot> slots_;
  std::map<std::string, RunSlot> done_;
};

}  // namespace lumect::pdash
