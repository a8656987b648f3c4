// Tool dispatch and approvals: the fixed order in which one tool call of the model is decided
// (the agent's own tools, the permission, plan and explore gates, the user's approval) before a
// registry tool runs, and the grants that an "always allow" answer leaves behind.
#include <algorithm>
#include <array>
#include <initializer_list>
#include <unordered_map>

#include <fmt/format.h>

#include "agent/own_tools/ask_user.h"
#include "agent/own_tools/cron.h"
#include "agent/own_tools/tool_defs.h"
#include "agent/permissions/approval_scopes.h"
#include "agent/session/background.h"
#include "agent/session/session.h"
#include "agent/session/worktree.h"
#include "agent/subagents/subagents.h"
#include "agent/turn/model_switch.h"
#include "base/quote.h"
#include "tools/configure_tool.h"

namespace lumect::agent {

namespace {

constexpr std::string_view kPlanModeRefusal =
    "Tool unavailable in plan mode. Use read-only tools: read_file, glob, grep, think.";
constexpr std::string_view kExploreModeRefusalWeb =
    "Tool unavailable in explore mode. Use read-only tools: read_file, glob, grep, shell, "
    "web_search, web_fetch, think.";
constexpr std::string_view kExploreModeRefusal =
    "Tool unavailable in explore mode. Use read-only tools: read_file, glob, grep, shell, think.";

// Tools that an auto-approve list brings along: reading never needs a question once the user
// has chosen to approve some tools wholesale.
constexpr std::array<std::string_view, 6> kAutoApproveCompanions = {
    "read_file", "glob", "grep", "think", "list_sessions", "read_session"};

template <size_t N>
bool OneOf(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

base::Json ArgsJson(const tools::Args& args) {
  base::Json out = base::Json::object();
  for (const auto& [key, value] : args) out[key] = value;
  return out;
}

using Outcome = base::Result<tools::ResultPtr>;

// The answer of an executor that recognises its own names; every name the dispatch table hands
// it is one of them, so the notice is only a safeguard.
Outcome Handled(std::optional<std::string> text, std::string_view name) {
  if (!text) return tools::TextOf(toolNotAvailableText(name));
  return tools::TextOf(std::move(*text));
}
Outcome Handled(std::optional<base::Result<std::string>> text, std::string_view name) {
  if (!text) return tools::TextOf(toolNotAvailableText(name));
  if (!*text) return base::Fail(std::move(text->error()));
  return tools::TextOf(std::move(**text));
}

}  // namespace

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

std::string toolNotAvailableText(std::string_view name) {
  return fmt::format("Tool {} is not available in this build.", base::Quote(name));
}

// --- permission state -------------------------------------------------------------------------

void Session::SetPermMode(PermissionMode mode) {
  std::lock_guard lock(mu_);
  // The tool list follows the mode.
  if (permMode_ != mode) cachedProviderDefs_.reset();
  permMode_ = mode;
}

PermissionMode Session::PermMode() const {
  std::lock_guard lock(mu_);
  return permMode_;
}

void Session::SetApprovalOverride(std::shared_ptr<std::atomic<bool>> flag) {
  std::lock_guard lock(mu_);
  approvalOverride_ = std::move(flag);
}

std::shared_ptr<std::atomic<bool>> Session::ApprovalOverride() const {
  std::lock_guard lock(mu_);
  return approvalOverride_;
}

std::set<std::string> Session::SessionAllowedTools() const {
  std::lock_guard lock(mu_);
  return sessionAllowedTools_;
}

std::set<std::string> Session::ScopedAllowed() const {
  std::lock_guard lock(mu_);
  return scopedAllowed_;
}

void Session::SetApprovalGrants(std::set<std::string> tools, std::set<std::string> scoped) {
  std::lock_guard lock(mu_);
  sessionAllowedTools_ = std::move(tools);
  scopedAllowed_ = std::move(scoped);
}

// --- approvals --------------------------------------------------------------------------------

bool Session::shouldSkipApproval(std::string_view name, const tools::Args* args) {
  auto env = Environment();
  CallScopes scopes(name, args, env ? env->WorkingDir() : "");
  return skipsApproval(name, scopes);
}

bool Session::skipsApproval(std::string_view name, CallScopes& scopes) {
  std::shared_ptr<std::atomic<bool>> override;
  PermissionMode mode;
  bool autoApprove = false;
  config::ToolsConfig policy;
  {
    std::lock_guard lock(mu_);
    override = approvalOverride_;
    mode = permMode_;
    autoApprove = settings_.AutoApprove;
    policy = settings_.ToolsConfig;
  }
  if (override) {
    // An installed flag replaces the blanket rules: set skips, clear disables them.
    if (override->load()) return true;
  } else if (mode == PermissionMode::FullAuto || autoApprove || policy.DangerousAutoApproveAll) {
    return true;
  }
  {
    std::lock_guard lock(mu_);
    if (sessionAllowedTools_.contains(std::string(name))) return true;
  }
  if (scopes.HasArgs()) {
    // Built outside the lock: resolving paths touches the file system.
    const auto& keys = scopes.Get();
    if (!keys.empty()) {
      std::lock_guard lock(mu_);
      if (std::all_of(keys.begin(), keys.end(),
                      [&](const ApprovalScope& s) { return scopedAllowed_.contains(s.Key); })) {
        return true;
      }
    }
  }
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
  if (slot && slot->Held()) {
    slot->Yield();
    lent = true;
  }
  auto answer = reply->Recv(ctx);
  if (!answer) {
    base::Json payload = base::Json::object();
    payload["reason"] = ctx.IsDone() ? "context cancelled" : answer.error().Text();
    recordOperationalEvent("permission.abandoned", payload);
    if (auto err = ctx.Err()) return base::Fail(*err);
    return base::Fail(std::move(answer.error()));
  }
  base::Json payload = base::Json::object();
  payload["approved"] = answer->Approved;
  recordOperationalEvent("permission.decided", payload);
  if (lent) {
    if (auto taken = slot->Reacquire(ctx); !taken) return base::Fail(std::move(taken.error()));
  }
  return std::move(*answer);
}

std::optional<tools::ResultPtr> Session::processApprovalResponse(const ApprovalResponse& resp,
                                                                 std::string_view name,
                                                                 const tools::Args* args) {
  auto env = Environment();
  CallScopes scopes(name, args, env ? env->WorkingDir() : "");
  return applyApprovalResponse(resp, name, scopes);
}

std::optional<tools::ResultPtr> Session::applyApprovalResponse(const ApprovalResponse& resp,
                                                               std::string_view name,
                                                               CallScopes& scopes) {
  if (!resp.Approved) return tools::TextOf(formatDenialMessage(resp.Message));
  if (resp.AlwaysAllowScoped && scopes.HasArgs()) {
    const auto& keys = scopes.Get();
    std::lock_guard lock(mu_);
    for (const auto& scope : keys) scopedAllowed_.insert(scope.Key);
  }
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
      messages_.push_back(std::move(note));
      historyChangedLocked();
    }
    deliverMessagesChanged();
  }
  return std::nullopt;
}

void Session::removeToolGrantsLocked(std::string_view name) {
  sessionAllowedTools_.erase(std::string(name));
  std::erase_if(scopedAllowed_,
                [&](const std::string& key) { return ScopeKeyBelongsToTool(key, name); });
}

void Session::expireToolApproval(std::string_view name) {
  std::lock_guard lock(mu_);
  removeToolGrantsLocked(name);
}

void Session::invalidateReplacedToolApprovals() {
  std::shared_ptr<tools::Registry> registry;
  std::shared_ptr<tools::Registry> last;
  std::uint64_t lastRevision = 0;
  {
    std::lock_guard lock(mu_);
    registry = registry_;
    last = lastDynamicRegistry_.lock();
    lastRevision = lastDynamicRevision_;
  }
  if (!registry) return;
  std::vector<std::string> names;
  std::uint64_t revision = 0;
  if (registry == last) {
    auto [now, changed] = registry->DynamicChangesSince(lastRevision);
    if (now == lastRevision) return;
    revision = now;
    names = std::move(changed);
  } else {
    // Another registry (a fork): every name either one ever changed.
    if (last) names = last->DynamicChangesSince(0).second;
    auto [now, changed] = registry->DynamicChangesSince(0);
    revision = now;
    names.insert(names.end(), changed.begin(), changed.end());
  }
  std::lock_guard lock(mu_);
  // Applied once: a concurrent caller that got here first has already moved the mark.
  if (lastDynamicRegistry_.lock() != last || lastDynamicRevision_ != lastRevision) return;
  for (const auto& name : names) removeToolGrantsLocked(name);
  lastDynamicRegistry_ = registry;
  lastDynamicRevision_ = revision;
}

std::optional<base::Result<tools::ResultPtr>> Session::approveCall(const base::Context& ctx,
                                                                   const ToolCall& call,
                                                                   const tools::Tool& tool,
                                                                   bool* approved) {
  const auto* approvable = tools::AsApprovable(tool);
  if (!approvable) return std::nullopt;
  // The folder as the call starts: the skip check, the request and the grant share its scopes.
  auto env = Environment();
  CallScopes scopes(call.Name, &call.Args, env ? env->WorkingDir() : "");
  if (!approvable->NeedsApproval(call.Args)) {
    // The tool may still meet what needs approval while it runs (a fetch redirected to a local
    // address): it learns whether the skip rules would have let that through.
    if (approved) *approved = skipsApproval(call.Name, scopes);
    return std::nullopt;
  }
  if (skipsApproval(call.Name, scopes)) {
    if (approved) *approved = true;
    return std::nullopt;
  }

  ApprovalRequest request;
  request.ToolCall = ToolCallData{.ID = call.ID, .Name = call.Name, .Args = ArgsJson(call.Args)};
  request.Scopes = scopes.Get();
  request.Respond = std::make_shared<base::Channel<ApprovalResponse>>(1);
  ApprovalReply reply = request.Respond;
  emit(MakeEvent(EventApprovalRequest, std::move(request)), ctx);

  auto answer = awaitApproval(ctx, reply);
  if (!answer) return base::Result<tools::ResultPtr>(base::Fail(std::move(answer.error())));
  if (auto denied = applyApprovalResponse(*answer, call.Name, scopes)) {
    return base::Result<tools::ResultPtr>(std::move(*denied));
  }
  if (approved) *approved = true;
  return std::nullopt;
}

// --- dispatch ---------------------------------------------------------------------------------

// What the agent's own tools pass before their handler runs. The order of executeTool is fixed:
// Ungated tools (mode switches, worktrees, exit_session, the background-job tools, invoke_tool,
// whose inner call then meets every gate itself) run in every mode; PermissionGated ones (the
// executors, the coordination layers, the model switch) are refused in read-only mode but run
// in plan and explore mode; FullyGated ones (the team tools) meet the plan and explore gates too.
// A name without an entry meets every gate and goes to the registry.
struct Session::AgentTool {
  enum class Gates { Ungated, PermissionGated, FullyGated };
  using Run = Outcome (*)(Session&, const base::Context&, const ToolCall&, const TurnExtensions&);

  Gates gates;
  Run run;
};

const Session::AgentTool* Session::findAgentTool(std::string_view name) {
  using Gates = AgentTool::Gates;
  using Ctx = const base::Context&;
  using Call = const ToolCall&;
  using Ext = const TurnExtensions&;
  static const std::unordered_map<std::string_view, AgentTool> table = [] {
    std::unordered_map<std::string_view, AgentTool> t;
    auto add = [&t](std::initializer_list<std::string_view> names, Gates gates,
                    AgentTool::Run run) {
      for (auto name : names) t.emplace(name, AgentTool{gates, run});
    };
    // A coordination layer's tool: its layer when present, else a plain notice for the model.
    AgentTool::Run coordination = [](Session& s, Ctx ctx, Call call, Ext ext) -> Outcome {
      if (auto decided = ext.DispatchAgentTool(s, ctx, call)) return std::move(*decided);
      return tools::TextOf(toolNotAvailableText(call.Name));
    };

    add({"invoke_tool"}, Gates::Ungated, coordination);
    add({"bg_wait_all", "bg_task_result", "bg_task_status"}, Gates::Ungated,
        [](Session& s, Ctx ctx, Call call, Ext) -> Outcome {
          std::shared_ptr<GateSlot> slot;
          {
            std::lock_guard lock(s.mu_);
            slot = s.gateSlot_;
          }
          auto done = ExecuteBackgroundTool(ctx, *s.background_, slot.get(), call.Name, call.Args);
          return Handled(std::move(done), call.Name);
        });
    add({"exit_session"}, Gates::Ungated, [](Session& s, Ctx, Call call, Ext) -> Outcome {
      if (s.depth_ > 0) {
        return tools::TextOf(
            "exit_session is only available for the root session, not sub-agents. Complete "
            "your work and return to the parent.");
      }
      std::string reason = tools::StringArg(call.Args, "reason").value_or("");
      if (reason.empty()) reason = "Session completed";
      s.emit(MakeEvent(EventExitSession, ExitSessionData{.Reason = reason}));
      return tools::TextOf("Session ending: " + reason);
    });
    add({kEnterWorktreeTool, kExitWorktreeTool}, Gates::Ungated,
        [](Session& s, Ctx, Call call, Ext) -> Outcome {
          return Handled(DispatchWorktreeTool(s, call.Name), call.Name);
        });
    add({"exit_plan_mode"}, Gates::Ungated, [](Session& s, Ctx, Call, Ext) -> Outcome {
      s.SetPlanMode(false);
      s.emit(MakeEvent(EventPlanMode, false));
      return tools::TextOf("Plan mode OFF — all tools available.");
    });
    add({"enter_plan_mode"}, Gates::Ungated, [](Session& s, Ctx, Call, Ext) -> Outcome {
      s.SetPlanMode(true);
      s.emit(MakeEvent(EventPlanMode, true));
      return tools::TextOf("Plan mode ON — read-only tools active. Call exit_plan_mode when done.");
    });
    add({"exit_explore_mode"}, Gates::Ungated, [](Session& s, Ctx, Call, Ext) -> Outcome {
      s.SetExploreMode(false);
      s.emit(MakeEvent(EventExploreMode, false));
      return tools::TextOf(
          "Explore mode deactivated. All tools are now available. Proceed with implementation.");
    });
    add({"enter_explore_mode"}, Gates::Ungated, [](Session& s, Ctx, Call, Ext) -> Outcome {
      s.SetExploreMode(true);
      s.emit(MakeEvent(EventExploreMode, true));
      if (s.webToolsEnabled()) {
        return tools::TextOf(
            "Explore mode activated. You have read-only access plus shell and web tools: "
            "read_file, glob, grep, shell, web_search, web_fetch, think. Explore the codebase "
            "thoroughly. Call exit_explore_mode when done.");
      }
      return tools::TextOf(
          "Explore mode activated. You have read-only access plus shell tools: read_file, glob, "
          "grep, shell, think. Explore the codebase thoroughly. Call exit_explore_mode when "
          "done.");
    });

    add({"task_create", "task_update", "task_list", "task_get", "task_stop", "task_output"},
        Gates::PermissionGated, [](Session& s, Ctx, Call call, Ext) -> Outcome {
          auto changed = [&s](const std::vector<Task>& t) {
            s.emit(MakeEvent(EventTasksChanged, t));
          };
          return Handled(executeTaskTool(*s.tasks_, call.Name, call.Args, changed), call.Name);
        });
    add({"cron_create", "cron_list", "cron_delete"}, Gates::PermissionGated,
        [](Session& s, Ctx, Call call, Ext) -> Outcome {
          return Handled(executeCronTool(s.CronScheduler().get(), call.Name, call.Args), call.Name);
        });
    add({"ask_user"}, Gates::PermissionGated, [](Session& s, Ctx ctx, Call call, Ext) -> Outcome {
      auto emit = [&s](Event e, const base::Context& c) { s.emit(std::move(e), c); };
      return Handled(executeAskUserTool(ctx, emit, call.Name, call.Args), call.Name);
    });
    add({"message_parent", "message_child", "interrupt_subagent", "kill_subagent",
         "summarize_subagent", "list_subagents", "get_subagent_result", "list_subagent_traces",
         "read_subagent_trace", "tool_search", "delegate"},
        Gates::PermissionGated, coordination);
    add({"switch_model"}, Gates::PermissionGated,
        [](Session& s, Ctx ctx, Call call, Ext) -> Outcome {
          // Always asked: the skip rules never apply to a model switch.
          SessionModelSwitchHost host(s, [&s](const base::Context& c, const ApprovalReply& r) {
            return s.awaitApproval(c, r);
          });
          return handleSwitchModel(host, ctx, call.ID, call.Args);
        });

    add({"team_create", "team_status", "team_result"}, Gates::FullyGated, coordination);
    return t;
  }();
  auto it = table.find(name);
  return it == table.end() ? nullptr : &it->second;
}

// --- tool list --------------------------------------------------------------------------------

std::vector<provider::ToolDef> Session::buildToolDefs() {
  ToolDefsInput in;
  bool readOnly = false;
  if (auto registry = Registry()) in.baseDefs = registry->StaticProviderDefs();
  in.maxDelegateDepth = MaxDelegateDepth();
  {
    std::lock_guard lock(mu_);
    in.planMode = planMode_;
    in.exploreMode = exploreMode_;
    in.depth = depth_;
    in.lastAllThink = lastAllThink_;
    const auto* local = dynamic_cast<const tools::LocalEnvironment*>(env_.get());
    in.saveTokens = local != nullptr && local->SaveTokens;
    in.hasCronScheduler = cronScheduler_ != nullptr;
    in.hasParent = !parent_.expired();
    in.hasRunningChild = std::any_of(children_.begin(), children_.end(),
                                     [](const auto& entry) { return !entry.second->Done(); });
    in.hasSessionID = !sessionID_.empty();
    readOnly = permMode_ == PermissionMode::ReadOnly;
  }
  std::vector<provider::ToolDef> defs = agent::buildToolDefs(in);
  // Read-only mode refuses every tool but its own few and the ungated agent tools: the model is
  // offered only those. invoke_tool is ungated, but every tool it could reach is refused.
  if (readOnly) {
    std::erase_if(defs, [](const provider::ToolDef& def) {
      const AgentTool* own = findAgentTool(def.Name);
      if (def.Name == "invoke_tool") return true;
      if (own && own->gates == AgentTool::Gates::Ungated) return false;
      return !IsToolAllowed(PermissionMode::ReadOnly, def.Name);
    });
  }
  return defs;
}

std::optional<std::string> Session::modeRefusal(std::string_view name) const {
  if (PlanMode() && !IsPlanModeTool(name)) return std::string(kPlanModeRefusal);
  if (ExploreMode() && !IsExploreModeTool(name)) {
    return std::string(webToolsEnabled() ? kExploreModeRefusalWeb : kExploreModeRefusal);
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
  // Only the plan gate: the explore mode lets the shell run.
  if (PlanMode() && !IsPlanModeTool(call.Name)) {
    return tools::TextOf(std::string(kPlanModeRefusal));
  }
  auto registry = Registry();
  if (!registry) return base::Failf("shell tool not found");
  auto [shell, revision] = registry->GetWithRevision("shell");
  if (!shell) return base::Failf("shell tool not found");
  invalidateReplacedToolApprovals();
  if (auto decided = approveCall(ctx, call, *shell)) return std::move(*decided);
  if (!registry->IsCurrentRevision("shell", revision)) {
    expireToolApproval("shell");
    return base::Failf("tool {} changed while awaiting approval; retry the call",
                       base::Quote("shell"));
  }
  auto env = Environment();
  if (!env) env = std::make_shared<tools::LocalEnvironment>();
  // The job outlives the turn and may outlive the session: it holds the session weakly.
  std::weak_ptr<Session> weak = weak_from_this();
  tools::Args args = call.Args;
  return tools::TextOf(LaunchBackgroundShell(
      *background_, shell, std::move(env), call.Args,
      [weak, args] {
        if (auto self = weak.lock()) self->Extensions()->InvalidateAfterTool(*self, "shell", args);
      },
      PermMode() == PermissionMode::ReadOnly));
}

base::Result<tools::ResultPtr> Session::runRegistryTool(const base::Context& ctx,
                                                        const ToolCall& call) {
  std::shared_ptr<tools::Registry> registry;
  std::shared_ptr<tools::Environment> env;
  {
    std::lock_guard lock(mu_);
    registry = registry_;
    env = env_;
  }
  if (!registry) return base::Failf("unknown tool: {}", call.Name);
  auto [tool, revision] = registry->GetWithRevision(call.Name);
  if (!tool) return base::Failf("unknown tool: {}", call.Name);
  invalidateReplacedToolApprovals();
  bool approved = false;
  if (auto decided = approveCall(ctx, call, *tool, &approved)) return std::move(*decided);

  base::Context runCtx = approved ? tools::WithCallApproved(ctx) : ctx;
  if (PermMode() == PermissionMode::ReadOnly) runCtx = tools::WithReadOnlyCall(runCtx);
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
  auto ext = Extensions();
  // The registry hears about possible changes however the tool ends, a panic included.
  struct AfterTool {
    const TurnExtensions& ext;
    Session& session;
    const ToolCall& call;
    ~AfterTool() { ext.InvalidateAfterTool(session, call.Name, call.Args); }
  } after{*ext, *this, call};
  return tool->Run(runCtx, *env, call.Args);
}

base::Result<tools::ResultPtr> Session::executeTool(const base::Context& ctx,
                                                    const ToolCall& call) {
  using Gates = AgentTool::Gates;
  if (!call.ArgError.empty()) return base::Fail(base::Error(call.ArgError));
  auto ext = Extensions();
  ext->RefreshLiveEnvironment(*this, ctx);
  const AgentTool* own = findAgentTool(call.Name);

  if (own && own->gates == Gates::Ungated) return own->run(*this, ctx, call, *ext);
  if (IsBackgroundShellCall(call.Name, call.Args)) return launchBackgroundShell(ctx, call);

  if (auto refusal = PermissionRefusal(PermMode(), call.Name, call.Args, Environment().get());
      !refusal.empty()) {
    return tools::TextOf(std::move(refusal));
  }
  if (own && own->gates == Gates::PermissionGated) return own->run(*this, ctx, call, *ext);

  if (auto refusal = modeRefusal(call.Name)) return tools::TextOf(std::move(*refusal));
  if (own) return own->run(*this, ctx, call, *ext);

  return runRegistryTool(ctx, call);
}

}  // namespace lumect::agent
