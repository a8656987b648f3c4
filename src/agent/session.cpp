/*
 * Holds the state of one conversation behind a lock and carries its events to whoever reads them.
 * Accessors take mu_ and return a copy of the value or pointer, so callers go on without the lock.
 * An event gets its number in emit, then goes either to a child's relay or through deliver, which
 * retries a full queue and decides by type whether to wait or drop. Front-end callbacks run with
 * the lock released in checkpoint and notifyMessagesChanged, but with it held in
 * notifyMessagesChangedLocked. Child sessions take their clock and run store from the parent and
 * share the root's prompt-cache key.
 */
#include "agent/session.h"

#include <algorithm>

#include <fmt/format.h>

#include "agent/cache_tracker.h"
#include "agent/worktree.h"
#include "base/log.h"

namespace lumect::agent {

std::string StateText(State state) {
  switch (state) {
    case State::Idle:
      return "idle";
    case State::Thinking:
      return "thinking";
    case State::ToolCall:
      return "tool_call";
    case State::Done:
      return "done";
    case State::Error:
      return "error";
  }
  // Reached only by a value outside the enumeration. The switch has no default, so a compiler can
  // warn when a new state lacks a text.
  return "unknown";
}

// Optional texts are left out when empty, while flags and the message count are written even when
// false or 0, so a reader can rely on those keys.
void to_json(base::Json& j, const RemoteMetadata& m) {
  j = base::Json::object();
  base::PutOmitEmpty(j, "session_id", m.SessionID);
  base::Put(j, "provider_name", m.ProviderName);
  base::PutOmitEmpty(j, "model_id", m.ModelID);
  base::Put(j, "working_dir", m.WorkingDir);
  base::Put(j, "state", m.State);
  base::Put(j, "plan_mode", m.PlanMode);
  base::Put(j, "explore_mode", m.ExploreMode);
  base::Put(j, "in_worktree", m.InWorktree);
  base::PutOmitEmpty(j, "worktree_path", m.WorktreePath);
  base::PutOmitEmpty(j, "worktree_branch", m.WorktreeBranch);
  base::Put(j, "message_count", m.MessageCount);
}

base::Status from_json(const base::Json& j, RemoteMetadata& m) {
  base::Decoder d(j);
  d.Get("session_id", m.SessionID)
      .Get("provider_name", m.ProviderName)
      .Get("model_id", m.ModelID)
      .Get("working_dir", m.WorkingDir)
      .Get("state", m.State)
      .Get("plan_mode", m.PlanMode)
      .Get("explore_mode", m.ExploreMode)
      .Get("in_worktree", m.InWorktree)
      .Get("worktree_path", m.WorktreePath)
      .Get("worktree_branch", m.WorktreeBranch)
      .Get("message_count", m.MessageCount);
  return d.Finish();
}

std::vector<provider::ToolDef> TurnExtensions::BuildToolDefs(Session& session) {
  return session.buildToolDefs();
}

// --- creation ---------------------------------------------------------------------------------

Session::Session(std::shared_ptr<provider::Provider> prov,
                 std::shared_ptr<tools::Registry> registry, std::shared_ptr<tools::Environment> env,
                 std::string systemPrompt, size_t queueSize)
    : prov_(std::move(prov)),
      registry_(std::move(registry)),
      env_(std::move(env)),
      systemPrompt_(std::move(systemPrompt)),
      events_(std::make_shared<base::Channel<Event>>(queueSize)),
      ext_(std::make_shared<ContextTurnExtensions>()),
      background_(NewBackgroundManager()),
      clock_(&base::RealClock()),
      runStore_(std::make_shared<runlog::Store>()),
      cacheTracker_(NewCacheTracker(base::RealClock())) {
  // The system prompt is kept both in systemPrompt_ and as the first message. The list therefore
  // has a last entry from the start, which prepareUserPrompt needs when it looks at
  // messages_.back().
  provider::Message system;
  system.Role = std::string(provider::kRoleSystem);
  system.Content = systemPrompt_;
  messages_.push_back(std::move(system));
}

Session::~Session() = default;

std::shared_ptr<Session> NewSession(std::shared_ptr<provider::Provider> prov,
                                    std::shared_ptr<tools::Registry> registry,
                                    std::shared_ptr<tools::Environment> env,
                                    std::string systemPrompt) {
  // The session must be owned by a shared_ptr from the start, because startTurn calls
  // shared_from_this, which throws on an object without such an owner.
  return std::shared_ptr<Session>(new Session(std::move(prov), std::move(registry), std::move(env),
                                              std::move(systemPrompt), kEventQueueSize));
}

std::shared_ptr<Session> NewChildSession(std::shared_ptr<provider::Provider> prov,
                                         provider::Config provConfig,
                                         std::shared_ptr<tools::Registry> registry,
                                         std::shared_ptr<tools::Environment> env,
                                         std::string systemPrompt, ChildLink link) {
  auto child =
      std::shared_ptr<Session>(new Session(std::move(prov), std::move(registry), std::move(env),
                                           std::move(systemPrompt), kChildEventQueueSize));
  // These fields are set without the lock because nobody else has the child yet.
  child->provConfig_ = std::move(provConfig);
  child->parent_ = std::move(link.parent);
  child->relay_ = std::move(link.relay);
  child->depth_ = link.depth;
  // The parent is held weakly, so a child does not keep it alive. If it is already gone, the child
  // keeps the real clock and the run store its constructor made.
  if (auto parent = child->parent_.lock()) {
    child->clock_ = parent->clock_.load();
    child->runStore_ = parent->RunStore();
    // The constructor tied the tracker and the background manager to the real clock, so both must
    // be moved to the parent's clock as well.
    child->cacheTracker_ = NewCacheTracker(*child->clock_.load());
    child->background_->SetClock(*child->clock_.load());
  }
  return child;
}

// --- provider and modes -----------------------------------------------------------------------

void Session::SetProviderConfig(provider::Config cfg) {
  std::lock_guard lock(mu_);
  provConfig_ = std::move(cfg);
}

provider::Config Session::ProviderConfig() const {
  std::lock_guard lock(mu_);
  return provConfig_;
}

// Fills in the event before prov and cfg are moved away, and emits it only after
// ReconfigureProvider has released the lock. The name shown is the display name, or the type when
// that is empty; a null provider reports 0 context tokens.
void Session::SetProvider(std::shared_ptr<provider::Provider> prov, provider::Config cfg) {
  ModelChangedData data;
  data.ProviderName = cfg.DisplayName.empty() ? cfg.Type : cfg.DisplayName;
  data.ModelID = cfg.ModelID;
  data.MaxContextTokens = prov ? prov->MaxContextTokens() : 0;
  ReconfigureProvider(std::move(prov), std::move(cfg));
  emit(MakeEvent(EventModelChanged, std::move(data)));
}

// Makes the same switch as SetProvider but sends no event. Provider and configuration change under
// one lock, so no reader sees the new one paired with the old.
void Session::ReconfigureProvider(std::shared_ptr<provider::Provider> prov, provider::Config cfg) {
  std::lock_guard lock(mu_);
  prov_ = std::move(prov);
  provConfig_ = std::move(cfg);
  cachedProviderDefs_.clear();
}

std::shared_ptr<provider::Provider> Session::CurrentProvider() const {
  std::lock_guard lock(mu_);
  return prov_;
}

void Session::SetPlanMode(bool on) {
  std::lock_guard lock(mu_);
  planMode_ = on;
  // The cached tool definitions are dropped on a change of plan mode, explore mode or provider, so
  // that none built for the earlier setting is used again.
  cachedProviderDefs_.clear();
}

void Session::SetExploreMode(bool on) {
  std::lock_guard lock(mu_);
  exploreMode_ = on;
  cachedProviderDefs_.clear();
}

bool Session::PlanMode() const {
  std::lock_guard lock(mu_);
  return planMode_;
}

bool Session::ExploreMode() const {
  std::lock_guard lock(mu_);
  return exploreMode_;
}

void Session::SetCronScheduler(std::shared_ptr<CronSchedulerInterface> scheduler) {
  std::lock_guard lock(mu_);
  cronScheduler_ = std::move(scheduler);
}

std::shared_ptr<CronSchedulerInterface> Session::CronScheduler() const {
  std::lock_guard lock(mu_);
  return cronScheduler_;
}

// The worktree fields change under the lock elsewhere, so they are read under it here too.
bool Session::InWorktree() const {
  std::lock_guard lock(mu_);
  // A non-empty path is the only sign of being in a worktree; setWorktreeState with an empty path
  // ends it.
  return !worktreePath_.empty();
}

std::pair<std::string, std::string> Session::WorktreeInfo() const {
  std::lock_guard lock(mu_);
  return {worktreePath_, worktreeBranch_};
}

std::string Session::OriginalDir() const {
  std::lock_guard lock(mu_);
  return originalDir_;
}

void Session::SetWorkingDir(const std::string& dir) {
  SetSessionWorkingDir(*this, dir);
}

void Session::setWorktreeState(std::string path, std::string branch, std::string originalDir) {
  // All three change under one lock, so WorktreeInfo cannot pair a new path with an old branch.
  std::lock_guard lock(mu_);
  worktreePath_ = std::move(path);
  worktreeBranch_ = std::move(branch);
  originalDir_ = std::move(originalDir);
}

// --- identity, settings and callbacks ---------------------------------------------------------

void Session::SetSessionID(std::string id) {
  std::lock_guard lock(mu_);
  sessionID_ = std::move(id);
}

std::string Session::SessionID() const {
  std::lock_guard lock(mu_);
  return sessionID_;
}

SessionSettings Session::Settings() const {
  std::lock_guard lock(mu_);
  return settings_;
}

void Session::SetSettings(SessionSettings settings) {
  std::lock_guard lock(mu_);
  settings_ = std::move(settings);
}

// Runs fn on the live settings with mu_ held, so a change to one field cannot overwrite another
// thread's change, as a Settings call followed by SetSettings could. fn should be short and must
// not call session methods that take the lock.
void Session::UpdateSettings(const std::function<void(SessionSettings&)>& fn) {
  std::lock_guard lock(mu_);
  fn(settings_);
}

void Session::SetOnMessagesChanged(MessagesChangedFunc fn) {
  std::lock_guard lock(mu_);
  onMessagesChanged_ = std::move(fn);
}

void Session::SetOnCheckpoint(CheckpointFunc fn) {
  std::lock_guard lock(mu_);
  onCheckpoint_ = std::move(fn);
}

void Session::SetOnCompacted(CompactedFunc fn) {
  std::lock_guard lock(mu_);
  onCompacted_ = std::move(fn);
}

void Session::SetSteeringBoundary(SteeringBoundaryFunc fn) {
  std::lock_guard lock(mu_);
  steeringBoundary_ = std::move(fn);
}

void Session::SetExtensions(std::shared_ptr<TurnExtensions> ext) {
  std::lock_guard lock(mu_);
  // Null brings back the default extensions. ext_ is thus never null here, and prepareUserPrompt
  // calls through Extensions() without a check.
  ext_ = ext ? std::move(ext) : std::make_shared<ContextTurnExtensions>();
}

std::shared_ptr<TurnExtensions> Session::Extensions() const {
  std::lock_guard lock(mu_);
  return ext_;
}

void Session::SetGateSlot(std::shared_ptr<GateSlot> slot) {
  std::lock_guard lock(mu_);
  gateSlot_ = std::move(slot);
}

// Only the clock's address is kept, so the clock must outlive its use by the session. The tracker
// is replaced by a fresh one on the new clock, which leaves behind what the old one had gathered.
void Session::SetClock(base::Clock& clock) {
  std::lock_guard lock(mu_);
  clock_ = &clock;
  cacheTracker_ = NewCacheTracker(clock);
  background_->SetClock(clock);
}

void Session::SetRunStore(std::shared_ptr<runlog::Store> store) {
  std::lock_guard lock(mu_);
  runStore_ = std::move(store);
}

std::shared_ptr<runlog::Store> Session::RunStore() const {
  std::lock_guard lock(mu_);
  return runStore_;
}

// --- accessors --------------------------------------------------------------------------------

std::shared_ptr<tools::Registry> Session::Registry() const {
  std::lock_guard lock(mu_);
  return registry_;
}

std::shared_ptr<tools::Environment> Session::Environment() const {
  std::lock_guard lock(mu_);
  return env_;
}

std::string Session::SystemPrompt() const {
  std::lock_guard lock(mu_);  // compaction replaces it
  return systemPrompt_;
}

std::vector<provider::Message> Session::Messages() const {
  std::lock_guard lock(mu_);
  return messages_;
}

State Session::CurrentState() const {
  std::lock_guard lock(mu_);
  return state_;
}

// The caller must hold mu_, as RemoteMetadata does; taking it again here would lock it twice. A
// null provider gives an empty name.
std::string Session::providerNameLocked() const {
  return RunProviderName(provConfig_.DisplayName, provConfig_.Type, prov_ ? prov_->Name() : "");
}

agent::RemoteMetadata Session::RemoteMetadata() const {
  std::lock_guard lock(mu_);
  agent::RemoteMetadata m;
  m.SessionID = sessionID_;
  m.ProviderName = providerNameLocked();
  // The model last recorded in the totals wins; the configured one stands in until there is one.
  m.ModelID = totals_.lastModelID.empty() ? provConfig_.ModelID : totals_.lastModelID;
  m.WorkingDir = env_ ? env_->WorkingDir() : "";
  m.State = StateText(state_);
  m.PlanMode = planMode_;
  m.ExploreMode = exploreMode_;
  m.InWorktree = !worktreePath_.empty();
  m.WorktreePath = worktreePath_;
  m.WorktreeBranch = worktreeBranch_;
  m.MessageCount = static_cast<int64_t>(messages_.size());
  return m;
}

bool Session::webToolsEnabled() const {
  // Takes the registry pointer through the locking accessor and searches after the lock is
  // released. Either tool is enough, and a null registry means none.
  auto registry = Registry();
  return registry && (registry->Get("web_search") || registry->Get("web_fetch"));
}

double Session::SessionCostUSD() const {
  std::lock_guard lock(mu_);
  return totals_.sessionCostUSD;
}

CostBreakdown Session::CostBreakdownReport() const {
  std::lock_guard lock(mu_);
  return agent::CostBreakdownReport(totals_, cacheTracker_.get());
}

void Session::ResetTurnCost() {
  std::lock_guard lock(mu_);
  totals_.turnCostUSD = 0;
}

// Copies the pointer under the lock and asks for the figures after releasing it. The shared
// pointer keeps the tracker alive even if SetClock replaces it meanwhile.
CacheStats Session::CacheBreakStats() const {
  std::string model;
  std::shared_ptr<CacheTracker> tracker;
  {
    std::lock_guard lock(mu_);
    model = totals_.lastModelID;
    tracker = cacheTracker_;
  }
  return tracker ? tracker->Stats(model) : CacheStats{};
}

Session::ContextUsageInfo Session::ContextUsage() const {
  std::lock_guard lock(mu_);
  // Without a provider the window is passed as 0.
  return ComputeContextUsage(context_, messages_, prov_ ? prov_->MaxContextTokens() : 0);
}

int64_t Session::ContextPercent() const {
  return ContextPercentOf(ContextUsage());
}

void Session::emitContextUsage() {
  emit(MakeEvent(EventContextUsage, ContextUsageData(ContextUsage())));
}

// Context accounting.
std::pair<int, int64_t> Session::TrimToolResults(size_t keep) {
  std::lock_guard lock(mu_);
  auto r = trimToolResults(messages_, context_, keep);
  // A pass that trimmed nothing left the messages as they were, so nobody is told.
  if (r.trimmed > 0) notifyMessagesChangedLocked();
  return {r.trimmed, r.savedTokens};
}

void Session::SetCompactor(std::shared_ptr<ContextCompactor> compactor) {
  std::lock_guard lock(mu_);
  compactor_ = compactor ? std::move(compactor) : NewSessionCompactor();
}

std::shared_ptr<ContextCompactor> Session::Compactor() const {
  std::lock_guard lock(mu_);
  return compactor_;
}
// End of context accounting.

// --- events -----------------------------------------------------------------------------------

namespace {

// Events whose sender waits for an answer on the reply slot they carry: dropping one would leave
// the turn waiting for a question nobody saw.
bool CarriesReply(EventType type) {
  return type == EventApprovalRequest || type == EventUserQuestion || type == EventSteeringRequest;
}

}  // namespace

void Session::emit(Event event, const base::Context& ctx) {
  // A Seq of 0 means not yet numbered. fetch_add returns the old value, so a counter at 0 gives
  // the first event 1, and 0 stays free as the mark. An event that already has a number keeps it.
  if (event.Seq == 0) event.Seq = streamSeq_.fetch_add(1) + 1;
  if (event.Type == EventApprovalRequest) {
    base::Json payload = base::Json::object();
    if (const auto* req = event.As<ApprovalRequest>()) {
      payload["tool_call_id"] = req->ToolCall.ID;
      payload["name"] = req->ToolCall.Name;
    }
    // Recorded before the request is delivered, since delivery may wait and the record should not
    // depend on a reader.
    recordOperationalEvent("permission.requested", payload);
  }
  if (relay_) {
    // A child never waits: its oldest event gives way, and the relay hears every event.
    if (!events_->TrySend(event)) {
      (void)events_->TryRecv();
      (void)events_->TrySend(event);
    }
    // The queue above was given the event as an lvalue rather than moved, because the relay still
    // needs it whole. The return keeps a child out of deliver and its pauses.
    relay_(event);
    return;
  }
  deliver(event, ctx);
}

// Tries at once, then up to kEmitRetries more times with a pause before each. If the queue is
// still full, the type decides: the end of a turn waits without limit, a request that needs an
// answer waits as long as ctx allows, and anything else is dropped with a warning.
void Session::deliver(Event& event, const base::Context& ctx) {
  // A refused TrySend leaves the event untouched, so it can be moved on every attempt.
  if (events_->TrySend(std::move(event))) return;
  base::Clock& clock = *clock_.load();
  // The pauses use the background context, so a cancelled turn still gives its last events the
  // full number of tries.
  for (int i = 0; i < kEmitRetries; ++i) {
    (void)clock.Sleep(base::Context::Background(), kEmitRetryPause);
    if (events_->TrySend(std::move(event))) return;
  }
  if (event.Type == EventTurnDone) {
    // A reader waiting for the end of a turn must always see it.
    (void)events_->Send(base::Context::Background(), std::move(event));
    return;
  }
  if (CarriesReply(event.Type)) {
    // Not moved, because a failed send falls through to the warning, which still reads the event's
    // type.
    if (events_->Send(ctx, event)) return;
  }
  base::LogWarn("Event channel full after retries, dropping event",
                {{"type", static_cast<int>(event.Type)}});
}

void Session::recordOperationalEvent(std::string_view type,
                                     const std::optional<base::Json>& payload) {
  opSlot_.Record(type, payload);
}

// Answers whether to stop for steering at this point. With SteeringEvents on, the question goes
// out as an event and the callback is not consulted; otherwise the callback decides, and without
// one the answer is false.
bool Session::steeringBoundary(const base::Context& ctx) {
  if (ctx.IsDone()) return false;
  bool steeringEvents = false;
  SteeringBoundaryFunc callback;
  {
    std::lock_guard lock(mu_);
    steeringEvents = settings_.SteeringEvents;
    callback = steeringBoundary_;
  }
  if (steeringEvents) {
    // One free place in the reply channel lets the front end leave its answer without waiting for
    // this side to read it.
    auto reply = std::make_shared<base::Channel<bool>>(1);
    Event event = MakeEvent(EventSteeringRequest, SteeringRequest{reply});
    // This event goes straight to the queue instead of through emit, so it must take its number
    // here. The send waits for room and gives up only through ctx.
    event.Seq = streamSeq_.fetch_add(1) + 1;
    if (!events_->Send(ctx, std::move(event))) return false;
    auto answer = reply->Recv(ctx);
    // No answer counts as false, for example when ctx ends during the wait.
    return answer.has_value() && *answer;
  }
  if (callback) return callback();
  return false;
}

base::Status Session::checkpoint() {
  CheckpointFunc callback;
  {
    std::lock_guard lock(mu_);
    // The callback is copied under the lock and called after its release with a copy of the
    // messages, so saving does not hold up other users of the session. Having no callback counts
    // as success.
    callback = onCheckpoint_;
  }
  if (!callback) return base::Ok();
  auto status = callback(Messages());
  if (!status) return base::Fail(base::Wrap(std::move(status.error()), "saving completed action"));
  return base::Ok();
}

void Session::notifyMessagesChanged() {
  MessagesChangedFunc callback;
  std::vector<provider::Message> copy;
  {
    std::lock_guard lock(mu_);
    // Checked before the copy, so a session without a listener does not pay for copying its whole
    // history.
    if (!onMessagesChanged_) return;
    callback = onMessagesChanged_;
    copy = messages_;
  }
  callback(copy);
}

// The caller must hold mu_. The callback gets the live list, which cannot change while it reads,
// but it must not call back into methods that take the lock.
void Session::notifyMessagesChangedLocked() {
  if (onMessagesChanged_) onMessagesChanged_(messages_);
}

void Session::setStateDone() {
  std::lock_guard lock(mu_);
  state_ = State::Done;
}

void Session::insertBeforeTrailingUserMessages(std::vector<provider::Message> msgs) {
  // Returns before the notification too, since nothing changes.
  if (msgs.empty()) return;
  std::lock_guard lock(mu_);
  // Steps back over user messages at the end. With assistant, user, user the index goes from 3 to
  // 1, so the new messages land right after the assistant's. Tool results need that place, because
  // chat services expect them directly behind the calls they answer.
  size_t at = messages_.size();
  while (at > 0 && messages_[at - 1].Role == provider::kRoleUser) --at;
  messages_.insert(messages_.begin() + static_cast<std::ptrdiff_t>(at),
                   std::make_move_iterator(msgs.begin()), std::make_move_iterator(msgs.end()));
  notifyMessagesChangedLocked();
}

void Session::appendCancelledToolResults(const std::vector<ToolCall>& calls) {
  if (calls.empty()) return;
  std::vector<provider::Message> results;
  results.reserve(calls.size());
  // Each call gets its own result under its own ID, so none stays open in the history. The insert
  // helper puts them ahead of user messages that arrived in the meantime.
  for (const auto& call : calls) {
    provider::Message m;
    m.Role = std::string(provider::kRoleTool);
    m.Content = "Cancelled by user.";
    m.ToolCallID = call.ID;
    results.push_back(std::move(m));
  }
  insertBeforeTrailingUserMessages(std::move(results));
}

std::string Session::promptCacheKey() {
  // A whole tree of sessions shares its root's key (and so the service's cache).
  if (auto parent = parent_.lock()) return parent->promptCacheKey();
  // Reached only by a root, or by a child whose parent is gone. The lock is taken after the parent
  // has been tried, so no session holds its own lock while asking another.
  std::lock_guard lock(mu_);
  return PromptCacheKeyFor(sessionID_, fallbackCacheKey_);
}

}  // namespace lumect::agent
