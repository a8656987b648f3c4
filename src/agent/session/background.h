// Background tool jobs: the model starts a shell command with run_in_background, goes on working,
// and later asks for the job's state or result, or waits for all of its jobs. Each session keeps
// one BackgroundManager; its jobs live in memory for the session's life and are never cancelled
// by the end of a turn.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "tools/tool.h"

namespace lumect::agent {

class GateSlot;
class TaskGroup;

// One job. The fields change only under the manager's lock; read them through the manager's
// copies (Get, List, ...) or after the job is done.
struct BackgroundTask {
  std::string ID;  // "bg_%d"
  std::string ToolName;
  tools::Args Args;  // kept for display
  base::TimePoint StartedAt;
  bool Done = false;
  std::string Result;  // the result's text, when it finished without error
  std::string Error;   // the error text, when it failed
};
using BackgroundTaskPtr = std::shared_ptr<BackgroundTask>;

// What a job runs: a tool result (null stands for no result) or an error.
using BackgroundRunFunc = std::function<base::Result<tools::ResultPtr>()>;

// Thread-safe. Jobs keep the manager's state alive, so the manager may go before its jobs end.
class BackgroundManager {
 public:
  // Job times come from the clock (the real one by default); it must outlive every job.
  BackgroundManager();
  explicit BackgroundManager(base::Clock& clock);

  // Records a new job and starts fn on a guarded task of its own; returns the id at once.
  std::string Launch(std::string toolName, tools::Args args, BackgroundRunFunc fn);

  // Snapshots: the lists hand out copies of the jobs as they are now, in launch order.
  std::optional<BackgroundTask> Get(std::string_view id) const;
  std::vector<BackgroundTask> List() const;
  // The finished jobs, which leave the table.
  std::vector<BackgroundTask> CollectDone();
  // Polls every 50 ms until every job is done, then empties the table and returns them all (at
  // once for an empty table). When ctx ends first: every job as it is, and they stay.
  std::vector<BackgroundTask> WaitAll(const base::Context& ctx);

  base::Clock& Clock() const { return *clock_.load(); }
  // For a session whose clock is set after it was made; before the first job.
  void SetClock(base::Clock& clock) { clock_.store(&clock); }

  // Jobs then run as tasks of the group, and their work stops when jobContext ends (the session
  // closing). Set once, before the first job; the group must outlive the manager's launches.
  // Without a group jobs run on threads the process owns (crash::SafeGo) under a context that
  // never ends.
  void SetTaskGroup(TaskGroup* group, base::Context jobContext);
  // The context a job's work runs under.
  base::Context JobContext() const { return jobContext_; }

 private:
  struct State {
    mutable std::mutex mu;
    std::map<std::int64_t, BackgroundTaskPtr> jobs;  // by number: launch order
    std::int64_t launched = 0;
  };

  std::atomic<base::Clock*> clock_;
  std::shared_ptr<State> state_;
  TaskGroup* group_ = nullptr;
  base::Context jobContext_;
};

std::shared_ptr<BackgroundManager> NewBackgroundManager();

// "No background tasks." or one line per job: "- bg_1 [running] make test (1.2s)\n".
std::string FormatTaskList(const std::vector<BackgroundTask>& jobs, base::TimePoint now);
// "No background tasks completed." or per job the header, the result or "ERROR: ...", a blank
// line.
std::string FormatTaskResults(const std::vector<BackgroundTask>& jobs);

// The error of a job launched after its session was closed.
inline constexpr std::string_view kJobNotStarted = "not started: the session is closed";

// A shell call that asks to run in the background: the tool "shell" with "run_in_background"
// set to the boolean true (the text "true" does not count).
bool IsBackgroundShellCall(std::string_view toolName, const tools::Args& args);

// Launches a shell call as a job and returns the text for the model. The caller has already
// asked for approval and checked that the tool did not change. The job runs the tool's Run on a
// context of its own, so ending the turn does not stop it, then calls afterRun (the post-tool
// invalidation), also when Run failed. The job's context is the manager's JobContext.
//
// A local environment is not shared with the job: the job works on a copy taken now, with a
// shell session of its own that it ends afterwards. The turn's own tools go on changing the
// original (a cd, a worktree switch, the read set) while the job runs, and neither sees the
// other's changes nor waits on the other's shell. The job's command line is entered in the
// original's history under the number the job reports, so it can be rerun. A "session_id" names
// a shell of the original and is unknown to the job.
std::string LaunchBackgroundShell(BackgroundManager& manager, std::shared_ptr<tools::Tool> shell,
                                  std::shared_ptr<tools::Environment> env, tools::Args args,
                                  std::function<void()> afterRun = {}, bool readOnly = false);

// bg_task_status: the job list.
std::string BgTaskStatus(const BackgroundManager& manager);
// bg_task_result: the text for "task_id" (the job stays in the table).
std::string BgTaskResult(const BackgroundManager& manager, const tools::Args& args);
// bg_wait_all: lends the session's gate slot (may be null) back while it waits with the turn's
// context; a failure to take it again fails the call.
base::Result<std::string> BgWaitAll(const base::Context& ctx, BackgroundManager& manager,
                                    GateSlot* slot);

// The three bg_ tools by name; nullopt for any other name.
std::optional<base::Result<std::string>> ExecuteBackgroundTool(const base::Context& ctx,
                                                               BackgroundManager& manager,
                                                               GateSlot* slot,
                                                               std::string_view name,
                                                               const tools::Args& args);

}  // namespace lumect::agent
