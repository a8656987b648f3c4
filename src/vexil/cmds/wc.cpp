/*
 * Shortens the output of wc. DetectWcMode works out from the arguments which columns were asked
 * for, and FilterWcOutput uses such a mode to read the rows. A single row goes to
 * formatSingleLine, which drops the file name where it can tell it from a count; several rows go
 * to formatMultiLine, which keeps the names but strips the folder that FindCommonPrefix finds in
 * all of them.
 */
#include <fmt/format.h>

#include "base/strings.h"
#include "vexil/cmds/compressors.h"
#include "vexil/cmds/text.h"

namespace vexil::cmds {
namespace {

namespace base = lumect::base;

bool OneCount(WcMode mode) {
  return mode != WcMode::Full && mode != WcMode::Mixed;
}

// Takes the half-open range from..to, cut at the end of f, and puts one blank between fields
// whatever the spacing of the input.
std::string JoinFields(const std::vector<std::string_view>& f, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to && i < f.size(); ++i) {
    if (i > from) out += ' ';
    out += f[i];
  }
  return out;
}

std::string_view Strip(std::string_view field, std::string_view prefix) {
  if (!prefix.empty() && field.starts_with(prefix)) return field.substr(prefix.size());
  return field;
}

std::string formatSingleLine(std::string_view line, WcMode mode) {
  const std::vector<std::string_view> f = Fields(line);
  if (OneCount(mode)) return f.empty() ? std::string() : std::string(f[0]);
  if (mode == WcMode::Mixed && f.size() >= 2) {
    // The column count is not known in this mode, so a last field that is no number is taken for
    // the file name. Input from stdin has no name, and all its fields are kept.
    if (!IsUnsignedDecimal(f.back())) return JoinFields(f, 0, f.size() - 1);
    return JoinFields(f, 0, f.size());
  }
  if (mode == WcMode::Full && f.size() >= 3) return fmt::format("{}L {}W {}B", f[0], f[1], f[2]);
  return std::string(base::TrimSpace(line));
}

std::string formatMultiLine(const std::vector<std::string_view>& lines, WcMode mode) {
  // The paths need a pass of their own, since the prefix must be known before the first row is
  // written. The "total" row stays out: it has no folder and would leave no common prefix.
  std::vector<std::string> paths;
  for (std::string_view line : lines) {
    const auto f = Fields(line);
    if (!f.empty() && f.back() != "total") paths.emplace_back(f.back());
  }
  const std::string prefix = FindCommonPrefix(paths);
  std::vector<std::string> out;
  for (std::string_view line : lines) {
    const std::vector<std::string_view> f = Fields(line);
    if (f.empty()) continue;
    const bool total = f.back() == "total";
    if (OneCount(mode)) {
      out.push_back(total ? fmt::format("\u03a3 {}", f[0])
                          : fmt::format("{} {}", f[0], Strip(f.back(), prefix)));
    } else if (mode == WcMode::Mixed) {
      if (total) {
        out.push_back(fmt::format("\u03a3 {}", JoinFields(f, 0, f.size() - 1)));
      } else if (f.size() == 1) {
        out.emplace_back(base::TrimSpace(line));
      } else if (!IsUnsignedDecimal(f.back())) {
        out.push_back(
            fmt::format("{} {}", JoinFields(f, 0, f.size() - 1), Strip(f.back(), prefix)));
      } else {
        out.push_back(JoinFields(f, 0, f.size()));
      }
    } else if (total) {
      // Columns missing from the total row are shown as 0, so f is not read past its end.
      out.push_back(fmt::format("\u03a3 {}L {}W {}B", f[0], f.size() > 1 ? f[1] : "0",
                                f.size() > 2 ? f[2] : "0"));
    } else if (f.size() < 4) {
      out.emplace_back(base::TrimSpace(line));
    } else {
      out.push_back(fmt::format("{}L {}W {}B {}", f[0], f[1], f[2], Strip(f[3], prefix)));
    }
  }
  return JoinLines(out);
}

}  // namespace

WcMode DetectWcMode(const std::vector<std::string>& args) {
  int counted = 0;
  char which = 0;
  for (const std::string& a : args) {
    if (!a.starts_with("-")) continue;
    for (size_t i = 1; i < a.size(); ++i) {
      if (a[i] == 'l' || a[i] == 'w' || a[i] == 'c' || a[i] == 'm') {
        ++counted;
        // Holds the last letter seen, which is used just when exactly one was counted.
        which = a[i];
      }
    }
  }
  if (counted == 0) return WcMode::Full;
  if (counted > 1) return WcMode::Mixed;
  switch (which) {
    case 'l':
      return WcMode::Lines;
    case 'w':
      return WcMode::Words;
    case 'c':
      return WcMode::Bytes;
    default:
      return WcMode::Chars;
  }
}

// Tries the folders of the first path from the longest to the shortest. A candidate ends in its
// slash, so "abc/x" and "abd/y" share nothing, although both begin with "ab".
std::string FindCommonPrefix(const std::vector<std::string>& paths) {
  if (paths.size() < 2) return {};
  const std::string& first = paths[0];
  size_t slash = first.rfind('/');
  while (slash != std::string::npos) {
    const std::string_view candidate(first.data(), slash + 1);
    bool all = true;
    for (const auto& p : paths) {
      if (!std::string_view(p).starts_with(candidate)) {
        all = false;
        break;
      }
    }
    if (all) return std::string(candidate);
    // At 0 the next start, slash - 1, would wrap to npos and rfind would begin again from the end,
    // without ever stopping.
    if (slash == 0) break;
    slash = first.rfind('/', slash - 1);
  }
  return {};
}

std::string FilterWcOutput(std::string_view text, WcMode mode) {
  // Trimming first removes the final line break, so one row gives one piece. SplitLines returns at
  // least one piece, which makes lines[0] valid even for blank text.
  const std::vector<std::string_view> lines = SplitLines(base::TrimSpace(text));
  if (lines.size() == 1) return lines[0].empty() ? std::string() : formatSingleLine(lines[0], mode);
  return formatMultiLine(lines, mode);
}

}  // namespace vexil::cmds
