/*
 * Checks how the tool list for the next model request is composed, what the shared agent-owned
 * definitions look like, and which events empty the cached list. The composition test starts from
 * one root fixture, changes a few inputs per case and compares tool names in exact order against
 * lists joined from the name groups below. The schema test walks the definitions against two
 * tables, so a new or renamed tool needs its entries there too. The cache test needs no session:
 * it passes the cached vector and the all-think flag in directly.
 */
#include "agent/own_tools/tool_defs.h"

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace lumect::agent {
namespace {

using Names = std::vector<std::string>;

// A registry's base tools as StaticProviderDefs hands them over: sorted by name.
const Names kBase = {"delegate",  "edit_file",    "glob",       "grep",        "list_sessions",
                     "read_file", "read_session", "shell",      "team_result", "team_status",
                     "think",     "web_fetch",    "web_search", "write_file"};

// These twelve names are expected in every composition case below, whatever the mode, depth or
// parent, and sit directly after the base tools.
const Names kAlways = {"enter_plan_mode",   "exit_plan_mode", "enter_explore_mode",
                       "exit_explore_mode", "enter_worktree", "exit_worktree",
                       "task_create",       "task_update",    "task_list",
                       "task_get",          "task_stop",      "task_output"};
const Names kCron = {"cron_create", "cron_delete", "cron_list"};
const Names kBackground = {"bg_task_status", "bg_task_result", "bg_wait_all"};
const Names kTraces = {"list_subagent_traces", "read_subagent_trace"};
// message_child comes from the messaging group, not the control group, but it is expected under
// the same condition, a running child, so it leads this list.
const Names kControl = {"message_child",      "interrupt_subagent", "kill_subagent",
                        "summarize_subagent", "list_subagents",     "get_subagent_result"};
const Names kSearch = {"tool_search", "invoke_tool"};

Names Cat(std::initializer_list<Names> parts) {
  Names out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Takes its list by value and erases in place, so the caller's constant stays whole and the
// remaining names keep their order.
Names Without(Names names, const std::set<std::string>& drop) {
  std::erase_if(names, [&](const std::string& n) { return drop.contains(n); });
  return names;
}

Names NamesOf(const std::vector<provider::ToolDef>& defs) {
  Names out;
  for (const auto& d : defs) out.push_back(d.Name);
  return out;
}

ToolDefsInput Root() {
  ToolDefsInput in;
  for (const auto& name : kBase) {
    in.baseDefs.push_back({name, "base " + name, base::Json{{"type", "object"}}});
  }
  in.maxDelegateDepth = 2;
  in.hasCronScheduler = true;
  in.hasSessionID = true;
  return in;
}

// Starts from Root, so the session id stays set and the trace tools are still expected; the
// scheduler is switched off, which is why no child case lists the cron tools.
ToolDefsInput Child(int depth, int maxDepth) {
  ToolDefsInput in = Root();
  in.depth = depth;
  in.maxDelegateDepth = maxDepth;
  in.hasCronScheduler = false;
  in.hasParent = true;
  return in;
}

TEST(BuildToolDefs, ComposesTheListInItsFixedOrder) {
  // kBase cut down by hand for each mode: plan mode keeps 8 of the 14 names, while explore mode
  // drops just edit_file and write_file and keeps 12. A name in a mode set that the registry does
  // not offer adds nothing to the list.
  const Names planBase = {"glob",         "grep",        "list_sessions", "read_file",
                          "read_session", "team_result", "team_status",   "think"};
  const Names exploreBase = {"delegate",    "glob",         "grep",      "list_sessions",
                             "read_file",   "read_session", "shell",     "team_result",
                             "team_status", "think",        "web_fetch", "web_search"};
  // ask_user and switch_model are expected for root sessions only; a child's tail is the same list
  // with those two left out.
  const Names rootTail = Cat({{"ask_user"}, kBackground, kTraces, {"switch_model"}, kSearch});
  const Names childTail = Cat({kBackground, kTraces, kSearch});

  struct Case {
    std::string label;
    ToolDefsInput in;
    Names want;
  };
  std::vector<Case> cases;
  cases.push_back({"root", Root(), Cat({kBase, kAlways, kCron, {"exit_session"}, rootTail})});
  {
    // exit_session is absent here, in explore mode and in the combined case: it is expected only
    // for a root session with neither mode on.
    auto in = Root();
    in.planMode = true;
    cases.push_back({"plan mode", in, Cat({planBase, kAlways, kCron, rootTail})});
  }
  {
    auto in = Root();
    in.exploreMode = true;
    cases.push_back({"explore mode", in, Cat({exploreBase, kAlways, kCron, rootTail})});
  }
  {
    auto in = Root();
    in.planMode = true;
    in.exploreMode = true;
    // A base tool must be in both sets.
    cases.push_back({"both modes", in, Cat({planBase, kAlways, kCron, rootTail})});
  }
  cases.push_back(
      {"depth 1 of 2", Child(1, 2), Cat({kBase, kAlways, {"message_parent"}, childTail})});
  // delegate goes away once the depth reaches the limit: depth 1 of 2 may still delegate, depth 2
  // of 2 may not.
  cases.push_back({"depth 2 of 2", Child(2, 2),
                   Cat({Without(kBase, {"delegate"}), kAlways, {"message_parent"}, childTail})});
  cases.push_back({"depth 2, limit 0 means 2", Child(2, 0),
                   Cat({Without(kBase, {"delegate"}), kAlways, {"message_parent"}, childTail})});
  // A limit of -3 falls back to 2, so depth 1 keeps delegate; comparing with the raw -3 would drop
  // it.
  cases.push_back({"depth 1, negative limit", Child(1, -3),
                   Cat({kBase, kAlways, {"message_parent"}, childTail})});
  cases.push_back(
      {"depth 2 of 3", Child(2, 3), Cat({kBase, kAlways, {"message_parent"}, childTail})});
  {
    // A running child puts its control tools before the tail, after exit_session here and after
    // message_parent in the child case.
    auto in = Root();
    in.hasRunningChild = true;
    cases.push_back({"root with a running child", in,
                     Cat({kBase, kAlways, kCron, {"exit_session"}, kControl, rootTail})});
  }
  {
    auto in = Child(1, 3);
    in.hasRunningChild = true;
    cases.push_back({"child with a running child", in,
                     Cat({kBase, kAlways, {"message_parent"}, kControl, childTail})});
  }
  {
    // think is dropped only when both flags are set. The first case was stored as a copy, so
    // clearing saveTokens afterwards changes only the second one.
    auto in = Root();
    in.lastAllThink = true;
    in.saveTokens = true;
    cases.push_back({"save-tokens after an all-think step", in,
                     Cat({Without(kBase, {"think"}), kAlways, kCron, {"exit_session"}, rootTail})});
    in.saveTokens = false;
    cases.push_back({"all-think step without save-tokens", in,
                     Cat({kBase, kAlways, kCron, {"exit_session"}, rootTail})});
  }
  {
    auto in = Root();
    in.hasSessionID = false;
    in.hasCronScheduler = false;
    cases.push_back({"no session id, no scheduler", in,
                     Cat({kBase,
                          kAlways,
                          {"exit_session"},
                          {"ask_user"},
                          kBackground,
                          {"switch_model"},
                          kSearch})});
  }

  for (const auto& c : cases) {
    EXPECT_EQ(NamesOf(buildToolDefs(c.in)), c.want) << c.label;
  }
}

TEST(BuildToolDefs, HandsOutCopiesOfTheSharedDefinitions) {
  auto first = buildToolDefs(Root());
  // Writes to a returned list must not reach the definitions that other sessions share;
  // task_create stands for them, as it is expected in every list.
  for (auto& def : first) {
    def.Description = "changed";
    def.Parameters["properties"]["injected"] = base::Json::object();
  }
  const auto* shared = FindAgentToolDef("task_create");
  ASSERT_NE(shared, nullptr);
  EXPECT_FALSE(shared->Parameters["properties"].contains("injected"));
  EXPECT_EQ(buildToolDefs(Root()).back(), *FindAgentToolDef("invoke_tool"));
}

TEST(AgentToolDefs, SchemasFollowTheShapeRules) {
  const auto& defs = AgentToolDefs();
  ASSERT_EQ(defs.size(), 32u);

  // nullopt: no "required" key at all.
  const std::map<std::string, std::optional<Names>> required = {
      {"enter_plan_mode", Names{}},
      {"exit_plan_mode", Names{}},
      {"enter_explore_mode", Names{}},
      {"exit_explore_mode", Names{}},
      {"enter_worktree", Names{}},
      {"exit_worktree", Names{}},
      {"task_create", Names{"description"}},
      {"task_update", Names{"id"}},
      {"task_list", Names{}},
      {"task_get", Names{"id"}},
      {"task_stop", Names{"id"}},
      {"task_output", Names{"id"}},
      {"exit_session", Names{"reason"}},
      {"bg_task_status", Names{}},
      {"bg_task_result", Names{"task_id"}},
      {"bg_wait_all", Names{}},
      {"ask_user", std::nullopt},
      {"cron_create", Names{"cron", "prompt"}},
      {"cron_delete", Names{"id"}},
      {"cron_list", std::nullopt},
      {"list_subagent_traces", std::nullopt},
      {"read_subagent_trace", Names{"child_id"}},
      {"message_parent", Names{"message"}},
      {"message_child", Names{"child_id", "message"}},
      {"interrupt_subagent", Names{"child_id"}},
      {"kill_subagent", Names{"child_id"}},
      {"summarize_subagent", Names{"child_id"}},
      {"list_subagents", std::nullopt},
      {"get_subagent_result", Names{"child_id"}},
      {"switch_model", Names{"model"}},
      {"tool_search", Names{"query"}},
      {"invoke_tool", Names{"name", "arguments"}},
  };
  // Independent of the table above: ask_user has parameters yet no required key, while
  // enter_plan_mode has no parameters and still carries an empty required array.
  const std::set<std::string> withoutParams = {
      "enter_plan_mode", "exit_plan_mode", "enter_explore_mode", "exit_explore_mode",
      "enter_worktree",  "exit_worktree",  "task_list",          "bg_task_status",
      "bg_wait_all",     "cron_list",      "list_subagents"};

  std::set<std::string> seen;
  for (const auto& def : defs) {
    SCOPED_TRACE(def.Name);
    EXPECT_TRUE(seen.insert(def.Name).second) << "duplicate";
    EXPECT_FALSE(def.Description.empty());
    const auto& p = def.Parameters;
    ASSERT_TRUE(p.is_object());
    EXPECT_EQ(p.value("type", ""), "object");
    ASSERT_TRUE(p.contains("properties") && p["properties"].is_object());
    // Checks both ways: a listed tool must have no properties, and an unlisted one must have at
    // least one.
    EXPECT_EQ(p["properties"].empty(), withoutParams.contains(def.Name));
    for (const auto& [name, prop] : p["properties"].items()) {
      EXPECT_TRUE(prop.value("type", "") != "" && prop.value("description", "") != "") << name;
    }
    auto want = required.find(def.Name);
    ASSERT_NE(want, required.end());
    if (!want->second) {
      EXPECT_FALSE(p.contains("required"));
      continue;
    }
    ASSERT_TRUE(p.contains("required") && p["required"].is_array());
    EXPECT_EQ(p["required"].get<Names>(), *want->second);
    for (const auto& r : *want->second) EXPECT_TRUE(p["properties"].contains(r)) << r;
  }
  // Each definition was found in the table and seen holds distinct names, so equal sizes mean that
  // no table entry lacks a tool.
  EXPECT_EQ(seen.size(), required.size());

  // Dereferences the lookup unchecked, so it may only be given names of agent-owned tools. The
  // plain auto return hands back a copy, not a reference.
  auto prop = [](std::string_view tool, const char* name) {
    return FindAgentToolDef(tool)->Parameters["properties"][name];
  };
  EXPECT_EQ(prop("task_update", "id")["type"], "number");
  EXPECT_EQ(prop("task_update", "status")["enum"],
            base::Json::parse(R"(["pending","in_progress","completed"])"));
  EXPECT_EQ(prop("ask_user", "questions")["type"], "array");
  EXPECT_EQ(prop("ask_user", "questions")["items"], base::Json::parse(R"({"type":"string"})"));
  EXPECT_EQ(prop("message_child", "final")["type"], "boolean");
  EXPECT_EQ(prop("tool_search", "max_results")["type"], "integer");
  EXPECT_EQ(prop("tool_search", "max_results")["minimum"], 1);
  EXPECT_EQ(prop("invoke_tool", "arguments")["type"], "object");
  EXPECT_NE(
      FindAgentToolDef("switch_model")->Description.find("This ALWAYS requires user approval."),
      std::string::npos);
  EXPECT_NE(
      FindAgentToolDef("enter_plan_mode")
          ->Description.find("In plan mode only read_file, glob, grep, and think are available."),
      std::string::npos);
}

TEST(AgentToolDefs, GroupsAndModeSets) {
  // kControl opens with message_child, which this group does not hold, so the comparison starts
  // one past it.
  EXPECT_EQ(NamesOf(ToolGroupDefs(ToolGroup::SubagentControl)),
            Names(kControl.begin() + 1, kControl.end()));
  // The extra parentheses keep the macro from splitting the braced list at its comma.
  EXPECT_EQ(NamesOf(ToolGroupDefs(ToolGroup::Messaging)),
            (Names{"message_parent", "message_child"}));
  EXPECT_EQ(NamesOf(ToolGroupDefs(ToolGroup::Single)),
            (Names{"switch_model", "tool_search", "invoke_tool"}));
  EXPECT_EQ(PlanModeToolSet().size(), 11u);
  EXPECT_EQ(ExploreModeToolSet().size(), 15u);
  EXPECT_TRUE(IsPlanModeTool("team_result"));
  EXPECT_FALSE(IsPlanModeTool("shell"));
  EXPECT_TRUE(IsExploreModeTool("delegate"));
  EXPECT_FALSE(IsExploreModeTool("write_file"));
  EXPECT_TRUE(IsAgentOwnedTool("bg_wait_all"));
  EXPECT_FALSE(IsAgentOwnedTool("delegate"));
}

TEST(ToolDefsCache, OnlyChangesThatShapeTheListEmptyIt) {
  const std::vector<provider::ToolDef> full = buildToolDefs(Root());
  // Lists all nine enumerators; the loop visits just these rows, so a new enumerator is not
  // covered until it gets one.
  const std::map<ToolDefsChange, bool> table = {
      {ToolDefsChange::PlanMode, true},          {ToolDefsChange::ExploreMode, true},
      {ToolDefsChange::Provider, true},          {ToolDefsChange::AllThinkFlip, true},
      {ToolDefsChange::Children, true},          {ToolDefsChange::DynamicTools, false},
      {ToolDefsChange::CronScheduler, false},    {ToolDefsChange::SessionID, false},
      {ToolDefsChange::MaxDelegateDepth, false},
  };
  for (const auto& [change, empties] : table) {
    auto cached = full;
    NoteToolDefsChange(cached, change);
    EXPECT_EQ(ToolDefsNeedRebuild(cached), empties) << static_cast<int>(change);
  }

  // Passes false, true, true, false to a flag that starts as false, so only the second and fourth
  // calls flip it. The list is refilled before the third call to show that a repeat leaves it
  // alone, and the fourth then empties that same list.
  bool last = false;
  auto cached = full;
  EXPECT_FALSE(NoteAllThink(last, false, cached));
  EXPECT_FALSE(ToolDefsNeedRebuild(cached));
  EXPECT_TRUE(NoteAllThink(last, true, cached));
  EXPECT_TRUE(last);
  EXPECT_TRUE(ToolDefsNeedRebuild(cached));
  cached = full;
  EXPECT_FALSE(NoteAllThink(last, true, cached));
  EXPECT_FALSE(ToolDefsNeedRebuild(cached));
  EXPECT_TRUE(NoteAllThink(last, false, cached));
  EXPECT_TRUE(ToolDefsNeedRebuild(cached));
}

}  // namespace
}  // namespace lumect::agent
