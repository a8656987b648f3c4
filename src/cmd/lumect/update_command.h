// The `update` subcommand: the newest verified release in place of this executable.
#pragma once

#include "cmd/lumect/command.h"
#include "cmd/lumect/root_command.h"

namespace lumect::cli {

CommandSpec updateCommand();

}  // namespace lumect::cli
