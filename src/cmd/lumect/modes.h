// The root command's run function: start-up chores shared by every mode, then exactly one mode.
#pragma once

#include "base/error.h"
#include "cmd/lumect/command.h"

namespace lumect::cli {

RunResult runTUI(const ParsedCommand& cmd);
// The `exec` subcommand: the start-up recovery of the root command, then the headless run.
RunResult runExec(const ParsedCommand& cmd);
// Start-up recovery, in the background: closes the runs that killed lumects left open (never a
// live one, whose folder is locked; this process's own among them) and removes the temporary files
// their session and run writers left. Failures are logged; the program carries on.
void recoverInterruptedWork();
// Whether the root command runs headless: --prompt given or standard input is not a terminal.
bool isHeadlessMode(const ParsedCommand& cmd);

}  // namespace lumect::cli
