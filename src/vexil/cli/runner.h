// The runners behind `lumect save-tokens <tool>`: run a tool, condense what it prints with a
// compressor, print it with the savings footer and record the savings; or run a tool unchanged
// on the terminal and record only that it ran. Failures of the tool become exit codes.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"
#include "vexil/cmds/compressors.h"

namespace vexil::cli {

// Where the condensing runner prints; the process's own streams in the program.
struct RunnerIO {
  std::ostream& out;
  std::ostream& err;
};
RunnerIO StdIO();

// argv is the program and its arguments; the run is recorded as "<label> <argv[1..]>".
int RunWithFilter(const std::vector<std::string>& argv, std::string_view label,
                  const vexil::cmds::Compressor& compressor, const RunnerIO& io = StdIO());
// Runs the prepared child through the compressor; footerWords are the whole command's words.
int RunFiltered(lumect::base::Command command, std::string_view tool, std::string_view argsText,
                const vexil::cmds::Compressor& compressor,
                const std::vector<std::string>& footerWords, const RunnerIO& io = StdIO());
// The tool unchanged, attached to the terminal.
int RunPassthrough(std::string_view tool, const std::vector<std::string>& args);

// The raw text of a run: standard output, "\n", and the error output (its first and last 32768
// bytes when it wrote more). A successful tool's error output is kept too: cargo, for one, writes
// its warnings there and exits 0.
std::string RawRunText(std::string_view stdOut, std::string_view stdErr);

}  // namespace vexil::cli
