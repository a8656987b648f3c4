// shell: runs the model's bash command lines. With a LocalEnvironment every command runs in a
// persistent bash session, so the folder, aliases, functions, exported variables and sourced
// files carry over from one call to the next, and every command is entered in the environment's
// history so that it can be run again by number. Any other environment gets a fresh bash per
// command.
//
// One tool serves several environments at once (an agent and its sub-agents) and keeps their
// sessions apart. Each bash leads its own process group: ending a command or a session ends
// everything it started. Lock order: a session's lock, then the tool's.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "tools/environment.h"
#include "tools/tool.h"

namespace lumect::tools {

struct ShellSession;

// What one command in a persistent session came to.
struct ShellOutcome {
  std::string stdOut;
  std::string stdErr;
  int exitCode = 0;  // 137 after a time-out, a cancellation or a memory-limit kill
  std::string sessionID;
  std::string dir;  // the shell's folder afterwards
};

// One command for RunCommand.
struct ShellRequest {
  std::string command;
  std::string sessionID;    // empty: the environment's default session
  bool newSession = false;  // a new clean session (not with sessionID)
  // The folder to run in: relative ones count from the working folder; empty: the session's
  // own folder.
  std::string folder;
  std::chrono::nanoseconds timeLimit = std::chrono::seconds(120);  // zero or less: 120 s
};

class ShellTool : public Tool, public ApprovableTool {
 public:
  // Time limits run on the clock (the real one by default).
  ShellTool();
  explicit ShellTool(base::Clock& clock);
  ~ShellTool() override;  // ends every session
  ShellTool(const ShellTool&) = delete;
  ShellTool& operator=(const ShellTool&) = delete;

  std::string Description() const override;
  std::string Name() const override { return "shell"; }
  std::vector<Param> Params() const override;
  std::string ApprovalMessage(const Args& args) const override;
  bool NeedsApproval(const Args&) const override { return true; }
  base::Result<ResultPtr> Run(const base::Context& ctx, Environment& env,
                              const Args& args) override;

  // Runs one command in a persistent session of the environment under a time limit, without
  // entering it in the history or compressing its output (background jobs and other callers
  // that want the parts). A cd in the default session moves the environment's folder.
  base::Result<ShellOutcome> RunCommand(const base::Context& ctx, LocalEnvironment& env,
                                        const ShellRequest& request);

  // Starts the environment's default session ahead of its first command, so that the command
  // does not wait for a bash to start. Does nothing when the session runs already; a failure is
  // left for the first command to meet and report.
  void StartDefaultSession(const LocalEnvironment& env);

  // Ends every session; a command still running comes back as killed. Always succeeds.
  base::Status Close();
  // Ends the sessions of one environment. Sessions are keyed by the environment's address, so
  // call this before an environment is destroyed: a later one at the same address would
  // otherwise inherit its shells.
  void CloseEnvironment(const LocalEnvironment& env);

 private:
  struct SessionRun {
    std::string stdOut;
    std::string stdErr;
    int exitCode = 0;
    std::string dir;
  };

  base::Result<ShellOutcome> Execute(const base::Context& ctx, LocalEnvironment& env,
                                     const std::string& command, const std::string& sessionID,
                                     bool newSession, const std::string& folder, bool folderGiven);
  base::Result<std::shared_ptr<ShellSession>> SelectSession(const LocalEnvironment& env,
                                                            const std::string& sessionID,
                                                            bool newSession,
                                                            const std::string& folder);
  bool IsDefaultSession(const LocalEnvironment& env, const std::string& sessionID);
  base::Result<SessionRun> RunInSession(const base::Context& ctx,
                                        const std::shared_ptr<ShellSession>& session,
                                        const LocalEnvironment& env, const std::string& command,
                                        const std::string& folder, bool folderGiven);
  void RemoveSession(const std::shared_ptr<ShellSession>& session);
  static void EndSessions(std::vector<std::shared_ptr<ShellSession>> sessions);

  base::Clock& clock_;
  std::mutex mu_;  // guards sessions_ and defaultByEnv_
  std::map<std::string, std::shared_ptr<ShellSession>> sessions_;
  std::map<const LocalEnvironment*, std::string> defaultByEnv_;
  std::atomic<std::uint64_t> nextID_{0};
};

ToolPtr NewShellTool();

// The time limit of a call: the whole seconds of a positive "timeout" (a value below one second
// counts as one), else 120 s; at most 600 s.
std::chrono::seconds ShellTimeLimit(const Args& args);
// The shell text that, ahead of a read-only call's command, makes git run without the programs a
// repository's configuration can name (see ReadOnlyCall); "unset -f git" undoes it.
std::string ReadOnlyGitGuard();

// The text result: the header, the standard output, "STDERR: " and the error output, "Exit
// code: %d" for a non-zero code, each after a line feed when something precedes it past the
// header; "(no output)" when nothing follows the header.
std::string FormatShellResult(std::string_view header, std::string_view stdOut,
                              std::string_view stdErr, int exitCode);

// The error for a call without a command: names an unknown argument key when there is one.
base::Error MissingCommandError(const Args& args);

// Runs the command once with bash -c (for environments that are not local): exit code 0 on
// success, the exit status, -1 for a signal, 1 when it cannot be started.
ShellOutcome RunOneShotShell(const base::Context& ctx, const Environment& env,
                             const std::string& command, const std::string& folder);

}  // namespace lumect::tools
