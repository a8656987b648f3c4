// Serving the embedded page: request paths to asset names, and the types they are served with.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumect::webview {

// The asset name for a request path: "/" and "" give "index.html", a leading "/" and any query or
// fragment are dropped. nullopt for a path that could leave the page folder (a ".." or "."
// segment, a backslash, a NUL, an empty segment).
std::optional<std::string> AssetName(std::string_view requestPath);

// The Content-Type an asset is served with, by its extension (JavaScript modules must be served
// as JavaScript, or the page does not start).
std::string_view MimeType(std::string_view name);

}  // namespace lumect::webview
