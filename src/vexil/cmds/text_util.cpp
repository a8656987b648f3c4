/*
 * Trims and tests text on top of the base library's TrimSpace, and builds the separator line once
 * at program start. Trim and TrimLeadingBlanks return views, so the caller's text must outlive
 * them; TrimmedString makes a copy.
 */
#include "vexil/cmds/text_util.h"

#include "base/strings.h"

namespace vexil::cmds::txt {

const std::string kSeparator = [] {
  std::string s;
  for (int i = 0; i < 39; ++i) s += "\u2550";
  return s + "\n";
}();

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

std::string TrimmedString(std::string_view text) {
  return std::string(Trim(text));
}

}  // namespace vexil::cmds::txt
