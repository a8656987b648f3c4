// The headless run: one prompt, the model's answer as streaming text or one JSON result, then
// the process ends. Standard output carries the answer alone; every notice goes to standard error.
//
// Exit status: 0 for a completed run (a turn limit included), 1 for a run that ended in an error
// (the turn failed, the last save of the session failed) or could not be set up, and 128 plus
// the signal's number for a run that SIGINT, SIGTERM or SIGHUP cancelled (130, 143, 129).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "cmd/lumect/command.h"

namespace lumect::agent {
class AgentSession;
}

namespace lumect::cli {

struct HeadlessIO {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  int in = 0;  // read for the prompt when it is not a terminal
  // With --prompt given, standard input is read only when it has data or its end within this
  // wait: an open pipe that nobody writes to must not hold the run.
  std::chrono::milliseconds stdinWait{300};
};

// How the consumer ends its work, besides the output form and the turn limit.
struct HeadlessRun {
  int64_t maxTurns = 0;
  bool json = false;
  // Why the context ended, for the error of a cancelled turn ("cancelled by SIGTERM"); null says
  // "cancelled".
  std::function<std::string()> cancelReason;
  // Called at the end before the result is written: writes what the turn left to save. Its
  // failure fails the run (its own notice reports it).
  std::function<base::Status()> flush;
  // Called once, when the agent's first request to the model is about to leave.
  std::function<void()> firstRequest;
};

// What the consumer saw, for the clean-up after it returns.
struct HeadlessEnd {
  bool turnDone = false;  // the turn reported that it is done (or the channel closed)
  // The message of what made the run fail; empty for a completed run.
  std::optional<std::string> error;
};

// The notice a headless run gives (to the model and once per tool on standard error) for a tool
// call it cannot ask about.
std::string headlessApprovalRefusal(const std::string& toolName);
// The one-line notice on standard error when an answer starts again after part of it was printed.
inline constexpr std::string_view kAnswerRestartNotice =
    "The answer was cut off; it is retried from the start on a new line.";

// The notice on standard error when the service stopped an answer at its output limit.
inline constexpr std::string_view kOutputCutNotice =
    "The answer was cut off: the model reached its output limit.";

// Fails with "--<flag> is not supported by this mode yet" for the first persistent flag given
// with a value other than its default that the headless run does not read.
base::Status checkHeadlessFlags(const ParsedCommand& cmd);
// Whether -o/--output-format asks for JSON: "json" and "text" (or empty) in any case; any other
// value is an error naming the accepted ones.
base::Result<bool> headlessJSONOutput(const ParsedCommand& cmd);
// The prompt: the --prompt value, with piped standard input before it. A missing prompt is an
// Invalid error.
base::Result<std::string> buildHeadlessPrompt(const ParsedCommand& cmd, const HeadlessIO& io = {});
// beside, when given, is started once the first request to the model has left (or at the end of
// a run that sent none): the start-up work the run does not wait for.
RunResult runHeadless(const ParsedCommand& cmd, std::function<void()> beside = {});
RunResult runHeadlessWith(const ParsedCommand& cmd, const HeadlessIO& io,
                          std::function<void()> beside = {});
// Drives one turn to its end and writes the output. The returned status is the writer's; how the
// run ended is in end.
base::Status consumeHeadless(const base::Context& ctx, agent::AgentSession& session,
                             const std::string& prompt, const HeadlessRun& run,
                             const HeadlessIO& io = {}, HeadlessEnd* end = nullptr);
// The JSON result; error, when given, is added as "error".
base::Status writeJSONResult(std::FILE* out, const std::string& result, uint64_t inputTokens,
                             uint64_t outputTokens, int64_t turns,
                             const std::optional<std::string>& error = std::nullopt);

}  // namespace lumect::cli
