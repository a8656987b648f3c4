// Text helpers shared by the compressors: the separator under a headline, cutting to a number of
// characters, and splitting into lines.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vexil::parser {

// 39 "═" and a line break.
extern const std::string_view kSeparator;

// text when it has at most n characters (code points), else its first n-3 and "...".
std::string Shorten(std::string_view text, size_t n);

// The pieces of text between "\n" (a final "\n" gives a last empty piece).
std::vector<std::string_view> SplitLines(std::string_view text);

// text with white space removed at the end only.
std::string_view TrimRight(std::string_view text);

// The runs of non-white-space of text.
std::vector<std::string_view> Fields(std::string_view text);

}  // namespace vexil::parser
