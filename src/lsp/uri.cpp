#include "lsp/uri.h"

#include <optional>

#include "base/path.h"
#include "base/strings.h"

namespace lumect::lsp {
namespace {

constexpr std::string_view kPrefix = "file://";

// Bytes that stay as they are in a URL path besides letters and digits: the unreserved ones and
// the reserved ones that a path may carry; "?" would start a query and is escaped with everything
// else.
constexpr std::string_view kKeepInPath = "-_.~$&+,/:;=@";

}  // namespace

std::string FileToURI(std::string_view path) {
  std::string abs(path);
  if (auto a = base::Abs(path)) abs = *a;
  return std::string(kPrefix) + base::PercentEncode(abs, kKeepInPath);
}

std::string URIToFile(std::string_view uri) {
  if (!uri.starts_with(kPrefix)) return std::string(uri);
  std::string_view rest = uri.substr(kPrefix.size());
  if (auto p = base::PercentDecode(rest)) return *p;
  return std::string(rest);
}

}  // namespace lumect::lsp
