/*
 * Carries out the command that trusts a folder: the "cwd" flag is resolved to a directory, the
 * trust is recorded, and a confirmation is printed. If either of the first two steps fails, its
 * error is returned and nothing is printed.
 */
#include "cmd/lumect/trust_command.h"

#include <cstdio>

#include <fmt/format.h>

#include "app/agent.h"
#include "environment/sources.h"
#include "environment/watch.h"

namespace lumect::cli {

base::Status trustCmd(const ParsedCommand& cmd) {
  auto dir = app::ResolveWorkingDir(flagStr(cmd, "cwd"));
  if (!dir) return base::Fail(std::move(dir.error()));
  if (auto st = environment::trustFolder(*dir); !st) {
    return base::Fail(base::Wrap(st.error(), "trusting folder"));
  }
  std::string shown = environment::canonicalWatchPath(*dir);
  WriteText(stdout, fmt::format("Trusted {}: its .lumect MCP servers, hooks, approval settings and "
                                "provider settings now take effect.\n",
                                shown));
  return base::Ok();
}

}  // namespace lumect::cli
