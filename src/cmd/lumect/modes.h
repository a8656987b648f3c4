// The root command's run function: start-up chores shared by every mode, then exactly one mode.
#pragma once

#include "base/error.h"
#include "cmd/lumect/command.h"

namespace lumect::cli {

base::Status runTUI(const ParsedCommand& cmd);
// Whether the root command runs headless: --prompt given or standard input is not a terminal.
bool isHeadlessMode(const ParsedCommand& cmd);

}  // namespace lumect::cli
