// The parts of an absolute http or https URL that signing and endpoint checks need.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace lumect::aws {

struct UrlParts {
  std::string scheme;     // "http" or "https", lower-case
  std::string host;       // without brackets for IPv6 literals, lower-case
  std::string port;       // as written, empty when absent
  std::string authority;  // host and port as the Host header carries them
  std::string path;       // as written (still escaped), "/" when empty
  std::string query;      // without the "?", as written
};

// Splits an absolute URL; user information is refused.
base::Result<UrlParts> ParseUrl(std::string_view url);

// %XX sequences decoded; malformed ones are kept as they stand.
std::string PercentDecode(std::string_view text);

}  // namespace lumect::aws
