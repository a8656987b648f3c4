/*
 * Boils the captured output of a command down to a few lines. SummarizeOutput splits the text
 * once, writes a header of verdict, label and line count, then lets detectOutputType pick a shape
 * and hands the text to the matching summarize function, which appends to the shared vector of
 * rows. The rows are joined at the end, with no final line break. The split lines are views into
 * output, so that text must stay alive for the whole call.
 */
#include <fmt/format.h>

#include <cstdint>

#include "base/strings.h"
#include "vexil/cmds/compressors.h"
#include "vexil/cmds/text.h"

namespace vexil::cmds {
namespace {

namespace base = lumect::base;

bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != s.npos;
}

// A printed count replaces the running tally: "5 passed, 0 failed" sets passed to 5, while three
// bare "ok" lines add one each and give 3. Words are matched as substrings of a lowered copy, and
// one line may feed several counters.
void summarizeTests(const std::vector<std::string_view>& lines, std::vector<std::string>& out) {
  out.emplace_back("Test Results:");
  int64_t passed = 0, failed = 0, skipped = 0;
  // Views of the original lines, not of the lowered copy l, which is destroyed at the end of each
  // pass.
  std::vector<std::string_view> failures;
  for (std::string_view line : lines) {
    const std::string l = base::AsciiLower(line);
    if (Contains(l, "passed") || Contains(l, "\u2713") || Contains(l, "ok")) {
      const int64_t n = extractNumber(l, "passed");
      passed = n >= 1 ? n : passed + 1;
    }
    if (Contains(l, "failed") || Contains(l, "[x]") || Contains(l, "fail")) {
      const int64_t n = extractNumber(l, "failed");
      if (!Contains(line, "0 failed")) failures.push_back(line);
      // The count comes from a printed number alone; a line such as "FAIL a_test.go" is quoted
      // below but does not raise it.
      if (n >= 1) failed = n;
    }
    if (Contains(l, "skipped") || Contains(l, "ignored")) {
      if (int64_t n = extractNumber(l, "skipped"); n > 0) {
        skipped = n;
      } else if (int64_t m = extractNumber(l, "ignored"); m >= 1) {
        skipped = m;
      }
    }
  }
  out.push_back(fmt::format("   [ok] {} passed", passed));
  if (failed > 0) out.push_back(fmt::format("   [FAIL] {} failed", failed));
  if (skipped > 0) out.push_back(fmt::format("   skip {} skipped", skipped));
  if (!failures.empty()) {
    out.emplace_back();
    out.emplace_back("   Failures:");
    for (size_t i = 0; i < failures.size() && i < 5; ++i) {
      out.push_back(fmt::format("   \u2022 {}", Shorten(failures[i], 70)));
    }
  }
}

void summarizeBuild(const std::vector<std::string_view>& lines, std::vector<std::string>& out) {
  out.emplace_back("Build Summary:");
  int errors = 0, warnings = 0, compiled = 0;
  std::vector<std::string_view> kept;
  for (std::string_view line : lines) {
    const std::string l = base::AsciiLower(line);
    if (Contains(l, "error") && !Contains(l, "0 error")) {
      ++errors;
      // The count goes on past five; just the quoted lines stop there.
      if (kept.size() < 5) kept.push_back(line);
    }
    if (Contains(l, "warning") && !Contains(l, "0 warning")) ++warnings;
    if (Contains(l, "compiling") || Contains(l, "compiled")) ++compiled;
  }
  if (compiled > 0) out.push_back(fmt::format("   {} crates/files compiled", compiled));
  if (errors > 0) out.push_back(fmt::format("   [error] {} errors", errors));
  if (warnings > 0) out.push_back(fmt::format("   [warn] {} warnings", warnings));
  if (errors == 0 && warnings == 0) out.emplace_back("   [ok] Build successful");
  if (!kept.empty()) {
    out.emplace_back();
    out.emplace_back("   Errors:");
    for (std::string_view line : kept)
      out.push_back(fmt::format("   \u2022 {}", Shorten(line, 70)));
  }
}

void summarizeLogsQuick(const std::vector<std::string_view>& lines, std::vector<std::string>& out) {
  out.emplace_back("Log Summary:");
  int errors = 0, warnings = 0, info = 0;
  for (std::string_view line : lines) {
    const std::string l = base::AsciiLower(line);
    // The chain gives a line one level at most, the gravest first: "error: no info" counts as an
    // error and not as info.
    if (Contains(l, "error") || Contains(l, "fatal")) {
      ++errors;
    } else if (Contains(l, "warn")) {
      ++warnings;
    } else if (Contains(l, "info")) {
      ++info;
    }
  }
  out.push_back(fmt::format("   [error] {} errors", errors));
  out.push_back(fmt::format("   [warn] {} warnings", warnings));
  out.push_back(fmt::format("   [info] {} info", info));
}

void summarizeJSON(std::string_view output, std::vector<std::string>& out) {
  out.emplace_back("JSON Output:");
  const std::string_view t = base::TrimSpace(output);
  if (t.starts_with("[")) {
    size_t braces = 0;
    // Nested objects count too, hence the "~": [{"a":{"b":1}},{"c":2}] reports 3 for two elements.
    for (char c : t) braces += c == '{' ? 1 : 0;
    out.push_back(fmt::format("   Array with ~{} items", braces));
  } else if (t.starts_with("{")) {
    out.push_back(fmt::format("   Object ({} bytes)", t.size()));
  }
}

void summarizeList(const std::vector<std::string_view>& lines, std::vector<std::string>& out) {
  std::vector<std::string_view> items;
  for (std::string_view line : lines) {
    if (!base::TrimSpace(line).empty()) items.push_back(line);
  }
  // Blank lines are dropped before this count, so it can be lower than the line count in the
  // header.
  out.push_back(fmt::format("List ({} items):", items.size()));
  for (size_t i = 0; i < items.size() && i < 10; ++i) {
    out.push_back(fmt::format("   \u2022 {}", Shorten(items[i], 70)));
  }
  if (items.size() > 10) out.push_back(fmt::format("   ... +{} more", items.size() - 10));
}

void summarizeGeneric(const std::vector<std::string_view>& lines, std::vector<std::string>& out) {
  out.emplace_back("Output:");
  auto show = [&](std::string_view line) {
    if (!base::TrimSpace(line).empty()) out.push_back("   " + Shorten(line, 75));
  };
  for (size_t i = 0; i < lines.size() && i < 5; ++i) show(lines[i]);
  // Above ten lines the tail starts at index 8 or later, so it cannot repeat one of the first
  // five, and the subtraction below cannot wrap. Blank lines are not shown but still use up their
  // place.
  if (lines.size() > 10) {
    out.emplace_back("   ...");
    for (size_t i = lines.size() - 3; i < lines.size(); ++i) show(lines[i]);
  }
}

}  // namespace

// Zero stands both for a printed 0 and for no number found, so a caller cannot tell them apart.
// The match is byte for byte: text and word must agree in case, which is why callers pass lowered
// text.
int64_t extractNumber(std::string_view text, std::string_view word) {
  // Digits, optional white space, the word: the first occurrence of the word with digits in
  // front is the leftmost such place, since the words looked for hold no digits or blanks.
  if (word.empty()) return 0;
  for (size_t at = text.find(word); at != text.npos; at = text.find(word, at + 1)) {
    // In "took 3s, 12  passed" the word begins at 13; end steps back over two blanks to 11 and
    // begin over the digits to 9, which leaves "12".
    size_t end = at;
    while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\n' ||
                       text[end - 1] == '\r' || text[end - 1] == '\f')) {
      --end;
    }
    size_t begin = end;
    while (begin > 0 && text[begin - 1] >= '0' && text[begin - 1] <= '9') --begin;
    if (begin == end) continue;
    int64_t n = 0;
    for (size_t i = begin; i < end; ++i) {
      // Tested before the multiplication, so that n * 10 + 9 still fits and signed overflow cannot
      // occur.
      if (n > (INT64_MAX - 9) / 10) return 0;  // no such count
      n = n * 10 + (text[i] - '0');
    }
    return n;
  }
  return 0;
}

// The first match wins, so the order matters. A label with "test" in it decides before the text is
// looked at, and the log check must precede the JSON one: "[info] started" opens with a bracket
// and would otherwise pass for an array.
OutputType detectOutputType(std::string_view output, std::string_view label) {
  const std::string lowerLabel = base::AsciiLower(label);
  const std::string lower = base::AsciiLower(output);
  if (Contains(lowerLabel, "test") || (Contains(lower, "passed") && Contains(lower, "failed"))) {
    return OutputType::Tests;
  }
  if (Contains(lowerLabel, "build") || Contains(lowerLabel, "compile") ||
      Contains(lower, "compiling")) {
    return OutputType::Build;
  }
  if (Contains(lower, "error:") || Contains(lower, "warn:") || Contains(lower, "[info]")) {
    return OutputType::Logs;
  }
  const std::string_view trimmed = base::TrimSpace(output);
  if (trimmed.starts_with("{") || trimmed.starts_with("[")) return OutputType::JSON;
  for (std::string_view line : SplitLines(output)) {
    // One long, tabbed or ten-field line is enough to make the whole text Generic. Empty output is
    // a single empty line, passes this loop and ends as List.
    if (line.size() >= 200 || Contains(line, "\t") || Fields(line).size() >= 10) {
      return OutputType::Generic;
    }
  }
  return OutputType::List;
}

std::string SummarizeOutput(std::string_view output, std::string_view label, bool success) {
  const std::vector<std::string_view> lines = SplitLines(output);
  std::vector<std::string> out;
  out.push_back(fmt::format("{} Command: {}", success ? "[ok]" : "[FAIL]", Shorten(label, 60)));
  out.push_back(fmt::format("   {} lines of output", lines.size()));
  out.emplace_back();
  switch (detectOutputType(output, label)) {
    case OutputType::Tests:
      summarizeTests(lines, out);
      break;
    case OutputType::Build:
      summarizeBuild(lines, out);
      break;
    case OutputType::Logs:
      summarizeLogsQuick(lines, out);
      break;
    case OutputType::JSON:
      summarizeJSON(output, out);
      break;
    case OutputType::List:
      summarizeList(lines, out);
      break;
    case OutputType::Generic:
      summarizeGeneric(lines, out);
      break;
  }
  return JoinLines(out);
}

}  // namespace vexil::cmds
