/*
 * Feeds agent events to a model and checks what they change, whether the listener is armed
 * afterwards and whether waiting requests get their reply. In the tables a row sets the model's
 * state, hands over one event and compares items, fields or the reply. Together the tests cover
 * the draining and idle gates, the swap between the main transcript and a sub-agent's view, the
 * small updates by kind, the lock around the session record and the folder changes that point to
 * another repository.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "provider/stream.h"
#include "session/session.h"
#include "tui/screen/git_status.h"
#include "tui/transcript/items_store.h"
#include "tui/turn/events.h"
#include "tui/turn/turn_testing.h"

namespace lumect::tui {
namespace {

using testing::EventModel;
using testing::messageDelta;
using testing::subAgentTool;
using testing::TwoRepos;

// Serves as a probe: once past the gates it appends exactly one system line, so the item count
// shows whether the event was applied or dropped.
agent::Event cacheMiss() {
  return agent::MakeEvent(agent::EventCacheMiss, std::string("cache missed"));
}

// The transcript item a sub-agent's calls hang under; its ToolID is the key under which Gates
// registers it in subAgentGroups.
conversationItem subAgentGroup(const std::string& id) {
  conversationItem g;
  g.Kind = itemTaskGroup;
  g.ToolID = id;
  g.Text = "1.";
  g.DisplayLevel = 1;
  return g;
}

// The draining gate is tried first and the idle gate second, so an event that passes the first can
// still be dropped by the second when no turn runs and no sub-agent is known.
TEST(EventDispatchTest, Gates) {
  const struct {
    const char* name;
    // group and subStreaming are separate signs of a sub-agent: either one opens the idle gate,
    // but only a Busy stream also keeps the listener going when no turn runs or drains.
    bool busy, draining, group, subStreaming, approvalWaits;
    agent::Event e;
    size_t wantItems;  // a sub-agent's group is item 0 when there is one
    // A dropped event still arms the listener while draining, because the cancelled turn's end has
    // yet to be read from the channel.
    bool wantArmed;
    std::function<bool(const model&)> check;
  } rows[] = {
      {"draining drops a root line", false, true, false, false, false, cacheMiss(), 0, true, {}},
      // Context figures pass the draining gate but, with nothing running, only count while a
      // sub-agent is around.
      {"draining without sub-agents ignores context figures", false, true, false, false, false,
       agent::MakeEvent(agent::EventContextUsage, agent::ContextData{10, 100, 42, false}), 0, true,
       [](const model& m) { return m.contextPercent == 0; }},
      {"draining with a sub-agent keeps context figures", false, true, true, false, false,
       agent::MakeEvent(agent::EventContextUsage, agent::ContextData{10, 100, 42, false}), 1, true,
       [](const model& m) { return m.contextPercent == 42; }},
      {"draining keeps a sub-agent's tool call", false, true, true, false, false,
       subAgentTool(agent::EventToolCallStart, "c1", "grep", "s"), 2, true,
       [](const model& m) { return m.items[1].ParentIdx == 0; }},
      {"draining ends with the turn-done", true, true, false, false, false, testsupport::TurnDone(),
       0, false, [](const model& m) { return !m.drainingCancelled; }},
      {"idle ignores a stray line", false, false, false, false, false, cacheMiss(), 0, false, {}},
      // A turn's task that failed says so after the turn's end.
      {"idle still shows an error", false, false, false, false, false,
       agent::MakeEvent(agent::EventError, base::Error("agent panic: boom")), 1, false,
       [](const model& m) { return m.items[0].Text == "agent panic: boom"; }},
      {"idle with a sub-agent group applies it",
       false,
       false,
       true,
       false,
       false,
       cacheMiss(),
       2,
       false,
       {}},
      {"a streaming sub-agent keeps the listener",
       false,
       false,
       false,
       true,
       false,
       cacheMiss(),
       1,
       true,
       {}},
      {"a running turn applies and listens",
       true,
       false,
       false,
       false,
       false,
       cacheMiss(),
       1,
       true,
       {}},
      {"a waiting approval stops listening",
       true,
       false,
       false,
       false,
       true,
       cacheMiss(),
       1,
       false,
       {}},
  };
  for (const auto& row : rows) {
    EventModel f;
    f.m.busy = row.busy;
    f.m.drainingCancelled = row.draining;
    if (row.group) {
      f.m.items.push_back(subAgentGroup("s"));
      // Index 0 is the item just pushed, which is why the sub-agent's tool call is expected to
      // have ParentIdx 0.
      f.m.subAgentGroups["s"] = 0;
    }
    if (row.subStreaming) {
      // Makes hasActiveSubAgents() true without adding a group item, so the one item this row
      // expects is the cache line itself.
      f.m.subagentStreamState["s"] = std::make_shared<streamState>(streamState{.Busy = true});
    }
    // A pending approval holds back only the listener. The event is still applied, hence one item
    // and no listener in that row.
    if (row.approvalWaits) f.m.pendingApproval = std::make_shared<agent::ApprovalRequest>();
    EXPECT_EQ(f.dispatch(row.e), row.wantArmed) << row.name;
    EXPECT_EQ(f.m.items.size(), row.wantItems) << row.name;
    if (row.check) {
      EXPECT_TRUE(row.check(f.m)) << row.name;
    }
  }
}

// The agent waits on these replies; no path may leave one unanswered.
TEST(EventDispatchTest, RequestsAreAnsweredWhateverHappensToThem) {
  // The state decides who replies: busy reaches the handlers, draining is stopped at the first
  // gate and idle at the second.
  enum class state { busy, draining, idle };
  // Each maker returns the event and a closure that reads its reply as a word. Reading takes the
  // reply out, so calling the closure twice reveals a double answer; it captures the reply end,
  // which is still needed after the maker returns.
  auto approval = [] {
    auto [e, reply] = testsupport::ApprovalEvent("shell", {{"command", "ls"}});
    return std::pair{e, std::function<std::string()>([reply] {
                       auto r = reply->TryRecv();
                       return !r ? "none" : r->Approved ? "approved" : "refused";
                     })};
  };
  auto question = [] {
    auto [e, reply] = testsupport::QuestionEvent("which?");
    return std::pair{e, std::function<std::string()>([reply] {
                       auto r = reply->TryRecv();
                       return !r ? "none" : r->Dismissed ? "dismissed" : "answered";
                     })};
  };
  // The reply is a plain bool, where false tells the agent that there is nothing to add.
  auto steering = [] {
    auto [e, reply] = testsupport::SteeringEvent();
    return std::pair{e, std::function<std::string()>([reply] {
                       auto r = reply->TryRecv();
                       return !r ? "none" : *r ? "yes" : "no";
                     })};
  };
  const struct {
    const char* name;
    state st;
    std::function<std::pair<agent::Event, std::function<std::string()>>()> make;
    const char* want;
  } rows[] = {
      // A running turn's requests wait for the user's answer in their dialogs.
      {"approval in a running turn", state::busy, approval, "none"},
      {"question in a running turn", state::busy, question, "none"},
      {"steering in a running turn", state::busy, steering, "no"},
      {"approval of a cancelled turn", state::draining, approval, "refused"},
      {"question of a cancelled turn", state::draining, question, "dismissed"},
      {"steering of a cancelled turn", state::draining, steering, "no"},
      {"approval while idle", state::idle, approval, "refused"},
      {"question while idle", state::idle, question, "dismissed"},
      {"steering while idle", state::idle, steering, "no"},
  };
  for (const auto& row : rows) {
    EventModel f;
    f.m.busy = row.st == state::busy;
    // busy is false here, so both gates would stop the request. The draining gate returns as soon
    // as it has answered, which keeps the idle gate from answering again.
    f.m.drainingCancelled = row.st == state::draining;
    auto [e, reply] = row.make();
    (void)f.dispatch(e);
    EXPECT_EQ(reply(), row.want) << row.name;
    // Also holds for the dialog rows, where nothing has been sent yet and both reads give "none".
    EXPECT_EQ(reply(), "none") << row.name << ": answered twice";
    // A request left pending here would wait for the user on behalf of a turn that is cancelled or
    // not running.
    if (row.st != state::busy) {
      EXPECT_FALSE(f.m.pendingApproval || f.m.pendingQuestion) << row.name;
    }
  }
}

TEST(EventDispatchTest, LiveSubAgentViewLeavesTheEventToTheMainTranscript) {
  // The swap needs an active conversation, a non-empty mainItems and a sub-agent that is not
  // detached. Both passes meet the first two, so only the last decides.
  for (bool detached : {false, true}) {
    EventModel f;
    f.m.busy = true;
    f.m.activeConversation = "s";
    // While a live sub-agent is on screen, items holds its view and mainItems the main transcript.
    // They trade places around the event, so the tool call lands in mainItems and the view keeps
    // its single item.
    f.m.items = {conversationItem{.Kind = itemAssistant, .Text = "on screen"}};
    f.m.mainItems = {conversationItem{.Kind = itemUser, .Text = "main"}};
    // An entry for "s" marks the conversation as detached and turns the swap off, so the same
    // event grows items and leaves mainItems alone.
    if (detached) f.m.detachedSubagentItems["s"] = f.m.items;
    (void)f.dispatch(testsupport::ToolCallStart("c1", "read_file", {{"path", "a"}}));
    const auto& grown = detached ? f.m.items : f.m.mainItems;
    const auto& kept = detached ? f.m.mainItems : f.m.items;
    ASSERT_EQ(grown.size(), 2u) << detached;
    EXPECT_EQ(grown[1].Kind, itemToolCall) << detached;
    ASSERT_EQ(kept.size(), 1u) << detached;
    EXPECT_EQ(kept[0].Text, detached ? "main" : "on screen");
  }
}

TEST(EventDispatchTest, SmallKinds) {
  // Builds the payload as the pointer-to-const type that the handler asks for; under another type
  // the lookup would find nothing and the counters would stay put.
  auto inference = [](uint32_t read, uint32_t written) {
    auto ev = std::make_shared<provider::InferenceEvent>();
    ev->CacheReadTokens = read;
    ev->CacheWriteTokens = written;
    return agent::MakeEvent(agent::EventInferenceEnd,
                            std::shared_ptr<const provider::InferenceEvent>(ev));
  };
  // All figures differ from one another, so a total stored in the wrong field changes the expected
  // text.
  agent::CostData cost;
  cost.TurnCostUSD = 0.25;
  cost.SessionCostUSD = 1.5;
  cost.SessionTurns = 3;
  // Designated initializers have to follow the order in which the struct declares its fields,
  // hence ReasoningTokens first.
  cost.SessionTokens = {.ReasoningTokens = 5,
                        .InputTokens = 100,
                        .OutputTokens = 20,
                        .CacheReadTokens = 60,
                        .CacheWriteTokens = 7};
  const struct {
    const char* name;
    agent::Event e;
    bool withRecord;
    // Renders the fields of interest as text, so rows about unrelated state can share one
    // comparison.
    std::function<std::string(const model&)> got;
    std::string want;
  } rows[] = {
      {"cache counters", inference(9000, 1000), false,
       [](const model& m) {
         // The event adds to the starting counts set in the loop: 100 + 9000 = 9100 and 10 + 1000
         // = 1010.
         return std::to_string(m.turnCacheReadTokens) + "/" +
                std::to_string(m.turnCacheWriteTokens);
       },
       "9100/1010"},
      {"no inference record",
       agent::MakeEvent(agent::EventInferenceEnd,
                        std::shared_ptr<const provider::InferenceEvent>()),
       false,
       [](const model& m) {
         // A null record is skipped, so the starting 100 and 10 come back unchanged.
         return std::to_string(m.turnCacheReadTokens) + "/" +
                std::to_string(m.turnCacheWriteTokens);
       },
       "100/10"},
      {"context figures",
       agent::MakeEvent(agent::EventContextUsage, agent::ContextData{900, 1000, 90, true}), false,
       [](const model& m) {
         // Unlike the cache counters, these figures replace the previous ones.
         return fmt::format("{} {} {} {}", m.contextUsedTokens, m.contextMaxTokens,
                            m.contextPercent, m.contextEstimated);
       },
       "900 1000 90 true"},
      {"plan mode", agent::MakeEvent(agent::EventPlanMode, true), false,
       [](const model& m) { return fmt::format("{} {}", m.planMode, m.exploreMode); },
       "true false"},
      {"explore mode", agent::MakeEvent(agent::EventExploreMode, true), false,
       [](const model& m) { return fmt::format("{} {}", m.planMode, m.exploreMode); },
       "false true"},
      {"a mode without a flag", agent::MakeEvent(agent::EventPlanMode, std::string("on")), false,
       [](const model& m) { return fmt::format("{}", m.planMode); }, "false"},
      {"cost without a record", agent::MakeEvent(agent::EventCost, cost), false,
       [](const model& m) { return fmt::format("{} {}", m.turnCostUSD, m.sessionCostUSD); },
       "0.25 1.5"},
      {"cost into the record", agent::MakeEvent(agent::EventCost, cost), true,
       [](const model& m) {
         // Only the session's figures go into the record; the turn's 0.25 stays in the model.
         const auto& s = *m.sess;
         return fmt::format("{} {} {} {} {} {} {}", s.TotalCostUSD, s.TotalTurns,
                            s.TotalInputTokens, s.TotalOutputTokens, s.TotalCacheReadTokens,
                            s.TotalCacheWriteTokens, s.TotalReasoningTokens);
       },
       "1.5 3 100 20 60 7 5"},
      {"cache miss line", cacheMiss(), false,
       [](const model& m) {
         // The kind is compared by its number, so reordering the enum breaks this row. A ParentIdx
         // of -1 means the line hangs under no group.
         const auto& it = m.items.back();
         return fmt::format("{} {} {} {}", static_cast<int>(it.Kind), it.Text, it.Done,
                            it.ParentIdx);
       },
       "2 cache missed true -1"},
      {"environment error value",
       agent::MakeEvent(agent::EventLiveEnvironmentError, base::Error("reload failed")), false,
       [](const model& m) {
         // An Error payload is shown by its text; the row after this one has no payload and must
         // add no line at all.
         return fmt::format("{} {}", static_cast<int>(m.items.back().Kind), m.items.back().Text);
       },
       "6 reload failed"},
      {"environment error without payload", agent::MakeEvent(agent::EventLiveEnvironmentError),
       false, [](const model& m) { return std::to_string(m.items.size()); }, "0"},
  };
  for (const auto& row : rows) {
    EventModel f;
    f.m.busy = true;
    // Starting above zero tells adding apart from overwriting.
    f.m.turnCacheReadTokens = 100;
    f.m.turnCacheWriteTokens = 10;
    // No saveState is set here, so the cost event has to create one before it can lock it.
    if (row.withRecord) f.m.sess = std::make_shared<session::Session>();
    (void)f.dispatch(row.e);
    EXPECT_EQ(row.got(f.m), row.want) << row.name;
  }
}

// The agent's save hook reads the record on its own task while the loop writes cost totals and
// the tool log into it: both sides hold the save lock (a data race otherwise, which the thread
// sanitizer reports).
TEST(EventDispatchTest, RecordWritesTakeTheSaveLock) {
  EventModel f;
  f.m.busy = true;
  f.m.sess = std::make_shared<session::Session>();
  // Made before the thread starts, so that both sides lock the same mutex; the cost handler
  // creates one only when there is none.
  f.m.saveState = std::make_shared<sessionSaveState>();
  std::atomic<bool> stop{false};
  // The hook gets its own copies of both pointers, so it never reads the model's members while the
  // loop is changing the model.
  std::thread hook([&, state = f.m.saveState, record = f.m.sess] {
    double seen = 0;
    while (!stop.load()) {
      // Taken anew on each pass, which lets the dispatching loop in between reads.
      std::lock_guard lock(state->mu);
      seen += record->TotalCostUSD + static_cast<double>(record->ToolLog.size());
    }
    EXPECT_GE(seen, 0);
  });
  for (int i = 0; i < 200; ++i) {
    agent::CostData cost;
    cost.SessionCostUSD = i;
    (void)f.dispatch(agent::MakeEvent(agent::EventCost, cost));
    // A fresh id per round makes every start and result pair a call of its own, so the tool log
    // gains one entry each time and ends at 200.
    const std::string id = "c" + std::to_string(i);
    (void)f.dispatch(testsupport::ToolCallStart(id, "grep", {}));
    (void)f.dispatch(testsupport::ToolResult(id, "grep", "x"));
  }
  // The hook runs until it sees this flag, so setting it after the join would wait forever.
  stop = true;
  hook.join();
  // The hook has ended by now, so the record can be read without the lock.
  EXPECT_EQ(f.m.sess->ToolLog.size(), 200u);
  // The total is replaced and not summed: the last round carries i = 199.
  EXPECT_EQ(f.m.sess->TotalCostUSD, 199);
}

TEST(EventDispatchTest, FolderChangesNoteOnlyAnotherRepository) {
  TwoRepos repos;
  // A folder inside a repository resolves to the repository's root, while a missing one resolves
  // to itself and not to an empty path.
  EXPECT_EQ(resolveGitDir(repos.root + "/a/sub"), repos.root + "/a");
  EXPECT_EQ(resolveGitDir(repos.root + "/missing"), repos.root + "/missing");

  const struct {
    const char* name;
    std::string folder;
    std::string wantPending;
  } rows[] = {
      {"a subfolder of the same repository", repos.root + "/a/sub", ""},
      {"another repository's subfolder", repos.root + "/b/sub", repos.root + "/b"},
  };
  for (const auto& row : rows) {
    EventModel f;
    // Without a session listenForEvents() returns no command, so dispatchAndRun() gets no read
    // that would block on an empty channel.
    f.m.agentSession = nullptr;
    f.m.busy = true;
    // The folder in the event is absolute and so replaces this one when the two are joined;
    // workingDir only supplies the repository to compare with.
    f.m.workingDir = repos.root + "/a";
    f.dispatchAndRun(agent::MakeEvent(agent::EventWorkingDirChanged, row.folder));
    EXPECT_EQ(f.m.pendingDirectory, row.wantPending) << row.name;
    // Filled in from workingDir on the first folder change, even when the change turns out to stay
    // in the same repository.
    EXPECT_EQ(f.m.directoryGitRoot, repos.root + "/a") << row.name;
  }
}

}  // namespace
}  // namespace lumect::tui
