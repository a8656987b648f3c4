/*
 * Runs tool calls as background jobs and lets the model ask for their state and output. Launch
 * enters a job in a table under a lock and starts it; the worker runs without the lock and takes
 * it again only to store the outcome. Readers get copies of the records, so a job can finish while
 * its copy is being formatted. LaunchBackgroundShell builds the work for a shell command around
 * its own environment, and ExecuteBackgroundTool answers the model's tools by name. CollectDone
 * and a completed WaitAll remove what they return, while Get and List leave the table alone.
 */
#include "agent/session/background.h"

#include <cxxabi.h>

#include <algorithm>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "agent/own_tools/duration_text.h"
#include "agent/session/gate_slot.h"
#include "agent/session/task_group.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "crash/crash.h"
#include "tools/environment.h"
#include "tools/shell_tool.h"

namespace lumect::agent {

namespace {

constexpr auto kWaitPoll = std::chrono::milliseconds(50);
constexpr size_t kMaxCommandShown = 60;
// 57 bytes plus the three dots make 60, so a shortened command is no longer than the longest one
// shown whole: 61 ASCII bytes become 60.
constexpr size_t kCommandCut = 57;

// Drops what is below a millisecond: 1,999,999 ns becomes 1 ms, returned as 1,000,000 ns.
std::chrono::nanoseconds ElapsedMillis(base::TimePoint start, base::TimePoint now) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - start);
}

std::string StateOf(const BackgroundTask& job) {
  if (!job.Done) return "running";
  return job.Error.empty() ? "completed" : "failed";
}

// The command for the status line. The cut lands on a character boundary so that the line stays
// valid UTF-8; for ASCII that is exactly 57 bytes.
std::string ShownCommand(const tools::Args& args) {
  std::string command = tools::StringArg(args, "command").value_or("");
  if (command.size() <= kMaxCommandShown) return command;
  return std::string(base::TruncateUTF8(command, kCommandCut)) + "...";
}

// The line the shell tool records for the call: the one a "rerun" names, else the command.
std::optional<std::string> RecordedLine(const tools::LocalEnvironment& env,
                                        const tools::Args& args) {
  std::string rerun = tools::StringArg(args, "rerun").value_or("");
  if (rerun.empty()) {
    auto command = tools::StringArg(args, "command");
    if (!command || command->empty()) return std::nullopt;
    return command;
  }
  // At most 18 digits and nothing else, so std::stoll below can neither overflow (its limit has 19
  // digits) nor meet text it cannot read.
  if (rerun.size() > 18 ||
      !std::all_of(rerun.begin(), rerun.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return env.LookupCommand(std::stoll(rerun));
}

}  // namespace

BackgroundManager::BackgroundManager() : BackgroundManager(base::RealClock()) {}

BackgroundManager::BackgroundManager(base::Clock& clock)
    : clock_(&clock), state_(std::make_shared<State>()) {}

// Call this before the first Launch, as the fields are written without a lock. The group is held
// by plain pointer and must outlive its use here; without one, Launch starts jobs on their own.
void BackgroundManager::SetTaskGroup(TaskGroup* group, base::Context jobContext) {
  group_ = group;
  jobContext_ = std::move(jobContext);
}

std::shared_ptr<BackgroundManager> NewBackgroundManager() {
  return std::make_shared<BackgroundManager>();
}

std::string BackgroundManager::Launch(std::string toolName, tools::Args args,
                                      BackgroundRunFunc fn) {
  auto job = std::make_shared<BackgroundTask>();
  {
    std::lock_guard lock(state_->mu);
    // Raised before use, so the first job is bg_1. The count never goes down, so the ID of a
    // removed job is not given out again.
    std::int64_t number = ++state_->launched;
    job->ID = fmt::format("bg_{}", number);
    job->ToolName = std::move(toolName);
    job->Args = std::move(args);
    job->StartedAt = Clock().Now();
    state_->jobs.emplace(number, job);
  }
  std::string id = job->ID;
  // The task holds the state, not the manager, so a session may go before its jobs end.
  auto task = [state = state_, job, fn = std::move(fn)] {
    auto outcome = fn();
    // Taken only after fn has returned, so a long job does not block status calls. Done and the
    // outcome are set under one lock, so whoever sees Done also sees the final Result or Error.
    std::lock_guard lock(state->mu);
    job->Done = true;
    if (!outcome) {
      job->Error = outcome.error().Text();
    } else if (*outcome) {
      job->Result = (*outcome)->String();
    }
  };
  // Without this, a job that threw would stay "running" and WaitAll would poll until its context
  // ended.
  auto onPanic = [state = state_, job](const crash::PanicValue& p) {
    std::lock_guard lock(state->mu);
    job->Done = true;
    job->Error = fmt::format("internal error: {}", p.text);
  };
  if (group_ == nullptr) {
    crash::SafeGo(std::move(task), std::move(onPanic));
  } else if (!group_->Go(std::move(task), std::move(onPanic))) {
    // The group refused the job, so it will never run. It stays in the table as failed, and the
    // returned ID still leads to an explanation.
    std::lock_guard lock(state_->mu);
    job->Done = true;
    job->Error = std::string(kJobNotStarted);
  }
  return id;
}

std::optional<BackgroundTask> BackgroundManager::Get(std::string_view id) const {
  std::lock_guard lock(state_->mu);
  for (const auto& [number, job] : state_->jobs) {
    if (job->ID == id) return *job;
  }
  return std::nullopt;
}

std::vector<BackgroundTask> BackgroundManager::List() const {
  std::lock_guard lock(state_->mu);
  std::vector<BackgroundTask> out;
  out.reserve(state_->jobs.size());
  for (const auto& [number, job] : state_->jobs) out.push_back(*job);
  return out;
}

std::vector<BackgroundTask> BackgroundManager::CollectDone() {
  std::lock_guard lock(state_->mu);
  std::vector<BackgroundTask> out;
  for (auto it = state_->jobs.begin(); it != state_->jobs.end();) {
    if (it->second->Done) {
      out.push_back(*it->second);
      // erase returns the next entry, so the loop must not step forward again here.
      it = state_->jobs.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

std::vector<BackgroundTask> BackgroundManager::WaitAll(const base::Context& ctx) {
  while (!ctx.IsDone()) {
    {
      std::lock_guard lock(state_->mu);
      // An empty table leaves this true, so with no jobs the wait returns an empty list at once.
      bool allDone = true;
      for (const auto& [number, job] : state_->jobs) allDone = allDone && job->Done;
      if (allDone) {
        std::vector<BackgroundTask> out;
        out.reserve(state_->jobs.size());
        for (const auto& [number, job] : state_->jobs) out.push_back(*job);
        // Emptied under the same lock as the check, so a job launched in between cannot be lost.
        // The results are handed out once; Get no longer finds these jobs.
        state_->jobs.clear();
        return out;
      }
    }
    // Never sleeps with the lock held; an ended context cuts the pause short.
    (void)Clock().Sleep(ctx, kWaitPoll);
  }
  // The context ended first: the list may include running jobs, and the table keeps them all for a
  // later call.
  return List();
}

std::string FormatTaskList(const std::vector<BackgroundTask>& jobs, base::TimePoint now) {
  if (jobs.empty()) return "No background tasks.";
  std::string out;
  for (const auto& job : jobs) {
    out += fmt::format("- {} [{}] {} ({})\n", job.ID, StateOf(job), ShownCommand(job.Args),
                       FormatDurationText(ElapsedMillis(job.StartedAt, now)));
  }
  return out;
}

std::string FormatTaskResults(const std::vector<BackgroundTask>& jobs) {
  if (jobs.empty()) return "No background tasks completed.";
  std::string out;
  for (const auto& job : jobs) {
    out += fmt::format("=== {} ({}) ===\n", job.ID, job.ToolName);
    if (!job.Error.empty()) {
      out += fmt::format("ERROR: {}\n", job.Error);
    } else {
      out += job.Result;
      out += "\n";
    }
    out += "\n";
  }
  return out;
}

bool IsBackgroundShellCall(std::string_view toolName, const tools::Args& args) {
  return toolName == "shell" && tools::BoolArg(args, "run_in_background").value_or(false);
}

std::string LaunchBackgroundShell(BackgroundManager& manager, std::shared_ptr<tools::Tool> shell,
                                  std::shared_ptr<tools::Environment> env, tools::Args args,
                                  std::function<void()> afterRun, bool readOnly) {
  // The job gets its own copy of a local environment: the shell tool writes the folder of the
  // environment it runs in, and the turn's tools read and write the original at the same time.
  std::shared_ptr<tools::LocalEnvironment> copy;
  // Only a local environment is copied; any other kind is shared with the turn as it is.
  if (auto* local = dynamic_cast<tools::LocalEnvironment*>(env.get())) {
    copy = local->Clone();
    // Both histories go on from the same number, so the line the job records under its next
    // number is recorded under the same number here too: the job's cmd_id can be rerun later.
    if (auto line = RecordedLine(*local, args)) local->RecordCommand(std::move(*line));
    env = copy;
  }
  // The job's record and the run each need the arguments, and Launch takes its own by move.
  tools::Args runArgs = args;
  // The run uses the manager's job context rather than the turn's, so it depends on that context
  // for cancellation. A read-only call marks the context accordingly.
  BackgroundRunFunc run = [shell = std::move(shell), env = std::move(env), copy,
                           runArgs = std::move(runArgs), afterRun = std::move(afterRun),
                           ctx = readOnly ? tools::WithReadOnlyCall(manager.JobContext())
                                          : manager.JobContext()] {
    // The copy's shells must end before the copy does (they are keyed by its address), and the
    // invalidation runs whatever Run did.
    auto cleanUp = [&] {
      if (copy) {
        if (auto* shellTool = dynamic_cast<tools::ShellTool*>(shell.get())) {
          shellTool->CloseEnvironment(*copy);
        }
      }
      if (afterRun) afterRun();
    };
    base::Result<tools::ResultPtr> outcome;
    // Kept until the clean-up is over, then thrown again so that Launch's panic handler marks the
    // job as failed.
    std::exception_ptr panic;
    try {
      outcome = shell->Run(ctx, *env, runArgs);
    } catch (abi::__forced_unwind&) {
      // Thread cancellation unwinds with this exception under glibc, and the process is aborted if
      // it is swallowed. So it cleans up here and throws on at once instead of being stored.
      cleanUp();
      throw;
    } catch (...) {
      panic = std::current_exception();
    }
    cleanUp();
    if (panic) std::rethrow_exception(panic);
    return outcome;
  };
  std::string id = manager.Launch("shell", std::move(args), std::move(run));
  return fmt::format(
      "Command launched in background (task ID: {}). Use bg_task_status to check progress or "
      "bg_task_result to get output.",
      id);
}

std::string BgTaskStatus(const BackgroundManager& manager) {
  return FormatTaskList(manager.List(), manager.Clock().Now());
}

std::string BgTaskResult(const BackgroundManager& manager, const tools::Args& args) {
  // Problems come back as plain text for the model to read. A finished job stays in the table, so
  // its result can be asked for again.
  auto id = tools::StringArg(args, "task_id");
  if (!id || id->empty()) return "task_id is required";
  auto job = manager.Get(*id);
  if (!job) return fmt::format("No background task found with ID {}", base::Quote(*id));
  if (!job->Done) {
    return fmt::format("Task {} is still running ({} elapsed)", job->ID,
                       FormatDurationText(ElapsedMillis(job->StartedAt, manager.Clock().Now())));
  }
  if (!job->Error.empty()) return fmt::format("Task {} failed: {}", job->ID, job->Error);
  return job->Result;
}

base::Result<std::string> BgWaitAll(const base::Context& ctx, BackgroundManager& manager,
                                    GateSlot* slot) {
  // Gives the gate slot up during the wait, so that others can use it, and remembers having done
  // so, because only a slot that was lent may be taken back.
  bool lent = false;
  if (slot != nullptr && slot->Held()) {
    slot->Yield();
    lent = true;
  }
  auto jobs = manager.WaitAll(ctx);
  if (lent) {
    if (auto st = slot->Reacquire(ctx); !st) return base::Fail(st.error());
  }
  return FormatTaskResults(jobs);
}

std::optional<base::Result<std::string>> ExecuteBackgroundTool(const base::Context& ctx,
                                                               BackgroundManager& manager,
                                                               GateSlot* slot,
                                                               std::string_view name,
                                                               const tools::Args& args) {
  if (name == "bg_wait_all") return BgWaitAll(ctx, manager, slot);
  if (name == "bg_task_result") return BgTaskResult(manager, args);
  if (name == "bg_task_status") return BgTaskStatus(manager);
  // No value means the name is not one of these tools, which differs from a tool that ran and
  // failed.
  return std::nullopt;
}

}  // namespace lumect::agent
