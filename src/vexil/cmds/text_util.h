// More line helpers for the compressors of cargo, Python and Ruby tools (the shared ones are in
// text.h). Called qualified, as txt::Trim, so they never meet a file-local helper of the same name.
#pragma once

#include <string>
#include <string_view>

namespace vexil::cmds::txt {

// The line under a compressor's headline: 39 "═" and a line break.
extern const std::string kSeparator;

// text without the ASCII white space at either end.
std::string_view Trim(std::string_view text);
// text without its leading space characters (blanks only, not tabs).
std::string_view TrimLeadingBlanks(std::string_view text);
// Whether text holds nothing but white space.
bool IsBlank(std::string_view text);
bool Contains(std::string_view text, std::string_view part);
// Trim as an owned string, for the assembled results.
std::string TrimmedString(std::string_view text);

}  // namespace vexil::cmds::txt
