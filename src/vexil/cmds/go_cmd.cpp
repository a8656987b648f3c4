/*
 * Condenses the output of go test in JSON form, go build and go vet into short plain-text reports.
 * The test filter works in two phases: it reads one event per line and gathers results by package,
 * then adds up totals and prints build failures before failed tests. The build and vet filters
 * pick matching lines and hand them to one shared list printer. All state is local to a call, and
 * the filters see only text, never an exit status.
 */
#include "vexil/cmds/go_cmd.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "vexil/cmds/text.h"
#include "vexil/parser/json_fields.h"
#include "vexil/parser/layout.h"

namespace vexil::gocmd {
namespace {

using cmds::Shorten;
using cmds::SplitLines;
using lumect::base::AsciiLower;
using lumect::base::TrimSpace;
using parser::kSeparator;

// An empty Test marks an event about the whole package. FailedBuild holds the import path under
// which the build's output was reported, which is how the two are matched later.
struct GoTestEvent {
  std::string Action, Package, Test, Output, ImportPath, FailedBuild;
};

std::optional<GoTestEvent> parseEvent(std::string_view line) {
  auto json = lumect::base::Parse(line);
  if (!json || !json->is_object()) return std::nullopt;
  parser::JsonFields f;
  GoTestEvent ev;
  // Time and elapsed are dropped after reading, but they are read through f like the rest, and
  // f.Ok() decides below whether the line counts as an event.
  std::string time;
  double elapsed = 0;
  f.Str(*json, "Time", time);
  f.Str(*json, "Action", ev.Action);
  f.Str(*json, "Package", ev.Package);
  f.Str(*json, "Test", ev.Test);
  f.Str(*json, "Output", ev.Output);
  f.Number(*json, "Elapsed", elapsed);
  f.Str(*json, "ImportPath", ev.ImportPath);
  f.Str(*json, "FailedBuild", ev.FailedBuild);
  if (!f.Ok()) return std::nullopt;
  return ev;
}

struct failedTest {
  std::string name;
  std::vector<std::string> outputs;
};

// The numbers count tests, not packages. A build failure is kept apart in buildFailed, and
// buildErrors stays empty when the failure came from a plain-text line.
struct packageResult {
  int pass = 0, fail = 0, skip = 0;
  bool buildFailed = false;
  std::vector<std::string> buildErrors;
  std::vector<failedTest> failedTests;
};

// Gives the last path element, so "a/b/api" becomes "api"; a name without a slash is returned
// whole.
std::string shortName(const std::string& pkg) {
  size_t slash = pkg.rfind('/');
  return slash == std::string::npos ? pkg : pkg.substr(slash + 1);
}

bool keepTestLine(std::string_view line) {
  std::string_view t = TrimSpace(line);
  // These markers must be rejected before the word search, or "--- FAIL: TestError" would be kept
  // for containing "error".
  if (t.empty() || t.starts_with("=== RUN") || t.starts_with("--- FAIL")) return false;
  std::string lower = AsciiLower(line);
  for (std::string_view word : {"error", "expected", "got", "panic"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return t.starts_with("at ");
}

// Before Go 1.24 a package that does not build is reported on a plain line of its own,
// "FAIL\t<package> [build failed]", with the compiler's lines on the error output. The
// package, or "" when the line is not such a report.
std::string_view plainBuildFailure(std::string_view line) {
  constexpr std::string_view kSuffix = " [build failed]";
  if (!line.starts_with("FAIL") || !line.ends_with(kSuffix)) return {};
  // The subtraction cannot wrap: the suffix starts with a space, so it cannot overlap "FAIL", and
  // the line has at least the length of both.
  auto fields = cmds::Fields(line.substr(4, line.size() - 4 - kSuffix.size()));
  // Exactly one field must remain, with a separator before it: "FAILx [build failed]" also leaves
  // one field and is refused only by the check of line[4].
  return fields.size() == 1 && line.size() > 4 && (line[4] == '\t' || line[4] == ' ')
             ? fields.front()
             : std::string_view{};
}

}  // namespace

std::string FilterGoTestJSON(std::string_view text) {
  std::map<std::string, packageResult> packages;
  // Keyed by package and test, so tests of the same name in two packages do not mix their output.
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> testOutput;
  std::map<std::string, std::vector<std::string>> buildOutput;

  for (auto raw : SplitLines(text)) {
    std::string_view line = TrimSpace(raw);
    if (line.empty()) continue;
    auto ev = parseEvent(line);
    if (!ev) {
      // Without this the headline would count only the packages that built, and a run whose
      // build failed would read as passed.
      if (auto pkg = plainBuildFailure(line); !pkg.empty()) {
        // The lookup creates the entry if needed, so the package also counts in the totals.
        packages[std::string(pkg)].buildFailed = true;
      }
      continue;
    }
    // Build events must leave the loop before the package lookup below, which would add an
    // "unknown" entry for an event without a package and raise the package count.
    if (ev->Action == "build-fail") continue;
    if (ev->Action == "build-output") {
      std::string_view out = parser::TrimRight(ev->Output);
      if (!ev->ImportPath.empty() && !ev->Output.empty() && !out.empty()) {
        buildOutput[ev->ImportPath].emplace_back(out);
      }
      continue;
    }
    const std::string pkgName = ev->Package.empty() ? "unknown" : ev->Package;
    // Any event that gets here registers its package, so one without tests still counts in "in N
    // packages".
    packageResult& pkg = packages[pkgName];
    const bool hasTest = !ev->Test.empty();
    if (ev->Action == "fail") {
      if (hasTest) {
        ++pkg.fail;
        failedTest ft{ev->Test, {}};
        // A test's output arrives before its verdict, so the lines gathered so far belong to this
        // failure. Removing the entry keeps a later failure of the same test from repeating them.
        auto it = testOutput.find({pkgName, ev->Test});
        if (it != testOutput.end()) {
          ft.outputs = std::move(it->second);
          testOutput.erase(it);
        }
        pkg.failedTests.push_back(std::move(ft));
      } else if (!ev->FailedBuild.empty()) {
        pkg.buildFailed = true;
        // The lines move to the first package that names this build; a later one naming the same
        // build is still marked as failed, but without lines.
        auto it = buildOutput.find(ev->FailedBuild);
        if (it != buildOutput.end()) {
          pkg.buildErrors = std::move(it->second);
          buildOutput.erase(it);
        }
      }
    } else if (ev->Action == "pass") {
      // Without a test name this is the verdict on the whole package, and counting it would
      // inflate the number of tests.
      if (hasTest) ++pkg.pass;
    } else if (ev->Action == "skip") {
      if (hasTest) ++pkg.skip;
    } else if (ev->Action == "output") {
      if (hasTest && !ev->Output.empty()) {
        // Whether the test fails is not known yet, so every line is stored, and keepTestLine picks
        // the useful ones when the report is printed.
        testOutput[{pkgName, ev->Test}].emplace_back(parser::TrimRight(ev->Output));
      }
    }
  }

  int passed = 0, failed = 0, skipped = 0, buildFailures = 0;
  for (const auto& [name, pkg] : packages) {
    passed += pkg.pass;
    failed += pkg.fail;
    skipped += pkg.skip;
    if (pkg.buildFailed) ++buildFailures;
  }
  if (failed == 0 && buildFailures == 0) {
    if (passed == 0) return "Go test: No tests found";
    return fmt::format("Go test: {} passed in {} packages", passed, packages.size());
  }

  // Each package that did not build adds one failure: three failed tests and one broken build read
  // as "4 failed".
  std::string out = fmt::format("Go test: {} passed, {} failed", passed, failed + buildFailures);
  if (skipped > 0) out += fmt::format(", {} skipped", skipped);
  out += fmt::format(" in {} packages\n", packages.size());
  out += kSeparator;
  // std::map already holds the packages in ascending byte order.
  for (const auto& [name, pkg] : packages) {
    if (!pkg.buildFailed) continue;
    out += fmt::format("\n{} [build failed]\n", shortName(name));
    for (const auto& line : pkg.buildErrors) {
      std::string_view t = TrimSpace(line);
      // The compiler's "# package" headings are skipped, since the line above already names the
      // package.
      if (t.empty() || t.starts_with('#')) continue;
      out += fmt::format("  {}\n", Shorten(t, 120));
    }
  }
  for (const auto& [name, pkg] : packages) {
    if (pkg.failedTests.empty()) continue;
    out += fmt::format("\n{} ({} passed, {} failed)\n", shortName(name), pkg.pass, pkg.fail);
    for (const auto& ft : pkg.failedTests) {
      out += fmt::format("  [FAIL] {}\n", ft.name);
      // Counts only the lines that pass keepTestLine, so noise at the start does not use up the
      // five places.
      int shown = 0;
      for (const auto& line : ft.outputs) {
        if (shown == 5) break;
        if (!keepTestLine(line)) continue;
        ++shown;
        out += fmt::format("     {}\n", Shorten(line, 100));
      }
    }
  }
  return std::string(TrimSpace(out));
}

namespace {

// The numbered list under a headline shared by build and vet.
std::string numbered(const std::vector<std::string_view>& kept, std::string_view headline,
                     std::string_view noun) {
  std::string out = fmt::format("{}\n", headline);
  out += kSeparator;
  // The list stops at 20, but the headline counts everything kept: 23 lines give "+3 more" below.
  for (size_t i = 0; i < kept.size() && i < 20; ++i) {
    out += fmt::format("{}. {}\n", i + 1, Shorten(kept[i], 120));
  }
  if (kept.size() > 20) out += fmt::format("\n... +{} more {}\n", kept.size() - 20, noun);
  return std::string(TrimSpace(out));
}

}  // namespace

// Matches line by line without regard to case; "./a.go:3:2: undefined: x" is kept for its ".go:"
// alone. The count is therefore of matching lines, and text without a match, empty text included,
// gives the success message.
std::string FilterGoBuild(std::string_view text) {
  std::vector<std::string_view> kept;
  for (auto raw : SplitLines(text)) {
    std::string_view line = TrimSpace(raw);
    if (line.empty()) continue;
    std::string lower = AsciiLower(line);
    bool hasError = lower.find("error") != std::string::npos;
    // Headings must contain "error" to be kept; the wider tests below do not apply to them.
    if (line.starts_with('#')) {
      if (hasError) kept.push_back(line);
      continue;
    }
    if (hasError || lower.find(".go:") != std::string::npos ||
        lower.find("undefined") != std::string::npos || lower.find("cannot") != std::string::npos) {
      kept.push_back(line);
    }
  }
  if (kept.empty()) return "Go build: Success";
  return numbered(kept, fmt::format("Go build: {} errors", kept.size()), "errors");
}

std::string FilterGoVet(std::string_view text) {
  std::vector<std::string_view> kept;
  for (auto raw : SplitLines(text)) {
    std::string_view line = TrimSpace(raw);
    // Stricter than the build filter: only lines with a file position count, so headings and
    // closing status lines do not raise the number of issues.
    if (!line.empty() && !line.starts_with('#') && line.find(".go:") != std::string_view::npos) {
      kept.push_back(line);
    }
  }
  if (kept.empty()) return "Go vet: No issues found";
  return numbered(kept, fmt::format("Go vet: {} issues", kept.size()), "issues");
}

}  // namespace vexil::gocmd
