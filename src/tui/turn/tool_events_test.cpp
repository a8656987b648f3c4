/*
 * Feeds tool previews, starts and results into the model through dispatch and checks the
 * transcript items, group nesting, character counts and tool log that come out. Events for one
 * call share an id, and the tests read the model's maps and item indexes to see how a result was
 * tied to its call. Groups are either put into items by hand, with subAgentGroups and
 * activeTaskGroup set to match their positions, or opened by the plan mode tools. Time comes from
 * the fixture's clock, which the tests advance themselves, so start times and durations compare
 * exactly.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "session/session.h"
#include "tui/transcript/toolfmt.h"
#include "tui/turn/turn_testing.h"

namespace lumect::tui {
namespace {

using namespace std::chrono_literals;
using testing::EventModel;
using testing::subAgentTool;
using testing::TwoRepos;

// Relabels a start event, so a preview carries the same kind of payload as the start that follows
// it under the same id.
agent::Event preview(std::string id, std::string name, base::Json args) {
  auto e = testsupport::ToolCallStart(std::move(id), std::move(name), std::move(args));
  e.Type = agent::EventToolCallPreview;
  return e;
}

// Builds the plain result first and then fills in the payload's Args, where the folder tests pass
// their cwd. std::get needs the event to hold a ToolCallData.
agent::Event resultWithArgs(std::string id, std::string name, std::string result, std::string error,
                            base::Json args) {
  auto e =
      testsupport::ToolResult(std::move(id), std::move(name), std::move(result), std::move(error));
  std::get<agent::ToolCallData>(e.Data).Args = std::move(args);
  return e;
}

// The group is left open, as Done is not set. A parent of -1 puts it at the top level; any other
// value is an index into items.
conversationItem groupItem(std::string id, int parent = -1) {
  conversationItem g;
  g.Kind = itemTaskGroup;
  g.ToolID = std::move(id);
  g.ParentIdx = parent;
  g.DisplayLevel = 1;
  return g;
}

struct ToolModel : EventModel {
  // Only the busy flag is raised here: no turn is begun, so turnStart and the turn's counters are
  // not set up.
  ToolModel() { m.busy = true; }
  // The items of the given kind.
  std::vector<conversationItem> kind(itemKind k) const {
    std::vector<conversationItem> out;
    for (const auto& it : m.items) {
      if (it.Kind == k) out.push_back(it);
    }
    return out;
  }
};

TEST(ToolEventsTest, FileChangePreviewsAndStartShareOneItem) {
  ToolModel f;
  // The previews repeat one id with longer content, as when arguments are still streaming in. The
  // clock moves after each, so a start time taken from a preview would differ from the one
  // expected below.
  for (const char* content : {"a", "ab", "abc"}) {
    (void)f.dispatch(preview("w1", "write_file", {{"path", "x.txt"}, {"content", content}}));
    f.clock.Advance(1s);
  }
  ASSERT_EQ(f.m.items.size(), 1u);
  // Still the unset time: previews do not start the clock for the call.
  EXPECT_EQ(f.m.items[0].ToolStart, WallTime{});
  const base::Json full = {{"path", "x.txt"}, {"content", "abcd"}};
  (void)f.dispatch(testsupport::ToolCallStart("w1", "write_file", full));
  ASSERT_EQ(f.m.items.size(), 1u);
  // The start replaces the previewed arguments, so the item ends with "abcd" and not with the last
  // preview's "abc".
  EXPECT_EQ(f.m.items[0].Text, formatToolArgs(full));
  EXPECT_EQ(f.m.items[0].ToolArgs, full);
  EXPECT_EQ(f.m.items[0].ToolStart, f.clock.WallNow());

  // Any other tool gets an item for every preview and start.
  (void)f.dispatch(preview("g1", "grep", {{"pattern", "x"}}));
  (void)f.dispatch(testsupport::ToolCallStart("g1", "grep", {{"pattern", "x"}}));
  // One shared write_file item, plus one for the grep preview and one for its start.
  EXPECT_EQ(f.m.items.size(), 3u);
}

TEST(ToolEventsTest, CallsNestWhereTheyWereMade) {
  const struct {
    const char* name;
    std::string subAgent;
    bool viewingContinued;
    // Index into items of the expected parent, or -1 for none.
    int wantParent;
  } rows[] = {
      {"a sub-agent's call under its group", "s", false, 0},
      {"the same while its continued conversation is on screen", "s", true, -1},
      {"a root call in the open task group", "", false, 1},
      {"a root call while a continued conversation is on screen", "", true, 1},
  };
  for (const auto& row : rows) {
    ToolModel f;
    // Index 0 is the sub-agent's group and index 1 the open task group, so the call lands at 2 and
    // its result at 3.
    f.m.items = {groupItem("s"), groupItem("")};
    f.m.subAgentGroups["s"] = 0;
    f.m.activeTaskGroup = 1;
    // The sub-agent's own conversation is now the one shown, so its calls stand at the top level
    // instead of under its group. A root call still goes to group 1.
    if (row.viewingContinued) {
      f.m.activeConversation = "s";
      f.m.detachedSubagentItems["s"] = {};
    }
    (void)f.dispatch(subAgentTool(agent::EventToolCallStart, "c1", "grep", row.subAgent));
    (void)f.dispatch(subAgentTool(agent::EventToolResult, "c1", "grep", row.subAgent));
    ASSERT_EQ(f.m.items.size(), 4u) << row.name;
    EXPECT_EQ(f.m.items[2].ParentIdx, row.wantParent) << row.name;
    EXPECT_EQ(f.m.items[3].ParentIdx, row.wantParent) << row.name;
    // The result closes the call's item as well as adding its own.
    EXPECT_TRUE(f.m.items[2].Done) << row.name;
  }
}

TEST(ToolEventsTest, CoordinationToolsOnlyLog) {
  ToolModel f;
  f.m.sess = std::make_shared<session::Session>();
  (void)f.dispatch(testsupport::ToolCallStart("d1", "delegate", {{"task", "look"}}));
  EXPECT_TRUE(f.m.items.empty());
  // The -1 records that the call was seen but has no item to update.
  EXPECT_EQ(f.m.toolCallIndex["d1"], -1);
  // Two seconds pass, yet the log entry of a call without an item gets duration 0 and the time of
  // the result.
  f.clock.Advance(2s);
  (void)f.dispatch(testsupport::ToolResult("d1", "delegate", "started", "boom"));
  EXPECT_TRUE(f.m.items.empty());
  ASSERT_EQ(f.m.sess->ToolLog.size(), 1u);
  const auto& entry = f.m.sess->ToolLog[0];
  EXPECT_EQ(entry.Name, "delegate");
  EXPECT_EQ(entry.DurationMs, 0);
  EXPECT_TRUE(entry.Error);
  EXPECT_EQ(entry.Timestamp.Point(), f.clock.WallNow());
}

// An error comes from the error text or from the exit code line in the shell's output: "Exit code:
// 2" marks the result failed with its text unchanged, "Exit code: 0" does not. An error text with
// an empty result is shown with "Error: " in front. A top-level file change puts both call and
// result at level 4; inside a plan group they get the same 0 and 3 as other tools.
TEST(ToolEventsTest, ResultsCarryTheirErrorAndLevel) {
  const struct {
    const char* name;
    std::string tool;
    std::string result, error;
    bool inPlanGroup;
    std::string wantText;
    bool wantError;
    int wantLevel, wantCallLevel;
  } rows[] = {
      {"a failed exit code", "shell", "built\nExit code: 2", "", false, "built\nExit code: 2", true,
       3, 0},
      {"exit code 0", "shell", "built\nExit code: 0", "", false, "built\nExit code: 0", false, 3,
       0},
      {"a tool error", "read_file", "", "no such file", false, "Error: no such file", true, 3, 0},
      {"a top-level file change", "edit_file", "--- a\n+++ b", "", false, "--- a\n+++ b", false, 4,
       4},
      {"a file change in a plan group", "edit_file", "--- a\n+++ b", "", true, "--- a\n+++ b",
       false, 3, 0},
  };
  for (const auto& row : rows) {
    ToolModel f;
    // Opened through events, so the model sets up the plan group itself.
    if (row.inPlanGroup) {
      (void)f.dispatch(testsupport::ToolCallStart("p", "enter_plan_mode", {}));
      (void)f.dispatch(testsupport::ToolResult("p", "enter_plan_mode", "ok"));
    }
    (void)f.dispatch(testsupport::ToolCallStart("c1", row.tool, {{"path", "a"}}));
    (void)f.dispatch(testsupport::ToolResult("c1", row.tool, row.result, row.error));
    auto results = f.kind(itemToolResult);
    ASSERT_EQ(results.size(), 1u) << row.name;
    EXPECT_EQ(results[0].Text, row.wantText) << row.name;
    EXPECT_EQ(results[0].IsError, row.wantError) << row.name;
    EXPECT_EQ(results[0].DisplayLevel, row.wantLevel) << row.name;
    // The mode tools add no tool call items, so the first one is c1 in the plan row too.
    EXPECT_EQ(f.kind(itemToolCall)[0].DisplayLevel, row.wantCallLevel) << row.name;
    // The map must point at the result's own item, which is the last one added.
    EXPECT_EQ(f.m.toolResultIdx["c1"], static_cast<int>(f.m.items.size()) - 1) << row.name;
  }
}

TEST(ToolEventsTest, ToolLogTimesTheCall) {
  ToolModel f;
  f.m.sess = std::make_shared<session::Session>();
  (void)f.dispatch(testsupport::ToolCallStart("c1", "grep", {}));
  // Taken before the clock moves, since a finished call is logged under its start time and not its
  // end.
  const WallTime started = f.clock.WallNow();
  f.clock.Advance(1500ms);
  (void)f.dispatch(testsupport::ToolResult("c1", "grep", "x"));
  // Only previewed: no start to count from.
  (void)f.dispatch(preview("c2", "glob", {}));
  f.clock.Advance(1s);
  (void)f.dispatch(testsupport::ToolResult("c2", "glob", "y"));
  ASSERT_EQ(f.m.sess->ToolLog.size(), 2u);
  EXPECT_EQ(f.m.sess->ToolLog[0].Timestamp.Point(), started);
  EXPECT_EQ(f.m.sess->ToolLog[0].DurationMs, 1500);
  EXPECT_FALSE(f.m.sess->ToolLog[0].Error);
  // The entry falls back to the result's time and a duration of 0, although a second passed since
  // the preview.
  EXPECT_EQ(f.m.sess->ToolLog[1].Timestamp.Point(), f.clock.WallNow());
  EXPECT_EQ(f.m.sess->ToolLog[1].DurationMs, 0);
}

TEST(ToolEventsTest, ShellInAnotherRepositoryNotesThePendingFolder) {
  TwoRepos repos;
  for (bool failed : {false, true}) {
    ToolModel f;
    f.m.agentSession = nullptr;
    f.m.workingDir = repos.root + "/a";
    const base::Json args = {{"command", "make"}, {"cwd", repos.root + "/b/sub"}};
    (void)f.dispatch(testsupport::ToolCallStart("c1", "shell", args));
    // The returned command is run as well, and the pending folder is read only afterwards.
    f.dispatchAndRun(resultWithArgs("c1", "shell", "done", failed ? "exit 1" : "", args));
    // The cwd b/sub leads to its repository's root b; a failed command leaves nothing pending.
    EXPECT_EQ(f.m.pendingDirectory, failed ? "" : repos.root + "/b") << failed;
  }
}

// The process runs in a folder of its own; a relative cwd is the agent's, and an agent in a
// worktree or sandbox is never moved out of it.
TEST(ToolEventsTest, ShellFolderIsTheAgentsAndStaysInsideItsIsolation) {
  TwoRepos repos;
  const struct {
    const char* name;
    std::string cwd;
    bool worktree;
    bool sandbox;
    std::string wantPending;
  } rows[] = {
      {"relative, from the agent's folder", "../b/sub", false, false, repos.root + "/b"},
      {"relative, same repository", "sub", false, false, ""},
      {"worktree session, other repository", repos.root + "/b/sub", true, false, ""},
      {"worktree session, relative escape", "../b", true, false, ""},
      {"sandbox session, other repository", "../b", false, true, ""},
  };
  // The agent works in a, so "../b/sub" resolves to b/sub and its root b becomes pending, while
  // "sub" stays inside a and changes nothing.
  for (const auto& row : rows) {
    ToolModel f;
    f.m.agentSession = nullptr;
    f.m.workingDir = repos.root + "/a";
    f.m.sess = std::make_shared<session::Session>();
    // With a worktree set, neither an absolute cwd nor one climbing out with ".." leaves a folder
    // pending.
    if (row.worktree) f.m.sess->Worktree = session::WorktreeRef{repos.root + "/a", "w", "main"};
    if (row.sandbox) f.m.sess->Sandbox = session::SandboxRef{repos.root + "/a", ""};
    const base::Json args = {{"command", "make"}, {"cwd", row.cwd}};
    (void)f.dispatch(testsupport::ToolCallStart("c1", "shell", args));
    f.dispatchAndRun(resultWithArgs("c1", "shell", "done", "", args));
    EXPECT_EQ(f.m.pendingDirectory, row.wantPending) << row.name;
  }
}

TEST(ToolEventsTest, PlanGroupHoldsTheCallsBetweenEnterAndExit) {
  ToolModel f;
  f.m.items = {groupItem("")};
  f.m.activeTaskGroup = 0;
  (void)f.dispatch(testsupport::ToolCallStart("p1", "enter_plan_mode", {}));
  (void)f.dispatch(testsupport::ToolResult("p1", "enter_plan_mode", "planning"));
  ASSERT_EQ(f.m.items.size(), 2u);
  // This reference is used only before the next dispatch, since adding items can move their
  // storage; the later checks index again.
  const conversationItem& plan = f.m.items[1];
  EXPECT_EQ(plan.Text, "Plan");
  EXPECT_TRUE(plan.ModeGroup);
  // The plan group nests in the group that was open and then becomes the open one, so the calls
  // that follow land in it.
  EXPECT_EQ(plan.ParentIdx, 0);
  EXPECT_EQ(f.m.activeTaskGroup, 1);
  EXPECT_EQ(f.m.planGroupIdx, 1);

  (void)f.dispatch(testsupport::ToolCallStart("r1", "read_file", {{"path", "a"}}));
  (void)f.dispatch(testsupport::ToolResult("r1", "read_file", "text"));
  (void)f.dispatch(testsupport::ToolCallStart("p2", "exit_plan_mode", {}));
  (void)f.dispatch(testsupport::ToolResult("p2", "exit_plan_mode", "done"));
  EXPECT_EQ(f.m.items[2].ParentIdx, 1);
  EXPECT_EQ(f.m.items[3].ParentIdx, 1);
  EXPECT_TRUE(f.m.items[1].Done);
  // Leaving the plan makes its parent, group 0, the open group again.
  EXPECT_EQ(f.m.activeTaskGroup, 0);
  EXPECT_EQ(f.m.planGroupIdx, -1);
  EXPECT_EQ(f.m.items.size(), 4u);  // the mode tools add no items of their own
}

TEST(ToolEventsTest, MessageToTheParent) {
  for (bool failed : {false, true}) {
    ToolModel f;
    f.m.items = {groupItem("s")};
    f.m.subAgentGroups["s"] = 0;
    (void)f.dispatch(subAgentTool(agent::EventToolCallStart, "m1", "message_parent", "s",
                                  {{"message", "half done"}}));
    ASSERT_EQ(f.m.items.size(), 2u);
    // The message shows as a thinking item with the argument's text, not as a tool call.
    EXPECT_EQ(f.m.items[1].Kind, itemThinking);
    EXPECT_EQ(f.m.items[1].Text, "half done");
    EXPECT_EQ(f.m.items[1].ParentIdx, 0);
    auto result = subAgentTool(agent::EventToolResult, "m1", "message_parent", "s");
    if (failed) std::get<agent::ToolCallData>(result.Data).Error = "no parent";
    (void)f.dispatch(result);
    EXPECT_TRUE(f.m.items[1].Done);
    // Only a failure shows a result.
    EXPECT_EQ(f.m.items.size(), failed ? 3u : 2u);
  }
}

TEST(ToolEventsTest, OutputCountsUpThroughEveryGroup) {
  ToolModel f;
  // The sub-agent's group sits inside the outer one, so a single result has to be counted at both
  // levels.
  f.m.items = {groupItem(""), groupItem("s", 0)};
  f.m.subAgentGroups["s"] = 1;
  f.m.subagentStreamState["s"] = std::make_shared<streamState>();
  f.m.composer.softCancelText = "prompt";
  (void)f.dispatch(subAgentTool(agent::EventToolCallStart, "c1", "grep", "s"));
  EXPECT_EQ(f.m.composer.softCancelText, "prompt");  // a sub-agent's call keeps the cancel text
  // The call alone marks the sub-agent's stream busy and sets its turn start.
  EXPECT_TRUE(f.m.subagentStreamState["s"]->Busy);
  EXPECT_EQ(f.m.subagentStreamState["s"]->TurnStart, f.clock.WallNow());
  auto result = subAgentTool(agent::EventToolResult, "c1", "grep", "s");
  std::get<agent::ToolCallData>(result.Data).Result = "12345";
  (void)f.dispatch(result);
  // The five characters of "12345" count once in each enclosing group, in the turn and in the
  // sub-agent's own stream.
  EXPECT_EQ(f.m.items[0].GroupChars, 5);
  EXPECT_EQ(f.m.items[1].GroupChars, 5);
  EXPECT_EQ(f.m.turnChars, 5);
  EXPECT_EQ(f.m.subagentStreamState["s"]->TurnChars, 5);

  (void)f.dispatch(testsupport::ToolCallStart("c2", "grep", {}));
  // A root call clears the text that softCancelTurn would put back in the input.
  EXPECT_EQ(f.m.composer.softCancelText, "");
  // A result whose call was never seen still shows, in the open group.
  f.m.activeTaskGroup = 0;
  (void)f.dispatch(testsupport::ToolResult("zz", "grep", "abc"));
  EXPECT_EQ(f.m.items.back().Kind, itemToolResult);
  EXPECT_EQ(f.m.items.back().ParentIdx, 0);
  // The 5 from before plus the 3 of "abc".
  EXPECT_EQ(f.m.items[0].GroupChars, 8);
}

TEST(ToolEventsTest, ResultDuringCompactionKeepsReportsWaiting) {
  ToolModel f;
  f.m.compacting = true;
  // drainPendingCompletions holds back launch level 0 only while activeTaskGroup is above 0. No
  // group is opened here, so the compacting flag is what must keep the report waiting.
  f.m.pendingCompletions = {pendingCompletion{.injectionText = "report", .launchLevel = 0}};
  (void)f.dispatch(testsupport::ToolCallStart("c1", "grep", {}));
  (void)f.dispatch(testsupport::ToolResult("c1", "grep", "x"));
  EXPECT_EQ(f.m.pendingCompletions.size(), 1u);
  EXPECT_TRUE(f.agent->CallsNamed("InjectContext").empty());
}

}  // namespace
}  // namespace lumect::tui
