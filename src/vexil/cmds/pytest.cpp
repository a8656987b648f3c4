#include "vexil/cmds/pytest.h"

#include <re2/re2.h>

#include <charconv>
#include <vector>

#include "base/strings.h"
#include "vexil/cmds/text.h"
#include "vexil/cmds/text_util.h"

namespace vexil::cmds {

namespace {

enum class PytestSection { header, progress, failures, errors, passes, shortSummary };

struct PytestEntry {
  enum Kind { failBlock, errorBlock, failedLine, errorLine } kind;
  std::vector<std::string> lines;  // a block's lines, or the one summary line
};

// The closing counts, framed by "=" or bare as -q prints them: "2 failed, 1 passed in 0.04s",
// "1 error in 0.11s", "no tests ran in 0.01s".
bool isPytestSummary(std::string_view line) {
  static const re2::RE2 re(
      R"(^=*\s*(?:\d+ [a-z]+(?:, \d+ [a-z]+)*|no tests ran) in [\d.]+s\b.*?=*$)");
  return re2::RE2::FullMatch(re2::StringPiece(line.data(), line.size()), re);
}

bool pytestRelevant(std::string_view line) {
  auto t = txt::Trim(line);
  if (t.starts_with(">") || t.starts_with("E")) return true;
  auto lower = lumect::base::AsciiLower(line);
  return txt::Contains(lower, "assert") || txt::Contains(lower, "error") ||
         txt::Contains(line, ".py:");
}

std::string pytestStripUnderscores(std::string_view s) {
  while (!s.empty() && s.front() == '_') s.remove_prefix(1);
  while (!s.empty() && s.back() == '_') s.remove_suffix(1);
  return std::string(txt::Trim(s));
}

// "FAILED test_x.py::t - msg" or "ERROR test_x.py": the heading and, when given, the message.
std::string pytestSummaryEntry(size_t n, std::string_view line, std::string_view word,
                               std::string_view tag) {
  std::string_view id = line, message;
  size_t dash = line.find(" - ");
  if (dash != std::string_view::npos) {
    id = line.substr(0, dash);
    message = line.substr(dash + 3);
  }
  if (id.starts_with(word)) id.remove_prefix(word.size());
  std::string out = fmt::format("{}. [{}] {}\n", n, tag, txt::Trim(id));
  if (dash != std::string_view::npos) out += fmt::format("     {}\n", Shorten(message, 100));
  return out;
}

}  // namespace

PytestCounts parseSummaryLine(std::string_view line) {
  PytestCounts c;
  size_t start = 0;
  while (start <= line.size()) {
    size_t comma = line.find(',', start);
    auto piece = line.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    const auto words = Fields(piece);
    for (size_t w = 1; w < words.size(); ++w) {
      int* target = nullptr;
      if (txt::Contains(words[w], "passed"))
        target = &c.passed;
      else if (txt::Contains(words[w], "failed"))
        target = &c.failed;
      else if (txt::Contains(words[w], "skipped"))
        target = &c.skipped;
      else if (txt::Contains(words[w], "error"))
        target = &c.errors;
      if (target == nullptr) continue;
      int v = 0;
      auto prev = words[w - 1];
      auto [p, ec] = std::from_chars(prev.data(), prev.data() + prev.size(), v);
      if (ec == std::errc() && p == prev.data() + prev.size()) *target = v;
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return c;
}

std::string FilterPytestOutput(std::string_view text) {
  PytestSection state = PytestSection::header;
  std::string summary;
  std::vector<PytestEntry> entries;
  PytestEntry open{PytestEntry::failBlock, {}};
  bool isOpen = false;
  auto closeBlock = [&] {
    if (isOpen && !open.lines.empty()) entries.push_back(std::move(open));
    open = {PytestEntry::failBlock, {}};
    isOpen = false;
  };
  auto openBlock = [&](std::string_view first) {
    closeBlock();
    open.kind = state == PytestSection::errors ? PytestEntry::errorBlock : PytestEntry::failBlock;
    if (!first.empty()) open.lines.emplace_back(first);
    isOpen = true;
  };

  for (auto raw : SplitLines(text)) {
    auto line = txt::Trim(raw);
    const bool framed = line.starts_with("===");
    if (framed && txt::Contains(line, "test session starts")) {
      state = PytestSection::header;
    } else if (framed && txt::Contains(line, "FAILURES")) {
      state = PytestSection::failures;
    } else if (framed && txt::Contains(line, "ERRORS")) {
      // Collection and fixture errors come in blocks like failures do.
      state = PytestSection::errors;
    } else if (framed && txt::Contains(line, "PASSES")) {
      // The captured output of passed tests (-rA) is no failure.
      closeBlock();
      state = PytestSection::passes;
    } else if (framed && txt::Contains(line, "short test summary")) {
      closeBlock();
      state = PytestSection::shortSummary;
    } else if ((framed && (txt::Contains(line, "passed") || txt::Contains(line, "failed"))) ||
               isPytestSummary(line)) {
      summary = line;
    } else {
      switch (state) {
        case PytestSection::header:
          if (line.starts_with("collected")) state = PytestSection::progress;
          break;
        case PytestSection::progress:
        case PytestSection::passes:
          break;
        case PytestSection::failures:
        case PytestSection::errors:
          if (line.starts_with("___")) {
            openBlock(line);
          } else if (!line.empty() && !framed) {
            if (!isOpen) openBlock({});
            open.lines.emplace_back(line);
          }
          break;
        case PytestSection::shortSummary:
          if (line.starts_with("FAILED"))
            entries.push_back({PytestEntry::failedLine, {std::string(line)}});
          else if (line.starts_with("ERROR"))
            entries.push_back({PytestEntry::errorLine, {std::string(line)}});
          break;
      }
    }
  }
  closeBlock();

  const PytestCounts c = parseSummaryLine(summary);
  if (c.failed == 0 && c.errors == 0 && c.passed > 0)
    return fmt::format("Pytest: {} passed", c.passed);
  if (c.passed == 0 && c.failed == 0 && c.errors == 0 && entries.empty())
    return "Pytest: No tests collected";
  std::string out = fmt::format("Pytest: {} passed, {} failed", c.passed, c.failed);
  if (c.skipped > 0) out += fmt::format(", {} skipped", c.skipped);
  if (c.errors > 0) out += fmt::format(", {} errors", c.errors);
  out += "\n" + txt::kSeparator;
  if (entries.empty()) return txt::TrimmedString(out);
  out += "\nFailures:\n";
  const size_t shown = std::min<size_t>(entries.size(), 5);
  for (size_t i = 0; i < shown; ++i) {
    const auto& e = entries[i];
    const size_t n = i + 1;
    if (e.kind == PytestEntry::failedLine) {
      out += pytestSummaryEntry(n, e.lines[0], "FAILED ", "FAIL");
    } else if (e.kind == PytestEntry::errorLine) {
      out += pytestSummaryEntry(n, e.lines[0], "ERROR ", "ERROR");
    } else {
      if (e.lines[0].starts_with("___"))
        out += fmt::format("{}. [{}] {}\n", n, e.kind == PytestEntry::errorBlock ? "ERROR" : "FAIL",
                           pytestStripUnderscores(e.lines[0]));
      int written = 0;
      for (size_t j = 1; j < e.lines.size() && written < 3; ++j) {
        if (!pytestRelevant(e.lines[j])) continue;
        out += fmt::format("     {}\n", Shorten(e.lines[j], 100));
        ++written;
      }
    }
    if (i + 1 != entries.size()) out += '\n';
  }
  if (entries.size() > 5) out += fmt::format("\n... +{} more failures\n", entries.size() - 5);
  return txt::TrimmedString(out);
}

}  // namespace vexil::cmds
