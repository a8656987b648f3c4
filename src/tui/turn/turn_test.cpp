/*
 * Tests the turn state machine and the model code built on it: start, finish, soft and hard
 * cancel, and the handover of queued completions. One test drives a bare turnLifecycle; the others
 * call the model of a TurnFixture directly, then read its fields, its transcript or the calls its
 * scripted agent session recorded. A cancel leaves drainingCancelled set and busy clear until a
 * finish returns the turn to idle. The cancel tests lay out the transcript by hand before
 * beginTurn, so the cancel has a running turn to act on.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "tests/support/log_sink.h"
#include "tui/model/model.h"
#include "tui/turn/turn_testing.h"

namespace lumect::tui {
namespace {

using testing::TurnFixture;

TEST(TurnTest, LifecycleTransitions) {
  using enum turnState;
  struct Row {
    turnState from;
    const char* op;
    turnState to;
    // Empty when the transition is accepted; otherwise the exact refusal text, and then to equals
    // from, because a refused call must leave the state alone.
    const char* err;
  };
  const Row rows[] = {
      {idle, "start", running, ""},
      {running, "start", running, "cannot start turn while running"},
      {cancelling, "start", cancelling, "cannot start turn while cancelling"},
      {running, "cancel", cancelling, ""},
      {idle, "cancel", idle, "cannot cancel turn while idle"},
      {cancelling, "cancel", cancelling, "cannot cancel turn while cancelling"},
      {idle, "finish", idle, ""},
      {running, "finish", idle, ""},
      {cancelling, "finish", idle, ""},
      {static_cast<turnState>(7), "finish", static_cast<turnState>(7),
       "cannot finish turn while turnState(7)"},
  };
  for (const auto& r : rows) {
    turnLifecycle t{r.from};
    const std::string op = r.op;
    // Any op other than start or cancel runs finish, so a misspelled op in a new row would test
    // the wrong transition.
    auto err = op == "start" ? t.start() : op == "cancel" ? t.cancel() : t.finish();
    const std::string what = turnStateText(r.from) + " " + op;
    EXPECT_EQ(t.state, r.to) << what;
    EXPECT_EQ(err ? err->Text() : "", r.err) << what;
  }
}

TEST(TurnTest, WrappersForceRefusedTransitionsAndMirrorFlags) {
  auto sink = std::make_shared<testsupport::MemoryLogSink>();
  // The default logger is shared by the whole process, so it is put back at the end; otherwise
  // later tests would log into this sink.
  const base::Logger saved = base::DefaultLogger();
  base::SetDefaultLogger(base::Logger(sink));
  TurnFixture f;

  f.m.finishTurnLifecycle();  // idle stays idle, quietly
  EXPECT_EQ(sink->Records().size(), 0u);

  f.m.cancelTurnLifecycle();
  EXPECT_TRUE(f.m.drainingCancelled);
  EXPECT_FALSE(f.m.busy);
  EXPECT_EQ(sink->Count("turn lifecycle: invalid cancel transition: cannot cancel turn while idle; "
                        "forcing cancelling for compatibility"),
            1u);

  // Depends on the forced cancel above: the state is now cancelling, so this start is refused,
  // logged once and still carried through to running.
  f.m.startTurnLifecycle();
  EXPECT_EQ(f.m.turnLifecycle.state, turnState::running);
  EXPECT_TRUE(f.m.busy);
  EXPECT_FALSE(f.m.drainingCancelled);
  EXPECT_EQ(sink->Count("turn lifecycle: invalid start transition: cannot start turn while "
                        "cancelling; forcing running for compatibility"),
            1u);

  f.m.finishTurnLifecycle();
  EXPECT_FALSE(f.m.busy);
  EXPECT_FALSE(f.m.drainingCancelled);
  base::SetDefaultLogger(saved);
}

TEST(TurnTest, SoftCancelTakesThePromptBack) {
  TurnFixture f;
  f.add(itemAssistant, "earlier answer");
  f.add(itemUser, "fix the bug");
  f.m.composer.softCancelText = "fix the bug";
  f.m.beginTurn();
  // The cancel gives the model a fresh context, so the old turn's context has to be copied first
  // to see that it was the one ended.
  const base::Context turnCtx = f.m.ctx;

  f.m.softCancelTurn();
  EXPECT_TRUE(turnCtx.IsDone());
  EXPECT_FALSE(f.m.ctx.IsDone());
  EXPECT_EQ(f.texts(), std::vector<std::string>{"earlier answer"});
  // The prompt leaves the agent session as well as the screen, and exactly once, so an earlier
  // message is not undone with it.
  EXPECT_EQ(f.agent->CallsNamed("UndoLastUserMessage").size(), 1u);
  EXPECT_EQ(f.m.composer.input.Value(), "fix the bug");
  EXPECT_TRUE(f.m.composer.softCancelText.empty());
  EXPECT_EQ(f.m.turnStart, WallTime{});
  EXPECT_TRUE(f.m.drainingCancelled);
  EXPECT_FALSE(f.m.busy);

  // The cancelled turn's own turn-done ends the draining and writes no summary line.
  f.m.handleTurnDone(agent::MakeEvent(agent::EventTurnDone));
  EXPECT_EQ(f.texts(), std::vector<std::string>{"earlier answer"});
  EXPECT_EQ(f.m.turnLifecycle.state, turnState::idle);
  EXPECT_FALSE(f.m.drainingCancelled);
}

TEST(TurnTest, HardCancelClosesItemsOutsideSubAgents) {
  TurnFixture f;
  f.add(itemUser, "go");
  f.m.parseTaskTags("<task name=\"scan\">");
  const int tag = f.m.activeTaskGroup;
  const int answer = f.add(itemAssistant, "half an answer", tag, false);
  const int sub = f.addSubAgentGroup("s1");
  const int subCall = f.add(itemToolCall, "grep", sub, false, "c2");
  const int nested = f.add(itemTaskGroup, "nested", sub, false);
  const int deep = f.add(itemToolCall, "ls", nested, false, "c3");
  // An entry whose item is not that sub-agent's group protects nothing.
  const int stray = f.add(itemToolCall, "stray", -1, false, "c4");
  // The stray item is a tool call with ToolID c4, whereas addSubAgentGroup registers a task group
  // whose ToolID equals the map key.
  f.m.subAgentGroups["other"] = stray;
  f.m.beginTurn();
  const base::Context turnCtx = f.m.ctx;

  f.m.hardCancelTurn();
  EXPECT_TRUE(turnCtx.IsDone());
  EXPECT_TRUE(f.m.drainingCancelled);
  EXPECT_EQ(f.m.turnStart, WallTime{});
  EXPECT_EQ(f.m.activeTaskGroup, -1);
  const auto& items = f.m.items;
  EXPECT_TRUE(items[static_cast<size_t>(tag)].Done);
  EXPECT_EQ(items[static_cast<size_t>(tag)].DisplayLevel, 3);  // ends with the answer
  EXPECT_TRUE(items[static_cast<size_t>(answer)].Done);
  EXPECT_TRUE(items[static_cast<size_t>(stray)].Done);
  // Protection follows the parent chain through every level: deep hangs under nested, which hangs
  // under sub, and all stay open.
  for (int i : {sub, subCall, nested, deep}) {
    EXPECT_FALSE(items[static_cast<size_t>(i)].Done) << items[static_cast<size_t>(i)].Text;
  }
  EXPECT_EQ(items.back().Kind, itemSystem);
  EXPECT_EQ(items.back().Text, "Cancelled.");
  EXPECT_TRUE(items.back().Done);
  EXPECT_EQ(items.back().ParentIdx, -1);
}

TEST(TurnTest, HardCancelReturnsToTheMainTranscript) {
  TurnFixture f;
  f.add(itemUser, "main prompt");
  // Sets up the state of a viewed sub-agent: mainItems keeps the main transcript while items holds
  // the one on screen. The cancel must swap them back before adding its notice, or the notice
  // would land in the sub-agent's list.
  f.m.mainItems = f.m.items;
  f.m.items.clear();
  f.add(itemAssistant, "sub-agent view", -1, false);
  f.m.activeConversation = "s1";
  f.m.beginTurn();
  f.m.hardCancelTurn();
  EXPECT_EQ(f.texts(), (std::vector<std::string>{"main prompt", "Cancelled."}));
  EXPECT_TRUE(f.m.mainItems.empty());
  EXPECT_TRUE(f.m.activeConversation.empty());
}

TEST(TurnTest, DrainPendingCompletionsByLevel) {
  TurnFixture f;
  f.m.activeTaskGroup = 7;
  // With group 7 active, entries at level 7 or higher and the top-level -1 are injected in queue
  // order, while 3 and 5 stay queued in their order.
  f.m.pendingCompletions = {{"at 3", 3}, {"at 7", 7}, {"top", -1}, {"at 5", 5}, {"at 9", 9}};
  f.m.drainPendingCompletions();
  std::vector<std::string> injected;
  for (const auto& c : f.agent->CallsNamed("InjectContext")) injected.push_back(c.Text);
  EXPECT_EQ(injected, (std::vector<std::string>{"at 7", "top", "at 9"}));
  // An assertion that stops the test, since the lines below index two entries.
  ASSERT_EQ(f.m.pendingCompletions.size(), 2u);
  EXPECT_EQ(f.m.pendingCompletions[0].injectionText, "at 3");
  EXPECT_EQ(f.m.pendingCompletions[1].injectionText, "at 5");
}

}  // namespace
}  // namespace lumect::tui
