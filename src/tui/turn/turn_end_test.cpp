#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "session/session.h"
#include "tests/support/temp_home.h"
#include "tui/model/messages.h"
#include "tui/model/model.h"
#include "tui/transcript/items_store.h"
#include "tui/turn/turn_testing.h"
#include "ui/program.h"

namespace lumect::tui {
namespace {

using namespace std::chrono_literals;
using testing::messageDelta;
using testing::streamEvent;
using testing::TurnFixture;

const agent::Event kTurnDone = agent::MakeEvent(agent::EventTurnDone);

// The names of the agent calls, in order.
std::vector<std::string> callNames(const testsupport::FakeAgentSession& a) {
  std::vector<std::string> out;
  for (const auto& c : a.Calls()) out.push_back(c.Name);
  return out;
}

TEST(TurnEndTest, SummaryLine) {
  struct Row {
    const char* name;
    bool started;
    double cost;
    uint32_t read, written;
    const char* want;  // the last item's text; empty: no summary line
  };
  const Row rows[] = {
      {"full", true, 0.42, 9000, 1000, "Cooked for 1m 15s · 2.1k tokens · $0.42 (90% cached)"},
      {"cost below a cent", true, 0.004, 0, 0, "Cooked for 1m 15s · 2.1k tokens"},
      {"no known start", false, 0.42, 9000, 1000, ""},
  };
  for (const auto& r : rows) {
    TurnFixture f;
    f.add(itemUser, "go");
    f.m.beginTurn();
    if (!r.started) f.m.turnStart = {};
    f.clock.Advance(75s);
    f.m.turnChars = 8400;
    f.m.turnCostUSD = r.cost;
    f.m.turnCacheReadTokens = r.read;
    f.m.turnCacheWriteTokens = r.written;
    f.m.handleTurnDone(kTurnDone);
    EXPECT_EQ(f.m.items.back().Text, *r.want ? r.want : "go") << r.name;
    EXPECT_EQ(f.m.items.back().Kind, *r.want ? itemSystem : itemUser) << r.name;
    EXPECT_FALSE(f.m.busy) << r.name;
    EXPECT_TRUE(f.m.itemsDirty) << r.name;
  }
}

TEST(TurnEndTest, TurnDoneClosesWhatTheRootLeftOpen) {
  TurnFixture f;
  const int sub = f.addSubAgentGroup("s");
  f.m.beginTurn();
  f.m.composer.softCancelText = "prompt";
  for (const auto& e :
       {streamEvent(agent::EventThoughtStart), streamEvent(agent::EventMessageStart),
        messageDelta("<task name=\"t\">work", ""), streamEvent(agent::EventMessageStart, "s")}) {
    f.m.applyConversationProjection(e);
  }
  f.m.handleTurnDone(kTurnDone);
  EXPECT_TRUE(f.m.composer.softCancelText.empty());
  for (const auto& it : f.m.items) {
    // Only the sub-agent's own group and stream stay open.
    EXPECT_EQ(it.Done, it.ToolID == "s" ? false : true) << it.Text;
  }
  EXPECT_EQ(f.m.activeTaskGroup, -1);
  ASSERT_EQ(f.m.streamItems.size(), 1u);
  EXPECT_EQ(f.m.streamItems.begin()->first.Source.SessionID, "s");
  EXPECT_EQ(f.m.items[static_cast<size_t>(sub)].Done, false);

  // The next turn's root blocks number from 1 again; the sub-agent's stream continues.
  f.m.beginTurn();
  auto changes = f.m.projection.apply(streamEvent(agent::EventMessageStart));
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].id.Seq, 1u);
  EXPECT_TRUE(f.m.projection.apply(streamEvent(agent::EventMessageStart, "s")).empty());
}

TEST(TurnEndTest, NotifyOnTurnDone) {
  struct Row {
    bool wasBusy;
    int mode;
    bool queued;
    bool want;
  };
  const Row rows[] = {
      {true, 0, false, true},   {true, 0, true, false}, {true, 1, true, true},
      {false, 1, false, false}, {true, 2, false, true},  // the notifier itself stays quiet when off
  };
  for (const auto& r : rows) {
    EXPECT_EQ(model::shouldNotifyOnTurnDone(r.wasBusy, r.mode, r.queued), r.want)
        << r.wasBusy << r.mode << r.queued;
  }
}

TEST(TurnEndTest, CompactionDueHoldsBackQueuedWork) {
  TurnFixture f;
  f.m.beginTurn();
  f.m.contextPercent = 91;
  f.m.contextUsedTokens = 100000;
  f.m.composer.queuedPrompt = "next";
  f.m.pendingCompletions = {{"report", -1}};
  f.m.handleTurnDone(kTurnDone);
  EXPECT_TRUE(f.m.compacting);
  EXPECT_EQ(f.m.items.back().Text, "Compacting conversation (context at 91%)...");
  EXPECT_EQ(f.m.composer.queuedPrompt, "next");
  EXPECT_EQ(f.m.pendingCompletions.size(), 1u);
  EXPECT_TRUE(f.agent->Calls().empty());
  EXPECT_FALSE(f.m.busy);

  // Below the threshold nothing compacts.
  TurnFixture g;
  g.m.beginTurn();
  g.m.contextPercent = 89;
  g.m.handleTurnDone(kTurnDone);
  EXPECT_FALSE(g.m.compacting);
}

TEST(TurnEndTest, WaitingReportsGoBeforeTheQueuedPrompt) {
  TurnFixture f;
  f.m.beginTurn();
  f.m.composer.queuedPrompt = "next";
  f.m.pendingCompletions = {{"first", 2}, {"second", -1}};
  f.m.handleTurnDone(kTurnDone);
  EXPECT_EQ(callNames(*f.agent),
            (std::vector<std::string>{"InjectContext", "InjectContext", "Resume"}));
  EXPECT_EQ(f.agent->Calls()[0].Text, "first");
  EXPECT_EQ(f.agent->Calls()[1].Text, "second");
  EXPECT_TRUE(f.m.pendingCompletions.empty());
  EXPECT_EQ(f.m.composer.queuedPrompt, "next");
  EXPECT_TRUE(f.m.busy);
}

TEST(TurnEndTest, QueuedPromptStartsTheNextTurn) {
  TurnFixture f;
  f.m.beginTurn();
  f.m.turnChars = 4000;
  f.clock.Advance(30s);
  f.m.composer.queuedPrompt = "and then this";
  f.m.composer.queuedCount = 1;
  f.m.userScrolled = true;
  f.m.handleTurnDone(kTurnDone);
  ASSERT_EQ(f.agent->CallsNamed("Prompt").size(), 1u);
  EXPECT_EQ(f.agent->CallsNamed("Prompt")[0].Text, "and then this");
  EXPECT_TRUE(f.m.composer.queuedPrompt.empty());
  EXPECT_EQ(f.m.composer.queuedCount, 0);
  EXPECT_FALSE(f.m.userScrolled);
  EXPECT_TRUE(f.m.busy);
  EXPECT_EQ(f.m.items.back().Kind, itemUser);
  EXPECT_EQ(f.m.items.back().Text, "and then this");
  EXPECT_TRUE(f.m.items.back().Done);

  // The new turn counts only its own time and characters.
  f.clock.Advance(5s);
  f.m.turnChars = 40;
  f.m.handleTurnDone(kTurnDone);
  EXPECT_EQ(f.m.items.back().Text, "Cooked for 5s · 10 tokens");
}

// An error shows its line but the turn runs on until its own turn-done; that turn-done ends it,
// and the turn the queued prompt then starts is not ended by anything earlier.
TEST(TurnEndTest, ErrorThenLateTurnDone) {
  TurnFixture f;
  f.m.beginTurn();
  f.m.composer.queuedPrompt = "after";
  f.m.handleAgentError(agent::MakeEvent(agent::EventError, std::string("rate limited")));
  EXPECT_EQ(f.m.items.back().Kind, itemError);
  EXPECT_EQ(f.m.items.back().Text, "rate limited");
  EXPECT_TRUE(f.m.busy);  // the listener stays armed for the turn's remaining events
  EXPECT_TRUE(f.agent->CallsNamed("Prompt").empty());

  f.clock.Advance(2s);
  f.m.handleTurnDone(kTurnDone);
  EXPECT_EQ(f.m.items[f.m.items.size() - 2].Text.rfind("Cooked for 2s", 0), 0u);
  ASSERT_EQ(f.agent->CallsNamed("Prompt").size(), 1u);
  EXPECT_TRUE(f.m.busy);
  EXPECT_NE(f.m.turnStart, WallTime{});
}

// The scripted session's events through the projection and the turn end, in channel order.
void drainEvents(TurnFixture& f) {
  while (auto e = f.agent->Events().TryRecv()) {
    if (e->Type <= agent::EventMessageEnd) {
      f.m.applyConversationProjection(*e);
    } else if (e->Type == agent::EventError) {
      f.m.handleAgentError(*e);
    } else if (e->Type == agent::EventTurnDone) {
      f.m.handleTurnDone(*e);
    }
  }
}

// Two scripted turns: the first fails part-way and ends with its own turn-done; the prompt
// queued meanwhile then runs as the second, whose task tags open and close a group.
TEST(TurnEndTest, ScriptedTurnsOneAfterTheOther) {
  TurnFixture f;
  std::vector<agent::Event> first = testsupport::ThinkingEvents({"hmm"});
  for (auto& e : testsupport::MessageEvents({"Part", "ial"})) first.push_back(std::move(e));
  first.push_back(agent::MakeEvent(agent::EventError, std::string("stream cut")));
  first.push_back(testsupport::TurnDone());
  f.agent->AddTurn(std::move(first));
  f.agent->AddTurn(
      testsupport::MessageEvents({"<task name=\"look\">", "Reading.</task>", "\nAll good."}));

  f.add(itemUser, "hello", -1, true);
  f.m.beginTurn();
  f.agent->Prompt(f.m.ctx, "hello");
  f.m.composer.queuedPrompt = "next";
  drainEvents(f);
  EXPECT_TRUE(f.m.busy);  // the second turn has not ended yet
  ASSERT_EQ(f.m.items.size(), 8u);
  std::vector<std::string> kinds;
  for (const auto& it : f.m.items) kinds.push_back(std::to_string(it.Kind) + ":" + it.Text);
  EXPECT_EQ(kinds[0], "0:hello");
  EXPECT_EQ(kinds[1], "3:hmm");
  EXPECT_EQ(kinds[2], "1:Partial");
  EXPECT_EQ(kinds[3], "6:stream cut");
  EXPECT_EQ(kinds[4].rfind("2:Cooked for", 0), 0u);
  EXPECT_EQ(kinds[5], "0:next");
  EXPECT_EQ(kinds[6], "1:Reading.\nAll good.");
  EXPECT_EQ(kinds[7], "7:look");
  EXPECT_TRUE(f.m.items[7].Done);
  EXPECT_EQ(f.m.activeTaskGroup, -1);
  EXPECT_EQ(f.agent->CallsNamed("Prompt").size(), 2u);
}

// The turn's end arrives while a live sub-agent's conversation is on screen: the record gets the
// main transcript, and the view stays as it was.
TEST(TurnEndTest, TurnEndingUnderASubagentViewSavesTheMainTranscript) {
  testsupport::TempHome home;
  testing::EventModel f;
  f.m.agentSession = nullptr;
  f.m.workingDir = home.WorkDir();  // the status line's lookup finds no repository
  f.m.sess = std::make_shared<session::Session>(session::New("p", "m", home.WorkDir()));
  f.add(itemUser, "main prompt");
  f.m.beginTurn();
  f.m.mainItems = f.m.items;
  f.m.items.clear();
  f.add(itemUser, "sub-agent task");
  f.m.activeConversation = "agent-1";
  f.dispatchAndRun(kTurnDone);

  auto loaded = session::Store::Default().Load(f.m.sess->ID);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  const std::string saved = loaded->RawItems.Text();
  EXPECT_NE(saved.find("main prompt"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("sub-agent task"), std::string::npos) << saved;
  EXPECT_FALSE(f.m.mainTranscriptSwapped);
  ASSERT_FALSE(f.m.items.empty());
}

// The agent's save of the history holds the record's lock while a slow disk writes it: the turn's
// end neither waits for the lock nor loses its own save, and typed text shows meanwhile.
TEST(TurnEndTest, SlowStoreHoldsBackNeitherTheLoopNorTheTurnEndSave) {
  testsupport::TempHome home;
  testing::EventModel f;
  f.m.agentSession = nullptr;
  f.m.workingDir = home.WorkDir();
  f.m.composer.input.Focus();
  f.m.sess = std::make_shared<session::Session>(session::New("p", "m", home.WorkDir()));
  f.m.saveState = std::make_shared<sessionSaveState>();
  f.add(itemUser, "hello");
  f.m.beginTurn();

  std::unique_lock slowStore(f.m.saveState->mu);
  ui::Cmd afterTurn;
  auto loop = std::async(std::launch::async, [&] {
    afterTurn = f.m.Update(agentEventBatchMsg{{kTurnDone}, 1});
    ui::KeyPressMsg key;
    key.code = 'x';
    key.text = "x";
    (void)f.m.Update(key);
  });
  const bool handled = loop.wait_for(20s) == std::future_status::ready;
  if (handled) {
    EXPECT_FALSE(f.m.busy);
    EXPECT_EQ(f.m.composer.input.Value(), "x");
    EXPECT_NE(f.m.composer.input.View().find('x'), std::string::npos);
  }
  slowStore.unlock();
  loop.wait();
  ASSERT_TRUE(handled) << "the loop waited for the record's lock";

  (void)testing::runCommands(afterTurn);
  auto loaded = session::Store::Default().Load(f.m.sess->ID);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_NE(loaded->RawItems.Text().find("hello"), std::string::npos) << loaded->RawItems.Text();
}

TEST(TurnEndTest, ErrorText) {
  struct Row {
    agent::Event e;
    const char* want;
  };
  const Row rows[] = {
      {agent::MakeEvent(agent::EventError, std::string("plain")), "plain"},
      {agent::MakeEvent(agent::EventError, base::Error("agent panic: boom")), "agent panic: boom"},
      {agent::MakeEvent(agent::EventError), "Unknown error"},
      {agent::MakeEvent(agent::EventError, agent::ExitSessionData{"x"}), "Unknown error"},
  };
  for (const auto& r : rows) {
    TurnFixture f;
    f.m.handleAgentError(r.e);
    ASSERT_EQ(f.m.items.size(), 1u);
    EXPECT_EQ(f.m.items[0].Text, r.want);
    EXPECT_EQ(f.m.items[0].Kind, itemError);
    EXPECT_TRUE(f.m.items[0].Done);
  }
}

TEST(TurnEndTest, ExitRequestQuits) {
  for (bool withReason : {true, false}) {
    TurnFixture f;
    const agent::Event e =
        withReason ? agent::MakeEvent(agent::EventExitSession, agent::ExitSessionData{"user asked"})
                   : agent::MakeEvent(agent::EventExitSession);
    ui::Cmd cmd = f.m.handleExitSession(e);
    EXPECT_TRUE(f.m.quitting);
    ASSERT_TRUE(cmd);
    EXPECT_TRUE(cmd().Is<ui::QuitMsg>());
    EXPECT_EQ(f.texts(), withReason ? std::vector<std::string>{"Session ended: user asked"}
                                    : std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace lumect::tui
