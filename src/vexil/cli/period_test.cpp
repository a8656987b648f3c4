/*
 * Checks the duration text and the three period tables by comparing printed text, mostly to the
 * exact character. The rows are built by hand, so the tests need no history file. The totals rows
 * get the closest look, because they are computed by the printer while the other rows show stored
 * figures.
 */
#include "vexil/cli/period.h"

#include <gtest/gtest.h>

#include <sstream>

namespace vexil::cli {
namespace {

TEST(PeriodTest, FormatDuration) {
  // Values on both sides of each change of unit: 999 and 1000 ms, 59900 and 60000 ms. The last one
  // shows that minutes are not turned into hours.
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0ms"},       {850, "850ms"},  {999, "999ms"},   {1000, "1.0s"},     {12345, "12.3s"},
      {59900, "59.9s"}, {60000, "1m0s"}, {125000, "2m5s"}, {3725000, "62m5s"},
  };
  for (const auto& [ms, want] : cases) EXPECT_EQ(FormatDuration(ms), want) << ms;
}

// The element type picks the overload under test, so one helper serves the three kinds of table.
template <typename S>
std::string Print(const std::vector<S>& rows) {
  std::ostringstream out;
  PrintPeriodTable(out, rows);
  return out.str();
}

// An empty list gives a single line, without heading, rules or totals row.
TEST(PeriodTest, EmptyLists) {
  EXPECT_EQ(Print(std::vector<core::DayStats>{}), "No daily data available.\n");
  EXPECT_EQ(Print(std::vector<core::WeekStats>{}), "No weekly data available.\n");
  EXPECT_EQ(Print(std::vector<core::MonthStats>{}), "No monthly data available.\n");
}

// The totals row works from the sums: the percentage of the summed tokens, the summed time over
// the summed commands.
TEST(PeriodTest, DayTableTotalsFromSums) {
  // After the date come commands, input, output, saved, percentage, total time and average time.
  // The totals are 50 / 1000 = 5.0% and 1500 ms / 4 commands = 375 ms; averaging the rows would
  // give 25.0% and 650 ms.
  std::vector<core::DayStats> days = {
      {"2026-03-04", 1, 100, 50, 50, 50.0, 1200, 1200},
      {"2026-03-05", 3, 900, 900, 0, 0.0, 300, 100},
  };
  EXPECT_EQ(Print(days),
            "\nD Daily Breakdown (2 dailys)\n" + std::string() +
                "══════════════════════════════════════════════════════════════════════════\n"
                "Date            Cmds      Input     Output      Saved   Save%     Time\n"
                "──────────────────────────────────────────────────────────────────────────\n"
                "2026-03-04         1        100         50         50   50.0%     1.2s\n"
                "2026-03-05         3        900        900          0    0.0%    100ms\n"
                "──────────────────────────────────────────────────────────────────────────\n"
                "TOTAL              4       1.0K        950         50    5.0%    375ms\n\n");
}

TEST(PeriodTest, WeekAndMonthTables) {
  // Saved 1501400 of 1502010 is 99.96%, which one decimal shows as 100.0%, just like the 99.99 of
  // the third row. The time is 74005 ms / 4 = 18501 ms, printed as 18.5s.
  std::vector<core::WeekStats> weeks = {
      {"2026-03-01", "2026-03-07", 2, 2000, 500, 1500, 75.0, 4000, 2000},
      {"2026-03-08", "2026-03-14", 1, 10, 10, 0, 0.0, 70000, 70000},
      {"2026-03-15", "2026-03-21", 1, 1500000, 100, 1499900, 99.99, 5, 5},
  };
  // The arrow is three bytes in UTF-8 but one column on screen, so the counts line up only when
  // the period is padded by characters rather than bytes.
  EXPECT_EQ(
      Print(weeks),
      "\nW Weekly Breakdown (3 weeklys)\n" + std::string() +
          "══════════════════════════════════════════════════════════════════════════════════\n"
          "Week                      Cmds      Input     Output      Saved   Save%     Time\n"
          "──────────────────────────────────────────────────────────────────────────────────\n"
          "03-01 → 03-07                2       2.0K        500       1.5K   75.0%     2.0s\n"
          "03-08 → 03-14                1         10         10          0    0.0%    1m10s\n"
          "03-15 → 03-21                1       1.5M        100       1.5M  100.0%      5ms\n"
          "──────────────────────────────────────────────────────────────────────────────────\n"
          "TOTAL                        4       1.5M        610       1.5M  100.0%    18.5s\n\n");

  // With a single month the totals row has to repeat the figures of that row: 12340 ms / 10
  // commands is the stored average of 1234 ms.
  std::vector<core::MonthStats> months = {{"2026-03", 10, 5000, 1000, 4000, 80.0, 12340, 1234}};
  const std::string table = Print(months);
  EXPECT_TRUE(table.starts_with("\nM Monthly Breakdown (1 monthlys)\n")) << table;
  EXPECT_NE(table.find("\nMonth         Cmds"), std::string::npos) << table;
  EXPECT_NE(table.find("\n2026-03         10       5.0K       1.0K       4.0K   80.0%     1.2s\n"),
            std::string::npos)
      << table;
  // The two line ends check that the totals row is the last one and is followed by an empty line.
  EXPECT_NE(
      table.find("\nTOTAL           10       5.0K       1.0K       4.0K   80.0%     1.2s\n\n"),
      std::string::npos)
      << table;
}

}  // namespace
}  // namespace vexil::cli
