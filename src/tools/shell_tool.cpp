#include "tools/shell_tool.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <thread>

#include "base/channel.h"
#include "base/path.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/strings.h"
#include "tools/compress_hook.h"
#include "tools/shell_memory.h"
#include "tools/shell_session.h"

namespace lumect::tools {

namespace {

constexpr int kKilledExitCode = 137;
constexpr std::string_view kParamNames[] = {
    "command", "timeout", "description", "cwd", "new", "rerun", "session_id", "run_in_background"};

// A child of ctx that ends when limit has passed on clock.
class Deadline {
 public:
  Deadline(const base::Context& parent, base::Clock& clock, std::chrono::nanoseconds limit) {
    auto [ctx, cancel] = base::WithCancel(parent);
    ctx_ = ctx;
    cancel_ = cancel;
    timer_ = clock.NewTimer(limit, cancel);
  }
  ~Deadline() {
    timer_->Stop();
    cancel_();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  const base::Context& Ctx() const { return ctx_; }

 private:
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::unique_ptr<base::Timer> timer_;
};

struct FolderChoice {
  std::string folder;
  bool given = false;
  // Set when the working folder was refused and the session's own folder stands in for it.
  std::string notice;
};

base::Result<FolderChoice> ResolveFolder(const Environment& env, const std::string& requested) {
  FolderChoice choice;
  if (!requested.empty()) {
    choice.folder = requested;
    choice.given = true;
  } else {
    choice.folder = env.WorkingDir();
  }
  if (!base::IsAbs(choice.folder)) choice.folder = base::Join(env.WorkingDir(), choice.folder);
  choice.folder = base::Clean(choice.folder);
  if (!env.IsPathAllowed(choice.folder)) {
    // A cd may have led the default shell out of the allowed paths. Without a cwd of its own, a
    // call then runs in the session's working folder instead of failing from now on.
    const auto* local = dynamic_cast<const LocalEnvironment*>(&env);
    std::string home = local != nullptr ? local->Dir.Home() : std::string();
    if (!home.empty()) home = base::Clean(home);
    if (choice.given || home.empty() || home == choice.folder || !env.IsPathAllowed(home)) {
      return base::Failf("shell cwd is outside allowed paths: {}", choice.folder);
    }
    choice.notice = fmt::format(
        "[notice: working directory {} is outside the allowed paths; ran in the session's "
        "working directory {}]\n",
        choice.folder, home);
    choice.folder = std::move(home);
    choice.given = true;
  }
  if (choice.given) {
    struct stat st {};
    if (::stat(choice.folder.c_str(), &st) != 0) {
      return base::Fail(
          base::Wrap(base::Error::FromErrno(errno, "stat", choice.folder), "shell cwd"));
    }
    if (!S_ISDIR(st.st_mode)) {
      return base::Failf("shell cwd is not a directory: {}", choice.folder);
    }
  }
  return choice;
}

std::string TempFolder(const ShellSession& session) {
  // A confined shell has a /tmp of its own; its output files go to the folder bound in for them.
  if (!session.outputDir.empty()) return session.outputDir;
  return ShellTempFolder();
}

// The three output files of one command, removed when it goes out of scope. They are kept open
// from their making and read through those descriptors (a confined command may swap the names).
class TempFiles {
 public:
  ~TempFiles() {
    for (const auto& p : paths_) ::unlink(p.c_str());
    for (int fd : fds_) ::close(fd);
  }
  base::Status Create(const std::string& folder) {
    for (const char* kind : {"out", "err", "pwd"}) {
      std::string pattern = base::Join(folder, ShellFilePrefix() + kind + "-XXXXXX");
      int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
      if (fd < 0) {
        int err = errno;
        return base::Fail(base::Error::FromErrno(
            err, "open", base::Join(folder, ShellFilePrefix() + kind + "-*")));
      }
      fds_.push_back(fd);
      paths_.push_back(pattern);
    }
    return base::Ok();
  }
  const std::string& Out() const { return paths_[0]; }
  const std::string& Err() const { return paths_[1]; }
  const std::string& Pwd() const { return paths_[2]; }
  base::Result<std::string> Read(size_t i, size_t maxBytes) const {
    return ReadShellOutput(fds_[i], paths_[i], maxBytes);
  }
  base::Result<std::string> ReadOut(size_t maxBytes) const { return Read(0, maxBytes); }
  base::Result<std::string> ReadErr(size_t maxBytes) const { return Read(1, maxBytes); }
  base::Result<std::string> ReadPwd(size_t maxBytes) const { return Read(2, maxBytes); }

 private:
  std::vector<std::string> paths_;
  std::vector<int> fds_;
};

void AppendDiagnostics(std::string& stdErr, const std::string& diagnostics) {
  if (diagnostics.empty()) return;
  if (!stdErr.empty()) stdErr += '\n';
  stdErr += diagnostics;
}

// Diagnostics and then the reason a run was stopped.
void AppendFailure(std::string& stdErr, const std::string& diagnostics, const std::string& why) {
  if (!stdErr.empty()) stdErr += '\n';
  if (!diagnostics.empty()) stdErr += diagnostics + "\n";
  stdErr += why;
}

std::optional<std::int64_t> ParseDecimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// ---- free helpers ----

std::string ReadOnlyGitGuard() {
  // git runs programs that the repository's own configuration names: the file system monitor
  // for status, an external diff, textconv filters, an ssh command. A repository is outside
  // input, so in read-only mode git runs with all of them switched off. The function is removed
  // again once the command has ended, and an alias of the same name goes first.
  return "builtin unalias git 2>/dev/null\n"
         "git() {\n"
         "  local __lumect_git_sub=$1\n"
         "  builtin shift\n"
         "  case $__lumect_git_sub in\n"
         "    diff | log | show) builtin set -- --no-ext-diff --no-textconv \"$@\" ;;\n"
         "    blame) builtin set -- --no-textconv \"$@\" ;;\n"
         "  esac\n"
         "  (\n"
         "    builtin unset GIT_SSH_COMMAND GIT_SSH GIT_EXTERNAL_DIFF\n"
         "    builtin command git -c core.fsmonitor= -c diff.external= -c core.sshCommand=ssh \\\n"
         "      \"$__lumect_git_sub\" \"$@\"\n"
         "  )\n"
         "}\n";
}

std::chrono::seconds ShellTimeLimit(const Args& args) {
  constexpr std::chrono::seconds kDefault{120};
  constexpr std::chrono::seconds kMax{600};
  auto t = NumberArg(args, "timeout");
  if (!t || !(*t > 0)) return kDefault;
  // A fraction of a second is a request for a short limit, not for none at all.
  if (*t < 1) return std::chrono::seconds(1);
  if (*t >= static_cast<double>(kMax.count())) return kMax;
  return std::chrono::seconds(static_cast<std::int64_t>(*t));
}

std::string FormatShellResult(std::string_view header, std::string_view stdOut,
                              std::string_view stdErr, int exitCode) {
  std::string out(header);
  if (!stdOut.empty()) out += stdOut;
  if (!stdErr.empty()) {
    if (out.size() > header.size()) out += '\n';
    out += "STDERR: ";
    out += stdErr;
  }
  if (exitCode != 0) {
    if (out.size() > header.size()) out += '\n';
    out += fmt::format("Exit code: {}", exitCode);
  }
  if (out.size() == header.size()) out += "(no output)";
  return out;
}

base::Error MissingCommandError(const Args& args) {
  for (const auto& [key, value] : args) {
    bool known = false;
    for (auto name : kParamNames) known = known || key == name;
    if (!known) {
      return base::Errorf(
          "unknown parameter {} — the shell command must be passed as {} (e.g. {{\"command\": "
          "\"ls -la\"}})",
          base::Quote(key), base::Quote("command"));
    }
  }
  return base::Errorf(
      "missing required parameter {} (or pass {} with a cmd_id from a previous "
      "shell result)",
      base::Quote("command"), base::Quote("rerun"));
}

ShellOutcome RunOneShotShell(const base::Context& ctx, const Environment& env,
                             const std::string& command, const std::string& folder) {
  base::Command cmd;
  cmd.argv = {"bash", "-c", command};
  cmd.dir = folder;
  cmd.emptyEnv = true;
  for (const auto& entry : ShellEnvironment(env)) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    cmd.Setenv(entry.substr(0, eq), entry.substr(eq + 1));
  }
  cmd.newProcessGroup = true;
  ShellOutcome outcome;
  auto out = base::Output(ctx, std::move(cmd), {.maxBytes = kMaxShellOutputBytes});
  if (!out) {
    outcome.exitCode = 1;
    return outcome;
  }
  outcome.stdOut = CutShellOutput(std::move(out->stdOut), kMaxShellOutputBytes,
                                  out->truncated && out->stdOut.size() >= kMaxShellOutputBytes);
  outcome.stdErr = CutShellOutput(std::move(out->stdErr), kMaxShellOutputBytes,
                                  out->truncated && out->stdErr.size() >= kMaxShellOutputBytes);
  if (out->status.Success()) {
    outcome.exitCode = 0;
  } else if (out->status.Signaled() || out->status.code < 0) {
    outcome.exitCode = -1;
  } else {
    outcome.exitCode = out->status.code;
  }
  outcome.dir = folder;
  return outcome;
}

ToolPtr NewShellTool() {
  return std::make_shared<ShellTool>();
}

// ---- ShellTool ----

ShellTool::ShellTool() : ShellTool(base::RealClock()) {}

ShellTool::ShellTool(base::Clock& clock) : clock_(clock) {}

ShellTool::~ShellTool() {
  (void)Close();
}

std::string ShellTool::Description() const {
  return "Execute a command in a persistent shell session. The default session preserves its "
         "working directory, aliases, functions, exported variables, and sourced files between "
         "calls.";
}

std::vector<Param> ShellTool::Params() const {
  return {
      {.Name = "command",
       .Type = ParamType::String,
       .Description = "The shell command to execute. Pass an empty string when using rerun.",
       .Required = true},
      {.Name = "rerun",
       .Type = ParamType::String,
       .Description = "Re-execute a previous command by its ID (returned as [cmd_id: N] in prior "
                      "shell results). When set, command is ignored and may be empty."},
      {.Name = "description",
       .Type = ParamType::String,
       .Description = "Human-readable description of what this command does"},
      {.Name = "timeout",
       .Type = ParamType::Number,
       .Description = "Timeout in seconds (default: 120)"},
      {.Name = "cwd",
       .Type = ParamType::String,
       .Description = "Change the selected session's working directory before running the command"},
      {.Name = "new",
       .Type = ParamType::Boolean,
       .Description = "Create and use a new clean shell session instead of the default session"},
      {.Name = "session_id",
       .Type = ParamType::String,
       .Description = "Run in a previously created shell session by ID"},
      {.Name = "run_in_background",
       .Type = ParamType::Boolean,
       .Description = "Run the command in the background. Returns immediately with a task ID. Use "
                      "bg_task_status to check progress or bg_task_result to get output."},
  };
}

std::string ShellTool::ApprovalMessage(const Args& args) const {
  if (auto rerun = StringArg(args, "rerun"); rerun && !rerun->empty()) {
    return fmt::format("Bash: rerun command #{}", *rerun);
  }
  return fmt::format("Bash: {}", StringArg(args, "command").value_or(""));
}

base::Result<ResultPtr> ShellTool::Run(const base::Context& ctx, Environment& env,
                                       const Args& args) {
  std::string command = StringArg(args, "command").value_or("");
  std::string rerun = StringArg(args, "rerun").value_or("");
  auto* local = dynamic_cast<LocalEnvironment*>(&env);

  if (!rerun.empty()) {
    if (local == nullptr)
      return base::Failf("rerun requires a local environment with command history");
    auto id = ParseDecimal(rerun);
    if (!id) {
      return base::Failf("invalid rerun id {}: must be a numeric command ID", base::Quote(rerun));
    }
    auto recorded = local->LookupCommand(*id);
    if (!recorded) {
      return base::Failf("no command found with id {} — use a cmd_id from a previous shell result",
                         *id);
    }
    command = *recorded;
  }
  if (command.empty()) return base::Fail(MissingCommandError(args));

  Deadline deadline(ctx, clock_, ShellTimeLimit(args));

  auto choice = ResolveFolder(env, StringArg(args, "cwd").value_or(""));
  if (!choice) return base::Fail(choice.error());

  if (local == nullptr) {
    ShellOutcome once = RunOneShotShell(deadline.Ctx(), env, command, choice->folder);
    return TextOf(FormatShellResult("", once.stdOut, once.stdErr, once.exitCode));
  }

  std::int64_t cmdID = local->RecordCommand(command);

  std::string sessionID = StringArg(args, "session_id").value_or("");
  bool newSession = BoolArg(args, "new").value_or(false);
  if (newSession && !sessionID.empty()) {
    return base::Failf("new and session_id cannot be used together");
  }

  auto outcome = Execute(deadline.Ctx(), *local, command, sessionID, newSession, choice->folder,
                         choice->given);
  if (!outcome) return base::Fail(outcome.error());

  if (local->CompressCommands) {
    FilteredOutput filtered =
        FilterOutput(command, outcome->stdOut, outcome->stdErr, outcome->exitCode);
    if (filtered.taken) {
      outcome->stdOut = ScrubOutput(filtered.text);
      outcome->stdErr.clear();
    }
  }
  std::string header =
      fmt::format("[cmd_id: {}]\n[session_id: {}]\n{}", cmdID, outcome->sessionID, choice->notice);
  return TextOf(FormatShellResult(header, outcome->stdOut, outcome->stdErr, outcome->exitCode));
}

base::Result<ShellOutcome> ShellTool::RunCommand(const base::Context& ctx, LocalEnvironment& env,
                                                 const ShellRequest& request) {
  if (request.command.empty()) return base::Failf("shell command is empty");
  if (request.newSession && !request.sessionID.empty()) {
    return base::Failf("new and session_id cannot be used together");
  }
  auto limit = request.timeLimit > std::chrono::nanoseconds::zero()
                   ? request.timeLimit
                   : std::chrono::nanoseconds(std::chrono::seconds(120));
  Deadline deadline(ctx, clock_, limit);
  auto choice = ResolveFolder(env, request.folder);
  if (!choice) return base::Fail(choice.error());
  return Execute(deadline.Ctx(), env, request.command, request.sessionID, request.newSession,
                 choice->folder, choice->given);
}

base::Result<ShellOutcome> ShellTool::Execute(const base::Context& ctx, LocalEnvironment& env,
                                              const std::string& command,
                                              const std::string& sessionID, bool newSession,
                                              const std::string& folder, bool folderGiven) {
  auto session = SelectSession(env, sessionID, newSession, folder);
  if (!session) return base::Fail(session.error());
  // Behind a fence the default shell may stand where the agent was not let follow it: each call
  // without a cwd of its own starts in the agent's folder.
  if (!folderGiven && !env.ShellFence.empty() && IsDefaultSession(env, (*session)->id)) {
    folderGiven = true;
  }
  auto run = RunInSession(ctx, *session, env, command, folder, folderGiven);
  if (!run) return base::Fail(run.error());
  // A cd in the default session moves the agent's folder for every later tool.
  if (IsDefaultSession(env, (*session)->id)) env.FollowShellDir(run->dir);
  return ShellOutcome{.stdOut = std::move(run->stdOut),
                      .stdErr = std::move(run->stdErr),
                      .exitCode = run->exitCode,
                      .sessionID = (*session)->id,
                      .dir = std::move(run->dir)};
}

void ShellTool::StartDefaultSession(const LocalEnvironment& env) {
  // The folder the first command without a cwd of its own would start the shell in.
  auto choice = ResolveFolder(env, "");
  if (!choice) return;
  (void)SelectSession(env, "", false, choice->folder);
}

base::Result<std::shared_ptr<ShellSession>> ShellTool::SelectSession(const LocalEnvironment& env,
                                                                     const std::string& sessionID,
                                                                     bool newSession,
                                                                     const std::string& folder) {
  std::lock_guard lock(mu_);
  if (!sessionID.empty()) {
    auto it = sessions_.find(sessionID);
    if (it == sessions_.end() || it->second->env != &env) {
      return base::Failf("unknown shell session {}", base::Quote(sessionID));
    }
    return it->second;
  }
  if (!newSession) {
    if (auto d = defaultByEnv_.find(&env); d != defaultByEnv_.end()) {
      if (auto it = sessions_.find(d->second); it != sessions_.end()) return it->second;
    }
  }
  // A number is used up only by a shell that started, so that a failed start ahead of the
  // first command leaves the numbers as they would be without it.
  std::string id = fmt::format("shell-{}", nextID_ + 1);
  auto session = StartShellSession(id, env, folder);
  if (!session) return base::Fail(session.error());
  ++nextID_;
  sessions_[id] = *session;
  if (!newSession) defaultByEnv_[&env] = id;
  return *session;
}

bool ShellTool::IsDefaultSession(const LocalEnvironment& env, const std::string& sessionID) {
  std::lock_guard lock(mu_);
  auto it = defaultByEnv_.find(&env);
  return it != defaultByEnv_.end() && it->second == sessionID;
}

void ShellTool::RemoveSession(const std::shared_ptr<ShellSession>& session) {
  std::lock_guard lock(mu_);
  if (auto it = sessions_.find(session->id); it != sessions_.end() && it->second == session) {
    sessions_.erase(it);
  }
  if (auto it = defaultByEnv_.find(session->env);
      it != defaultByEnv_.end() && it->second == session->id) {
    defaultByEnv_.erase(it);
  }
}

base::Result<ShellTool::SessionRun> ShellTool::RunInSession(
    const base::Context& ctx, const std::shared_ptr<ShellSession>& session,
    const LocalEnvironment& env, const std::string& command, const std::string& folder,
    bool folderGiven) {
  std::lock_guard sessionLock(session->mu);
  const bool readOnly = ReadOnlyCall(ctx);

  TempFiles files;
  if (auto st = files.Create(TempFolder(*session)); !st) return base::Fail(st.error());
  // Watched from before the command starts, so that no write goes unseen.
  ShellSession* raw = session.get();
  auto killGroup = [raw] {
    if (raw->cmd) (void)raw->cmd->SignalGroup(SIGKILL);
  };
  auto guard =
      OutputSizeGuard::Start({files.Out(), files.Err()}, kMaxShellOutputFileBytes, killGroup);
  if (!guard) return base::Fail(guard.error());

  std::string marker =
      fmt::format("__LUMECT_DONE_{}__", std::chrono::duration_cast<std::chrono::nanoseconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count());
  std::string script =
      ShellScript(command, folderGiven ? std::optional<std::string>(folder) : std::nullopt,
                  files.Out(), files.Err(), files.Pwd(), marker);
  if (readOnly) script = ReadOnlyGitGuard() + script + "builtin unset -f git\n";

  // A shell that died since its last command cannot be told by the write alone: a child it
  // forked keeps a copy of its input until that child runs its program, and the write then
  // succeeds. So its end is looked at first.
  base::Status sent = base::Ok();
  if (session->Ended()) {
    sent = base::Fail(base::Error(fmt::format("write: shell session {} has ended", session->id),
                                  base::ErrorKind::Closed));
  } else {
    sent = session->stdIn.Write(script);
  }
  if (!sent) {
    // The shell stopped reading; whatever it left running must not live on unseen.
    (*guard)->Stop();
    RemoveSession(session);
    session->Close();
    return base::Fail(sent.error());
  }

  base::Channel<Framed> reports(1);
  std::unique_ptr<MemoryMonitor> monitor;
  if (env.Sandbox && session->cmd) {
    monitor = MonitorPersistentShellMemory(session->Pgid(), *env.Sandbox, clock_, killGroup);
  }
  session->lines.ResetAbort();
  std::thread reader([&] { reports.TrySend(ReadUntilMarker(session->lines, marker)); });
  struct Joiner {
    std::thread& t;
    ~Joiner() {
      if (t.joinable()) t.join();
    }
  } joinReader{reader};

  base::Channel<base::Error> noMonitor(1);
  base::Channel<base::Error>& monitorErrors = monitor ? monitor->Errors() : noMonitor;

  // Once the group has been stopped the output ends; should something outside the group still
  // hold the pipe, the reader is woken after a grace period.
  auto collectReport = [&]() -> Framed {
    auto [grace, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(2));
    auto report = reports.Recv(grace);
    cancel();
    if (!report) {
      session->lines.Abort();
      report = reports.Recv(base::Context::Background());
    }
    return report ? std::move(*report) : Framed{.exited = true};
  };
  auto stopMonitor = [&] {
    if (monitor) monitor->Stop();
    (*guard)->Stop();
  };
  auto readQuietly = [&](SessionRun& run) {
    run.stdOut = files.ReadOut(kMaxShellOutputBytes).value_or("");
    run.stdErr = files.ReadErr(kMaxShellOutputBytes).value_or("");
  };
  // The shell is stopped and gone: reap it, forget the session, keep what it wrote.
  auto endSession = [&](SessionRun& run, bool groupStopped) {
    if (!groupStopped) TerminateProcessGroup(*session->cmd);
    stopMonitor();
    auto status = session->Wait();
    RemoveSession(session);
    readQuietly(run);
    run.dir = folder;
    return status;
  };

  base::Channel<base::Error>& outputErrors = (*guard)->Errors();

  // Why the command was killed: the memory or the output limit.
  std::optional<base::Error> limitError;
  std::optional<Framed> report;
  for (;;) {
    auto which = base::Select(ctx, monitorErrors, outputErrors, reports);
    if (!which) break;  // the context ended
    if (*which == 0) {
      if (auto err = monitorErrors.TryRecv()) {
        limitError = std::move(*err);
        break;
      }
    } else if (*which == 1) {
      if (auto err = outputErrors.TryRecv()) {
        limitError = std::move(*err);
        break;
      }
    } else if (auto r = reports.TryRecv()) {
      report = std::move(*r);
      break;
    }
  }

  // A limit's kill ends the output too, and the reader may tell first: a shell that ended while
  // the monitor reported is a memory-limit kill, not a crash.
  if (report && (report->exited || report->err) && monitor) {
    monitor->Stop();
    if (auto err = monitorErrors.TryRecv()) limitError = std::move(*err);
  }
  // The output guard may also have fired just as the command ended: its kill took the shell.
  (*guard)->Stop();
  if (!limitError) {
    if (auto err = outputErrors.TryRecv()) limitError = std::move(*err);
  }

  SessionRun run;
  if (!report || limitError) {
    // Time-out, cancellation or a limit: the command is killed with its whole group.
    Framed last;
    if (report) {
      last = std::move(*report);
      (void)endSession(run, false);
    } else {
      TerminateProcessGroup(*session->cmd);
      last = collectReport();
      (void)endSession(run, true);
    }
    run.exitCode = kKilledExitCode;
    if (limitError) {
      AppendFailure(run.stdErr, last.diagnostics, limitError->Text());
    } else {
      AppendDiagnostics(run.stdErr, last.diagnostics);
    }
    return run;
  }
  if (report->exited) {
    auto status = endSession(run, false);
    if (!status) {
      run.exitCode = 1;
    } else if (status->Signaled()) {
      run.exitCode = -1;
    } else {
      run.exitCode = status->code;
    }
    AppendDiagnostics(run.stdErr, report->diagnostics);
    return run;
  }
  if (report->err) {
    // A run whose end cannot be read has no status: it must not pass for a success.
    (void)endSession(run, false);
    run.exitCode = 1;
    AppendFailure(run.stdErr, report->diagnostics, report->err->Text());
    return run;
  }

  stopMonitor();
  auto out = files.ReadOut(kMaxShellOutputBytes);
  if (!out) return base::Fail(out.error());
  auto err = files.ReadErr(kMaxShellOutputBytes);
  if (!err) return base::Fail(err.error());
  auto pwd = files.ReadPwd(kMaxShellOutputBytes);
  if (!pwd) return base::Fail(pwd.error());
  std::string dir(base::TrimSpace(*pwd));
  // An empty answer (pwd failed) must not leave the agent without a folder.
  if (!dir.empty()) session->dir = dir;
  run.stdOut = std::move(*out);
  run.stdErr = std::move(*err);
  run.exitCode = report->code;
  run.dir = session->dir;
  return run;
}

void ShellTool::EndSessions(std::vector<std::shared_ptr<ShellSession>> sessions) {
  for (auto& s : sessions) {
    // The group goes first: a command still running then ends quickly and frees the lock. The
    // input is closed only under the lock, as a runner may be writing to it.
    if (s->cmd) TerminateProcessGroup(*s->cmd);
    std::lock_guard lock(s->mu);
    s->Close();
  }
}

base::Status ShellTool::Close() {
  std::vector<std::shared_ptr<ShellSession>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, s] : sessions_) all.push_back(s);
    sessions_.clear();
    defaultByEnv_.clear();
  }
  EndSessions(std::move(all));
  return base::Ok();
}

void ShellTool::CloseEnvironment(const LocalEnvironment& env) {
  std::vector<std::shared_ptr<ShellSession>> mine;
  {
    std::lock_guard lock(mu_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (it->second->env == &env) {
        mine.push_back(it->second);
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
    defaultByEnv_.erase(&env);
  }
  EndSessions(std::move(mine));
}

}  // namespace lumect::tools
