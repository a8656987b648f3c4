/*
 * Runs the tracker against real files in a temporary folder made for each test, with a fake clock
 * that moves only when told to. The tests follow the file through its life: exact text after
 * saving, new keys when the date changes, contents that cannot be parsed, and members or files
 * that are absent. Fixed local times make both the keys and the names of moved files predictable.
 */
#include "agent/context/usage_totals.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "base/file.h"

namespace lumect::agent {
namespace {

class UsageTotalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "usage-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's writable buffer, and
    // tmpl then holds the real folder name.
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    path_ = dir_ + "/state/usage.json";  // the folder does not exist yet
  }
  void TearDown() override {
    // The overload with an error code does not throw, so a failed cleanup does not fail the test.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // A read error comes back as text in angle brackets, so a failed comparison shows the cause.
  std::string Read(const std::string& path) {
    auto text = base::ReadFile(path);
    return text ? *text : "<" + text.error().Text() + ">";
  }

  std::string dir_;
  std::string path_;
};

// A wall time given in local calendar terms, so the keys do not depend on the machine's zone.
base::WallTime Local(int year, int month, int day, int hour, int minute) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  // Lets mktime work out whether daylight saving applies on that date; a fixed value could shift
  // the hour.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

TEST_F(UsageTotalsTest, FileAfterTwoRecordingsIsExact) {
  base::FakeClock clock(Local(2025, 3, 7, 10, 0));
  auto tracker = NewUsageTrackerAt(path_, clock);
  tracker->RecordSession(0.25, 1000, 100);
  tracker->RecordSession(0.5, 2000, 200);

  // Both sessions fall on the same day, so day and month hold the same record. The indentation
  // inside this text must match the record's depth in the file, as the comparison is exact.
  const std::string record = R"({
      "cost_usd": 0.75,
      "input_tokens": 3000,
      "output_tokens": 300,
      "sessions": 2
    })";
  EXPECT_EQ(Read(path_), "{\n  \"daily\": {\n    \"2025-03-07\": " + record +
                             "\n  },\n  \"monthly\": {\n    \"2025-03\": " + record + "\n  }\n}");
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_DOUBLE_EQ(tracker->TodayCost(), 0.75);
  EXPECT_DOUBLE_EQ(tracker->MonthCost(), 0.75);
}

// The first step crosses midnight but stays in January, so only the day's cost returns to 0; the
// second crosses into February and resets the month as well.
TEST_F(UsageTotalsTest, MidnightAndMonthRollover) {
  base::FakeClock clock(Local(2025, 1, 30, 23, 59));
  auto tracker = NewUsageTrackerAt(path_, clock);
  tracker->RecordSession(1, 10, 1);

  clock.Advance(std::chrono::minutes(2));  // 2025-01-31 00:01
  EXPECT_EQ(tracker->TodayCost(), 0);
  EXPECT_EQ(tracker->MonthCost(), 1);
  tracker->RecordSession(2, 20, 2);

  clock.Advance(std::chrono::hours(24));  // 2025-02-01 00:01
  EXPECT_EQ(tracker->MonthCost(), 0);
  tracker->RecordSession(4, 40, 4);

  UsageFile want;
  want.Daily = {
      {"2025-01-30", {1, 10, 1, 1}}, {"2025-01-31", {2, 20, 2, 1}}, {"2025-02-01", {4, 40, 4, 1}}};
  // January adds up the sessions of the 30th and 31st: cost 1 + 2 = 3, in 2 sessions.
  want.Monthly = {{"2025-01", {3, 30, 3, 2}}, {"2025-02", {4, 40, 4, 1}}};
  EXPECT_EQ(tracker->Snapshot(), want);
  // What was written reads back whole.
  EXPECT_EQ(NewUsageTrackerAt(path_, clock)->Snapshot(), want);
}

TEST_F(UsageTotalsTest, UnparsableFileIsMovedAsideNotOverwritten) {
  base::FakeClock clock(Local(2025, 3, 7, 10, 0));
  // The three texts fail at different points: broken JSON, valid JSON that is not an object, and
  // an object whose member has the wrong type.
  for (std::string bad : {"{\"daily\": {\"2025-03-0", "[1, 2]", R"({"daily": 5})"}) {
    // The clock stands still, so a file moved in the previous round would hold the same name and
    // force a suffix.
    std::filesystem::remove_all(dir_ + "/state");
    ASSERT_TRUE(base::MkdirAll(dir_ + "/state"));
    ASSERT_TRUE(base::WriteFile(path_, bad));

    auto tracker = NewUsageTrackerAt(path_, clock);
    const std::string moved = tracker->MovedAsidePath();
    EXPECT_EQ(moved, path_ + ".corrupt-20250307-100000") << bad;
    EXPECT_EQ(Read(moved), bad);
    EXPECT_FALSE(base::FileExists(path_));

    tracker->RecordSession(1, 1, 1);
    EXPECT_EQ(tracker->Snapshot().Daily.size(), 1u);
    EXPECT_EQ(Read(moved), bad);
  }
  // A second bad file in the same second does not take the first one's place.
  ASSERT_TRUE(base::WriteFile(path_, "garbage"));
  // The last round's moved file is still there, so the plain name is taken and .1 comes next.
  auto again = NewUsageTrackerAt(path_, clock);
  EXPECT_EQ(again->MovedAsidePath(), path_ + ".corrupt-20250307-100000.1");
}

TEST_F(UsageTotalsTest, MissingMembersLoadEmpty) {
  base::FakeClock clock(Local(2025, 3, 7, 10, 0));
  ASSERT_TRUE(base::MkdirAll(dir_ + "/state"));
  ASSERT_TRUE(base::WriteFile(
      path_, R"({"daily": {"2025-03-06": {"cost_usd": 2, "sessions": 1}}, "monthly": null})"));
  auto tracker = NewUsageTrackerAt(path_, clock);
  EXPECT_EQ(tracker->MovedAsidePath(), "");
  EXPECT_EQ(tracker->TodayCost(), 0);
  tracker->RecordSession(1, 5, 6);
  auto file = tracker->Snapshot();
  // The token counts were absent from the stored record and load as 0, while the recording on the
  // 7th leaves this day as it was.
  EXPECT_EQ(file.Daily.at("2025-03-06"), (UsageRecord{2, 0, 0, 1}));
  EXPECT_EQ(file.Monthly.at("2025-03"), (UsageRecord{1, 5, 6, 1}));

  // No file at all: starts empty, nothing moved.
  auto fresh = NewUsageTrackerAt(dir_ + "/other/usage.json", clock);
  EXPECT_EQ(fresh->MovedAsidePath(), "");
  EXPECT_EQ(fresh->Snapshot(), UsageFile{});
}

}  // namespace
}  // namespace lumect::agent
