// What the provider layer relies on of the kelpmoor hosting service: recognising its endpoints by
// domain and reading its credentials file. Configuration loading decides when to apply them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumect::provider {

// True when the base URL's host is the kelpmoor domain or one of its sub-domains.
bool IsKelpmoorURL(std::string_view baseURL);

// The credentials file under the user configuration root (XDG_CONFIG_HOME, else ~/.config):
// <root>/kelpmoor/credentials.json. Empty when the root is empty.
std::string KelpmoorCredentialsPath(std::string_view configRoot);

// The first non-empty `token` of a credentials file's text (a JSON list of records); nullopt when
// the text is not such a list or holds no token.
std::optional<std::string> KelpmoorTokenFromCredentials(std::string_view text);

}  // namespace lumect::provider
