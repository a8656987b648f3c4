#include "vexil/cmds/text_util.h"

#include "base/strings.h"
#include "base/utf8.h"

namespace vexil::cmds {

const std::string kSeparator = [] {
  std::string s;
  for (int i = 0; i < 39; ++i) s += "\u2550";
  return s + "\n";
}();

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string_view Trim(std::string_view text) {
  return lumect::base::TrimSpace(text);
}

std::string_view TrimLeadingBlanks(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  return text.substr(i);
}

bool IsBlank(std::string_view text) {
  return Trim(text).empty();
}

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::string CutRunes(std::string_view text, size_t n) {
  if (lumect::base::RuneCount(text) <= n) return std::string(text);
  std::string out;
  size_t keep = n >= 3 ? n - 3 : 0;
  size_t pos = 0;
  for (size_t i = 0; i < keep && pos < text.size(); ++i) {
    auto r = lumect::base::DecodeRune(text.substr(pos));
    pos += static_cast<size_t>(r.size);
  }
  out.assign(text.substr(0, pos));
  out += "...";
  return out;
}

std::string TrimmedString(std::string_view text) {
  return std::string(Trim(text));
}

}  // namespace vexil::cmds
