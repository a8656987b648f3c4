// The working folder of an agent mode: --cwd checked, or the process's current folder.
#pragma once

#include <string>

#include "base/error.h"

namespace lumect::cli {

base::Result<std::string> resolveWorkingDir(const std::string& cwdFlag);

}  // namespace lumect::cli
