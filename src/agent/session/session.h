// The agent session: one conversation between the user and a model, the one contract between the
// agent and its front ends. A front end creates it with NewSession, sets the settings and
// callbacks it needs, starts turns with Prompt, PromptWithParts or Resume, and reads all progress
// as numbered events from Events(). Several front-end threads may drive one session.
//
// One turn runs at a time: an entry point called while one runs is refused with an error event.
// Each turn runs the turn engine on a guarded thread of the session's own; cancelling the context
// given to the entry point, or Cancel(), stops it. Close() stops everything the session started
// and waits for it; dropping the last handle NewSession returned closes the session the same way.
//
// One lock guards the history, the state, the provider, the modes, the totals and the cached
// tool definitions. Callbacks, hooks, tools and events run without it; OnMessagesChanged gets a
// copy of the history after the lock was released and may call back into the session.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "agent/agent_session.h"
#include "agent/context/cache_tracker.h"
#include "agent/context/compaction.h"
#include "agent/context/context.h"
#include "agent/context/cost.h"
#include "agent/events.h"
#include "agent/local_controls.h"
#include "agent/own_tools/tasks.h"
#include "agent/permissions/approval_scopes.h"
#include "agent/permissions/permission.h"
#include "agent/records.h"
#include "agent/session/background.h"
#include "agent/session/extensions.h"
#include "agent/session/gate_slot.h"
#include "agent/session/mailbox.h"
#include "agent/session/task_group.h"
#include "agent/session/turn_run.h"
#include "agent/turn_usage.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "provider/config.h"
#include "provider/message.h"
#include "provider/provider.h"
#include "runlog/runlog.h"
#include "tools/environment.h"
#include "tools/registry.h"

namespace lumect::session {
struct Session;
}

namespace lumect::agent {

class CacheTracker;
class ChildInfo;
class CronSchedulerInterface;
class Session;
class TeamRegistry;

// The session's state; its text crosses to remote clients.
enum class State : int { Idle = 0, Thinking = 1, ToolCall = 2, Done = 3, Error = 4 };
// "idle", "thinking", "tool_call", "done", "error"; "unknown" for another value.
std::string StateText(State state);

inline constexpr size_t kEventQueueSize = 4096;
inline constexpr size_t kChildEventQueueSize = 100;
inline constexpr int kEmitRetries = 50;
inline constexpr std::chrono::milliseconds kEmitRetryPause{1};
inline constexpr int kDefaultMaxDelegateDepth = 2;

// Counters of a synchronous sub-agent run.
struct RunStats {
  int64_t toolCount = 0;
  int64_t charCount = 0;
  std::string summary;
  std::optional<base::Error> err;
  int emptyRetries = 0;
};

// What a child session is made with (delegation fills it).
struct ChildLink {
  std::weak_ptr<Session> parent;
  // Receives every event of the child, whatever happened on the child's own queue.
  std::function<void(const Event&)> relay;
  int depth = 1;
};

// What one synchronous run of a session reports.
struct SyncRun {
  std::string summary;
  int64_t toolCount = 0;
  int64_t charCount = 0;
  std::optional<base::Error> err;
};

class Session : public LocalControls, public std::enable_shared_from_this<Session> {
 public:
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() override;

  // --- provider and modes -------------------------------------------------------------------
  void SetProviderConfig(provider::Config cfg) override;
  provider::Config ProviderConfig() const override;
  // Replaces provider and settings, empties the cached tool list, then emits EventModelChanged.
  void SetProvider(std::shared_ptr<provider::Provider> prov, provider::Config cfg) override;
  // The same without the event.
  void ReconfigureProvider(std::shared_ptr<provider::Provider> prov, provider::Config cfg) override;
  std::shared_ptr<provider::Provider> CurrentProvider() const override;

  // Both empty the cached tool list; the mode tools emit the mode events themselves.
  void SetPlanMode(bool on) override;
  void SetExploreMode(bool on) override;
  bool PlanMode() const override;
  bool ExploreMode() const override;
  // Both take effect from the next rebuild of the tool list; neither empties it.
  void SetCronScheduler(std::shared_ptr<CronSchedulerInterface> scheduler) override;
  std::shared_ptr<CronSchedulerInterface> CronScheduler() const override;
  void SetMaxDelegateDepth(int depth) override { maxDelegateDepth_.store(depth); }
  int MaxDelegateDepth() const override { return maxDelegateDepth_.load(); }
  int Depth() const { return depth_; }
  std::shared_ptr<Session> Parent() const { return parent_.lock(); }

  bool InWorktree() const override;
  std::pair<std::string, std::string> WorktreeInfo() const override;
  std::string OriginalDir() const override;
  // Moves the session to another folder: tool environment, registry refresh, OnMessagesChanged.
  void SetWorkingDir(const std::string& dir) override;
  // The three worktree fields, set together under the lock (all empty to leave the worktree).
  void setWorktreeState(std::string path, std::string branch, std::string originalDir);

  // --- identity, settings and callbacks -----------------------------------------------------
  void SetSessionID(std::string id) override;
  std::string SessionID() const override;
  SessionSettings Settings() const override;
  void SetSettings(SessionSettings settings);
  // Changes the settings in place under the lock (fn must not call into the session).
  void UpdateSettings(const std::function<void(SessionSettings&)>& fn) override;

  void SetOnMessagesChanged(MessagesChangedFunc fn) override;
  void SetOnCheckpoint(CheckpointFunc fn) override;
  void SetOnCompacted(CompactedFunc fn) override;
  void SetSteeringBoundary(SteeringBoundaryFunc fn) override;

  // The seams later layers fill. A layer registers its hooks beside those already there; the
  // session's own behaviour (history shaping, tool images, context safety, the tool list) always
  // runs first. ExtendTurn changes a copy under the lock and publishes it (add must not call
  // into the session).
  void ExtendTurn(const std::function<void(TurnExtensions&)>& add);
  // Registers the layer in the chain of every seam whose hook interface it implements.
  template <typename Layer>
  void AddTurnLayer(const std::shared_ptr<Layer>& layer) {
    ExtendTurn([&](TurnExtensions& ext) { ext.AddLayer(layer); });
  }
  // The chains as now published; never null.
  std::shared_ptr<const TurnExtensions> Extensions() const;
  // The sub-agent gate slot the retry layer lends back while waiting; may be null.
  void SetGateSlot(std::shared_ptr<GateSlot> slot);
  std::shared_ptr<GateSlot> CurrentGateSlot() const;
  // The clock of every wait and timer of the session (the real clock by default). Set before the
  // first turn; it must outlive the session.
  void SetClock(base::Clock& clock);
  base::Clock& Clock() const { return *clock_.load(); }
  // The run ledger; by default the one in the state folder.
  void SetRunStore(std::shared_ptr<runlog::Store> store);
  std::shared_ptr<runlog::Store> RunStore() const;

  // --- accessors ----------------------------------------------------------------------------
  std::shared_ptr<tools::Registry> Registry() const override;
  std::shared_ptr<tools::Environment> Environment() const override;
  std::vector<std::shared_ptr<tools::Environment>> TreeEnvironments() const override;
  std::string SystemPrompt() const;
  // A copy of the history, taken under the lock.
  std::vector<provider::Message> Messages() const override;
  State CurrentState() const;
  agent::RemoteMetadata RemoteMetadata() const override;
  // True when the registry publishes "web_search" or "web_fetch".
  bool webToolsEnabled() const;
  double SessionCostUSD() const;
  CostBreakdown CostBreakdownReport() const override;
  void ResetTurnCost();
  // The prompt-cache figures for the last model the provider reported.
  CacheStats CacheBreakStats() const;
  // The background tool jobs of this session.
  BackgroundManager& Background() { return *background_; }
  // Used tokens, the provider's window and whether the figure is an estimate.
  using ContextUsageInfo = agent::ContextUsageInfo;
  ContextUsageInfo ContextUsage() const override;
  int64_t ContextPercent() const override;

  // --- events -------------------------------------------------------------------------------
  // The receiving side of the event queue; never closed.
  base::Channel<Event>& Events() override { return *events_; }
  // Numbers and delivers one event. A full root queue is retried 50 times 1 ms apart; then a
  // streaming delta is dropped (the message end carries the whole text), a reply-carrying event
  // waits until ctx ends, and every other event waits for the reader until the session closes.
  // A child drops its oldest event instead and always hands the event to its relay.
  void emit(Event event, const base::Context& ctx = base::Context::Background());
  void emitContextUsage();
  // Passes an operational event to the running turn's run record; dropped between turns.
  void recordOperationalEvent(std::string_view type,
                              const std::optional<base::Json>& payload = std::nullopt);

  // --- turns --------------------------------------------------------------------------------
  void Prompt(const base::Context& ctx, const std::string& text) override;
  void PromptWithParts(const base::Context& ctx, const std::string& text,
                       const std::vector<provider::ContentPart>& parts) override;
  void Resume(const base::Context& ctx) override;
  // Appends a user message (never merged into a trailing one); starts nothing.
  void InjectContext(const std::string& text) override;
  // The same, and starts a new interaction for the response metrics.
  void InjectUserContext(std::string text) override;
  // Cancels the running turn, if any; it then ends as cancelled.
  void Cancel();
  // Waits until no turn runs (the turn's history is final then, whether or not anyone read its
  // events); false when ctx ended first.
  bool WaitForTurn(const base::Context& ctx);
  // Whether a turn runs: from the entry point's call until just before its EventTurnDone.
  bool TurnRunning() const override;

  // Shuts the session down: cancels the turn, stops background jobs and recurring prompts, stops
  // waiting for a reader of the event queue and closes it, waits for every thread the session
  // started, and drops the callbacks and layers. Afterwards the entry points and Compact fail
  // with "the session is closed". Idempotent; called from a thread of the session (a callback),
  // it does not wait for that thread.
  void Close() override;
  bool Closed() const;

  // Runs one turn to its end on the calling thread (a synchronous sub-agent passes stats).
  void runEngine(const base::Context& ctx, RunStats* stats);
  // Asked at every steering point: true when the front end has just injected new input.
  bool steeringBoundary(const base::Context& ctx);
  // Tells OnMessagesChanged that what the front end saves has changed (the history or the
  // working folder) and delivers it; call without the lock. Deliveries are serialised and the
  // newest state wins: when this returns, OnMessagesChanged has seen this change or a later one.
  // Called from inside the callback, it returns at once and the running delivery repeats.
  void notifyMessagesChanged();
  // Durable save through OnCheckpoint ("saving completed action: ..." on failure).
  base::Status checkpoint();
  // Puts the messages before the run of user messages that ends the history.
  void insertBeforeTrailingUserMessages(std::vector<provider::Message> msgs);
  // Keeps what a cancelled inference had answered, marked as interrupted, right after the history
  // the inference was sent (so after the turn's own prompt) and before user text that arrived
  // while it ran. With no answer text, a bare marker still answers a prompt that would otherwise
  // end the history, so the next prompt stays a message of its own.
  void keepInterruptedAnswer(size_t historyAtStart, const std::string& text);
  // Takes back the bare marker that a turn cancelled before any answer left after its prompt, so
  // that undoing the prompt finds it last (the cancelled turn may end before or after the undo).
  void dropBareInterruptedMarker();
  // One "Cancelled by user." tool message per call, placed as above.
  void appendCancelledToolResults(const std::vector<ToolCall>& calls);
  // The key every model request of this session (and of its sub-agents) carries.
  std::string promptCacheKey();
  // The stream the engine consumes: the provider's, with the cache key, inside the retry layer
  // unless retries are off. onRestart runs on the consuming thread before every new attempt, so
  // the consumer can drop what the failed attempt delivered.
  provider::EventStream retryInference(const base::Context& ctx,
                                       std::vector<provider::Message> messages,
                                       std::shared_ptr<const std::vector<provider::ToolDef>> defs,
                                       std::function<void()> onRestart = {});
  // Runs one tool call: the agent's own tools, the permission, plan and explore gates, the
  // approval question, then the registry tool (dispatch.cpp).
  base::Result<tools::ResultPtr> executeTool(const base::Context& ctx, const ToolCall& call);

  // --- permissions and approvals (dispatch.cpp) ---------------------------------------------
  void SetPermMode(PermissionMode mode);
  PermissionMode PermMode() const;
  // Installs a shared flag (null removes it). While one is installed it alone decides the
  // blanket skip: set skips every question, clear disables full-auto, AutoApprove and
  // dangerous_auto_approve_all. The flag is read atomically and may be shared by sessions.
  void SetApprovalOverride(std::shared_ptr<std::atomic<bool>> flag) override;
  std::shared_ptr<std::atomic<bool>> ApprovalOverride() const;
  // Copies of the grants remembered from "always allow" answers (tool names, scope keys).
  std::set<std::string> SessionAllowedTools() const;
  std::set<std::string> ScopedAllowed() const;
  // Seeds both grant sets (a forked child starts with copies of its parent's).
  void SetApprovalGrants(std::set<std::string> tools, std::set<std::string> scoped);
  // True when the call may run without asking. args may be null (no scoped grants then).
  bool shouldSkipApproval(std::string_view name, const tools::Args* args);
  // Waits for the answer without a time limit, lending the gate slot back meanwhile; an error
  // when ctx ends first (or the slot cannot be taken again).
  base::Result<ApprovalResponse> awaitApproval(const base::Context& ctx,
                                               const ApprovalReply& reply);
  // Turns the answer into grants and a history note; the denial text when it refused.
  std::optional<tools::ResultPtr> processApprovalResponse(const ApprovalResponse& resp,
                                                          std::string_view name,
                                                          const tools::Args* args);
  // Withdraws the grants of dynamic tools republished since the last check.
  void invalidateReplacedToolApprovals();
  // Withdraws every grant that belongs to the tool.
  void expireToolApproval(std::string_view name);
  // The tool list of the next request, composed from the registry's base tools and the modes.
  std::vector<provider::ToolDef> buildToolDefs();
  // The model's task checklist.
  TaskStore& Tasks() { return *tasks_; }

  // --- context accounting -------------------------------------------------------------------
  // Cuts every tool result but the keep newest; the number cut and the tokens saved.
  std::pair<int, int64_t> TrimToolResults(size_t keep);
  // Compaction and recovery of the end-of-step check; never null.
  std::shared_ptr<ContextCompactor> Compactor() const;
  // The end-of-step check of the context window: compaction past a threshold, recovery from the
  // archive when the summary fails; an error ends the turn.
  std::optional<base::Error> checkContextSafety(const base::Context& ctx);

  // --- history operations (history_ops.cpp) ---------------------------------------------------
  // The list itself becomes the history; no callback, no event, no new estimate.
  void LoadMessages(std::vector<provider::Message> messages) override;
  // Replaces the session cost, the token totals (all six fields) and the priced-inference count.
  void LoadAnalytics(double sessionCostUSD, TurnUsage tokens, int64_t costTurns) override;
  // Restores a stored conversation (nothing when absent); OnMessagesChanged after the lock.
  void ApplyPersistedSession(const session::Session* stored) override;
  // Keeps only a leading system message, re-estimates, tells OnMessagesChanged, emits the usage.
  void ClearMessages() override;
  // Removes the last message when it is a user message.
  void UndoLastUserMessage() override;

  // --- compaction (compaction.cpp) -------------------------------------------------------------
  // Replaces the history by the system prompt and a model-written summary; the old history is
  // archived when the session has an id. Only the first focus text is used, when not empty.
  std::optional<base::Error> Compact(const base::Context& ctx,
                                     const std::vector<std::string>& focus = {}) override;
  // The compaction segments of the trace file, in order (memory only).
  std::vector<Subsession> Subsessions() const;
  // The agent's name, parent and sub-agent counts, for the summary message.
  std::string compactionIdentity() const;
  // The session's own file for a root session with an id; empty otherwise.
  std::string traceFilePath() const;
  // Keeps the newest messages that fit behind a note pointing to the archive.
  std::optional<base::Error> recoverContext(const base::Context& ctx);
  // Compact, handing the summary back to the caller as well.
  std::optional<base::Error> compactReportingSummary(const base::Context& ctx,
                                                     const std::vector<std::string>& focus,
                                                     std::string* summaryOut);
  std::optional<base::Error> CompactReportingSummary(const base::Context& ctx,
                                                     const std::vector<std::string>& focus,
                                                     std::string* summaryOut) override {
    return compactReportingSummary(ctx, focus, summaryOut);
  }

  // --- sub-agents (subagents.cpp) -----------------------------------------------------------
  // A child of this session: the parent's provider (shared) and settings, a clone of its tool
  // environment in its current folder, a registry fork for that folder, copies of its policy,
  // grants and profiles, its extension layers, the history [system prompt, task], a queue of 100
  // and the relay. Never fails.
  std::shared_ptr<Session> Fork(const std::string& systemPrompt, const std::string& task,
                                std::function<void(const Event&)> relay);
  // One turn to its end on the calling thread; the error is the context's when it ended, else
  // the engine's, else one for an empty final answer.
  SyncRun RunSync(const base::Context& ctx);
  // The delegate tool: launches a child in the background and answers at once.
  base::Result<tools::ResultPtr> executeDelegate(const base::Context& ctx, const ToolCall& call);
  // The id a new child of this call gets: the call's, or the call's with "-2", "-3"... when a
  // child of that id still runs.
  std::string freeChildID(const std::string& callID) const;
  // A copy of the children table; the records are shared.
  ChildTable Children() const override;
  // Cancels every child that is not done; waits for nothing and goes no deeper.
  void KillAllChildren() override;
  // Cancels the whole tree below this session; whether anything below was still running.
  bool CancelDescendants() override;
  // Whether a child is not done.
  bool HasActiveDelegates() const override;
  // How many children are not done.
  int runningChildren() const;
  std::shared_ptr<Mailbox> Inbox() const;
  // A child's display name (the delegate call's name); empty for a root session.
  std::string ChildTaskName() const;
  void setChildTaskName(std::string name);

  // Runs a child that is no longer running again under its id, from a history the caller
  // supplies (a saved trace's messages, say), as a fresh session with a new relay; the record
  // of a finished run under that id is replaced. Returns once the run has started.
  base::Status ContinueSubAgent(const std::string& childID, const std::string& name,
                                const std::string& task, const std::string& prompt,
                                const std::vector<provider::Message>& history) override;
  // Runs a finished child's own session again with a follow-up task, its conversation intact;
  // the text answers the parent's model. Returns once the run has started.
  std::string reEngageChild(const base::Context& ctx, const std::string& childID,
                            const std::shared_ptr<ChildInfo>& record, const std::string& task);

  // --- messaging (messaging.cpp) ------------------------------------------------------------
  // message_parent and message_child; nullopt for any other name.
  std::optional<std::string> executeMessagingTool(const base::Context& ctx, std::string_view name,
                                                  const tools::Args& args);
  // Moves the waiting messages of the inbox into the history; whether there were any.
  bool drainAndInjectMessages();
  // A front end's message to a running child (never re-engages a finished one).
  base::Status SendToDelegate(const std::string& childID, const std::string& content, bool final);

  // --- orchestration (orchestration.cpp) ----------------------------------------------------
  // The sub-agent control and trace tools; nullopt for any other name.
  std::optional<std::string> executeOrchestrationTool(std::string_view name,
                                                      const tools::Args& args);

  // --- teams (teams.cpp) --------------------------------------------------------------------
  // team_create, team_status and team_result.
  base::Result<tools::ResultPtr> executeTeamTool(const base::Context& ctx, const ToolCall& call);
  // The running and finished team members, keyed by task id (stopped with the children).
  ChildTable TeamMembers() const;

  // The configured profiles (a copy is stored; the mention scan and children use it).
  void SetSubagentProfiles(SubagentProfileMap profiles) override;
  SubagentProfileMap subagentProfilesSnapshot() const;
  // Sorted; empty without profiles.
  std::vector<std::string> SubagentProfileNames() const override;
  // The profile a delegate call asks for: its "profile" argument, else (without overrides) the
  // last known "$name" mention in the latest user message about delegating.
  std::optional<std::string> requestedSubagentProfile(const ToolCall& call) const;
  // The requested profile looked up; nullopt when none is requested; an error for an unknown
  // name.
  base::Result<std::optional<std::pair<std::string, config::SubagentProfile>>>
  resolveSubagentProfile(const ToolCall& call) const;

  // The lifecycle of a child's registry fork: the release function runs once, when the fork is
  // closed by the run that holds the current epoch.
  void closeLiveRegistry();
  uint64_t liveRegistryEpochSnapshot() const;
  void closeLiveRegistryIfCurrent(uint64_t epoch);
  // Before a finished child is engaged again: a child that still holds its fork keeps it (the
  // epoch moves on, so the first run's end no longer closes it); otherwise it gets a new fork of
  // the parent's registry for its folder.
  void reopenLiveRegistry(Session& parent);
  // Whether the session works with a registry the live environment may share with others (its
  // parent's own, for a child in its parent's folder, or the one of the children in another
  // folder): it then refreshes that registry for the registry's own folder, and takes the
  // registry of the new folder before it moves.
  bool sharesRegistry() const;
  // Moves a session with a shared registry to the registry of that folder; nothing for a
  // session with a registry of its own.
  void detachSharedRegistry(const std::string& dir);

  friend std::shared_ptr<Session> NewSession(std::shared_ptr<provider::Provider> prov,
                                             std::shared_ptr<tools::Registry> registry,
                                             std::shared_ptr<tools::Environment> env,
                                             std::string systemPrompt);
  friend std::shared_ptr<Session> NewChildSession(std::shared_ptr<provider::Provider> prov,
                                                  provider::Config provConfig,
                                                  std::shared_ptr<tools::Registry> registry,
                                                  std::shared_ptr<tools::Environment> env,
                                                  std::string systemPrompt, ChildLink link);

 private:
  struct StepState;
  class TurnScope;

  Session(std::shared_ptr<provider::Provider> prov, std::shared_ptr<tools::Registry> registry,
          std::shared_ptr<tools::Environment> env, std::string systemPrompt, size_t queueSize);

  // What one prompt or tool call works on, read together under the lock.
  struct HookSnapshot {
    config::HooksConfig hooks;
    std::string sessionID;
    std::shared_ptr<tools::Registry> registry;
  };
  HookSnapshot hookSnapshot() const;

  // The turn an entry point reserved: its context (cancelled by Cancel and Close) and number.
  struct TurnTicket {
    base::Context ctx;
    uint64_t generation = 0;
  };
  // Reserves the session for one turn; nullopt, after the error event, when a turn runs already
  // or the session is closed.
  std::optional<TurnTicket> reserveTurn(const base::Context& ctx);
  // Gives the reservation back unless a newer turn holds it.
  void releaseTurnLocked(uint64_t generation);
  void startTurn(const TurnTicket& turn);
  // Prepares the prompt (its hooks run there) and runs the turn, both on the turn's own task.
  void startPromptTurn(const TurnTicket& turn, std::string text,
                       std::optional<std::vector<provider::ContentPart>> parts);
  // false when the session was closed meanwhile (the reservation is then given back).
  bool prepareUserPrompt(const TurnTicket& turn, std::string text,
                         const std::vector<provider::ContentPart>* parts);
  void runEngineTurn(const base::Context& ctx, RunStats* stats, uint64_t generation);
  // The history changed: OnMessagesChanged is owed a delivery (call under the lock, then
  // deliverMessagesChanged after releasing it).
  void historyChangedLocked() { ++historyVersion_; }
  void deliverMessagesChanged();
  void setStateDone(uint64_t generation = 0);
  void deliver(Event& event, const base::Context& ctx);
  std::string providerNameLocked() const;

  // Engine pieces (engine.cpp).
  void runSteps(const base::Context& ctx, RunStats* stats, TurnRun& run);
  bool handleStreamItem(const base::Context& ctx, RunStats* stats, TurnRun& run, StepState& step,
                        provider::StreamItem item);
  void applyUsage(TurnRun& run, StepState& step, const provider::InferenceEvent* report);
  bool toolPhase(const base::Context& ctx, RunStats* stats, TurnRun& run, StepState& step);
  bool answerPhase(const base::Context& ctx, RunStats* stats, TurnRun& run, StepState& step);
  // The end-of-step checks; false when the turn ends (cancelled, or failed by a check).
  bool checkAfterStep(const base::Context& ctx, TurnRun& run, const TurnExtensions& ext);
  void failTurn(TurnRun& run, const std::string& reason, std::string_view errorClass,
                bool emitError = true);

  // Dispatch pieces (dispatch.cpp).
  // One of the agent's own tools: where it sits in the dispatch order and what runs it.
  struct AgentTool;
  // The agent's own tool of that name; null for a name the registry decides.
  static const AgentTool* findAgentTool(std::string_view name);
  // The plan-mode or explore-mode refusal of the name; nullopt when the modes let it pass.
  std::optional<std::string> modeRefusal(std::string_view name) const;
  base::Result<tools::ResultPtr> launchBackgroundShell(const base::Context& ctx,
                                                       const ToolCall& call);
  base::Result<tools::ResultPtr> runRegistryTool(const base::Context& ctx, const ToolCall& call);
  // The approval sequence of one registry call: nullopt runs the tool, a value replaces it.
  // approved (when given) learns whether the call runs approved: the user said yes, or the skip
  // rules let it through, also when the tool did not ask for this call.
  std::optional<base::Result<tools::ResultPtr>> approveCall(const base::Context& ctx,
                                                            const ToolCall& call,
                                                            const tools::Tool& tool,
                                                            bool* approved = nullptr);
  // shouldSkipApproval and processApprovalResponse on the call's scopes, built at most once.
  bool skipsApproval(std::string_view name, CallScopes& scopes);
  std::optional<tools::ResultPtr> applyApprovalResponse(const ApprovalResponse& resp,
                                                        std::string_view name, CallScopes& scopes);
  void removeToolGrantsLocked(std::string_view name);

  mutable std::mutex mu_;
  std::shared_ptr<provider::Provider> prov_;
  provider::Config provConfig_;
  std::shared_ptr<tools::Registry> registry_;
  std::shared_ptr<tools::Environment> env_;
  std::vector<provider::Message> messages_;
  // The last prompt that joined a user message already at the end of the history (context put
  // there just before it): that message as it was, and where it stands, so that undoing the
  // prompt takes back only the prompt's own text.
  struct PromptJoin {
    size_t index = 0;
    provider::Message before;
    std::string after;  // the joined content, to tell the message was not changed since
  };
  std::optional<PromptJoin> lastPromptJoin_;
  std::string systemPrompt_;  // replaced by compaction
  std::shared_ptr<base::Channel<Event>> events_;
  std::atomic<uint64_t> streamSeq_{0};
  State state_ = State::Idle;
  std::string sessionID_;
  SessionSettings settings_;
  bool planMode_ = false;
  bool exploreMode_ = false;

  MessagesChangedFunc onMessagesChanged_;
  CheckpointFunc onCheckpoint_;
  CompactedFunc onCompacted_;
  SteeringBoundaryFunc steeringBoundary_;

  std::shared_ptr<const TurnExtensions> ext_ = std::make_shared<const TurnExtensions>();
  std::shared_ptr<GateSlot> gateSlot_;
  std::shared_ptr<CronSchedulerInterface> cronScheduler_;
  std::shared_ptr<BackgroundManager> background_;
  std::atomic<base::Clock*> clock_;
  std::shared_ptr<runlog::Store> runStore_;
  OperationalEventSlot opSlot_;

  // Context accounting and cost (under mu_).
  ContextAccount context_;
  CostTotals totals_;
  std::shared_ptr<CacheTracker> cacheTracker_;
  std::string fallbackCacheKey_;

  // Permissions and approvals (under mu_; the override flag itself is atomic).
  PermissionMode permMode_ = PermissionMode::Standard;
  std::set<std::string> sessionAllowedTools_;
  std::set<std::string> scopedAllowed_;
  std::shared_ptr<std::atomic<bool>> approvalOverride_;
  std::weak_ptr<tools::Registry> lastDynamicRegistry_;
  std::uint64_t lastDynamicRevision_ = 0;
  std::shared_ptr<TaskStore> tasks_ = NewTaskStore();

  // Shared with the turn that asks with them, so a step does not copy every tool's schema twice.
  std::shared_ptr<const std::vector<provider::ToolDef>> cachedProviderDefs_;
  bool lastAllThink_ = false;
  int pollAttempts_ = 0;

  std::string worktreePath_;
  std::string worktreeBranch_;
  std::string originalDir_;

  // Compaction (under mu_ but the compactor pointer itself).
  std::shared_ptr<ContextCompactor> compactor_ = NewSessionCompactor();
  std::vector<Subsession> subsessions_;

  // Sub-agents (under mu_; each record has a lock of its own).
  ChildTable children_;
  std::shared_ptr<Mailbox> inbox_ = NewMailbox();
  std::string childTaskName_;
  std::function<void()> liveRegistryClose_;
  uint64_t liveRegistryEpoch_ = 0;
  bool registryShared_ = false;
  // Teams of this session (created on the first team tool call) and their members.
  std::shared_ptr<TeamRegistry> teamRegistry_;
  ChildTable teamMembers_;
  std::shared_ptr<TeamRegistry> teamRegistry();
  void runTeamTask(const std::string& teamID, const std::string& taskID,
                   const std::string& description, const std::string& prompt,
                   const std::shared_ptr<Session>& child, const base::Context& ctx);
  void finishTeamTask(const std::string& teamID, const std::string& taskID,
                      const std::string& description, const std::string& status,
                      const std::string& result, const std::string& error);
  // Closes the sessions of the children and team members (their records stay).
  void closeChildSessions();
  // Stops every running team member (a cancelled turn, KillAllChildren).
  void stopTeamMembers();

  struct ChildRun;
  // Runs the child on a task of this session's group (subagents.cpp).
  void startChildRun(std::shared_ptr<ChildRun> run);
  void runChild(const std::shared_ptr<ChildRun>& run);
  void finishChildRun(const ChildRun& run, const std::string& summary, const std::string& error,
                      const std::string& result, int64_t toolCount, int64_t charCount);

  int depth_ = 0;
  std::atomic<int> maxDelegateDepth_{kDefaultMaxDelegateDepth};
  std::weak_ptr<Session> parent_;
  std::function<void(const Event&)> relay_;

  // Lifecycle (under mu_ but the task group, which has its own lock).
  struct TurnSlot {
    bool active = false;
    uint64_t generation = 0;
    base::CancelFunc cancel;
    // The thread preparing the turn (hooks, the prompt joining the history); none once the turn
    // runs on its own thread.
    std::thread::id preparer;
    // The prompt is still being prepared on the turn's own task (its hooks run), and was taken
    // back before it joined the history.
    bool promptPending = false;
    bool promptUndone = false;
  };
  TurnSlot turn_;
  std::condition_variable turnCv_;
  bool closed_ = false;
  // Ends with Close: background jobs run under it, and blocked event sends stop waiting.
  base::Context life_;
  base::CancelFunc endLife_;
  TaskGroup threads_;

  // Deliveries of OnMessagesChanged (under mu_).
  uint64_t historyVersion_ = 0;
  uint64_t deliveredVersion_ = 0;
  bool notifying_ = false;
  std::thread::id notifier_;
  std::condition_variable notifyCv_;
};

// The text the model receives when the user refused a call (with or without an explanation).
std::string formatDenialMessage(std::string_view message);
// The history note that carries the user's message on an approved call.
std::string formatApprovalNote(std::string_view message);
// The answer to a call of a coordination tool that no layer of this build provides.
std::string toolNotAvailableText(std::string_view name);

// The handle a front end holds. The session's own threads keep the object alive while they run
// but do not count as holders: when the last copy of this handle (and of handles made from it)
// goes, the session is closed as by Close(), so a session dropped in the middle of a turn stops
// it instead of leaving it running unseen.
std::shared_ptr<Session> NewSession(std::shared_ptr<provider::Provider> prov,
                                    std::shared_ptr<tools::Registry> registry,
                                    std::shared_ptr<tools::Environment> env,
                                    std::string systemPrompt);
// A sub-agent session (a handle like NewSession's): a queue of 100 that drops its oldest event, the
// relay, the depth, and the parent's prompt-cache key.
std::shared_ptr<Session> NewChildSession(std::shared_ptr<provider::Provider> prov,
                                         provider::Config provConfig,
                                         std::shared_ptr<tools::Registry> registry,
                                         std::shared_ptr<tools::Environment> env,
                                         std::string systemPrompt, ChildLink link);

}  // namespace lumect::agent
