// `lumect trust`: marks the working folder (the current one, or --cwd) as trusted, so that the
// settings of its .lumect folder that start programs, widen approvals or choose provider
// endpoints take effect.
#pragma once

#include "base/error.h"
#include "cmd/lumect/command.h"

namespace lumect::cli {

base::Status trustCmd(const ParsedCommand& cmd);

}  // namespace lumect::cli
