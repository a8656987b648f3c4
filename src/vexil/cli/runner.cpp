/*
 * Runs a tool and records the run in the savings history, in one of two ways. The filtering path
 * captures the child's output, joins both streams into one raw text, passes that to the
 * compressor, caches the raw text, prints the result and records both sizes. The passthrough path
 * leaves the child on the terminal and records just that it ran. Both return the tool's exit code,
 * so a caller can stand in for the tool.
 */
#include "vexil/cli/runner.h"

#include <fmt/format.h>

#include <cstdlib>
#include <iostream>

#include "base/context.h"
#include "vexil/core/tracking.h"
#include "vexil/core/utils.h"

namespace vexil::cli {
namespace {

namespace base = lumect::base;

constexpr size_t kErrKeep = 32768;

// Gives an empty text when from is at or past the end, as for a program without arguments.
std::string Join(const std::vector<std::string>& words, size_t from) {
  std::string out;
  for (size_t i = from; i < words.size(); ++i) {
    if (i > from) out += ' ';
    out += words[i];
  }
  return out;
}

// Just the exact value "0" switches compression off; an unset, empty or other value leaves it on.
bool CompressionOff() {
  const char* v = std::getenv("VEXILOMPACT");
  return v != nullptr && std::string_view(v) == "0";
}

}  // namespace

RunnerIO StdIO() {
  return {std::cout, std::cerr};
}

std::string RawRunText(std::string_view stdOut, std::string_view stdErr) {
  std::string raw(stdOut);
  raw += '\n';
  // Up to 65536 bytes stay whole, so beyond that the head and the tail cannot overlap and the
  // omitted count is at least 1.
  if (stdErr.size() <= 2 * kErrKeep) {
    raw += stdErr;
  } else {
    raw += stdErr.substr(0, kErrKeep);
    raw += fmt::format("\n... omitting {} bytes ...\n", stdErr.size() - 2 * kErrKeep);
    raw += stdErr.substr(stdErr.size() - kErrKeep);
  }
  return raw;
}

int RunWithFilter(const std::vector<std::string>& argv, std::string_view label,
                  const vexil::cmds::Compressor& compressor, const RunnerIO& io) {
  // Has to come before argv[0] and begin() + 1, which are both invalid for an empty list.
  if (argv.empty()) return 1;
  const std::vector<std::string> rest(argv.begin() + 1, argv.end());
  return RunFiltered(vexil::core::ResolvedCommand(argv[0], rest), label, Join(argv, 1), compressor,
                     argv, io);
}

int RunFiltered(base::Command command, std::string_view tool, std::string_view argsText,
                const vexil::cmds::Compressor& compressor,
                const std::vector<std::string>& footerWords, const RunnerIO& io) {
  const auto timer = vexil::core::StartTimer();
  base::Result<base::ExitStatus> status = base::ExitStatus{};
  std::string raw;
  auto out = base::Output(base::Context::Background(), std::move(command));
  if (out) {
    status = out->status;
    raw = RawRunText(out->stdOut, out->stdErr);
  } else {
    // A child that could not be run still takes the rest of the path: its raw text is a lone line
    // end, and the error is turned into an exit code below.
    status = base::Fail(std::move(out.error()));
    raw = RawRunText("", "");
  }
  const int code = vexil::core::ExitCodeFromOutput(status, tool, io.err);
  const std::string cmdText = fmt::format("{} {}", tool, argsText);
  // The raw text goes out as it is, with no compressor, cache or footer, and the run is recorded
  // as a passthrough so that it claims no savings.
  if (CompressionOff()) {
    io.out << raw << std::flush;
    timer.TrackPassthrough(cmdText, fmt::format("vexil {} (raw)", cmdText));
    return code;
  }
  const std::string filtered = compressor(raw);
  vexil::core::CacheRawOutput(raw);
  io.out << filtered << "\n" << std::flush;
  const std::string footer =
      vexil::core::FormatSavingsFooter(raw.size(), filtered.size(), footerWords);
  // The footer goes to the error stream, so standard output holds nothing but the condensed text.
  if (!footer.empty()) io.err << footer << "\n";
  timer.Track(cmdText, fmt::format("vexil {}", cmdText), raw, filtered);
  return code;
}

int RunPassthrough(std::string_view tool, const std::vector<std::string>& args) {
  const auto timer = vexil::core::StartTimer();
  // Started after the timer, so that the recorded time covers the child's run.
  const int code = vexil::core::RunOnTerminal(vexil::core::ResolvedCommand(tool, args), tool);
  const std::string cmdText = fmt::format("{} {}", tool, Join(args, 0));
  timer.TrackPassthrough(cmdText, fmt::format("vexil {} (passthrough)", cmdText));
  return code;
}

}  // namespace vexil::cli
