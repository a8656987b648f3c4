// Replacing the process with the same executable on another session, when the full-screen
// interface asked to resume one.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "cmd/lumect/command.h"

namespace lumect::cli {

// Records, once at process start, how the process was started.
void rememberStartPath(const char* argv0);
// The executable that a resume request starts: the path the system reports for this process
// (procExe, from /proc/self/exe; a " (deleted)" mark of a replaced file dropped), else argv0 made
// absolute against the start folder (a leading "./" dropped), else "lumect". A bare name stays
// bare and is looked up in PATH.
std::string resumeExecutable(std::string_view procExe, std::string_view argv0,
                             std::string_view startDir);
// Replaces this process with that executable, the resume arguments of the session and the
// unchanged environment; returns only when that fails.
base::Status execResume(const ParsedCommand& cmd, const std::string& sessionID);

}  // namespace lumect::cli
