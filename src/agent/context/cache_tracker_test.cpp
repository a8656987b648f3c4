#include "agent/context/cache_tracker.h"

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/digest.h"

namespace lumect::agent {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kURL = "https://api.anthropic.com/v1";
constexpr std::string_view kModel = "claude-sonnet-4";  // 3 in, 0.3 cache read, 3.75 cache write

provider::InferenceEvent Report(uint32_t in, uint32_t cacheRead, uint32_t cacheWrite = 0,
                                std::string_view model = kModel, std::string_view url = kURL) {
  provider::InferenceEvent e;
  e.ProviderBaseURL = std::string(url);
  e.ModelID = std::string(model);
  e.InputTokens = in;
  e.CacheReadTokens = cacheRead;
  e.CacheWriteTokens = cacheWrite;
  return e;
}

provider::ToolDef Def(std::string name, std::string description = "") {
  provider::ToolDef d;
  d.Name = std::move(name);
  d.Description = std::move(description);
  return d;
}

TEST(CacheTrackerTest, FingerprintCoversPromptAndToolNamesOnly) {
  uint64_t base = FingerprintPrompt("sys", {Def("read_file", "reads"), Def("edit_file")});
  std::string bytes = std::string("sys") + "edit_file" + '\0' + "read_file" + '\0';
  EXPECT_EQ(base, base::Fnv1a64(bytes));
  EXPECT_EQ(base, FingerprintPrompt("sys", {Def("edit_file"), Def("read_file", "other")}));
  EXPECT_NE(base, FingerprintPrompt("sys2", {Def("read_file"), Def("edit_file")}));
  EXPECT_NE(base, FingerprintPrompt("sys", {Def("read_file"), Def("edit")}));
  // The zero byte keeps names apart: ["ab"] is not ["a", "b"].
  EXPECT_NE(FingerprintPrompt("", {Def("ab")}), FingerprintPrompt("", {Def("a"), Def("b")}));
}

// Two rounds: a warm-up request, a gap, then the request under test.
TEST(CacheTrackerTest, MissNotice) {
  const uint64_t fp = 42;
  struct Case {
    const char* name;
    provider::InferenceEvent first;
    std::chrono::nanoseconds gap;
    provider::InferenceEvent second;
    config::CacheMissConfig cfg;
    std::optional<std::string> notice;
    bool unexpectedBreak = true;
    uint64_t secondFingerprint = fp;
  };
  config::CacheMissConfig noActivity;
  noActivity.RequireCacheActivity = false;
  config::CacheMissConfig noSwitch;
  noSwitch.NotifyOnModelSwitch = false;
  config::CacheMissConfig lowNotice;  // only the noise floor decides
  lowNotice.NoticeTokens = 1000;

  const std::vector<Case> cases = {
      {"idle",
       Report(50000, 40000),
       7min,
       Report(50000, 4800),
       {},
       "Cache miss after 7m idle: 45.2k tokens re-processed as input (~$0.12)."},
      {"busy, full miss", Report(100000, 90000), 2min, Report(100000, 0), {}, std::nullopt},
      {"model switch",
       Report(50000, 40000),
       1min,
       Report(50000, 0, 0, "claude-opus-4"),
       {},
       "Cache miss after model switch: 50.0k tokens re-processed as input (~$0.68)."},
      {"model switch while idle",
       Report(50000, 40000),
       20min,
       Report(50000, 0, 0, kModel, "https://proxy.example/v1"),
       {},
       "Cache miss after model switch: 50.0k tokens re-processed as input (~$0.14)."},
      {"switch notice off", Report(50000, 40000), 1min, Report(50000, 0, 0, "claude-opus-4"),
       noSwitch, std::nullopt},
      {"long idle",
       Report(50000, 40000),
       90min,
       Report(50000, 0),
       {},
       "Cache miss after idle: 50.0k tokens re-processed as input (~$0.14)."},
      {"idle exactly the threshold",
       Report(50000, 40000),
       5min,
       Report(50000, 0),
       {},
       "Cache miss after 5m idle: 50.0k tokens re-processed as input (~$0.14)."},
      {"at the noise floor", Report(10000, 9000), 10min, Report(10000, 10000 - 1024), lowNotice,
       std::nullopt},
      {"above the noise floor", Report(10000, 9000), 10min, Report(10000, 10000 - 1025), lowNotice,
       "Cache miss after 10m idle: 1.0k tokens re-processed as input."},
      {"exactly the notice tokens",
       Report(30000, 20000),
       10min,
       Report(30000, 10000),
       {},
       "Cache miss after 10m idle: 20.0k tokens re-processed as input (~$0.05)."},
      {"below notice tokens and cost",
       Report(30000, 20000),
       10min,
       Report(30000, 10001),
       {},
       std::nullopt},
      {"never any cache activity", Report(50000, 0), 10min, Report(50000, 0), {}, std::nullopt},
      {"activity not required", Report(50000, 0), 10min, Report(50000, 0), noActivity,
       "Cache miss after 10m idle: 50.0k tokens re-processed as input (~$0.14)."},
      // The smaller input of the two counts, so a shorter request misses less.
      {"shorter request",
       Report(80000, 70000),
       10min,
       Report(30000, 0),
       {},
       "Cache miss after 10m idle: 30.0k tokens re-processed as input (~$0.08)."},
      // Cache reads beyond the smaller input are no miss (and no wrap-around).
      {"read more than before", Report(1000, 900), 10min, Report(5000, 4000), noActivity,
       std::nullopt, false},
      {"prompt changed",
       Report(50000, 40000),
       10min,
       Report(50000, 0),
       {},
       std::nullopt,
       false,
       fp + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock;
    CacheTracker tracker(clock);
    EXPECT_FALSE(tracker.Record(fp, &c.first, c.cfg));
    clock.Advance(c.gap);
    auto miss = tracker.Record(c.secondFingerprint, &c.second, c.cfg);
    ASSERT_EQ(miss.has_value(), c.notice.has_value());
    if (miss) {
      EXPECT_EQ(miss->Notice(), *c.notice);
    }
    auto rounds = tracker.Rounds();
    ASSERT_EQ(rounds.size(), 2u);
    EXPECT_EQ(rounds[1].UnexpectedBreak, c.unexpectedBreak && c.second.CacheReadTokens == 0);
  }
}

TEST(CacheTrackerTest, NoReportOrNoPredecessorGivesNothing) {
  base::FakeClock clock;
  CacheTracker tracker(clock);
  EXPECT_FALSE(tracker.Record(1, nullptr));
  EXPECT_TRUE(tracker.Rounds().empty());

  auto warm = Report(50000, 40000);
  auto cold = Report(50000, 0);
  tracker.Record(1, &warm);
  tracker.ResetBaseline();
  clock.Advance(30min);
  // After a reset the round has no predecessor: no notice, no expected hit, no break, and the
  // cache-activity flag starts again.
  EXPECT_FALSE(tracker.Record(1, &cold));
  auto rounds = tracker.Rounds();
  ASSERT_EQ(rounds.size(), 2u);
  EXPECT_FALSE(rounds[1].ExpectedHit);
  EXPECT_FALSE(rounds[1].UnexpectedBreak);
  EXPECT_FALSE(rounds[1].ReportedCache);
  EXPECT_TRUE(rounds[0].ReportedCache);
  EXPECT_EQ(rounds[1].Timestamp - rounds[0].Timestamp, 30min);
}

TEST(CacheTrackerTest, Stats) {
  base::FakeClock clock;
  CacheTracker tracker(clock);
  for (auto r :
       {Report(50000, 0, 50000), Report(50000, 40000), Report(50000, 0), Report(50000, 10000)}) {
    tracker.Record(7, &r);
  }
  CacheStats s = tracker.Stats(kModel);
  EXPECT_EQ(s.TotalRounds, 4);
  EXPECT_EQ(s.CacheHits, 2);
  EXPECT_EQ(s.CacheMisses, 2);
  EXPECT_EQ(s.UnexpectedBreaks, 1);
  EXPECT_NEAR(s.EstimatedSavings, 50000 * (3 - 0.3) / 1000000, 1e-12);
  // The savings use the prices of the model asked about; one without a known price saves
  // nothing that could be named.
  EXPECT_EQ(tracker.Stats("").EstimatedSavings, 0);
  EXPECT_EQ(CacheTracker(clock).Stats(kModel), CacheStats{});
}

TEST(CacheTrackerTest, TokenText) {
  EXPECT_EQ(formatCacheMissTokens(999), "999");
  EXPECT_EQ(formatCacheMissTokens(1000), "1.0k");
  EXPECT_EQ(formatCacheMissTokens(1500), "1.5k");
  EXPECT_EQ(formatCacheMissTokens(2500000), "2.5m");
  CacheMiss cheap{
      .MissedTokens = 999, .EstimatedCostUSD = 0.0099, .Idle = 6min, .IdleThreshold = 5min};
  EXPECT_EQ(cheap.Notice(), "Cache miss after 6m idle: 999 tokens re-processed as input.");
}

TEST(CacheTrackerTest, PromptCacheKey) {
  std::string fallback;
  EXPECT_EQ(PromptCacheKeyFor("abc", fallback),
            "lumect-ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(fallback.empty());

  std::string key = PromptCacheKeyFor("", fallback);
  ASSERT_EQ(key.size(), 7u + 26u);
  EXPECT_EQ(key.substr(0, 7), "lumect-");
  for (char c : key.substr(7)) {
    EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7')) << key;
  }
  EXPECT_EQ(PromptCacheKeyFor("", fallback), key);
  std::string other;
  EXPECT_NE(PromptCacheKeyFor("", other), key);
}

}  // namespace
}  // namespace lumect::agent
