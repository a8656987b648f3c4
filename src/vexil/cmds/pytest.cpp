/*
 * Condenses a pytest console report into a headline of counts and a list of failures. A first pass
 * walks the lines as a state machine, where banner lines switch the section and the section
 * decides whether a line is ignored, added to the open block or kept as a short-summary entry. The
 * counts line, framed or bare, is parsed separately. A second pass turns the short-summary lines
 * into failures, then attaches each traceback block to the failure it names, or makes a new one if
 * none fits.
 */
#include "vexil/cmds/pytest.h"

#include <re2/re2.h>

#include <charconv>
#include <vector>

#include "base/strings.h"
#include "vexil/cmds/text.h"
#include "vexil/cmds/text_util.h"

namespace vexil::cmds {

namespace {

// Where the first pass stands in the report. Banners change it; the one change made by an ordinary
// line is from header to progress, at "collected".
enum class PytestSection { header, progress, failures, errors, passes, shortSummary };

struct PytestEntry {
  enum Kind { failBlock, errorBlock, failedLine, errorLine } kind;
  std::vector<std::string> lines;  // a block's lines, or the one summary line
};

// The closing counts, framed by "=" or bare as -q prints them: "2 failed, 1 passed in 0.04s",
// "1 error in 0.11s", "no tests ran in 0.01s".
bool isPytestSummary(std::string_view line) {
  // The whole line must match, with a duration after the counts, so a test that merely prints "2
  // passed" is not taken for the closing line. Text between the duration and the closing "=" is
  // allowed.
  static const re2::RE2 re(
      R"(^=*\s*(?:\d+ [a-z]+(?:, \d+ [a-z]+)*|no tests ran) in [\d.]+s\b.*?=*$)");
  return re2::RE2::FullMatch(re2::StringPiece(line.data(), line.size()), re);
}

// Removes the rule around a block heading: "___ test_two ___" becomes "test_two". Underscores
// inside the name stay.
std::string pytestStripUnderscores(std::string_view s) {
  while (!s.empty() && s.front() == '_') s.remove_prefix(1);
  while (!s.empty() && s.back() == '_') s.remove_suffix(1);
  return std::string(txt::Trim(s));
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
    // Starts at the second word because the number is looked up in the word before. In "==== 1
    // failed" the words are "====", "1" and "failed", so the frame does no harm.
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
      // A count is stored only if the whole previous word is a number; otherwise the field keeps
      // its value, zero at first. An empty line therefore yields all zeros.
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
  // Can be called with no block open, and drops a block that gathered no lines. The record is
  // rebuilt after the move so that the next block starts empty.
  auto closeBlock = [&] {
    if (isOpen && !open.lines.empty()) entries.push_back(std::move(open));
    open = {PytestEntry::failBlock, {}};
    isOpen = false;
  };
  auto openBlock = [&](std::string_view first) {
    closeBlock();
    // The kind is fixed when the block opens, so the section must already have been switched by
    // then.
    open.kind = state == PytestSection::errors ? PytestEntry::errorBlock : PytestEntry::failBlock;
    if (!first.empty()) open.lines.emplace_back(first);
    isOpen = true;
  };

  for (auto raw : SplitLines(text)) {
    auto line = txt::Trim(raw);
    // Banners are tested before the counts and the section's own rules, so a heading such as
    // FAILURES never lands inside a block.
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
      // Lines in this section are ignored, which is why the open failure block is closed first.
      state = PytestSection::passes;
    } else if (framed && txt::Contains(line, "short test summary")) {
      closeBlock();
      state = PytestSection::shortSummary;
    } else if ((framed && (txt::Contains(line, "passed") || txt::Contains(line, "failed"))) ||
               isPytestSummary(line)) {
      // A later counts line replaces an earlier one, so the last in the report supplies the
      // headline.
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
            // Text that comes before any heading still gets a block, one without a name.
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
  // The counts line does not close a block, so a report that ends without a short summary would
  // lose its last failure here.
  closeBlock();

  const PytestCounts c = parseSummaryLine(summary);
  // A clean run gets one line, and skipped tests are left out of it: "3 passed, 2 skipped" gives
  // "Pytest: 3 passed".
  if (c.failed == 0 && c.errors == 0 && c.passed > 0)
    return fmt::format("Pytest: {} passed", c.passed);
  // Entries are checked as well as counts, so a report cut off before its closing line still lists
  // the failures it showed.
  if (c.passed == 0 && c.failed == 0 && c.errors == 0 && entries.empty())
    return "Pytest: No tests collected";
  std::string out = fmt::format("Pytest: {} passed, {} failed", c.passed, c.failed);
  if (c.skipped > 0) out += fmt::format(", {} skipped", c.skipped);
  if (c.errors > 0) out += fmt::format(", {} errors", c.errors);
  out += "\n" + txt::kSeparator;
  if (entries.empty()) return txt::TrimmedString(out);

  // One entry per failing test, named by the short summary's full id when there is one, with
  // its block's error lines ("E ...") and the line where it failed.
  struct Failure {
    bool error = false;
    std::string id, message;
    std::vector<std::string> lines;
    // Set once a block is attached, so a failure takes at most one block. Tests of the same name
    // in two files are thus paired in report order.
    bool hasBlock = false;
  };
  std::vector<Failure> failures;
  // Points into entries, which is complete by now. Blocks wait until all the summary lines are
  // read, since matching needs the full ids.
  std::vector<const PytestEntry*> blocks;
  for (const auto& e : entries) {
    if (e.kind == PytestEntry::failedLine || e.kind == PytestEntry::errorLine) {
      const bool error = e.kind == PytestEntry::errorLine;
      std::string_view line = e.lines[0];
      line.remove_prefix(error ? 6 : 7);  // "ERROR " or "FAILED "
      Failure f{.error = error};
      // "test_x.py::test_two - assert 1 == 2" splits at the first " - " into id and message.
      // Without a dash the whole rest is the id.
      if (size_t dash = line.find(" - "); dash != std::string_view::npos) {
        f.message = line.substr(dash + 3);
        line = line.substr(0, dash);
      }
      f.id = txt::Trim(line);
      failures.push_back(std::move(f));
    } else {
      blocks.push_back(&e);
    }
  }
  // A block's heading: "test_name", "TestClass.test_name" or "ERROR collecting path.py".
  auto blockName = [](const PytestEntry& e) {
    if (e.lines.empty() || !e.lines[0].starts_with("___")) return std::string();
    std::string name = pytestStripUnderscores(e.lines[0]);
    // 17 is the length of "ERROR collecting ", which leaves the path to compare with the id.
    if (name.starts_with("ERROR collecting ")) name = name.substr(17);
    return name;
  };
  // Block headings use dots where ids use "::", so "test_x.py::TestA::test_b" is compared as
  // "test_x.py.TestA.test_b" and fits the heading "TestA.test_b". The dot required before the name
  // stops "two" from matching "test_two".
  auto matches = [](const Failure& f, std::string_view name) {
    if (name.empty()) return false;
    if (f.id == name) return true;
    std::string dotted = f.id;
    for (size_t at; (at = dotted.find("::")) != std::string::npos;) dotted.replace(at, 2, ".");
    return dotted.ends_with("." + std::string(name)) || dotted == name;
  };
  for (const PytestEntry* b : blocks) {
    const std::string name = blockName(*b);
    Failure* target = nullptr;
    for (auto& f : failures) {
      if (!f.hasBlock && matches(f, name)) {
        target = &f;
        break;
      }
    }
    if (target == nullptr) {
      // A block no summary line accounts for becomes its own entry, after those already listed.
      // The pointer is taken after the insertion because growing the vector would invalidate an
      // earlier one.
      failures.push_back({.error = b->kind == PytestEntry::errorBlock,
                          .id = name.empty() ? std::string("(unnamed)") : name});
      target = &failures.back();
    }
    target->hasBlock = true;
    constexpr size_t kErrorLines = 8;
    size_t errorLines = 0;
    for (size_t j = 1; j < b->lines.size(); ++j) {
      const std::string& l = b->lines[j];
      // A collection error opens with what went wrong ("ImportError while importing ...").
      if (j == 1 && b->kind == PytestEntry::errorBlock) {
        target->lines.push_back(Shorten(l, 300));
        continue;
      }
      // Matches a location such as "test_x.py:5: AssertionError". These lines do not count towards
      // the limit of eight, so the place of failure is kept even after a long assertion diff.
      static const re2::RE2 where(R"(^\S+\.py:\d+: )");
      if ((l.starts_with("E ") || l == "E") && errorLines < kErrorLines) {
        target->lines.push_back(Shorten(l, 300));
        ++errorLines;
      } else if (re2::RE2::PartialMatch(l, where)) {
        target->lines.push_back(Shorten(l, 300));
      }
    }
  }

  out += "\nFailures:\n";
  for (size_t i = 0; i < failures.size(); ++i) {
    const auto& f = failures[i];
    out += fmt::format("{}. [{}] {}\n", i + 1, f.error ? "ERROR" : "FAIL", f.id);
    // The summary's message is a fallback for failures without detail lines; with a block present
    // it would mostly repeat the assertion.
    if (f.lines.empty() && !f.message.empty()) out += fmt::format("     {}\n", f.message);
    for (const auto& l : f.lines) out += fmt::format("     {}\n", l);
  }
  return txt::TrimmedString(out);
}

}  // namespace vexil::cmds
