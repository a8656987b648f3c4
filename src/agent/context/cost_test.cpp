/*
 * Checks pricing, running totals, the breakdown and the interaction timer by feeding made-up
 * inference reports into a CostTotals. Report builds the events, ApplyInferenceCost folds them in,
 * and the tests compare both its result and the totals left behind. Where reports share one totals
 * object their order matters, since later expectations include earlier ones. Time comes from a
 * fake clock, and LogCapture replaces the default logger where a warning is counted.
 */
#include "agent/context/cost.h"

#include <chrono>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/context/cache_tracker.h"
#include "base/clock.h"
#include "base/log.h"
#include "tests/support/log_sink.h"

namespace lumect::agent {
namespace {

using namespace std::chrono_literals;

// Three kinds of service: one with listed prices, one with free models, and one whose models have
// no prices.
constexpr std::string_view kAnthropicURL = "https://api.anthropic.com/v1";
constexpr std::string_view kKelpmoorURL = "https://api.kelpmoor.ai/v1";
constexpr std::string_view kCodexURL = "https://chatgpt.com/backend-api/codex";

// The optional arguments go by position: cache read, cache write, server cost, then reasoning. A
// row that needs a server cost must therefore spell out both cache counts.
provider::InferenceEvent Report(std::string_view url, std::string_view model, uint32_t in,
                                uint32_t out, uint32_t cacheRead = 0, uint32_t cacheWrite = 0,
                                double serverCost = 0, uint32_t reasoning = 0) {
  provider::InferenceEvent e;
  e.ProviderBaseURL = std::string(url);
  e.ModelID = std::string(model);
  e.InputTokens = in;
  e.OutputTokens = out;
  e.CacheReadTokens = cacheRead;
  e.CacheWriteTokens = cacheWrite;
  e.ServerCostUSD = serverCost;
  e.ReasoningTokens = reasoning;
  return e;
}

// Collects log records so a test can count a warning.
using CaptureSink = testsupport::MemoryLogSink;

// Swaps the default logger for its lifetime, so it has to be created before the code whose
// warnings are counted.
class LogCapture {
 public:
  // The old logger is saved in the initializer list, before the body replaces it. The sink is
  // shared with the new logger, which lets the test read what was logged.
  LogCapture() : saved_(base::DefaultLogger()), sink_(std::make_shared<CaptureSink>()) {
    base::SetDefaultLogger(base::Logger(sink_));
  }
  // Puts the saved logger back, so later tests do not write into this sink.
  ~LogCapture() { base::SetDefaultLogger(saved_); }
  CaptureSink& Sink() { return *sink_; }

 private:
  base::Logger saved_;
  std::shared_ptr<CaptureSink> sink_;
};

TEST(CostTest, InferenceCostRule) {
  struct Case {
    const char* name;
    provider::InferenceEvent report;
    double cost;
    // Expected true when the report has input tokens; a server cost alone does not count.
    bool realCounts;
  };
  // At 3 dollars per million in and 15 out, the computed row comes to 3 + 15 = 18. The cache row
  // charges reads at 0.3 and writes at 3.75 on top of 0.003 for its input.
  const std::vector<Case> cases = {
      // What the service charged wins over the price table.
      {"server cost", Report(kAnthropicURL, "claude-sonnet-4", 1000, 10, 0, 0, 0.0123), 0.0123,
       true},
      // Free hosted models cost nothing whatever the service says.
      {"free kelpmoor model", Report(kKelpmoorURL, "qwen-coder", 5000, 500, 0, 0, 0.5), 0, true},
      {"computed", Report(kAnthropicURL, "claude-sonnet-4", 1000000, 1000000), 18, true},
      {"cache tokens", Report(kAnthropicURL, "claude-sonnet-4", 1000, 0, 1000000, 1000000),
       0.003 + 0.3 + 3.75, true},
      // A hosted backend without prices: priced (counted) at zero.
      {"no prices", Report(kCodexURL, "gpt-5-codex", 2000, 100), 0, true},
      // A cost without input tokens is still priced, but gives no real context count.
      {"cost only", Report(kAnthropicURL, "claude-sonnet-4", 0, 0, 0, 0, 0.02), 0.02, false},
      // A model nobody lists (a local one) is charged nothing rather than a guessed price.
      {"unlisted model", Report("http://127.0.0.1:8080/v1", "fake-model", 100000, 20000), 0, true},
  };

  // Shared by all rows, so each row also checks the sums built up by the rows before it.
  CostTotals totals;
  totals.sessionTokens.CostUSD = 7.5;  // as restored from a saved session
  double sum = 0;
  TurnUsage tokens;
  int64_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The null tracker keeps prompt-cache tracking out of this test.
    InferenceCost r = ApplyInferenceCost(totals, c.report, nullptr, "sys", {}, {});
    sum += c.cost;
    ++n;
    tokens.InputTokens += c.report.InputTokens;
    tokens.OutputTokens += c.report.OutputTokens;
    tokens.CacheReadTokens += c.report.CacheReadTokens;
    tokens.CacheWriteTokens += c.report.CacheWriteTokens;
    EXPECT_TRUE(r.Priced);
    EXPECT_EQ(r.RealTokenCounts, c.realCounts);
    // Usage holds this request's own cost, while the two figures below are running sums. Turn and
    // session sums agree because nothing begins a new turn between the rows.
    EXPECT_NEAR(r.Usage.CostUSD, c.cost, 1e-12);
    EXPECT_EQ(r.Usage.InputTokens, c.report.InputTokens);
    EXPECT_EQ(r.Usage.CacheWriteTokens, c.report.CacheWriteTokens);
    EXPECT_NEAR(r.TurnCostUSD, sum, 1e-9);
    EXPECT_NEAR(r.SessionCostUSD, sum, 1e-9);
    EXPECT_EQ(r.SessionTurns, n);
    EXPECT_EQ(r.SessionTokens.InputTokens, tokens.InputTokens);
    EXPECT_EQ(r.SessionTokens.CacheReadTokens, tokens.CacheReadTokens);
    // The session totals' own cost is not advanced per inference.
    EXPECT_EQ(r.SessionTokens.CostUSD, 7.5);
    EXPECT_EQ(totals.lastModelID, c.report.ModelID);
    EXPECT_EQ(totals.lastProviderBaseURL, c.report.ProviderBaseURL);
  }
  EXPECT_EQ(totals.costTurns, n);
  // The cache and cost-only rows have no output tokens, so five of the seven rows contribute.
  EXPECT_EQ(totals.interactionOutput, 10u + 500 + 1000000 + 100 + 20000);
}

TEST(CostTest, ReportsWithoutCountsWarnOnceAndAreNotPriced) {
  LogCapture capture;
  constexpr std::string_view kWarning = "provider not reporting token counts";
  CostTotals totals;
  // The second report has no model id, which checks that the earlier "local-model" is kept. The
  // warning count should read 0, 0, 1, 1 over the four reports.
  for (int i = 1; i <= 4; ++i) {
    auto r = ApplyInferenceCost(totals, Report("", i == 2 ? "" : "local-model", 0, 7), nullptr, "",
                                {}, {});
    EXPECT_FALSE(r.Priced);
    EXPECT_EQ(capture.Sink().Count(kWarning), i >= 3 ? 1u : 0u) << "report " << i;
  }
  // No report was priced, yet the output tokens still add up to 4 * 7 = 28.
  EXPECT_EQ(totals.costTurns, 0);
  EXPECT_EQ(totals.sessionCostUSD, 0);
  EXPECT_EQ(totals.lastModelID, "local-model");
  EXPECT_EQ(totals.interactionOutput, 28u);
  EXPECT_EQ(capture.Sink().Count("model=local-model"), 1u);

  // A report with counts starts the run of missing ones afresh.
  ApplyInferenceCost(totals, Report(kAnthropicURL, "claude-sonnet-4", 10, 1), nullptr, "", {}, {});
  EXPECT_EQ(totals.noRealTokenCount, 0);
}

TEST(CostTest, SessionTokenTotalsSaturate) {
  CostTotals totals;
  // Five below the maximum, so adding 100 would wrap to a small number; the total must stop at the
  // maximum instead. The input total is added separately and shows its plain 10.
  totals.sessionTokens.CacheReadTokens = std::numeric_limits<uint32_t>::max() - 5;
  auto r = ApplyInferenceCost(totals, Report(kAnthropicURL, "claude-sonnet-4", 10, 1, 100), nullptr,
                              "", {}, {});
  EXPECT_EQ(r.SessionTokens.CacheReadTokens, std::numeric_limits<uint32_t>::max());
  EXPECT_EQ(r.SessionTokens.InputTokens, 10u);
}

TEST(CostTest, TurnUsageJson) {
  // Six different values, so two swapped fields would show up in the text. The text also fixes the
  // key order.
  TurnUsage u{1, 2, 3, 4, 5, 0.25};
  std::string text = base::Marshal(base::ToJson(u));
  EXPECT_EQ(text, R"({"ReasoningTokens":1,"InputTokens":2,"OutputTokens":3,"CacheReadTokens":4,)"
                  R"("CacheWriteTokens":5,"CostUSD":0.25})");
  TurnUsage back;
  ASSERT_TRUE(base::Unmarshal(text, back));
  EXPECT_EQ(back, u);
  // Zero fields are written out, not omitted.
  EXPECT_EQ(base::Marshal(base::ToJson(TurnUsage{})),
            R"({"ReasoningTokens":0,"InputTokens":0,"OutputTokens":0,"CacheReadTokens":0,)"
            R"("CacheWriteTokens":0,"CostUSD":0})");
}

TEST(CostTest, FormatCost) {
  EXPECT_EQ(FormatCost(0), "$0.00");
  EXPECT_EQ(FormatCost(0.004), "$0.00");
  // The double nearest to 0.005 lies slightly above it, so it passes the half-cent test and rounds
  // up to a cent.
  EXPECT_EQ(FormatCost(0.005), "$0.01");
  EXPECT_EQ(FormatCost(1.234), "$1.23");
  EXPECT_EQ(FormatCost(-3), "$0.00");
}

TEST(CostTest, BreakdownReport) {
  EXPECT_EQ(CostBreakdownReport(CostTotals{}, nullptr), CostBreakdown{});

  // The clock is never advanced, so both requests happen at the same moment for the tracker.
  base::FakeClock clock;
  CacheTracker tracker(clock);
  CostTotals totals;
  // Two identical requests: the second reads 40000 tokens from the cache.
  ApplyInferenceCost(totals, Report(kAnthropicURL, "claude-sonnet-4", 50000, 100, 0, 50000),
                     &tracker, "sys", {}, {});
  // The server cost of 0.05 replaces the table price for this request's charge, but its tokens
  // still enter the breakdown.
  ApplyInferenceCost(totals,
                     Report(kAnthropicURL, "claude-sonnet-4", 50000, 200, 40000, 0, 0.05, 30),
                     &tracker, "sys", {}, {});
  CostBreakdown b = CostBreakdownReport(totals, &tracker);
  EXPECT_EQ(b.ModelID, "claude-sonnet-4");
  EXPECT_EQ(b.Turns, 2);
  EXPECT_EQ(b.InputTokens, 100000u);
  EXPECT_EQ(b.OutputTokens, 300u);
  EXPECT_EQ(b.CacheReadTokens, 40000u);
  EXPECT_EQ(b.CacheWriteTokens, 50000u);
  EXPECT_EQ(b.ReasoningTokens, 30u);
  // The table price covers both requests here, giving 0.30 for input, although the second was
  // charged 0.05 in all. The parts therefore sum to 0.504 and the total charged is 0.389.
  EXPECT_DOUBLE_EQ(b.InputCostUSD, 100000 * 3.0 / 1000000);
  EXPECT_DOUBLE_EQ(b.OutputCostUSD, 300 * 15.0 / 1000000);
  EXPECT_DOUBLE_EQ(b.CacheReadCost, 40000 * 0.3 / 1000000);
  EXPECT_DOUBLE_EQ(b.CacheWriteCost, 50000 * 3.75 / 1000000);
  // What was charged: the first computed, the second as the service reported.
  EXPECT_NEAR(b.TotalCostUSD, 0.15 + 0.0015 + 0.1875 + 0.05, 1e-12);
  // The first request has nothing to read and counts as a miss, but not as an unexpected break;
  // the second is the hit.
  EXPECT_EQ(b.CacheHits, 1);
  EXPECT_EQ(b.CacheMisses, 1);
  EXPECT_EQ(b.UnexpectedBreaks, 0);
  // Savings are the gap between the input and cache-read prices: 40000 tokens at 2.70 per million
  // is 0.108.
  EXPECT_NEAR(b.CacheSavingsUSD, 40000 * (3 - 0.3) / 1000000, 1e-12);
}

// The breakdown says when the model's price is not known, unless the server named a cost.
TEST(CostTest, BreakdownOfAnUnlistedModelHasNoPrice) {
  struct Case {
    const char* name;
    provider::InferenceEvent report;
    bool known;
  };
  const std::vector<Case> cases = {
      {"unlisted", Report("http://127.0.0.1:8080/v1", "fake-model", 100000, 20000), false},
      {"unlisted with a server cost",
       Report("http://127.0.0.1:8080/v1", "fake-model", 100000, 20000, 0, 0, 0.01), true},
      {"listed", Report(kAnthropicURL, "claude-sonnet-4", 1000, 10), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each row: a server cost left in the session total would make the next model's
    // price count as known.
    CostTotals totals;
    ApplyInferenceCost(totals, c.report, nullptr, "sys", {}, {});
    CostBreakdown b = CostBreakdownReport(totals, nullptr);
    EXPECT_EQ(b.PriceKnown, c.known);
    // An unknown price must show as zero cost, not as a fallback figure.
    if (!c.known) {
      EXPECT_EQ(b.TotalCostUSD, 0);
      EXPECT_EQ(b.InputCostUSD + b.OutputCostUSD, 0);
    }
  }
  EXPECT_FALSE(PriceKnownFor("", "fake-model"));
  EXPECT_EQ(PricingForModel("fake-model"), provider::ModelPricing{});
}

TEST(CostTest, ResponseMetricsMeasureTheInteraction) {
  base::FakeClock clock;
  CostTotals totals;
  // With no interaction begun, both the token count and the duration stay at zero.
  EXPECT_EQ(ResponseMetricsFor(totals, clock.Now()), provider::ResponseMetrics{});

  EnsureInteraction(totals, clock.Now());
  ApplyInferenceCost(totals, Report(kAnthropicURL, "claude-sonnet-4", 10, 40), nullptr, "", {}, {});
  clock.Advance(1500ms);
  // A later turn of the same interaction keeps its start.
  EnsureInteraction(totals, clock.Now());
  // This report has no input tokens and is not priced, but its 2 output tokens still join the 40
  // from before.
  ApplyInferenceCost(totals, Report("", "", 0, 2), nullptr, "", {}, {});
  // The elapsed time is 1500 + 250.9 = 1750.9 ms, so the expected 1750 also checks that the
  // fraction is dropped.
  clock.Advance(250ms + 900us);
  provider::ResponseMetrics m = ResponseMetricsFor(totals, clock.Now());
  EXPECT_EQ(m.Tokens, 42u);
  EXPECT_EQ(m.DurationMs, 1750);

  // A new user message starts a new measurement.
  BeginInteraction(totals, clock.Now());
  // Read at the moment of the restart, so no time has passed and the earlier 42 tokens are gone.
  EXPECT_EQ(ResponseMetricsFor(totals, clock.Now()), provider::ResponseMetrics{});
}

}  // namespace
}  // namespace lumect::agent
