/*
 * Runs the stored-conversation side of a desktop App: start-up, shutdown, mode switches, and
 * loading, listing, deleting, renaming and compacting conversations. An operation that replaces or
 * rewrites the open conversation first wins beginTransition, which stops the event pump, and ends
 * through endTransition, which starts it again. Opening one follows a fixed order: set sess_ and
 * the folder, build an agent session from them, install it, load the messages, then tell the page
 * with "session:loaded". State is guarded by mu_, held in short blocks that copy handles out so
 * that slow work runs without it. Methods whose names end in Locked expect the caller to hold mu_,
 * which is not recursive. While a remote client is live, most calls are answered by its server
 * instead of the local store.
 */
#include "desktop/app.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <functional>
#include <utility>

#include <fmt/format.h>

#include "agent/agent_session.h"
#include "base/file.h"
#include "base/log.h"
#include "base/on_exit.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "crash/crash.h"
#include "desktop/agent_link.h"
#include "desktop/subagents.h"
#include "desktop/trash.h"
#include "environment/runtime.h"
#include "prompts/prompts.h"
#include "remote/client.h"
#include "session/trace.h"
#include "session/trajectory.h"
#include "skills/skills.h"
#include "tools/environment.h"

namespace lumect::desktop {
namespace {

using namespace std::chrono_literals;

// Bounds the wait in Shutdown for a cancelled turn to end; past it, closing goes on in the
// background.
constexpr auto kShutdownWait = 5s;
constexpr auto kTrashLimit = 3s;

// The sidebar's rows of a listing, local or remote; the open conversation's row is marked.
template <typename Rows>
std::vector<SessionSummary> summariesOf(const Rows& rows, const std::string& openID) {
  std::vector<SessionSummary> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    // An empty openID marks no row, which is how a listing looks while the open conversation is an
    // unsaved draft.
    out.push_back({.ID = r.ID,
                   .Summary = r.Summary,
                   .Title = r.Title,
                   .Provider = r.Provider,
                   .Model = r.Model,
                   .Directory = r.Directory,
                   .UpdatedAt = FormatSummaryTime(r.UpdatedAt),
                   .Active = !openID.empty() && r.ID == openID});
  }
  return out;
}

}  // namespace

std::string processFolder() {
  return base::Abs(".").value_or(std::string());
}

// --- records -------------------------------------------------------------------------------

void to_json(base::Json& j, const SessionSummary& s) {
  j = base::Json::object();
  j["id"] = s.ID;
  j["summary"] = s.Summary;
  if (!s.Title.empty()) j["title"] = s.Title;
  j["provider"] = s.Provider;
  j["model"] = s.Model;
  j["directory"] = s.Directory;
  j["updatedAt"] = s.UpdatedAt;
  j["active"] = s.Active;
}

void to_json(base::Json& j, const SubagentSummary& s) {
  j = base::Json::object();
  j["id"] = s.ID;
  j["name"] = s.Name;
  j["task"] = s.Task;
  j["status"] = s.Status;
  j["depth"] = s.Depth;
  if (!s.ParentAgentID.empty()) j["parentAgentId"] = s.ParentAgentID;
}

void to_json(base::Json& j, const ContextUsage& u) {
  j = base::Json{{"used", u.Used}, {"max", u.Max}, {"estimated", u.Estimated}};
}

void to_json(base::Json& j, const TurnState& t) {
  j = base::Json{{"busy", t.Busy}, {"transitioning", t.Transitioning}, {"canCancel", t.CanCancel}};
}

void to_json(base::Json& j, const SessionLocation& l) {
  j = base::Json{
      {"sandbox", l.Sandbox}, {"path", l.Path}, {"lastPath", l.LastPath}, {"remote", l.Remote}};
}

std::string_view SessionFileSuffix(std::string_view mode) {
  if (mode == "office") return session::kSuffixOffice;
  if (mode == "claw") return session::kSuffixClaw;
  return "";
}

// A null dir leaves the folder line out, while a pointer to an empty string still writes the line
// with nothing after it. With base "A", dir "/w" and mode "code" the result is "A", a blank line,
// then "Current working directory (overrides earlier location): /w".
std::string EffectiveSystemPrompt(std::string_view base, const std::string* dir,
                                  std::string_view mode) {
  std::string out(base);
  if (dir) {
    out += kWorkingDirLine;
    out += *dir;
  }
  if (mode == "claw" || mode == "office") {
    out += "\n\n";
    out += mode == "claw" ? kClawParagraph : kOfficeParagraph;
    // Trimming happens only in these two modes. It drops the leading blank line that an empty base
    // without a folder would otherwise leave; in code mode the base text keeps its outer
    // whitespace.
    out = std::string(base::TrimSpace(out));
  }
  return out;
}

// Only the first message is looked at, so a system message further down stays as it is. The list
// is taken by value: a caller that passes the record's messages keeps its own unchanged.
std::vector<provider::Message> PlaceSystemMessage(std::vector<provider::Message> messages,
                                                  const std::string& prompt) {
  if (!messages.empty() && messages.front().Role == provider::kRoleSystem) {
    messages.front().Content = prompt;
  } else {
    provider::Message system;
    system.Role = provider::kRoleSystem;
    system.Content = prompt;
    messages.insert(messages.begin(), std::move(system));
  }
  return messages;
}

bool sessionNeedsDisplayNotice(const std::vector<provider::Message>& messages) {
  const bool hasUser = std::any_of(messages.begin(), messages.end(),
                                   [](const auto& m) { return m.Role == provider::kRoleUser; });
  if (!hasUser) return false;
  // A user message was found above, so the list is not empty and front() is valid.
  const auto& first = messages.front();
  // The paragraph is matched as exact text, so rewording kDisplayParagraph makes histories stored
  // with the old wording ask for the notice again.
  return !(first.Role == provider::kRoleSystem &&
           first.Content.find(kDisplayParagraph) != std::string::npos);
}

// Adds the zone offset in seconds to the epoch time and then formats the sum as if it were UTC, so
// the machine's own zone plays no part. Epoch second 0 with an offset of 3600 becomes 3600 and
// prints "1970-01-01 01:00". A zero time gets a fixed text instead, and seconds are cut off, not
// rounded.
std::string FormatSummaryTime(const base::Time& t) {
  if (t.IsZero()) return "0001-01-01 00:00";
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(t.Point().time_since_epoch()).count() +
      t.Offset();
  const std::time_t shifted = static_cast<std::time_t>(secs);
  std::tm fields{};
  ::gmtime_r(&shifted, &fields);
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as "2024-01".
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", fields.tm_year + 1900, fields.tm_mon + 1,
                     fields.tm_mday, fields.tm_hour, fields.tm_min);
}

// --- construction ------------------------------------------------------------------------------

std::shared_ptr<App> NewApp(std::shared_ptr<provider::Provider> prov,
                            std::shared_ptr<tools::Registry> registry,
                            std::shared_ptr<tools::LocalEnvironment> env, std::string systemPrompt,
                            config::Config cfg) {
  // The constructor is private and this function is a friend, so new is called here directly;
  // std::make_shared could not reach it.
  std::shared_ptr<App> a(new App());
  a->initConnections();
  // Must come before the next line, which moves cfg away.
  a->provCfg_ = cfg.Provider;
  a->cfg_ = std::move(cfg);
  a->prov_ = std::move(prov);
  a->toolRegistry_ = std::move(registry);
  a->env_ = std::move(env);
  a->systemPrompt_ = std::move(systemPrompt);
  a->uiMode_ = "code";
  return a;
}

App::~App() = default;

void App::SetEmitter(std::shared_ptr<Emitter> emitter) {
  std::lock_guard lock(emitMu_);
  emitEvent_ = std::move(emitter);
}

void App::SetStartupInfo(std::string version, std::vector<std::string> notices) {
  std::lock_guard lock(mu_);
  startupVersion_ = std::move(version);
  startupNotices_ = std::move(notices);
}

std::string App::StartupVersion() const {
  std::lock_guard lock(mu_);
  return startupVersion_;
}

void App::SetClock(base::Clock& clock) {
  std::lock_guard lock(mu_);
  clock_ = &clock;
}

// Copies the sink under emitMu_ and calls it with that lock released. The copied handle keeps the
// sink alive if SetEmitter replaces it meanwhile, and a sink that calls back into SetEmitter does
// not deadlock.
void App::emit(const std::string& name, const base::Json& value) const {
  std::shared_ptr<Emitter> sink;
  {
    std::lock_guard lock(emitMu_);
    sink = emitEvent_;
  }
  // Without a sink there is no page to reach yet: the event is dropped.
  if (sink) sink->Emit(name, value);
}

std::shared_ptr<agent::AgentSession> App::AgentSessionHandle() const {
  std::lock_guard lock(mu_);
  return agentSession_ ? detail::Front(agentSession_) : nullptr;
}

// Without an environment the prompt carries no folder line. The result depends on uiMode_,
// systemPrompt_ and the environment's folder, so those have to be set before a session is built or
// a record is loaded.
std::string App::effectiveSystemPromptLocked() const {
  if (!env_) return EffectiveSystemPrompt(systemPrompt_, nullptr, uiMode_);
  const std::string dir = env_->WorkingDir();
  return EffectiveSystemPrompt(systemPrompt_, &dir, uiMode_);
}

session::Session App::newRecordLocked(const std::string& dir) const {
  return store_.New(provCfg_.EffectiveName(), provCfg_.ModelID, dir);
}

App::LiveEnvironment App::liveEnvironmentNow() const {
  std::lock_guard lock(mu_);
  return {
      .runtime = liveEnvironment_, .dir = env_ ? env_->WorkingDir() : std::string(), .ctx = ctx_};
}

// Locks mu_ itself, so callers must not hold it. The environment refresh runs first and unlocked;
// if it fails, that is only logged and the session is built from what is there.
std::shared_ptr<agent::LocalControls> App::newAgentSession() {
  auto [runtime, dir, ctx] = liveEnvironmentNow();
  if (runtime) {
    if (auto st = runtime->RefreshPending(ctx, dir); !st) {
      base::LogWarn("refreshing desktop environment", {{"error", st.error()}});
    }
  }
  std::lock_guard lock(mu_);
  // Config and Record are bare pointers into cfg_ and sess_, which is why the session is made
  // while mu_ is still held. It also means that a caller has to put the new record into sess_
  // before calling this.
  detail::AgentSetup setup{.Provider = prov_,
                           .Registry = toolRegistry_,
                           .Env = env_,
                           .SystemPrompt = effectiveSystemPromptLocked(),
                           .ApprovalOverride = unsafeApproval_,
                           .ProviderConfig = provCfg_,
                           .Config = &cfg_,
                           .ThinkingTurns = thinkingTurns_,
                           .Record = sess_ ? &*sess_ : nullptr};
  return detail::MakeAgentSession(setup);
}

std::shared_ptr<agent::LocalControls> App::installAgentSessionLocked(
    std::shared_ptr<agent::LocalControls> next) {
  std::shared_ptr<agent::LocalControls> old = std::move(agentSession_);
  agentSession_ = std::move(next);
  return old;
}

// Does nothing until both a session and a record exist. The stored system message is replaced by
// the current effective prompt on the way, so a conversation reopened in another folder or mode
// gets the matching one; sess_->Messages itself is not altered.
void App::loadRecordIntoAgentLocked() {
  if (!agentSession_ || !sess_) return;
  detail::Front(agentSession_)
      ->LoadMessages(PlaceSystemMessage(sess_->Messages, effectiveSystemPromptLocked()));
}

// Writes the file with mu_ held, unlike saveRecordCopy, and changes the open record's messages
// before the save, so they stay changed even if the save fails.
base::Status App::flushSessionLocked(const std::vector<provider::Message>& messages,
                                     std::string_view suffix) {
  if (!sess_) return base::Ok();
  sess_->SetMessages(messages);
  return store_.SaveWithSuffix(*sess_, suffix);
}

base::Status App::saveRecordCopy(const std::string& recordID, const std::string& suffix,
                                 const std::vector<provider::Message>& messages) {
  session::Session copy;
  {
    std::lock_guard lock(mu_);
    // A draft is written only by its first prompt.
    if (!sess_ || sess_->ID != recordID || draftSession_) return base::Ok();
    // Works on a copy so that the disk write needs no lock; if the write fails, the open record
    // still has its previous messages.
    copy = *sess_;
  }
  copy.SetMessages(messages);
  if (auto st = store_.SaveWithSuffix(copy, suffix); !st) return st;
  std::lock_guard lock(mu_);
  // Another conversation may have been opened during the write. The file on disk is then right,
  // but its fields must not land in the record that is open now.
  if (sess_ && sess_->ID == recordID) {
    // Only these six fields are taken back; whatever changed meanwhile in the rest of the open
    // record stays.
    sess_->Messages = std::move(copy.Messages);
    sess_->UpdatedAt = copy.UpdatedAt;
    sess_->Summary = copy.Summary;
    sess_->Title = copy.Title;
    sess_->ArchivedAt = copy.ArchivedAt;
    sess_->MetadataUpdatedAt = copy.MetadataUpdatedAt;
  }
  return base::Ok();
}

// --- lifecycle ---------------------------------------------------------------------------------

void App::Startup(const base::Context& ctx) {
  {
    // The settings come first because the model default applied further down is taken from them.
    std::lock_guard lock(mu_);
    ctx_ = ctx;
    loadSettingsLocked();
  }
  const std::string envDir = env_ ? env_->WorkingDir() : std::string();
  auto skills = skills::NewRegistry(envDir);
  // Gives back a runtime and a status side by side: an error is logged, and a runtime that came
  // with it is still used.
  auto [runtime, started] = environment::Runtime::New(envDir, toolRegistry_, skills, cfg_);
  if (!started) base::LogWarn("desktop environment startup error", {{"error", started.error()}});
  if (runtime) {
    {
      std::lock_guard lock(mu_);
      liveEnvironment_ = runtime;
    }
    runtime->Start(ctx);
  }
  {
    std::lock_guard lock(mu_);
    applyModelDefaultLocked();
  }
  // The agent session receives this same shared flag as its ApprovalOverride, so a later change of
  // the flag reaches a session that already exists.
  unsafeApproval_->store(cfg_.Tools.DangerousAutoApproveAll);

  // Tries the environment's folder, then the folder of the process, then "/", so the first record
  // has a folder in any case.
  std::string folder = envDir;
  if (folder.empty()) {
    folder = processFolder();
    if (folder.empty()) {
      base::LogWarn("failed to get working directory", {{"error", "getcwd failed"}});
      folder = "/";
    }
  }
  {
    std::lock_guard lock(mu_);
    // Comes after the model default, because a new record copies the provider and model names, and
    // before newAgentSession, which reads the record.
    sess_ = newRecordLocked(folder);
    draftSession_ = true;
    applyDraftLocationLocked();
  }
  auto s = newAgentSession();
  {
    // Declared before the lock so that it is destroyed after it: if this is the last handle, the
    // old session closes with mu_ already released. Keep this order wherever a session is
    // replaced.
    std::shared_ptr<agent::LocalControls> retired;
    std::lock_guard lock(mu_);
    retired = installAgentSessionLocked(std::move(s));
    pendingDisplayNotice_ = sessionNeedsDisplayNotice(sess_->Messages);
    loadRecordIntoAgentLocked();
  }
  // Comes last, so that the local session is in place before a saved remote backend may be brought
  // back.
  startConnections();
}

void App::Shutdown(const base::Context& ctx) {
  // No ssh, kubectl or remote server outlives its conversation; a remote turn ends with it.
  if (HasRemoteConnection()) {
    (void)disconnectRemote();
    // Read only now and handed to finishTurn, which ends the turn only if this id is still the
    // current one.
    uint64_t turnID = 0;
    {
      std::lock_guard lock(mu_);
      turnID = turnID_;
    }
    finishTurn(turnID, base::Json{{"cancelled", true}});
  }
  base::CancelFunc cancel;
  std::shared_ptr<base::Channel<bool>> turnDone;
  std::shared_ptr<agent::LocalControls> s;
  base::Clock* clock = nullptr;
  {
    std::lock_guard lock(mu_);
    // A second call stops here, after the first one has set the flag and taken the agent session
    // away.
    if (shutDown_) return;
    // The start-up model listings end with the conversation: a quit does not wait on them.
    if (stopModelRefresh_) stopModelRefresh_();
    cancel = cancelAgent_;
    turnDone = turnDone_;
    s = agentSession_;
    clock = clock_;
  }
  // Sub-agents end before the turn is cancelled or the record is saved.
  if (s) detail::KillAllChildren(*s);
  bool turnOver = true;
  if (cancel) {
    cancel();
    // The pump saves the record when it handles the cancelled turn's end.
    auto limit = (clock ? *clock : base::RealClock()).After(kShutdownWait);
    if (turnDone) {
      // Index 0 is the turn's own end. The time limit, or a wait that fails with ctx, leaves
      // turnOver false and sends the closing to the background.
      auto first = base::Select(ctx, *turnDone, *limit);
      turnOver = first && *first == 0;
    }
  } else if (s) {
    // No turn is running, so no turn end will make the pump save; the record is written here
    // unless it is a draft.
    std::string id, suffix;
    bool draft = true;
    {
      std::lock_guard lock(mu_);
      draft = draftSession_ || !sess_;
      if (sess_) id = sess_->ID;
      suffix = sessionFileSuffixLocked();
    }
    if (!draft) {
      if (auto st = saveRecordCopy(id, suffix, detail::Front(s)->Messages()); !st) {
        base::LogWarn("failed to save session on shutdown", {{"error", st.error()}});
      }
    }
  }
  std::shared_ptr<base::Channel<bool>> pumpDone;
  std::shared_ptr<environment::Runtime> runtime;
  {
    std::lock_guard lock(mu_);
    // The flag is set and the agent session taken out under one lock, so no other thread sees a
    // conversation that is shut down but still has its session.
    shutDown_ = true;
    clearRequestsLocked();
    pumpDone = stopPumpLocked();
    runtime = liveEnvironment_;
    s = std::move(agentSession_);
    agentSession_.reset();
  }
  // Nothing of a discarded conversation keeps running: its agent session with the shells it and
  // its sub-agents started, its pump, and its environment runtime with the MCP servers. Closing
  // the session waits for its turn, so a turn that outlived the wait is closed behind our back.
  auto close = [s, registry = toolRegistry_, runtime, pumpDone, ctx] {
    // Order matters: the session is closed first, then the pump's end is awaited, and the runtime
    // closes last.
    if (s) detail::CloseAgentSession(*s, registry.get());
    if (pumpDone) (void)pumpDone->Recv(ctx);
    if (runtime) runtime->Close();
  };
  if (turnOver) {
    close();
  } else {
    // The closure holds shared handles and a copy of ctx but not this, so it can finish after the
    // App itself is gone.
    crash::SafeGo(close);
  }
}

// Refuses at once rather than waiting when a turn, another transition or a sub-agent is running.
// On success new work is held off by the flag, open requests are dropped and the pump is stopped.
// Each success needs one endTransition; the callers here arrange that with OnExit straight after
// the check, so early returns are covered too. After a refusal endTransition must not run, as it
// would clear the flag of the transition in progress.
base::Status App::beginTransition() {
  std::shared_ptr<base::Channel<bool>> pumpDone;
  {
    std::lock_guard lock(mu_);
    if (cancelAgent_ || transitioning_) return base::Failf("{}", kBusyRefusal);
    if (agentSession_ && detail::HasActiveDelegates(*agentSession_)) {
      return base::Failf("{}", kSubagentsRefusal);
    }
    transitioning_ = true;
    clearRequestsLocked();
    pumpDone = stopPumpLocked();
  }
  // Waits with mu_ released, since the pump may need that lock to finish the event it is handling,
  // for instance to save the record.
  if (pumpDone) (void)pumpDone->Recv(base::Context::Background());
  return base::Ok();
}

// Clears the flag and starts the pump under one lock. A pump's session is fixed when it starts, so
// the new agent session has to be installed by now; after a failed operation the pump simply goes
// back to the old one.
void App::endTransition() {
  std::lock_guard lock(mu_);
  transitioning_ = false;
  startPumpLocked();
}

// Forgets shown and waiting requests along with their reply handles; it sends no answer of its
// own.
void App::clearRequestsLocked() {
  approvalQueue_.clear();
  activeApproval_.reset();
  pendingApproval_.reset();
  questionQueue_.clear();
  activeQuestion_.reset();
  pendingQuestionCh_.reset();
}

// --- modes -------------------------------------------------------------------------------------

std::string App::GetUIMode() const {
  std::lock_guard lock(mu_);
  return uiMode_.empty() ? "code" : uiMode_;
}

// Builds the prompt before taking mu_. The agent session in use is not told; the new text counts
// from the next session built or record loaded.
void App::SetSystemPrompt(const std::string& workingDir) {
  std::string prompt = prompts::DefaultSystemForRegistry(workingDir, toolRegistry_.get());
  std::lock_guard lock(mu_);
  systemPrompt_ = std::move(prompt);
}

base::Status App::SetUIMode(std::string_view mode) {
  std::string m(base::TrimSpace(mode));
  // The parameter is unsigned char because std::tolower is undefined for negative values, which
  // bytes above 127 have where char is signed. Input such as " Claw " has been trimmed and ends up
  // as "claw".
  std::transform(m.begin(), m.end(), m.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (m != "code" && m != "office" && m != "claw") {
    return base::Failf("invalid mode {}", base::Quote(m));
  }
  if (auto st = beginTransition(); !st) return st;
  base::OnExit scope([this] { endTransition(); });
  std::string dir = env_ ? env_->WorkingDir() : std::string();
  if (dir.empty()) dir = processFolder();
  bool remote = false;
  {
    std::lock_guard lock(mu_);
    // Checked inside the transition, so even choosing the current mode is refused while a turn
    // runs.
    if (uiMode_ == m) return base::Ok();
    // Set before the record and the session are made: the file suffix and the mode's prompt
    // paragraph both follow from it.
    uiMode_ = m;
    remote = remoteConn_ != nullptr;
  }
  // A remote conversation stays open across the switch: only the mode changes, and the local
  // record and agent session are left as they are.
  if (remote) {
    emit("ui:mode-changed", base::Json{{"mode", m}});
    return base::Ok();
  }
  session::Session record;
  {
    std::lock_guard lock(mu_);
    // A local switch does not carry the open conversation over; it starts a new draft in the same
    // folder.
    record = newRecordLocked(dir);
    sess_ = std::move(record);
    draftSession_ = true;
    applyDraftLocationLocked();
    pendingDisplayNotice_ = sessionNeedsDisplayNotice(sess_->Messages);
  }
  auto s = newAgentSession();
  std::string summary;
  std::vector<provider::Message> messages;
  {
    std::shared_ptr<agent::LocalControls> retired;
    std::lock_guard lock(mu_);
    retired = installAgentSessionLocked(std::move(s));
    loadRecordIntoAgentLocked();
    summary = sess_->Summary;
    messages = sess_->Messages;
  }
  emit("ui:mode-changed", base::Json{{"mode", m}});
  // The id is empty because a draft has no file yet that the page could name.
  emit("session:loaded",
       base::Json{
           {"id", ""}, {"summary", summary}, {"items", itemsToJSON(messagesToItems(messages))}});
  return base::Ok();
}

// --- stored conversations ------------------------------------------------------------------

base::Result<session::Session> App::findSession(std::string_view idOrPrefix,
                                                std::string_view suffix) const {
  return store_.FindByPrefixWithSuffix(idOrPrefix, suffix);
}

// Runs inside the caller's transition and locks mu_ itself.
void App::loadSession(session::Session record) {
  {
    std::lock_guard lock(mu_);
    sess_ = std::move(record);
    draftSession_ = false;
    // The environment moves to the record's folder, and drops the previous conversation's sandbox,
    // before newAgentSession reads the folder for the refresh and the prompt. A record without a
    // folder keeps the environment's present one.
    if (env_) {
      env_->Sandbox.reset();
      if (!sess_->Directory.empty()) env_->Dir = sess_->Directory;
    }
  }
  auto s = newAgentSession();
  std::string id, summary;
  std::vector<provider::Message> messages;
  {
    std::shared_ptr<agent::LocalControls> retired;
    std::lock_guard lock(mu_);
    retired = installAgentSessionLocked(std::move(s));
    pendingDisplayNotice_ = sessionNeedsDisplayNotice(sess_->Messages);
    loadRecordIntoAgentLocked();
    id = sess_->ID;
    summary = sess_->Summary;
    messages = sess_->Messages;
  }
  // The page's items pass through DisplayMessages, while the agent was given the record's own
  // messages; the two lists may differ.
  auto items = messagesToItems(session::DisplayMessages(id, messages));
  emit("session:loaded",
       base::Json{{"id", id}, {"summary", summary}, {"items", itemsToJSON(items)}});
}

// Also runs inside the caller's transition. The model default goes first because the new record
// copies the provider and model from it.
base::Status App::newSession() {
  {
    std::lock_guard lock(mu_);
    applyModelDefaultLocked();
  }
  std::string dir = processFolder();
  if (dir.empty()) {
    return base::Fail(
        base::Wrap(base::Error::FromErrno(errno, "getcwd"), "failed to get working directory"));
  }
  {
    std::lock_guard lock(mu_);
    sess_ = newRecordLocked(dir);
    draftSession_ = true;
    applyDraftLocationLocked();
    pendingDisplayNotice_ = false;
  }
  // No messages are loaded afterwards: the session gets its system prompt through AgentSetup, and
  // the event below carries no items.
  auto s = newAgentSession();
  {
    std::shared_ptr<agent::LocalControls> retired;
    std::lock_guard lock(mu_);
    retired = installAgentSessionLocked(std::move(s));
  }
  emit("session:loaded", base::Json{{"id", ""}, {"summary", ""}});
  return base::Ok();
}

base::Status App::LoadSession(std::string_view idOrPrefix) {
  if (auto st = beginTransition(); !st) return st;
  base::OnExit scope([this] { endTransition(); });
  std::string suffix;
  std::shared_ptr<remote::Client> client;
  {
    std::lock_guard lock(mu_);
    suffix = sessionFileSuffixLocked();
    client = remoteClientLocked();
  }
  if (client) {
    auto current = client->AttachSession(base::Context::Background(), std::string(idOrPrefix));
    if (!current) return base::Fail(std::move(current.error()));
    emitRemoteSession(*current);
    return base::Ok();
  }
  // The search uses the current mode's suffix. When it fails, the open conversation has not been
  // touched yet.
  auto record = findSession(idOrPrefix, suffix);
  if (!record) return base::Fail(std::move(record.error()));
  loadSession(std::move(*record));
  return base::Ok();
}

// Takes no transition, so the list can be read while a turn runs.
base::Result<std::vector<SessionSummary>> App::ListSessions() const {
  std::string suffix, activeID;
  std::shared_ptr<remote::Client> client;
  {
    std::lock_guard lock(mu_);
    suffix = sessionFileSuffixLocked();
    // A draft has no stored row, so nothing is marked as open for it.
    if (sess_ && !draftSession_) activeID = sess_->ID;
    client = remoteClientLocked();
  }
  if (client) {
    auto listed = client->ListSessions(base::Context::Background());
    if (!listed) return base::Fail(std::move(listed.error()));
    const std::string open = client->ServerHello().Session.SessionID;
    return summariesOf(*listed, open);
  }
  // The skimming lister reads only what a row shows, on several threads: decoding every whole
  // conversation made a long history take minutes to appear. Files unchanged since an earlier
  // listing are not read again.
  session::FolderLoader lister(store_.Dir(), false, false);
  lister.Suffix = suffix;
  lister.Cache = &session::FolderListingCache(store_.Dir());
  auto records = lister.List();
  if (!records) return base::Fail(std::move(records.error()));
  return summariesOf(*records, activeID);
}

void App::WarmSessionListing() const {
  // Nothing of the App is captured: the folder's cache outlives every conversation. A quit
  // meanwhile waits for the listing to end, as for any listing the page asked for.
  crash::SafeGo([dir = store_.Dir()] {
    session::FolderLoader lister(dir, false, true);
    lister.Cache = &session::FolderListingCache(dir);
    (void)lister.List();
  });
}

// Reads a conversation without opening it: there is no transition, sess_ stays as it is, and a
// remote server is asked to peek rather than to attach.
base::Result<std::vector<ConversationItem>> App::GetSessionItems(
    std::string_view idOrPrefix) const {
  std::string suffix;
  std::shared_ptr<remote::Client> client;
  {
    std::lock_guard lock(mu_);
    suffix = sessionFileSuffixLocked();
    client = remoteClientLocked();
  }
  if (client) {
    auto peeked = client->PeekSession(base::Context::Background(), std::string(idOrPrefix));
    if (!peeked) return base::Fail(std::move(peeked.error()));
    return messagesToItems(peeked->Messages);
  }
  auto record = findSession(idOrPrefix, suffix);
  if (!record) return base::Fail(std::move(record.error()));
  return messagesToItems(session::DisplayMessages(record->ID, record->Messages));
}

// Moves the conversation's file, and the folder of its sub-agents if there is one, to the Trash.
// If the open conversation was the one deleted, another takes its place: the first of the
// remaining list, or a new draft.
base::Status App::DeleteSession(std::string_view idOrPrefix) {
  if (auto st = beginTransition(); !st) return st;
  base::OnExit scope([this] { endTransition(); });
  std::string suffix;
  base::Context ctx;
  base::Clock* clock = nullptr;
  std::shared_ptr<remote::Client> client;
  {
    std::lock_guard lock(mu_);
    suffix = sessionFileSuffixLocked();
    ctx = ctx_;
    clock = clock_;
    client = remoteClientLocked();
  }
  if (client) {
    auto current = client->DeleteSession(base::Context::Background(), std::string(idOrPrefix));
    if (!current) return base::Fail(std::move(current.error()));
    emitRemoteSession(*current);
    emit("session:deleted", base::Json{{"id", std::string(idOrPrefix)}});
    return base::Ok();
  }
  auto record = findSession(idOrPrefix, suffix);
  if (!record) return base::Fail(std::move(record.error()));
  std::vector<std::string> paths = {store_.FilePathWithSuffix(record->ID, suffix)};
  if (std::string dir = store_.SubAgentDir(record->ID); base::DirExists(dir)) paths.push_back(dir);
  // A failure returns before the open conversation is changed, so the page still shows it,
  // although some of its files may already have moved.
  if (auto st = MoveToTrash(ctx, paths, clock ? *clock : base::RealClock(), kTrashLimit); !st) {
    return base::Fail(base::Wrap(st.error(),
                                 "could not move session to Trash (no permanent deletion "
                                 "attempted); check Trash for any partially moved files"));
  }
  bool wasOpen = false;
  {
    std::lock_guard lock(mu_);
    // A draft never matches, whatever its id, because it has not been stored.
    wasOpen = sess_ && !draftSession_ && sess_->ID == record->ID;
  }
  // Only this branch and the remote one send "session:deleted"; when the open conversation goes,
  // the page learns of it from the "session:loaded" of its successor.
  if (!wasOpen) {
    emit("session:deleted", base::Json{{"id", record->ID}});
    return base::Ok();
  }
  auto rest = store_.ListWithSuffix(suffix);
  // A listing that fails is treated like an empty one and leads to a new draft.
  if (rest && !rest->empty()) {
    loadSession(std::move(rest->front()));
    return base::Ok();
  }
  return newSession();
}

// Takes a full id, not a prefix, and checks it and the title before the store is asked to change
// anything. It needs no transition: only the stored metadata is rewritten here, and the open
// record in memory is left alone.
base::Status App::RenameSession(std::string_view id, std::string_view title) {
  if (!validTraceID(id)) return base::Failf("invalid conversation identifier");
  auto normalized = session::NormalizeTitle(title);
  if (!normalized) return base::Fail(std::move(normalized.error()));
  std::string suffix;
  bool remote = false;
  {
    std::lock_guard lock(mu_);
    suffix = sessionFileSuffixLocked();
    remote = remoteConn_ != nullptr;
  }
  if (remote) return base::Failf("renaming remote conversations is not supported yet");
  auto updated = store_.UpdateMetadataWithSuffix(id, suffix, [&](session::Session& s) {
    s.Title = *normalized;
    return base::Ok();
  });
  if (!updated) return base::Fail(std::move(updated.error()));
  return base::Ok();
}

// --- simple reads ------------------------------------------------------------------------------

std::string App::GetCurrentSession() const {
  std::lock_guard lock(mu_);
  // The remote session is the one on show, while the local record stays in place underneath, so
  // the server's answer has to win.
  if (auto client = remoteClientLocked()) return client->ServerHello().Session.SessionID;
  return sess_ && !draftSession_ ? sess_->ID : std::string();
}

std::map<std::string, std::string> App::GetProviderInfo() const {
  std::lock_guard lock(mu_);
  if (auto client = remoteClientLocked()) {
    const auto hello = client->ServerHello();
    return {{"provider", hello.Session.ProviderName}, {"model", hello.Session.ModelID}};
  }
  return {{"provider", provCfg_.EffectiveName()}, {"model", provCfg_.ModelID}};
}

std::string App::GetWorkingDirectory() const {
  std::lock_guard lock(mu_);
  if (auto client = remoteClientLocked()) return client->ServerHello().Session.WorkingDir;
  return env_ ? env_->WorkingDir() : std::string();
}

// Copies both handles under mu_ and asks them without it. Before there is an agent session the
// usage reads as all zeros.
ContextUsage App::GetContextUsage() const {
  std::shared_ptr<agent::LocalControls> s;
  std::shared_ptr<remote::Client> client;
  {
    std::lock_guard lock(mu_);
    s = agentSession_;
    client = remoteClientLocked();
  }
  if (client) {
    auto u = client->ContextUsage();
    return {.Used = u.used, .Max = u.window, .Estimated = u.estimated};
  }
  if (!s) return {};
  auto u = detail::Front(s)->ContextUsage();
  return {.Used = u.used, .Max = u.window, .Estimated = u.estimated};
}

// Shortens the agent's history, then makes the result the record's messages and saves them. The
// transition keeps a turn from adding to the history in between.
base::Status App::CompactContext() {
  if (auto st = beginTransition(); !st) return st;
  base::OnExit scope([this] { endTransition(); });
  std::shared_ptr<agent::LocalControls> s;
  base::Context ctx;
  std::string suffix;
  std::shared_ptr<remote::Client> client;
  {
    std::lock_guard lock(mu_);
    s = agentSession_;
    ctx = ctx_;
    suffix = sessionFileSuffixLocked();
    client = remoteClientLocked();
  }
  if (client) {
    // The outcome arrives as the server's compaction events.
    if (auto err = client->Compact(ctx)) return base::Fail(*err);
    return base::Ok();
  }
  if (!s) return base::Failf("no active session");
  std::string summary;
  if (auto err = detail::CompactReportingSummary(*s, ctx, &summary)) return base::Fail(*err);
  // Read after the compaction, so the saved record holds the shortened history.
  auto messages = detail::Front(s)->Messages();
  {
    std::lock_guard lock(mu_);
    // If the save fails, the caller gets the error and no "agent:compact-end" is sent, though the
    // agent already works on the shortened history.
    if (auto st = flushSessionLocked(messages, suffix); !st) return st;
  }
  base::Json done;
  agent::to_json(done, agent::CompactData{.Reason = {}, .Summary = summary, .Error = {}});
  emit("agent:compact-end", done);
  return base::Ok();
}

std::vector<ConversationItem> App::GetStartupItems() const {
  std::string version;
  std::vector<std::string> notices;
  bool draft = false;
  {
    std::lock_guard lock(mu_);
    version = startupVersion_;
    notices = startupNotices_;
    draft = draftSession_;
  }
  // Called after the block above has released mu_, because GetProviderInfo takes that lock itself.
  auto info = GetProviderInfo();
  auto location = GetSessionLocation();
  // A draft's sandbox is not made before the first prompt, so there is no path to show yet.
  std::string folder =
      location.Sandbox && draft ? std::string("Sandbox (created on first send)") : location.Path;
  std::vector<ConversationItem> items;
  auto system = [](std::string text) {
    return ConversationItem{.Kind = "system", .Text = std::move(text), .Done = true};
  };
  // With version "1.4", model "m" and folder "/w" this reads "Lumect v-1.4 ready. Serving m at
  // directory /w"; an empty version shows as "v-dev".
  items.push_back(system(fmt::format("Lumect v-{} ready. Serving {} at directory {}",
                                     version.empty() ? "dev" : version, info["model"], folder)));
  if (location.Sandbox && !draft) {
    items.push_back(system("Sandbox session · isolation is restored when execution resumes."));
  }
  // Moves from the local copy, so the stored notices remain and a later call returns them again.
  for (auto& n : notices) items.push_back(system(std::move(n)));
  return items;
}

}  // namespace lumect::desktop
