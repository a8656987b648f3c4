#include "desktop/agent_link.h"

#include <set>

#include "agent/session/session.h"
#include "agent/subagents/subagents.h"
#include "app/agent.h"
#include "session/session.h"
#include "tools/environment.h"
#include "tools/registry.h"
#include "tools/shell_tool.h"

namespace lumect::desktop::detail {

std::shared_ptr<agent::Session> MakeAgentSession(const AgentSetup& setup) {
  auto s = app::NewAgentSession({.Provider = setup.Provider,
                                 .Registry = setup.Registry,
                                 .Env = setup.Env,
                                 .SystemPrompt = setup.SystemPrompt,
                                 .Delegate = true});
  s->SetApprovalOverride(setup.ApprovalOverride);
  s->SetProviderConfig(setup.ProviderConfig);
  const config::Config& c = *setup.Config;
  s->SetSubagentProfiles(c.SubagentProfiles);
  s->UpdateSettings([&](agent::SessionSettings& set) {
    set.SubagentProfiles = c.SubagentProfiles;
    set.AllowAtProfileMentions = true;
    set.CacheMissCfg = c.CacheMiss;
    set.ToolsConfig = c.Tools;
    set.Hooks = c.Hooks;
    set.CompactionCfg = c.Compaction;
    set.ThinkingRetentionTurns = setup.ThinkingTurns;
  });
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

std::shared_ptr<agent::AgentSession> Front(const std::shared_ptr<agent::Session>& s) {
  return s;
}

bool HasActiveDelegates(const agent::Session& s) {
  return s.HasActiveDelegates();
}

void KillAllChildren(agent::Session& s) {
  s.KillAllChildren();
}

void SetCheckpoint(agent::Session& s,
                   std::function<base::Status(const std::vector<provider::Message>&)> fn) {
  s.SetOnCheckpoint(std::move(fn));
}

void SetThinkingTurns(agent::Session& s, int thinkingTurns) {
  s.UpdateSettings(
      [&](agent::SessionSettings& set) { set.ThinkingRetentionTurns = thinkingTurns; });
}

void SetTurnCallbacks(agent::Session& s, std::function<bool()> steering, int thinkingTurns) {
  s.SetSteeringBoundary(std::move(steering));
  SetThinkingTurns(s, thinkingTurns);
}

void InjectUserContext(agent::Session& s, std::string text) {
  s.InjectUserContext(std::move(text));
}

std::optional<base::Error> CompactReportingSummary(agent::Session& s, const base::Context& ctx,
                                                   std::string* summary) {
  return s.compactReportingSummary(ctx, {}, summary);
}

namespace {

// The session's own environment and those of its sub-agents, at every depth.
void collectEnvironments(const agent::Session& s, std::set<const agent::Session*>& seen,
                         std::vector<std::shared_ptr<tools::Environment>>& out) {
  if (!seen.insert(&s).second) return;
  if (auto env = s.Environment()) out.push_back(std::move(env));
  for (const auto& table : {s.Children(), s.TeamMembers()}) {
    for (const auto& [id, record] : table) {
      if (record && record->Session) collectEnvironments(*record->Session, seen, out);
    }
  }
}

}  // namespace

void CloseAgentSession(agent::Session& s, const tools::Registry* registry) {
  std::set<const agent::Session*> seen;
  std::vector<std::shared_ptr<tools::Environment>> envs;
  collectEnvironments(s, seen, envs);
  s.Close();
  auto* shell = registry ? dynamic_cast<tools::ShellTool*>(registry->Get("shell").get()) : nullptr;
  if (!shell) return;
  for (const auto& env : envs) {
    if (const auto* local = dynamic_cast<const tools::LocalEnvironment*>(env.get())) {
      shell->CloseEnvironment(*local);
    }
  }
}

}  // namespace lumect::desktop::detail
