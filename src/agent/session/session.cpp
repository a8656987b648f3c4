/*
 * Creates agent sessions and guards their provider, modes, settings, callbacks, events, turn
 * reservation and shutdown. Shared state sits behind one mutex: methods copy what they need under
 * it, then run front-end callbacks, send events or cancel contexts after releasing it, because
 * those may come back for the lock. Events go through emit, which numbers them and passes them to
 * a child's relay or a root's waiting delivery. History changes raise a version under the lock and
 * one thread at a time delivers them. Turns are reserved and released by generation number, and
 * Close cancels the running one before it waits for threads.
 */
#include "agent/session/session.h"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "agent/context/cache_tracker.h"
#include "agent/own_tools/cron.h"
#include "agent/session/worktree.h"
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
  return "unknown";
}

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

// --- creation ---------------------------------------------------------------------------------

Session::Session(std::shared_ptr<provider::Provider> prov,
                 std::shared_ptr<tools::Registry> registry, std::shared_ptr<tools::Environment> env,
                 std::string systemPrompt, size_t queueSize)
    : prov_(std::move(prov)),
      registry_(std::move(registry)),
      env_(std::move(env)),
      systemPrompt_(std::move(systemPrompt)),
      events_(std::make_shared<base::Channel<Event>>(queueSize)),
      background_(NewBackgroundManager()),
      clock_(&base::RealClock()),
      runStore_(std::make_shared<runlog::Store>()),
      cacheTracker_(NewCacheTracker(base::RealClock())) {
  // The system prompt becomes message 0, so a new session already counts one message.
  provider::Message system;
  system.Role = std::string(provider::kRoleSystem);
  system.Content = systemPrompt_;
  messages_.push_back(std::move(system));
  // The session's life hangs off the background context, not a caller's, so a cancelled turn does
  // not end background jobs. It must exist before the next line hands it to the background
  // manager.
  std::tie(life_, endLife_) = base::WithCancel(base::Context::Background());
  background_->SetTaskGroup(&threads_, life_);
}

Session::~Session() {
  // Covers an object that goes away without its front handle. After an earlier Close the repeat
  // finds closed_ set and cancels nothing a second time.
  Close();
}

namespace {

// The front end's handle: its last copy closes the session. The session's own threads hold the
// object through shared_from_this, which keeps it alive until they have returned.
std::shared_ptr<Session> FrontHandle(std::shared_ptr<Session> session) {
  // Read before the move below empties the pointer. The deleter owns the first shared_ptr, which
  // is still alive when the second is built, so shared_from_this keeps yielding copies of the
  // first. Those copies keep the object alive without counting as front handles, and the last
  // front copy still triggers Close.
  Session* raw = session.get();
  return std::shared_ptr<Session>(raw, [session = std::move(session)](Session* s) mutable {
    s->Close();
    session.reset();
  });
}

}  // namespace

std::shared_ptr<LocalControls> NewLocalSession(std::shared_ptr<provider::Provider> prov,
                                               std::shared_ptr<tools::Registry> registry,
                                               std::shared_ptr<tools::Environment> env,
                                               std::string systemPrompt) {
  return NewSession(std::move(prov), std::move(registry), std::move(env), std::move(systemPrompt));
}

std::shared_ptr<Session> NewSession(std::shared_ptr<provider::Provider> prov,
                                    std::shared_ptr<tools::Registry> registry,
                                    std::shared_ptr<tools::Environment> env,
                                    std::string systemPrompt) {
  return FrontHandle(
      std::shared_ptr<Session>(new Session(std::move(prov), std::move(registry), std::move(env),
                                           std::move(systemPrompt), kEventQueueSize)));
}

std::shared_ptr<Session> NewChildSession(std::shared_ptr<provider::Provider> prov,
                                         provider::Config provConfig,
                                         std::shared_ptr<tools::Registry> registry,
                                         std::shared_ptr<tools::Environment> env,
                                         std::string systemPrompt, ChildLink link) {
  auto child =
      std::shared_ptr<Session>(new Session(std::move(prov), std::move(registry), std::move(env),
                                           std::move(systemPrompt), kChildEventQueueSize));
  // These fields are set without the lock because no other thread can reach the child before it is
  // returned.
  child->provConfig_ = std::move(provConfig);
  child->parent_ = std::move(link.parent);
  child->relay_ = std::move(link.relay);
  child->depth_ = link.depth;
  // When the parent is already gone, the child keeps the constructor's defaults: the real clock, a
  // run store and a cache tracker of its own.
  if (auto parent = child->parent_.lock()) {
    child->clock_ = parent->clock_.load();
    child->runStore_ = parent->RunStore();
    // The run store is shared with the parent but the tracker is new, so the child's cache figures
    // stay apart from the parent's. It is built after the clock was taken over, so both use the
    // same time source.
    child->cacheTracker_ = NewCacheTracker(*child->clock_.load());
    child->background_->SetClock(*child->clock_.load());
  }
  return FrontHandle(std::move(child));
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

void Session::SetProvider(std::shared_ptr<provider::Provider> prov, provider::Config cfg) {
  // The event data is gathered first, since the call below moves both prov and cfg away. A config
  // with an empty display name is announced by its type, and a null provider reports a window of
  // 0.
  ModelChangedData data;
  data.ProviderName = cfg.DisplayName.empty() ? cfg.Type : cfg.DisplayName;
  data.ModelID = cfg.ModelID;
  data.MaxContextTokens = prov ? prov->MaxContextTokens() : 0;
  ReconfigureProvider(std::move(prov), std::move(cfg));
  emit(MakeEvent(EventModelChanged, std::move(data)));
}

void Session::ReconfigureProvider(std::shared_ptr<provider::Provider> prov, provider::Config cfg) {
  std::lock_guard lock(mu_);
  prov_ = std::move(prov);
  provConfig_ = std::move(cfg);
  // The cached list was composed for the old provider. Dropping it under the same lock as the swap
  // keeps a reader from pairing the new provider with the old list.
  cachedProviderDefs_.reset();
}

std::shared_ptr<provider::Provider> Session::CurrentProvider() const {
  std::lock_guard lock(mu_);
  return prov_;
}

void Session::SetPlanMode(bool on) {
  std::lock_guard lock(mu_);
  planMode_ = on;
  // The tool list depends on the modes, so a list kept from before the switch would offer the
  // model the wrong tools.
  cachedProviderDefs_.reset();
}

void Session::SetExploreMode(bool on) {
  std::lock_guard lock(mu_);
  exploreMode_ = on;
  cachedProviderDefs_.reset();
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
  return !worktreePath_.empty();
}

std::pair<std::string, std::string> Session::WorktreeInfo() const {
  // Both values are read under one lock, so a path is not paired with the branch of another
  // worktree.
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

void Session::ExtendTurn(const std::function<void(TurnExtensions&)>& add) {
  std::lock_guard lock(mu_);
  // Close has swapped the layers out to break references back to the session; a layer added
  // afterwards would bring such a reference back.
  if (closed_) return;
  // The published chains are const and may be in use by a running turn, so the change goes into a
  // copy. Holders of the old pointer keep the chains they started with, and the next Extensions()
  // call sees the new ones.
  auto next = std::make_shared<TurnExtensions>(*ext_);
  add(*next);
  ext_ = std::move(next);
}

std::shared_ptr<const TurnExtensions> Session::Extensions() const {
  std::lock_guard lock(mu_);
  return ext_;
}

void Session::SetGateSlot(std::shared_ptr<GateSlot> slot) {
  std::lock_guard lock(mu_);
  gateSlot_ = std::move(slot);
}

void Session::SetClock(base::Clock& clock) {
  std::lock_guard lock(mu_);
  clock_ = &clock;
  // A new tracker starts empty, so cache figures gathered under the previous clock are lost. This
  // is one reason to set the clock before the first turn.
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

std::string Session::providerNameLocked() const {
  // The caller holds mu_. Calling ProviderConfig() or CurrentProvider() here would lock the mutex
  // a second time.
  return RunProviderName(provConfig_.DisplayName, provConfig_.Type, prov_ ? prov_->Name() : "");
}

agent::RemoteMetadata Session::RemoteMetadata() const {
  std::lock_guard lock(mu_);
  agent::RemoteMetadata m;
  m.SessionID = sessionID_;
  m.ProviderName = providerNameLocked();
  // The model the provider last reported wins over the configured one; before the first report the
  // configured id is used.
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
  // Registry() takes and releases the lock, so the lookups run on a held pointer without blocking
  // the session.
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

CacheStats Session::CacheBreakStats() const {
  std::string model;
  // The shared pointer keeps the tracker alive for the call below even when SetClock replaces it
  // meanwhile.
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
  TrimOutcome r;
  {
    std::lock_guard lock(mu_);
    r = trimToolResults(messages_, context_, keep);
    // The version rises only when something was cut, so a trim that changes nothing causes no save
    // in the front end.
    if (r.trimmed > 0) historyChangedLocked();
  }
  if (r.trimmed > 0) deliverMessagesChanged();
  return {r.trimmed, r.savedTokens};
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

// Streaming deltas are the only events a full queue may lose: each carries the whole text so
// far, and the message end that follows carries the final one. Everything else changes what a
// viewer keeps (results, costs, modes, compaction, the end of a turn).
bool MayDrop(EventType type) {
  return type == EventThoughtDelta || type == EventMessageDelta || type == EventToolCallPreview;
}

}  // namespace

void Session::emit(Event event, const base::Context& ctx) {
  // Zero means not yet numbered. fetch_add returns the old value, so the first event of a session
  // gets number 1. An event that already has a number keeps it.
  if (event.Seq == 0) event.Seq = streamSeq_.fetch_add(1) + 1;
  if (event.Type == EventApprovalRequest) {
    base::Json payload = base::Json::object();
    // When the event carries no approval request, an empty object is still recorded.
    if (const auto* req = event.As<ApprovalRequest>()) {
      payload["tool_call_id"] = req->ToolCall.ID;
      payload["name"] = req->ToolCall.Name;
    }
    recordOperationalEvent("permission.requested", payload);
  }
  if (relay_) {
    // A child never waits: its oldest event gives way, and the relay hears every event.
    if (!events_->TrySend(event)) {
      (void)events_->TryRecv();
      (void)events_->TrySend(event);
    }
    relay_(event);
    return;
  }
  deliver(event, ctx);
}

// A refused TrySend leaves the event untouched, so it can be moved on every attempt.
// NOLINTBEGIN(bugprone-use-after-move)
void Session::deliver(Event& event, const base::Context& ctx) {
  // Delivery escalates in three stages: one immediate try, then up to 50 retries 1 ms apart (about
  // 50 ms in total), then a drop or a wait depending on the event type. A closed queue ends it
  // silently at each stage.
  if (events_->TrySend(std::move(event))) return;
  if (events_->IsClosed()) return;
  base::Clock& clock = *clock_.load();
  for (int i = 0; i < kEmitRetries; ++i) {
    (void)clock.Sleep(life_, kEmitRetryPause);
    if (events_->TrySend(std::move(event))) return;
    if (events_->IsClosed()) return;
  }
  if (MayDrop(event.Type)) {
    base::LogWarn("Event channel full after retries, dropping event",
                  {{"type", static_cast<int>(event.Type)}});
    return;
  }
  // The rest waits for the reader; closing the session ends the wait (it closes the queue). A
  // question stops waiting when its turn ends too, as nobody could answer it any more.
  const EventType type = event.Type;
  const base::Context& until = CarriesReply(type) ? ctx : life_;
  if (events_->Send(until, std::move(event))) return;
  // A closed queue is the normal end of a session and is not logged. An open one here means the
  // wait was cut short, for example a question whose turn was cancelled.
  if (!events_->IsClosed()) {
    base::LogWarn("Event channel full after retries, dropping event",
                  {{"type", static_cast<int>(type)}});
  }
}
// NOLINTEND(bugprone-use-after-move)

void Session::recordOperationalEvent(std::string_view type,
                                     const std::optional<base::Json>& payload) {
  opSlot_.Record(type, payload);
}

bool Session::steeringBoundary(const base::Context& ctx) {
  // A turn that is already cancelled asks for no new input. Otherwise the SteeringEvents setting
  // decides the route: when on, the question goes out as an event and the callback is not
  // consulted.
  if (ctx.IsDone()) return false;
  bool steeringEvents = false;
  SteeringBoundaryFunc callback;
  {
    std::lock_guard lock(mu_);
    steeringEvents = settings_.SteeringEvents;
    callback = steeringBoundary_;
  }
  if (steeringEvents) {
    // Room for one answer lets the front end reply without waiting, and the shared pointer keeps
    // the slot alive should this side stop listening first.
    auto reply = std::make_shared<base::Channel<bool>>(1);
    Event event = MakeEvent(EventSteeringRequest, SteeringRequest{reply});
    // This event goes straight to the queue instead of through emit, so it has to take its number
    // here.
    event.Seq = streamSeq_.fetch_add(1) + 1;
    if (!events_->Send(ctx, std::move(event))) return false;
    auto answer = reply->Recv(ctx);
    // No answer, because ctx ended or the slot was closed, counts as no new input.
    return answer.has_value() && *answer;
  }
  if (callback) return callback();
  return false;
}

base::Status Session::checkpoint() {
  CheckpointFunc callback;
  {
    std::lock_guard lock(mu_);
    callback = onCheckpoint_;
  }
  // Without a callback there is nothing to save to, and that counts as success, so the turn goes
  // on.
  if (!callback) return base::Ok();
  auto status = callback(Messages());
  if (!status) return base::Fail(base::Wrap(std::move(status.error()), "saving completed action"));
  return base::Ok();
}

void Session::notifyMessagesChanged() {
  {
    std::lock_guard lock(mu_);
    historyChangedLocked();
  }
  deliverMessagesChanged();
}

// One thread delivers at a time, each time with a fresh copy, so the callback sees the states in
// order and the newest last; a thread whose change is being delivered by another waits for it.
void Session::deliverMessagesChanged() {
  std::unique_lock lock(mu_);
  // The caller only needs its own change delivered. Say thread A is delivering version 5 while
  // thread B raises it to 6 and waits: A's loop finds 5 < 6, delivers 6 too, and B wakes, sees 6
  // >= 6 and returns without a delivery of its own.
  const uint64_t wanted = historyVersion_;
  for (;;) {
    if (deliveredVersion_ >= wanted) return;
    if (!notifying_) break;
    // From inside the callback: the running delivery sees the new version when it returns.
    if (notifier_ == std::this_thread::get_id()) return;
    // A session closing from inside the callback must not wait for its own turn here.
    if (closed_) return;
    notifyCv_.wait(lock);
  }
  notifying_ = true;
  notifier_ = std::this_thread::get_id();
  // The guard gives the delivery role back on every way out, also when the callback throws. In
  // that case the lock is not held, so it is taken again first. Declared after lock, the guard is
  // destroyed before it.
  struct Done {
    Session& s;
    std::unique_lock<std::mutex>& lock;
    ~Done() {
      if (!lock.owns_lock()) lock.lock();
      s.notifying_ = false;
      s.notifier_ = {};
      s.notifyCv_.notify_all();
    }
  } done{*this, lock};
  while (deliveredVersion_ < historyVersion_) {
    // Version and copy are taken under the same lock, so the number describes exactly the state
    // the callback gets. A change made during the callback raises historyVersion_ above it and the
    // loop runs again.
    const uint64_t version = historyVersion_;
    MessagesChangedFunc callback = onMessagesChanged_;
    std::vector<provider::Message> copy;
    // Without a callback the copy is skipped, yet the version still counts as delivered, so
    // waiting threads are released.
    if (callback) copy = messages_;
    lock.unlock();
    if (callback) callback(copy);
    lock.lock();
    deliveredVersion_ = std::max(deliveredVersion_, version);
  }
}

void Session::setStateDone(uint64_t generation) {
  // State and reservation change under one lock, so whoever sees the turn gone also sees Done.
  // Generation 0 sets the state only, as reserved turns are numbered from 1.
  std::lock_guard lock(mu_);
  state_ = State::Done;
  if (generation != 0) releaseTurnLocked(generation);
}

void Session::insertBeforeTrailingUserMessages(std::vector<provider::Message> msgs) {
  if (msgs.empty()) return;
  {
    std::lock_guard lock(mu_);
    // Walks back over the user messages at the end. For system, assistant, user, user it starts at
    // 4 and stops at 2, so the new messages land right after the assistant. Chat APIs expect tool
    // results directly behind the calls they answer, ahead of user text that arrived meanwhile.
    size_t at = messages_.size();
    while (at > 0 && messages_[at - 1].Role == provider::kRoleUser) --at;
    messages_.insert(messages_.begin() + static_cast<std::ptrdiff_t>(at),
                     std::make_move_iterator(msgs.begin()), std::make_move_iterator(msgs.end()));
    historyChangedLocked();
  }
  deliverMessagesChanged();
}

void Session::appendCancelledToolResults(const std::vector<ToolCall>& calls) {
  if (calls.empty()) return;
  std::vector<provider::Message> results;
  results.reserve(calls.size());
  // Each call gets an answer under its own id, because providers reject a history in which a tool
  // call stays unanswered.
  for (const auto& call : calls) {
    provider::Message m;
    m.Role = std::string(provider::kRoleTool);
    m.Content = "Cancelled by user.";
    m.ToolCallID = call.ID;
    results.push_back(std::move(m));
  }
  insertBeforeTrailingUserMessages(std::move(results));
}

// --- lifecycle --------------------------------------------------------------------------------

std::optional<Session::TurnTicket> Session::reserveTurn(const base::Context& ctx) {
  std::string_view refusal;
  TurnTicket ticket;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      refusal = kSessionClosed;
    } else if (turn_.active) {
      refusal = kTurnAlreadyRunning;
    } else {
      // The turn's context ends with the caller's ctx or through the stored cancel function,
      // whichever comes first.
      auto [turnCtx, cancel] = base::WithCancel(ctx);
      turn_.active = true;
      // The number tells this turn from earlier ones, so a late release by an older turn cannot
      // free it.
      turn_.generation += 1;
      turn_.cancel = std::move(cancel);
      // Close waits for a foreign thread named here, but not for its own.
      turn_.preparer = std::this_thread::get_id();
      ticket = TurnTicket{.ctx = std::move(turnCtx), .generation = turn_.generation};
    }
  }
  // The refusal is sent after the lock is released: emit may wait for a reader, and other threads
  // could not use the session meanwhile.
  if (!refusal.empty()) {
    emit(MakeEvent(EventError, std::string(refusal)));
    return std::nullopt;
  }
  return ticket;
}

void Session::releaseTurnLocked(uint64_t generation) {
  // The caller holds mu_. If turn 3 releases late while turn 4 holds the slot, the numbers differ
  // and nothing happens.
  if (!turn_.active || turn_.generation != generation) return;
  turn_.active = false;
  turn_.preparer = {};
  turn_.cancel = nullptr;
  // Wakes WaitForTurn and a Close that waits for a prompt being prepared.
  turnCv_.notify_all();
}

void Session::Cancel() {
  base::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    if (turn_.active) cancel = turn_.cancel;
  }
  // Runs without the lock, because cancelling can run callbacks that take it, such as the one
  // WaitForTurn registers.
  if (cancel) cancel();
}

bool Session::TurnRunning() const {
  std::lock_guard lock(mu_);
  return turn_.active;
}

bool Session::WaitForTurn(const base::Context& ctx) {
  // Destroyed after the lock below is released: the callback takes it.
  auto wake = ctx.OnCancel([this] {
    // Taking the lock before notifying closes the gap in which the waiter has checked its
    // condition but does not sleep yet; a notification sent there would be lost.
    std::lock_guard lock(mu_);
    turnCv_.notify_all();
  });
  std::unique_lock lock(mu_);
  turnCv_.wait(lock, [&] { return !turn_.active || ctx.IsDone(); });
  // When the turn ends and ctx is cancelled at about the same moment, the finished turn counts and
  // the answer is true.
  return !turn_.active;
}

bool Session::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void Session::Close() {
  base::CancelFunc cancel;
  std::shared_ptr<CronSchedulerInterface> cron;
  {
    std::lock_guard lock(mu_);
    // Only the first caller collects the cancel function and the scheduler. Later or parallel
    // callers skip this part but still go through the waits below.
    if (!closed_) {
      closed_ = true;
      if (turn_.active) cancel = turn_.cancel;
      cron = cronScheduler_;
      // Threads waiting to deliver a history change wake up, see closed_ and return.
      notifyCv_.notify_all();
    }
  }
  if (cancel) cancel();
  // Background jobs, retry pauses and event sends waiting for a reader end with the session.
  endLife_();
  events_->Close();
  // The recurring prompts of this session die with it.
  if (cron) {
    for (const auto& job : cron->List()) cron->Stop(job.ID);
  }
  {
    // A prompt whose hooks still run on a front-end thread must see the close before it goes on.
    std::unique_lock lock(mu_);
    const auto self = std::this_thread::get_id();
    // Holds only while another thread prepares the prompt. A turn on its own thread has no
    // preparer and is waited for by threads_.Close() below, while a Close called by the preparing
    // thread itself would otherwise wait for itself.
    turnCv_.wait(lock, [&] {
      return !turn_.active || turn_.preparer == std::thread::id() || turn_.preparer == self;
    });
  }
  // Children run on this session's tasks: they stop before the wait below, and their sessions
  // close once the runs are over (the records stay).
  KillAllChildren();
  threads_.Close();
  closeChildSessions();
  // What the front end and the layers installed may hold the session: let go of it, outside the
  // lock, as dropping a handle may close a session.
  MessagesChangedFunc onMessagesChanged;
  CheckpointFunc onCheckpoint;
  CompactedFunc onCompacted;
  SteeringBoundaryFunc steering;
  // Starts as an empty set rather than null, so that after the swap Extensions() still returns a
  // valid pointer.
  std::shared_ptr<const TurnExtensions> ext = std::make_shared<const TurnExtensions>();
  std::shared_ptr<GateSlot> slot;
  std::shared_ptr<CronSchedulerInterface> scheduler;
  {
    std::lock_guard lock(mu_);
    // The old values move into the locals above, which are destroyed when the function returns,
    // after this lock is released.
    std::swap(onMessagesChanged, onMessagesChanged_);
    std::swap(onCheckpoint, onCheckpoint_);
    std::swap(onCompacted, onCompacted_);
    std::swap(steering, steeringBoundary_);
    std::swap(ext, ext_);
    std::swap(scheduler, cronScheduler_);
    std::swap(slot, gateSlot_);
  }
}

std::string Session::promptCacheKey() {
  // A whole tree of sessions shares its root's key (and so the service's cache).
  if (auto parent = parent_.lock()) return parent->promptCacheKey();
  std::lock_guard lock(mu_);
  return PromptCacheKeyFor(sessionID_, fallbackCacheKey_);
}

}  // namespace lumect::agent
