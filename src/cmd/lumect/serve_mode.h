// The server mode (`lumect --serve`): one agent on the agent server of 127.0.0.1, with the
// served-session callbacks and the workspace policy, until a signal or the idle time-out.
#pragma once

#include "cmd/lumect/command.h"

namespace lumect::cli {

RunResult runServe(const ParsedCommand& cmd);

}  // namespace lumect::cli
