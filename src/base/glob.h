// Shell-style name patterns with Go's filepath.Match rules.
#pragma once

#include <string_view>

#include "base/error.h"

namespace lumect::base {

// Whether name matches pattern as a whole. '*' matches any run of characters other than '/', '?'
// one character other than '/', "[...]" one character from a class of characters and ranges
// ("[a-z0-9_]", negated with "[^...]"), and a backslash makes the next character literal.
//
// A malformed pattern ("[", "[a-", "[]", "x\\" with a trailing backslash) is an error of kind
// Invalid with the text "syntax error in pattern". Callers that only need a yes or no treat it
// as no match: GlobMatch(p, n).value_or(false).
Result<bool> GlobMatch(std::string_view pattern, std::string_view name);

}  // namespace lumect::base
