/*
 * Describes the update subcommand as data plus a callback. The callback turns the parsed flags
 * into update options, and the updater's result becomes the command's result.
 */
#include "cmd/lumect/update_command.h"

#include <iostream>

#include "cmd/lumect/startup.h"
#include "update/command.h"

namespace lumect::cli {

CommandSpec updateCommand() {
  CommandSpec c;
  c.name = "update";
  c.shortHelp = "Update lumect to the latest release";
  c.longHelp =
      "Update lumect to the latest release.\n\n"
      "Downloads the latest verified lumect executable from the lumect release site and replaces "
      "the current executable.";
  // Arguments are ignored.
  c.takesArgs = true;
  c.flags = {{"check", 0, FlagSpec::Kind::Bool, "false", "Only check for updates, don't install"}};
  c.run = [](const ParsedCommand& cmd) -> RunResult {
    update::UpdateOptions opts;
    opts.version = std::string(kVersion);
    opts.commandName = std::string(RunningName());
    // False unless --check is given, so a plain update goes on to install.
    opts.check = flagBool(cmd, "check");
    return update::runUpdate(opts, std::cout);
  };
  return c;
}

}  // namespace lumect::cli
