// Replacing the process with the same executable on another session, when the full-screen
// interface asked to resume one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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
// The arguments a resume request runs with: the session's resume arguments, and the session's
// own folder when it still exists, so the session runs where it was held rather than here.
std::vector<std::string> resumeExecArgs(const ParsedCommand& cmd, const std::string& sessionID,
                                        const std::string& sessionDir);
// Replaces this process with that executable, those arguments and the unchanged environment;
// returns only when that fails.
base::Status execResume(const ParsedCommand& cmd, const std::string& sessionID,
                        const std::string& sessionDir = "");

}  // namespace lumect::cli
