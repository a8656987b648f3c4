// The terminal program as the installed desktop program carries it: the folder "Lumect" (in /opt
// or ~/.local/opt) holds the desktop executable "Lumect" and the terminal program "lumect-cli".
// The desktop program makes that copy the user's `lumect` command at every start.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace lumect::desktopcli {

// The path of the enclosing "Lumect" folder when executable is the terminal program inside an
// installed desktop program whose desktop executable is a regular file (after links); else empty.
std::string Bundle(const std::string& executable);

// The PATH block appended to a shell profile (141 bytes); its first line is also the marker.
inline constexpr std::string_view kPathMarker = "# Lumect command-line tools";
inline constexpr std::string_view kPathBlock =
    "\n# Lumect command-line tools\n"
    "case \"$PATH\" in\n"
    "  \"$HOME/.local/bin\"|\"$HOME/.local/bin:\"*) ;;\n"
    "  *) export PATH=\"$HOME/.local/bin:$PATH\" ;;\n"
    "esac\n";

// Links ~/.local/bin/lumect to the installed folder's lumect-cli and puts ~/.local/bin on the
// shell profile's PATH. Does nothing (and succeeds) unless executable is "Lumect" inside
// <systemOpt>/Lumect or <home>/.local/opt/Lumect; replaces only a command that carries the
// terminal program's build identity, keeping it as "<link>.before-app".
base::Status Install(const std::string& executable, const std::string& home,
                     const std::string& systemOpt = "/opt");

// Appends the PATH block to the profiles of the user's shell ($SHELL) that lack its marker.
base::Status ensurePath(const std::string& home);

}  // namespace lumect::desktopcli
