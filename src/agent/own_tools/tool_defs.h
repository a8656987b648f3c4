// The tools whose definitions belong to the agent rather than to the tool registry (mode
// switches, worktrees, tasks, background jobs, questions, cron, traces, messaging, sub-agent
// control, the model switch, tool search), and the composition of the tool list sent to the model
// before each inference: the registry's base tools filtered by mode and depth, followed by the
// agent's groups in a fixed order. The order is part of what the model sees and of the prompt
// cache, so it never depends on anything but the inputs below.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "provider/message.h"

namespace lumect::agent {

// The groups of agent-owned definitions, each a fixed ordered list.
enum class ToolGroup {
  PlanSwitch,       // enter_plan_mode, exit_plan_mode
  ExploreSwitch,    // enter_explore_mode, exit_explore_mode
  Worktree,         // enter_worktree, exit_worktree
  Tasks,            // task_create, task_update, task_list, task_get, task_stop, task_output
  ExitSession,      // exit_session
  Background,       // bg_task_status, bg_task_result, bg_wait_all
  AskUser,          // ask_user
  Cron,             // cron_create, cron_delete, cron_list
  Traces,           // list_subagent_traces, read_subagent_trace
  Messaging,        // message_parent, message_child
  SubagentControl,  // interrupt_subagent, kill_subagent, summarize_subagent, list_subagents,
                    // get_subagent_result
  Single,           // switch_model, tool_search, invoke_tool
};

// The definitions of one group, in order. Built once and shared by every session: callers copy
// what they hand on and never change these.
const std::vector<provider::ToolDef>& ToolGroupDefs(ToolGroup group);
// All 32 agent-owned definitions, group after group in the order of ToolGroup.
const std::vector<provider::ToolDef>& AgentToolDefs();
// The agent-owned definition of that name, or null.
const provider::ToolDef* FindAgentToolDef(std::string_view name);
bool IsAgentOwnedTool(std::string_view name);

// The tools that stay available in plan mode (11 names) and in explore mode (15 names); used to
// filter the registry's tools here and by the dispatch gates.
const std::vector<std::string>& PlanModeToolSet();
const std::vector<std::string>& ExploreModeToolSet();
bool IsPlanModeTool(std::string_view name);
bool IsExploreModeTool(std::string_view name);

// The delegation depth limit in effect: the configured one, or 2 when that is below 1.
int EffectiveMaxDelegateDepth(int maxDelegateDepth);

// Everything the composition of the tool list depends on, read by the session under its lock.
struct ToolDefsInput {
  // The registry's base tool definitions, sorted by name.
  std::vector<provider::ToolDef> baseDefs;
  bool planMode = false;
  bool exploreMode = false;
  int depth = 0;  // 0 for a root session
  int maxDelegateDepth = 0;
  // Every tool call of the previous step was a think call.
  bool lastAllThink = false;
  // The session's environment is the local one with its save-tokens switch on.
  bool saveTokens = false;
  bool hasCronScheduler = false;
  bool hasParent = false;
  // At least one child is not done.
  bool hasRunningChild = false;
  bool hasSessionID = false;
};

// The tool list of the next request.
std::vector<provider::ToolDef> buildToolDefs(const ToolDefsInput& in);

// The caching rule. The session keeps the composed list and hands it out until one of these
// changes empties it; an empty cached list means "rebuild before the next request".
enum class ToolDefsChange {
  PlanMode,
  ExploreMode,
  Provider,      // SetProvider, ReconfigureProvider
  AllThinkFlip,  // the all-think state of the last step changed
  Children,      // a child started, finished, was continued, re-engaged or killed
  // These take effect only at the next rebuild for another reason: dynamic (plugin, MCP) tools
  // are not listed at all, and the others are set before the first turn.
  DynamicTools,
  CronScheduler,
  SessionID,
  MaxDelegateDepth,
};
bool InvalidatesToolDefs(ToolDefsChange change);
// Empties the cached list when the change shapes it.
void NoteToolDefsChange(std::vector<provider::ToolDef>& cached, ToolDefsChange change);
// Records the all-think state of the step just run; empties the cached list when it flipped.
// Returns whether it flipped.
bool NoteAllThink(bool& lastAllThink, bool allThink, std::vector<provider::ToolDef>& cached);
inline bool ToolDefsNeedRebuild(const std::vector<provider::ToolDef>& cached) {
  return cached.empty();
}

}  // namespace lumect::agent
