/*
 * Checks the history operations of a session through its public results: the messages, the change
 * callback, the context usage events and the cost report. A shared fixture builds one session on a
 * scripted provider and a local environment, and records what the callback receives. The table
 * tests run every case on that same session, so each case first loads its own starting state and
 * zeroes the call counter. Events are counted by draining the queue, which also clears it for the
 * next check.
 */
#include <stdlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/session/session.h"
#include "agent/session/session_test_support.h"
#include "provider/registry.h"
#include "session/session.h"

namespace lumect::agent {
namespace {

using namespace lumect::agent::testing;
using Messages = std::vector<provider::Message>;

provider::Message HistoryMsg(std::string_view role, std::string content) {
  provider::Message m;
  m.Role = std::string(role);
  m.Content = std::move(content);
  return m;
}
const provider::Message kSys = HistoryMsg(provider::kRoleSystem, "current system");
const provider::Message kUser = HistoryMsg(provider::kRoleUser, "question");
const provider::Message kAsst = HistoryMsg(provider::kRoleAssistant, "answer");

// Holds the session under test with its environment, plus a record of the change callbacks: calls_
// counts them and seen_ keeps the messages of the latest one.
class HistoryOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The home and state folders point into a temporary directory before the session is created,
    // so anything it looks up there stays away from the real ones.
    setenv("XDG_STATE_HOME", home_.path().c_str(), 1);
    setenv("HOME", home_.path().c_str(), 1);
    env_ = std::make_shared<tools::LocalEnvironment>();
    env_->Dir = "/start";
    s_ = NewSession(std::make_shared<provider::ScriptedProvider>("scripted", 1000), nullptr, env_,
                    "current system");
    s_->SetOnMessagesChanged([this](const Messages& m) {
      ++calls_;
      seen_ = m;
    });
  }
  // Empties the queue and counts the context usage events in it. Other events are discarded, so a
  // second call sees just what was emitted after the first.
  int ContextEvents() {
    int n = 0;
    while (auto ev = s_->Events().TryRecv()) n += ev->Type == EventContextUsage;
    return n;
  }

  TempDir home_;
  std::shared_ptr<tools::LocalEnvironment> env_;
  std::shared_ptr<Session> s_;
  int calls_ = 0;
  Messages seen_;
};

TEST_F(HistoryOpsTest, ClearAndUndo) {
  // Undo runs before clear within a case, so afterClear is what remains when clearing the history
  // that undo left. The flag undoNotifies is needed because an undo that finds no user message at
  // the end must stay silent.
  struct Case {
    const char* name;
    Messages before;
    Messages afterClear;
    Messages afterUndo;
    bool undoNotifies;
  };
  const provider::Message user2 = HistoryMsg(provider::kRoleUser, "again");
  for (const auto& c : std::vector<Case>{
           {"system only", {kSys}, {kSys}, {kSys}, false},
           {"ends with assistant", {kSys, kUser, kAsst}, {kSys}, {kSys, kUser, kAsst}, false},
           {"one user removed of two", {kSys, kUser, user2}, {kSys}, {kSys, kUser}, true},
           {"no system message", {kUser, kAsst}, {}, {kUser, kAsst}, false},
       }) {
    SCOPED_TRACE(c.name);
    s_->LoadMessages(c.before);
    // Reset after loading, so that the counts below belong to the operation under test alone.
    calls_ = 0;
    s_->UndoLastUserMessage();
    EXPECT_EQ(s_->Messages(), c.afterUndo);
    EXPECT_EQ(calls_, c.undoNotifies ? 1 : 0);
    EXPECT_EQ(ContextEvents(), 0);

    calls_ = 0;
    s_->ClearMessages();
    EXPECT_EQ(s_->Messages(), c.afterClear);
    // Clearing notifies even when nothing was removed, as in the "system only" case.
    EXPECT_EQ(calls_, 1);
    EXPECT_EQ(seen_, c.afterClear);
    EXPECT_EQ(ContextEvents(), 1);
    auto usage = s_->ContextUsage();
    // After a clear the usage is an estimate over the remaining messages, not a figure left from
    // the earlier history.
    EXPECT_EQ(usage.used, provider::EstimateTokens(c.afterClear));
    EXPECT_TRUE(usage.estimated);
  }
}

TEST_F(HistoryOpsTest, LoadMessagesAndAnalyticsReplaceWithoutSideEffects) {
  s_->LoadMessages({kUser});
  EXPECT_EQ(s_->Messages(), Messages{kUser});
  // The figures all differ, so two swapped fields would show up in the report.
  s_->LoadAnalytics(1.5,
                    TurnUsage{.ReasoningTokens = 1,
                              .InputTokens = 2,
                              .OutputTokens = 3,
                              .CacheReadTokens = 4,
                              .CacheWriteTokens = 5,
                              .CostUSD = 0.5},
                    7);
  auto report = s_->CostBreakdownReport();
  EXPECT_EQ(report.TotalCostUSD, 1.5);
  EXPECT_EQ(std::tuple(report.ReasoningTokens, report.InputTokens, report.OutputTokens,
                       report.CacheReadTokens, report.CacheWriteTokens, report.Turns),
            std::tuple(1u, 2u, 3u, 4u, 5u, int64_t{7}));
  // Loading is silent, in contrast to ApplyPersistedSession, which calls back once per record.
  EXPECT_EQ(calls_, 0);
  EXPECT_EQ(ContextEvents(), 0);
}

TEST_F(HistoryOpsTest, ApplyPersistedSession) {
  // The registration makes the name count as a type. Its factory returns an error, so the test
  // needs no working provider: applying a record changes the configuration without creating one.
  provider::Register("histops-type", [](const provider::Config&) {
    return base::Result<std::shared_ptr<provider::Provider>>(
        std::unexpected(base::Error("unused")));
  });
  const provider::Message storedSys = HistoryMsg(provider::kRoleSystem, "stored system");
  // The fields after the stored record are the expected outcome. A record with no model must leave
  // "m0", and one with no usable type must leave "start-type".
  struct Case {
    const char* name;
    session::Session stored;
    Messages history;
    std::string type, display, model, dir;
    bool inWorktree;
  };
  session::Session withWorktree{.ID = "wt",
                                .Provider = "histops-type",
                                .Model = "m2",
                                .Directory = "/repo",
                                .Messages = {kUser}};
  withWorktree.Worktree = session::WorktreeRef{.Path = "/repo/wt", .Branch = "lumect-wt-1"};
  withWorktree.OriginalDir = "/repo";
  // Saved while its tool ran, then killed: the call gets the interrupted-call text.
  provider::Message calling = HistoryMsg(provider::kRoleAssistant, "");
  // The call "k1" has no result in the stored history, so the repaired history must end in a tool
  // message with the same ID.
  calling.ToolCalls = std::vector<provider::ToolCallResult>{{"k1", "shell", "{}"}};
  provider::Message cut = HistoryMsg(provider::kRoleTool, "Cancelled by user.");
  cut.ToolCallID = "k1";
  for (const auto& c : std::vector<Case>{
           {"stored system prompt wins",
            {.ID = "a",
            .Provider = "histops-type",
            .Model = "m1",
            .Directory = "/a",
            .Messages = {storedSys, kUser}},
            {storedSys, kUser},
            "histops-type",
            "",
            "m1",
            "/a",
            false},
           {"current system prompt kept in front",
            {.ID = "b", .Directory = "/b", .Messages = {kUser, kAsst}},
            {kSys, kUser, kAsst},
            "start-type",
            "",
            "m0",
            "/b",
            false},
           {"empty history keeps the system prompt",
            {.ID = "c", .Directory = "/c"},
            {kSys},
            "start-type",
            "",
            "m0",
            "/c",
            false},
           {"a label is not a type",
            {.ID = "d", .Provider = "My Proxy", .Directory = "/d", .Messages = {kUser}},
            {kSys, kUser},
            "start-type",
            "My Proxy",
            "m0",
            "/d",
            false},
           {"an unanswered call is answered",
            {.ID = "e", .Directory = "/e", .Messages = {kUser, calling}},
            {kSys, kUser, calling, cut},
            "start-type",
            "",
            "m0",
            "/e",
            false},
           {"worktree wins over the folder",
            withWorktree,
            {kSys, kUser},
            "histops-type",
            "",
            "m2",
            "/repo/wt",
            true},
       }) {
    SCOPED_TRACE(c.name);
    // The whole configuration is set again, which also removes a DisplayName or model taken over
    // from the previous case.
    s_->SetProviderConfig(provider::Config{.Type = "start-type", .ModelID = "m0"});
    s_->LoadMessages({kSys, HistoryMsg(provider::kRoleUser, "old")});
    // An old worktree is put in place so that a case without one proves that path, branch and
    // original folder are cleared.
    s_->setWorktreeState("/old/wt", "old-branch", "/old");
    calls_ = 0;
    s_->ApplyPersistedSession(&c.stored);

    EXPECT_EQ(s_->SessionID(), c.stored.ID);
    // Compared with the callback's copy as well, since listeners must get the repaired history
    // with its system prompt and not the raw record.
    EXPECT_EQ(s_->Messages(), c.history);
    EXPECT_EQ(seen_, c.history);
    EXPECT_EQ(calls_, 1);
    auto cfg = s_->ProviderConfig();
    EXPECT_EQ(cfg.Type, c.type);
    EXPECT_EQ(cfg.DisplayName, c.display);
    EXPECT_EQ(cfg.ModelID, c.model);
    EXPECT_EQ(env_->Dir, c.dir);
    EXPECT_EQ(s_->InWorktree(), c.inWorktree);
    if (c.inWorktree) {
      EXPECT_EQ(s_->WorktreeInfo(),
                (std::pair<std::string, std::string>("/repo/wt", "lumect-wt-1")));
      EXPECT_EQ(s_->OriginalDir(), "/repo");
    } else {
      // Empty although "/old" was set before the call, so the previous original folder did not
      // survive.
      EXPECT_EQ(s_->OriginalDir(), "");
    }
    EXPECT_EQ(ContextEvents(), 0);
  }

  // Totals come from the record, with no cost on the token figures; an absent record does
  // nothing.
  session::Session totals{.ID = "t"};
  // Distinct numbers again, so a total copied into the wrong field fails the comparison.
  totals.TotalInputTokens = 10;
  totals.TotalOutputTokens = 20;
  totals.TotalReasoningTokens = 3;
  totals.TotalCacheReadTokens = 4;
  totals.TotalCacheWriteTokens = 5;
  totals.TotalCostUSD = 2.25;
  totals.TotalTurns = 6;
  s_->ApplyPersistedSession(&totals);
  // Applied after the real record: the ID and totals checked below must still be those of "t".
  s_->ApplyPersistedSession(nullptr);
  EXPECT_EQ(s_->SessionID(), "t");
  auto report = s_->CostBreakdownReport();
  EXPECT_EQ(std::tuple(report.TotalCostUSD, report.InputTokens, report.OutputTokens,
                       report.ReasoningTokens, report.CacheReadTokens, report.CacheWriteTokens,
                       report.Turns),
            std::tuple(2.25, 10u, 20u, 3u, 4u, 5u, int64_t{6}));
}

}  // namespace
}  // namespace lumect::agent
