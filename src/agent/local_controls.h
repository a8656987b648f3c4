// What a front end may do, beyond AgentSession, with a session that runs in its own process: its
// provider, settings and callbacks, the scheduler of recurring prompts, and its delegated children.
// The local Session implements it; a session in another process has none of it, so a front end
// holds it only beside an AgentSession that may be remote.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent_session.h"
#include "agent/records.h"
#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "provider/config.h"
#include "provider/message.h"
#include "provider/provider.h"
#include "tools/environment.h"
#include "tools/registry.h"

namespace lumect::session {
struct Session;
}

namespace lumect::agent {

class CronSchedulerInterface;

class LocalControls : public AgentSession {
 public:
  // --- provider -----------------------------------------------------------------------------
  virtual void SetProviderConfig(provider::Config cfg) = 0;
  virtual provider::Config ProviderConfig() const = 0;
  // Replaces provider and settings, empties the cached tool list, then emits EventModelChanged.
  virtual void SetProvider(std::shared_ptr<provider::Provider> prov, provider::Config cfg) = 0;
  // The same without the event.
  virtual void ReconfigureProvider(std::shared_ptr<provider::Provider> prov,
                                   provider::Config cfg) = 0;
  virtual std::shared_ptr<provider::Provider> CurrentProvider() const = 0;

  // --- modes and state --------------------------------------------------------------------
  virtual bool PlanMode() const = 0;
  virtual bool ExploreMode() const = 0;
  // A snapshot for remote clients and the stored record.
  virtual agent::RemoteMetadata RemoteMetadata() const = 0;
  // Whether a turn runs: from the entry point's call until just before its turn-done event.
  virtual bool TurnRunning() const = 0;
  // The folder a worktree was entered from; empty outside one.
  virtual std::string OriginalDir() const = 0;
  // Restores a stored conversation (nothing when absent).
  virtual void ApplyPersistedSession(const session::Session* stored) = 0;

  // Appends a user message without starting a turn, and starts a new interaction for the
  // response metrics.
  virtual void InjectUserContext(std::string text) = 0;
  // Compact, handing the summary back to the caller as well.
  virtual std::optional<base::Error> CompactReportingSummary(const base::Context& ctx,
                                                             const std::vector<std::string>& focus,
                                                             std::string* summaryOut) = 0;

  // --- what the session works with ------------------------------------------------------------
  virtual std::shared_ptr<tools::Registry> Registry() const = 0;
  virtual std::shared_ptr<tools::Environment> Environment() const = 0;
  // The session's own environment and those of its sub-agents and team members, at every depth.
  virtual std::vector<std::shared_ptr<tools::Environment>> TreeEnvironments() const = 0;

  // --- identity, settings and callbacks -------------------------------------------------------
  virtual void SetSessionID(std::string id) = 0;
  virtual std::string SessionID() const = 0;
  virtual SessionSettings Settings() const = 0;
  // Changes the settings in place under the session's lock (fn must not call into the session).
  virtual void UpdateSettings(const std::function<void(SessionSettings&)>& fn) = 0;
  virtual void SetMaxDelegateDepth(int depth) = 0;
  virtual int MaxDelegateDepth() const = 0;
  virtual void SetSubagentProfiles(std::map<std::string, config::SubagentProfile> profiles) = 0;
  // Sorted; empty without profiles.
  virtual std::vector<std::string> SubagentProfileNames() const = 0;
  // Takes effect from the next rebuild of the tool list.
  virtual void SetCronScheduler(std::shared_ptr<CronSchedulerInterface> scheduler) = 0;
  virtual std::shared_ptr<CronSchedulerInterface> CronScheduler() const = 0;
  // The save hooks: every change of what a front end saves, and the durable save at checkpoints.
  virtual void SetOnMessagesChanged(MessagesChangedFunc fn) = 0;
  virtual void SetOnCheckpoint(CheckpointFunc fn) = 0;
  virtual void SetOnCompacted(CompactedFunc fn) = 0;
  // Asked at every steering point: true when the front end has just injected new input.
  virtual void SetSteeringBoundary(SteeringBoundaryFunc fn) = 0;
  // A shared flag that alone decides whether approvals are skipped while installed (null
  // removes it).
  virtual void SetApprovalOverride(std::shared_ptr<std::atomic<bool>> flag) = 0;

  // Shuts the session down: cancels the turn, stops its background work and waits for what it
  // started; the entry points fail afterwards. Idempotent.
  virtual void Close() = 0;

  // --- delegated children ---------------------------------------------------------------------
  // Whether a child is not done.
  virtual bool HasActiveDelegates() const = 0;
  // A copy of the children table; the records are shared.
  virtual ChildTable Children() const = 0;
  // Cancels every child that is not done; waits for nothing and goes no deeper.
  virtual void KillAllChildren() = 0;
  // Cancels the whole tree below this session; whether anything below was still running.
  virtual bool CancelDescendants() = 0;
  // Runs a child that is no longer running again under its id, from a history the caller
  // supplies; returns once the run has started.
  virtual base::Status ContinueSubAgent(const std::string& childID, const std::string& name,
                                        const std::string& task, const std::string& prompt,
                                        const std::vector<provider::Message>& history) = 0;
};

// A new session in this process with no layer added (the run modes add theirs through the
// assembly in src/app). Dropping the last handle closes the session.
std::shared_ptr<LocalControls> NewLocalSession(std::shared_ptr<provider::Provider> prov,
                                               std::shared_ptr<tools::Registry> registry,
                                               std::shared_ptr<tools::Environment> env,
                                               std::string systemPrompt);

}  // namespace lumect::agent
