// Adds or removes the web tools of an agent mode's registry after its static tools, following
// --no-web, and gives an existing delegate tool the matching web permission.
#pragma once

#include "cmd/lumect/command.h"

namespace lumect::tools {
class Registry;
}

namespace lumect::cli {

void configureWebTools(const ParsedCommand& cmd, tools::Registry& registry);

}  // namespace lumect::cli
