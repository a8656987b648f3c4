/*
 * Reports how many tokens the recorded commands saved, as a terminal summary, period tables, JSON,
 * CSV or a list of parse failures. RunGain parses the flags, opens the tracker and picks one of
 * these forms, handing on the output stream and the project filter. An empty project string stands
 * for the global scope. When the query a report rests on fails, a message goes to err and the
 * status is 1; a failing period or history query just drops its own section.
 */
#include "vexil/cli/gain.h"

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <ostream>

#include "base/json.h"
#include "vexil/cli/color.h"
#include "vexil/cli/period.h"
#include "vexil/core/tracking.h"
#include "vexil/core/utils.h"

namespace vexil::cli {

namespace base = lumect::base;
using core::FormatTokens;

namespace {

// The first n characters (code points) of s, all of it when shorter.
std::string FirstChars(std::string_view s, size_t n) {
  // end stops at the first byte of character n + 1, so a multi-byte character is not split. With
  // "héy" and n = 2, h and the lead byte of é are counted, its second byte is passed over, and y
  // stops the loop at end = 3.
  size_t end = 0;
  for (size_t seen = 0; end < s.size(); ++end) {
    if ((static_cast<unsigned char>(s[end]) & 0xC0) != 0x80 && seen++ == n) break;
  }
  return std::string(s.substr(0, end));
}

// The label and its colon fill 18 columns. A longer label, such as "Estimated monthly quota", is
// not cut and pushes its value to the right.
void printKPI(std::ostream& out, std::string_view label, std::string_view value) {
  out << PadRight(fmt::format("{}:", label), 18) << " " << value << "\n";
}

// Cells of a bar of width, value against max; negative values (a history edited by hand) show
// as empty.
size_t Filled(double value, double max, size_t width) {
  // Guards the division, and also the cast below, since converting a negative double to size_t is
  // undefined.
  if (max <= 0 || value <= 0) return 0;
  // Adding 0.5 before the cast rounds to the nearest cell: 70 of 100 over 24 cells is 16.8, then
  // 17.3, which gives 17. Values above max are capped at width.
  const double cells = static_cast<double>(width) * value / max + 0.5;
  return std::min(static_cast<size_t>(cells), width);
}

void gainPrintEfficiencyMeter(std::ostream& out, double pct) {
  // Filled returns at most 24, so 24 - filled cannot wrap; 70% draws 17 full cells and 7 light
  // ones.
  const size_t filled = Filled(pct, 100, 24);
  const std::string bar = Repeat("\u2588", filled) + Repeat("\u2591", 24 - filled);
  out << "Efficiency meter: " << green(bar) << " " << colorizePct(pct, fmt::format("{:.1f}%", pct))
      << "\n";
}

void gainPrintGraph(std::ostream& out, const std::vector<core::DaySavedTuple>& days) {
  int64_t max = 0;
  for (const auto& d : days) max = std::max(max, d.Saved);
  if (max == 0) max = 1;
  for (const auto& d : days) {
    size_t len = 0;
    if (d.Saved > 0) {
      // Lengths are relative to the best day and cut down, not rounded. With a best day of 100, a
      // day of 50 gets 20 cells and a day of 1 gets none, though its number is still printed.
      len = std::min<size_t>(
          static_cast<size_t>(static_cast<double>(d.Saved) / static_cast<double>(max) * 40), 40);
    }
    const std::string bar = PadRight(Repeat("\u2588", len), 40);
    // Drops the year: "2024-03-04" becomes "03-04". Shorter text is printed whole, because
    // substr(5) throws when the string has fewer than five characters.
    const std::string date = d.Date.size() >= 10 ? d.Date.substr(5) : d.Date;
    out << date << " \u2502" << bar << " " << FormatTokens(d.Saved) << "\n";
  }
}

// The record's time in the local zone as "03-04 10:15".
std::string LocalStamp(const base::Time& t) {
  std::time_t secs = 0;
  // A zero time skips the clock conversion and the zone shift and prints as "01-01 00:00". Its day
  // is set by hand because a zeroed tm has day 0, while tm_mon counts from 0 and gets its 1 added
  // when printed.
  if (!t.IsZero()) secs = std::chrono::system_clock::to_time_t(t.Point());
  std::tm tm{};
  if (t.IsZero()) {
    tm.tm_mon = 0;
    tm.tm_mday = 1;
  } else {
    ::localtime_r(&secs, &tm);
  }
  return fmt::format("{:02}-{:02} {:02}:{:02}", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
}

// Prints the totals and the command table from s, which the caller has already fetched, then the
// sections the flags ask for. The tracker is queried here just for the recent commands.
void gainPrintSummary(std::ostream& out, core::Tracker& tracker, const core::GainSummary& s,
                      const gainFlags& flags, const std::string& project) {
  out << boldGreen(project.empty() ? "VEXIL Token Savings (Global Scope)"
                                   : "VEXIL Token Savings (Project Scope)")
      << "\n";
  out << Repeat("\u2550", 60) << "\n";
  if (!project.empty()) out << "Scope: " << shortenPath(project) << "\n";
  out << "\n";

  printKPI(out, "Total commands", std::to_string(s.TotalCommands));
  printKPI(out, "Input tokens", FormatTokens(s.TotalInput));
  printKPI(out, "Output tokens", FormatTokens(s.TotalOutput));
  printKPI(out, "Tokens saved",
           fmt::format("{} ({:.1f}%)", FormatTokens(s.TotalSaved), s.AvgSavingsPct));
  printKPI(out, "Total exec time",
           fmt::format("{} (avg {})", FormatDuration(s.TotalTimeMs), FormatDuration(s.AvgTimeMs)));
  gainPrintEfficiencyMeter(out, s.AvgSavingsPct);
  out << "\n";

  if (!s.ByCommand.empty()) {
    const std::string rule = Repeat("\u2500", 78);
    out << boldGreen("By Command") << "\n" << rule << "\n";
    out << fmt::format("{:>3}  {}  {:>7}  {:>8}  {:>6}  {:>8}  {}\n", "#", PadRight("Command", 24),
                       "Count", "Saved", "Avg%", "Time", PadRight("Impact", 10));
    out << rule << "\n";
    int64_t max = 0;
    for (const auto& c : s.ByCommand) max = std::max(max, c.Saved);
    // miniBar returns an empty string for a max of 0, which would leave the column blank; with 1
    // it draws ten light cells.
    if (max == 0) max = 1;
    int pos = 0;
    for (const auto& c : s.ByCommand) {
      // The command name is cut, padded and then coloured, in that order: PadRight counts the
      // characters of a colour sequence, so padding a coloured name would come out short.
      out << fmt::format("{:>2}.  {}  {:>7}  {:>8}  {}  {:>8}  {}\n", ++pos,
                         boldCyan(PadRight(truncateStr(c.Cmd, 24), 24)), c.Count,
                         FormatTokens(c.Saved),
                         PadLeft(colorizePct(c.AvgPct, fmt::format("{:.1f}%", c.AvgPct)), 6),
                         FormatDuration(c.AvgTimeMs), miniBar(c.Saved, max, 10));
    }
    out << rule << "\n\n";
  }

  if (flags.graph && !s.ByDay.empty()) {
    out << boldGreen("Daily Savings (last 30 days)") << "\n" << Repeat("\u2500", 58) << "\n";
    gainPrintGraph(out, s.ByDay);
    out << "\n";
  }

  if (flags.history) {
    auto recent = tracker.GetRecentFiltered(10, project);
    // A failed query and an empty history are treated alike: the section and its heading are left
    // out.
    if (recent && !recent->empty()) {
      out << boldGreen("Recent Commands") << "\n" << Repeat("\u2500", 58) << "\n";
      for (const auto& r : *recent) {
        // These bounds are separate from those of colorizePct: 35% gets the middle mark here but
        // would be red there.
        const char* mark = r.SavingsPct >= 70 ? "\u25b2" : r.SavingsPct >= 30 ? "\u25a0" : "\u2022";
        out << LocalStamp(r.Timestamp) << " " << mark << " "
            << PadRight(truncateStr(r.PLOVCmd, 25), 25)
            << fmt::format(" -{:.0f}% ({})\n", r.SavingsPct, FormatTokens(r.SavedTokens));
      }
      out << "\n";
    }
  }

  if (flags.quota) {
    // The figures used for a tier other than 5x or 20x, unknown words included.
    int64_t quota = 6000000;
    std::string name = "Pro ($20/mo)";
    if (flags.tier == "5x") {
      quota = 30000000;
      name = "Max 5x ($100/mo)";
    } else if (flags.tier == "20x") {
      quota = 120000000;
      name = "Max 20x ($200/mo)";
    }
    out << boldGreen("Monthly Quota Analysis") << "\n" << Repeat("\u2500", 58) << "\n";
    printKPI(out, "Subscription tier", name);
    printKPI(out, "Estimated monthly quota", FormatTokens(quota));
    printKPI(out, "Tokens saved (lifetime)", FormatTokens(s.TotalSaved));
    // The share is not capped: 3,000,000 tokens saved against 6,000,000 prints 50.0%, and
    // 9,000,000 prints 150.0%.
    printKPI(out, "Quota preserved",
             fmt::format("{:.1f}%",
                         static_cast<double>(s.TotalSaved) / static_cast<double>(quota) * 100.0));
    out << "\n";
    out << "Note: Heuristic estimate based on ~44K tokens/5h (Pro baseline)\n";
    out << "      Actual limits use rolling 5-hour windows, not monthly caps.\n";
  }
}

// Takes no project, so --project does not narrow this report. A history without failures is a
// success with status 0.
int gainShowFailures(std::ostream& out, std::ostream& err, core::Tracker& tracker) {
  auto s = tracker.GetParseFailureSummary();
  if (!s) {
    err << fmt::format("vexil gain: {}\n", s.error());
    return 1;
  }
  if (s->Total == 0) {
    out << "No parse failures recorded.\n"
        << "This means all commands parsed successfully (or fallback hasn't triggered yet).\n";
    return 0;
  }
  out << boldGreen("VEXIL Parse Failures") << "\n" << Repeat("\u2550", 60) << "\n\n";
  printKPI(out, "Total failures", std::to_string(s->Total));
  printKPI(out, "Recovery rate", fmt::format("{:.1f}%", s->RecoveryRate));
  out << "\n";
  if (!s->TopCommands.empty()) {
    out << boldGreen("Top Commands (by frequency)") << "\n" << Repeat("\u2500", 60) << "\n";
    for (const auto& c : s->TopCommands) {
      out << fmt::format("  {:>4}x  {}\n", c.Count, truncateStr(c.Command, 50));
    }
    out << "\n";
  }
  if (!s->Recent.empty()) {
    out << boldGreen("Recent Failures (last 10)") << "\n" << Repeat("\u2500", 60) << "\n";
    for (const auto& r : s->Recent) {
      // The date and the time to the minute.
      out << fmt::format("  {} [{}] {}\n", FirstChars(r.Timestamp, 16),
                         r.FallbackSucceeded ? "ok" : "FAIL", truncateStr(r.RawCommand, 40));
    }
    out << "\n";
  }
  return 0;
}

// Writes one object whose "summary" does not depend on the flags, while "daily", "weekly" and
// "monthly" are added on request.
int gainExportJSON(std::ostream& out, std::ostream& err, core::Tracker& tracker,
                   const gainFlags& flags, const std::string& project) {
  auto s = tracker.GetSummaryFiltered(project);
  if (!s) {
    err << fmt::format("vexil gain: {}\n", s.error());
    return 1;
  }
  base::Json summary = base::Json::object();
  base::Put(summary, "total_commands", s->TotalCommands);
  base::Put(summary, "total_input", s->TotalInput);
  base::Put(summary, "total_output", s->TotalOutput);
  base::Put(summary, "total_saved", s->TotalSaved);
  base::Put(summary, "avg_savings_pct", s->AvgSavingsPct);
  base::Put(summary, "total_time_ms", s->TotalTimeMs);
  base::Put(summary, "avg_time_ms", s->AvgTimeMs);
  base::Json data = base::Json::object();
  base::Put(data, "summary", summary);
  // The period blocks are independent of one another: a query that fails leaves its key out, and
  // the export still returns 0.
  if (flags.daily || flags.all) {
    if (auto days = tracker.GetAllDaysFiltered(project)) base::PutOmitEmpty(data, "daily", *days);
  }
  if (flags.weekly || flags.all) {
    if (auto weeks = tracker.GetByWeekFiltered(project)) {
      base::PutOmitEmpty(data, "weekly", *weeks);
    }
  }
  if (flags.monthly || flags.all) {
    if (auto months = tracker.GetByMonthFiltered(project)) {
      base::PutOmitEmpty(data, "monthly", *months);
    }
  }
  // The whole document becomes text before the first write, so a failure here leaves out untouched
  // instead of holding half an object.
  auto text = base::TryMarshalIndent(data);
  if (!text) {
    err << fmt::format("vexil gain: {}\n", text.error());
    return 1;
  }
  out << *text << "\n";
  return 0;
}

// Writes one block per requested period: a "#" title, a header row and the data rows. There is no
// error stream, so a failed query skips its block and the status stays 0. Without a period flag
// nothing is written.
int gainExportCSV(std::ostream& out, core::Tracker& tracker, const gainFlags& flags,
                  const std::string& project) {
  // Generic because the three record types share these fields and differ in their date columns,
  // which the caller writes first. The field order has to match the header rows below. A line
  // looks like 3,1000,200,800,80.00,900,300.
  auto periodLine = [&](const auto& p) {
    return fmt::format("{},{},{},{},{:.2f},{},{}\n", p.Cmds, p.InTokens, p.OutTokens, p.SvdTokens,
                       p.SvPct, p.TotTimeMs, p.AvTimeMs);
  };
  if (flags.daily || flags.all) {
    if (auto days = tracker.GetAllDaysFiltered(project)) {
      out << "# Daily Data\n"
          << "date,commands,input_tokens,output_tokens,saved_tokens,savings_pct,total_time_ms,"
             "avg_time_ms\n";
      for (const auto& d : *days) out << d.Date << "," << periodLine(d);
      out << "\n";
    }
  }
  if (flags.weekly || flags.all) {
    if (auto weeks = tracker.GetByWeekFiltered(project)) {
      out << "# Weekly Data\n"
          << "week_start,week_end,commands,input_tokens,output_tokens,saved_tokens,savings_pct,"
             "total_time_ms,avg_time_ms\n";
      for (const auto& w : *weeks) out << w.WeekStart << "," << w.WeekEnd << "," << periodLine(w);
      out << "\n";
    }
  }
  if (flags.monthly || flags.all) {
    if (auto months = tracker.GetByMonthFiltered(project)) {
      out << "# Monthly Data\n"
          << "month,commands,input_tokens,output_tokens,saved_tokens,savings_pct,total_time_ms,"
             "avg_time_ms\n";
      for (const auto& m : *months) out << m.Month << "," << periodLine(m);
    }
  }
  return 0;
}

std::string WorkingFolder() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return {};
  return buf;
}

}  // namespace

// Reads the words from left to right; a repeated --tier or --format keeps the last value, and
// unknown words are skipped without an error. The two-word form consumes the next word as the
// value, whatever it looks like, and is ignored when it ends the list.
gainFlags parseGainFlags(const std::vector<std::string>& args) {
  gainFlags f;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--daily") {
      f.daily = true;
    } else if (a == "--weekly") {
      f.weekly = true;
    } else if (a == "--monthly") {
      f.monthly = true;
    } else if (a == "--all") {
      f.all = true;
    } else if (a == "--graph") {
      f.graph = true;
    } else if (a == "--history") {
      f.history = true;
    } else if (a == "--quota") {
      f.quota = true;
    } else if (a == "--failures") {
      f.failures = true;
    } else if (a == "--project") {
      f.project = true;
    } else if (a.starts_with("--tier=")) {
      // 7 is the length of "--tier=", as 9 below is that of "--format="; an empty value after the
      // sign is stored as empty.
      f.tier = a.substr(7);
    } else if (a.starts_with("--format=")) {
      f.format = a.substr(9);
    } else if ((a == "--tier" || a == "--format") && i + 1 < args.size()) {
      (a == "--tier" ? f.tier : f.format) = args[++i];
    }
  }
  return f;
}

int RunGain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const gainFlags flags = parseGainFlags(args);
  auto tracker = core::NewTracker();
  if (!tracker) {
    err << fmt::format("vexil gain: {}\n", tracker.error());
    return 1;
  }
  core::Tracker& t = **tracker;
  const std::string project = flags.project ? WorkingFolder() : std::string();
  // The order of these tests sets the precedence: --failures wins over --format, and json or csv
  // win over the tables and the summary. An unknown format falls through to the text report.
  if (flags.failures) return gainShowFailures(out, err, t);
  if (flags.format == "json") return gainExportJSON(out, err, t, flags, project);
  if (flags.format == "csv") return gainExportCSV(out, t, flags, project);

  auto summary = t.GetSummaryFiltered(project);
  if (!summary) {
    err << fmt::format("vexil gain: {}\n", summary.error());
    return 1;
  }
  // Tested before the period tables, so an empty history gives this hint for them too. The JSON
  // and CSV exports have returned by now and do not print it.
  if (summary->TotalCommands == 0) {
    out << "No tracking data yet.\nRun some vexil commands to start tracking savings.\n";
    return 0;
  }
  // Period tables replace the summary, so --graph, --history and --quota have no effect beside
  // them. The order is day, week, month, however the flags were typed.
  if (flags.daily || flags.weekly || flags.monthly || flags.all) {
    if (flags.daily || flags.all) {
      if (auto days = t.GetAllDaysFiltered(project)) PrintPeriodTable(out, *days);
    }
    if (flags.weekly || flags.all) {
      if (auto weeks = t.GetByWeekFiltered(project)) PrintPeriodTable(out, *weeks);
    }
    if (flags.monthly || flags.all) {
      if (auto months = t.GetByMonthFiltered(project)) PrintPeriodTable(out, *months);
    }
    return 0;
  }
  gainPrintSummary(out, t, *summary, flags, project);
  return 0;
}

// Lengths are in bytes, and the dots count towards max: "abcdefghijkl" with a max of 10 keeps
// seven and becomes "abcdefg...". With a max below 3, a longer text still gives three dots.
std::string truncateStr(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  // A maximum below 3 leaves room for nothing but the dots.
  return std::string(s.substr(0, max >= 3 ? max - 3 : 0)) + "...";
}

std::string shortenPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    // The piece before a leading slash is an empty string and counts as a part.
    parts.push_back(
        path.substr(start, slash == std::string_view::npos ? path.npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // "/home/u/a" has four parts and stays whole; "/home/u/a/b" has five and becomes "/.../a/b".
  if (parts.size() <= 4) return std::string(path);
  return fmt::format("/.../{}/{}", parts[parts.size() - 2], parts.back());
}

// Draws value against max in width cells: 45 of 100 over 10 cells is 4.5, rounded up to 5 full and
// 5 light. The result may carry colour sequences, so its size is not its width on screen.
std::string miniBar(int64_t value, int64_t max, size_t width) {
  if (max == 0 || width == 0) return {};
  const size_t filled = Filled(static_cast<double>(value), static_cast<double>(max), width);
  return cyan(Repeat("\u2588", filled) + Repeat("\u2591", width - filled));
}

}  // namespace vexil::cli
