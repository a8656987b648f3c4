/*
 * Holds the names, descriptions and parameter schemas of the agent's own tools and decides which
 * tools a model is offered. The definitions are built once, on first use, into a shared table that
 * is then only read. buildToolDefs starts from the caller's base tools, filters them by mode,
 * depth and token saving, and then appends copies of the agent's own groups as the session's state
 * allows. The functions at the end clear a cached list when a change makes it stale, so that it
 * can be built again.
 */
#include "agent/own_tools/tool_defs.h"

#include <algorithm>
#include <array>
#include <utility>

namespace lumect::agent {
namespace {

using base::Json;
using provider::ToolDef;

// One property of a parameter schema: type and description, then any further keywords.
struct Prop {
  std::string name;
  std::string type;
  std::string description;
  // Further schema keywords, such as enum, items or minimum, copied into the property as they are.
  Json extra = Json::object();
};

// Whether a schema carries a "required" key: List writes it even when it is empty, Absent leaves
// it out altogether.
enum class Required { List, Absent };

// Builds the object schema of one tool. A single property "id" of type "number" with {"id"}
// required gives an object type, a properties object with that one entry, and "required":["id"].
// In Absent mode the required argument is ignored.
Json Schema(const std::vector<Prop>& props, const std::vector<std::string>& required,
            Required mode = Required::List) {
  Json properties = Json::object();
  for (const auto& p : props) {
    Json prop = Json::object();
    prop["type"] = p.type;
    prop["description"] = p.description;
    // Copied last, so a further keyword named "type" or "description" would replace the one set
    // above.
    for (const auto& [k, v] : p.extra.items()) prop[k] = v;
    properties[p.name] = std::move(prop);
  }
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  if (mode == Required::List) {
    // Starts as an explicit array, so that an empty list is written as [] and not as null.
    Json req = Json::array();
    for (const auto& r : required) req.push_back(r);
    schema["required"] = std::move(req);
  }
  return schema;
}

ToolDef Def(std::string name, std::string description, Json parameters) {
  return ToolDef{std::move(name), std::move(description), std::move(parameters)};
}

// A tool without parameters still gets a full schema, with an empty properties object and, by
// default, an empty required list.
ToolDef NoParams(std::string name, std::string description, Required mode = Required::List) {
  return Def(std::move(name), std::move(description), Schema({}, {}, mode));
}

// The texts here and in the groups below are what the model reads when it picks a tool, so
// rewording them changes its behaviour. Enter and exit go out as a pair in every mode; the list
// itself does not tell which mode is on.
std::vector<ToolDef> PlanSwitch() {
  return {
      NoParams("enter_plan_mode",
               "Enter plan mode to explore the codebase with read-only tools before implementing. "
               "Use this before non-trivial tasks to understand the code, design an approach and "
               "present a plan to the user. In plan mode only read_file, glob, grep, and think "
               "are available."),
      NoParams("exit_plan_mode",
               "Exit plan mode when your plan is complete. All tools become available again so "
               "you can implement the plan."),
  };
}

// Like the plan pair, both are offered whatever the mode.
std::vector<ToolDef> ExploreSwitch() {
  return {
      NoParams("enter_explore_mode",
               "Enter explore mode: read-only tools plus shell and web access. You can read "
               "files, search code, run shell commands and search the web, but you cannot write, "
               "edit, or create files. Use it to understand a codebase before changing it."),
      NoParams("exit_explore_mode",
               "Exit explore mode when your exploration is complete. All tools become available "
               "again."),
  };
}

std::vector<ToolDef> Worktree() {
  return {
      NoParams("enter_worktree",
               "Create an isolated git worktree and switch the working directory to it. All "
               "later file operations happen inside the worktree. Use it to isolate your changes "
               "from other agents or sessions, or before experimental edits. Only one worktree "
               "at a time."),
      NoParams("exit_worktree",
               "Leave the worktree and return to the original directory. A worktree branch with "
               "commits is kept so it can be merged; an unchanged worktree is removed."),
  };
}

// Names and argument keys must agree with executeTaskTool, which looks them up by the same
// strings. The id is a number because that function rejects one sent as a string. In task_output
// the output stays optional, since leaving it out is how the model asks to read.
std::vector<ToolDef> Tasks() {
  // Becomes {"enum":["pending","in_progress","completed"]} and is merged into the status property.
  // It guides the model only; the store itself accepts other words.
  Json statusEnum = {{"enum", {"pending", "in_progress", "completed"}}};
  return {
      Def("task_create",
          "Create a task to track one step of multi-step work. Use it to plan and follow "
          "progress on complex requests.",
          Schema({{"description", "string", "Short description of the task."}}, {"description"})),
      Def("task_update",
          "Update a task's status or description. Mark a task 'in_progress' when you start it "
          "and 'completed' when it is done.",
          Schema({{"id", "number", "Task ID to update."},
                  {"status", "string", "New status for the task.", statusEnum},
                  {"description", "string", "New description (optional, only if changing)."}},
                 {"id"})),
      NoParams("task_list", "List all tasks and their statuses to review progress."),
      Def("task_get", "Get the details of one task.",
          Schema({{"id", "number", "Task ID to retrieve."}}, {"id"})),
      Def("task_stop",
          "Stop or cancel a task. Tasks that are completed or already stopped cannot be stopped.",
          Schema({{"id", "number", "Task ID to stop."}}, {"id"})),
      Def("task_output", "Get or set the output of a task.",
          Schema({{"id", "number", "Task ID."},
                  {"output", "string",
                   "Output text to save to the task. If omitted, retrieves existing output."}},
                 {"id"})),
  };
}

// Offered to the top-level agent alone, and there only outside plan and explore mode.
std::vector<ToolDef> ExitSession() {
  return {
      Def("exit_session",
          "End the session and exit the interface. Use it when all requested work is done and "
          "the user has confirmed, or when the user asks to exit. The session is saved and the "
          "program closes.",
          Schema({{"reason", "string", "Brief explanation of why the session is ending."}},
                 {"reason"})),
  };
}

// These ids are strings, unlike the numeric ids of the task tools; the two kinds of task have
// separate tools and separate numbering.
std::vector<ToolDef> Background() {
  return {
      NoParams("bg_task_status",
               "Show the status of all running and completed background tasks with their IDs."),
      Def("bg_task_result",
          "Get the full output of a finished background task. For a task that is still running, "
          "reports its status.",
          Schema({{"task_id", "string", "The background task ID to get results for."}},
                 {"task_id"})),
      NoParams("bg_wait_all",
               "Wait for all background tasks to finish and return all their results at once."),
  };
}

// Neither property is marked as required, because a call may use the single or the multiple form.
std::vector<ToolDef> AskUser() {
  // An array property needs the type of its elements: this adds "items":{"type":"string"}.
  Json items = {{"items", {{"type", "string"}}}};
  return {
      Def("ask_user",
          "Ask the user a question and wait for the answer. Use it for clarification, "
          "confirmation or missing information. Ask one question, or several that are asked one "
          "by one.",
          Schema({{"question", "string", "A single question to ask the user."},
                  {"questions", "array",
                   "Several questions, asked one by one (for interview-like flows).", items}},
                 {}, Required::Absent)),
  };
}

// Offered only while the session has a cron scheduler.
std::vector<ToolDef> Cron() {
  return {
      Def("cron_create",
          "Schedule a recurring prompt at a fixed interval. Only interval patterns are "
          "supported. Jobs live only in this session; nothing is written to disk. Recurring "
          "tasks expire after 7 days: tell the user so. Returns a job ID to use with "
          "cron_delete.",
          Schema({{"cron", "string",
                   "Interval cron expression such as \"*/5 * * * *\" or \"0 */2 * * *\", or a "
                   "duration string such as \"5m\" or \"1h\". Anchored times and day-of-week or "
                   "month constraints are not supported."},
                  {"prompt", "string", "The prompt to enqueue at each fire time."}},
                 {"cron", "prompt"})),
      Def("cron_delete", "Cancel a cron job from the in-memory session store.",
          Schema({{"id", "string", "Job ID returned by cron_create."}}, {"id"})),
      NoParams("cron_list",
               "List active cron jobs with their IDs, intervals, prompts and last "
               "fire times.",
               Required::Absent),
  };
}

// The session may be left out in both tools, but reading needs the child's id. The group is
// offered only when the session has an id.
std::vector<ToolDef> Traces() {
  return {
      Def("list_subagent_traces",
          "List the saved sub-agent traces of this or any session: completed, interrupted and "
          "failed sub-agents with their task, status and timing.",
          Schema({{"session_id", "string",
                   "Session ID to list traces from. Defaults to current session."}},
                 {}, Required::Absent)),
      Def("read_subagent_trace",
          "Read the full conversation trace of one sub-agent from a saved session.",
          Schema({{"session_id", "string",
                   "Session ID to read trace from. Defaults to current session."},
                  {"child_id", "string", "The sub-agent trace ID to read."}},
                 {"child_id"})),
  };
}

// The two tools serve opposite ends of a delegation, so buildToolDefs adds them by name, each
// under its own condition, and not as a group.
std::vector<ToolDef> Messaging() {
  return {
      Def("message_parent",
          "Send a message to the parent agent that delegated your task: findings, blockers or "
          "intermediate results. Delivery is asynchronous; the parent sees it at its next turn "
          "boundary. Do not wait for an answer.",
          Schema({{"message", "string", "The message to send to the parent agent."}}, {"message"})),
      Def("message_child",
          "Send a message to a running sub-agent: more context, a redirection or a final "
          "instruction. The sub-agent sees it at its next turn boundary.",
          Schema({{"child_id", "string",
                   "The ID of the child agent to message (the delegate tool call ID)."},
                  {"message", "string", "The message to send to the child agent."},
                  {"final", "boolean",
                   "If true, signals this is your last message. The child's communication "
                   "channel closes after delivery."}},
                 {"child_id", "message"})),
  };
}

// Goes out as a whole, together with message_child, when a child is running.
std::vector<ToolDef> SubagentControl() {
  return {
      Def("interrupt_subagent",
          "Cancel a running sub-agent at once. The optional message is queued for later "
          "context. To get a cooperative final report instead, use summarize_subagent.",
          Schema({{"child_id", "string", "The ID of the sub-agent to interrupt."},
                  {"message", "string",
                   "Optional context to preserve before cancellation; not a request for a final "
                   "report."}},
                 {"child_id"})),
      Def("kill_subagent",
          "Kill a running sub-agent without graceful shutdown. Its context is cancelled and it "
          "is marked done.",
          Schema({{"child_id", "string", "The ID of the sub-agent to kill."}}, {"child_id"})),
      Def("summarize_subagent",
          "Ask a running sub-agent to wrap up without cancelling it: a high-priority "
          "instruction is injected, which the sub-agent receives at its next inference boundary, "
          "asking for its final report.",
          Schema({{"child_id", "string", "The ID of the sub-agent to summarize."}}, {"child_id"})),
      NoParams("list_subagents",
               "List all sub-agents, active and completed, with their ID, task and status.",
               Required::Absent),
      Def("get_subagent_result",
          "Get the full result of a completed sub-agent; completion notices carry only a short "
          "summary.",
          Schema({{"child_id", "string", "The ID of the sub-agent whose result to retrieve."}},
                 {"child_id"})),
  };
}

// Tools that share no condition as a group: buildToolDefs picks them by name, switch_model for the
// top-level agent and the other two for everyone.
std::vector<ToolDef> Single() {
  return {
      Def("switch_model",
          "Switch to another model or provider mid-conversation, by preset name (such as "
          "'anthropic', 'openai', 'deepseek') or model ID (such as 'claude-sonnet-4-6', "
          "'gpt-4o'). This ALWAYS requires user approval. The conversation history is "
          "preserved.",
          Schema(
              {{"model", "string", "Preset name or model ID to switch to."},
               {"reason", "string", "Why you want to switch models (shown to user for approval)."}},
              {"model"})),
      Def("tool_search",
          "Fetch the full schemas of tools. Tools added by plugins or MCP servers are not in "
          "your tool list: find them here and call them through invoke_tool. Query forms: "
          "\"select:Read,Edit,Grep\" fetches those exact tools by name; keywords search tool "
          "names and descriptions; \"+slack send\" requires a name match for slack and ranks the "
          "matches by the other keywords. Returns the matched tools' complete JSON schema "
          "definitions.",
          Schema({{"query", "string",
                   "The search query: \"select:\" followed by a tool name for direct selection, "
                   "or keywords to search for."},
                  {"max_results", "integer", "Maximum number of results to return (default: 5).",
                   Json{{"minimum", 1}}}},
                 {"query"})),
      Def("invoke_tool",
          "Invoke a tool found with tool_search. Use it for tools added by plugins or MCP "
          "servers, with the exact name and arguments from the discovered schema.",
          Schema({{"name", "string", "Exact name of the discovered tool"},
                  {"arguments", "object", "Arguments matching the tool's schema"}},
                 {"name", "arguments"})),
  };
}

// Counts the groups from the last enumerator, so Single must stay last in ToolGroup and the values
// must run from 0 without gaps.
constexpr size_t kGroupCount = static_cast<size_t>(ToolGroup::Single) + 1;

struct Tables {
  std::array<std::vector<ToolDef>, kGroupCount> groups;
  std::vector<ToolDef> all;

  Tables() {
    // The order must follow the enumerators of ToolGroup, since ToolGroupDefs uses their value as
    // the index. A swapped pair would hand out the wrong tools, and a forgotten entry would leave
    // an empty group at the end; neither stops the build.
    groups = {PlanSwitch(),  ExploreSwitch(), Worktree(),        Tasks(),
              ExitSession(), Background(),    AskUser(),         Cron(),
              Traces(),      Messaging(),     SubagentControl(), Single()};
    // The flat list holds copies in group order; lookups by name point into it and not into the
    // groups.
    for (const auto& g : groups) all.insert(all.end(), g.begin(), g.end());
  }
};

// The static is built on the first call, which is safe from several threads, and is not changed
// afterwards. References and pointers into it therefore stay valid until the program ends.
const Tables& SharedTables() {
  static const Tables tables;
  return tables;
}

bool Contains(const std::vector<std::string>& set, std::string_view name) {
  return std::find(set.begin(), set.end(), name) != set.end();
}

void Append(std::vector<ToolDef>& out, ToolGroup group) {
  const auto& defs = ToolGroupDefs(group);
  out.insert(out.end(), defs.begin(), defs.end());
}

// An unknown name adds nothing and raises no error, so a tool renamed in its definition but not at
// the call would silently drop out of the list.
void AppendNamed(std::vector<ToolDef>& out, std::string_view name) {
  if (const auto* def = FindAgentToolDef(name)) out.push_back(*def);
}

}  // namespace

// The index is not checked, so the argument must be one of the declared groups.
const std::vector<ToolDef>& ToolGroupDefs(ToolGroup group) {
  return SharedTables().groups[static_cast<size_t>(group)];
}

const std::vector<ToolDef>& AgentToolDefs() {
  return SharedTables().all;
}

// Gives nullptr for a name that is not in the table. The pointer leads into the shared table, so
// the caller must not free it.
const ToolDef* FindAgentToolDef(std::string_view name) {
  for (const auto& def : AgentToolDefs()) {
    if (def.Name == name) return &def;
  }
  return nullptr;
}

// Answers for the whole catalogue, not for the current session: cron_create counts as owned even
// where no scheduler makes it available.
bool IsAgentOwnedTool(std::string_view name) {
  return FindAgentToolDef(name) != nullptr;
}

// Exact names that stay usable in plan mode. In buildToolDefs the set filters the base tools only;
// the agent's own groups are added after that filter and follow their own conditions.
const std::vector<std::string>& PlanModeToolSet() {
  static const std::vector<std::string> set = {
      "read_file",     "glob",         "grep",           "think",
      "list_sessions", "read_session", "exit_plan_mode", "enter_plan_mode",
      "tool_search",   "team_status",  "team_result"};
  return set;
}

// The plan set with its own pair of switches, plus shell, web_search, web_fetch and delegate.
const std::vector<std::string>& ExploreModeToolSet() {
  static const std::vector<std::string> set = {"read_file",
                                               "glob",
                                               "grep",
                                               "think",
                                               "list_sessions",
                                               "read_session",
                                               "shell",
                                               "web_search",
                                               "web_fetch",
                                               "delegate",
                                               "exit_explore_mode",
                                               "enter_explore_mode",
                                               "tool_search",
                                               "team_status",
                                               "team_result"};
  return set;
}

// A name that is not listed is refused, so a new base tool stays hidden in plan mode until it is
// added to the set. The explore check works the same way.
bool IsPlanModeTool(std::string_view name) {
  return Contains(PlanModeToolSet(), name);
}
bool IsExploreModeTool(std::string_view name) {
  return Contains(ExploreModeToolSet(), name);
}

// Values below 1 mean "not set" and give 2, so 0 and -3 both become 2 while 1 stays 1. The result
// is at least 1, so the limit never takes delegate from the top-level agent.
int EffectiveMaxDelegateDepth(int maxDelegateDepth) {
  return maxDelegateDepth < 1 ? 2 : maxDelegateDepth;
}

// The order is fixed: base tools as the caller gave them, then the agent's own. Equal input
// therefore gives an equal list.
std::vector<ToolDef> buildToolDefs(const ToolDefsInput& in) {
  std::vector<ToolDef> out;
  // An upper bound, as each of the agent's own tools is appended at most once; the vector does not
  // have to grow later.
  out.reserve(in.baseDefs.size() + AgentToolDefs().size());
  const int maxDepth = EffectiveMaxDelegateDepth(in.maxDelegateDepth);
  for (const auto& def : in.baseDefs) {
    // With both modes on, a tool must be in both sets: shell passes the explore check but is
    // dropped here.
    if (in.planMode && !IsPlanModeTool(def.Name)) continue;
    if (in.exploreMode && !IsExploreModeTool(def.Name)) continue;
    // Depth counts from 0 for the top-level agent. With a limit of 2, depths 0 and 1 keep delegate
    // and depth 2 loses it.
    if (def.Name == "delegate" && in.depth >= maxDepth) continue;
    // Saving tokens: a model that only thought last step is nudged to act.
    if (def.Name == "think" && in.lastAllThink && in.saveTokens) continue;
    out.push_back(def);
  }
  // These four groups carry no condition, so they are present in plan and explore mode too.
  Append(out, ToolGroup::PlanSwitch);
  Append(out, ToolGroup::ExploreSwitch);
  Append(out, ToolGroup::Worktree);
  Append(out, ToolGroup::Tasks);
  if (in.hasCronScheduler) Append(out, ToolGroup::Cron);
  if (in.depth == 0 && !in.planMode && !in.exploreMode) Append(out, ToolGroup::ExitSession);
  if (in.hasParent) AppendNamed(out, "message_parent");
  if (in.hasRunningChild) {
    AppendNamed(out, "message_child");
    Append(out, ToolGroup::SubagentControl);
  }
  // Sub-agents are not given a way to question the user; one with a parent can turn to
  // message_parent instead.
  if (in.depth == 0) Append(out, ToolGroup::AskUser);
  Append(out, ToolGroup::Background);
  if (in.hasSessionID) Append(out, ToolGroup::Traces);
  if (in.depth == 0) AppendNamed(out, "switch_model");
  // The pair belongs together: what tool_search finds is called through invoke_tool, so one
  // without the other would be of little use.
  AppendNamed(out, "tool_search");
  AppendNamed(out, "invoke_tool");
  return out;
}

// Says which changes make a built list stale. For the second set of cases the cached list is kept,
// so their effect shows only when something else causes a rebuild.
bool InvalidatesToolDefs(ToolDefsChange change) {
  switch (change) {
    case ToolDefsChange::PlanMode:
    case ToolDefsChange::ExploreMode:
    case ToolDefsChange::Provider:
    case ToolDefsChange::AllThinkFlip:
    case ToolDefsChange::Children:
      return true;
    case ToolDefsChange::DynamicTools:
    case ToolDefsChange::CronScheduler:
    case ToolDefsChange::SessionID:
    case ToolDefsChange::MaxDelegateDepth:
      return false;
  }
  // Reached only by a value outside the enumerators. With no default label above, a compiler can
  // warn when a new enumerator is not handled.
  return false;
}

// An empty vector cannot be mistaken for a built list, because buildToolDefs always adds at least
// the mode switches.
void NoteToolDefsChange(std::vector<ToolDef>& cached, ToolDefsChange change) {
  if (InvalidatesToolDefs(change)) cached.clear();
}

// Clears the list only when the flag flips, and returns whether it did. Starting from false, the
// values true, true, false clear it on the first and the third call. Token saving is not looked at
// here, so a flip clears the list even where think would have stayed in it.
bool NoteAllThink(bool& lastAllThink, bool allThink, std::vector<ToolDef>& cached) {
  if (allThink == lastAllThink) return false;
  lastAllThink = allThink;
  cached.clear();
  return true;
}

}  // namespace lumect::agent
