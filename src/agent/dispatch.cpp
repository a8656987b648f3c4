// Tool dispatch and approvals: the fixed order in which one tool call of the model is decided
// (the agent's own tools, the permission, plan and explore gates, the user's approval) before a
// registry tool runs, and the grants that an "always allow" answer leaves behind.
#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "agent/approval_scopes.h"
#include "agent/ask_user.h"
#include "agent/background.h"
#include "agent/cron.h"
#include "agent/model_switch.h"
#include "agent/session.h"
#include "agent/tool_defs.h"
#include "agent/worktree.h"
#include "base/quote.h"
#include "tools/configure_tool.h"

namespace lumect::agent {

namespace {

// The refusals below go back as ordinary result text, not as errors, so the model reads which
// tools remain and can carry on with the turn.
constexpr std::string_view kPlanModeRefusal =
    "Tool unavailable in plan mode. Use read-only tools: read_file, glob, grep, think.";
// Chosen over the shorter text below when webToolsEnabled() holds, so the model is not told of web
// tools that it cannot call.
constexpr std::string_view kExploreModeRefusalWeb =
    "Tool unavailable in explore mode. Use read-only tools: read_file, glob, grep, shell, "
    "web_search, web_fetch, think.";
constexpr std::string_view kExploreModeRefusal =
    "Tool unavailable in explore mode. Use read-only tools: read_file, glob, grep, shell, think.";

// Tools that an auto-approve list brings along: reading never needs a question once the user
// has chosen to approve some tools wholesale.
constexpr std::array<std::string_view, 6> kAutoApproveCompanions = {
    "read_file", "glob", "grep", "think", "list_sessions", "read_session"};

// The names of the coordination layers, grouped by the point of the dispatch order where they
// are decided.
constexpr std::array<std::string_view, 9> kCoordinationTools = {
    "message_parent",      "message_child",        "interrupt_subagent",
    "kill_subagent",       "summarize_subagent",   "list_subagents",
    "get_subagent_result", "list_subagent_traces", "read_subagent_trace"};
// Kept apart from kCoordinationTools because executeTool decides these names after the plan and
// explore gates, the others before them. Moving a name between the two lists changes whether those
// modes can refuse it.
constexpr std::array<std::string_view, 3> kTeamTools = {"team_create", "team_status",
                                                        "team_result"};

template <size_t N>
bool OneOf(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Starts from an explicit empty object, so a call without arguments reaches the approval request
// as {} and not as null.
base::Json ArgsJson(const tools::Args& args) {
  base::Json out = base::Json::object();
  for (const auto& [key, value] : args) out[key] = value;
  return out;
}

// Adapts the layers that answer in plain text: a failure keeps its own error, a text is wrapped as
// a tool result.
base::Result<tools::ResultPtr> AsResult(base::Result<std::string> text) {
  if (!text) return base::Fail(std::move(text.error()));
  return tools::TextOf(std::move(*text));
}

}  // namespace

// With an explanation the model gets the user's words and nothing else. Without one it has nothing
// to act on, so the text tells it to stop and ask.
std::string formatDenialMessage(std::string_view message) {
  if (!message.empty()) {
    return "Tool call denied by user. User explanation: " + std::string(message);
  }
  return "Tool call denied by user. STOP and ask the user why they denied it and what they want "
         "you to do instead. Do NOT take initiative or try alternative approaches — wait for the "
         "user's guidance.";
}

std::string formatApprovalNote(std::string_view message) {
  return "[User note on approved tool call]: " + std::string(message);
}

// Sent as a result rather than an error when DispatchAgentTool does not take a coordination call.
std::string toolNotAvailableText(std::string_view name) {
  return fmt::format("Tool {} is not available in this build.", base::Quote(name));
}

// --- permission state -------------------------------------------------------------------------

void Session::SetPermMode(PermissionMode mode) {
  std::lock_guard lock(mu_);
  permMode_ = mode;
}

PermissionMode Session::PermMode() const {
  std::lock_guard lock(mu_);
  return permMode_;
}

// The flag is shared, not copied: whoever else holds it can change what shouldSkipApproval answers
// without calling the session again. A null pointer removes the override and brings the blanket
// rules back.
void Session::SetApprovalOverride(std::shared_ptr<std::atomic<bool>> flag) {
  std::lock_guard lock(mu_);
  approvalOverride_ = std::move(flag);
}

std::shared_ptr<std::atomic<bool>> Session::ApprovalOverride() const {
  std::lock_guard lock(mu_);
  return approvalOverride_;
}

// Hands out a copy made under the lock, so the caller can walk it while other threads add or
// expire grants.
std::set<std::string> Session::SessionAllowedTools() const {
  std::lock_guard lock(mu_);
  return sessionAllowedTools_;
}

std::set<std::string> Session::ScopedAllowed() const {
  std::lock_guard lock(mu_);
  return scopedAllowed_;
}

// Replaces both sets and merges nothing: a grant that is missing from the arguments is gone
// afterwards.
void Session::SetApprovalGrants(std::set<std::string> tools, std::set<std::string> scoped) {
  std::lock_guard lock(mu_);
  sessionAllowedTools_ = std::move(tools);
  scopedAllowed_ = std::move(scoped);
}

// --- approvals --------------------------------------------------------------------------------

bool Session::shouldSkipApproval(std::string_view name, const tools::Args* args) {
  // Copies of the session state, filled in one locked block, so that the rules below work from one
  // snapshot of mode, settings and directory without holding mu_ throughout.
  std::shared_ptr<std::atomic<bool>> override;
  PermissionMode mode;
  bool autoApprove = false;
  config::ToolsConfig policy;
  std::string dir;
  {
    std::lock_guard lock(mu_);
    override = approvalOverride_;
    mode = permMode_;
    autoApprove = settings_.AutoApprove;
    policy = settings_.ToolsConfig;
    dir = env_ ? env_->WorkingDir() : "";
  }
  // A clear flag does not force a question. With FullAuto and a clear flag the blanket branch is
  // not reached, but the session grants, scoped grants and configured auto-approvals further down
  // can still skip it.
  if (override) {
    // An installed flag replaces the blanket rules: set skips, clear disables them.
    if (override->load()) return true;
  } else if (mode == PermissionMode::FullAuto || autoApprove || policy.DangerousAutoApproveAll) {
    return true;
  }
  {
    // Grants are read here afresh and not in the snapshot above, under a short lock of their own.
    std::lock_guard lock(mu_);
    if (sessionAllowedTools_.contains(std::string(name))) return true;
  }
  if (args) {
    // Built outside the lock: resolving paths touches the file system.
    auto scopes = ApprovalScopes(name, *args, dir);
    // std::all_of is true for an empty range, so without this test a call that yields no scopes
    // would count as fully granted.
    if (!scopes.empty()) {
      std::lock_guard lock(mu_);
      // One missing scope is enough to ask: a call with two scopes, of which the user granted one
      // earlier, still gets a question.
      if (std::all_of(scopes.begin(), scopes.end(),
                      [&](const ApprovalScope& s) { return scopedAllowed_.contains(s.Key); })) {
        return true;
      }
    }
  }
  // The companions count only once the list has an entry. With a list that holds just "shell",
  // read_file skips the question too; with an empty list the decision is left to
  // IsToolAutoApproved alone.
  if (!policy.AutoApprove.empty() && OneOf(kAutoApproveCompanions, name)) return true;
  return policy.IsToolAutoApproved(name);
}

base::Result<ApprovalResponse> Session::awaitApproval(const base::Context& ctx,
                                                      const ApprovalReply& reply) {
  std::shared_ptr<GateSlot> slot;
  {
    std::lock_guard lock(mu_);
    slot = gateSlot_;
  }
  // Other sub-agents may run while this one waits for a person.
  bool lent = false;
  // Only a slot that is really held is given up, and lent remembers it, so that the end of the
  // method takes back nothing this call did not lend.
  if (slot && slot->Held()) {
    slot->Yield();
    lent = true;
  }
  auto answer = reply->Recv(ctx);
  if (!answer) {
    base::Json payload = base::Json::object();
    // A cancelled wait is recorded under one fixed reason, whatever error Recv gave; other
    // failures keep their own text.
    payload["reason"] = ctx.IsDone() ? "context cancelled" : answer.error().Text();
    recordOperationalEvent("permission.abandoned", payload);
    // The context's own error wins over the channel's, so a caller can recognise a cancellation as
    // such.
    if (auto err = ctx.Err()) return base::Fail(*err);
    return base::Fail(std::move(answer.error()));
  }
  base::Json payload = base::Json::object();
  payload["approved"] = answer->Approved;
  // Recorded before the slot is taken back, because Reacquire can fail and the user's decision
  // should be on record even then.
  recordOperationalEvent("permission.decided", payload);
  if (lent) {
    // The turn may go on only with the slot in hand again. If that fails, the call ends with this
    // error even though an answer has arrived.
    if (auto taken = slot->Reacquire(ctx); !taken) return base::Fail(std::move(taken.error()));
  }
  return std::move(*answer);
}

// An empty optional means that the call may run; a value is the denial text that stands in for the
// tool's result. Denial returns first, so the "always allow" flags of a denied response leave no
// grant behind.
std::optional<tools::ResultPtr> Session::processApprovalResponse(const ApprovalResponse& resp,
                                                                 std::string_view name,
                                                                 const tools::Args* args) {
  if (!resp.Approved) return tools::TextOf(formatDenialMessage(resp.Message));
  // The keys come from the same function that shouldSkipApproval uses, which is what lets a later
  // call match them. As there, they are computed before the lock is taken.
  if (resp.AlwaysAllowScoped && args) {
    auto env = Environment();
    auto scopes = ApprovalScopes(name, *args, env ? env->WorkingDir() : "");
    std::lock_guard lock(mu_);
    // Inserting into a set makes repeated grants harmless, and a call without scopes adds nothing.
    for (auto& scope : scopes) scopedAllowed_.insert(std::move(scope.Key));
  }
  // Independent of the scoped grant: a response with both flags stores both, and this one then
  // covers the tool whatever its arguments are.
  if (resp.AlwaysAllow) {
    std::lock_guard lock(mu_);
    sessionAllowedTools_.insert(std::string(name));
  }
  if (!resp.Message.empty()) {
    // Lands between the assistant message that made the call and the call's result.
    {
      std::lock_guard lock(mu_);
      provider::Message note;
      note.Role = std::string(provider::kRoleUser);
      note.Content = formatApprovalNote(resp.Message);
      // The append and historyChangedLocked share one lock, so no other holder of mu_ sees the
      // note without the change being marked.
      messages_.push_back(std::move(note));
      historyChangedLocked();
    }
    // Called after the inner block has released mu_, so the delivery does not run under the lock
    // taken here.
    deliverMessagesChanged();
  }
  return std::nullopt;
}

// The caller must hold mu_. Both kinds of grant go together; a scoped key left behind would still
// let calls of the tool through unasked.
void Session::removeToolGrantsLocked(std::string_view name) {
  sessionAllowedTools_.erase(std::string(name));
  std::erase_if(scopedAllowed_,
                [&](const std::string& key) { return ScopeKeyBelongsToTool(key, name); });
}

// The locking form of removeToolGrantsLocked, used when a tool changed while its approval was
// pending.
void Session::expireToolApproval(std::string_view name) {
  std::lock_guard lock(mu_);
  removeToolGrantsLocked(name);
}

// Drops the grants of tools whose definition changed since the last check, so that consent to an
// old tool does not carry over to its replacement. The mark (registry and revision) is read under
// the lock, the registry is asked without it, and the result is applied only if the mark has not
// moved meanwhile.
void Session::invalidateReplacedToolApprovals() {
  std::shared_ptr<tools::Registry> registry;
  std::shared_ptr<tools::Registry> last;
  std::uint64_t lastRevision = 0;
  {
    std::lock_guard lock(mu_);
    registry = registry_;
    // The mark holds its registry weakly, so last is null when that registry no longer exists or
    // none was marked yet; both cases take the else branch below.
    last = lastDynamicRegistry_.lock();
    lastRevision = lastDynamicRevision_;
  }
  if (!registry) return;
  std::vector<std::string> names;
  std::uint64_t revision = 0;
  if (registry == last) {
    auto [now, changed] = registry->DynamicChangesSince(lastRevision);
    // An unchanged revision means there is nothing to drop and the mark can stay.
    if (now == lastRevision) return;
    revision = now;
    names = std::move(changed);
  } else {
    // Another registry (a fork): every name either one ever changed.
    if (last) names = last->DynamicChangesSince(0).second;
    auto [now, changed] = registry->DynamicChangesSince(0);
    revision = now;
    // A name may now be listed twice, which does no harm, since removing a grant again is a no-op.
    names.insert(names.end(), changed.begin(), changed.end());
  }
  std::lock_guard lock(mu_);
  // Applied once: a concurrent caller that got here first has already moved the mark.
  if (lastDynamicRegistry_.lock() != last || lastDynamicRevision_ != lastRevision) return;
  for (const auto& name : names) removeToolGrantsLocked(name);
  // The mark moves under the same lock as the removal, so a later caller starts from this
  // revision. If the mark was at 4 and the registry is at 7, the next call asks only for changes
  // since 7.
  lastDynamicRegistry_ = registry;
  lastDynamicRevision_ = revision;
}

// An empty optional lets the caller run the tool; a value is the final outcome, either a denial
// text or the error of a broken wait. approved may be null, and it is left untouched for a tool
// that is not approvable, so the caller must initialise it.
std::optional<base::Result<tools::ResultPtr>> Session::approveCall(const base::Context& ctx,
                                                                   const ToolCall& call,
                                                                   const tools::Tool& tool,
                                                                   bool* approved) {
  const auto* approvable = tools::AsApprovable(tool);
  if (!approvable) return std::nullopt;
  if (!approvable->NeedsApproval(call.Args)) {
    // The tool may still meet what needs approval while it runs (a fetch redirected to a local
    // address): it learns whether the skip rules would have let that through.
    if (approved) *approved = shouldSkipApproval(call.Name, &call.Args);
    return std::nullopt;
  }
  // Checked before any event is sent, so a granted call raises no question on the user's side.
  if (shouldSkipApproval(call.Name, &call.Args)) {
    if (approved) *approved = true;
    return std::nullopt;
  }

  auto env = Environment();
  ApprovalRequest request;
  request.ToolCall = ToolCallData{.ID = call.ID, .Name = call.Name, .Args = ArgsJson(call.Args)};
  request.Scopes = ApprovalScopes(call.Name, call.Args, env ? env->WorkingDir() : "");
  request.Respond = std::make_shared<base::Channel<ApprovalResponse>>(1);
  // Keeps a second reference to the reply channel, since request is moved into the event on the
  // next line and must not be read after that.
  ApprovalReply reply = request.Respond;
  emit(MakeEvent(EventApprovalRequest, std::move(request)), ctx);

  auto answer = awaitApproval(ctx, reply);
  if (!answer) return base::Result<tools::ResultPtr>(base::Fail(std::move(answer.error())));
  if (auto denied = processApprovalResponse(*answer, call.Name, &call.Args)) {
    return base::Result<tools::ResultPtr>(std::move(*denied));
  }
  // Reached only after a yes, so the tool itself can learn that this very call was approved.
  if (approved) *approved = true;
  return std::nullopt;
}

// --- tool list --------------------------------------------------------------------------------

std::vector<provider::ToolDef> Session::buildToolDefs() {
  ToolDefsInput in;
  // Without a registry baseDefs keeps its default value and the list is built from the other
  // inputs.
  if (auto registry = Registry()) in.baseDefs = registry->StaticProviderDefs();
  in.maxDelegateDepth = MaxDelegateDepth();
  {
    std::lock_guard lock(mu_);
    in.planMode = planMode_;
    in.exploreMode = exploreMode_;
    in.depth = depth_;
    in.lastAllThink = lastAllThink_;
    // The cast gives null both for a missing environment and for one of another type; in either
    // case saveTokens is false.
    const auto* local = dynamic_cast<const tools::LocalEnvironment*>(env_.get());
    in.saveTokens = local != nullptr && local->SaveTokens;
    in.hasCronScheduler = cronScheduler_ != nullptr;
    // The parent is held weakly, so a sub-agent whose parent has been destroyed is treated as
    // having none.
    in.hasParent = !parent_.expired();
    // No children exist before delegation is part of the build.
    in.hasRunningChild = false;
    in.hasSessionID = !sessionID_.empty();
  }
  // The qualifier is needed: inside the class the bare name would find this method and not the
  // free function.
  return agent::buildToolDefs(in);
}

// --- dispatch ---------------------------------------------------------------------------------

std::optional<base::Result<tools::ResultPtr>> Session::dispatchModeTool(const ToolCall& call) {
  // An empty optional at the end means that the name belongs to no mode tool and executeTool goes
  // on to its next layer.
  const std::string& name = call.Name;
  if (name == "exit_session") {
    if (depth_ > 0) {
      return tools::TextOf(
          "exit_session is only available for the root session, not sub-agents. Complete your "
          "work and return to the parent.");
    }
    // A missing reason and an empty one are treated alike: both give "Session ending: Session
    // completed".
    std::string reason = tools::StringArg(call.Args, "reason").value_or("");
    if (reason.empty()) reason = "Session completed";
    emit(MakeEvent(EventExitSession, ExitSessionData{.Reason = reason}));
    return tools::TextOf("Session ending: " + reason);
  }
  if (auto done = DispatchWorktreeTool(*this, name)) return AsResult(std::move(*done));
  if (name == "exit_plan_mode") {
    // The mode is set before its event goes out, so a listener that reads the mode on receiving
    // the event finds the new value. The other switches keep the same order.
    SetPlanMode(false);
    emit(MakeEvent(EventPlanMode, false));
    return tools::TextOf("Plan mode OFF — all tools available.");
  }
  if (name == "enter_plan_mode") {
    SetPlanMode(true);
    emit(MakeEvent(EventPlanMode, true));
    return tools::TextOf("Plan mode ON — read-only tools active. Call exit_plan_mode when done.");
  }
  if (name == "exit_explore_mode") {
    SetExploreMode(false);
    emit(MakeEvent(EventExploreMode, false));
    return tools::TextOf(
        "Explore mode deactivated. All tools are now available. Proceed with implementation.");
  }
  if (name == "enter_explore_mode") {
    SetExploreMode(true);
    emit(MakeEvent(EventExploreMode, true));
    // The same condition picks the refusal text in executeTool, so the tools announced here match
    // those named in a later refusal.
    if (webToolsEnabled()) {
      return tools::TextOf(
          "Explore mode activated. You have read-only access plus shell and web tools: "
          "read_file, glob, grep, shell, web_search, web_fetch, think. Explore the codebase "
          "thoroughly. Call exit_explore_mode when done.");
    }
    return tools::TextOf(
        "Explore mode activated. You have read-only access plus shell tools: read_file, glob, "
        "grep, shell, think. Explore the codebase thoroughly. Call exit_explore_mode when done.");
  }
  return std::nullopt;
}

base::Result<tools::ResultPtr> Session::launchBackgroundShell(const base::Context& ctx,
                                                              const ToolCall& call) {
  // The same gates as a foreground shell call, answering the same way.
  if (auto refusal = PermissionRefusal(PermMode(), call.Name, call.Args, Environment().get());
      !refusal.empty()) {
    return tools::TextOf(std::move(refusal));
  }
  if (PlanMode() && !IsPlanModeTool(call.Name)) {
    return tools::TextOf(std::string(kPlanModeRefusal));
  }
  auto registry = Registry();
  if (!registry) return base::Failf("shell tool not found");
  // The revision is fetched together with the tool, so the check after the approval can tell
  // whether this is still the registered one.
  auto [shell, revision] = registry->GetWithRevision("shell");
  if (!shell) return base::Failf("shell tool not found");
  // Must precede approveCall: otherwise a grant given to an earlier shell tool could skip the
  // question for its replacement.
  invalidateReplacedToolApprovals();
  if (auto decided = approveCall(ctx, call, *shell)) return std::move(*decided);
  // The user may take long to answer, and the tool can be replaced meanwhile. The grant is dropped
  // as well, so that the retry does not pass on it.
  if (!registry->IsCurrentRevision("shell", revision)) {
    expireToolApproval("shell");
    return base::Failf("tool {} changed while awaiting approval; retry the call",
                       base::Quote("shell"));
  }
  auto env = Environment();
  if (!env) env = std::make_shared<tools::LocalEnvironment>();
  // The job outlives the turn and may outlive the session: it holds the session weakly.
  std::weak_ptr<Session> weak = weak_from_this();
  // The callback needs its own copy, because call is a reference that may be gone when the job
  // ends.
  tools::Args args = call.Args;
  return tools::TextOf(
      LaunchBackgroundShell(*background_, shell, std::move(env), call.Args, [weak, args] {
        if (auto self = weak.lock()) self->Extensions()->InvalidateAfterTool(*self, "shell", args);
      }));
}

base::Result<tools::ResultPtr> Session::runRegistryTool(const base::Context& ctx,
                                                        const ToolCall& call) {
  std::shared_ptr<tools::Registry> registry;
  std::shared_ptr<tools::Environment> env;
  {
    // Registry and environment are read under one lock, so the two belong to the same moment.
    std::lock_guard lock(mu_);
    registry = registry_;
    env = env_;
  }
  if (!registry) return base::Failf("unknown tool: {}", call.Name);
  auto [tool, revision] = registry->GetWithRevision(call.Name);
  if (!tool) return base::Failf("unknown tool: {}", call.Name);
  invalidateReplacedToolApprovals();
  bool approved = false;
  // A value ends the call here: the user's denial or a failed wait takes the place of the tool's
  // result.
  if (auto decided = approveCall(ctx, call, *tool, &approved)) return std::move(*decided);

  // The mark travels in the context. A tool that needs no approval up front, and that the skip
  // rules would not cover, runs with the plain context and can tell that nobody agreed.
  base::Context runCtx = approved ? tools::WithCallApproved(ctx) : ctx;
  // Built on runCtx and not on ctx, so the approval mark is kept.
  if (call.Name == "configure") runCtx = tools::WithActiveProvider(runCtx, ProviderConfig());
  if (!registry->IsCurrentRevision(call.Name, revision)) {
    // What the user approved is gone; the retried call must ask again.
    expireToolApproval(call.Name);
    return base::Failf("tool {} changed while awaiting approval; retry the call",
                       base::Quote(call.Name));
  }
  if (!env) {
    // Tools need somewhere to stand; an empty environment allows every path, as the default one.
    env = std::make_shared<tools::LocalEnvironment>();
  }
  // Declared before the guard below on purpose: locals are destroyed in reverse order, so the
  // guard's reference to the extensions is still valid when its destructor runs.
  auto ext = Extensions();
  // The registry hears about possible changes however the tool ends, a panic included.
  struct AfterTool {
    const TurnExtensions& ext;
    Session& session;
    const ToolCall& call;
    ~AfterTool() { ext.InvalidateAfterTool(session, call.Name, call.Args); }
  } after{*ext, *this, call};
  // The result is formed first and the guard fires after it, so the invalidation comes once the
  // tool has finished.
  return tool->Run(runCtx, *env, call.Args);
}

// Asks the layers in a fixed order, and the first one that knows the call answers it. The order is
// the policy: a tool decided further up never meets the gates below it, so moving a block changes
// which modes can refuse it.
base::Result<tools::ResultPtr> Session::executeTool(const base::Context& ctx,
                                                    const ToolCall& call) {
  // Arguments that could not be read end the call before any layer or gate looks at them.
  if (!call.ArgError.empty()) return base::Fail(base::Error(call.ArgError));
  auto ext = Extensions();
  // Done ahead of the layers, so that their decisions rest on the refreshed environment.
  ext->RefreshLiveEnvironment(*this, ctx);
  const std::string& name = call.Name;
  // A coordination tool: its layer when present, else a plain notice for the model.
  auto coordination = [&]() -> base::Result<tools::ResultPtr> {
    if (auto decided = ext->DispatchAgentTool(*this, ctx, call)) return std::move(*decided);
    return tools::TextOf(toolNotAvailableText(name));
  };

  if (name == "invoke_tool") return coordination();

  std::shared_ptr<GateSlot> slot;
  {
    std::lock_guard lock(mu_);
    slot = gateSlot_;
  }
  if (auto done = ExecuteBackgroundTool(ctx, *background_, slot.get(), name, call.Args)) {
    return AsResult(std::move(*done));
  }
  // Has to stand before the registry path, which would treat this as a foreground shell call.
  if (IsBackgroundShellCall(name, call.Args)) return launchBackgroundShell(ctx, call);

  // Mode switches, worktrees and exit_session pass in every mode.
  if (auto done = dispatchModeTool(call)) return std::move(*done);

  // An empty text means no refusal. The temporary pointer from Environment() lives until the call
  // returns, so passing its raw pointer is sound.
  if (auto refusal = PermissionRefusal(PermMode(), name, call.Args, Environment().get());
      !refusal.empty()) {
    return tools::TextOf(std::move(refusal));
  }

  // The agent's own executors, each of which knows only its own names.
  if (auto text = executeTaskTool(*tasks_, name, call.Args, [this](const std::vector<Task>& t) {
        emit(MakeEvent(EventTasksChanged, t));
      })) {
    return tools::TextOf(std::move(*text));
  }
  if (auto text = executeCronTool(CronScheduler().get(), name, call.Args)) {
    return tools::TextOf(std::move(*text));
  }
  if (auto text = executeAskUserTool(
          ctx, [this](Event e, const base::Context& c) { emit(std::move(e), c); }, name,
          call.Args)) {
    return tools::TextOf(std::move(*text));
  }
  // Decided before the plan and explore gates, so these tools stay usable in both modes once the
  // permission mode lets them pass.
  if (OneOf(kCoordinationTools, name) || name == "tool_search") return coordination();
  if (name == "switch_model") {
    // Always asked: the skip rules never apply to a model switch.
    SessionModelSwitchHost host(*this, [this](const base::Context& c, const ApprovalReply& r) {
      return awaitApproval(c, r);
    });
    return handleSwitchModel(host, ctx, call.ID, call.Args);
  }
  if (name == "delegate") return coordination();

  // Tested before explore mode: with both modes on, a tool that neither allows gets the plan mode
  // text.
  if (PlanMode() && !IsPlanModeTool(name)) return tools::TextOf(std::string(kPlanModeRefusal));
  if (ExploreMode() && !IsExploreModeTool(name)) {
    return tools::TextOf(
        std::string(webToolsEnabled() ? kExploreModeRefusalWeb : kExploreModeRefusal));
  }
  if (OneOf(kTeamTools, name)) return coordination();

  // Unknown names end up here too and come back as an "unknown tool" error.
  return runRegistryTool(ctx, call);
}

}  // namespace lumect::agent
