// Line and text helpers the tool compressors share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vexil::cmds {

// The line under a compressor's headline: 39 "═" and a line break.
extern const std::string kSeparator;

// text split at "\n"; a final line break gives a final empty line, as the tools' output is read.
std::vector<std::string_view> SplitLines(std::string_view text);
// text without the ASCII white space at either end.
std::string_view Trim(std::string_view text);
// text without its leading space characters (blanks only, not tabs).
std::string_view TrimLeadingBlanks(std::string_view text);
// Whether text holds nothing but white space.
bool IsBlank(std::string_view text);
bool Contains(std::string_view text, std::string_view part);
// text cut to n characters (code points): a longer text keeps n-3 and gets "...".
std::string CutRunes(std::string_view text, size_t n);
// Trim as an owned string, for the assembled results.
std::string TrimmedString(std::string_view text);

}  // namespace vexil::cmds
