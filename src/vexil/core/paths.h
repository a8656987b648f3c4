// Where the engine keeps its files.
#pragma once

#include <string>

#include "base/error.h"

namespace vexil::core {

// The user configuration folder: XDG_CONFIG_HOME when set (it must be absolute), else ~/.config.
// Fails when neither can be determined.
lumect::base::Result<std::string> UserConfigDir();
// The data folder: XDG_DATA_HOME when set and not empty, else ~/.local/share. Fails without a
// home folder.
lumect::base::Result<std::string> dataLocalDir();
// plov/cache in the data folder.
lumect::base::Result<std::string> cacheDir();

}  // namespace vexil::core
