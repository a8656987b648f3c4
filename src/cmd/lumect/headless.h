// The headless run: one prompt, the model's answer as streaming text or one JSON result, then
// the process ends. Standard output carries the answer alone; every notice goes to standard error.
#pragma once

#include <cstdint>
#include <cstdio>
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
};

// What the consumer saw, for the clean-up after it returns.
struct HeadlessEnd {
  bool turnDone = false;  // the turn reported that it is done (or the channel closed)
};

// The notice a headless run gives (to the model and once on standard error) for a tool call it
// cannot ask about.
std::string headlessApprovalRefusal(const std::string& toolName);

// Fails with "--<flag> is not supported by this mode yet" for the first persistent flag given
// with a value other than its default that the headless run does not read.
base::Status checkHeadlessFlags(const ParsedCommand& cmd);
base::Result<std::string> buildHeadlessPrompt(const ParsedCommand& cmd, const HeadlessIO& io = {});
base::Status runHeadless(const ParsedCommand& cmd);
base::Status runHeadlessWith(const ParsedCommand& cmd, const HeadlessIO& io);
base::Status consumeHeadless(const base::Context& ctx, agent::AgentSession& session,
                             const std::string& prompt, int64_t maxTurns, bool jsonOutput,
                             const HeadlessIO& io = {}, HeadlessEnd* end = nullptr);
base::Status writeJSONResult(std::FILE* out, const std::string& result, uint64_t inputTokens,
                             uint64_t outputTokens, int64_t turns);

}  // namespace lumect::cli
