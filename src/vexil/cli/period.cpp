/*
 * Prints the period tables through one template shared by day, week and month records. The small
 * overloads at the top supply what differs between the kinds, picked at compile time by the record
 * type, so another kind needs an overload in each of those sets. Row formats data rows and the
 * totals row alike, which keeps their columns aligned. Totals are built from the sums of the rows,
 * not from their percentages or averages.
 */
#include "vexil/cli/period.h"

#include <fmt/format.h>

#include <ostream>

#include "base/strings.h"
#include "vexil/cli/color.h"
#include "vexil/core/utils.h"

namespace vexil::cli {
namespace {

// The accessors the printer needs of a period record; the three kinds differ only here.
std::string_view PeriodLabel(const core::DayStats&) {
  return "Daily";
}
std::string_view PeriodLabel(const core::WeekStats&) {
  return "Weekly";
}
std::string_view PeriodLabel(const core::MonthStats&) {
  return "Monthly";
}
std::string_view PeriodIcon(const core::DayStats&) {
  return "D";
}
std::string_view PeriodIcon(const core::WeekStats&) {
  return "W";
}
std::string_view PeriodIcon(const core::MonthStats&) {
  return "M";
}
size_t PeriodWidth(const core::DayStats&) {
  return 12;
}
size_t PeriodWidth(const core::WeekStats&) {
  return 22;
}
size_t PeriodWidth(const core::MonthStats&) {
  return 10;
}
// Length of the rules. The columns after the period take 58 characters, so a day row is 12 + 58 =
// 70 wide under a rule of 74, and a week row 22 + 58 = 80 under 82.
size_t SeparatorWidth(const core::DayStats&) {
  return 74;
}
size_t SeparatorWidth(const core::WeekStats&) {
  return 82;
}
size_t SeparatorWidth(const core::MonthStats&) {
  return 74;
}
std::string Period(const core::DayStats& s) {
  return s.Date;
}
std::string Period(const core::MonthStats& s) {
  return s.Month;
}
std::string Period(const core::WeekStats& s) {
  // Drops the year and its dash, "2026-03-01" becoming "03-01"; a text under six characters is
  // kept whole, which also keeps substr within range.
  auto shortDate = [](const std::string& d) { return d.size() >= 6 ? d.substr(5) : d; };
  return fmt::format("{} \u2192 {}", shortDate(s.WeekStart), shortDate(s.WeekEnd));
}

void Row(std::ostream& out, size_t width, std::string_view period, int64_t cmds, int64_t in,
         int64_t outTokens, int64_t saved, double pct, uint64_t avgMs) {
  // The percentage takes six places plus its sign, matching the seven of the "Save%" heading. A
  // changed width here has to be changed in the heading of PrintTable too.
  out << PadRight(period, width)
      << fmt::format(" {:>7} {:>10} {:>10} {:>10} {:>6.1f}% {:>8}\n", cmds, core::FormatTokens(in),
                     core::FormatTokens(outTokens), core::FormatTokens(saved), pct,
                     FormatDuration(avgMs));
}

template <typename S>
void PrintTable(std::ostream& out, const std::vector<S>& rows) {
  // An empty record that serves to select the overloads, so the label is known even when there are
  // no rows.
  const S probe{};
  const std::string label(PeriodLabel(probe));
  const std::string lower = lumect::base::AsciiLower(label);
  if (rows.empty()) {
    out << fmt::format("No {} data available.\n", lower);
    return;
  }
  const size_t width = PeriodWidth(probe);
  const size_t sep = SeparatorWidth(probe);
  out << fmt::format("\n{} {} Breakdown ({} {}s)\n", PeriodIcon(probe), label, rows.size(), lower);
  out << Repeat("\u2550", sep) << "\n";
  const char* title = label == "Weekly" ? "Week" : label == "Monthly" ? "Month" : "Date";
  out << PadRight(title, width)
      << fmt::format(" {:>7} {:>10} {:>10} {:>10} {:>7} {:>8}\n", "Cmds", "Input", "Output",
                     "Saved", "Save%", "Time");
  out << Repeat("\u2500", sep) << "\n";
  int64_t cmds = 0, in = 0, outTokens = 0, saved = 0;
  uint64_t timeMs = 0;
  for (const S& s : rows) {
    Row(out, width, Period(s), s.Cmds, s.InTokens, s.OutTokens, s.SvdTokens, s.SvPct, s.AvTimeMs);
    cmds += s.Cmds;
    in += s.InTokens;
    outTokens += s.OutTokens;
    saved += s.SvdTokens;
    timeMs += s.TotTimeMs;
  }
  out << Repeat("\u2500", sep) << "\n";
  // Weighted by tokens: rows of 50 saved from 100 and 0 from 900 give 50 / 1000 = 5.0%, not the
  // mean of 50% and 0%. No input gives 0 instead of a division by zero.
  const double pct = in >= 1 ? static_cast<double>(saved) / static_cast<double>(in) * 100.0 : 0;
  // Whole milliseconds, rounded down; the check also keeps a count below one from reaching the
  // unsigned division.
  const uint64_t avg = cmds >= 1 ? timeMs / static_cast<uint64_t>(cmds) : 0;
  Row(out, width, "TOTAL", cmds, in, outTokens, saved, pct, avg);
  out << "\n";
}

}  // namespace

std::string FormatDuration(uint64_t ms) {
  if (ms < 1000) return fmt::format("{}ms", ms);
  if (ms < 60000) return fmt::format("{:.1f}s", static_cast<double>(ms) / 1000.0);
  // Seconds are cut, not rounded, and minutes run past 59 as there is no hour unit: 3725000 ms is
  // 62m5s.
  return fmt::format("{}m{}s", ms / 60000, (ms % 60000) / 1000);
}

// These overloads are the public face of PrintTable, which can therefore stay a private template
// of this file.
void PrintPeriodTable(std::ostream& out, const std::vector<core::DayStats>& rows) {
  PrintTable(out, rows);
}
void PrintPeriodTable(std::ostream& out, const std::vector<core::WeekStats>& rows) {
  PrintTable(out, rows);
}
void PrintPeriodTable(std::ostream& out, const std::vector<core::MonthStats>& rows) {
  PrintTable(out, rows);
}

}  // namespace vexil::cli
