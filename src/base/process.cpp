#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <unordered_map>

extern char** environ;

namespace lumect::base {

namespace {

constexpr std::string_view kDefaultPath = "/bin:/usr/bin";

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

Error NotFoundInPath(std::string_view name) {
  return Error(fmt::format("exec: \"{}\": executable file not found in $PATH", name),
               ErrorKind::NotFound);
}

// Our descriptors that the child gets as 0, 1 and 2 must not themselves be 0, 1 or 2, or one
// dup2 could overwrite another's source (and dup2 onto itself would keep close-on-exec).
Result<int> AboveStdio(int fd) {
  if (fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int err = errno;
  ::close(fd);
  if (moved < 0) return Fail(Error::FromErrno(err, "dup"));
  return moved;
}

// Descriptors opened for one start; closed when the start is over (the child has its copies).
struct FdSet {
  std::vector<int> fds;
  ~FdSet() {
    for (int fd : fds) ::close(fd);
  }
  int Keep(int fd) {
    fds.push_back(fd);
    return fd;
  }
};

std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace

void IgnoreSigpipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

bool ProcessAlive(int64_t pid) {
  if (pid <= 0 || pid > INT32_MAX) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

Result<std::string> LookPathIn(std::string_view name, const std::optional<std::string>& pathVar) {
  if (name.empty()) return Fail(NotFoundInPath(name));
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (IsExecutableFile(path)) return path;
    struct stat st;
    int err = ::stat(path.c_str(), &st) != 0 ? errno : (S_ISREG(st.st_mode) ? EACCES : EISDIR);
    return Fail(Wrapf(Error::FromErrno(err, "stat", path), "exec: \"{}\"", name));
  }
  std::string_view list = pathVar ? std::string_view(*pathVar) : kDefaultPath;
  while (true) {
    size_t colon = list.find(':');
    std::string_view dir = list.substr(0, colon);
    // Relative entries (the empty one is the current folder) would make the result depend on
    // where we happen to be.
    if (!dir.empty() && dir[0] == '/') {
      std::string path(dir);
      if (path.back() != '/') path += '/';
      path += name;
      if (IsExecutableFile(path)) return path;
    }
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return Fail(NotFoundInPath(name));
}

Result<std::string> LookPath(std::string_view name) {
  const char* path = ::getenv("PATH");
  return LookPathIn(name, path ? std::optional<std::string>(path) : std::nullopt);
}

std::vector<std::string> ChildEnvironment(const Command& cmd) {
  // Entries keep their first place; a removed one is nullopt until set again.
  std::vector<std::optional<std::string>> entries;
  std::unordered_map<std::string, size_t> index;
  auto set = [&](std::string_view name, std::optional<std::string> entry) {
    auto [it, fresh] = index.try_emplace(std::string(name), entries.size());
    if (fresh) {
      entries.push_back(std::move(entry));
    } else {
      entries[it->second] = std::move(entry);
    }
  };
  if (!cmd.emptyEnv && environ != nullptr) {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      size_t eq = entry.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      set(entry.substr(0, eq), std::string(entry));
    }
  }
  for (const EnvEdit& edit : cmd.env) {
    if (edit.name.empty() || edit.name.find('=') != std::string::npos) continue;
    if (edit.value) {
      set(edit.name, edit.name + "=" + *edit.value);
    } else if (index.contains(edit.name)) {
      set(edit.name, std::nullopt);
    }
  }
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (auto& e : entries) {
    if (e) out.push_back(std::move(*e));
  }
  return out;
}

std::string ExitStatus::Text() const {
  if (signal != 0) {
    const char* name = ::strsignal(signal);
    return fmt::format("signal: {}", name ? LowerFirst(name) : std::to_string(signal));
  }
  return fmt::format("exit status {}", code);
}

// ---- PipeEnd ----

PipeEnd& PipeEnd::operator=(PipeEnd&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.Release();
  }
  return *this;
}

void PipeEnd::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Result<size_t> PipeEnd::Read(std::span<char> buf) {
  if (fd_ < 0) return Fail(Error("read: pipe closed", ErrorKind::Closed));
  while (true) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(Error::FromErrno(errno, "read"));
  }
}

Result<std::string> PipeEnd::ReadAll(size_t maxBytes) {
  std::string data;
  char buf[16384];
  while (true) {
    auto n = Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return data;
    if (data.size() + *n > maxBytes) {
      return Fail(Error(fmt::format("read: more than {} bytes", maxBytes), ErrorKind::TooLarge));
    }
    data.append(buf, *n);
  }
}

Status PipeEnd::Write(std::string_view data) {
  if (fd_ < 0) return Fail(Error("write: pipe closed", ErrorKind::Closed));
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "write"));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// ---- Process ----

struct Process::State {
  std::mutex waitMu;  // one Wait at a time, so none can wait on a pid another has reaped
  std::mutex mu;
  pid_t pid = -1;
  bool ownGroup = false;
  bool reaped = false;           // guarded by mu; no signal is sent once set
  bool killedByContext = false;  // guarded by mu
  ExitStatus status;             // guarded by mu, valid once reaped

  // Sends sig to the child or its group if it has not been reaped yet.
  Status Send(int sig, bool group) {
    std::lock_guard lock(mu);
    if (reaped) return Fail(Error("process already finished", ErrorKind::NotFound));
    if (::kill(group ? -pid : pid, sig) != 0) return Fail(Error::FromErrno(errno, "kill"));
    return Ok();
  }
};

Process::Process(Process&&) noexcept = default;

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    Finish();
    state_ = std::move(other.state_);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    watch_ = std::move(other.watch_);
  }
  return *this;
}

Process::~Process() {
  Finish();
}

void Process::Finish() {
  if (!state_) return;
  bool reaped;
  {
    std::lock_guard lock(state_->mu);
    reaped = state_->reaped;
  }
  if (!reaped) {
    (void)Kill();
    (void)Wait();
  }
  watch_.reset();
  state_.reset();
}

pid_t Process::Pid() const {
  return state_ ? state_->pid : -1;
}

pid_t Process::Pgid() const {
  return state_ && state_->ownGroup ? state_->pid : 0;
}

Status Process::Signal(int sig) {
  if (!state_) return Fail(Error("process not started", ErrorKind::Invalid));
  return state_->Send(sig, false);
}

Status Process::SignalGroup(int sig) {
  if (!state_) return Fail(Error("process not started", ErrorKind::Invalid));
  if (!state_->ownGroup) {
    return Fail(Error("process does not lead its own process group", ErrorKind::Invalid));
  }
  return state_->Send(sig, true);
}

Status Process::Kill() {
  if (!state_) return Fail(Error("process not started", ErrorKind::Invalid));
  return state_->Send(SIGKILL, state_->ownGroup);
}

bool Process::KilledByContext() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  return state_->killedByContext;
}

Result<ExitStatus> Process::Wait() {
  if (!state_) return Fail(Error("process not started", ErrorKind::Invalid));
  std::lock_guard waitLock(state_->waitMu);
  {
    std::lock_guard lock(state_->mu);
    if (state_->reaped) return state_->status;
  }
  // Wait for the end without reaping: the zombie keeps the pid (and group id) taken, so a
  // signal sent meanwhile cannot reach a stranger. The reap itself happens under the lock.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno == EINTR) continue;
    return Fail(Error::FromErrno(errno, "wait"));
  }
  ExitStatus status;
  {
    std::lock_guard lock(state_->mu);
    int raw = 0;
    pid_t got;
    do {
      got = ::waitpid(state_->pid, &raw, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return Fail(Error::FromErrno(errno, "wait"));
    if (WIFEXITED(raw)) {
      state_->status = {.code = WEXITSTATUS(raw), .signal = 0};
    } else if (WIFSIGNALED(raw)) {
      state_->status = {.code = -1, .signal = WTERMSIG(raw)};
    }
    state_->reaped = true;
    status = state_->status;
  }
  // The watcher has nothing left to kill; drop it outside the lock, which it takes.
  watch_.reset();
  return status;
}

Result<Process> Process::Start(const Context& ctx, Command cmd) {
  if (cmd.argv.empty()) return Fail(Error("exec: no command", ErrorKind::Invalid));
  if (auto err = ctx.Err()) return Fail(*err);
  if (cmd.stdIn.kind == Stdio::Kind::SameAsStdout) {
    return Fail(Error("exec: stdin cannot be the same as stdout", ErrorKind::Invalid));
  }
  if (cmd.stdOut.kind == Stdio::Kind::SameAsStdout) {
    return Fail(Error("exec: stdout cannot be the same as itself", ErrorKind::Invalid));
  }

  // Our writes to a child's input must fail with an error when the child has gone, not end the
  // program: whoever hands a child a pipe gets that, without having to remember it.
  if (cmd.stdIn.kind == Stdio::Kind::Pipe) {
    static std::once_flag sigpipeOnce;
    std::call_once(sigpipeOnce, IgnoreSigpipe);
  }

  std::vector<std::string> env = ChildEnvironment(cmd);

  // The program: found in the child's PATH, so an edited PATH counts.
  std::string program = cmd.argv[0];
  if (program.find('/') == std::string::npos) {
    std::optional<std::string> pathVar;
    for (const std::string& e : env) {
      if (e.starts_with("PATH=")) pathVar = e.substr(5);
    }
    auto found = LookPathIn(program, pathVar);
    if (!found) return Fail(found.error());
    program = std::move(*found);
  }

  // The folder is checked here so that a bad one is told apart from a bad program: the spawn
  // reports both as the same errno.
  if (!cmd.dir.empty()) {
    struct stat st;
    if (::stat(cmd.dir.c_str(), &st) != 0) return Fail(Error::FromErrno(errno, "chdir", cmd.dir));
    if (!S_ISDIR(st.st_mode)) return Fail(Error::FromErrno(ENOTDIR, "chdir", cmd.dir));
  }

  FdSet childEnds;  // closed in the parent once the child has its copies
  Process proc;
  // Returns the descriptor the child gets as target, or -1 for "leave it as it is".
  auto prepare = [&](const Stdio& s, int target, PipeEnd& parentEnd) -> Result<int> {
    switch (s.kind) {
      case Stdio::Kind::Inherit:
        return -1;
      case Stdio::Kind::Null: {
        int fd = ::open("/dev/null", (target == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
        if (fd < 0) return Fail(Error::FromErrno(errno, "open", "/dev/null"));
        auto moved = AboveStdio(fd);
        if (!moved) return Fail(moved.error());
        return childEnds.Keep(*moved);
      }
      case Stdio::Kind::File: {
        int flags = O_CLOEXEC;
        if (target == 0) {
          flags |= O_RDONLY;
        } else {
          flags |= O_WRONLY | O_CREAT | (s.append ? O_APPEND : O_TRUNC);
        }
        int fd = ::open(s.path.c_str(), flags, s.mode);
        if (fd < 0) return Fail(Error::FromErrno(errno, "open", s.path));
        auto moved = AboveStdio(fd);
        if (!moved) return Fail(moved.error());
        return childEnds.Keep(*moved);
      }
      case Stdio::Kind::Fd: {
        if (s.fd < 0) return Fail(Error("exec: invalid descriptor", ErrorKind::Invalid));
        int fd = ::fcntl(s.fd, F_DUPFD_CLOEXEC, 3);
        if (fd < 0) return Fail(Error::FromErrno(errno, "dup"));
        return childEnds.Keep(fd);
      }
      case Stdio::Kind::Pipe: {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return Fail(Error::FromErrno(errno, "pipe"));
        auto r = AboveStdio(p[0]);
        if (!r) {
          ::close(p[1]);
          return Fail(r.error());
        }
        auto w = AboveStdio(p[1]);
        if (!w) {
          ::close(*r);
          return Fail(w.error());
        }
        int childFd = target == 0 ? *r : *w;
        parentEnd = PipeEnd(target == 0 ? *w : *r);
        return childEnds.Keep(childFd);
      }
      case Stdio::Kind::SameAsStdout:
        break;
    }
    return Fail(Error("exec: bad stream choice", ErrorKind::Invalid));
  };

  int childFds[3];
  auto in = prepare(cmd.stdIn, 0, proc.stdin_);
  if (!in) return Fail(in.error());
  childFds[0] = *in;
  auto out = prepare(cmd.stdOut, 1, proc.stdout_);
  if (!out) return Fail(out.error());
  childFds[1] = *out;
  if (cmd.stdErr.kind == Stdio::Kind::SameAsStdout) {
    childFds[2] = childFds[1] >= 0 ? childFds[1] : -2;  // -2: dup our own 1 onto 2
  } else {
    auto err = prepare(cmd.stdErr, 2, proc.stderr_);
    if (!err) return Fail(err.error());
    childFds[2] = *err;
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  struct Cleanup {
    posix_spawn_file_actions_t* a;
    posix_spawnattr_t* t;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(a);
      posix_spawnattr_destroy(t);
    }
  } cleanup{&actions, &attr};

  for (int target = 0; target < 3; ++target) {
    if (childFds[target] >= 0) {
      posix_spawn_file_actions_adddup2(&actions, childFds[target], target);
    } else if (childFds[target] == -2) {
      posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
  }
  // Ours are all close-on-exec, but descriptors we inherited without the flag would leak on.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, cmd.dir.c_str());

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // We ignore SIGPIPE; the child must not inherit that. The mask of the starting thread must not
  // carry over either.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  if (cmd.newProcessGroup) {
    // The group is set in the child before the exec, and posix_spawn returns only after the
    // exec, so there is no window in which a signal to the group would miss the child.
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> argv;
  argv.reserve(cmd.argv.size() + 1);
  for (std::string& a : cmd.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  if (rc != 0) return Fail(Error::FromErrno(rc, "exec", program));

  proc.state_ = std::make_shared<State>();
  proc.state_->pid = pid;
  proc.state_->ownGroup = cmd.newProcessGroup;

  std::shared_ptr<State> state = proc.state_;
  proc.watch_.emplace(ctx.OnCancel([state] {
    std::lock_guard lock(state->mu);
    if (state->reaped) return;
    if (::kill(state->ownGroup ? -state->pid : state->pid, SIGKILL) == 0) {
      state->killedByContext = true;
    }
  }));
  return proc;
}

// ---- capture ----

namespace {

// Wakes a poll when the context ends.
class Waker {
 public:
  Waker() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Waker() {
    if (fd_ >= 0) ::close(fd_);
  }
  int Fd() const { return fd_; }
  void Wake() const {
    uint64_t one = 1;
    ssize_t n = ::write(fd_, &one, sizeof one);
    (void)n;
  }

 private:
  int fd_;
};

Result<ProcessOutput> Capture(const Context& ctx, Command cmd, const CaptureOptions& options,
                              bool combined) {
  cmd.stdOut = Stdio::Pipe();
  cmd.stdErr = combined ? Stdio::SameAsStdout() : Stdio::Pipe();
  if (options.input) cmd.stdIn = Stdio::Pipe();

  Waker waker;
  if (waker.Fd() < 0) return Fail(Error::FromErrno(errno, "eventfd"));

  auto started = Process::Start(ctx, std::move(cmd));
  if (!started) return Fail(started.error());
  Process& proc = *started;
  ProcessOutput result;

  std::optional<CancelRegistration> wake;
  wake.emplace(ctx.OnCancel([&waker] { waker.Wake(); }));

  PipeEnd in = std::move(proc.Stdin());
  PipeEnd out = std::move(proc.Stdout());
  PipeEnd err = std::move(proc.Stderr());
  std::string_view pending = options.input ? std::string_view(*options.input) : std::string_view{};
  if (in.Valid()) {
    ::fcntl(in.Fd(), F_SETFL, ::fcntl(in.Fd(), F_GETFL) | O_NONBLOCK);
    if (pending.empty()) in.Close();
  }

  bool stopped = false;
  char buf[16384];
  auto drain = [&](PipeEnd& p, std::string& into) -> Status {
    auto n = p.Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) {
      p.Close();
      return Ok();
    }
    size_t room = options.maxBytes > into.size() ? options.maxBytes - into.size() : 0;
    if (*n > room) result.truncated = true;
    into.append(buf, std::min(*n, room));
    return Ok();
  };

  while (out.Valid() || err.Valid()) {
    pollfd fds[4];
    int count = 0;
    int outAt = -1, errAt = -1, inAt = -1;
    fds[count] = {.fd = waker.Fd(), .events = POLLIN, .revents = 0};
    ++count;
    if (out.Valid()) {
      outAt = count;
      fds[count++] = {.fd = out.Fd(), .events = POLLIN, .revents = 0};
    }
    if (err.Valid()) {
      errAt = count;
      fds[count++] = {.fd = err.Fd(), .events = POLLIN, .revents = 0};
    }
    if (in.Valid()) {
      inAt = count;
      fds[count++] = {.fd = in.Fd(), .events = POLLOUT, .revents = 0};
    }
    int n = ::poll(fds, static_cast<nfds_t>(count), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "poll"));
    }
    if (fds[0].revents != 0) {
      // The context ended: the child has been killed; whatever still holds the pipes open is not
      // ours to wait for. What is already buffered is kept, as far as a few reads go (a
      // survivor may keep writing).
      stopped = true;
      for (PipeEnd* p : {&out, &err}) {
        if (!p->Valid()) continue;
        ::fcntl(p->Fd(), F_SETFL, ::fcntl(p->Fd(), F_GETFL) | O_NONBLOCK);
        std::string& into = p == &out ? result.stdOut : result.stdErr;
        for (int i = 0; i < 16 && p->Valid(); ++i) {
          if (auto st = drain(*p, into); !st) break;  // EAGAIN: nothing more buffered
        }
      }
      break;
    }
    if (outAt >= 0 && fds[outAt].revents != 0) {
      if (auto st = drain(out, result.stdOut); !st) return Fail(st.error());
    }
    if (errAt >= 0 && fds[errAt].revents != 0) {
      if (auto st = drain(err, result.stdErr); !st) return Fail(st.error());
    }
    if (inAt >= 0 && fds[inAt].revents != 0) {
      ssize_t w = ::write(in.Fd(), pending.data(), pending.size());
      if (w > 0) {
        pending.remove_prefix(static_cast<size_t>(w));
        if (pending.empty()) in.Close();
      } else if (w < 0 && errno != EINTR && errno != EAGAIN) {
        // The child stopped reading (EPIPE) or cannot: it simply does not get the rest.
        in.Close();
      }
    }
  }
  // The context's kill runs before its wake-up: when it took a straggler that held the pipes,
  // their end can be seen before the wake-up is. Such an end is the context's too.
  const bool killedBeforeTheEnd = proc.KilledByContext();
  in.Close();
  out.Close();
  err.Close();
  wake.reset();

  auto status = proc.Wait();
  if (!status) return Fail(status.error());
  result.status = *status;
  // A child that ended by itself just before the context did is not counted as interrupted.
  if (stopped || killedBeforeTheEnd ||
      (proc.KilledByContext() && result.status.signal == SIGKILL)) {
    result.interrupted = ctx.Err();
  }
  return result;
}

}  // namespace

Status ProcessOutput::Check() const {
  if (interrupted) return Fail(*interrupted);
  if (!status.Success()) return Fail(Error(status.Text()));
  return Ok();
}

Result<ProcessOutput> Output(const Context& ctx, Command cmd, const CaptureOptions& options) {
  return Capture(ctx, std::move(cmd), options, false);
}

Result<ProcessOutput> CombinedOutput(const Context& ctx, Command cmd,
                                     const CaptureOptions& options) {
  return Capture(ctx, std::move(cmd), options, true);
}

}  // namespace lumect::base
