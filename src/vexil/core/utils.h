// Small pieces every way of compressing output shares: the raw-output cache, tool lookup and exit
// codes, the fallback tail, token figures, ANSI stripping and the savings footer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/process.h"

namespace vexil::core {

// Replaces plov/cache/last_output.txt in the data folder with text. Failures are ignored: the
// cache never disturbs a run. The file holds command output, so only its owner may read it.
void CacheRawOutput(std::string_view text);
// The cached raw text, or "no cached output found (run a vexil command first): ...".
lumect::base::Result<std::string> ReadCachedOutput();

// A child for name and arguments: the program found in PATH, else the name as given (starting it
// then fails).
lumect::base::Command ResolvedCommand(std::string_view name, const std::vector<std::string>& args);
// The exit code of a finished child: its status, or 1 with a notice on err when a signal ended it
// or it could not be started or waited for.
int ExitCodeFromOutput(const lumect::base::Result<lumect::base::ExitStatus>& result,
                       std::string_view tool, std::ostream& err);
// Runs cmd on our own terminal (stdin, stdout and stderr inherited) after flushing what we
// printed so far, and gives its exit code as ExitCodeFromOutput does, notices going to stderr.
int RunOnTerminal(lumect::base::Command cmd, std::string_view tool);

// The last n pieces of text split at "\n", after a notice on err that the format was not
// recognised.
std::string FallbackTail(std::string_view text, std::string_view tool, size_t n, std::ostream& err);

// 999, 1.0K, 1.0M.
std::string FormatTokens(int64_t n);

// text without the terminal escape sequences ESC "[" digits-and-semicolons letter.
std::string StripAnsi(std::string_view text);

// "[saved R → F chars (P%); raw output: `lumect save-tokens raw` or `...`]", or "" when less
// than one per cent was saved or the footer would be longer than the saving. words are the
// command's words, for the suggestion to run it uncompressed (none: no suggestion).
std::string FormatSavingsFooter(size_t rawLength, size_t filteredLength,
                                const std::vector<std::string>& words);

}  // namespace vexil::core
