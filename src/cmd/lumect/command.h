// The parsed command as the run functions see it: which command ran and the printed value of
// every flag it accepts, so run functions read flags by name and never depend on the parser.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace lumect::cli {

struct ParsedCommand {
  std::string name;  // "lumect", "exec", ...
  std::string path;  // "lumect exec"
  // Every flag the command accepts, by long name, with its value printed as text (booleans as
  // "true"/"false", integers in decimal, durations as "1m0s"), defaults included.
  std::map<std::string, std::string> values;
  // The flags the user gave on the command line.
  std::set<std::string> changed;
  std::vector<std::string> args;  // positional arguments
  std::string usage;              // the command's usage text, printed after a failure
};

// How a command's run ended: the process's exit status and the error to print as "Error: …" on
// standard error. Only a mistake in the command line itself is followed by the usage; a failure
// of the run is not.
struct RunResult {
  int status = 0;
  std::optional<base::Error> error;
  bool usage = false;

  RunResult() = default;
  // Success, or a failure of the run (status 1).
  RunResult(base::Status st);  // NOLINT(google-explicit-constructor): run functions return Status
  // The command line was wrong: status 1 and the usage after the message.
  static RunResult Usage(base::Error err);
  // Ends with this status; the error, when given, is printed.
  static RunResult Exit(int status, std::optional<base::Error> err = std::nullopt);
};

// The flag's printed value; empty when the command has no such flag.
std::string flagStr(const ParsedCommand& cmd, std::string_view name);
// True when the printed value is "true".
bool flagBool(const ParsedCommand& cmd, std::string_view name);
// The value scanned as a decimal integer; 0 when absent or not a number.
int64_t flagInt(const ParsedCommand& cmd, std::string_view name);
bool flagChanged(const ParsedCommand& cmd, std::string_view name);

// Writes text to a standard stream and flushes it, so streamed output and notices appear as
// they happen.
void WriteText(std::FILE* f, std::string_view text);
// One line typed in answer to a question, without its line feed; nullopt when the stream ended
// before a single character.
std::optional<std::string> ReadAnswerLine(std::FILE* in);

}  // namespace lumect::cli
