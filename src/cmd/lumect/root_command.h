// The root command of the terminal program: the persistent flags every command accepts, the
// subcommands of this build, help and version output, and the failure path ("Error: " on standard
// error, followed by the usage when the command line itself was wrong).
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "base/error.h"
#include "cmd/lumect/command.h"

namespace lumect::cli {

using RunFunc = std::function<RunResult(const ParsedCommand&)>;

// The persistent flags, in the order of the help listing.
struct FlagSpec {
  enum class Kind { String, OptionalString, Bool, Int, Duration };
  std::string name;
  char shorthand = 0;
  Kind kind = Kind::String;
  std::string defaultValue;  // printed form
  std::string help;
  std::string noValue;  // OptionalString: the value when given without one
};
const std::vector<FlagSpec>& PersistentFlags();

struct CommandSpec {
  std::string name;
  std::string shortHelp;
  std::string longHelp;  // empty: the short help
  RunFunc run;
  bool takesArgs = false;  // positional arguments are refused unless set
  // The command's own flags, read by name like the persistent ones.
  std::vector<FlagSpec> flags;
};

struct RootSpec {
  RunFunc run;                        // the root command's own run function
  std::vector<CommandSpec> commands;  // subcommands in the order of the help listing
};

// Parses args (without the program name) and runs the chosen command. Help and version go to
// out; failures to err. Returns the exit status: the run's, or 1 for a command line that does not
// parse.
int Execute(const RootSpec& spec, const std::vector<std::string>& args, std::ostream& out,
            std::ostream& err);

// The help text of the root command or of one subcommand.
std::string HelpText(const RootSpec& spec, const std::string& command);

}  // namespace lumect::cli
