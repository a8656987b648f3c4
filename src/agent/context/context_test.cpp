/*
 * Exercises the context-size rules from plain values up to the check that acts on them. The first
 * tests compare thresholds and decisions for given token counts. The middle ones carry an account
 * through notes, trims and replacements, so their steps build on each other and must keep their
 * order. The last one drives checkContextSafety through a fake host that supplies inputs and
 * errors and records requests and events.
 */
#include "agent/context/context.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace lumect::agent {
namespace {

using provider::Message;

// Builds one tool-role message. The id matters as much as the content: trimToolResults passes over
// a result whose id is empty.
Message ToolResult(std::string id, std::string content) {
  Message m;
  m.Role = std::string(provider::kRoleTool);
  m.ToolCallID = std::move(id);
  m.Content = std::move(content);
  return m;
}

// Defaults describe a root session without save-data and without configured thresholds. The
// compacting flag is not a parameter, so a test that needs it sets it on the returned value.
ContextSafetyInputs Inputs(int64_t used, int64_t window, bool child = false, bool saveData = false,
                           config::CompactionConfig cfg = {}) {
  return {
      .usage = {.used = used, .window = window}, .cfg = cfg, .saveData = saveData, .child = child};
}

// Each row expects a soft and hard percentage. The defaults step down when used passes 100000, and
// save-data lowers both numbers by 20 on either side of that step: 90/95 becomes 70/75, and 70/80
// becomes 50/60.
TEST(ContextThresholds, DefaultsAndConfiguredValues) {
  struct Case {
    int64_t used;
    bool saveData;
    config::CompactionConfig cfg;
    ContextThresholds want;
  };
  // The last row shows that the two configured values are resolved separately. A soft value of -1
  // falls back to the long-context default of 70 while the configured hard value of 50 is kept, so
  // soft may end up above hard.
  const Case cases[] = {
      {1000, false, {}, {90, 95}},
      {1000, true, {}, {70, 75}},
      {100000, false, {}, {90, 95}},  // long context starts above 100000
      {100001, false, {}, {70, 80}},
      {150000, true, {}, {50, 60}},
      {1000, true, {.SoftThreshold = 40, .HardThreshold = 50}, {40, 50}},
      {150000, false, {.SoftThreshold = -1, .HardThreshold = 50}, {70, 50}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ThresholdsFor(c.cfg, c.saveData, c.used), c.want)
        << "used=" << c.used << " saveData=" << c.saveData;
  }
}

// The same fill level means different things by role: between soft and hard a root only reports
// its usage, while a child already compacts. At the hard threshold both compact.
TEST(ContextDecision, RootAndChildAtEachThreshold) {
  struct Case {
    const char* name;
    ContextSafetyInputs in;
    ContextAction want;
    std::string reason;
    // Expected true just for a child compacting between its thresholds; at the hard threshold a
    // child's decision looks like a root's.
    bool childSoft = false;
  };
  // Percentages are used over window: 150000 of 200000 is 75, between the long-context 70 and 80.
  // A window of 0 gives no percentage and so no action. With hard configured at 50, a fill of 50%
  // compacts although the default soft value of 90 is not reached. A fill of 105% is worded as
  // 100%.
  const Case cases[] = {
      {"no window", Inputs(500000, 0, true), ContextAction::None, ""},
      {"root below soft", Inputs(50000, 100000), ContextAction::None, ""},
      {"root at hard", Inputs(96000, 100000), ContextAction::Compact, "context at 96%"},
      {"root long soft", Inputs(150000, 200000), ContextAction::EmitUsage, ""},
      {"child long soft", Inputs(150000, 200000, true), ContextAction::Compact,
       "subagent soft-threshold compaction at 75%", true},
      {"child below soft", Inputs(50000, 100000, true), ContextAction::None, ""},
      {"root long hard", Inputs(170000, 200000), ContextAction::Compact, "context at 85%"},
      {"child long hard", Inputs(170000, 200000, true), ContextAction::Compact, "context at 85%"},
      {"save-data hard", Inputs(80000, 100000, false, true), ContextAction::Compact,
       "context at 80%"},
      {"no save-data", Inputs(80000, 100000), ContextAction::None, ""},
      {"configured hard", Inputs(50000, 100000, false, false, {.HardThreshold = 50}),
       ContextAction::Compact, "context at 50%"},
      {"overfull capped", Inputs(210000, 200000), ContextAction::Compact, "context at 100%"},
  };
  for (const auto& c : cases) {
    auto d = DecideContextAction(c.in);
    EXPECT_EQ(d.action, c.want) << c.name;
    EXPECT_EQ(d.reason, c.reason) << c.name;
    EXPECT_EQ(d.childSoft, c.childSoft) << c.name;
  }
  // 99% is past the hard threshold of 95 and would compact, but a compaction already under way
  // must not start another.
  auto busy = Inputs(99000, 100000);
  busy.compacting = true;
  EXPECT_EQ(DecideContextAction(busy).action, ContextAction::None);
}

// One account goes through the whole sequence: no figure, a reported figure, a figure raised by a
// tool result, and an estimate after the history is replaced.
TEST(ContextUsage, FigureEstimateAndPercentages) {
  std::vector<Message> history(1);
  history[0].Role = "user";
  history[0].Content = std::string(300, 'x');  // 100 + 4

  ContextAccount account;
  // Without a reported figure the history itself is estimated: 300 characters at three per token,
  // plus 4 for the message, makes 104.
  EXPECT_EQ(ComputeContextUsage(account, history, 1000),
            (ContextUsageInfo{.used = 104, .window = 1000, .estimated = true}));
  NoteToolResultAppended(account, 3000);  // no figure held: stays on the estimate
  EXPECT_EQ(account.lastInputTokens, 0);

  // Input and output together form the figure, 900 + 100 = 1000. The 3002 characters appended next
  // add 3002 / 3 = 1000, rounded down, and the total of 2000 still counts as not estimated.
  NoteInferenceTokens(account, 900, 100);
  NoteToolResultAppended(account, 3002);
  EXPECT_EQ(ComputeContextUsage(account, history, 1000),
            (ContextUsageInfo{.used = 2000, .window = 1000, .estimated = false}));

  // The reported figure described the old messages, so replacing the history drops it and stores
  // the estimate of 104 with its flag set.
  NoteHistoryReplaced(account, history);
  EXPECT_EQ(account, (ContextAccount{.lastInputTokens = 104, .lastInputTokensEstimated = true}));

  // The two percentages differ on purpose for an overfull window: ContextPercentOf stops at 100,
  // while the usage data shows the real 105. With a window of 0 both give 0 instead of dividing.
  ContextUsageInfo over{.used = 210000, .window = 200000};
  EXPECT_EQ(ContextPercentOf(over), 100);
  EXPECT_EQ(ContextUsageData(over).Percent, 105);
  EXPECT_EQ(ContextPercentOf({.used = 5, .window = 0}), 0);
  EXPECT_EQ(ContextUsageData({.used = 5, .window = 0}).Percent, 0);
}

TEST(ContextTrim, OldestResultsCutAndFigureCorrected) {
  std::vector<Message> history;
  for (int i = 0; i < 5; ++i)
    history.push_back(ToolResult("c" + std::to_string(i), std::string(5000, 'a')));
  history.push_back(ToolResult("", std::string(5000, 'b')));  // no call id: never counted

  ContextAccount account{.lastInputTokens = 10000};
  // Five results have a call id and three are kept, so the oldest two are cut from 5000 to 2000
  // characters. Each saves 988 tokens, a little under 3000 / 3, because the appended note takes
  // some space back.
  EXPECT_EQ(trimToolResults(history, account, 3), (TrimOutcome{.trimmed = 2, .savedTokens = 1976}));
  EXPECT_EQ(history[0].Content, std::string(2000, 'a') + std::string(kTrimmedForCompactionNote));
  // Index 2 is the oldest of the three kept results; index 5 is the one without a call id.
  EXPECT_EQ(history[2].Content.size(), 5000u);
  EXPECT_EQ(history[5].Content.size(), 5000u);
  // The reported figure is lowered by the saving, 10000 - 1976 = 8024, and stays marked as not
  // estimated.
  EXPECT_EQ(account, (ContextAccount{.lastInputTokens = 8024}));

  // Saving more than the figure holds falls back to an estimate of what is left.
  std::vector<Message> two = {ToolResult("a", std::string(5000, 'a')),
                              ToolResult("b", std::string(5000, 'b'))};
  ContextAccount small{.lastInputTokens = 100};
  EXPECT_EQ(trimToolResults(two, small, 1), (TrimOutcome{.trimmed = 1, .savedTokens = 988}));
  // The expected value is computed from the history after trimming, so this comparison has to
  // follow the trim.
  EXPECT_EQ(small, (ContextAccount{.lastInputTokens = provider::EstimateTokens(two),
                                   .lastInputTokensEstimated = true}));

  // Keeping as many results as there are leaves none old enough to cut, although the second is
  // still 5000 characters long.
  EXPECT_EQ(trimToolResults(two, small, 2), TrimOutcome{});
}

TEST(ContextTruncate, ResultGuardCutsOnCharacterBoundary) {
  // The note gives the length before the cut and the limit, both in bytes. The same text therefore
  // fits the case below, where 49999 bytes remain and the input was 49999 + 2 = 50001.
  const std::string note = "\n\n[... result truncated from 50001 to 50000 chars ...]";
  EXPECT_EQ(TruncateOversizedResult(std::string(50000, 'a')), std::string(50000, 'a'));
  EXPECT_EQ(TruncateOversizedResult(std::string(50001, 'a')), std::string(50000, 'a') + note);
  // Byte 50000 is the second byte of "é": the cut falls before the character.
  std::string text = std::string(49999, 'a') + "\xC3\xA9";
  EXPECT_EQ(TruncateOversizedResult(text), std::string(49999, 'a') + note);

  // The euro sign takes three bytes. A limit of 3 lands inside it after "h", so the cut moves back
  // to 1; a limit of 2 on the sign alone moves back to 0. A limit past the end returns the text
  // whole.
  EXPECT_EQ(truncateRuneSafe("h\xE2\x82\xAC", 3), "h");
  EXPECT_EQ(truncateRuneSafe("\xE2\x82\xAC", 2), "");
  EXPECT_EQ(truncateRuneSafe("abc", 5), "abc");
}

// Records what the check asks of its session.
class FakeHost : public ContextSafetyHost {
 public:
  ContextSafetyInputs inputs;
  // Empty means that the compaction succeeds; the same holds for recoverErr and the recovery.
  std::optional<base::Error> compactErr;
  std::optional<base::Error> recoverErr;
  // The answer given for whatever error is asked about. It starts true, so a block that sets
  // compactErr gets a summary failure unless it clears this.
  bool summaryFailure = true;
  // Usage, compaction and recovery requests in call order. Events go to their own list, so the
  // order between a call and an event is not recorded.
  std::vector<std::string> calls;
  std::vector<Event> events;

  ContextSafetyInputs ReadContextInputs() override { return inputs; }
  void EmitContextUsage() override { calls.push_back("usage"); }
  void EmitEvent(Event e) override { events.push_back(std::move(e)); }
  std::optional<base::Error> CompactWithEvents(const base::Context&, const std::string& reason,
                                               bool emitUsage) override {
    // Packs the reason and the usage flag into one string, so a single comparison covers both
    // arguments.
    calls.push_back("compact " + reason + (emitUsage ? " +usage" : ""));
    return compactErr;
  }
  std::optional<base::Error> RecoverContext(const base::Context&) override {
    calls.push_back("recover");
    return recoverErr;
  }
  bool IsSummaryFailure(const base::Error&) const override { return summaryFailure; }
};

// An empty return lets the turn go on; an error ends it. Each block has its own host, so nothing
// recorded carries over.
TEST(ContextSafetyCheck, CompactionFailuresAndRecovery) {
  auto ctx = base::Context::Background();
  {
    FakeHost host;
    host.inputs = Inputs(150000, 200000);
    EXPECT_FALSE(checkContextSafety(ctx, host));
    EXPECT_EQ(host.calls, std::vector<std::string>{"usage"});
  }
  {
    FakeHost host;
    // The compaction is asked to emit usage itself, which is why no separate "usage" entry is
    // expected.
    host.inputs = Inputs(96000, 100000);
    EXPECT_FALSE(checkContextSafety(ctx, host));
    EXPECT_EQ(host.calls, std::vector<std::string>{"compact context at 96% +usage"});
  }
  {  // Not a summary failure: passed on, no recovery.
    FakeHost host;
    host.inputs = Inputs(96000, 100000);
    host.compactErr = base::Error("preserving pre-compaction transcript: disk full");
    host.summaryFailure = false;
    auto err = checkContextSafety(ctx, host);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Text(), "preserving pre-compaction transcript: disk full");
    EXPECT_TRUE(host.events.empty());
  }
  {  // A child's soft compaction only logs its summary failure.
    FakeHost host;
    // 75% lies between the child's soft 70 and hard 80. The single recorded call is the
    // compaction, so no recovery was tried.
    host.inputs = Inputs(150000, 200000, true);
    host.compactErr = base::Error("compaction failed: model produced no summary");
    EXPECT_FALSE(checkContextSafety(ctx, host));
    EXPECT_EQ(host.calls.size(), 1u);
  }
  {  // A summary failure at the hard threshold recovers between a start and an end event.
    FakeHost host;
    host.inputs = Inputs(96000, 100000);
    host.compactErr = base::Error("compaction failed: model produced no summary");
    EXPECT_FALSE(checkContextSafety(ctx, host));
    EXPECT_EQ(host.calls.back(), "recover");
    ASSERT_EQ(host.events.size(), 2u);
    // Recovery extends the decision's own reason, and both events must carry the same text.
    const std::string reason = "context at 96% — recovering from trajectory archive";
    EXPECT_EQ(host.events[0].Type, EventCompactionStart);
    EXPECT_EQ(*host.events[0].As<CompactData>(), CompactData{.Reason = reason});
    EXPECT_EQ(host.events[1].Type, EventCompactionEnd);
    EXPECT_EQ(*host.events[1].As<CompactData>(),
              (CompactData{.Reason = reason, .Summary = std::string(kRecoveredSummary)}));
  }
  {  // Failed recovery: the end event carries the error and the turn ends with it wrapped.
    FakeHost host;
    host.inputs = Inputs(96000, 100000);
    host.compactErr = base::Error("compaction failed: stream broke");
    host.recoverErr = base::Error("not enough history to recover context");
    auto err = checkContextSafety(ctx, host);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Text(),
              "context recovery failed; progress preserved: not enough history to recover context");
    ASSERT_EQ(host.events.size(), 2u);
    // The event holds the bare recovery error, while the returned error adds the prefix about
    // preserved progress.
    EXPECT_EQ(host.events[1].As<CompactData>()->Error, "not enough history to recover context");
    EXPECT_EQ(host.events[1].As<CompactData>()->Summary, "");
  }
  {  // A wrapped cancellation is passed on even as a summary failure.
    FakeHost host;
    host.inputs = Inputs(96000, 100000);
    // base::Is must find the cancelled kind through the wrapping. The host still answers that this
    // is a summary failure, so the cancellation test has to win over recovery.
    host.compactErr =
        base::Wrap(base::Error("cancelled", base::ErrorKind::Cancelled), "compaction failed");
    auto err = checkContextSafety(ctx, host);
    ASSERT_TRUE(err);
    EXPECT_TRUE(base::Is(*err, base::ErrorKind::Cancelled));
    EXPECT_EQ(host.calls.size(), 1u);
  }
  {  // An ended context stops the check before it reads anything.
    auto [cancelled, cancel] = base::WithCancel(ctx);
    cancel();
    FakeHost host;
    // 96% would compact, so the empty call list shows that the ended context alone stopped the
    // check.
    host.inputs = Inputs(96000, 100000);
    EXPECT_TRUE(checkContextSafety(cancelled, host));
    EXPECT_TRUE(host.calls.empty());
  }
}

}  // namespace
}  // namespace lumect::agent
