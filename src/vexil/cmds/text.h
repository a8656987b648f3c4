// Small text helpers the compressors share.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vexil::cmds {

// The pieces between "\n" (an empty text is one empty line; a final "\n" gives an empty last one).
std::vector<std::string_view> SplitLines(std::string_view text);
// The runs of non-white-space.
std::vector<std::string_view> Fields(std::string_view text);
// More than n code points become the first n-3 and "...".
std::string Shorten(std::string_view text, size_t n);
// The pieces joined with sep.
std::string JoinLines(const std::vector<std::string>& lines, std::string_view sep = "\n");
// True when every byte is a decimal digit (and there is at least one).
bool IsUnsignedDecimal(std::string_view text);
// After the last "/", or all of it.
std::string_view LastPathElement(std::string_view path);

}  // namespace vexil::cmds
