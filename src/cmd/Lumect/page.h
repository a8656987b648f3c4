// The embedded web page of the desktop program (built from frontend/ by CMake).
#pragma once

#include <optional>
#include <string_view>

namespace lumect::desktopapp {

// A file of the built page by its path ("index.html", "assets/index-3f2a.js").
std::optional<std::string_view> PageAsset(std::string_view path);

}  // namespace lumect::desktopapp
