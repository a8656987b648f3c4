/*
 * Turns a request path into the name of an embedded asset and picks the type to serve it with from
 * that name's extension. Both steps work on the text alone and look nothing up. Percent escapes
 * are not decoded, so "%2e%2e" stays an ordinary segment.
 */
#include "webview/assets.h"

#include <array>
#include <utility>

#include "base/strings.h"

namespace lumect::webview {

std::optional<std::string> AssetName(std::string_view requestPath) {
  // The query goes first, so its content is not checked as path segments: "/a.js?v=../1" gives
  // "a.js".
  size_t end = requestPath.find_first_of("?#");
  if (end != std::string_view::npos) requestPath = requestPath.substr(0, end);
  while (!requestPath.empty() && requestPath.front() == '/') requestPath.remove_prefix(1);
  if (requestPath.empty()) return "index.html";
  if (requestPath.find('\\') != std::string_view::npos ||
      requestPath.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  size_t from = 0;
  // The bound includes the size so that a trailing slash is seen as an empty last segment:
  // "assets/" comes round with from = 7 and is refused.
  while (from <= requestPath.size()) {
    size_t slash = requestPath.find('/', from);
    if (slash == std::string_view::npos) slash = requestPath.size();
    std::string_view seg = requestPath.substr(from, slash - from);
    if (seg.empty() || seg == "." || seg == "..") return std::nullopt;
    from = slash + 1;
  }
  return std::string(requestPath);
}

std::string_view MimeType(std::string_view name) {
  // The array size must follow the number of entries; a larger one would add empty pairs.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
  }};
  size_t dot = name.rfind('.');
  size_t slash = name.rfind('/');
  // The dot must come after the last slash, or a folder such as "v1.2/readme" would lend its name
  // an extension.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string ext = base::AsciiLower(name.substr(dot));
    for (const auto& [e, type] : kTypes) {
      if (e == ext) return type;
    }
  }
  return "application/octet-stream";
}

}  // namespace lumect::webview
