// The editor protocol mode (`lumect --acp`): one agent on standard input and output, saved into
// a stored session, until the editor closes the input or a signal arrives.
#pragma once

#include "cmd/lumect/command.h"

namespace lumect::cli {

RunResult runACP(const ParsedCommand& cmd);

}  // namespace lumect::cli
