/*
 * Feeds start, update and end events of sub-agents into a model and checks the transcript groups,
 * the numbering, the state lines and the way a report gets back to the parent agent. A start event
 * appends a group and records its index under the sub-agent's id; updates and the end find the
 * group through that index. The end closes the group, adds the final text unless it was already
 * streamed, and then either resumes an idle parent at once or stores the report in
 * pendingCompletions. A sub-agent whose continued conversation is on screen takes another path:
 * its answer stays in that view and no report is passed on.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tui/turn/turn_testing.h"

namespace lumect::tui {
namespace {

using testing::EventModel;

// The id carries the nesting: what stands before its last slash is the parent's id, so "a/c/e"
// starts under "a/c" and a plain "a" at the top level.
agent::Event started(std::string id, std::string task) {
  agent::SubAgentData d;
  d.ID = std::move(id);
  d.Task = std::move(task);
  return agent::MakeEvent(agent::EventSubAgentStart, std::move(d));
}

agent::Event updated(agent::SubAgentData d) {
  return agent::MakeEvent(agent::EventSubAgentUpdate, std::move(d));
}

agent::Event ended(agent::SubAgentData d) {
  return agent::MakeEvent(agent::EventSubAgentEnd, std::move(d));
}

// Keeps the calls in the order they were made, so one comparison checks both which calls happened
// and that InjectContext came before Resume.
std::vector<std::string> callNames(const testsupport::FakeAgentSession& fake) {
  std::vector<std::string> out;
  for (const auto& c : fake.Calls()) out.push_back(c.Name);
  return out;
}

// A running root turn with one top-level sub-agent "a", its group at item 0.
struct OneSubAgent : EventModel {
  // The model is busy from the start, so a report that ends here is kept pending unless a test
  // clears the flag. No group is active yet, so the launch level recorded for "a" is -1.
  OneSubAgent() {
    m.busy = true;
    (void)dispatch(started("a", "Scan the tree"));
  }
};

TEST(SubAgentEventsTest, NumbersAndNesting) {
  EventModel f;
  f.m.busy = true;
  // Moves the clock off its starting value, so the GroupStart check below compares against a time
  // that was really read from it.
  f.clock.Advance(std::chrono::seconds(5));
  (void)f.dispatch(started("a", "Scan"));
  (void)f.dispatch(started("b", "Test"));
  (void)f.dispatch(started("a/c", "Deep"));
  (void)f.dispatch(started("a/d", "Deeper"));
  (void)f.dispatch(started("a/c/e", "Deepest"));
  ASSERT_EQ(f.m.items.size(), 5u);
  // The number is the parent's number plus one more than its direct children so far. For "a/d" the
  // parent is "1" and "1.1" is already taken, which gives "1.2"; "a/c/e" has the parent "1.1"
  // without children, which gives "1.1.1". The parent column is the index of the parent's group in
  // items, here 2 for "a/c".
  const struct {
    const char* text;
    int parent;
  } want[] = {{"1. Scan", -1},
              {"2. Test", -1},
              {"1.1. Deep", 0},
              {"1.2. Deeper", 0},
              {"1.1.1. Deepest", 2}};
  for (size_t i = 0; i < 5; ++i) {
    const conversationItem& g = f.m.items[i];
    EXPECT_EQ(g.Kind, itemTaskGroup) << i;
    EXPECT_EQ(g.Text, want[i].text);
    EXPECT_EQ(g.ParentIdx, want[i].parent) << want[i].text;
    EXPECT_EQ(g.DisplayLevel, 1) << want[i].text;
    EXPECT_EQ(g.GroupStart, f.clock.WallNow()) << want[i].text;
    EXPECT_FALSE(g.Done) << want[i].text;
  }
  EXPECT_EQ(f.m.items[2].ToolID, "a/c");
  EXPECT_EQ(f.m.subAgentGroups.at("a/c"), 2);
  // The launch level is the index of the group the sub-agent was started under, with -1 for the
  // top level. The end event compares it with activeTaskGroup to decide whether the report may
  // resume the parent.
  EXPECT_EQ(f.m.delegateLaunchLevel.at("a"), -1);
  EXPECT_EQ(f.m.delegateLaunchLevel.at("a/c"), 0);
  ASSERT_TRUE(f.m.subagentStreamState.at("b"));
  EXPECT_TRUE(f.m.subagentStreamState.at("b")->Busy);
  EXPECT_TRUE(f.m.hasActiveSubAgents());

  // A parent that has no number yet.
  EXPECT_EQ(f.m.assignSubagentNumber("x/y", "x"), "?.1");
  // The "?.1" from the call above was stored under "x/y", so it counts as a child of "?" and the
  // next number goes up.
  EXPECT_EQ(f.m.assignSubagentNumber("x/z", "x"), "?.2");
}

TEST(SubAgentEventsTest, GroupWithoutIdBecomesTheActiveGroup) {
  EventModel f;
  f.m.busy = true;
  (void)f.dispatch(started("a", "Outer"));
  // Set by hand because a start event with an id leaves activeTaskGroup alone; only a group
  // without an id takes that place.
  f.m.activeTaskGroup = 0;
  (void)f.dispatch(started("", "Inline"));
  ASSERT_EQ(f.m.items.size(), 2u);
  EXPECT_EQ(f.m.items[1].ParentIdx, 0);
  EXPECT_EQ(f.m.activeTaskGroup, 1);
  EXPECT_TRUE(f.m.subAgentGroups.count("") == 0);

  // Without an id the end event closes whatever group is active and hands activeTaskGroup back to
  // its parent, here from 1 to 0. That branch adds no final text, so the summary is dropped.
  agent::SubAgentData d;
  d.Summary = "not shown for a group without id";
  (void)f.dispatch(ended(d));
  EXPECT_TRUE(f.m.items[1].Done);
  EXPECT_EQ(f.m.activeTaskGroup, 0);
  EXPECT_EQ(f.m.items.size(), 2u);
}

TEST(SubAgentEventsTest, QueueAndCompactionLines) {
  const struct {
    const char* name;
    // The off event needs a reason, though that reason is not shown: an update with the flag down
    // and no reason counts as no news and would leave the line open.
    agent::SubAgentData on, off;
    const char* open;
    bool conversationOnScreen;  // the sub-agent's continued conversation is shown
  } rows[] = {
      {"queued without reason",
       {.ID = "a", .Queued = true},
       {.ID = "a", .QueuedReason = "slot"},
       "⏳ Queued (waiting for capacity)",
       false},
      {"queued with reason",
       {.ID = "a", .Queued = true, .QueuedReason = "3 running"},
       {.ID = "a", .QueuedReason = "slot"},
       "⏳ Queued (3 running)",
       false},
      {"compaction without reason",
       {.ID = "a", .Compacting = true},
       {.ID = "a", .CompactReason = "done"},
       "Compacting (context limit)",
       false},
      {"compaction with reason",
       {.ID = "a", .Compacting = true, .CompactReason = "manual"},
       {.ID = "a", .CompactReason = "done"},
       "Compacting (manual)",
       false},
      // Queue news still reaches the group while the user talks to the sub-agent.
      {"queued while its conversation is shown",
       {.ID = "a", .Queued = true},
       {.ID = "a", .QueuedReason = "slot"},
       "⏳ Queued (waiting for capacity)",
       true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    OneSubAgent f;
    if (r.conversationOnScreen) {
      // Both the active id and the entry in detachedSubagentItems are set to put the model in a
      // continued conversation. Most updates stop there, but queue news goes on to the group.
      f.m.activeConversation = "a";
      f.m.detachedSubagentItems["a"] = {};
    }
    (void)f.dispatch(updated(r.on));
    (void)f.dispatch(updated(r.on));  // a repeat opens no second line
    // The group and one line. The repeated event finds the flag already up, so applySubagentFlag
    // appends nothing.
    ASSERT_EQ(f.m.items.size(), 2u);
    const bool queue = r.on.Queued;
    EXPECT_EQ(queue ? f.m.items[0].GroupQueued : f.m.items[0].GroupCompacting, true);
    EXPECT_EQ(f.m.items[1].Kind, itemSystem);
    EXPECT_EQ(f.m.items[1].ParentIdx, 0);
    EXPECT_EQ(f.m.items[1].Text, std::string(r.open) + "…");
    EXPECT_FALSE(f.m.items[1].Done);

    (void)f.dispatch(updated(r.off));
    ASSERT_EQ(f.m.items.size(), 2u);
    EXPECT_EQ(queue ? f.m.items[0].GroupQueued : f.m.items[0].GroupCompacting, false);
    // Closing the state edits the same line in place: the ellipsis is cut off the end and the line
    // is marked done, while its opening reason stays.
    EXPECT_EQ(f.m.items[1].Text, r.open);
    EXPECT_TRUE(f.m.items[1].Done);
  }
}

TEST(SubAgentEventsTest, UpdateCostAndBranch) {
  OneSubAgent f;
  (void)f.dispatch(updated({.ID = "a", .Branch = "sub/a", .CostUSD = 0.25}));
  EXPECT_EQ(f.m.items[0].GroupBranch, "sub/a");
  EXPECT_DOUBLE_EQ(f.m.items[0].GroupCostUSD, 0.25);
  EXPECT_DOUBLE_EQ(f.m.subagentStreamState.at("a")->TurnCostUSD, 0.25);
  // No news changes nothing; an unknown id finds no group.
  (void)f.dispatch(updated({.ID = "a"}));
  (void)f.dispatch(updated({.ID = "zz", .Queued = true}));
  // An update without a cost keeps the last known one, because only values above zero are taken
  // over. The unknown id returns before any line is added.
  EXPECT_DOUBLE_EQ(f.m.items[0].GroupCostUSD, 0.25);
  EXPECT_EQ(f.m.items.size(), 1u);

  // While the user talks to the sub-agent directly, other news is not its group's.
  f.m.activeConversation = "a";
  f.m.detachedSubagentItems["a"] = {};
  (void)f.dispatch(updated({.ID = "a", .CostUSD = 0.5}));
  // The event with 0.5 returns early, since it carries no queue news and the conversation is on
  // screen.
  EXPECT_DOUBLE_EQ(f.m.items[0].GroupCostUSD, 0.25);
}

TEST(SubAgentEventsTest, FinalTextAndGroupLevel) {
  const struct {
    const char* name;
    // The trimmed summary wins, and the result counts only when that is empty. In the second row
    // the first blank line follows "# Findings", so the text after it, "The parser leaks.", is
    // what remains.
    std::string summary, result;
    bool endsWithAnswer;  // the group's last member is the sub-agent's answer
    const char* want;     // nullptr: no final text item
    // Level 3 opens the group fully and 1 folds it to its header. It depends on whether the group
    // ended with the sub-agent's own words before the final text was added; judged afterwards, the
    // added text itself would open the group.
    int level;
    // Compared with the final text after trimming, so a streamed "Done.\n" suppresses "Done.",
    // while "Half" does not.
    const char* streamed = "";  // the text of that answer, as the sub-agent streamed it
  } rows[] = {
      {"summary trimmed, result ignored", "  Done.\n", "other", false, "Done.", 1},
      {"result after its heading", "", "# Findings\n\nThe parser leaks.\n", false,
       "The parser leaks.", 1},
      {"result without blank line", "", "  one line  ", false, "one line", 1},
      {"nothing to say", " ", "", false, nullptr, 1},
      {"an answer last opens the group", "Done.", "", true, "Done.", 3},
      {"the streamed answer is not repeated", "Done.\n", "", true, nullptr, 3, "Done.\n"},
      {"another streamed answer keeps the final text", "Done.", "", true, "Done.", 3, "Half"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    OneSubAgent f;
    conversationItem member;
    member.Kind = r.endsWithAnswer ? itemAssistant : itemToolResult;
    member.ParentIdx = 0;
    member.Done = true;
    member.Text = r.streamed;
    f.m.items.push_back(member);
    // Items after the group that are not its members do not count.
    conversationItem other;
    // The kind is the opposite of the member's, so a search that took the last item of the
    // transcript instead of the group's last member would give the wrong level in each row.
    other.Kind = r.endsWithAnswer ? itemToolResult : itemAssistant;
    f.m.items.push_back(other);

    (void)f.dispatch(ended({.ID = "a", .Summary = r.summary, .Result = r.result, .CostUSD = 1.5}));
    EXPECT_FALSE(f.m.subagentStreamState.at("a")->Busy);
    EXPECT_TRUE(f.m.items[0].Done);
    EXPECT_EQ(f.m.items[0].DisplayLevel, r.level);
    EXPECT_DOUBLE_EQ(f.m.items[0].GroupCostUSD, 1.5);
    if (r.want == nullptr) {
      // The group, its member and the unrelated item, with nothing added.
      EXPECT_EQ(f.m.items.size(), 3u);
      continue;
    }
    ASSERT_EQ(f.m.items.size(), 4u);
    EXPECT_EQ(f.m.items[3].Kind, itemAssistant);
    EXPECT_EQ(f.m.items[3].Text, r.want);
    EXPECT_EQ(f.m.items[3].ParentIdx, 0);
    EXPECT_TRUE(f.m.items[3].Done);
  }
}

TEST(SubAgentEventsTest, FinalTextWithoutGroupOrInItsOwnConversation) {
  // An id without a group: the text shows at top level, and its report still reaches the parent.
  OneSubAgent f;
  (void)f.dispatch(ended({.ID = "zz", .Summary = "late", .InjectionText = "zz report"}));
  ASSERT_EQ(f.m.items.size(), 2u);
  EXPECT_EQ(f.m.items[1].Text, "late");
  EXPECT_EQ(f.m.items[1].ParentIdx, -1);
  ASSERT_EQ(f.m.pendingCompletions.size(), 1u);
  // No launch level was recorded for "zz", so it falls back to 0. The report is pending because
  // the root turn is still running.
  EXPECT_EQ(f.m.pendingCompletions[0].launchLevel, 0);

  // Its continued conversation on screen: shown there, not fed back, its group left alone.
  OneSubAgent g;
  // With the parent idle, a report that got through would resume it at once, so the empty call
  // list below proves that the on-screen path returned first.
  g.m.busy = false;
  g.m.activeConversation = "a";
  g.m.detachedSubagentItems["a"] = {};
  // Puts the group into the main transcript and leaves the view empty. The index stored for "a"
  // now refers to mainItems and must not be used on items.
  g.m.mainItems = g.m.items;
  g.m.items.clear();
  (void)g.dispatch(ended({.ID = "a", .Summary = "hello", .InjectionText = "report"}));
  ASSERT_EQ(g.m.items.size(), 1u);
  EXPECT_EQ(g.m.items[0].Kind, itemAssistant);
  EXPECT_EQ(g.m.items[0].Text, "hello");
  EXPECT_EQ(g.m.items[0].ParentIdx, -1);
  EXPECT_FALSE(g.m.mainItems[0].Done);
  EXPECT_TRUE(g.m.pendingCompletions.empty());
  EXPECT_TRUE(g.agent->Calls().empty());
  EXPECT_FALSE(g.m.busy);
}

// A continued sub-agent streams its answer into its own view, at the top level (its group's index
// is the main transcript's), and the end of its run does not repeat that answer.
TEST(SubAgentEventsTest, ContinuedSubagentAnswersOnceInItsView) {
  OneSubAgent f;
  f.m.busy = false;
  conversationItem task;
  task.Kind = itemUser;
  task.Text = "the task";
  task.Done = true;
  f.m.mainItems = f.m.items;
  // Two items make index 0 valid in the view as well. If the streamed answer took the stored group
  // index 0, it would nest under the first task and fail the ParentIdx check.
  f.m.items = {task, task};
  f.m.activeConversation = "a";
  f.m.detachedSubagentItems["a"] = f.m.items;
  f.m.subagentStreamState["a"]->Busy = true;
  agent::MessageData msg{.SubAgentID = "a"};
  (void)f.dispatch(agent::MakeEvent(agent::EventMessageStart, msg));
  msg.Delta = "Continued answer.";
  (void)f.dispatch(agent::MakeEvent(agent::EventMessageDelta, msg));
  msg.Delta.clear();
  msg.Text = "Continued answer.";
  (void)f.dispatch(agent::MakeEvent(agent::EventMessageEnd, msg));
  (void)f.dispatch(ended({.ID = "a", .Summary = "Continued answer.\n", .InjectionText = "report"}));
  int answers = 0;
  for (const auto& it : f.m.items) {
    if (it.Text != "Continued answer.") continue;
    ++answers;
    EXPECT_EQ(it.Kind, itemAssistant);
    EXPECT_EQ(it.ParentIdx, -1);
  }
  EXPECT_EQ(answers, 1);
  // The two task lines and one answer. The end event trims its summary to "Continued answer." and
  // finds that text in the last top-level item, so it adds nothing.
  EXPECT_EQ(f.m.items.size(), 3u);
  EXPECT_EQ(f.m.items[0].GroupChars, 0);  // the view's items are not the main groups
  EXPECT_GT(f.m.mainItems[0].GroupChars, 0);
  EXPECT_TRUE(f.m.pendingCompletions.empty());
  EXPECT_TRUE(f.agent->Calls().empty());
}

TEST(SubAgentEventsTest, ReportResumesAnIdleParent) {
  OneSubAgent f;
  // All conditions for an immediate resume now hold: no turn, compaction or draining, and
  // activeTaskGroup at -1, not above the launch level of -1.
  f.m.busy = false;
  f.m.turnLifecycle.state = turnState::idle;
  // A leftover count that beginTurn has to reset to zero for the new turn.
  f.m.turnChars = 99;
  const bool armed = f.dispatch(ended({.ID = "a", .Summary = "ok", .InjectionText = "report"}));
  // The report must be injected before Resume, so that the resumed turn has it to read.
  EXPECT_EQ(callNames(*f.agent), (std::vector<std::string>{"InjectContext", "Resume"}));
  EXPECT_EQ(f.agent->Calls()[0].Text, "report");
  EXPECT_TRUE(f.m.busy);
  EXPECT_EQ(f.m.turnChars, 0);
  EXPECT_EQ(f.m.turnStart, f.clock.WallNow());
  EXPECT_TRUE(armed);  // the resumed turn is listened to
  EXPECT_TRUE(f.m.pendingCompletions.empty());
}

TEST(SubAgentEventsTest, ReportKeptPendingWhileSomethingRuns) {
  const struct {
    const char* name;
    // Each row raises one condition alone, which shows that each is enough to hold the report
    // back.
    bool busy, compacting, draining, deeperGroup;
  } rows[] = {
      {"a turn runs", true, false, false, false},
      {"a compaction runs", false, true, false, false},
      {"a cancelled turn drains", false, false, true, false},
      {"a group deeper than its launch is open", false, false, false, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    OneSubAgent f;
    f.m.busy = r.busy;
    f.m.compacting = r.compacting;
    f.m.drainingCancelled = r.draining;
    if (r.deeperGroup) {
      conversationItem g;
      g.Kind = itemTaskGroup;
      f.m.items.push_back(g);
      // The open group's index 1 is above the launch level -1, so the parent is not resumed
      // although busy is false.
      f.m.activeTaskGroup = 1;
    }
    (void)f.dispatch(ended({.ID = "a", .InjectionText = "report"}));
    ASSERT_EQ(f.m.pendingCompletions.size(), 1u);
    EXPECT_EQ(f.m.pendingCompletions[0].injectionText, "report");
    EXPECT_EQ(f.m.pendingCompletions[0].launchLevel, -1);
    EXPECT_TRUE(f.agent->Calls().empty());
  }
}

TEST(SubAgentEventsTest, PendingReportLetInAtToolResultOrTurnDone) {
  // The next ordinary tool result of the running turn lets it in.
  OneSubAgent f;
  (void)f.dispatch(ended({.ID = "a", .InjectionText = "report"}));
  ASSERT_EQ(f.m.pendingCompletions.size(), 1u);
  (void)f.dispatch(testsupport::ToolCallStart("c1", "grep", {}));
  (void)f.dispatch(testsupport::ToolResult("c1", "grep", "x"));
  // There is no Resume here, because the running turn takes the report in itself.
  EXPECT_EQ(callNames(*f.agent), (std::vector<std::string>{"InjectContext"}));
  EXPECT_TRUE(f.m.pendingCompletions.empty());

  // Without one, turn-done injects it and resumes the parent.
  OneSubAgent g;
  // Opens a turn through the model's own method, where the constructor only raised busy, before
  // the turn-done event ends it.
  g.m.beginTurn();
  (void)g.dispatch(ended({.ID = "a", .InjectionText = "report"}));
  (void)g.dispatch(testsupport::TurnDone());
  EXPECT_EQ(callNames(*g.agent), (std::vector<std::string>{"InjectContext", "Resume"}));
  EXPECT_EQ(g.agent->Calls()[0].Text, "report");
  EXPECT_TRUE(g.m.pendingCompletions.empty());
  // The model is busy again because the pending report started a new turn after the first one
  // ended.
  EXPECT_TRUE(g.m.busy);
}

}  // namespace
}  // namespace lumect::tui
