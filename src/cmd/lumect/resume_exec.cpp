/*
 * Restarts the program on another session by exec. rememberStartPath has to run while the current
 * folder is still the start folder, because execResume falls back on that record when
 * /proc/self/exe gives nothing. resumeExecutable chooses the path, resumeExecArgs builds the
 * arguments, and execResume joins them into one argv.
 */
#include "cmd/lumect/resume_exec.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "cmd/lumect/shell_integration.h"
#include "cmd/lumect/startup.h"

extern char** environ;

namespace lumect::cli {
namespace {

// How the process was started, recorded before anything could change the current folder.
struct StartPath {
  std::string argv0;
  std::string dir;
};
StartPath& startPath() {
  static StartPath p;
  return p;
}

}  // namespace

void rememberStartPath(const char* argv0) {
  StartPath& p = startPath();
  p.argv0 = argv0 != nullptr ? argv0 : "";
  char buf[PATH_MAX];
  // If getcwd fails, dir stays empty and a relative argv0 is later used as it is.
  if (::getcwd(buf, sizeof buf) != nullptr) p.dir = buf;
}

std::string resumeExecutable(std::string_view procExe, std::string_view argv0,
                             std::string_view startDir) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (!procExe.empty()) {
    // An update replaced the file while this process ran: the path now holds the new release.
    if (procExe.ends_with(kDeleted)) procExe.remove_suffix(kDeleted.size());
    return std::string(procExe);
  }
  if (argv0.empty()) return std::string(kProgramName);
  // A bare name is left for the PATH search. "./lumect" contains a slash and goes on: started in
  // /home/u it becomes /home/u/lumect.
  if (argv0.find('/') == std::string_view::npos || argv0.front() == '/') {
    return std::string(argv0);
  }
  while (argv0.starts_with("./")) argv0.remove_prefix(2);
  if (startDir.empty()) return std::string(argv0);
  std::string dir(startDir);
  if (!dir.ends_with('/')) dir += '/';
  return dir + std::string(argv0);
}

std::vector<std::string> resumeExecArgs(const ParsedCommand& cmd, const std::string& sessionID,
                                        const std::string& sessionDir) {
  std::vector<std::string> args = buildResumeArgs(cmd, sessionID);
  std::error_code ec;
  // With the error_code a failed check counts as no folder instead of throwing, and --cwd is left
  // out.
  if (!sessionDir.empty() && std::filesystem::is_directory(sessionDir, ec)) {
    args.insert(args.end(), {"--cwd", sessionDir});
  }
  return args;
}

base::Status execResume(const ParsedCommand& cmd, const std::string& sessionID,
                        const std::string& sessionDir) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string procExe = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  const std::string exe = resumeExecutable(procExe, startPath().argv0, startPath().dir);
  std::vector<std::string> args = resumeExecArgs(cmd, sessionID, sessionDir);
  args.insert(args.begin(), exe);
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  // These pointers refer to the strings in args, so args must not change from here until the exec;
  // that is why exe was inserted first.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // A successful exec discards unwritten stdio buffers, so pending output is flushed beforehand.
  std::fflush(nullptr);
  if (exe.find('/') == std::string::npos) {
    ::execvp(exe.c_str(), argv.data());
  } else {
    ::execve(exe.c_str(), argv.data(), environ);
  }
  // Reached only when the exec failed; errno must be read before another call can overwrite it.
  return base::Fail(base::Wrap(base::Error::FromErrno(errno, "exec", exe), "resuming session"));
}

}  // namespace lumect::cli
