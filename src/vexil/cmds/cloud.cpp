/*
 * Shortens what curl and psql print while keeping the values a reader asked for. A curl body is
 * passed through, rewritten as compact JSON or cut as plain text, depending on its size and on
 * whether it parses. A psql listing is sorted by shape into expanded records, a table or other
 * text, and the first two are rewritten with a cap and a closing count of what was left out. The
 * two paths share no changing state, only constants and patterns compiled once.
 */
#include <fmt/format.h>

#include <re2/re2.h>

#include "base/json.h"
#include "base/strings.h"
#include "vexil/cmds/compressors.h"
#include "vexil/cmds/text.h"

namespace vexil::cmds {
namespace {

namespace base = lumect::base;

constexpr size_t kCurlMaxLines = 30;
constexpr size_t kCurlMaxLineChars = 200;
// A JSON body this small is shown as it came, layout included.
constexpr size_t kCurlSmallJSONBytes = 1024;
constexpr size_t kPsqlMaxRows = 30;
constexpr size_t kPsqlMaxRecords = 20;

// psql pads a record's header with dashes only up to the width of its widest field line; a record
// of short fields has none, so the header is matched without them.
struct PsqlPatterns {
  RE2 expanded{R"(-\[ RECORD \d+ \])"};
  RE2 rule{R"(^[-+]+$)"};
  RE2 rowCount{R"(^\(\d+ rows?\)$)"};
  RE2 recordHeader{R"(^-\[ RECORD (\d+) \])"};
};

// The patterns are compiled on the first call and then shared; C++ makes the initialization of a
// local static safe across threads.
const PsqlPatterns& Psql() {
  static const PsqlPatterns patterns;
  return patterns;
}

}  // namespace

std::string FilterCurlOutput(std::string_view text) {
  const std::string_view trimmed = base::TrimSpace(text);
  // Only a cheap test of the two ends: a body such as "{...]" passes it, fails to parse if large,
  // and then falls through to the text path.
  if ((trimmed.starts_with("{") || trimmed.starts_with("[")) &&
      (trimmed.ends_with("}") || trimmed.ends_with("]"))) {
    // The size is taken without outer white space, but the text is returned with it.
    if (trimmed.size() <= kCurlSmallJSONBytes) return std::string(text);
    // The values are what was asked for: a large body loses only its layout, never a value (its
    // shape alone would hide every one of them).
    if (auto parsed = base::Parse(trimmed)) {
      // An indent of -1 puts everything on one line, and the replace handler writes U+FFFD for
      // invalid UTF-8, where the default would throw.
      return parsed->dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
    }
  }
  const std::vector<std::string_view> lines = SplitLines(trimmed);
  std::vector<std::string> out;
  if (lines.size() > kCurlMaxLines) {
    for (size_t i = 0; i < kCurlMaxLines; ++i) out.emplace_back(lines[i]);
    // For a page of 45 lines this reports 15 more; the byte count is that of the whole trimmed
    // body.
    return JoinLines(out) + fmt::format("\n\n... ({} more lines, {} bytes total)",
                                        lines.size() - kCurlMaxLines, trimmed.size());
  }
  for (std::string_view line : lines) out.push_back(Shorten(line, kCurlMaxLineChars));
  return JoinLines(out);
}

// Looks for the joint between two columns in the rule under the header, so a listing with one
// column isn't recognized and passes unchanged.
bool isTableFormat(std::string_view text) {
  for (std::string_view line : SplitLines(text)) {
    if (base::TrimSpace(line).find("-+-") != std::string_view::npos) return true;
  }
  return false;
}

std::string FilterTable(std::string_view text) {
  const PsqlPatterns& p = Psql();
  std::vector<std::string> out;
  bool header = false;
  size_t rows = 0;
  for (std::string_view raw : SplitLines(text)) {
    const std::string_view line = base::TrimSpace(raw);
    if (line.empty() || RE2::FullMatch(line, p.rule) || RE2::FullMatch(line, p.rowCount)) continue;
    if (line.find('|') == std::string_view::npos) {
      out.emplace_back(line);
      continue;
    }
    // The first line with a bar is the header and isn't counted. Rows past the cap are still
    // counted for the footer: 35 rows give 30 lines and "+5 more rows".
    if (header && ++rows > kPsqlMaxRows) continue;
    header = true;
    std::vector<std::string> cells;
    size_t start = 0;
    for (;;) {
      const size_t bar = line.find('|', start);
      cells.emplace_back(
          base::TrimSpace(line.substr(start, bar == line.npos ? line.npos : bar - start)));
      // The last cell has no bar after it, so the loop ends only after storing it; empty cells are
      // kept, which holds the columns in place.
      if (bar == line.npos) break;
      start = bar + 1;
    }
    out.push_back(JoinLines(cells, "\t"));
  }
  if (rows > kPsqlMaxRows) out.push_back(fmt::format("... +{} more rows", rows - kPsqlMaxRows));
  return JoinLines(out);
}

std::string FilterExpanded(std::string_view text) {
  const PsqlPatterns& p = Psql();
  std::vector<std::string> out;
  bool open = false;
  std::string label;
  std::vector<std::string> fields;
  size_t records = 0;
  // Closes the current record, so it must run before the next header changes the label, fields and
  // count. At header 21 the count is still 20 and record 20 is written; at header 22 it is 21 and
  // nothing is.
  auto emit = [&] {
    if (open && records <= kPsqlMaxRecords) {
      out.push_back(fmt::format("{} {}", label, JoinLines(fields, " ")));
    }
  };
  for (std::string_view raw : SplitLines(text)) {
    const std::string_view line = base::TrimSpace(raw);
    if (RE2::FullMatch(line, p.rowCount)) continue;
    std::string number;
    if (RE2::PartialMatch(line, p.recordHeader, &number)) {
      emit();
      open = true;
      label = fmt::format("[{}]", number);
      fields.clear();
      ++records;
      continue;
    }
    if (open) {
      // Splits at the first bar only, so bars inside a value survive.
      if (const size_t bar = line.find('|'); bar != std::string_view::npos) {
        fields.push_back(fmt::format("{}={}", base::TrimSpace(line.substr(0, bar)),
                                     base::TrimSpace(line.substr(bar + 1))));
      }
      continue;  // a wrapped value's continuation
    }
    if (!line.empty()) out.emplace_back(line);
  }
  // No header follows the last record, so it is closed here.
  emit();
  if (records > kPsqlMaxRecords) {
    out.push_back(fmt::format("... +{} more records", records - kPsqlMaxRecords));
  }
  return JoinLines(out);
}

std::string FilterPsqlOutput(std::string_view text) {
  if (base::TrimSpace(text).empty()) return {};
  // Must come before the table test, since the padding of a record header can itself contain
  // "-+-".
  if (RE2::PartialMatch(text, Psql().expanded)) return FilterExpanded(text);
  if (isTableFormat(text)) return FilterTable(text);
  return std::string(text);
}

}  // namespace vexil::cmds
