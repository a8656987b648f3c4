// Composer texts that begin with "!": run as a bash command in the working folder, shown in the
// transcript and handed to the agent as context, without a turn.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include "tui/model/messages.h"
#include "tui/model/model.h"
#include "ui/key.h"
#include "ui/program.h"

namespace lumect::tui {

// How long a command may run, and the most kept of each of its output streams (the shell
// tool's own limit).
struct shellPrefixLimits {
  std::chrono::nanoseconds deadline = std::chrono::seconds(30);
  size_t maxBytes = size_t{1} << 20;
};

// The text without one leading "!", trimmed of surrounding white space.
std::string shellPrefixCmd(std::string_view text);

// Runs the command with bash in dir (standard input empty, a process group of its own that is
// killed whole at the deadline) and puts together its output, exit status or time-out as text.
// Never fails: every failure is part of the text.
std::string runShellPrefix(std::string_view command, const std::string& dir,
                           const shellPrefixLimits& limits = {});

void handleShellPrefixResult(model& m, const shellPrefixResultMsg& msg);

}  // namespace lumect::tui
