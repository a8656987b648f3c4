#include "lsp/uri.h"

#include <optional>

#include "base/path.h"

namespace lumect::lsp {
namespace {

constexpr std::string_view kPrefix = "file://";

// Bytes that stay as they are in a URL path: the unreserved ones and the reserved ones that a
// path may carry; "?" would start a query and is escaped with everything else.
bool KeepInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

}  // namespace

std::string FileToURI(std::string_view path) {
  std::string abs(path);
  if (auto a = base::Abs(path)) abs = *a;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out(kPrefix);
  for (unsigned char c : abs) {
    if (KeepInPath(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string URIToFile(std::string_view uri) {
  if (!uri.starts_with(kPrefix)) return std::string(uri);
  std::string_view rest = uri.substr(kPrefix.size());
  if (auto p = Unescape(rest)) return *p;
  return std::string(rest);
}

}  // namespace lumect::lsp
