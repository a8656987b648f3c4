// The command line of the desktop program.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace lumect::desktopapp {

struct Options {
  // Serve the page and the bound object on 127.0.0.1 for a browser instead of opening the window.
  bool webBridge = false;
};

// The arguments after the program name. Unknown arguments are errors, so a mistyped flag never
// starts the bridge or the window by surprise.
base::Result<Options> ParseOptions(const std::vector<std::string>& args);

}  // namespace lumect::desktopapp
