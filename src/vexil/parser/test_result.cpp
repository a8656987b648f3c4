/*
 * Renders a test run as short text, cuts long output by characters, and lifts a JSON report out of
 * mixed output. The functions share no state and can be called in any order. ExtractJSONObject
 * balances braces without validating the JSON, so its result still has to be parsed.
 */
#include "vexil/parser/test_result.h"

#include <fmt/format.h>

#include "base/utf8.h"
#include "vexil/cmds/text.h"
#include "vexil/parser/layout.h"

namespace vexil::parser {

using cmds::SplitLines;

std::string FormatCompact(const TestResult& result) {
  std::string out = fmt::format("PASS ({}) FAIL ({})", result.Passed, result.Failed);
  if (!result.Failures.empty()) {
    out += "\n";
    size_t shown = 0;
    for (const auto& f : result.Failures) {
      // This limit and the one in the remainder line below must change together: seven failures
      // list five and then "+2 more failures".
      if (shown == 5) break;
      ++shown;
      out += fmt::format("\n{}. {}", shown, f.TestName);
      for (auto line : SplitLines(f.ErrorMessage)) out += fmt::format("\n   {}", line);
    }
    if (result.Failures.size() > 5) {
      out += fmt::format("\n\n... +{} more failures", result.Failures.size() - 5);
    }
  }
  // A known duration of 0 is still printed; just an absent one drops the line.
  if (result.DurationMs) out += fmt::format("\n\nTime: {}ms", *result.DurationMs);
  return out;
}

std::string TruncateOutput(std::string_view text, size_t maxChars) {
  size_t count = lumect::base::RuneCount(text);
  if (count <= maxChars) return std::string(text);
  size_t at = 0;
  // No end check is needed, because count is above maxChars here. Stepping by whole characters
  // keeps the cut off the middle of one: six "é" with a limit of 5 stop at byte 10.
  for (size_t i = 0; i < maxChars; ++i) {
    at += static_cast<size_t>(lumect::base::DecodeRune(text.substr(at)).size);
  }
  return fmt::format("{}\n\n[PLOV:PASSTHROUGH] Output truncated ({} chars → {} chars)",
                     text.substr(0, at), count, maxChars);
}

std::optional<std::string> ExtractJSONObject(std::string_view text) {
  size_t start = std::string_view::npos;
  if (size_t key = text.find("\"numTotalTests\""); key != std::string_view::npos) {
    size_t brace = text.rfind('{', key);
    start = brace == std::string_view::npos ? 0 : brace;
  } else {
    for (auto line : SplitLines(text)) {
      std::string_view trimmed = line;
      while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) {
        trimmed.remove_prefix(1);
      }
      trimmed = TrimRight(trimmed);
      // The first line that starts with a brace decides; if its object never closes, later lines
      // are not tried.
      if (trimmed.starts_with('{')) {
        start = text.find(trimmed);
        break;
      }
    }
    if (start == std::string_view::npos) return std::nullopt;
  }
  // Braces count only outside strings, and escaped lasts for one character so that \" does not end
  // a string. In {"a":"}"} the first closing brace is skipped and the last one, at depth 1, ends
  // the object.
  bool inString = false, escaped = false;
  int depth = 0;
  for (size_t i = start; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (depth == 1) return std::string(text.substr(start, i - start + 1));
      --depth;
    }
  }
  return std::nullopt;
}

}  // namespace vexil::parser
