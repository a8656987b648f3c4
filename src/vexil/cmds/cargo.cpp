/*
 * Condenses the output of cargo's build, test, clippy, install and nextest commands into short
 * reports. Each filter walks the text line by line, sorts lines by their opening words into
 * counters and lists, and formats a summary at the end. Build and install gather compiler errors
 * in DiagnosticBlocks and print them through one shared list. The test filter adds up passing
 * suites with AggregatedTestResult and hands a failed compile to the build filter. Prefix checks
 * run in order, so a special case has to stand before the general one.
 */
#include "vexil/cmds/cargo.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <vector>

#include "vexil/cmds/text.h"
#include "vexil/cmds/text_util.h"

namespace vexil::cmds {

namespace {

bool cargoStartsAny(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  for (auto p : prefixes)
    if (s.starts_with(p)) return true;
  return false;
}

// The whole text has to be a number: an empty, overflowing or partly numeric one ("12x") gives 0.
// The nextest filter relies on this for counts that its summary line leaves out.
template <typename T>
T cargoNumber(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return T{};
  return v;
}

double cargoSeconds(std::string_view s) {
  // strtod needs a terminated string, which a view does not promise, hence the copy.
  std::string copy(s);
  char* end = nullptr;
  double v = std::strtod(copy.c_str(), &end);
  // Rejects a partly read text; the pattern in ParseLine lets "1.2.3" through, and that becomes 0
  // here.
  if (copy.empty() || end != copy.c_str() + copy.size()) return 0;
  return v;
}

// Compiler diagnostics gathered into blocks: a headline opens one, its source excerpt follows.
// A blank line ends a block once it holds four lines, so short excerpts keep their blank lines.
class DiagnosticBlocks {
 public:
  // Closing first makes two headlines in a row two separate issues.
  void Open(std::string_view headline) {
    Close();
    block_.emplace_back(headline);
    open_ = true;
  }
  void Continue(std::string_view line) {
    // Lines before the first headline, or after a block has ended, belong to no diagnostic and are
    // dropped.
    if (!open_) return;
    // The size is tested before the line is added: after a headline and its location a blank line
    // is kept, while after four lines it ends the block and is not stored.
    if (!txt::IsBlank(line) || block_.size() < 4) {
      block_.emplace_back(line);
      return;
    }
    Close();
  }
  // Callers have to call this after the last line, or the final block is missing from Issues().
  // With nothing open it does nothing, so calling it twice adds no empty issue.
  void Close() {
    if (!open_) return;
    std::string joined;
    for (size_t i = 0; i < block_.size(); ++i) {
      if (i > 0) joined += '\n';
      joined += block_[i];
    }
    issues_.push_back(std::move(joined));
    block_.clear();
    open_ = false;
  }
  const std::vector<std::string>& Issues() const { return issues_; }

 private:
  std::vector<std::string> block_;
  // True exactly while block_ holds lines, the headline being the first of them.
  bool open_ = false;
  std::vector<std::string> issues_;
};

// The first 15 issues with an empty line between them, then the number left out.
std::string cargoIssueList(const std::vector<std::string>& issues) {
  std::string out;
  // With 20 issues, 15 are printed in full and the other 5 are cut down to a headline and a
  // location.
  const size_t shown = std::min<size_t>(issues.size(), 15);
  for (size_t i = 0; i < shown; ++i) {
    out += issues[i];
    out += '\n';
    // Also true after the fifteenth issue when more follow, which sets the shortened ones apart.
    if (i + 1 != issues.size()) out += '\n';
  }
  // Past those, each issue still gets its message and where it is.
  for (size_t i = shown; i < issues.size(); ++i) {
    const auto lines = SplitLines(issues[i]);
    out += fmt::format("{}\n", lines.empty() ? std::string_view() : lines[0]);
    // Starts below the headline and stops at the first arrow line, the main location; arrows of
    // attached notes are left out.
    for (size_t j = 1; j < lines.size(); ++j) {
      if (txt::TrimLeadingBlanks(lines[j]).starts_with("--> ")) {
        out += fmt::format("{}\n", lines[j]);
        break;
      }
    }
  }
  return out;
}

// cargo's own closing lines of a failed compile repeat what the diagnostics said.
bool isCompileSummary(std::string_view line) {
  // These lines begin with "error" like real diagnostics, so counting them would report one error
  // too many for a failed crate.
  return txt::Contains(line, "aborting due to") || txt::Contains(line, "could not compile") ||
         txt::Contains(line, "failed to compile");
}

}  // namespace

std::string FilterCargoBuild(std::string_view text) {
  int crates = 0, errors = 0, warnings = 0;
  std::string finished;
  DiagnosticBlocks blocks;
  for (auto line : SplitLines(text)) {
    // Cargo indents its progress words, so those are matched without the leading blanks.
    // Diagnostics are matched on the full line, so an indented excerpt that contains "error:"
    // continues its block instead of opening a new one.
    auto bare = txt::TrimLeadingBlanks(line);
    if (cargoStartsAny(bare, {"Compiling", "Checking"})) {
      ++crates;
    } else if (cargoStartsAny(bare, {"Downloading", "Downloaded"})) {
    } else if (bare.starts_with("Finished")) {
      finished = bare;
    } else if (cargoStartsAny(line, {"error[", "error:"})) {
      // Skipped before Open and the counter, which keeps the error total equal to the error blocks
      // collected.
      if (isCompileSummary(line)) continue;
      blocks.Open(line);
      ++errors;
    } else if (line.starts_with("warning:") &&
               (txt::Contains(line, "generated") || line.starts_with("warning: build failed"))) {
      // The per-crate count and the "waiting for other jobs" notice are not diagnostics.
    } else if (cargoStartsAny(line, {"warning:", "warning["})) {
      blocks.Open(line);
      ++warnings;
    } else {
      blocks.Continue(line);
    }
  }
  // The text may end inside a diagnostic, whose block would otherwise be lost.
  blocks.Close();
  // Issues win over a "Finished" line: a build that succeeded with warnings is reported by its
  // warnings.
  if (errors > 0 || warnings > 0) {
    std::string out =
        fmt::format("cargo build: {} errors, {} warnings ({} crates)\n", errors, warnings, crates);
    out += txt::kSeparator;
    out += cargoIssueList(blocks.Issues());
    return txt::TrimmedString(out);
  }
  if (!finished.empty())
    return fmt::format("cargo build ({} crates compiled)\n{}", crates, finished);
  // Text that is not cargo's report (a tool missing, a manifest error worded otherwise) is no
  // clean build: it stands as printed.
  if (crates == 0 && !txt::IsBlank(text)) return std::string(text);
  // Reached for blank text, with 0 crates, or when crates were compiled but neither an issue nor a
  // "Finished" line followed.
  return fmt::format("cargo build ({} crates compiled)", crates);
}

// Reads one "test result:" line as a single suite. A line of another form or a status other than
// "ok" gives nullopt, which makes the caller print the lines as they are.
std::optional<AggregatedTestResult> AggregatedTestResult::ParseLine(std::string_view line) {
  // Static, so the pattern is compiled once. The time at the end is optional, as not every result
  // line carries one.
  static const re2::RE2 re(
      R"(test result: (\w+)\.\s+(\d+) passed;\s+(\d+) failed;\s+(\d+) ignored;\s+(\d+) measured;\s+(\d+) filtered out(?:;\s+finished in ([\d.]+)s)?)");
  std::string status, passed, failed, ignored, measured, filtered;
  // A piece rather than a string, because its null data pointer tells a group that did not take
  // part from an empty one; HasDuration is read from that.
  re2::StringPiece secsPiece;
  if (!re2::RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), re, &status, &passed,
                              &failed, &ignored, &measured, &filtered, &secsPiece))
    return std::nullopt;
  if (status != "ok") return std::nullopt;
  AggregatedTestResult r;
  r.Passed = cargoNumber<int64_t>(passed);
  r.Failed = cargoNumber<int64_t>(failed);
  r.Ignored = cargoNumber<int64_t>(ignored);
  r.Measured = cargoNumber<int64_t>(measured);
  r.FilteredOut = cargoNumber<int64_t>(filtered);
  r.Suites = 1;
  r.HasDuration = secsPiece.data() != nullptr;
  if (r.HasDuration)
    r.DurationS = cargoSeconds(std::string_view(secsPiece.data(), secsPiece.size()));
  return r;
}

void AggregatedTestResult::Add(const AggregatedTestResult& o) {
  Passed += o.Passed;
  Failed += o.Failed;
  Ignored += o.Ignored;
  Measured += o.Measured;
  FilteredOut += o.FilteredOut;
  Suites += o.Suites;
  DurationS += o.DurationS;
  // One suite without a time hides the total, since a sum over some of the suites would look like
  // the time of the whole run.
  HasDuration = HasDuration && o.HasDuration;
}

// Two suites with 12 passed and 1 ignored in half a second become "cargo test: 12 passed, 1
// ignored (2 suites, 0.50s)". Counts of zero are left out, apart from the passed ones.
std::string AggregatedTestResult::FormatCompact() const {
  std::string parts = fmt::format("{} passed", Passed);
  if (Ignored > 0) parts += fmt::format(", {} ignored", Ignored);
  if (FilteredOut > 0) parts += fmt::format(", {} filtered out", FilteredOut);
  std::string suites = Suites == 1 ? "1 suite" : fmt::format("{} suites", Suites);
  if (HasDuration) return fmt::format("cargo test: {} ({}, {:.2f}s)", parts, suites, DurationS);
  return fmt::format("cargo test: {} ({})", parts, suites);
}

// Picks the first report that applies: the failures with the result lines, the result lines summed
// up or as printed, the compile errors, or the last few lines. The loop is a small state machine
// that changes on "failures:" and "test result:".
std::string FilterCargoTest(std::string_view text) {
  // Lines of a failure kept whole: its header, where it panicked, the assertion's message and
  // its left and right values. A stack trace is dropped; a very long report is cut by lines.
  constexpr size_t kFailureLines = 30;
  bool inFailures = false, nameList = false, inBacktrace = false;
  // Views into the caller's text; flush copies them into a string when the failure is complete.
  std::vector<std::string_view> block;
  std::vector<std::string> failures;
  std::vector<std::string> results;
  // Ends the failure being collected and does nothing when there is none. A report of 35 lines
  // keeps 30 and adds "... +5 lines".
  auto flush = [&] {
    if (block.empty()) return;
    std::string joined;
    for (size_t i = 0; i < block.size() && i < kFailureLines; ++i) {
      if (i > 0) joined += '\n';
      joined += block[i];
    }
    if (block.size() > kFailureLines) {
      joined += fmt::format("\n... +{} lines", block.size() - kFailureLines);
    }
    failures.push_back(std::move(joined));
    block.clear();
  };
  for (auto line : SplitLines(text)) {
    auto bare = txt::TrimLeadingBlanks(line);
    if (cargoStartsAny(bare, {"Compiling", "Downloading", "Downloaded", "Finished"})) continue;
    if (line.starts_with("running ") || (line.starts_with("test ") && line.ends_with("... ok")))
      continue;
    if (line == "failures:") {
      // The second "failures:" section only names the tests already reported above.
      nameList = inFailures && (!failures.empty() || !block.empty());
      flush();
      inFailures = true;
      continue;
    }
    if (inFailures) {
      if (line.starts_with("test result:")) {
        flush();
        results.emplace_back(line);
        // Leaving the section here lets the next suite's "failures:" be read as a start of reports
        // again, even though failures already holds entries.
        inFailures = nameList = false;
      } else if (nameList) {
        continue;
      } else if (bare.starts_with("stack backtrace:")) {
        inBacktrace = true;
      } else if (inBacktrace) {
        // Frames ("  3: name", "      at file:line") up to cargo's note about omitted details.
        if (bare.starts_with("note: Some details are omitted")) inBacktrace = false;
        // The closing note itself begins with "note: ", so it is dropped here although the trace
        // has just been marked as over.
        if (!bare.empty() && (std::isdigit(static_cast<unsigned char>(bare[0])) ||
                              bare.starts_with("at ") || bare.starts_with("note: "))) {
          continue;
        }
        // Any other line ends the trace, a blank one included; one with text belongs to the
        // failure and is kept.
        inBacktrace = false;
        if (!txt::IsBlank(line)) block.push_back(line);
      } else if (line.starts_with("---- ") && line.ends_with(" ----")) {
        // A header starts the next test's report, so the one before it is finished first.
        flush();
        block.push_back(line);
      } else if (!txt::IsBlank(line) || line.starts_with("    ")) {
        block.push_back(line);
      } else if (block.size() == 1 && block[0].starts_with("---- ") &&
                 block[0].ends_with(" ----")) {
        // Newer cargo puts a blank line under a test's "---- name stdout ----" header; the
        // output that follows still belongs to that test.
      } else {
        // Any other blank line ends the report.
        flush();
      }
    } else if (line.starts_with("test result:")) {
      results.emplace_back(line);
    }
  }
  flush();

  if (!failures.empty()) {
    std::string out = fmt::format("FAILURES ({}):\n", failures.size());
    out += txt::kSeparator;
    for (size_t i = 0; i < failures.size(); ++i) out += fmt::format("{}. {}\n", i + 1, failures[i]);
    out += '\n';
    for (const auto& r : results) out += r + "\n";
    return txt::TrimmedString(out);
  }
  if (!results.empty()) {
    // All or nothing: one line that ParseLine rejects makes the sum incomplete, so the result
    // lines are then printed as they came.
    std::optional<AggregatedTestResult> sum;
    bool all = true;
    for (const auto& r : results) {
      auto parsed = AggregatedTestResult::ParseLine(r);
      if (!parsed) {
        all = false;
        break;
      }
      if (sum)
        sum->Add(*parsed);
      else
        sum = parsed;
    }
    // sum is set here, because results is not empty and each line was parsed.
    if (all) return sum->FormatCompact();
    std::string out;
    for (const auto& r : results) out += r + "\n";
    return txt::TrimmedString(out);
  }
  const auto lines = SplitLines(text);
  for (auto line : lines) {
    // With no result line at all, an error headline means that the tests did not compile, so the
    // build filter reports the diagnostics.
    if (cargoStartsAny(txt::TrimLeadingBlanks(line), {"error[", "error:"})) {
      std::string built = FilterCargoBuild(text);
      // Only a report with issues starts with "cargo build:"; its 12 characters are replaced by
      // the test label. The other forms of that filter's answer fall through to the last lines.
      if (built.starts_with("cargo build:")) return "cargo test:" + built.substr(12);
      break;
    }
  }
  std::vector<std::string_view> tail;
  // Collects up to five useful lines from the end backwards; the loop below turns them round into
  // their printed order.
  for (auto it = lines.rbegin(); it != lines.rend() && tail.size() < 5; ++it) {
    if (txt::IsBlank(*it) || txt::TrimLeadingBlanks(*it).starts_with("Compiling")) continue;
    tail.push_back(*it);
  }
  std::string out;
  for (auto it = tail.rbegin(); it != tail.rend(); ++it) out += std::string(*it) + "\n";
  return txt::TrimmedString(out);
}

// Counts errors and warnings and groups their locations by rule, where a rule is the code in
// brackets or, without one, the message itself. A headline sets the current rule, and the arrow
// lines below it are filed under that.
std::string FilterCargoClippy(std::string_view text) {
  int errors = 0, warnings = 0;
  std::vector<std::string> errorList;
  std::string rule;
  // Rules in the order they were first located, so that equal counts keep a stable order.
  std::vector<std::pair<std::string, std::vector<std::string>>> rules;
  std::map<std::string, size_t, std::less<>> index;
  bool report = false;  // cargo's own progress lines were seen
  for (auto line : SplitLines(text)) {
    auto bare = txt::TrimLeadingBlanks(line);
    if (cargoStartsAny(bare, {"Compiling", "Checking", "Downloading", "Downloaded", "Finished"})) {
      report = true;
      continue;
    }
    if (cargoStartsAny(line, {"warning:", "warning[", "error:", "error["})) {
      if ((txt::Contains(line, "generated") && txt::Contains(line, "warning")) ||
          txt::Contains(line, "aborting due to") || txt::Contains(line, "could not compile"))
        continue;
      const bool isError = line.starts_with("error");
      if (isError) {
        errorList.emplace_back(txt::Trim(line));
        ++errors;
      } else {
        ++warnings;
      }
      // A code stands in brackets right after the severity ("error[E0308]: ..."); brackets
      // inside the message ("`&[_]`") are part of the message.
      const size_t word = isError ? 5 : 7;
      const size_t close = line.find(']');
      if (line.size() > word && line[word] == '[' && close != std::string_view::npos) {
        // For "error[E0308]: ..." the bracket is at 5 and its end at 11, so five characters from 6
        // give "E0308". A bracket later in the message fails the check because a colon follows the
        // severity.
        rule = line.substr(word + 1, close - word - 1);
      } else if (isError && line.starts_with("error: ")) {
        rule = line.substr(7);
      } else if (!isError && line.starts_with("warning: ")) {
        rule = line.substr(9);
      } else {
        rule = line;
      }
      continue;
    }
    if (bare.starts_with("--> ") && !rule.empty()) {
      // The index maps a rule to its place in rules. The size passed in is the place a new rule is
      // about to take, and it is ignored when the rule is already known.
      auto [it, added] = index.try_emplace(rule, rules.size());
      if (added) rules.emplace_back(rule, std::vector<std::string>{});
      // The current rule is not cleared, so a second arrow line under the same headline adds one
      // more location to it.
      rules[it->second].second.emplace_back(bare.substr(4));
    }
  }
  if (errors == 0 && warnings == 0) {
    // Only a report of cargo's that names no issue is a clean run.
    if (!report && !txt::IsBlank(text)) return std::string(text);
    return "cargo clippy: No issues found";
  }
  std::string out = fmt::format("cargo clippy: {} errors, {} warnings\n", errors, warnings);
  out += txt::kSeparator;
  if (!errorList.empty()) {
    out += "\nError details:\n";
    // Every error and every location: each is something to fix.
    for (size_t i = 0; i < errorList.size(); ++i)
      out += fmt::format("  {}. {}\n", i + 1, errorList[i]);
    out += '\n';
  }
  // Most locations first. Sorting makes the places stored in index stale, so it may run only after
  // the last lookup.
  std::stable_sort(rules.begin(), rules.end(),
                   [](const auto& a, const auto& b) { return a.second.size() > b.second.size(); });
  // Lists just the rules that had a location; an error without one still appears in the error
  // details above.
  for (const auto& [name, locations] : rules) {
    out += fmt::format("  {} ({}x)\n", name, locations.size());
    for (const auto& at : locations) out += fmt::format("    {}\n", at);
  }
  return txt::TrimmedString(out);
}

// Follows the package name, the compiled crates, notes and errors of an install. The answer is one
// line for a package already there, a summary with notes for success, or the list of errors.
std::string FilterCargoInstall(std::string_view text) {
  int deps = 0, errors = 0;
  std::string name, version, ignoredLine;
  bool alreadyInstalled = false;
  std::vector<std::string> notes;
  DiagnosticBlocks blocks;
  for (auto line : SplitLines(text)) {
    auto bare = txt::TrimLeadingBlanks(line);
    if (bare.starts_with("Compiling")) {
      ++deps;
    } else if (cargoStartsAny(bare, {"Downloading", "Downloaded", "Locking", "Updating", "Adding",
                                     "Finished", "Blocking waiting for file lock"})) {
    } else if (bare.starts_with("Installing")) {
      auto rest = txt::Trim(bare.substr(10));
      // Cargo uses the same word for the package ("Installing ripgrep v14.1.0") and for the target
      // path of the binary; a leading slash marks the path, which must not replace the name.
      if (!rest.empty() && rest[0] != '/') {
        size_t sp = rest.find(' ');
        if (sp != std::string_view::npos) {
          name = rest.substr(0, sp);
          version = rest.substr(sp + 1);
        } else {
          name = rest;
        }
      }
    } else if (bare.starts_with("Installed")) {
      auto rest = txt::Trim(bare.substr(9));
      // A fallback for output in which no "Installing" line gave a name. It needs two words,
      // otherwise name and version stay empty.
      if (!rest.empty() && name.empty()) {
        std::vector<std::string_view> fields;
        size_t i = 0;
        // Splits at spaces and tabs and stops after two words, as the rest of the line is not
        // used.
        while (i < rest.size() && fields.size() < 2) {
          while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
          size_t j = i;
          while (j < rest.size() && rest[j] != ' ' && rest[j] != '\t') ++j;
          if (j > i) fields.push_back(rest.substr(i, j - i));
          i = j;
        }
        if (fields.size() >= 2) {
          name = fields[0];
          version = fields[1];
        }
      }
    } else if (cargoStartsAny(bare, {"Replacing", "Replaced"})) {
      notes.emplace_back(bare);
    } else if (bare.starts_with("Ignored package")) {
      alreadyInstalled = true;
      ignoredLine = bare;
    } else if (line.starts_with("warning:")) {
      if (!(txt::Contains(line, "generated") && txt::Contains(line, "warning")))
        notes.emplace_back(line);
    } else if (cargoStartsAny(line, {"error[", "error:"})) {
      if (isCompileSummary(line)) continue;
      blocks.Open(line);
      ++errors;
    } else {
      blocks.Continue(line);
    }
  }
  blocks.Close();

  // Checked first, so this answer wins over whatever else was collected.
  if (alreadyInstalled) {
    std::string_view pkg = ignoredLine;
    size_t a = ignoredLine.find('`');
    if (a != std::string::npos) {
      size_t b = ignoredLine.find('`', a + 1);
      // Takes the text between the backticks, or the rest of the line when the second one is
      // absent. It cuts a view of ignoredLine, because substr on the string itself would return a
      // temporary and leave pkg dangling.
      pkg = std::string_view(ignoredLine)
                .substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
    }
    return fmt::format("cargo install: {} already installed", pkg);
  }
  std::string label = name;
  if (!name.empty() && !version.empty()) label += " " + version;
  if (errors == 0) {
    // Without a known name the word "package" stands in, so this also serves text that held no
    // install lines.
    std::string out = fmt::format("cargo install ({}, {} deps compiled)",
                                  label.empty() ? "package" : label, deps);
    for (const auto& n : notes) out += "\n  " + n;
    return out;
  }
  // Starts with its own comma, because it follows other words in both forms below.
  const std::string depText = deps > 0 ? fmt::format(", {} deps compiled", deps) : "";
  const char* ending = errors > 1 ? "s" : "";
  std::string out =
      label.empty()
          ? fmt::format("cargo install: {} error{}{}\n", errors, ending, depText)
          : fmt::format("cargo install: {} error{} ({}{})\n", errors, ending, label, depText);
  out += txt::kSeparator;
  out += cargoIssueList(blocks.Issues());
  return txt::TrimmedString(out);
}

// Keeps the failed tests with their output and rebuilds the summary line in a shorter form. A
// "FAIL" line opens a block, which runs until the next "PASS", "FAIL" or "Summary".
std::string FilterCargoNextest(std::string_view text) {
  // Captures the number of test binaries, not the number of tests, which the summary line gives.
  static const re2::RE2 startRe(R"(Starting \d+ tests? across (\d+) binar(?:y|ies))");
  static const re2::RE2 summaryRe(
      R"(Summary \[\s*([\d.]+)s\]\s+(\d+) tests? run:\s+(\d+) passed(?:,\s+(\d+) failed)?(?:,\s+(\d+) skipped)?)");
  uint32_t binaries = 0;
  std::string header;
  std::vector<std::string> body;
  std::vector<std::string> blocks;
  bool cancelled = false, inFailure = false, summarySeen = false;
  std::string summary;
  // Stores the header with its output and clears both for the next failure; without a header there
  // is nothing to store.
  auto flush = [&] {
    if (header.empty()) return;
    std::string b = header;
    if (!body.empty()) {
      b += '\n';
      for (size_t i = 0; i < body.size(); ++i) {
        if (i > 0) b += '\n';
        b += body[i];
      }
    }
    blocks.push_back(std::move(b));
    header.clear();
    body.clear();
  };
  for (auto line : SplitLines(text)) {
    auto t = txt::Trim(line);
    if (cargoStartsAny(
            t, {"Compiling", "Downloading", "Downloaded", "Finished", "Locking", "Updating"}))
      continue;
    // Nextest names the failed tests again below its summary, so reading on would list them twice.
    if (t.starts_with("\u2500\u2500\u2500\u2500") || summarySeen) continue;
    if (t.starts_with("Starting")) {
      std::string n;
      if (re2::RE2::PartialMatch(re2::StringPiece(t.data(), t.size()), startRe, &n)) {
        uint32_t v = 0;
        auto [p, ec] = std::from_chars(n.data(), n.data() + n.size(), v);
        // A number that does not fit leaves binaries at 0, and the time is then printed without a
        // binary count.
        if (ec == std::errc() && p == n.data() + n.size()) binaries = v;
      }
    } else if (t.starts_with("PASS")) {
      flush();
      // Output after a passing test is dropped until the next failure begins.
      inFailure = false;
    } else if (t.starts_with("FAIL")) {
      flush();
      header = t;
      inFailure = true;
    } else if (cargoStartsAny(t, {"Cancelling", "Canceling"})) {
      cancelled = true;
    } else if (t.starts_with("Nextest run ID")) {
    } else if (t.starts_with("Summary")) {
      flush();
      summary = t;
      summarySeen = true;
      inFailure = false;
    } else if (inFailure) {
      // The line is stored untrimmed to keep the indentation of the test's output.
      body.emplace_back(line);
    }
  }
  flush();

  std::string duration, run, passed, failed, skipped;
  // The failed and skipped counts are optional in the summary; a group that is absent stays an
  // empty piece and is read as 0.
  re2::StringPiece failedPiece, skippedPiece;
  if (!summary.empty() && re2::RE2::PartialMatch(summary, summaryRe, &duration, &run, &passed,
                                                 &failedPiece, &skippedPiece)) {
    auto u32 = [](std::string_view s) { return cargoNumber<uint32_t>(s); };
    const uint32_t nPassed = u32(passed);
    const uint32_t nFailed = u32(std::string_view(failedPiece.data(), failedPiece.size()));
    const uint32_t nSkipped = u32(std::string_view(skippedPiece.data(), skippedPiece.size()));
    // The time stays the text nextest printed: with 3 binaries, "0.192" becomes "3 binaries,
    // 0.192s".
    std::string timeText = duration + "s";
    if (binaries == 1)
      timeText = "1 binary, " + timeText;
    else if (binaries > 1)
      timeText = fmt::format("{} binaries, {}", binaries, timeText);
    std::string counts = fmt::format("{} passed", nPassed);
    if (nFailed > 0) counts += fmt::format(", {} failed", nFailed);
    if (nSkipped > 0) counts += fmt::format(", {} skipped", nSkipped);
    // A run without failures is reported in one line, whatever blocks were collected.
    if (nFailed == 0) return fmt::format("cargo nextest: {} ({})", counts, timeText);
    std::string out;
    for (const auto& b : blocks) out += b + "\n";
    if (cancelled) out += "Cancelling due to test failure\n";
    out += fmt::format("cargo nextest: {} ({})", counts, timeText);
    return txt::TrimmedString(out);
  }
  // The summary is absent or worded differently: the failures are still shown, followed by the
  // summary line as it was printed.
  if (!blocks.empty()) {
    std::string out;
    for (const auto& b : blocks) out += b + "\n";
    out += summary;
    return txt::TrimmedString(out);
  }
  return summary;
}

}  // namespace vexil::cmds
