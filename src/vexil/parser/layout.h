// The layout pieces that condensed output shares: the separator under a headline.
#pragma once

#include <string_view>

namespace vexil::parser {

// 39 "═" and a line break.
extern const std::string_view kSeparator;

// text with white space removed at the end only.
std::string_view TrimRight(std::string_view text);

}  // namespace vexil::parser
