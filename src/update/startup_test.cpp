#include "update/startup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/context.h"
#include "base/file.h"
#include "base/process.h"
#include "config/load.h"
#include "tests/support/temp_home.h"

namespace lumect::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

base::Time at(std::chrono::hours h) {
  return base::Time::InUTC(
      base::Time::TimePoint(std::chrono::sys_days(std::chrono::year(2026) / 1 / 1)) + h);
}

Release release(std::string tag) {
  Release r;
  r.TagName = std::move(tag);
  return r;
}

class PlanTest : public ::testing::Test {
 protected:
  PlanTest() : dir_(home_.Root() + "/state/lumect") {}

  // A plan at the given hour whose check finds next_ (or fails when fail_ is set).
  PlanOutcome plan(std::chrono::hours now, std::string_view version = "1.2.0",
                   bool desktop = false) {
    PlanDeps deps;
    deps.now = [now] { return at(now); };
    deps.jitter = [] { return std::chrono::nanoseconds(6h); };
    deps.check = [this](const base::Context&) -> base::Result<std::optional<Release>> {
      ++checks_;
      if (fail_) return base::Failf("network is down");
      return next_;
    };
    return PlanStartup(dir_, version, desktop, deps);
  }
  // The tag offered by a plan at the hour, after running its refresh when it has one.
  std::string offered(std::chrono::hours now, std::string_view version = "1.2.0",
                      bool desktop = false) {
    auto out = plan(now, version, desktop);
    EXPECT_FALSE(out.Err) << out.Err->Text();
    std::string tag = out.Plan.Result ? out.Plan.Result->LatestTag : "none";
    if (!out.Plan.Refresh) return tag;
    auto fresh = out.Plan.Refresh(base::Context::Background());
    if (!fresh) return tag + " / refresh failed";
    return tag + " / " + (*fresh ? (*fresh)->LatestTag : "none");
  }
  StartupCache cache(bool desktop = false) {
    StartupCache c;
    auto data = base::ReadFile(dir_ + "/" + StartupCacheName(desktop));
    EXPECT_TRUE(data && base::Unmarshal(*data, c));
    return c;
  }
  void writeCache(const StartupCache& c) {
    ASSERT_TRUE(base::MkdirAll(dir_));
    ASSERT_TRUE(
        base::WriteFile(dir_ + "/" + StartupCacheName(false), base::Marshal(base::ToJson(c))));
  }

  testsupport::TempHome home_;
  std::string dir_;
  std::optional<Release> next_;
  bool fail_ = false;
  int checks_ = 0;
};

TEST_F(PlanTest, ClaimsRefreshesAndOffersFromTheCache) {
  next_ = release("v1.3.0");
  // No cache: the first start claims a check and its refresh finds the release.
  EXPECT_EQ(offered(0h), "none / v1.3.0");
  StartupCache c = cache();
  EXPECT_EQ(c.Current, "1.2.0");
  EXPECT_EQ(c.CheckedAt, at(0h));
  EXPECT_EQ(c.NextCheck, at(18h));
  ASSERT_TRUE(c.Release);
  EXPECT_EQ(c.Release->TagName, "v1.3.0");
  auto text = base::ReadFile(dir_ + "/" + StartupCacheName(false));
  EXPECT_EQ(text->find('\n'), std::string::npos);  // no indentation
  EXPECT_TRUE(fs::exists(dir_ + "/" + StartupCacheName(false) + ".lock"));
  EXPECT_EQ(fs::status(dir_).permissions() & fs::perms::all, fs::perms::owner_all);

  // Within the intervals the cached release is offered at once, with no check.
  EXPECT_EQ(offered(11h), "v1.3.0");
  EXPECT_EQ(offered(17h), "v1.3.0");
  EXPECT_EQ(checks_, 1);
  // An update of the program itself: the release found for the old version is not offered.
  EXPECT_EQ(offered(13h, "1.3.0"), "none");
  // Due again: the cached offer comes with a refresh that finds nothing newer.
  next_.reset();
  EXPECT_EQ(offered(19h), "v1.3.0 / none");
  EXPECT_FALSE(cache().Release);
}

TEST_F(PlanTest, WhenACheckIsDue) {
  struct Case {
    std::chrono::hours checkedAgo;
    std::chrono::hours nextIn;
    bool due;
  } cases[] = {{13h, 20h, false}, {13h, 72h, true},
               {11h, -1h, false}, {-5h, -1h, false},  // a checked_at in the future counts as recent
               {13h, -1h, true},  {13h, 48h, false}};
  for (const auto& c : cases) {
    StartupCache sc;
    sc.Current = "1.2.0";
    sc.CheckedAt = at(100h - c.checkedAgo);
    sc.NextCheck = at(100h + c.nextIn);
    writeCache(sc);
    EXPECT_EQ(static_cast<bool>(plan(100h).Plan.Refresh), c.due)
        << c.checkedAgo.count() << "h ago, next in " << c.nextIn.count() << "h";
  }
  // An unparsable cache counts as empty.
  ASSERT_TRUE(base::WriteFile(dir_ + "/" + StartupCacheName(false), "{not json"));
  EXPECT_TRUE(plan(0h).Plan.Refresh);
}

TEST_F(PlanTest, AFailedCheckKeepsTheClaimAndTheCachedOffer) {
  next_ = release("v1.3.0");
  EXPECT_EQ(offered(0h), "none / v1.3.0");
  fail_ = true;
  EXPECT_EQ(offered(20h), "v1.3.0 / refresh failed");
  StartupCache c = cache();
  EXPECT_EQ(c.CheckedAt, at(20h));
  ASSERT_TRUE(c.Release);
  EXPECT_EQ(offered(21h), "v1.3.0");
}

TEST_F(PlanTest, DecisionsShapeLaterOffers) {
  next_ = release("v1.3.0");
  EXPECT_EQ(offered(0h), "none / v1.3.0");

  ASSERT_TRUE(SaveUpdateDecision(dir_, "1.2.0", release("v1.3.0"), "no"));
  EXPECT_EQ(offered(1h), "none");
  EXPECT_EQ(offered(1h, "1.2.0", true), "none / none");  // the desktop kind honours it too
  // "later" wins over the ignored tag, for the version that was running.
  ASSERT_TRUE(SaveUpdateDecision(dir_, "1.2.0", release("v1.3.0"), "later"));
  EXPECT_EQ(offered(2h), "v1.3.0");
  EXPECT_EQ(offered(2h, "1.2.5"), "none");
  EXPECT_EQ(offered(2h, "1.2.0", true), "none");  // the desktop kind ignores deferrals
  // "yes" clears the deferral and keeps the ignored tag.
  ASSERT_TRUE(SaveUpdateDecision(dir_, "1.2.0", release("v1.3.0"), "yes"));
  EXPECT_EQ(offered(3h), "none");
  // A later check that finds a newer release offers it.
  next_ = release("v1.4.0");
  EXPECT_EQ(offered(30h), "none / v1.4.0");
  EXPECT_EQ(offered(31h), "v1.4.0");

  auto before = base::ReadFile(dir_ + "/update_check.json");
  ASSERT_TRUE(before);
  EXPECT_NE(before->find("\"ignored_tag\":\"v1.3.0\""), std::string::npos);
  EXPECT_NE(before->find("\"current_commit_time\":\"0001-01-01T00:00:00Z\""), std::string::npos);
  ASSERT_TRUE(SaveUpdateDecision(dir_, "1.2.0", release("v1.4.0"), "never"));
  EXPECT_EQ(base::ReadFile(dir_ + "/update_check.json").value_or(""), *before);
  auto cfg = config::Load();
  ASSERT_TRUE(cfg);
  EXPECT_FALSE(cfg->UpdatesEnabled());
}

TEST_F(PlanTest, StartupCheckOfTheTerminalProgram) {
  EXPECT_FALSE(TerminalStartupCheck("1.2.0", "lmdev"));
  // No cache yet: a check is due. (Its refresh is not run here: it would reach the network.)
  auto first = TerminalStartupCheck("1.2.0", "lumect");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->Async);
  EXPECT_FALSE(first->Outcome.Err);
  EXPECT_TRUE(first->Outcome.Plan.Refresh);
  EXPECT_TRUE(fs::exists(dir_ + "/" + StartupCacheName(false)));
  ASSERT_TRUE(config::SetUpdatePreferences(true, false));
  auto second = TerminalStartupCheck("1.2.0", "lumect");
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->Async);
  EXPECT_FALSE(second->Outcome.Plan.Refresh);  // just claimed
  ASSERT_TRUE(config::SetUpdatesEnabled(false));
  EXPECT_FALSE(TerminalStartupCheck("1.2.0", "lumect"));
}

// Run as a child of the next test: one plan, its outcome on standard output.
TEST(PlanChild, PlanOnce) {
  const char* dir = std::getenv("LUMECT_TEST_PLAN_DIR");
  if (dir == nullptr) GTEST_SKIP() << "run by TwoProcessesClaimOnce";
  PlanDeps deps;
  deps.check = [](const base::Context&) -> base::Result<std::optional<Release>> {
    return std::optional<Release>();
  };
  auto out = PlanStartup(dir, "1.2.0", false, deps);
  std::printf("\nPLAN:%s\n", out.Plan.Refresh ? "refresh" : out.Err ? "error" : "none");
}

TEST_F(PlanTest, TwoProcessesClaimOnce) {
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string outputs[2];
  std::thread runs[2];
  for (int i = 0; i < 2; ++i) {
    runs[i] = std::thread([&, i] {
      base::Command cmd;
      cmd.argv = {self, "--gtest_filter=PlanChild.PlanOnce"};
      cmd.Setenv("LUMECT_TEST_PLAN_DIR", dir_);
      auto r = base::Output(base::Context::Background(), cmd);
      if (r) outputs[i] = r->stdOut;
    });
  }
  for (auto& t : runs) t.join();
  int refreshes = 0;
  for (const auto& o : outputs) {
    bool refresh = o.find("PLAN:refresh") != std::string::npos;
    EXPECT_TRUE(refresh || o.find("PLAN:none") != std::string::npos) << o;
    refreshes += refresh;
  }
  EXPECT_EQ(refreshes, 1);
}

}  // namespace
}  // namespace lumect::update
