/*
 * Builds a local agent session from the desktop's setup and gives the desktop code free functions
 * to steer, compact and close it. MakeAgentSession comes first, and its result is what the other
 * functions take. Most of them forward a single call; closing also has to release what the shell
 * tool holds for the session's environments.
 */
#include "desktop/agent_link.h"

#include "agent/local_controls.h"
#include "app/agent.h"
#include "session/session.h"
#include "tools/environment.h"
#include "tools/registry.h"
#include "tools/shell_tool.h"

namespace lumect::desktop::detail {

// Config must not be null, as it is dereferenced unchecked. Record may be null: then no stored ID
// or totals are loaded.
std::shared_ptr<agent::LocalControls> MakeAgentSession(const AgentSetup& setup) {
  auto s = app::NewLocalAgentSession({.Provider = setup.Provider,
                                      .Registry = setup.Registry,
                                      .Env = setup.Env,
                                      .SystemPrompt = setup.SystemPrompt,
                                      .Delegate = true});
  s->SetApprovalOverride(setup.ApprovalOverride);
  s->SetProviderConfig(setup.ProviderConfig);
  const config::Config& c = *setup.Config;
  s->SetSubagentProfiles(c.SubagentProfiles);
  // The lambda captures locals by reference, so it must have run by the time UpdateSettings
  // returns.
  s->UpdateSettings([&](agent::SessionSettings& set) {
    set.SubagentProfiles = c.SubagentProfiles;
    set.AllowAtProfileMentions = true;
    set.CacheMissCfg = c.CacheMiss;
    set.ToolsConfig = c.Tools;
    set.Hooks = c.Hooks;
    set.CompactionCfg = c.Compaction;
    set.ThinkingRetentionTurns = setup.ThinkingTurns;
  });
  // Zero or a negative depth means not configured and leaves the session's own limit in place.
  if (c.Tools.MaxDelegateDepth > 0) s->SetMaxDelegateDepth(c.Tools.MaxDelegateDepth);
  if (const session::Session* r = setup.Record) {
    s->SetSessionID(r->ID);
    s->LoadAnalytics(r->TotalCostUSD,
                     agent::TurnUsage{.ReasoningTokens = r->TotalReasoningTokens,
                                      .InputTokens = r->TotalInputTokens,
                                      .OutputTokens = r->TotalOutputTokens,
                                      .CacheReadTokens = r->TotalCacheReadTokens,
                                      .CacheWriteTokens = r->TotalCacheWriteTokens,
                                      .CostUSD = r->TotalCostUSD},
                     r->TotalTurns);
  }
  return s;
}

// The implicit conversion to the AgentSession pointer shares ownership, so either pointer keeps
// the session alive.
std::shared_ptr<agent::AgentSession> Front(const std::shared_ptr<agent::LocalControls>& s) {
  return s;
}

bool HasActiveDelegates(const agent::LocalControls& s) {
  return s.HasActiveDelegates();
}

void KillAllChildren(agent::LocalControls& s) {
  s.KillAllChildren();
}

void SetCheckpoint(agent::LocalControls& s,
                   std::function<base::Status(const std::vector<provider::Message>&)> fn) {
  s.SetOnCheckpoint(std::move(fn));
}

// Changes this one field inside UpdateSettings, so the settings made at creation stay as they are.
void SetThinkingTurns(agent::LocalControls& s, int thinkingTurns) {
  s.UpdateSettings(
      [&](agent::SessionSettings& set) { set.ThinkingRetentionTurns = thinkingTurns; });
}

void SetTurnCallbacks(agent::LocalControls& s, std::function<bool()> steering, int thinkingTurns) {
  s.SetSteeringBoundary(std::move(steering));
  SetThinkingTurns(s, thinkingTurns);
}

void InjectUserContext(agent::LocalControls& s, std::string text) {
  s.InjectUserContext(std::move(text));
}

std::optional<base::Error> CompactReportingSummary(agent::LocalControls& s,
                                                   const base::Context& ctx, std::string* summary) {
  return s.CompactReportingSummary(ctx, {}, summary);
}

// The environments are listed before Close, and the shared pointers keep them alive after it for
// the shell tool to release. A null registry or one without a shell tool ends the work after
// Close.
void CloseAgentSession(agent::LocalControls& s, const tools::Registry* registry) {
  const std::vector<std::shared_ptr<tools::Environment>> envs = s.TreeEnvironments();
  s.Close();
  // The raw pointer owns nothing: the registry must keep the tool alive until the loop ends.
  auto* shell = registry ? dynamic_cast<tools::ShellTool*>(registry->Get("shell").get()) : nullptr;
  if (!shell) return;
  for (const auto& env : envs) {
    // CloseEnvironment takes a LocalEnvironment, so other kinds are skipped.
    if (const auto* local = dynamic_cast<const tools::LocalEnvironment*>(env.get())) {
      shell->CloseEnvironment(*local);
    }
  }
}

}  // namespace lumect::desktop::detail
