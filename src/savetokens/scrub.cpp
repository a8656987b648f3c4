/*
 * Splits condensed shell output into lines, cuts savings footers short, drops the engine's
 * warnings and copies other lines unchanged. Both line tests work on a trimmed copy without a
 * leading STDERR mark, and the footer test runs first. The kept lines are joined again and the
 * whole is trimmed at both ends.
 */
#include "savetokens/scrub.h"

#include <vector>

#include "base/strings.h"

namespace lumect::savetokens {
namespace {

constexpr std::string_view kStderr = "STDERR: ";

// The line trimmed, without a leading "STDERR: " (trimmed again after it).
std::string_view Body(std::string_view line, bool* hadStderr = nullptr) {
  std::string_view s = base::TrimSpace(line);
  const bool had = s.starts_with(kStderr);
  if (had) s = base::TrimSpace(s.substr(kStderr.size()));
  if (hadStderr != nullptr) *hadStderr = had;
  return s;
}

}  // namespace

bool isBackendFooter(std::string_view line) {
  std::string_view s = Body(line);
  // The opening words are not enough: "[saved 5 chars]" names no raw output and so stays an
  // ordinary line.
  return s.starts_with("[saved ") &&
         (s.find("raw output") != s.npos || s.find("vexil raw") != s.npos);
}

std::string summarizeFooter(std::string_view line) {
  bool hadStderr = false;
  std::string_view s = Body(line, &hadStderr);
  std::string out = hadStderr ? std::string(kStderr) : std::string();
  // The pointer to the raw output is kept: the model can fetch what was condensed away.
  constexpr std::string_view kRaw = "; raw output: `lumect save-tokens raw`";
  if (size_t raw = s.find(kRaw); raw != s.npos) {
    // The cut loses the footer's own closing bracket, so one is put back, as in the branch below.
    out.append(s.substr(0, raw + kRaw.size())).append("]");
  } else if (size_t dot = s.find(". "); dot != s.npos) {
    out.append(s.substr(0, dot)).append("]");
  } else {
    out.append(s);
  }
  return out;
}

bool isBackendWarning(std::string_view line) {
  std::string_view s = Body(line);
  return s.starts_with("[vexil] ") || s.starts_with("vexil: warning: ") ||
         s.starts_with("WARN  hash file exists but hook is missing");
}

std::string ScrubOutput(std::string_view text) {
  if (text.empty()) return {};
  std::string out;
  out.reserve(text.size());
  bool first = true;
  size_t start = 0;
  for (;;) {
    const size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == text.npos ? text.npos : nl - start);
    std::string kept;
    bool keep = true;
    if (isBackendFooter(line)) {
      kept = summarizeFooter(line);
    } else if (isBackendWarning(line)) {
      keep = false;
    } else {
      kept = std::string(line);
    }
    if (keep) {
      // The line feed goes before a kept line, not after it, so a dropped warning leaves no blank
      // line: "a", warning, "b" gives "a\nb".
      if (!first) out += '\n';
      out += kept;
      first = false;
    }
    if (nl == text.npos) break;
    start = nl + 1;
  }
  return std::string(base::TrimSpace(out));
}

}  // namespace lumect::savetokens
