// Shells on a pseudo-terminal: the master file, the launch (plain or confined), collection,
// signals and the stop.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <thread>

#include "base/on_exit.h"
#include "base/path.h"
#include "base/process.h"
#include "config/secrets.h"
#include "platform/confinement.h"
#include "terminal/terminal.h"

// Starts a login shell on a new pseudo-terminal and carries bytes, size changes and signals to it
// until it ends. startConfinedShell picks the shell, its environment and, given a sandbox, the
// wrapping command; startPTYConfigured then spawns it and hands back a File over the master side
// together with the Command holding the pid. File counts its running operations, so that Close can
// wake them and wait before the descriptor goes. waitShell has to run on a thread of its own while
// stopShell waits, since it reaps the process and sets the session's done event. The session's
// processMu keeps reaping and signalling apart.
extern char** environ;

namespace lumect::terminal {

namespace {

constexpr std::string_view kFileName = "desktop-terminal";

base::Error errnoError(int err, std::string_view op) {
  return base::Error::FromErrno(err, op);
}

// Waits for fd to become ready for events, or for one of the wake descriptors. Returns the
// revents of fd (0 when woken or timed out) and whether a wake descriptor fired.
struct PollResult {
  short revents = 0;
  bool closeWoke = false;
  bool deadlineWoke = false;
  // Zero also after an interrupted poll: the caller then sees an empty result and simply tries its
  // read or write again.
  int err = 0;
};

PollResult waitReady(int fd, short events, int closeWake, int deadlineWake, int timeoutMs) {
  pollfd fds[3] = {{fd, events, 0}, {closeWake, POLLIN, 0}, {deadlineWake, POLLIN, 0}};
  // A negative deadlineWake leaves the third slot out, as Read does, which has no deadline.
  const nfds_t n = deadlineWake >= 0 ? 3 : 2;
  PollResult r;
  int rc = ::poll(fds, n, timeoutMs);
  if (rc < 0) {
    if (errno != EINTR) r.err = errno;
    return r;
  }
  r.revents = fds[0].revents;
  r.closeWoke = (fds[1].revents & POLLIN) != 0;
  r.deadlineWoke = n == 3 && (fds[2].revents & POLLIN) != 0;
  return r;
}

base::Error closedError() {
  return base::Error("read desktop-terminal: file already closed", base::ErrorKind::Closed);
}

}  // namespace

// --- File --------------------------------------------------------------------------------------

File::File(int fd, std::string name)
    : name_(std::move(name)),
      fd_(fd),
      closeWake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      deadlineWake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// Close comes first because operations still polling use the two wake descriptors; they may be
// closed only once the count of running operations is zero.
File::~File() {
  Close();
  if (closeWake_ >= 0) ::close(closeWake_);
  if (deadlineWake_ >= 0) ::close(deadlineWake_);
}

// Each successful call must be paired with one leave, or Close waits forever. While the count is
// above zero fd_ stays open, so operations can use it without holding mu_.
bool File::enter() {
  std::lock_guard lock(mu_);
  if (closed_ || fd_ < 0) return false;
  ++inFlight_;
  return true;
}

void File::leave() {
  std::lock_guard lock(mu_);
  if (--inFlight_ == 0) idle_.notify_all();
}

// Tries the read first and polls only on EAGAIN, which needs a non-blocking descriptor: a thread
// stuck inside read itself would not notice closeWake_. Returns as soon as some bytes are there,
// so a result shorter than buf is normal.
base::Result<size_t> File::Read(std::span<char> buf) {
  if (!enter()) return base::Fail(closedError());
  base::OnExit done([this] { leave(); });
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return base::Fail(base::Error("EOF", base::ErrorKind::Closed));
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN) return base::Fail(errnoError(err, "read " + name_));
    auto r = waitReady(fd_, POLLIN, closeWake_, -1, -1);
    if (r.err != 0) return base::Fail(errnoError(r.err, "poll " + name_));
    if (r.closeWoke) return base::Fail(closedError());
  }
}

// Returns Ok only when all of data is written. After an error or a timeout, a first part may
// already have reached the terminal, and the result does not say how much.
base::Status File::Write(std::string_view data) {
  if (!enter()) return base::Fail(closedError());
  base::OnExit done([this] { leave(); });
  size_t written = 0;
  while (written < data.size()) {
    std::optional<std::chrono::steady_clock::time_point> deadline;
    {
      // Read afresh on each round, so a deadline changed while this write waits takes effect. It
      // is checked before writing: with a deadline already past, no further byte goes out.
      std::lock_guard lock(mu_);
      deadline = writeDeadline_;
    }
    int timeoutMs = -1;
    if (deadline) {
      // Rounded up, so 0.4 ms left becomes a 1 ms wait; rounding down would give 0 and make the
      // loop spin until the deadline.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline -
                                                               std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return base::Fail(
            base::Error("write " + name_ + ": i/o timeout", base::ErrorKind::Timeout));
      }
      timeoutMs = static_cast<int>(std::min<int64_t>(left.count(), INT_MAX));
    }
    ssize_t n = ::write(fd_, data.data() + written, data.size() - written);
    if (n > 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return base::Fail(base::Error("write " + name_ + ": short write"));
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN) return base::Fail(errnoError(err, "write " + name_));
    auto r = waitReady(fd_, POLLOUT, closeWake_, deadlineWake_, timeoutMs);
    if (r.err != 0) return base::Fail(errnoError(r.err, "poll " + name_));
    if (r.closeWoke) {
      return base::Fail(
          base::Error("write " + name_ + ": file already closed", base::ErrorKind::Closed));
    }
    if (r.deadlineWoke) {
      // Reading resets the eventfd counter; left as it is, it would make each following poll
      // return at once. The next round then picks up the new deadline.
      uint64_t v = 0;
      (void)!::read(deadlineWake_, &v, sizeof v);
    }
  }
  return base::Ok();
}

void File::SetWriteDeadline(std::chrono::steady_clock::time_point t) {
  std::lock_guard lock(mu_);
  writeDeadline_ = t;
  if (deadlineWake_ >= 0) {
    // Wakes a write that is polling with a timeout worked out from the former deadline. If none is
    // waiting, the counter stays up and costs a later write one extra round.
    uint64_t one = 1;
    (void)!::write(deadlineWake_, &one, sizeof one);
  }
}

base::Status File::Resize(int columns, int rows) {
  if (!enter()) return base::Fail(closedError());
  base::OnExit done([this] { leave(); });
  // The kernel's fields are 16 bits wide, so callers should keep to 0 to 65535: the casts keep the
  // low bits, and 70000 would become 4464.
  winsize ws{};
  ws.ws_row = static_cast<unsigned short>(rows);
  ws.ws_col = static_cast<unsigned short>(columns);
  if (::ioctl(fd_, TIOCSWINSZ, &ws) != 0) return base::Fail(errnoError(errno, "ioctl TIOCSWINSZ"));
  return base::Ok();
}

// The process group now in the foreground of the terminal, which under job control is often a
// running command and not the shell. -1 when the file is closed or the query fails.
pid_t File::ForegroundGroup() {
  if (!enter()) return -1;
  pid_t pgrp = ::tcgetpgrp(fd_);
  leave();
  return pgrp;
}

// Must not be called by a thread between its own enter and leave, as it would wait for itself. A
// second call returns at once, even if the first is still waiting.
void File::Close() {
  std::unique_lock lock(mu_);
  if (closed_) return;
  closed_ = true;
  if (closeWake_ >= 0) {
    // This counter is not read back, so it stays readable and wakes every operation that polls,
    // including one that reaches its poll only after this write.
    uint64_t one = 1;
    (void)!::write(closeWake_, &one, sizeof one);
  }
  // The wait releases mu_, which leave needs to lower the count. Closing earlier could let the
  // system give the same descriptor number to another file while a read still uses it.
  idle_.wait(lock, [this] { return inFlight_ == 0; });
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// --- Event and the session's wake-up -----------------------------------------------------------

void Event::Set() {
  {
    std::lock_guard lock(mu_);
    set_ = true;
  }
  cv_.notify_all();
}

bool Event::IsSet() {
  std::lock_guard lock(mu_);
  return set_;
}

// Returns the flag, not whether time ran out: an event set before the call gives true without
// waiting.
bool Event::WaitFor(std::chrono::nanoseconds d) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [this] { return set_; });
}

void session::notifyOutput() {
  {
    std::lock_guard lock(changedMu);
    changed = true;
  }
  changedCv.notify_all();
}

// Takes the notification with it: two notifyOutput calls before one wait give a single true, and
// the next wait blocks until new output. One that arrives before the wait is kept in changed and
// not lost.
bool session::waitChanged(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(changedMu);
  if (!changedCv.wait_until(lock, deadline, [this] { return changed; })) return false;
  changed = false;
  return true;
}

// --- the shell's command and environment -------------------------------------------------------

std::string shellPath(const char* shellVar) {
  // Only an absolute path counts, and it is taken without a look at the disk. Passing null skips
  // this step and goes straight to the account's shell.
  if (shellVar != nullptr && shellVar[0] == '/') return shellVar;
  // Linux has no fixed default shell: the account's login shell, else the system's.
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_shell != nullptr &&
                                                 pw->pw_shell[0] == '/' &&
                                                 ::access(pw->pw_shell, X_OK) == 0) {
    return pw->pw_shell;
  }
  return "/bin/sh";
}

// Single quotes keep the shell from interpreting anything in the path; a quote inside it closes
// the string, adds an escaped quote and reopens it. So /opt/it's/zsh gives exec '/opt/it'\''s/zsh'
// -l. With exec the login shell replaces the one running the script.
std::string loginScript(std::string_view shell) {
  std::string script = "exec '";
  for (char c : shell) {
    if (c == '\'') {
      script += "'\\''";
    } else {
      script += c;
    }
  }
  script += "' -l";
  return script;
}

namespace {

// Names that hold a key to some service: the program's own secrets, what the .env files set,
// and the usual spellings of API keys.
bool secretName(std::string_view name) {
  if (config::IsSecretVariable(name) || config::IsEnvFileVariable(name)) return true;
  // The match is on the end of the name and is case-sensitive: FOO_API_KEY and a bare API_KEY
  // match, while a bare API_TOKEN does not, as that suffix includes the underscore.
  return name.ends_with("API_KEY") || name.ends_with("_API_TOKEN") || name.ends_with("_AUTH_TOKEN");
}

// One entry per name: a later entry replaces the value in the earlier one's place.
class EnvList {
 public:
  void Set(std::string_view entry) {
    const auto eq = entry.find('=');
    const std::string name(entry.substr(0, eq));
    // Setting PATH=a, X=1, PATH=b leaves PATH=b, X=1. Entries are not removed, so the positions in
    // index_ stay right.
    if (auto it = index_.find(name); it != index_.end()) {
      entries_[it->second] = std::string(entry);
      return;
    }
    index_[name] = entries_.size();
    entries_.emplace_back(entry);
  }
  void Set(std::string_view name, std::string_view value) {
    Set(std::string(name) + "=" + std::string(value));
  }
  std::optional<std::string> Get(const std::string& name) const {
    auto it = index_.find(name);
    if (it == index_.end()) return std::nullopt;
    return entries_[it->second].substr(name.size() + 1);
  }
  // Moves the entries out while index_ keeps its old positions, so this has to be the last call on
  // the list.
  std::vector<std::string> Take() { return std::move(entries_); }

 private:
  std::vector<std::string> entries_;
  std::map<std::string, size_t> index_;
};

}  // namespace

// Builds the list in layers, later ones winning: the inherited variables, the terminal's own, then
// the sandbox's. A null box means an unconfined shell, which inherits everything.
std::vector<std::string> shellEnvironment(const std::string& folder, const sandbox::Sandbox* box) {
  EnvList env;
  if (environ != nullptr) {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      // A confined shell runs what the sandbox holds; the desktop's keys stay outside.
      if (box != nullptr && secretName(entry.substr(0, entry.find('=')))) continue;
      env.Set(entry);
    }
  }
  // The spawn changes the directory but not this variable, which would otherwise still name the
  // program's own directory.
  env.Set("PWD", base::IsAbs(folder) ? base::Clean(folder) : base::Abs(folder).value_or(folder));
  env.Set("TERM", "xterm-256color");
  env.Set("COLORTERM", "truecolor");
  env.Set("TERM_PROGRAM", "Lumect");
  if (const std::string home = base::HomeDir(); !home.empty()) {
    env.Set("PATH", base::Join(home, ".local/bin") + ":" + env.Get("PATH").value_or(""));
  }
  if (box != nullptr) {
    for (const auto& [name, value] : box->Environment) env.Set(name, value);
    // Set after the sandbox's variables, so that these three point into its root whatever
    // box->Environment holds.
    env.Set("HOME", box->Root);
    env.Set("ZDOTDIR", box->Root);
    env.Set("HISTFILE", base::Join(box->Root, ".terminal_history"));
  }
  return env.Take();
}

// --- launch ------------------------------------------------------------------------------------

base::Result<Launch> startPTYConfigured(std::shared_ptr<Command> cmd, int columns, int rows,
                                        const std::function<void(const std::string&)>& hook) {
  if (!cmd || cmd->argv.empty()) return base::Failf("terminal: empty command");
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return base::Fail(errnoError(errno, "open /dev/ptmx"));
  // Runs on success too: the returned File owns a duplicate, not this descriptor.
  base::OnExit closeMaster([&master] {
    if (master >= 0) ::close(master);
  });
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    return base::Fail(errnoError(errno, "unlockpt"));
  }
  char nameBuf[128] = {};
  if (::ptsname_r(master, nameBuf, sizeof nameBuf) != 0) {
    return base::Fail(errnoError(errno, "ptsname"));
  }
  const std::string ttyPath = nameBuf;
  // Held open until the child has its own, so the terminal side never hangs up in between.
  int tty = ::open(ttyPath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty < 0) return base::Fail(errnoError(errno, "open " + ttyPath));
  base::OnExit closeTTY([tty] { ::close(tty); });

  if (hook) hook(ttyPath);

  // Set before the spawn, so the shell finds the right size when it first asks.
  winsize ws{};
  ws.ws_row = static_cast<unsigned short>(rows);
  ws.ws_col = static_cast<unsigned short>(columns);
  if (::ioctl(master, TIOCSWINSZ, &ws) != 0) {
    return base::Fail(errnoError(errno, "ioctl TIOCSWINSZ"));
  }

  // A new session whose first opened terminal becomes its controlling one; every signal back at
  // its default and none blocked (we ignore SIGPIPE, the shell must not).
  posix_spawnattr_t attr;
  // The actions run in the order they are added: descriptor 0 must be open before it is copied to
  // 1 and 2, and from 3 up everything is closed.
  posix_spawn_file_actions_t actions;
  ::posix_spawnattr_init(&attr);
  ::posix_spawn_file_actions_init(&actions);
  base::OnExit freeSpawn([&] {
    ::posix_spawnattr_destroy(&attr);
    ::posix_spawn_file_actions_destroy(&actions);
  });
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setflags(&attr,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  ::posix_spawn_file_actions_addopen(&actions, 0, ttyPath.c_str(), O_RDWR, 0);
  ::posix_spawn_file_actions_adddup2(&actions, 0, 1);
  ::posix_spawn_file_actions_adddup2(&actions, 0, 2);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!cmd->dir.empty()) ::posix_spawn_file_actions_addchdir_np(&actions, cmd->dir.c_str());

  // These pointers lead into the strings of cmd, so its argv and env must not change until the
  // spawn returns.
  std::vector<char*> argv;
  for (auto& a : cmd->argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : cmd->env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  // posix_spawn returns the error number itself instead of setting errno. It does not search PATH,
  // so argv[0] must already be a path.
  if (int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data()); rc != 0) {
    return base::Fail(errnoError(rc, "fork/exec " + cmd->argv[0]));
  }
  cmd->pid = pid;

  // The duplicate shares its status flags with master, and O_NONBLOCK on it is what File's read
  // and write loops rely on.
  int dup = ::fcntl(master, F_DUPFD_CLOEXEC, 0);
  int flags = dup >= 0 ? ::fcntl(dup, F_GETFL) : -1;
  if (dup < 0 || flags < 0 || ::fcntl(dup, F_SETFL, flags | O_NONBLOCK) != 0) {
    // Saved first, since close, kill and waitpid may overwrite errno. The shell is already running
    // here and the caller gets no pid on failure, so it is killed and reaped on the spot.
    const int err = errno;
    if (dup >= 0) ::close(dup);
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return base::Fail(errnoError(err, "dup desktop-terminal"));
  }
  return Launch{.file = std::make_shared<File>(dup, std::string(kFileName)), .cmd = std::move(cmd)};
}

base::Status resizePTY(File* file, int columns, int rows) {
  if (file == nullptr) return base::Fail(errnoError(EINVAL, "ioctl TIOCSWINSZ"));
  return file->Resize(columns, rows);
}

base::Result<Launch> startShell(const base::Context& ctx, const std::string& folder, int columns,
                                int rows) {
  return startConfinedShell(ctx, folder, columns, rows, nullptr);
}

base::Result<Launch> startConfinedShell(const base::Context& ctx, const std::string& folder,
                                        int columns, int rows, const sandbox::Sandbox* box) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  std::string shell = shellPath(std::getenv("SHELL"));
  auto cmd = std::make_shared<Command>();
  cmd->dir = folder;
  cmd->env = shellEnvironment(folder, box);

  if (box == nullptr) {
    cmd->argv = {shell, "-l"};
  } else {
    // Checks what the sandbox can read: the user's chosen shell first, then the account's, and
    // last /bin/sh, which is taken without a check.
    if (!box->ShellReadable(shell)) shell = shellPath(nullptr);
    if (!box->ShellReadable(shell)) shell = "/bin/sh";
    auto backend = platform::Confinement();
    platform::ConfinementPolicy policy = box->Policy();
    // The shell keeps the session it was started in, whose controlling terminal is its own
    // pseudo-terminal: it reaches that through its standard streams and /dev/tty. No device of
    // the host's terminals is mounted, so it cannot write to the user's other terminals.
    policy.KeepSession = true;
    auto argv = backend->Argv(policy, {"bash", "-c", loginScript(shell)});
    if (!argv) return base::Fail(std::move(argv.error()));
    cmd->argv = std::move(*argv);
  }
  // A program name without a slash is found on the shell's search path, as exec would.
  if (cmd->argv[0].find('/') == std::string::npos) {
    std::optional<std::string> pathVar;
    // Uses the PATH built for the shell, not this program's. With no PATH entry, pathVar stays
    // empty and LookPathIn is told so.
    for (const auto& e : cmd->env) {
      if (e.starts_with("PATH=")) pathVar = e.substr(5);
    }
    auto found = base::LookPathIn(cmd->argv[0], pathVar);
    if (!found) return base::Fail(std::move(found.error()));
    cmd->argv[0] = *found;
  }
  auto launched = startPTYConfigured(cmd, columns, rows);
  if (!launched) return launched;
  if (ctx.IsDone()) {
    // Cancelled while it started (a shutdown): it must not outlive the call.
    auto s = std::make_shared<session>();
    s->file = launched->file;
    s->cmd = launched->cmd;
    // stopShell waits for the done event, which waitShell sets. Without this thread both of its
    // waits would run out, 1.5 seconds in all, and the child would stay unreaped.
    std::thread waiter([s] { waitShell(*s); });
    stopShell(*s);
    waiter.join();
    return base::Fail(ctx.Err().value_or(base::CanceledError()));
  }
  return launched;
}

// --- the process -------------------------------------------------------------------------------

void waitShell(session& s) {
  auto delay = std::chrono::milliseconds(10);
  for (;;) {
    {
      std::lock_guard lock(s.processMu);
      int status = 0;
      pid_t r = ::waitpid(s.cmd->pid, &status, WNOHANG);
      // An error other than EINTR, such as no such child, also ends the loop, as there is nothing
      // left to wait for.
      if (r == s.cmd->pid || (r < 0 && errno != EINTR)) {
        s.reaped = true;
        break;
      }
    }
    std::this_thread::sleep_for(delay);
    delay = std::min(delay * 2, std::chrono::milliseconds(200));
  }
  s.done.Set();
}

void signalShell(session& s, int sig) {
  // Holding processMu across the check and the kills means the pid cannot be reaped, and its
  // number given to another process, in between.
  std::lock_guard lock(s.processMu);
  if (s.reaped || !s.cmd || s.cmd->pid <= 0) return;
  if (s.file) {
    // The guard matters because of the minus sign: -1 would turn into process 1, and 0 would mean
    // this program's own group. When the shell itself is in the foreground, its group gets the
    // signal twice.
    if (pid_t pgrp = s.file->ForegroundGroup(); pgrp > 0) ::kill(-pgrp, sig);
  }
  ::kill(-s.cmd->pid, sig);
}

// Gives the shell 500 ms to leave after SIGHUP, then kills it and waits up to one second more. The
// file is closed last because signalShell asks it for the foreground group; closing it also ends a
// pending Read or Write.
void stopShell(session& s) {
  signalShell(s, SIGHUP);
  if (!s.done.WaitFor(std::chrono::milliseconds(500))) {
    signalShell(s, SIGKILL);
    (void)s.done.WaitFor(std::chrono::seconds(1));
  }
  if (s.file) s.file->Close();
}

}  // namespace lumect::terminal
