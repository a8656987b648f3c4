// The terminal program as the desktop application carries it: inside "Lumect.app" as
// Contents/MacOS/lumect-cli, next to the desktop executable Contents/MacOS/Lumect.
#pragma once

#include <string>

namespace lumect::desktopcli {

// The path of the enclosing "Lumect.app" folder when executable is the terminal program inside
// a desktop bundle whose desktop executable is a regular file (after links); else empty.
std::string Bundle(const std::string& executable);

}  // namespace lumect::desktopcli
