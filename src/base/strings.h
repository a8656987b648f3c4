// Small text helpers that several packages need.
#pragma once

#include <string_view>

namespace lumect::base {

// s without the ASCII white space (space, \t, \n, \v, \f, \r) at either end.
std::string_view TrimSpace(std::string_view s);

}  // namespace lumect::base
