// The root command of the terminal program: the persistent flags every command accepts, the
// subcommands of this build, help and version output, and the failure path ("Error: " on standard
// error, followed by the usage when the command line itself was wrong).
#pragma once

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cmd/lumect/command.h"

namespace lumect::cli {

using RunFunc = std::function<RunResult(const ParsedCommand&)>;
// The candidates offered for the word being completed, each "value" or "value\tdescription".
// The command holds what was parsed before that word.
using CompleteFunc =
    std::function<std::vector<std::string>(const ParsedCommand&, std::string_view toComplete)>;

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

struct ArgCount {
  size_t min = 0;
  size_t max = 0;
};

struct CommandSpec {
  std::string name;
  std::string shortHelp;
  std::string longHelp;  // empty: the short help
  RunFunc run;
  bool takesArgs = false;  // positional arguments are refused unless set (or argCount is)
  std::vector<std::string> aliases;
  // The command's own flags; one of them takes a persistent flag's shorthand for this command.
  std::vector<FlagSpec> flags;
  std::vector<CommandSpec> subcommands;
  std::optional<ArgCount> argCount;  // checked before the run
  // Groups of flags of which at most one may be given.
  std::vector<std::vector<std::string>> exclusiveFlags;
  CompleteFunc completeArgs;
  std::map<std::string, CompleteFunc> flagCompletions;  // by the command's own flag names
  std::string argsUsage;  // after the name in the usage line, e.g. "[id] [title]"
  std::string example;    // the help's "Examples:" text, its first line without indent
  // Every argument after the name, flags included, reaches run untouched (only a first "-h" or
  // "--help" shows the help).
  bool rawArgs = false;
};

struct RootSpec {
  RunFunc run;                        // the root command's own run function
  std::vector<CommandSpec> commands;  // subcommands in the order of the help listing
  std::map<std::string, CompleteFunc> flagCompletions;  // by persistent flag name
};

// Parses args (without the program name) and runs the chosen command. Help and version go to
// out; failures to err. Returns the exit status: the run's, or 1 for a command line that does not
// parse.
int Execute(const RootSpec& spec, const std::vector<std::string>& args, std::ostream& out,
            std::ostream& err);

// The help text of the root command or of one subcommand.
std::string HelpText(const RootSpec& spec, const std::string& command);

// Answers a hidden completion request: args are the words after "__complete" (or
// "__completeNoDesc"), the last one the word being completed. Writes one candidate per line
// (without descriptions when withDescriptions is false), then ":" and the directive: 4 when the
// shell must not fall back to file names, 0 when it may.
int Complete(const RootSpec& spec, const std::vector<std::string>& args, bool withDescriptions,
             std::ostream& out);
inline constexpr int kCompleteNoFileComp = 4;

}  // namespace lumect::cli
