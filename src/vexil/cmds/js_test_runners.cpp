/*
 * Turns the reports of Vitest and Playwright into a TestResult and prints it in short form. Each
 * parser tries the JSON report first, then regular expressions over the text without its colour
 * codes, and at last hands back the truncated text; the tier tells which step succeeded. While
 * JSON is decoded, one JsonFields object travels through the helpers and collects type errors. Its
 * Ok() is asked at the end, so a report of an unexpected shape is rejected as a whole and the next
 * step gets its turn.
 */
#include <fmt/format.h>
#include <re2/re2.h>

#include <cmath>

#include "base/json.h"
#include "base/strings.h"
#include "vexil/cmds/js.h"
#include "vexil/cmds/text.h"
#include "vexil/core/utils.h"
#include "vexil/parser/json_fields.h"
#include "vexil/parser/layout.h"

namespace vexil::js {
namespace {

using parser::Json;
using parser::JsonFields;
using parser::Parsed;
using parser::ParseTier;
using parser::TestFailure;
using parser::TestResult;

// Makes a view, not a copy, so the string behind it must outlive the piece. FindAndConsume moves
// the start of its piece forward, which is why each new scan of the same text begins with a fresh
// one.
re2::StringPiece piece(std::string_view s) {
  return re2::StringPiece(s.data(), s.size());
}

// A duration with its unit, in whole milliseconds.
uint64_t toMs(const std::string& number, const std::string& unit) {
  double v = std::strtod(number.c_str(), nullptr);
  // "ms" matches neither test and stays as it is. "1.5" with "s" gives 1500 and "2" with "m" gives
  // 120000.
  if (unit == "m") v *= 60000;
  if (unit == "s") v *= 1000;
  // The fraction is cut off. The check also keeps a negative or not-a-number value away from the
  // conversion to unsigned, which would be undefined.
  return v > 0 ? static_cast<uint64_t>(v) : 0;
}

std::optional<TestResult> decodeVitest(std::string_view text) {
  auto json = lumect::base::Parse(text);
  if (!json || !json->is_object()) return std::nullopt;
  JsonFields f;
  TestResult r;
  // Optional, so that a missing time can be told from a time of 0.
  std::optional<uint64_t> start, end;
  f.Int(*json, "numTotalTests", r.Total);
  f.Int(*json, "numPassedTests", r.Passed);
  f.Int(*json, "numFailedTests", r.Failed);
  f.Int(*json, "numPendingTests", r.Skipped);
  f.Uint(*json, "startTime", start);
  f.Uint(*json, "endTime", end);
  if (const Json* files = f.Array(*json, "testResults")) {
    for (const Json& file : *files) {
      // An element of the wrong type is skipped so that the loop can go on, but the mismatch is
      // noted in f and the report is refused at the end.
      if (!f.IsObject(file, "testResults element")) continue;
      std::string name;
      f.Str(file, "name", name);
      const Json* tests = f.Array(file, "assertionResults");
      if (tests == nullptr) continue;
      for (const Json& test : *tests) {
        if (!f.IsObject(test, "assertionResults element")) continue;
        std::string fullName, status, message;
        f.Str(test, "fullName", fullName);
        f.Str(test, "status", status);
        if (const Json* messages = f.Array(test, "failureMessages")) {
          for (size_t i = 0; i < messages->size(); ++i) {
            std::string m;
            f.Element((*messages)[i], "failureMessages element", m);
            // Several messages of one test are joined with newlines, without one at the end.
            if (i > 0) message += "\n";
            message += m;
          }
        }
        // Only failed tests are stored. The counts come from the totals at the top of the report,
        // not from this loop.
        if (status == "failed") r.Failures.push_back({fullName, name, message, std::nullopt});
      }
    }
  }
  if (!f.Ok()) return std::nullopt;
  // The duration needs both times; with one missing it stays unset.
  if (start && end) r.DurationMs = *end - *start;
  return r;
}

// Reads failures from plain text: a line with "[x]" or "FAIL" opens one, and the lines behind it
// that are indented by two blanks or more form its message. The whole opening line serves as the
// test's name, and the file stays empty.
std::vector<TestFailure> extractVitestFailuresRegex(std::string_view text) {
  std::vector<TestFailure> out;
  auto lines = cmds::SplitLines(text);
  size_t i = 0;
  while (i < lines.size()) {
    std::string_view line = lines[i];
    if (line.find("[x]") == std::string_view::npos && line.find("FAIL") == std::string_view::npos) {
      ++i;
      continue;
    }
    TestFailure failure{std::string(line), "", "", std::nullopt};
    size_t j = i + 1;
    // An indented line belongs to the failure above it even if it contains "FAIL" itself. A blank
    // or unindented line ends the message.
    for (; j < lines.size() && lines[j].starts_with("  "); ++j) {
      if (j > i + 1) failure.ErrorMessage += "\n";
      failure.ErrorMessage += lumect::base::TrimSpace(lines[j]);
    }
    out.push_back(std::move(failure));
    // Goes on behind the message. Since j is at least i + 1, the loop moves forward each time.
    i = j;
  }
  return out;
}

std::optional<TestResult> extractVitestStatsRegex(std::string_view text) {
  // The failed part is optional: "Tests  2 failed | 5 passed" gives 2 and 5, while "Tests  7
  // passed" leaves the first group empty, which is read as 0 below. Being static, the patterns are
  // compiled once.
  static const re2::RE2 testsLine(R"(Tests\s+(?:(\d+)\s+failed\s+\|\s+)?(\d+)\s+passed)");
  static const re2::RE2 duration(R"(Duration\s+([\d.]+)(ms|s))");
  // Colour codes stand between the words and would keep the patterns from matching.
  const std::string clean = core::StripAnsi(text);
  std::string failed, passed, number, unit;
  TestResult r;
  if (re2::RE2::PartialMatch(clean, testsLine, &failed, &passed)) {
    r.Failed = failed.empty() ? 0 : std::strtoll(failed.c_str(), nullptr, 10);
    r.Passed = std::strtoll(passed.c_str(), nullptr, 10);
  }
  if (re2::RE2::PartialMatch(clean, duration, &number, &unit)) r.DurationMs = toMs(number, unit);
  // No counts means the text is not a summary that can be used, even if a duration was found. The
  // caller then falls back to the passthrough.
  if (r.Passed + r.Failed <= 0) return std::nullopt;
  r.Total = r.Passed + r.Failed;
  r.Failures = extractVitestFailuresRegex(clean);
  return r;
}

// A spec's message: its first unexpected test's first failed or timed-out attempt's first
// error.
std::string specMessage(const Json& spec, JsonFields& f) {
  const Json* tests = f.Array(spec, "tests");
  // The fixed text stands in where the report gives no detail, so the failure still has a message.
  if (tests == nullptr) return "Test failed";
  for (const Json& test : *tests) {
    if (!f.IsObject(test, "tests element")) continue;
    std::string status;
    f.Str(test, "status", status);
    // Passes over the tests of this spec that ended as expected, such as runs in which the same
    // spec passed.
    if (status != "unexpected") continue;
    const Json* results = f.Array(test, "results");
    if (results == nullptr) return "Test failed";
    for (const Json& attempt : *results) {
      if (!f.IsObject(attempt, "results element")) continue;
      std::string st;
      f.Str(attempt, "status", st);
      // With retries there can be several attempts; those that passed or were skipped have no
      // error to show.
      if (st != "failed" && st != "timedOut") continue;
      const Json* errors = f.Array(attempt, "errors");
      if (errors == nullptr || errors->empty()) return "Test failed";
      std::string message;
      if (f.IsObject(errors->front(), "errors element")) f.Str(errors->front(), "message", message);
      // May be empty when the error has no message; FormatPlaywrightResult then prints the failure
      // without a detail line.
      return message;
    }
    return "Test failed";
  }
  return "Test failed";
}

// Every type in a Playwright suite tree is checked, not only the parts that the result uses,
// so that a report of another shape is not read as a partial one.
void checkSpecs(const Json& spec, JsonFields& f) {
  const Json* tests = f.Array(spec, "tests");
  if (tests == nullptr) return;
  for (const Json& test : *tests) {
    if (!f.IsObject(test, "tests element")) continue;
    // Scratch space: the values read into it are not used, and the calls matter for the type
    // errors that they leave in f.
    std::string s;
    f.Str(test, "status", s);
    const Json* results = f.Array(test, "results");
    if (results == nullptr) continue;
    for (const Json& attempt : *results) {
      if (!f.IsObject(attempt, "results element")) continue;
      f.Str(attempt, "status", s);
      if (const Json* errors = f.Array(attempt, "errors")) {
        for (const Json& e : *errors) {
          if (f.IsObject(e, "errors element")) f.Str(e, "message", s);
        }
      }
    }
  }
}

// Walks the suites depth first and adds to the same r and f at each level, so nested suites need
// no merging and failures keep the order of the report.
void collectPlaywrightResults(const Json& suites, JsonFields& f, TestResult& r) {
  for (const Json& suite : suites) {
    if (!f.IsObject(suite, "suites element")) continue;
    std::string title, file;
    f.Str(suite, "title", title);
    f.Str(suite, "file", file);
    // The title names the file when "file" is absent or null. An empty "file" string is kept as it
    // is.
    const std::string fileName = suite.contains("file") && !suite["file"].is_null() ? file : title;
    if (const Json* specs = f.Array(suite, "specs")) {
      for (const Json& spec : *specs) {
        if (!f.IsObject(spec, "specs element")) continue;
        std::string specTitle;
        // Starts as false, so a spec without an "ok" field counts as a failure and not as a pass.
        bool ok = false;
        f.Str(spec, "title", specTitle);
        f.Bool(spec, "ok", ok);
        // Runs for passing specs too, since specMessage looks at failing ones alone and stops at
        // the first message it finds.
        checkSpecs(spec, f);
        // Total is the number of specs in the tree, while passed, failed and skipped are taken
        // from the "stats" object in decodePlaywright.
        ++r.Total;
        if (!ok) r.Failures.push_back({specTitle, fileName, specMessage(spec, f), std::nullopt});
      }
    }
    if (const Json* nested = f.Array(suite, "suites")) collectPlaywrightResults(*nested, f, r);
  }
}

std::optional<TestResult> decodePlaywright(std::string_view text) {
  auto json = lumect::base::Parse(text);
  if (!json || !json->is_object()) return std::nullopt;
  JsonFields f;
  TestResult r;
  double duration = 0;
  if (const Json* stats = f.Object(*json, "stats")) {
    f.Int(*stats, "expected", r.Passed);
    f.Int(*stats, "unexpected", r.Failed);
    f.Int(*stats, "skipped", r.Skipped);
    f.Number(*stats, "duration", duration);
  }
  if (const Json* suites = f.Array(*json, "suites")) collectPlaywrightResults(*suites, f, r);
  if (!f.Ok()) return std::nullopt;
  // The report's duration may have a fraction, which is cut off. A missing one becomes 0 here, not
  // an unset value as in decodeVitest.
  r.DurationMs = duration > 0 ? static_cast<uint64_t>(duration) : 0;
  return r;
}

std::optional<TestResult> extractPlaywrightRegex(std::string_view text) {
  // "flaky" is recognised but has no counter, so it does not enter the total.
  static const re2::RE2 counts(R"((\d+)\s+(passed|failed|flaky|skipped))");
  static const re2::RE2 duration(R"(\((\d+(?:\.\d+)?)(ms|s|m)\))");
  // The list reporter marks a failed test with ✘; × and ✗ are other reporters' marks.
  // The outer group is the whole match, which names the failure.
  static const re2::RE2 failureLine(R"(([×✗✘]\s+.*?›\s+([^›]+\.spec\.[tj]sx?)))");
  const std::string clean = core::StripAnsi(text);
  TestResult r;
  re2::StringPiece in = piece(clean);
  std::string n, word;
  // A later match overwrites an earlier one for the same word, so the summary at the end decides.
  // The matches can come in any order and a word that is absent leaves its count at 0.
  while (re2::RE2::FindAndConsume(&in, counts, &n, &word)) {
    int64_t v = std::strtoll(n.c_str(), nullptr, 10);
    if (word == "failed") r.Failed = v;
    if (word == "passed") r.Passed = v;
    if (word == "skipped") r.Skipped = v;
  }
  // The run's own time stands in the summary at the end; the list reporter prints a time
  // behind every test before it, so the last match is the run's.
  in = piece(clean);
  std::string number, unit;
  while (re2::RE2::FindAndConsume(&in, duration, &number, &unit)) r.DurationMs = toMs(number, unit);
  // Without a count the text is not taken for a Playwright summary, whatever durations it holds.
  if (r.Failed + r.Passed + r.Skipped <= 0) return std::nullopt;
  r.Total = r.Failed + r.Passed + r.Skipped;
  in = piece(clean);
  re2::StringPiece whole;
  std::string file;
  // For "✘  1 [chromium] › tests/a.spec.ts:3:1 › title" whole ends at "a.spec.ts" and file is
  // "tests/a.spec.ts". whole points into clean, so its text is copied into the failure.
  while (re2::RE2::FindAndConsume(&in, failureLine, &whole, &file)) {
    r.Failures.push_back({std::string(whole.data(), whole.size()), file, "", std::nullopt});
  }
  return r;
}

}  // namespace

Parsed<TestResult> ParseVitest(std::string_view text) {
  auto r = decodeVitest(text);
  if (!r) {
    // The report may stand between other output, such as lines printed by a script runner. If the
    // whole text is no report, the JSON object found inside it gets a second try and still counts
    // as Full.
    if (auto object = parser::ExtractJSONObject(text)) r = decodeVitest(*object);
  }
  if (r) return {std::move(r), ParseTier::Full, ""};
  if (auto stats = extractVitestStatsRegex(text))
    return {std::move(stats), ParseTier::Degraded, ""};
  return {std::nullopt, ParseTier::Passthrough, parser::TruncateOutput(text, 4000)};
}

std::string FormatVitestResult(std::string_view text) {
  auto parsed = ParseVitest(text);
  if (!parsed.value) return parsed.passthrough;
  return parser::FormatCompact(*parsed.value);
}

Parsed<TestResult> ParsePlaywrightJSON(std::string_view text) {
  // Only the whole text is tried as JSON; unlike ParseVitest, there is no search for an object
  // inside other output.
  if (auto r = decodePlaywright(text)) return {std::move(r), ParseTier::Full, ""};
  if (auto r = extractPlaywrightRegex(text)) return {std::move(r), ParseTier::Degraded, ""};
  return {std::nullopt, ParseTier::Passthrough, parser::TruncateOutput(text, 4000)};
}

std::string FormatPlaywrightResult(std::string_view text) {
  auto parsed = ParsePlaywrightJSON(text);
  if (!parsed.value) return parsed.passthrough;
  const TestResult& r = *parsed.value;
  std::string out = "Playwright\n";
  out += parser::kSeparator;
  // The failed part appears only when there is something to report: "2 failed, 5 passed, 1 skipped
  // (8 total)" against "5 passed (5 total)".
  out += r.Failed != 0 ? fmt::format("{} failed, {} passed", r.Failed, r.Passed)
                       : fmt::format("{} passed", r.Passed);
  if (r.Skipped > 0) out += fmt::format(", {} skipped", r.Skipped);
  out += fmt::format(" ({} total)", r.Total);
  if (r.DurationMs) {
    uint64_t ms = *r.DurationMs;
    // The unit follows the size: 999 gives "999ms", 1000 gives "1.0s" and 60000 gives "1.0m".
    // Dividing as double keeps the decimal.
    if (ms >= 60000) {
      out += fmt::format(" in {:.1f}m", static_cast<double>(ms) / 60000.0);
    } else if (ms < 1000) {
      out += fmt::format(" in {}ms", ms);
    } else {
      out += fmt::format(" in {:.1f}s", static_cast<double>(ms) / 1000.0);
    }
  }
  out += "\n";
  if (!r.Failures.empty()) {
    out += "\nFailures:\n";
    for (const auto& failure : r.Failures) {
      out += fmt::format("  {} › {}\n", failure.FilePath, failure.TestName);
      // Failures found by extractPlaywrightRegex have no message and get their heading line alone.
      if (!failure.ErrorMessage.empty()) {
        // Shortened because an error message can hold a long dump that would swamp the list.
        out += fmt::format("    {}\n", cmds::Shorten(failure.ErrorMessage, 200));
      }
    }
  }
  return std::string(lumect::base::TrimSpace(out));
}

}  // namespace vexil::js
