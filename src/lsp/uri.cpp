#include "lsp/uri.h"

#include <optional>

#include "base/path.h"
#include "base/strings.h"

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
  if (auto p = base::PercentDecode(rest)) return *p;
  return std::string(rest);
}

}  // namespace lumect::lsp
