// The full-screen interactive mode: the composition of the agent, the session and the interface's
// model, the run of the program, and what follows its end (worktree clean-up, a resume of another
// session that replaces this process, the sandbox question and the resume hint).
#pragma once

#include "cmd/lumect/command.h"

namespace lumect::cli {

RunResult runFullScreen(const ParsedCommand& cmd);

}  // namespace lumect::cli
