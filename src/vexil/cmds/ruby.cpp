/*
 * Condenses the output of RSpec, Minitest and RuboCop into a short verdict followed by the
 * failures or offences still open. The RSpec filter tries the text as a JSON report, tries again
 * after noise lines are stripped, and then falls back to a line-by-line state machine; both JSON
 * attempts end in the same summary builder. The Minitest filter collects a summary line and
 * numbered entries, then passes both to its own builder. The RuboCop filter looks for load errors
 * first and then searches from the bottom for the summary line. Nothing is kept between calls
 * except compiled patterns.
 */
#include "vexil/cmds/ruby.h"

#include <re2/re2.h>

#include <charconv>
#include <iostream>

#include "base/json.h"
#include "vexil/cmds/text.h"
#include "vexil/cmds/text_util.h"
#include "vexil/core/utils.h"

namespace vexil::cmds {

namespace {

using lumect::base::Json;

// A missing key and a value of another kind both give an empty string, so a bad text field never
// fails the decoding, unlike a bad number in rubyInt.
std::string rubyString(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Decoding fails, as a typed decoder would, when a known key holds the wrong kind of value.
bool rubyInt(const Json& j, const char* key, int64_t& out) {
  auto it = j.find(key);
  // A missing or null number counts as success and leaves out untouched, so the caller's default
  // of 0 stands.
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_number()) return false;
  // A number written with a fraction, such as 12.0, is accepted and truncated towards zero.
  out = it->is_number_float() ? static_cast<int64_t>(it->get<double>()) : it->get<int64_t>();
  return true;
}

// Returns false for text that is no JSON object and for a known key of the wrong kind. Examples
// are appended as they are read, so after a failure out may be partly filled and must be reset
// before it is used again. An object with neither key decodes to zero counts, which
// BuildRspecSummary reports as no examples found.
bool decodeRspec(std::string_view text, RspecOutput& out) {
  auto parsed = lumect::base::Parse(text);
  if (!parsed || !parsed->is_object()) return false;
  const Json& doc = *parsed;
  if (auto it = doc.find("examples"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return false;
    for (const auto& e : *it) {
      if (!e.is_object()) return false;
      RspecExample ex;
      ex.FullDescription = rubyString(e, "full_description");
      ex.Status = rubyString(e, "status");
      ex.FilePath = rubyString(e, "file_path");
      if (!rubyInt(e, "line_number", ex.LineNumber)) return false;
      // The exception is optional: when it is absent or null, HasException stays false and the
      // summary prints only the description and place. Backtrace items that aren't strings are
      // skipped.
      if (auto x = e.find("exception"); x != e.end() && x->is_object()) {
        ex.HasException = true;
        ex.Exception.Class = rubyString(*x, "class");
        ex.Exception.Message = rubyString(*x, "message");
        if (auto b = x->find("backtrace"); b != x->end() && b->is_array())
          for (const auto& l : *b)
            if (l.is_string()) ex.Exception.Backtrace.push_back(l.get<std::string>());
      }
      out.Examples.push_back(std::move(ex));
    }
  }
  // A summary that is missing or no object is passed over and leaves all counts at 0; a count of
  // the wrong kind inside it rejects the whole report.
  if (auto it = doc.find("summary"); it != doc.end() && it->is_object()) {
    const Json& s = *it;
    if (auto d = s.find("duration"); d != s.end() && d->is_number())
      out.Summary.Duration = d->get<double>();
    if (!rubyInt(s, "example_count", out.Summary.ExampleCount) ||
        !rubyInt(s, "failure_count", out.Summary.FailureCount) ||
        !rubyInt(s, "pending_count", out.Summary.PendingCount) ||
        !rubyInt(s, "errors_outside_of_examples_count", out.Summary.ErrorsOutsideOfExamplesCount))
      return false;
  }
  return true;
}

// The whole string must be a decimal number that fits: "12" gives 12, while "12x", an empty string
// and an overflowing value give 0. Callers who must tell a real 0 from a failed parse ask
// rubyIsInteger first.
int64_t rubyInteger(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}

bool rubyIsInteger(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}

// Gives at least one piece, an empty one for empty text. Pieces are views into text and keep their
// spaces: "3 files inspected, no offenses detected" splits into "3 files inspected" and " no
// offenses detected", so callers trim each piece.
std::vector<std::string_view> rubySplitComma(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
}

}  // namespace

// The raw text is tried first so that a clean report is decoded exactly as it came; stripping
// works line by line and could remove part of a report.
std::string FilterRspecOutput(std::string_view text) {
  if (txt::IsBlank(text)) return "RSpec: No output";
  RspecOutput report;
  if (decodeRspec(text, report)) return BuildRspecSummary(report);
  const std::string stripped = StripNoise(text);
  // The failed attempt may have left examples behind, and the second decoding would append to
  // them.
  report = {};
  if (decodeRspec(stripped, report)) return BuildRspecSummary(report);
  return FilterRspecText(stripped);
}

// The counts come from the summary and the details from the examples marked "failed"; the two
// aren't checked against each other. With 10 examples, 2 failures and 1 pending, 10 - 2 - 1 gives
// "7 passed", and the clamp keeps inconsistent counts from printing a negative number.
std::string BuildRspecSummary(const RspecOutput& r) {
  const auto& s = r.Summary;
  const int64_t e = s.ExampleCount, f = s.FailureCount, p = s.PendingCount,
                x = s.ErrorsOutsideOfExamplesCount;
  // Zero examples is settled first: a run that broke before any example ran must not reach the
  // tick line at the end, which would read "0 passed".
  if (e == 0 && x == 0) return "RSpec: No examples found";
  if (e == 0) return fmt::format("RSpec: {} errors outside of examples ({:.2f}s)", x, s.Duration);
  // Errors outside of examples also rule out the tick line, even when no example failed.
  if (f != 0 || x != 0) {
    std::string out =
        fmt::format("RSpec: {} passed, {} failed", std::max<int64_t>(e - f - p, 0), f);
    if (p > 0) out += fmt::format(", {} pending", p);
    out += fmt::format(" ({:.2f}s)\n", s.Duration);
    out += txt::kSeparator;
    std::vector<const RspecExample*> failed;
    for (const auto& ex : r.Examples)
      if (ex.Status == "failed") failed.push_back(&ex);
    // The counts report trouble but no example is marked failed, so the header and the rule under
    // it are all there is to show.
    if (failed.empty()) return txt::TrimmedString(out);
    out += "\nFailures:\n";
    const size_t shown = std::min<size_t>(failed.size(), 5);
    for (size_t i = 0; i < shown; ++i) {
      const auto& ex = *failed[i];
      out += fmt::format("{}. \u274C {}\n   {}:{}\n", i + 1, ex.FullDescription, ex.FilePath,
                         ex.LineNumber);
      if (ex.HasException) {
        std::string_view cls = ex.Exception.Class;
        // Only the last part of the class name is kept:
        // "RSpec::Expectations::ExpectationNotMetError" becomes "ExpectationNotMetError".
        if (size_t at = cls.rfind("::"); at != std::string_view::npos) cls = cls.substr(at + 2);
        // Matcher messages often begin with a line break ("\nexpected: ..."): the first line
        // that says something stands for the message.
        std::string_view msg;
        for (auto line : SplitLines(ex.Exception.Message)) {
          if (txt::IsBlank(line)) continue;
          msg = line;
          break;
        }
        out += fmt::format("   {}: {}\n", cls, Shorten(msg, 120));
        // Prints one backtrace line, the first that lies outside the gems and RSpec's own code,
        // and none if every line is inside them.
        for (const auto& line : ex.Exception.Backtrace) {
          if (txt::Contains(line, "/gems/") || txt::Contains(line, "lib/rspec")) continue;
          out += fmt::format("   {}\n", Shorten(line, 120));
          break;
        }
      }
      if (i + 1 != shown) out += '\n';
    }
    if (failed.size() > 5) out += fmt::format("\n... +{} more failures\n", failed.size() - 5);
    return txt::TrimmedString(out);
  }
  std::string out = fmt::format("\u2713 RSpec: {} passed", std::max<int64_t>(e - p, 0));
  if (p > 0) out += fmt::format(", {} pending", p);
  out += fmt::format(" ({:.2f}s)", s.Duration);
  return out;
}

// Patterns are tried on the trimmed line, so "^" means the first visible character and indented
// noise is caught as well. The drop test comes before the coverage test, so a dropped line can
// neither open nor close a coverage section.
std::string StripNoise(std::string_view text) {
  static const re2::RE2 dropRe(
      R"((?i:running via spring preloader)|^DEPRECATION WARNING:|^Finished in \d)");
  static const re2::RE2 coverageRe(
      R"((?i)(coverage report|simplecov|coverage/|\.simplecov|All Files.*Lines))");
  static const re2::RE2 screenshotRe(R"(saved screenshot to (.+))");
  std::string out;
  bool first = true, inCoverage = false;
  for (auto line : SplitLines(text)) {
    auto t = txt::Trim(line);
    re2::StringPiece piece(t.data(), t.size());
    if (re2::RE2::PartialMatch(piece, dropRe)) continue;
    if (re2::RE2::PartialMatch(piece, coverageRe)) {
      inCoverage = true;
      continue;
    }
    // A coverage section runs from its first matching line up to and including the next blank
    // line. Without a blank line, everything to the end of the text is dropped.
    if (inCoverage) {
      if (t.empty()) inCoverage = false;
      continue;
    }
    // The untrimmed line is kept, so indentation survives; a screenshot line is replaced as a
    // whole and loses its own.
    std::string kept(line);
    std::string path;
    if (re2::RE2::PartialMatch(piece, screenshotRe, &path))
      kept = fmt::format("[screenshot: {}]", txt::Trim(path));
    // The flag is needed because an empty out doesn't mean that nothing was kept: the first kept
    // line may itself be blank.
    if (!first) out += '\n';
    out += kept;
    first = false;
  }
  return out;
}

// Only digits may stand before the first ")". "1) User validates name" qualifies; "expect(user)"
// and "1.1) nested" don't, and neither does a line that begins with ")".
bool isNumberedFailure(std::string_view line) {
  auto t = txt::Trim(line);
  size_t close = t.find(')');
  if (close == std::string_view::npos || close == 0) return false;
  for (size_t i = 0; i < close; ++i)
    if (t[i] < '0' || t[i] > '9') return false;
  return true;
}

bool isGemBacktrace(std::string_view line) {
  return txt::Contains(line, "/gems/") || txt::Contains(line, "lib/rspec") ||
         txt::Contains(line, "lib/ruby/") || txt::Contains(line, "vendor/bundle");
}

// Puts the place last, whatever its position in the block. If several spec or test frames occur,
// the last one wins, printed without its "# ". Other "#" lines are dropped only when they point
// into gems or RSpec; the rest stay as text. The kept pieces are views into block, joined with the
// indentation that suits a numbered list.
std::string compactFailureBlock(std::string_view block) {
  std::vector<std::string_view> kept;
  std::string_view location;
  for (auto line : SplitLines(block)) {
    if (txt::IsBlank(line)) continue;
    auto t = txt::Trim(line);
    if (t.starts_with("# ./spec/") || t.starts_with("# ./test/")) {
      location = t.substr(2);
    } else if (t.starts_with("#") &&
               (txt::Contains(t, "/gems/") || txt::Contains(t, "lib/rspec"))) {
    } else {
      kept.push_back(t);
    }
  }
  std::string out;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += "\n   ";
    out += kept[i];
  }
  if (!location.empty()) {
    out += "\n   ";
    out += location;
  }
  return out;
}

// Walks the text once through four states. "Failures:" opens the part where blocks are gathered,
// "Failed examples:" closes it and its rerun lines are skipped, and a line such as "3 examples, 1
// failure" ends the walk from any state. Without such a line the gathered entries aren't used, and
// a looser search follows.
std::string FilterRspecText(std::string_view text) {
  static const re2::RE2 summaryRe(R"((\d+) examples?, (\d+) failures?)");
  enum { start, failures, failedExamples, done } state = start;
  std::string summary;
  std::string block;
  std::vector<std::string> entries;
  auto closeBlock = [&] {
    if (!txt::IsBlank(block)) entries.push_back(compactFailureBlock(block));
    block.clear();
  };
  auto isSummary = [&](std::string_view t) {
    return re2::RE2::PartialMatch(re2::StringPiece(t.data(), t.size()), summaryRe);
  };
  for (auto raw : SplitLines(text)) {
    if (state == done) break;
    auto t = txt::Trim(raw);
    switch (state) {
      case start:
        if (t == "Failures:") {
          state = failures;
        } else if (t == "Failed examples:") {
          state = failedExamples;
        } else if (isSummary(t)) {
          summary = t;
          state = done;
        }
        break;
      case failures:
        // A new number closes the previous failure. On the first one the block is normally still
        // blank, and closeBlock adds nothing for a blank block.
        if (isNumberedFailure(t)) {
          closeBlock();
          block = t;
        } else if (t == "Failed examples:") {
          closeBlock();
          state = failedExamples;
        } else if (isSummary(t)) {
          closeBlock();
          summary = t;
          state = done;
        } else if (!t.empty() && !isGemBacktrace(t)) {
          if (!block.empty()) block += '\n';
          block += t;
        }
        break;
      case failedExamples:
        if (isSummary(t)) {
          summary = t;
          state = done;
        }
        break;
      case done:
        break;
    }
  }
  if (state == failures) closeBlock();

  if (!summary.empty() && !entries.empty()) {
    std::string out = fmt::format("RSpec: {}\n", summary);
    out += txt::kSeparator + "\n";
    const size_t shown = std::min<size_t>(entries.size(), 5);
    for (size_t i = 0; i < shown; ++i) {
      out += fmt::format("{}. \u274C {}\n", i + 1, entries[i]);
      if (i + 1 != shown) out += '\n';
    }
    if (entries.size() > 5) out += fmt::format("\n... +{} more failures\n", entries.size() - 5);
    return txt::TrimmedString(out);
  }
  if (!summary.empty()) return fmt::format("RSpec: {}", summary);
  // Catches shorter verdicts that the pattern misses, such as "1 example pending". Searching from
  // the bottom prefers the line nearest the end of the run.
  const auto lines = SplitLines(text);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    auto t = txt::Trim(*it);
    if (txt::Contains(t, "example") && (txt::Contains(t, "failure") || txt::Contains(t, "pending")))
      return fmt::format("RSpec: {}", t);
  }
  return core::FallbackTail(text, "rspec", 5, std::cerr);
}

// Reads number and word pairs in any order: "1 runs, 1 assertions, 0 failures, 0 errors, 2 skips"
// sets runs 1, assertions 1 and skips 2. Pieces without a leading integer or with an unknown word
// are ignored, and counts that aren't named stay 0.
MinitestCounts parseMinitestSummary(std::string_view line) {
  MinitestCounts c;
  for (auto piece : rubySplitComma(line)) {
    auto words = Fields(txt::Trim(piece));
    if (words.size() < 2 || !rubyIsInteger(words[0])) continue;
    const int64_t n = rubyInteger(words[0]);
    auto word = words[1];
    while (word.ends_with(',')) word.remove_suffix(1);
    if (word == "run" || word == "runs" || word == "test" || word == "tests")
      c.runs = n;
    else if (word == "assertion" || word == "assertions")
      c.assertions = n;
    else if (word == "failure" || word == "failures")
      c.failures = n;
    else if (word == "error" || word == "errors")
      c.errors = n;
    else if (word == "skip" || word == "skips")
      c.skips = n;
  }
  return c;
}

// Each entry holds its heading first and must not be empty, since e[0] is read unchecked;
// closeEntry in FilterMinitestOutput keeps that rule.
std::string buildMinitestSummary(std::string_view summary,
                                 const std::vector<std::vector<std::string>>& entries) {
  const MinitestCounts c = parseMinitestSummary(summary);
  if (c.runs == 0 && summary.empty()) return "rake test: no tests ran";
  if (c.failures != 0 || c.errors != 0) {
    std::string out =
        fmt::format("rake test: {} runs, {} failures, {} errors", c.runs, c.failures, c.errors);
    if (c.skips > 0) out += fmt::format(", {} skips", c.skips);
    out += '\n';
    if (entries.empty()) return txt::TrimmedString(out);
    out += '\n';
    // Every failure, with its test, place and expected and actual values; a long diff or
    // backtrace is cut by lines.
    constexpr size_t kEntryLines = 12;
    for (size_t i = 0; i < entries.size(); ++i) {
      const auto& e = entries[i];
      out += fmt::format("{}. {}\n", i + 1, txt::Trim(e[0]));
      for (size_t j = 1; j < e.size() && j <= kEntryLines; ++j)
        if (!txt::IsBlank(e[j])) out += fmt::format("   {}\n", Shorten(txt::Trim(e[j]), 300));
      // The extra 1 is the heading. An entry of 16 lines shows its heading and 12 lines, then "+3
      // lines", from 16 - 12 - 1.
      if (e.size() > kEntryLines + 1) {
        out += fmt::format("   ... +{} lines\n", e.size() - kEntryLines - 1);
      }
      if (i + 1 != entries.size()) out += '\n';
    }
    return txt::TrimmedString(out);
  }
  std::string out = fmt::format("ok rake test: {} runs, 0 failures", c.runs);
  if (c.skips > 0) out += fmt::format(", {} skips", c.skips);
  return out;
}

// Colour codes are stripped first, since they would break the matches on line starts. Entries are
// gathered only after "Finished in ", so progress output can't be taken for a failure.
std::string FilterMinitestOutput(std::string_view text) {
  static const re2::RE2 headingRe(R"(^\d+\)\s+(Failure|Error):$)");
  const std::string clean = core::StripAnsi(text);
  enum { before, running, finished } state = before;
  std::string summary;
  std::vector<std::string> open;
  std::vector<std::vector<std::string>> entries;
  auto closeEntry = [&] {
    // A moved-from vector has no guaranteed content, so the clear that follows makes it empty for
    // the next entry.
    if (!open.empty()) entries.push_back(std::move(open));
    open.clear();
  };
  for (auto line : SplitLines(clean)) {
    auto t = txt::Trim(line);
    // Tested before the state, so the summary is found anywhere and the last one wins. The commas
    // matter: the timing line "1000.0 runs/s, 1000.0 assertions/s." has neither " runs," nor "
    // assertions," and isn't mistaken for a summary.
    if ((txt::Contains(t, " runs,") || txt::Contains(t, " tests,")) &&
        txt::Contains(t, " assertions,")) {
      summary = t;
      continue;
    }
    if (t == "# Running:" || t.starts_with("Started with run options")) {
      state = running;
      continue;
    }
    if (t.starts_with("Finished in ")) {
      state = finished;
      continue;
    }
    if (state != finished) continue;
    if (re2::RE2::FullMatch(re2::StringPiece(t.data(), t.size()), headingRe)) {
      closeEntry();
      open.emplace_back(t);
    } else if (t.empty()) {
      // A blank line ends the entry, so text after it is ignored until the next numbered heading.
      closeEntry();
    } else if (!open.empty()) {
      // Only a numbered heading starts an entry: rake's own closing lines ("rake aborted!",
      // the skip hint) are no failures.
      open.emplace_back(line);
    }
  }
  closeEntry();
  // No test report at all (a task other than the tests, an abort before they ran): what rake
  // printed is the news.
  if (summary.empty() && entries.empty() && !txt::IsBlank(clean)) return std::string(text);
  return buildMinitestSummary(summary, entries);
}

int64_t extractLeadingNumber(std::string_view text) {
  auto words = Fields(text);
  return words.empty() ? 0 : rubyInteger(words[0]);
}

int64_t extractAutocorrectCount(std::string_view text) {
  // "5 offenses autocorrected" in older releases, "5 offenses corrected" in newer ones; a
  // trailing "1 more offense can be corrected with ..." is no count of corrections.
  static const re2::RE2 pieceRe(R"(^(\d+) offenses? (?:auto)?corrected$)");
  int64_t count = 0;
  for (auto piece : rubySplitComma(text)) {
    auto t = txt::Trim(piece);
    // The pattern must cover the whole piece, so "5 offenses detected" doesn't count; if several
    // pieces match, the last one stands.
    if (re2::RE2::FullMatch(re2::StringPiece(t.data(), t.size()), pieceRe))
      count = extractLeadingNumber(t);
  }
  return count;
}

// A load error anywhere in the text outranks any summary, because the run then has no verdict
// worth trusting.
std::string FilterRubocopText(std::string_view text) {
  const auto lines = SplitLines(text);
  for (auto line : lines) {
    auto t = txt::Trim(line);
    if (txt::Contains(t, "cannot load such file") || txt::Contains(t, "Bundler::GemNotFound") ||
        txt::Contains(t, "Gem::MissingSpecError") || t.starts_with("rubocop: command not found") ||
        t.starts_with("rubocop: No such file")) {
      // Split again from the trimmed text so that blank lines at either end don't count: 25 lines
      // show 20 and then "5 more lines".
      const auto all = SplitLines(txt::Trim(text));
      std::string head;
      for (size_t i = 0; i < all.size() && i < 20; ++i) {
        if (i > 0) head += '\n';
        head += all[i];
      }
      if (all.size() > 20)
        return fmt::format("RuboCop error:\n{}\n... ({} more lines)", head, all.size() - 20);
      return fmt::format("RuboCop error:\n{}", head);
    }
  }
  static const re2::RE2 detectedRe(R"((\d+) offenses? detected)");
  // The summary with every offence left under it, with its place ("app.rb:3:5: C: Style/...:
  // message"); the source lines and carets under each go.
  auto withOffences = [&](std::string_view summary) {
    static const re2::RE2 offenceRe(R"(^\S.*:\d+:\d+: [A-Z]: )");
    std::string out = fmt::format("RuboCop: {}", summary);
    for (auto line : lines) {
      // What -A already fixed needs nothing more.
      if (re2::RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), offenceRe) &&
          !txt::Contains(line, ": [Corrected] ")) {
        out += fmt::format("\n  {}", txt::Trim(line));
      }
    }
    return out;
  };
  // The corrected case must come first, since its summary also contains "inspected" and "offense".
  // "0 offenses autocorrected" fails the count test and falls through to the plain offence case.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    auto t = txt::Trim(*it);
    if (txt::Contains(t, "inspected") && txt::Contains(t, "corrected") &&
        extractAutocorrectCount(t) > 0) {
      const int64_t files = extractLeadingNumber(t), fixed = extractAutocorrectCount(t);
      int64_t detected = 0;
      // With 9 detected and 7 corrected, 7 < 9 and the remaining offences are listed; with 5 and 5
      // the run is a success. If the line names no detected count, detected stays 0.
      re2::RE2::PartialMatch(re2::StringPiece(t.data(), t.size()), detectedRe, &detected);
      // Success only when nothing was left uncorrected.
      if (files > 0 && fixed >= detected)
        return fmt::format("ok \u2713 rubocop -A ({} files, {} autocorrected)", files, fixed);
      return withOffences(t);
    }
    if (txt::Contains(t, "inspected") && txt::Contains(t, "offense")) {
      if (txt::Contains(t, "no offenses")) {
        const int64_t files = extractLeadingNumber(t);
        if (files > 0) return fmt::format("ok \u2713 rubocop ({} files)", files);
        return "ok \u2713 rubocop (no offenses)";
      }
      return withOffences(t);
    }
  }
  // No verdict of RuboCop's: the text is handed on whole rather than its last lines.
  return std::string(text);
}

}  // namespace vexil::cmds
