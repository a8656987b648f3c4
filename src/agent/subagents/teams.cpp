/*
 * Runs a team of child sessions, started by one tool call and each working on its own thread,
 * while a registry keeps the state of the tasks. executeTeamTool creates the team, forks a child
 * per task and returns without waiting for them. runTeamTask passes the gate, runs the child and
 * reports through finishTeamTask, which updates the registry, marks the child's record done and
 * emits the end event. The task that settles the team adds a note asking the model to fetch the
 * results. The session's mu_ guards the member table and the registry pointer; the registry has
 * its own lock and hands out copies.
 */
#include "agent/subagents/teams.h"

#include <algorithm>

#include <fmt/format.h>

#include "agent/context/context.h"
#include "agent/own_tools/tool_defs.h"
#include "agent/session/session.h"
#include "agent/subagents/subagent_gate.h"
#include "agent/subagents/subagents.h"
#include "base/quote.h"

namespace lumect::agent {

// --- the registry -------------------------------------------------------------------------------

Team TeamRegistry::Create(const std::string& name, std::vector<TeamTask> tasks, base::Time now) {
  // The counter is raised under the lock, so IDs are unique within the registry: the first team is
  // team-1 and its second task team-1-task-2. An ID or status the caller set on a task is
  // overwritten.
  std::lock_guard lock(mu_);
  Team team{
      .ID = fmt::format("team-{}", ++nextN_), .Name = name, .Status = "created", .CreatedAt = now};
  for (size_t i = 0; i < tasks.size(); ++i) {
    TeamTask task = std::move(tasks[i]);
    task.ID = fmt::format("{}-task-{}", team.ID, i + 1);
    task.Status = "created";
    team.Tasks.push_back(std::move(task));
  }
  // The registry keeps its own copy; the returned team is a snapshot that later updates do not
  // reach.
  teams_[team.ID] = team;
  return team;
}

std::optional<Team> TeamRegistry::Get(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = teams_.find(id);
  if (it == teams_.end()) return std::nullopt;
  return it->second;
}

void TeamRegistry::SetTeamStatus(const std::string& id, const TeamStatus& status) {
  std::lock_guard lock(mu_);
  // An unknown ID is ignored.
  if (auto it = teams_.find(id); it != teams_.end()) it->second.Status = status;
}

std::pair<std::optional<Team>, bool> TeamRegistry::UpdateTask(const std::string& teamID,
                                                              const std::string& taskID,
                                                              const TeamTaskStatus& status,
                                                              const std::string& result,
                                                              const std::string& error) {
  // The returned flag is true only for the call that moves the team from open to settled. With two
  // running tasks, completing the first returns false; failing the second sets the team to failed
  // and returns true. A repeated update then returns false.
  std::lock_guard lock(mu_);
  auto it = teams_.find(teamID);
  if (it == teams_.end()) return {std::nullopt, false};
  Team& team = it->second;
  for (auto& task : team.Tasks) {
    if (task.ID != taskID) continue;
    task.Status = status;
    task.Result = result;
    task.Error = error;
    break;
  }
  auto settled = [](const TeamStatus& s) { return s == "completed" || s == "failed"; };
  // Read before the status changes below, or the transition could not be told from a team settled
  // earlier.
  const bool wasSettled = settled(team.Status);
  // A created task counts as open. Tasks are started one after another, so an early one may finish
  // while later ones still wait for their start, and that must not settle the team.
  const bool open = std::any_of(team.Tasks.begin(), team.Tasks.end(), [](const TeamTask& t) {
    return t.Status == "created" || t.Status == "running";
  });
  if (!open) {
    // One failed task makes the whole team failed, but the results of the others stay stored.
    const bool failed = std::any_of(team.Tasks.begin(), team.Tasks.end(),
                                    [](const TeamTask& t) { return t.Status == "failed"; });
    team.Status = failed ? "failed" : "completed";
  }
  return {team, !wasSettled && settled(team.Status)};
}

std::vector<Team> TeamRegistry::All() const {
  std::lock_guard lock(mu_);
  std::vector<Team> out;
  for (const auto& [id, team] : teams_) out.push_back(team);
  return out;
}

// --- texts --------------------------------------------------------------------------------------

std::string Team::Summary() const {
  // Lists states and errors but not results; those come from formatTeamResult.
  std::string out = fmt::format("Team {} ({}) — {}\nCreated: {}\nTasks ({}):\n", base::Quote(Name),
                                ID, Status, base::FormatRFC3339(CreatedAt), Tasks.size());
  for (const auto& t : Tasks) {
    out += fmt::format("  - [{}] {}: {}", t.Status, t.ID, t.Description);
    if (!t.Error.empty()) out += fmt::format(" (error: {})", t.Error);
    out += "\n";
  }
  return out;
}

// Does not wait for the team: a task still running shows just its heading and status.
std::string formatTeamResult(const Team& team) {
  std::string out =
      fmt::format("Team {} ({}) — {}\n\n", base::Quote(team.Name), team.ID, team.Status);
  for (const auto& t : team.Tasks) {
    out += fmt::format("### {} [{}]\n", t.Description, t.Status);
    if (!t.Error.empty()) out += fmt::format("Error: {}\n", t.Error);
    if (!t.Result.empty()) out += t.Result + "\n";
    out += "\n";
  }
  return out;
}

// --- the layer ----------------------------------------------------------------------------------

std::optional<base::Result<tools::ResultPtr>> TeamLayer::DispatchAgentTool(Session& session,
                                                                           const base::Context& ctx,
                                                                           const ToolCall& call) {
  // An empty optional means the call is not a team tool, which differs from a team tool that
  // failed.
  if (call.Name != "team_create" && call.Name != "team_status" && call.Name != "team_result") {
    return std::nullopt;
  }
  return session.executeTeamTool(ctx, call);
}

// --- the session's side -------------------------------------------------------------------------

std::shared_ptr<TeamRegistry> Session::teamRegistry() {
  // Created on first use under mu_, so concurrent callers get the same registry. Since it takes
  // mu_ itself, finishTeamTask calls it before locking.
  std::lock_guard lock(mu_);
  if (!teamRegistry_) teamRegistry_ = std::make_shared<TeamRegistry>();
  return teamRegistry_;
}

ChildTable Session::TeamMembers() const {
  std::lock_guard lock(mu_);
  return teamMembers_;
}

void Session::stopTeamMembers() {
  // The cancel functions are collected under mu_ and called after it is released, because
  // cancelling can set off work that needs the same lock. The members are only told to stop;
  // nothing here waits for their threads.
  std::vector<base::CancelFunc> cancels;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, rec] : teamMembers_) {
      if (rec->Done()) continue;
      if (auto cancel = rec->Cancel()) cancels.push_back(std::move(cancel));
    }
  }
  for (auto& cancel : cancels) cancel();
}

base::Result<tools::ResultPtr> Session::executeTeamTool(const base::Context&,
                                                        const ToolCall& call) {
  auto registry = teamRegistry();
  // Handled before the depth check, so a session that may not create teams can still ask about
  // one.
  if (call.Name == "team_status" || call.Name == "team_result") {
    auto id = tools::StringArg(call.Args, "team_id");
    if (!id || id->empty()) return base::Failf("team_id is required");
    auto team = registry->Get(*id);
    // An unknown team is an ordinary text answer, while a missing ID is an error.
    if (!team) return tools::TextOf(fmt::format("Team {} not found.", base::Quote(*id)));
    return tools::TextOf(call.Name == "team_status" ? team->Summary() : formatTeamResult(*team));
  }
  if (call.Name != "team_create") return base::Failf("unknown team tool: {}", call.Name);

  if (Depth() >= EffectiveMaxDelegateDepth(MaxDelegateDepth())) {
    return base::Failf("delegate depth limit reached — cannot create team");
  }
  auto name = tools::StringArg(call.Args, "name");
  if (!name || name->empty()) return base::Failf("team name is required");
  const base::Json* list = tools::ArrayArg(call.Args, "tasks");
  if (!list || list->empty()) return base::Failf("at least one task is required");
  std::vector<TeamTask> tasks;
  for (const auto& item : *list) {
    // Bad entries are skipped rather than failing the call, and numbering counts the kept ones: of
    // "x" and one full object, the object becomes task 1. A field that is not a string reads as
    // empty and drops its entry too.
    if (!item.is_object()) continue;
    auto text = [&item](const char* key) -> std::string {
      auto it = item.find(key);
      return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    TeamTask task{.Description = text("description"), .Prompt = text("prompt")};
    if (task.Description.empty() || task.Prompt.empty()) continue;
    tasks.push_back(std::move(task));
  }
  if (tasks.empty()) {
    return base::Failf("no valid tasks provided (each needs description and prompt)");
  }

  Team team = registry->Create(*name, std::move(tasks), base::Time::InLocal(Clock().WallNow()));
  registry->SetTeamStatus(team.ID, "running");
  auto env = Environment();
  const std::string dir = env ? env->WorkingDir() : "";
  auto self = shared_from_this();
  // The loop walks the local snapshot, so members that finish meanwhile change the registry but
  // not what is iterated.
  for (const auto& task : team.Tasks) {
    // Must come before the thread starts, or this update could overwrite the final status of a
    // quick task. The start event is emitted early for the same reason, so that it precedes the
    // end event.
    registry->UpdateTask(team.ID, task.ID, "running", "", "");
    emit(MakeEvent(EventSubAgentStart, SubAgentData{.ID = task.ID, .Task = task.Description}));

    const std::string prompt = fmt::format(
        "You are a sub-agent in team {}. Complete this task thoroughly.\n\n"
        "Working directory: {}\n\n"
        "IMPORTANT: Your LAST message must be a complete, detailed summary of everything you "
        "found or did.\n\n"
        "Task: {}",
        base::Quote(team.ID), dir, task.Prompt);
    // Fork needs the relay before the child exists, so the relay gets an empty cell that is filled
    // once Fork returns.
    auto cell = std::make_shared<ChildCell>();
    auto child = Fork(prompt, task.Prompt, subAgentRelay(self, task.ID, cell));
    cell->Set(child);
    child->setChildTaskName(task.Description);
    // Not derived from this turn; the session stops it with its children, or when a turn of
    // the session is cancelled.
    auto [memberCtx, cancel] = base::WithCancel(base::Context::Background());
    auto record = std::make_shared<ChildInfo>(task.ID, task.Description, task.Prompt,
                                              child->Inbox(), child, cancel, nullptr);
    {
      // Stored before the thread starts, because runTeamTask takes its cancel function from this
      // table and finishTeamTask looks up the record to mark done.
      std::lock_guard lock(mu_);
      teamMembers_[task.ID] = record;
    }
    // Copied for the lambdas, which run after this loop and its team are gone.
    const std::string teamID = team.ID, taskID = task.ID, description = task.Description;
    // Without this a panicking task would stay running and its team would never settle.
    auto onPanic = [self, teamID, taskID, description](const crash::PanicValue& p) {
      self->finishTeamTask(teamID, taskID, description, "failed", "", "panic: " + p.text);
    };
    const bool started = threads_.Go(
        [self, teamID, taskID, description, prompt = task.Prompt, child, memberCtx] {
          self->runTeamTask(teamID, taskID, description, prompt, child, memberCtx);
        },
        onPanic);
    // The thread never ran, so its cleanup and final report are done here. The loop goes on, and
    // each remaining task is settled in its turn.
    if (!started) {
      cancel();
      child->closeLiveRegistry();
      finishTeamTask(teamID, taskID, description, "failed", "", std::string(kSessionClosed));
    }
  }
  return tools::TextOf(fmt::format(
      "Team {} created with ID {} ({} tasks running in parallel).\n"
      "Use team_status(team_id={}) to check progress.\n"
      "Use team_result(team_id={}) to get results when done.",
      base::Quote(*name), team.ID, team.Tasks.size(), base::Quote(team.ID), base::Quote(team.ID)));
}

void Session::runTeamTask(const std::string& teamID, const std::string& taskID,
                          const std::string& description, const std::string&,
                          const std::shared_ptr<Session>& child, const base::Context& ctx) {
  std::shared_ptr<GateHandle> handle;
  base::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    if (auto it = teamMembers_.find(taskID); it != teamMembers_.end()) {
      cancel = it->second->Cancel();
    }
  }
  // On every way out, a panic included.
  struct Leave {
    // References, because handle is still empty when the guard is built and is assigned later; a
    // copy would leave the gate's handle unclosed.
    std::shared_ptr<GateHandle>& handle;
    base::CancelFunc& cancel;
    const std::shared_ptr<Session>& child;
    ~Leave() {
      if (handle) handle->close();
      if (cancel) cancel();
      child->closeLiveRegistry();
    }
  } leave{handle, cancel, child};

  std::weak_ptr<Session> weak = weak_from_this();
  // Holds the parent weakly, so a sink kept by the gate does not keep the session alive. A notice
  // that comes after the session is gone is dropped.
  NoticeSink sink = [weak](Event e) {
    if (auto parent = weak.lock()) parent->emit(std::move(e));
  };
  // Comes before RunSync, so the child does no work until the gate has returned its handle.
  handle = CurrentSubAgentGate()->gate(ctx, taskID, sink);
  child->SetGateSlot(handle);
  SyncRun r = child->RunSync(ctx);
  if (r.err) {
    // Both branches report before the guard above is destroyed, so the end event goes out while
    // the handle is still open.
    finishTeamTask(teamID, taskID, description, "failed", "", r.err->Text());
  } else {
    // Shortened before it is stored, so the registry and the end event hold the same text.
    finishTeamTask(teamID, taskID, description, "completed", TruncateOversizedResult(r.summary),
                   "");
  }
}

void Session::finishTeamTask(const std::string& teamID, const std::string& taskID,
                             const std::string& description, const std::string& status,
                             const std::string& result, const std::string& error) {
  // The registry is updated first, so a model that follows the note below finds this task's result
  // already there.
  auto [team, settled] = teamRegistry()->UpdateTask(teamID, taskID, status, result, error);
  // On failure the summary stays empty and the result carries the error: "timeout" becomes "Error:
  // timeout".
  SubAgentData d{.ID = taskID,
                 .Task = description,
                 .Summary = result,
                 .Result = error.empty() ? result : "Error: " + error,
                 .Error = error};
  // True once per team, so a team of three sends three end events but a single note.
  if (settled && team) {
    d.InjectionText = fmt::format(
        "[Team {} ({}) finished with status {}. Call team_result(team_id={}) to retrieve all "
        "task results, then present a combined summary to the user.]",
        base::Quote(team->Name), team->ID, base::Quote(team->Status), base::Quote(team->ID));
  }
  std::shared_ptr<ChildInfo> record;
  {
    std::lock_guard lock(mu_);
    if (auto it = teamMembers_.find(taskID); it != teamMembers_.end()) record = it->second;
  }
  // Marked done before the event goes out, so a reader reacting to the event finds the record
  // finished. The event is emitted even when no record exists.
  if (record) record->markDone(d.Result);
  emit(MakeEvent(EventSubAgentEnd, std::move(d)));
}

}  // namespace lumect::agent
