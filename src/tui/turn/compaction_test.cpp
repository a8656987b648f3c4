/*
 * Checks both ways a compaction reaches the transcript: the agent's own start and end events, and
 * the interface's path from beginCompact through the background step to handleCompactResult. The
 * model tests work on a fresh CompactionFixture, setting its fake agent's context figures and its
 * clock by hand, then compare the transcript lines, flags, indexes and recorded agent calls. Order
 * matters in them: the end of a compaction searches backwards for its progress line, so what a
 * test adds before that line is dropped on success and what it adds after is kept. A failure keeps
 * both. The retry countdown and model change lines are covered too.
 */
#include "tui/turn/compaction.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "session/session.h"
#include "tests/support/temp_home.h"
#include "tui/model/messages.h"
#include "tui/model/model.h"
#include "tui/turn/compaction.h"
#include "tui/turn/turn_testing.h"
#include "ui/program.h"

namespace lumect::tui {
namespace {

using namespace std::chrono_literals;
using CompactionFixture = testing::EventModel;

// The arguments follow the field order of CompactData, so a failed end passes an empty reason and
// summary to reach the error. The handler decides between success and failure by whether the error
// is empty, and reads the reason at the start event only.
agent::Event compactionEvent(agent::EventType type, std::string reason, std::string summary = {},
                             std::string error = {}) {
  return agent::MakeEvent(
      type, agent::CompactData{std::move(reason), std::move(summary), std::move(error)});
}

// Keeps the order of the calls, so a table row can state a sequence as well as which calls were
// made.
std::vector<std::string> compactionCallNames(const testsupport::FakeAgentSession& a) {
  std::vector<std::string> out;
  for (const auto& c : a.Calls()) out.push_back(c.Name);
  return out;
}

TEST(CompactionEventTest, SuccessfulEndRebuildsTheTranscriptAroundTheAccount) {
  CompactionFixture f;
  f.m.sess = std::make_shared<session::Session>();
  f.add(itemUser, "old prompt");
  f.add(itemAssistant, "old answer");
  // The start returns the spinner's tick, which is why a command is expected here.
  ASSERT_TRUE(
      f.m.handleCompactionEvent(compactionEvent(agent::EventCompactionStart, "context at 91%")));
  EXPECT_TRUE(f.m.compacting);
  EXPECT_EQ(f.m.items.back().Text, "Compacting conversation (context at 91%)...");
  EXPECT_FALSE(f.m.items.back().Done);
  // What arrived while compacting: a group with a tool call inside it, still running.
  const int g = f.add(itemTaskGroup, "group", -1, false);
  // The parent is the group's position, 3, after the two old items and the progress line.
  f.add(itemToolCall, "read_file", g, false, "t1");
  f.m.items.back().DisplayLevel = 2;
  // Stands for a render made while the item was nested. It has to be cleared when the item moves
  // to the top level.
  f.m.items.back().cachedRender = "stale";

  // The end subtracts compactStart from the clock, so this advance is the "12s" in the account.
  f.clock.Advance(12s);
  // Set before the end is dispatched, because the handler asks the agent for both figures while it
  // builds the account.
  f.agent->contextPercent = 35;
  f.agent->contextUsage.used = 7000;
  f.dispatch(compactionEvent(agent::EventCompactionEnd, "", "kept the plan"));

  EXPECT_FALSE(f.m.compacting);
  EXPECT_EQ(f.texts(), (std::vector<std::string>{"Compacted in 12s. Context now at 35%.",
                                                 "Summary: kept the plan", "group", "read_file"}));
  // Positions shift in the rebuild: the group goes from 3 to 2 and the tool call from 4 to 3. A
  // parent index of 3 left in place would make the tool call its own parent.
  for (const auto& it : f.m.items) EXPECT_EQ(it.ParentIdx, -1) << it.Text;
  // Moving an item resets its parent and its render caches; its running state and display level
  // must survive.
  EXPECT_FALSE(f.m.items[3].Done);
  EXPECT_EQ(f.m.items[3].DisplayLevel, 2);
  EXPECT_TRUE(f.m.items[3].cachedRender.empty());
  // The index by call id has to follow the move from 4 to 3, or a later lookup of t1 would miss
  // the item.
  EXPECT_EQ(f.m.toolCallIndex.at("t1"), 3);
  // The count lives in the session record, so it needs the sess set at the top; without one the
  // handler skips it.
  EXPECT_EQ(f.m.sess->CompactionCount, 1);
  EXPECT_EQ(f.m.contextPercent, 35);
  EXPECT_EQ(f.m.contextUsedTokens, 7000);
}

// The limit is 200 bytes, not characters, and "..." is added only when something was cut.
TEST(CompactionEventTest, SummaryLineIsCutOnACharacterBoundary) {
  // With 199 bytes taken, the two-byte "é" would end at byte 201, so the cut falls back to 199 and
  // drops the whole character.
  const std::string a199(199, 'a');
  struct Row {
    const char* name;
    std::string summary;
    std::string want;  // the second line; empty: no summary line
  };
  const Row rows[] = {
      {"long", std::string(500, 's'), "Summary: " + std::string(200, 's') + "..."},
      {"exactly 200 bytes", std::string(200, 's'), "Summary: " + std::string(200, 's')},
      {"a character across the cut", a199 + "é" + "tail", "Summary: " + a199 + "..."},
      {"none", "", ""},
  };
  for (const auto& r : rows) {
    CompactionFixture f;
    f.m.handleCompactionEvent(compactionEvent(agent::EventCompactionStart, "manual"));
    f.m.handleCompactionEvent(compactionEvent(agent::EventCompactionEnd, "", r.summary));
    // The progress line is gone after a success, which leaves the account alone or the account and
    // the summary line.
    ASSERT_EQ(f.m.items.size(), r.want.empty() ? 1u : 2u) << r.name;
    if (!r.want.empty()) {
      EXPECT_EQ(f.m.items[1].Text, r.want) << r.name;
    }
  }
}

// A failure rewrites the progress line in place, so the items before and after it keep their
// positions.
TEST(CompactionEventTest, FailedEndMarksTheStartLineAndKeepsTheTranscript) {
  CompactionFixture f;
  f.m.sess = std::make_shared<session::Session>();
  f.add(itemUser, "prompt");
  f.m.handleCompactionEvent(compactionEvent(agent::EventCompactionStart, "context at 95%"));
  f.add(itemAssistant, "later");
  f.m.handleCompactionEvent(compactionEvent(agent::EventCompactionEnd, "", "", "model timed out"));
  EXPECT_FALSE(f.m.compacting);
  EXPECT_EQ(f.texts(),
            (std::vector<std::string>{"prompt", "Compaction failed: model timed out", "later"}));
  EXPECT_TRUE(f.m.items[1].IsError);
  EXPECT_TRUE(f.m.items[1].Done);
  EXPECT_EQ(f.m.sess->CompactionCount, 0);

  // Without a start line the transcript stays as it was.
  CompactionFixture g;
  // With no progress line the search gives -1 and the failure has nothing to mark, yet compacting
  // is still cleared by the handler.
  g.add(itemUser, "prompt");
  g.m.compacting = true;
  g.m.handleCompactionEvent(compactionEvent(agent::EventCompactionEnd, "", "", "boom"));
  EXPECT_EQ(g.texts(), std::vector<std::string>{"prompt"});
  EXPECT_FALSE(g.m.items[0].IsError);
}

TEST(CompactionEventTest, RetryCountdownsShareOneLineUntilTheNextAnswer) {
  CompactionFixture f;
  f.add(itemUser, "prompt");
  f.m.busy = true;  // through the dispatch, as during a turn
  // Seconds left are 13 less the attempt, giving 12, 11 and 10; the line must end with the third
  // event's values.
  for (int64_t attempt : {1, 2, 3}) {
    f.dispatch(agent::MakeEvent(agent::EventRetryCountdown,
                                agent::RetryData{attempt, 5, 13 - attempt, "503"}));
  }
  // The later countdowns find the line flagged IsRetry and replace its text, so the prompt and one
  // line remain.
  ASSERT_EQ(f.m.items.size(), 2u);
  EXPECT_EQ(f.m.items[1].Text, "3/5 retries… 10s — 503");  // the cause is shown with the count
  EXPECT_TRUE(f.m.items[1].IsRetry);
  EXPECT_FALSE(f.m.items[1].Done);

  // The start of the next message takes the countdown away and leaves the prompt.
  f.m.applyConversationProjection(agent::MakeEvent(agent::EventMessageStart));
  EXPECT_EQ(f.texts().front(), "prompt");
  for (const auto& it : f.m.items) EXPECT_FALSE(it.IsRetry) << it.Text;
}

TEST(CompactionEventTest, ModelChange) {
  struct Row {
    int64_t maxTokens;
    int64_t wantMax;
  };
  // A limit of 0 in the event leaves the known 128000 in place; a positive one replaces it.
  for (const Row r : {Row{0, 128000}, Row{200000, 200000}}) {
    testsupport::TempHome home;  // the prompts that follow read the configuration file
    CompactionFixture f;
    f.m.contextMaxTokens = 128000;
    // A waiting reference makes the handler go on to the prompts after a model change. It is moved
    // out and cleared before they begin.
    f.m.pickers.promptDefaultRef = "work/claude-x";
    // Through the dispatch, which takes it while nothing runs.
    f.dispatch(agent::MakeEvent(agent::EventModelChanged,
                                agent::ModelChangedData{"work", "claude-x", r.maxTokens}));
    EXPECT_EQ(f.m.providerName, "work");
    EXPECT_EQ(f.m.modelID, "claude-x");
    EXPECT_EQ(f.m.contextMaxTokens, r.wantMax);
    EXPECT_EQ(f.texts(), std::vector<std::string>{"Switched to work · claude-x"});
    EXPECT_TRUE(f.m.items[0].Done);
    EXPECT_TRUE(f.m.pickers.promptDefaultRef.empty()) << "the reference is used once";
  }
}

// A given reason wins over the context percentage, which fills in only when the reason is empty
// and the percentage is above 0. The focus goes to the agent and reaches the line only through the
// reason.
TEST(BeginCompactTest, ProgressLineFocusAndStep) {
  struct Row {
    const char* focus;
    const char* reason;
    int64_t percent;
    const char* want;
  };
  const Row rows[] = {
      {"", "", 0, "Compacting conversation..."},
      {"", "", 40, "Compacting conversation (context at 40%)..."},
      {"keep the API notes", "focus: keep the API notes", 40,
       "Compacting conversation (focus: keep the API notes)..."},
      {"", "context at 92%", 0, "Compacting conversation (context at 92%)..."},
  };
  for (const auto& r : rows) {
    CompactionFixture f;
    f.m.contextPercent = r.percent;
    // Moves the clock off its starting time, so a compactStart that was not taken from it now
    // would differ.
    f.clock.Advance(5s);
    ui::Cmd cmd = f.m.beginCompact(r.focus, r.reason);
    ASSERT_TRUE(cmd) << r.want;
    // Running the batch yields its two commands without running them, so the agent has not been
    // called yet.
    const ui::Msg batch = cmd();
    ASSERT_TRUE(batch.Is<ui::BatchMsg>()) << r.want;
    EXPECT_EQ(batch.As<ui::BatchMsg>()->cmds.size(), 2u) << "the spinner and the step";
    EXPECT_EQ(f.m.items.back().Text, r.want);
    EXPECT_EQ(f.m.items.back().Kind, itemSystem);
    EXPECT_FALSE(f.m.items.back().Done);
    EXPECT_TRUE(f.m.compacting);
    EXPECT_EQ(f.m.compactFocus, r.focus);
    EXPECT_EQ(f.m.compactStart, f.clock.WallNow());

    // Against a session of another process (no local session) the summary stays empty.
    const ui::Msg out = f.m.runCompact(r.focus)();
    const auto* res = out.As<compactResultMsg>();
    ASSERT_NE(res, nullptr);
    EXPECT_FALSE(res->err);
    EXPECT_EQ(res->summary, "");
    // One call, from the step run directly above; the step inside the batch was never started.
    ASSERT_EQ(f.agent->CallsNamed("Compact").size(), 1u);
    EXPECT_EQ(f.agent->CallsNamed("Compact")[0].Text, r.focus);
  }
}

// The callback must be installed before Compact runs, since the summary arrives during that call
// and is read after it returns.
TEST(BeginCompactTest, StepCarriesTheSummaryAndTheError) {
  testsupport::FakeAgentSession fake;
  std::function<void(const std::string&)> kept;
  // Plays a local session that reports its summary while compacting, through the callback stored
  // by the installer below.
  fake.duringCompact = [&] { kept("the summary"); };
  const ui::Msg out = runCompactionStep(
      &fake, [&](std::function<void(const std::string&)> fn) { kept = std::move(fn); }, "");
  ASSERT_TRUE(out.Is<compactResultMsg>());
  EXPECT_EQ(out.As<compactResultMsg>()->summary, "the summary");
  // The session keeps the callback after the step ended; a later compaction may still call it.
  kept("a later summary");

  fake.duringCompact = nullptr;
  fake.compactError = "provider refused";
  // Without an installer the step still compacts, and the session's error travels in the message
  // instead of being thrown.
  const ui::Msg failed = runCompactionStep(&fake, nullptr, "notes");
  ASSERT_TRUE(failed.As<compactResultMsg>()->err);
  EXPECT_EQ(failed.As<compactResultMsg>()->err->Text(), "provider refused");
}

TEST(CompactResultTest, SuccessLeavesTheSummaryTheNoticeAndWhatFollowed) {
  for (bool withTail : {false, true}) {
    CompactionFixture f;
    f.m.sess = std::make_shared<session::Session>();
    f.add(itemUser, "old");
    (void)f.m.beginCompact("", "");
    f.m.compactStart = f.clock.WallNow();
    if (withTail) {
      const int g = f.add(itemTaskGroup, "group", -1, false);
      f.add(itemToolResult, "result", g, true, "t9");
    }
    f.agent->contextPercent = 12;
    f.agent->contextUsage.used = 3000;
    // A value other than 0, so that the reset checked below can be seen.
    f.m.deferredRenderEnd = 1;
    // No report and no prompt waits, so there is no turn to start: the command is empty and the
    // model stays idle.
    EXPECT_FALSE(handleCompactResult(f.m, compactResultMsg{std::nullopt, "the summary"}));

    std::vector<std::string> want{"the summary", "Compacted. Context now at 12%."};
    if (withTail) want.insert(want.end(), {"group", "result"});
    EXPECT_EQ(f.texts(), want);
    EXPECT_EQ(f.m.items[0].Kind, itemAssistant);
    EXPECT_EQ(f.m.items[1].Kind, itemSystem);
    for (const auto& it : f.m.items) EXPECT_EQ(it.ParentIdx, -1) << it.Text;
    if (withTail) {
      // The result was at 3 before as well: the summary and the notice take the places of "old"
      // and the progress line.
      EXPECT_EQ(f.m.toolResultIdx.at("t9"), 3);
    }
    EXPECT_FALSE(f.m.compacting);
    EXPECT_EQ(f.m.sess->CompactionCount, 1);
    EXPECT_EQ(f.m.contextUsedTokens, 3000);
    EXPECT_EQ(f.m.deferredRenderEnd, 0);
    EXPECT_FALSE(f.m.busy);
  }
}

TEST(CompactResultTest, RewritesTheMainTranscriptWhileASubAgentIsOnScreen) {
  CompactionFixture f;
  f.add(itemUser, "old");
  (void)f.m.beginCompact("", "");
  // Puts the transcript with the progress line aside, as when a sub-agent's conversation is shown.
  std::swap(f.m.items, f.m.mainItems);
  f.add(itemAssistant, "the sub-agent's answer");
  // A named conversation together with a non-empty mainItems makes the handler swap the main
  // transcript in for the result and back out afterwards.
  f.m.activeConversation = "sub-1";
  handleCompactResult(f.m, compactResultMsg{std::nullopt, "the summary"});
  EXPECT_EQ(f.texts(), std::vector<std::string>{"the sub-agent's answer"});
  // The summary and the notice replaced "old" and the progress line, while the screen kept the
  // sub-agent's answer.
  ASSERT_EQ(f.m.mainItems.size(), 2u);
  EXPECT_EQ(f.m.mainItems[0].Text, "the summary");
}

// The line is found by kind and by prefix together, so the rows vary one of them at a time.
TEST(CompactResultTest, FailureFindsOnlyASystemLineBeginningWithCompacting) {
  struct Row {
    itemKind kind;
    const char* text;
    bool counts;
  };
  const Row rows[] = {
      {itemSystem, "Compacting", true},
      {itemSystem, "Compacting conversation...", true},
      {itemSystem, "Compactin", false},
      {itemError, "Compacting conversation...", false},
  };
  for (const auto& r : rows) {
    CompactionFixture f;
    f.add(r.kind, r.text, -1, false);
    f.add(itemUser, "after");
    // Set directly, because beginCompact would add a matching line of its own and the search would
    // find that one first.
    f.m.compacting = true;
    handleCompactResult(f.m, compactResultMsg{base::Error("no credit"), ""});
    EXPECT_FALSE(f.m.compacting);
    ASSERT_EQ(f.m.items.size(), 2u) << r.text;
    EXPECT_EQ(f.m.items[0].Text, r.counts ? "Compaction failed: no credit" : r.text) << r.text;
    EXPECT_EQ(f.m.items[0].Done, r.counts) << r.text;
    EXPECT_EQ(f.m.items[0].Kind == itemSystem && f.m.items[0].IsError, r.counts) << r.text;
  }
}

// The handler checks in a fixed order: a draining turn stops the handover, then reports go, then
// the queued prompt. It returns after the first that applies, so a prompt behind reports stays
// queued for later.
TEST(CompactResultTest, HandsOverTheWorkThatWaited) {
  struct Row {
    const char* name;
    bool reports;
    bool draining;
    bool failed;
    std::vector<std::string> wantCalls;
    bool wantQueued;  // the queued prompt still waits
  };
  const Row rows[] = {
      {"reports first", true, false, false, {"InjectContext", "InjectContext", "Resume"}, true},
      {"a queued prompt", false, false, false, {"Prompt"}, false},
      {"a failed compaction hands over too", false, false, true, {"Prompt"}, false},
      {"a draining cancelled turn holds both", true, true, false, {}, true},
  };
  for (const auto& r : rows) {
    CompactionFixture f;
    f.add(itemUser, "old");
    // There is no progress line here, so a success keeps nothing of the old transcript and a
    // failure changes none of it.
    f.m.compacting = true;
    f.m.composer.queuedPrompt = "next step";
    f.m.composer.queuedCount = 1;
    f.m.drainingCancelled = r.draining;
    if (r.reports) f.m.pendingCompletions = {{"report one", 0}, {"report two", 2}};
    compactResultMsg msg;
    if (r.failed) msg.err = base::Error("boom");
    const ui::Cmd cmd = handleCompactResult(f.m, msg);

    EXPECT_EQ(compactionCallNames(*f.agent), r.wantCalls) << r.name;
    EXPECT_EQ(!f.m.composer.queuedPrompt.empty(), r.wantQueued) << r.name;
    // A turn begins exactly in the rows that expect agent calls, so busy and the returned command
    // follow from that list.
    EXPECT_EQ(f.m.busy, !r.wantCalls.empty()) << r.name;
    EXPECT_EQ(static_cast<bool>(cmd), !r.wantCalls.empty()) << r.name;
    if (r.reports && !r.draining) {
      // Both reports are injected in the order they arrived, before the single Resume that starts
      // the turn.
      const auto injected = f.agent->CallsNamed("InjectContext");
      EXPECT_EQ(injected[0].Text, "report one");
      EXPECT_EQ(injected[1].Text, "report two");
      EXPECT_TRUE(f.m.pendingCompletions.empty());
    }
    if (!r.wantQueued) {
      EXPECT_EQ(f.agent->CallsNamed("Prompt")[0].Text, "next step") << r.name;
      // The prompt is added after the result has rewritten the transcript, so it is the last item.
      EXPECT_EQ(f.m.items.back().Kind, itemUser) << r.name;
      EXPECT_EQ(f.m.items.back().Text, "next step") << r.name;
      EXPECT_EQ(f.m.composer.queuedCount, 0) << r.name;
    }
    if (r.failed) {
      EXPECT_EQ(f.m.items.front().Text, "old") << r.name;
    }
  }
}

}  // namespace
}  // namespace lumect::tui
