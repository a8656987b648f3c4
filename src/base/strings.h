// Small text helpers that several packages need.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumect::base {

// s without the ASCII white space (space, \t, \n, \v, \f, \r) at either end.
std::string_view TrimSpace(std::string_view s);
// The lines of text split at "\n", without it; a text ending in "\n" ends with an empty line.
std::vector<std::string_view> SplitLines(std::string_view text);

// s with the ASCII letters A-Z lowered; other bytes, UTF-8 included, are kept.
std::string AsciiLower(std::string_view s);
// s with the ASCII letters a-z raised; other bytes, UTF-8 included, are kept.
std::string AsciiUpper(std::string_view s);
// Whether a and b are equal with ASCII letters compared case-blind.
bool AsciiEqualFold(std::string_view a, std::string_view b);

// s with every byte other than an ASCII letter, a digit or one of keep written as "%XX" (upper-case
// hexadecimal); with spaceAsPlus a space becomes "+", as in a form-encoded query.
std::string PercentEncode(std::string_view s, std::string_view keep = "-_.~",
                          bool spaceAsPlus = false);
// s with every "%XX" escape (either case of hexadecimal) turned back into its byte; nullopt for a
// "%" without two hexadecimal digits after it. A "+" stays as it is.
std::optional<std::string> PercentDecode(std::string_view s);

}  // namespace lumect::base
