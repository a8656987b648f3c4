/*
 * Turns --no-web into its opposite, the permission the app layer takes.
 */
#include "cmd/lumect/web_tools.h"

#include "app/agent.h"

namespace lumect::cli {

void configureWebTools(const ParsedCommand& cmd, tools::Registry& registry) {
  app::ConfigureWebTools(!flagBool(cmd, "no-web"), registry);
}

}  // namespace lumect::cli
