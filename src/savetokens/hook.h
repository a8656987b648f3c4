// The shell tool's compression hook: picks a compressor for a command line that has already run,
// condenses its output, keeps the raw text in the cache and records the savings. Stateless; safe
// to call from several shell tasks at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vexil/cmds/compressors.h"
#include "vexil/filter/toml_filter.h"

namespace lumect::savetokens {

// A chosen compressor; label names the tool (and subcommand) in the savings history.
struct compressorMatch {
  std::string label;
  vexil::cmds::Compressor filterFn;
  // Set for a declarative filter, whose success text must not head a failed command's output.
  const vexil::filter::CompiledFilter* filter = nullptr;
};

// Condensing saves fewer tokens than this: the output goes to the model unchanged.
inline constexpr int64_t kMinSavedTokens = 600;

struct FilterResult {
  std::string text;
  bool ok = false;  // false: nothing took the command, leave its output alone
};

// The condensed output of a command, its error output and a savings footer; ok is false when
// VEXILOMPACT is "0", no compressor takes the command line or condensing would save fewer than
// kMinSavedTokens. exitCode is the command's: a failed command never gets a filter's success
// text. Reports no failure.
FilterResult FilterOutput(std::string_view command, std::string_view stdOut,
                          std::string_view stdErr, int exitCode = 0);

// A built-in compressor first, else the first declarative filter whose pattern fits.
std::optional<compressorMatch> matchingFilter(std::string_view command);
// The built-in compressor chosen by the base name of the first word (and the next words).
std::optional<compressorMatch> findCompressor(std::string_view command);
std::optional<compressorMatch> matchGitFilter(const std::vector<std::string>& words);
std::optional<compressorMatch> matchLSFilter(const std::vector<std::string>& words);
std::optional<compressorMatch> matchNpxFilter(const std::vector<std::string>& words);
std::optional<compressorMatch> matchRuffFilter(const std::vector<std::string>& words);
// git's subcommand after its global options; empty when there is none.
std::string gitSubcommand(const std::vector<std::string>& words);

// One command's output condensed: the main text (stdout, or stderr when stdout is empty), the
// extra text (the rest of stderr), the compressor's result and the laid-out text without footer.
struct Condensed {
  std::string_view main;
  std::string_view extra;
  std::string filtered;
  std::string text;
};
Condensed condense(const compressorMatch& match, std::string_view stdOut, std::string_view stdErr,
                   int exitCode);

// Runs the compressor over the main text (stdout, or stderr when stdout is empty), caches and
// records it, and lays out the result.
std::string filterOutput(std::string_view command, std::string_view label,
                         const vexil::cmds::Compressor& compressor, std::string_view stdOut,
                         std::string_view stdErr, std::chrono::steady_clock::time_point start);

}  // namespace lumect::savetokens
