/*
 * Condenses what ESLint, the TypeScript compiler, Prettier and `next build` print into a headline
 * with counts and the details worth keeping. Each compressor splits the text into lines,
 * recognises them by pattern or keyword, gathers the results in local lists and formats those at
 * the end; only the compiled patterns outlive a call. Linting tries the stylish layout first and
 * falls back to keywords. Lint and Prettier output of an unknown form is handed back as printed,
 * so that it does not pass for success.
 */
#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <vector>

#include "base/strings.h"
#include "vexil/cmds/js.h"
#include "vexil/cmds/js_text.h"
#include "vexil/cmds/text.h"
#include "vexil/core/utils.h"
#include "vexil/parser/layout.h"

namespace vexil::js {
namespace {

using cmds::Shorten;
using cmds::SplitLines;
using internal::contains;
using internal::trimmed;
using lumect::base::AsciiLower;
using lumect::base::TrimSpace;
using parser::kSeparator;

// One diagnostic of the compiler. contextLines holds the indented lines printed under it, already
// trimmed; the column is matched but not kept.
struct tsError {
  std::string file;
  int line = 0;
  std::string code, message;
  std::vector<std::string> contextLines;
};

const re2::RE2& tsErrorLine() {
  // From "src/a.ts(12,5): error TS2322: Type..." this takes the file, 12, 5, the severity, the
  // code and the message. The file part ends only at a bracketed pair of numbers, so a path like
  // app/(shop)/page.tsx(3,1) keeps its own brackets.
  static const re2::RE2 re(R"(^(.+?)\((\d+),(\d+)\):\s+(error|warning)\s+(TS\d+):\s+(.+)$)");
  return re;
}

}  // namespace

namespace {

// ESLint's closing count: "✖ 9 problems (6 errors, 3 warnings)".
bool LintProblems(std::string_view line, int& errors, int& warnings) {
  static const re2::RE2 problems(R"(^\s*✖ \d+ problems? \((\d+) errors?, (\d+) warnings?\))");
  std::string e, w;
  // On a mismatch the caller's counts must stay untouched: one caller passes its running totals,
  // the other -1 as a mark for "not seen".
  if (!re2::RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), problems, &e, &w)) {
    return false;
  }
  errors = std::atoi(e.c_str());
  warnings = std::atoi(w.c_str());
  return true;
}

// ESLint's stylish report: a file's path on a line of its own, then "  3:7  error  message  rule"
// lines under it, and a closing "✖ 9 problems (6 errors, 3 warnings)".
std::optional<std::string> FilterStylishLint(std::string_view text) {
  // The blanks required in front keep a path at the start of a line from matching. The lazy last
  // group leaves trailing blanks out of the message.
  static const re2::RE2 issue(R"(^\s+(\d+:\d+)\s+(error|warning)\s+(.*?)\s*$)");
  std::vector<std::string> out;
  std::string file, summary;
  // Raised once per finding, then overwritten when LintProblems meets the closing count. That
  // branch has an empty body but is needed: a count line at the left margin would otherwise be
  // taken for a file path.
  int errors = 0, warnings = 0;
  bool any = false;
  for (auto line : SplitLines(text)) {
    re2::StringPiece in(line.data(), line.size());
    std::string where, severity, rest;
    if (re2::RE2::FullMatch(in, issue, &where, &severity, &rest)) {
      // The path is held back until its first finding and then cleared, so it is printed once
      // above its group and a file without findings is not printed at all.
      if (!file.empty()) {
        out.push_back(file);
        file.clear();
      }
      // The message and the rule stand apart by two or more blanks; one blank between them.
      static const re2::RE2 gap(R"(\s{2,})");
      re2::RE2::GlobalReplace(&rest, gap, "  ");
      out.push_back(fmt::format("  {} {} {}", where, severity, rest));
      (severity == "error" ? errors : warnings)++;
      any = true;
    } else if (LintProblems(line, errors, warnings)) {
    } else if (!line.empty() && !line.starts_with(" ") && !line.starts_with("\t")) {
      // Any unindented line is just a candidate. The next one replaces it, so only the nearest
      // line above a finding becomes its heading.
      file = std::string(line);
    }
  }
  // Without a finding line this is not the stylish layout, even if a closing count was seen, and
  // the caller goes on to its keyword search.
  if (!any) return std::nullopt;
  std::string result = fmt::format("Lint: {} errors, {} warnings\n", errors, warnings);
  result += kSeparator;
  for (const auto& l : out) result += l + "\n";
  return trimmed(result);
}

}  // namespace

std::string FilterGenericLint(std::string_view text) {
  if (auto stylish = FilterStylishLint(text)) return *stylish;
  std::vector<std::string_view> issues;
  // -1 stands for "no closing count seen", which has to differ from a printed count of 0.
  int errors = 0, warnings = 0, summaryErrors = -1, summaryWarnings = -1;
  for (auto line : SplitLines(text)) {
    if (LintProblems(line, summaryErrors, summaryWarnings)) {
      issues.push_back(line);
      // The closing count holds both keywords, so without this jump it would be added to the
      // totals as a finding and listed twice.
      continue;
    }
    std::string lower = AsciiLower(line);
    const bool warning = contains(lower, "warning");
    const bool error = contains(lower, "error") && !contains(lower, "0 error");
    if (warning) ++warnings;
    if (error) ++errors;
    // A line is kept once, however many of the words it holds.
    if (warning || error) issues.push_back(line);
  }
  // The tool's own count, when it printed one, is the right one.
  if (summaryErrors >= 0) {
    // LintProblems sets both numbers or neither, so testing the errors alone is enough to take
    // over the pair.
    errors = summaryErrors;
    warnings = summaryWarnings;
  }
  // A printed count of zero does not enter here: "✖ 0 problems (0 errors, 0 warnings)" goes on to
  // the headline with zeros.
  if (errors == 0 && warnings == 0 && summaryErrors < 0) {
    // Output of a form not known here is no clean run: it stands as printed.
    const bool clean = TrimSpace(text).empty() || contains(AsciiLower(text), "0 error") ||
                       contains(AsciiLower(text), "0 problems");
    return clean ? "Lint: No issues found" : std::string(text);
  }
  std::string out = fmt::format("Lint: {} errors, {} warnings\n", errors, warnings);
  out += kSeparator;
  for (auto issue : issues) out += std::string(issue) + "\n";
  return trimmed(out);
}

std::string FilterTscOutput(std::string_view text) {
  auto lines = SplitLines(text);
  std::vector<tsError> errors;
  size_t i = 0;
  while (i < lines.size()) {
    std::string file, line, column, severity, code, message;
    re2::StringPiece in(lines[i].data(), lines[i].size());
    if (!re2::RE2::PartialMatch(in, tsErrorLine(), &file, &line, &column, &severity, &code,
                                &message)) {
      ++i;
      continue;
    }
    tsError err{file, std::atoi(line.c_str()), code, message, {}};
    size_t j = i + 1;
    for (; j < lines.size(); ++j) {
      std::string_view next = lines[j];
      // The context of a diagnostic ends at an empty line, at one indented by less than two blanks
      // or a tab, or, by the next check, at another diagnostic even if that is indented.
      if (next.empty() || !(next.starts_with("  ") || next.starts_with('\t'))) break;
      if (re2::RE2::PartialMatch(re2::StringPiece(next.data(), next.size()), tsErrorLine())) break;
      err.contextLines.push_back(trimmed(next));
    }
    errors.push_back(std::move(err));
    // Continue at the line that ended the context, since it may be the next diagnostic. j is at
    // least i + 1, so the loop moves forward each time.
    i = j;
  }
  // With no diagnostic parsed, the absence of errors is claimed only on the compiler's own words;
  // otherwise the wording stays neutral.
  if (errors.empty()) {
    return contains(text, "Found 0 errors") ? "TypeScript: No errors found"
                                            : "TypeScript compilation completed";
  }

  // Files and codes in order of first appearance, so that equal counts keep the input's order.
  std::vector<std::pair<std::string, std::vector<const tsError*>>> files;
  std::vector<std::pair<std::string, int>> codes;
  // files keeps pointers into errors, so that vector must not grow or be reordered from here on.
  for (const auto& err : errors) {
    auto f = std::find_if(files.begin(), files.end(), [&](auto& e) { return e.first == err.file; });
    if (f == files.end()) {
      files.push_back({err.file, {}});
      // push_back may move the storage and leave the old iterator dangling, so it is taken anew;
      // the same holds for c below.
      f = std::prev(files.end());
    }
    f->second.push_back(&err);
    auto c = std::find_if(codes.begin(), codes.end(), [&](auto& e) { return e.first == err.code; });
    if (c == codes.end()) {
      codes.push_back({err.code, 0});
      c = std::prev(codes.end());
    }
    ++c->second;
  }

  std::string out = fmt::format("TypeScript: {} errors in {} files\n", errors.size(), files.size());
  out += kSeparator;
  // With a single code the list would only repeat what each line below shows. Otherwise up to five
  // are named, such as "TS7006 (3x), TS2322 (2x)".
  if (codes.size() > 1) {
    std::stable_sort(codes.begin(), codes.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string top;
    for (size_t k = 0; k < codes.size() && k < 5; ++k) {
      if (k > 0) top += ", ";
      top += fmt::format("{} ({}x)", codes[k].first, codes[k].second);
    }
    out += fmt::format("Top codes: {}\n\n", top);
  }
  // Files with most errors come first; within a file the errors stay in the order the compiler
  // printed them.
  std::stable_sort(files.begin(), files.end(),
                   [](const auto& a, const auto& b) { return a.second.size() > b.second.size(); });
  for (const auto& [file, list] : files) {
    out += fmt::format("{} ({} errors)\n", file, list.size());
    for (const tsError* err : list) {
      out += fmt::format("  L{}: {} {}\n", err->line, err->code, Shorten(err->message, 120));
      for (const auto& ctx : err->contextLines) out += fmt::format("    {}\n", Shorten(ctx, 120));
    }
    out += "\n";
  }
  return trimmed(out);
}

std::string FilterPrettierOutput(std::string_view text) {
  // Silence says nothing about the state of the files, so it is reported as an error and not as a
  // pass.
  if (TrimSpace(text).empty()) return "Error: prettier produced no output";
  std::vector<std::string_view> files;
  for (auto line : SplitLines(text)) {
    std::string_view t = TrimSpace(line);
    // `--check` names each file to fix behind "[warn] " (on the error output).
    if (t.starts_with("[warn] ")) t = TrimSpace(t.substr(7));
    // These tests need the prefix gone: "[warn] Code style issues..." is then dropped by its
    // opening words, while "[warn] src/a.ts" remains as src/a.ts.
    if (t.empty() || t.starts_with("Checking") || t.starts_with("All matched") ||
        t.starts_with("Code style") || contains(t, "[warn]") || contains(t, "[error]")) {
      continue;
    }
    for (std::string_view ext : {".ts", ".tsx", ".js", ".jsx", ".json", ".md", ".css", ".scss"}) {
      // The extension must end the line. A line such as "src/a.ts 12ms" is therefore not collected
      // here and is left to the pattern for `--write` further down.
      if (t.ends_with(ext)) {
        files.push_back(t);
        break;
      }
    }
  }
  if (files.empty() && contains(text, "All matched files use Prettier")) {
    return "Prettier: All files formatted correctly";
  }
  if (contains(text, "modified") || contains(text, "formatted")) {
    return fmt::format("Prettier: {} files formatted", files.size());
  }
  if (!files.empty()) {
    std::string out = fmt::format("Prettier: {} files need formatting\n", files.size());
    out += kSeparator;
    for (size_t i = 0; i < files.size(); ++i) out += fmt::format("{}. {}\n", i + 1, files[i]);
    return trimmed(out);
  }
  // `prettier --check` prints "Checking formatting..." and ends with its verdict: all files
  // fine, or the files to fix on the error output. Without the verdict the check did not pass,
  // so nothing is claimed and its own text is handed on.
  if (contains(text, "Checking formatting")) return trimmed(text);
  // `--write`: one "path 12ms" line a file, "(unchanged)" behind those already formatted.
  static const re2::RE2 written(R"(^\S.*\s\d+ms( \(unchanged\))?$)");
  // The counts hold only if every non-blank line fits the pattern; one other line, an error for
  // instance, gives up the summary. "src/a.ts 12ms" and "src/b.ts 3ms (unchanged)" give 1 files
  // formatted, 1 unchanged.
  size_t rewritten = 0, unchanged = 0;
  bool allWritten = true;
  for (auto line : SplitLines(text)) {
    std::string_view t = TrimSpace(line);
    if (t.empty()) continue;
    if (!re2::RE2::FullMatch(re2::StringPiece(t.data(), t.size()), written)) {
      allWritten = false;
      break;
    }
    (contains(t, "(unchanged)") ? unchanged : rewritten)++;
  }
  if (allWritten && rewritten == 0 && unchanged > 0)
    return "Prettier: All files formatted correctly";
  if (allWritten && rewritten > 0) {
    return fmt::format("Prettier: {} files formatted, {} unchanged", rewritten, unchanged);
  }
  // Nothing here says the files are fine (an error, a form not known here): it stands as printed.
  return std::string(text);
}

namespace {

// A row of the route table. size is the second of its two sizes, and pctChange says by how many
// percent that exceeds the first; it stays unset when size is 0.
struct bundleInfo {
  std::string route;
  double size = 0;
  std::optional<double> pctChange;
};

// The route table draws a tree in front of each row ("┌ ○ /", "├ ƒ /api"); the marker follows.
std::string_view withoutTree(std::string_view line) {
  for (std::string_view branch : {"┌", "├", "└", "│"}) {
    if (line.starts_with(branch)) {
      // The branch signs take several bytes in UTF-8, so the length of the literal is removed and
      // not one char. At most one sign is taken off, with the blanks behind it.
      line.remove_prefix(branch.size());
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
      break;
    }
  }
  return line;
}

// The legend under the table ("○  (Static)  prerendered as static content") names a marker,
// not a route.
bool isLegend(std::string_view row, std::string_view marker) {
  // A route begins with a slash, so a bracket straight after the marker gives the legend away; a
  // route such as /(shop) still passes as a route.
  std::string_view rest = TrimSpace(row.substr(marker.size()));
  return rest.starts_with('(');
}

}  // namespace

std::string FilterNextBuild(std::string_view text) {
  static const re2::RE2 routeRow(
      R"(^[○●◐λ✓]\s+([\w/\-\.]+)\s+(\d+(?:\.\d+)?)\s*(kB|B)\s+(\d+(?:\.\d+)?)\s*(kB|B))");
  static const re2::RE2 buildTime(R"((\d+(?:\.\d+)?)\s*(s|ms))");
  // Colour codes have to go first, because tree signs and markers are looked for at the very start
  // of a line. The lines below are views into this string, so it must outlive the loop.
  const std::string clean = core::StripAnsi(text);
  int routes = 0, staticRoutes = 0, dynamicRoutes = 0, errors = 0, warnings = 0;
  std::vector<bundleInfo> bundles;
  std::string time;
  for (auto line : SplitLines(clean)) {
    std::string_view row = withoutTree(line);
    auto marks = [&](std::string_view m) { return row.starts_with(m) && !isLegend(row, m); };
    if (marks("○")) {
      ++routes;
      ++staticRoutes;
    } else if (marks("●") || marks("◐")) {
      ++routes;
      ++dynamicRoutes;
    } else if (marks("λ") || marks("ƒ")) {
      ++routes;
    }
    std::string route, page, pageUnit, first, firstUnit;
    // Text after the second size is allowed, but the pattern's own anchor still ties the match to
    // the start of the row.
    if (re2::RE2::PartialMatch(re2::StringPiece(row.data(), row.size()), routeRow, &route, &page,
                               &pageUnit, &first, &firstUnit)) {
      bundleInfo b{route, std::strtod(first.c_str(), nullptr), std::nullopt};
      double pageSize = std::strtod(page.c_str(), nullptr);
      // With sizes 5 and 90 this is (90 - 5) / 5 * 100, or 1700. The guard keeps 0/0, which is not
      // a number, out of the result.
      if (b.size > 0) b.pctChange = (b.size - pageSize) / pageSize * 100;
      bundles.push_back(std::move(b));
    }
    std::string lower = AsciiLower(line);
    if (contains(lower, "warning")) ++warnings;
    if (contains(lower, "error") && !contains(line, "0 error")) ++errors;
    if (contains(line, "Compiled") || contains(line, "in")) {
      std::string number, unit;
      if (re2::RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), buildTime, &number,
                                 &unit)) {
        time = number + unit;
      }
    }
  }
  // "Ready" alone counts as a cached build only when no route was listed, while the other two
  // phrases count regardless.
  const bool cached = contains(clean, "already optimized") || contains(clean, "Cache") ||
                      (routes == 0 && contains(clean, "Ready"));

  std::string out = "Next.js Build\n";
  out += kSeparator;
  // The cache note is for output without a route table; once routes were found, their counts are
  // printed even if a cache phrase occurred.
  if (cached && routes == 0) {
    out += "Already built (using cache)\n\n";
  } else if (routes > 0) {
    out +=
        fmt::format("{} routes ({} static, {} dynamic)\n\n", routes, staticRoutes, dynamicRoutes);
  }
  if (!bundles.empty()) {
    out += "Bundles:\n";
    // Largest first, so the cut to ten below drops the smallest bundles; equal sizes keep the
    // table's order.
    std::stable_sort(bundles.begin(), bundles.end(),
                     [](const auto& a, const auto& b) { return a.size > b.size; });
    for (size_t i = 0; i < bundles.size() && i < 10; ++i) {
      const auto& b = bundles[i];
      std::string note;
      // An unset change must be ruled out before it is read. Exactly 10 percent earns no note,
      // since the limit itself is not included.
      if (b.pctChange && *b.pctChange > 10) {
        // A page of size 0 makes the change infinite.
        note = std::isinf(*b.pctChange) ? " [warn] (+inf%)"
                                        : fmt::format(" [warn] (+{:.0f}%)", *b.pctChange);
      }
      // The route is cut to the same 30 characters the column is padded to, so a long name cannot
      // push the sizes out of line.
      out += fmt::format("  {:<30} {:6.0f} kB{}\n", Shorten(b.route, 30), b.size, note);
    }
    if (bundles.size() > 10) out += fmt::format("\n  ... +{} more routes\n", bundles.size() - 10);
    out += "\n";
  }
  if (!time.empty()) out += fmt::format("Time: {} | ", time);
  // The counts are printed even when both are zero, so the result never ends at the bare heading.
  out += fmt::format("Errors: {} | Warnings: {}\n", errors, warnings);
  return trimmed(out);
}

}  // namespace vexil::js
