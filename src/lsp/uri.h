// file: URIs of the paths that language servers are told about and answer with.
#pragma once

#include <string>
#include <string_view>

namespace lumect::lsp {

// "file://" and the absolute path escaped as a URL path (a space becomes "%20"). A path that
// cannot be made absolute is used as it stands.
std::string FileToURI(std::string_view path);

// The path of a file: URI with its escapes undone. Broken escapes give the text after
// "file://" as it stands; text that is not a file: URI is returned unchanged.
std::string URIToFile(std::string_view uri);

}  // namespace lumect::lsp
