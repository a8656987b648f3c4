/*
 * Splits an absolute URL into the parts that signing needs, and decodes percent escapes. ParseUrl
 * cuts from the left, first scheme, then authority, then path and query, and returns an error at
 * the first part it refuses. Path and query stay escaped; decoding is left to callers of
 * PercentDecode.
 */
#include "aws/url.h"

#include <cctype>

#include "base/strings.h"

namespace lumect::aws {

namespace {
// The -1 for any other character is how PercentDecode recognizes a malformed escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

base::Result<UrlParts> ParseUrl(std::string_view url) {
  UrlParts parts;
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return base::Failf("invalid URL: missing scheme");
  parts.scheme = base::AsciiLower(url.substr(0, sep));
  if (parts.scheme != "http" && parts.scheme != "https") {
    return base::Failf("invalid URL: unsupported scheme {}", parts.scheme);
  }
  std::string_view rest = url.substr(sep + 3);
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  // Only the authority is searched, so an "@" in the path or query is accepted.
  if (authority.find('@') != std::string_view::npos) {
    return base::Failf("invalid URL: user information is not allowed");
  }
  if (authority.empty()) return base::Failf("invalid URL: missing host");
  // An IPv6 literal contains colons itself, so its port is looked for only after the bracket:
  // "[::1]:8080" gives host "::1" and port "8080".
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return base::Failf("invalid URL: bad IPv6 host");
    parts.host = base::AsciiLower(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return base::Failf("invalid URL: bad host");
      parts.port = std::string(after.substr(1));
    }
  } else {
    auto colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      parts.host = base::AsciiLower(authority.substr(0, colon));
      parts.port = std::string(authority.substr(colon + 1));
    } else {
      parts.host = base::AsciiLower(authority);
    }
  }
  for (char c : parts.port) {
    // The cast matters because isdigit is undefined for negative char values.
    if (!std::isdigit(static_cast<unsigned char>(c))) return base::Failf("invalid URL: bad port");
  }
  if (parts.host.empty()) return base::Failf("invalid URL: missing host");
  parts.authority = base::AsciiLower(authority);
  // The default port is left out of the Host header, as HTTP clients send it.
  if ((parts.scheme == "https" && parts.port == "443") ||
      (parts.scheme == "http" && parts.port == "80")) {
    // The host was stored without brackets, so an IPv6 literal gets them back.
    parts.authority = authority.front() == '[' ? "[" + parts.host + "]" : parts.host;
  }
  // The fragment goes first, so a "?" inside it does not start a query.
  auto hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  auto q = rest.find('?');
  parts.path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) parts.query = std::string(rest.substr(q + 1));
  if (parts.path.empty()) parts.path = "/";
  return parts;
}

std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie within the text, so a trailing "%4" is copied as it stands.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // With the loop's own step this passes the whole escape, and the output is not decoded
        // again: "%2541" gives "%41".
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace lumect::aws
