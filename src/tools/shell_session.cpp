/*
 * Starts persistent bash shells, frames the commands sent to them and stops them again.
 * StartShellSession picks the argv and environment, launches bash with piped input and output, and
 * hands pipes and process to a ShellSession. ShellScript wraps a command so that its output lands
 * in files and its status follows a marker line, which ReadUntilMarker looks for through a
 * ShellLineReader. The files are read back up to a bound, while an OutputSizeGuard can stop a
 * command that writes too much. Ending a session signals the whole process group first and reaps
 * the leader last, because the group id is relied on until then.
 */
#include "tools/shell_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "base/path.h"
#include "base/process_threads.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "config/secrets.h"
#include "tools/shell_memory.h"

extern char** environ;

namespace lumect::tools {
namespace {

// bwrap's --die-with-parent ties the sandbox to the thread that started it (the kernel's
// parent-death signal follows a thread, not the process): a confined shell started by the
// start-up's or a turn's thread would die as soon as that thread ends. Confined shells are
// therefore started by one thread that lives until the program stops its threads.
class ConfinedLauncher {
 public:
  static ConfinedLauncher& Get() {
    static ConfinedLauncher* launcher = [] {
      auto* l = new ConfinedLauncher();  // never destroyed: shells may live to the very end
      base::OnStopProcessThreads([l] { l->Stop(); });
      return l;
    }();
    return *launcher;
  }

  // Queues the launch and blocks until the launcher thread has run it, so the caller gets the
  // result a direct start would give. Calling it from inside a job would hang, as the one thread
  // would wait for itself.
  base::Result<base::Process> Start(base::Command cmd) {
    // std::function needs a copyable callable and a packaged_task can only be moved, so the task
    // sits behind a shared_ptr that the queued lambda copies.
    auto task = std::make_shared<std::packaged_task<base::Result<base::Process>()>>(
        [cmd = std::move(cmd)]() mutable {
          return base::Process::Start(base::Context::Background(), std::move(cmd));
        });
    auto started = task->get_future();
    {
      std::lock_guard lock(mu_);
      if (!running_) {
        // A joinable thread with running_ false was made while Stop still had stopping_ set: it
        // ran its jobs and left. Joining under mu_ cannot deadlock, because the loop clears
        // running_ under mu_ and does not lock it again.
        if (thread_.joinable()) thread_.join();  // it has left its loop
        thread_ = std::thread([this] { Loop(); });
        running_ = true;
      }
      jobs_.push_back([task] { (*task)(); });
    }
    cv_.notify_all();
    return started.get();
  }

 private:
  void Loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        // Waking with an empty queue means stopping_ is set. Jobs still queued are run before the
        // loop leaves, so no caller of Start is left waiting on its future.
        if (jobs_.empty()) {
          running_ = false;
          return;
        }
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // Runs without mu_, so other callers can queue their launches meanwhile.
      job();
    }
  }

  void Stop() {
    std::thread t;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      // Moved out so that the join below happens without mu_, which the loop needs in order to
      // finish.
      t = std::move(thread_);
    }
    cv_.notify_all();
    if (t.joinable()) t.join();
    std::lock_guard lock(mu_);
    // Cleared once the old thread is gone, so that a thread made by a later Start waits for jobs
    // again instead of leaving after its first ones.
    stopping_ = false;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::thread thread_;
  bool running_ = false;
  bool stopping_ = false;
};

}  // namespace

std::vector<std::string> EnvironmentWithoutSecrets() {
  std::vector<std::string> out;
  if (environ != nullptr) {
    for (char** e = environ; *e != nullptr; ++e) {
      // lumect's own keys stay with lumect: a command of the model could send them anywhere.
      std::string_view entry(*e);
      // An entry without '=' makes find return npos, and the whole entry is then checked as the
      // name.
      if (config::IsSecretVariable(entry.substr(0, entry.find('=')))) continue;
      out.emplace_back(entry);
    }
  }
  return out;
}

std::vector<std::string> ShellEnvironment(const Environment& env) {
  std::vector<std::string> out = EnvironmentWithoutSecrets();
  // An environment of another type gives null here and gets neither sandbox variables nor a HOME
  // of its own.
  const auto* local = dynamic_cast<const LocalEnvironment*>(&env);
  const sandbox::Sandbox* box = local != nullptr ? local->Sandbox.get() : nullptr;
  if (box != nullptr) {
    for (const auto& [name, value] : box->Environment) out.push_back(name + "=" + value);
  }
  // Added after the inherited and the sandbox's entries, so that a PAGER=less from either gives
  // way to PAGER=cat.
  for (const char* fixed : {"GIT_EDITOR=true", "EDITOR=true", "VISUAL=true", "GIT_PAGER=cat",
                            "PAGER=cat", "TERM=dumb"}) {
    out.emplace_back(fixed);
  }
  if (box != nullptr) out.push_back("HOME=" + box->Root);
  return out;
}

platform::ConfinementPolicy ShellConfinementPolicy(const LocalEnvironment& env,
                                                   std::string_view folder,
                                                   std::string_view outputDir,
                                                   const platform::ConfinementBackend& backend) {
  // The same list, once extended by link targets, goes into both the read and the write paths:
  // each allowed path is writable too.
  std::vector<std::string> own = {base::Clean(folder)};
  for (const auto& raw : env.AllowedPaths) {
    std::string p = ExpandTilde(raw);
    if (!base::IsAbs(p)) p = base::Join(env.WorkingDir(), p);
    own.push_back(base::Clean(p));
  }
  // A folder reached through a symbolic link is only usable when its target is mounted too.
  std::vector<std::string> withTargets;
  for (const auto& p : own) {
    withTargets.push_back(p);
    if (!base::IsAbs(p)) continue;
    // Both names are kept: if /home/u/link leads to /data/p, the shell can use the path it was
    // given and the place it leads to. A path that cannot be resolved stays in the list as
    // written.
    if (auto resolved = ResolveExistingPart(p); resolved && *resolved != p) {
      withTargets.push_back(*resolved);
    }
  }

  platform::ConfinementPolicy policy;
  std::vector<std::string> reads = backend.SystemReadPaths();
  reads.insert(reads.end(), withTargets.begin(), withTargets.end());
  policy.ReadPaths = sandbox::UniqueCleanPaths(reads);
  std::vector<std::string> writes = backend.SystemWritePaths();
  writes.insert(writes.end(), withTargets.begin(), withTargets.end());
  // The command's output files: the shell must see the very folder we read them from.
  if (!outputDir.empty()) writes.emplace_back(outputDir);
  policy.WritePaths = sandbox::UniqueCleanPaths(writes);
  return policy;
}

bool ShellConfined(const LocalEnvironment& env) {
  return env.Sandbox || env.ShellSandbox;
}

base::Result<std::vector<std::string>> PersistentShellCommand(const LocalEnvironment& env,
                                                              std::string_view folder,
                                                              std::string_view outputDir) {
  // The sandbox folder takes precedence when both kinds of confinement are set.
  if (env.Sandbox) {
    std::vector<std::string> extra;
    if (!outputDir.empty()) extra.emplace_back(outputDir);
    // The exec replaces the outer bash with one that reads no start-up files, so no extra shell
    // stays between the session and its bash.
    return env.Sandbox->CommandArgv({"bash", "-c", "exec bash --noprofile --norc"}, extra);
  }
  if (env.ShellSandbox) {
    auto backend = platform::Confinement();
    // An empty reason means the backend can be used. Otherwise this is an error and does not fall
    // through to the plain bash below, which would run unconfined.
    if (std::string why = backend->UnavailableReason(); !why.empty()) {
      return base::Failf("sandbox_shell is enabled but {} is unavailable: {}", backend->Name(),
                         why);
    }
    return backend->Argv(ShellConfinementPolicy(env, folder, outputDir, *backend),
                         {"bash", "--noprofile", "--norc"});
  }
  return std::vector<std::string>{"bash", "--noprofile", "--norc"};
}

// The braces run the command in the session's own shell, so its cd, variables and functions last,
// which a subshell would lose. Input comes from /dev/null because the shell reads its script from
// stdin and the command would otherwise swallow the lines that follow. The status is saved at
// once, since pwd would overwrite $?. The marker goes into a single-quoted printf format, so it
// must hold no quote, percent sign or backslash.
std::string ShellScript(std::string_view commandLine, const std::optional<std::string>& folder,
                        std::string_view outPath, std::string_view errPath,
                        std::string_view pwdPath, std::string_view marker) {
  // The command runs only if the cd worked; otherwise builtin false makes the reported status 1.
  // The line breaks around the command keep a trailing comment in it from hiding the closing fi or
  // brace.
  std::string text = folder ? fmt::format("if builtin cd -- {}; then\n{}\nelse\nbuiltin false\nfi",
                                          base::ShellQuote(*folder), commandLine)
                            : std::string(commandLine);
  // The files were just made empty for this command: appending gives what truncating would,
  // without the file system's truncate work (milliseconds per command on ext4).
  return fmt::format(
      "{{\n{}\n}} </dev/null >>{} 2>>{}\n__lumect_status=$?\nbuiltin pwd >>{}\n"
      "builtin printf '{} %s\\n' \"$__lumect_status\"\n",
      text, base::ShellQuote(outPath), base::ShellQuote(errPath), base::ShellQuote(pwdPath),
      marker);
}

std::string CutShellOutput(std::string text, size_t maxBytes, bool cut) {
  if (text.size() <= maxBytes && !cut) return text;
  std::string out(base::TruncateUTF8(text, maxBytes));
  // The note gives the size really kept, which can be a few bytes under maxBytes when that limit
  // falls inside a character.
  out += fmt::format("\n[... output cut after {} bytes ...]", out.size());
  return out;
}

base::Result<std::string> ReadShellOutputFile(const std::string& path, size_t maxBytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open", path));
  auto out = ReadShellOutput(fd, path, maxBytes);
  ::close(fd);
  return out;
}

base::Result<std::string> ReadShellOutput(int fd, const std::string& path, size_t maxBytes) {
  std::string data;
  bool more = false;
  char chunk[16384];
  for (;;) {
    // pread takes its offset from what was gathered so far, so reading starts at byte 0 wherever
    // the descriptor's own position is, and leaves that position alone.
    ssize_t n = ::pread(fd, chunk, sizeof chunk, static_cast<off_t>(data.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error::FromErrno(errno, "read", path));
    }
    if (n == 0) break;
    // With maxBytes 20000 a first full chunk of 16384 leaves room for 3616. A file of exactly
    // maxBytes ends with a read of 0 and gets no note; one byte more sets the flag.
    size_t room = maxBytes - data.size();
    if (static_cast<size_t>(n) > room) {
      data.append(chunk, room);
      more = true;
      break;
    }
    data.append(chunk, static_cast<size_t>(n));
  }
  return CutShellOutput(std::move(data), maxBytes, more);
}

base::Result<std::unique_ptr<OutputSizeGuard>> OutputSizeGuard::Start(
    const std::vector<std::string>& paths, std::uint64_t limit, std::function<void()> stop) {
  std::unique_ptr<OutputSizeGuard> guard(new OutputSizeGuard());
  guard->limit_ = limit;
  guard->stop_ = std::move(stop);
  guard->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Returning early is fine from here on: the guard's destructor closes what was opened, and no
  // thread exists yet.
  if (guard->wake_ < 0) return base::Fail(base::Error::FromErrno(errno, "eventfd"));
  // Without inotify (the per-user limit of instances reached, say) the sizes are polled.
  guard->inotify_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  for (const auto& path : paths) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open", path));
    guard->files_.push_back(fd);
    // One failed watch turns inotify off for all files. Otherwise poll would wait without a
    // timeout while that file grew unseen.
    if (guard->inotify_ >= 0 && ::inotify_add_watch(guard->inotify_, path.c_str(), IN_MODIFY) < 0) {
      ::close(guard->inotify_);
      guard->inotify_ = -1;
    }
  }
  // Started last, when the fields it reads are set. The raw pointer stays valid because the
  // destructor joins the thread before the guard goes away.
  guard->task_ = std::thread([g = guard.get()] { g->Watch(); });
  return guard;
}

void OutputSizeGuard::Watch() {
  constexpr int kPollMillis = 20;
  for (;;) {
    // Sizes are checked before each wait. The watches already exist by then, so a write between
    // this check and the poll leaves an event queued and poll returns at once.
    for (int fd : files_) {
      struct stat st {};
      if (::fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) <= limit_) continue;
      // Called before the error is sent, so whoever receives the error knows that stop has
      // returned. It runs on this thread and must not call Stop on the guard, which would join the
      // thread with itself.
      stop_();
      // A limit of 67108864 reads "64 MiB"; one of 1000 is no whole number of MiB and reads "1000
      // bytes".
      std::string limit = limit_ % (1u << 20) == 0 ? fmt::format("{} MiB", limit_ >> 20)
                                                   : fmt::format("{} bytes", limit_);
      errors_.TrySend(base::Errorf(
          "output limit exceeded: the command wrote more than {} and was stopped", limit));
      return;
    }
    pollfd fds[2] = {{wake_, POLLIN, 0}, {inotify_, POLLIN, 0}};
    int r = ::poll(fds, inotify_ >= 0 ? 2 : 1, inotify_ >= 0 ? -1 : kPollMillis);
    if (r < 0 && errno != EINTR) return;
    if ((fds[0].revents & POLLIN) != 0) return;
    if (inotify_ >= 0 && (fds[1].revents & POLLIN) != 0) {
      // The events only say that something grew; the sizes are looked at above.
      alignas(inotify_event) char buf[4096];
      // The descriptor does not block, so this ends once the queue is empty. Events left behind
      // would make the next poll return at once.
      while (::read(inotify_, buf, sizeof buf) > 0) {
      }
    }
  }
}

void OutputSizeGuard::Stop() {
  // A second caller arriving during the first call waits here until the thread is joined, so the
  // watch is over for both when they return.
  std::call_once(stopOnce_, [this] {
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    if (task_.joinable()) task_.join();
  });
}

OutputSizeGuard::~OutputSizeGuard() {
  // The thread must be gone before its descriptors are closed below, or it could poll a number
  // that has since been given to another file.
  if (task_.joinable()) Stop();
  for (int fd : files_) ::close(fd);
  if (inotify_ >= 0) ::close(inotify_);
  if (wake_ >= 0) ::close(wake_);
}

void TerminateProcessGroup(base::Process& process) {
  // Without a group id only the single process can be killed.
  pid_t pgid = process.Pgid();
  if (pgid <= 0) {
    (void)process.Kill();
    return;
  }
  if (!process.SignalGroup(SIGTERM)) return;  // never started or already reaped
  using namespace std::chrono_literals;
  // The leader stays a zombie until it is reaped, so "anything left" is asked of /proc, where
  // zombies can be told apart, rather than with signal 0. Asked after 1, 2, 4 … ms (about 100 ms
  // in all): a shell that obeys is gone within a millisecond or two, and the agent's close
  // should not wait longer than it does.
  auto deadline = std::chrono::steady_clock::now() + 100ms;
  // The pauses are 1, 2, 4, 8, 16 and then 20 ms, so the checks fall at about 1, 3, 7, 15, 31, 51,
  // 71, 91 and 111 ms; the last is past the deadline and leads to SIGKILL.
  for (auto pause = 1ms;; pause = std::min(pause * 2, std::chrono::milliseconds(20))) {
    std::this_thread::sleep_for(pause);
    if (!ProcessGroupRunning(pgid)) return;
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  (void)process.SignalGroup(SIGKILL);
  // SIGKILL is delivered asynchronously; make sure nothing of the group is left running when
  // the caller goes on (bounded, for a process stuck in the kernel).
  for (int i = 0; i < 100 && ProcessGroupRunning(pgid); ++i) std::this_thread::sleep_for(10ms);
}

// If no eventfd can be had, wake_ is -1: reading still works, but Abort does nothing.
ShellLineReader::ShellLineReader() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ShellLineReader::ShellLineReader(base::PipeEnd pipe) : ShellLineReader() {
  Attach(std::move(pipe));
}

// Leaves a pending Abort in place; only ResetAbort clears that.
void ShellLineReader::Attach(base::PipeEnd pipe) {
  pipe_ = std::move(pipe);
  buf_.clear();
  pos_ = 0;
}

ShellLineReader::~ShellLineReader() {
  if (wake_ >= 0) ::close(wake_);
}

void ShellLineReader::Abort() {
  if (wake_ < 0) return;
  std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

void ShellLineReader::ResetAbort() {
  if (wake_ < 0) return;
  // One read sets the eventfd counter back to 0, however many Aborts added to it. With none
  // pending it returns at once, as the descriptor does not block.
  std::uint64_t value;
  (void)!::read(wake_, &value, sizeof value);
}

base::Result<std::optional<std::string>> ShellLineReader::ReadLine() {
  std::string line;
  for (;;) {
    // Buffered text is used up before the pipe is asked again, as one read can bring several lines
    // or only part of one.
    if (pos_ < buf_.size()) {
      size_t nl = buf_.find('\n', pos_);
      size_t end = nl == std::string::npos ? buf_.size() : nl + 1;
      line.append(buf_, pos_, end - pos_);
      pos_ = end;
      // Trimming starts only past 16384 bytes and cuts back to 8192: the first 128 and the last
      // 8064. The gap between the two numbers avoids copying the line again for every chunk of an
      // endless one.
      if (line.size() > 2 * kMaxLine) {
        // Keep the start (where a marker would be) and the latest bytes.
        constexpr size_t kHead = 128;
        line = line.substr(0, kHead) + line.substr(line.size() - (kMaxLine - kHead));
      }
      if (nl != std::string::npos) return std::optional<std::string>(std::move(line));
      continue;
    }
    buf_.clear();
    pos_ = 0;
    if (!pipe_.Valid())
      return base::Fail(base::Error("read: pipe closed", base::ErrorKind::Closed));
    pollfd fds[2] = {{pipe_.Fd(), POLLIN, 0}, {wake_, POLLIN, 0}};
    int nfds = wake_ >= 0 ? 2 : 1;
    int r = ::poll(fds, static_cast<nfds_t>(nfds), -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error::FromErrno(errno, "poll"));
    }
    // Looked at before the pipe, so an abort wins over waiting data; the part of a line gathered
    // so far is dropped. The counter is not read here, so later polls see it too.
    if (nfds == 2 && (fds[1].revents & POLLIN) != 0) {
      return base::Fail(base::Error("read: aborted", base::ErrorKind::Cancelled));
    }
    char chunk[4096];
    auto n = pipe_.Read(chunk);
    if (!n) return base::Fail(n.error());
    if (*n == 0) {
      // The end of the stream gives nullopt only when nothing is pending; an unfinished last line
      // is returned first, and the next call reports the end.
      if (line.empty()) return std::optional<std::string>();
      return std::optional<std::string>(std::move(line));
    }
    buf_.assign(chunk, *n);
  }
}

Framed ReadUntilMarker(ShellLineReader& lines, std::string_view marker) {
  constexpr size_t kTailLines = 4;
  constexpr size_t kTailBytes = 4096;
  std::deque<std::string> tail;
  auto diagnostics = [&] {
    std::string out;
    for (size_t i = 0; i < tail.size(); ++i) {
      if (i > 0) out += '\n';
      out += tail[i];
    }
    return out;
  };
  // The space keeps one marker from matching a longer one: "M1 " does not match the line "M12 0".
  std::string prefix = std::string(marker) + " ";
  for (;;) {
    auto line = lines.ReadLine();
    if (!line) return Framed{.err = line.error(), .diagnostics = diagnostics()};
    if (!*line) return Framed{.exited = true, .diagnostics = diagnostics()};
    std::string_view text = **line;
    if (text.starts_with(prefix)) {
      std::string_view status = base::TrimSpace(text.substr(prefix.size()));
      int code = 0;
      auto r = std::from_chars(status.data(), status.data() + status.size(), code);
      // The whole rest of the line must be one number: "0" passes, while an empty status or "12x"
      // is invalid syntax, and a number too big for int is out of range.
      if (status.empty() || r.ec != std::errc() || r.ptr != status.data() + status.size()) {
        return Framed{
            .err = base::Errorf(
                "parsing shell status {}: {}", base::Quote(status),
                r.ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax"),
            .diagnostics = diagnostics()};
      }
      return Framed{.code = code, .diagnostics = diagnostics()};
    }
    std::string_view kept = base::TrimSpace(text);
    // Blank lines are skipped so that they do not push useful ones out of the four kept.
    if (kept.empty()) continue;
    if (kept.size() > kTailBytes) {
      // Keeps the end of an overlong line.
      kept = kept.substr(kept.size() - kTailBytes);
      // Do not start inside a character.
      while (!kept.empty() && (static_cast<unsigned char>(kept.front()) & 0xC0) == 0x80) {
        kept.remove_prefix(1);
      }
    }
    tail.emplace_back(kept);
    if (tail.size() > kTailLines) tail.pop_front();
  }
}

ShellSession::~ShellSession() {
  if (outputDir.empty()) return;
  std::error_code ec;
  // The overload with an error code reports a failed removal in ec instead of throwing out of the
  // destructor.
  std::filesystem::remove_all(outputDir, ec);
}

base::Result<base::ExitStatus> ShellSession::Wait() {
  if (!cmd) return base::Failf("shell process not started");
  return cmd->Wait();
}

bool ShellSession::Ended() {
  if (!cmd) return true;
  // Signal 0 reaches an unreaped shell, a zombie too; once reaped it fails.
  if (!cmd->Signal(0)) return true;
  siginfo_t info{};
  // WNOWAIT leaves a zombie in place for Wait to collect its status, and WNOHANG keeps the call
  // from blocking on a live shell.
  if (::waitid(P_PID, static_cast<id_t>(cmd->Pid()), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    // ECHILD means there is no such child left to wait for, so the shell is over; any other error
    // is not taken as an end.
    return errno == ECHILD;
  }
  // With WNOHANG a shell that still runs also gives success, but si_pid stays 0.
  return info.si_pid != 0;
}

void ShellSession::Close() {
  // Closing the input first gives bash an end of file. Reaping comes last: until then the zombie
  // leader keeps its pid, and so the group id, from being reused while the group is signalled.
  stdIn.Close();
  if (!cmd) return;
  TerminateProcessGroup(*cmd);
  (void)Wait();
}

std::string ShellFilePrefix() {
  return fmt::format("lumect-shell-{}-", ::getpid());
}

std::string ShellTempFolder() {
  const char* tmp = ::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? std::string(tmp) : std::string("/tmp");
}

void SweepStaleShellFiles(const std::string& folder) {
  constexpr std::string_view kPrefix = "lumect-shell-";
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with(kPrefix)) continue;
    std::string_view rest = std::string_view(name).substr(kPrefix.size());
    size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    // Only "lumect-shell-", digits and a further '-' count: "lumect-shell-123-ab" yields 123,
    // while "lumect-shell-123" and "lumect-shell-x-1" are left alone.
    if (digits == 0 || digits >= rest.size() || rest[digits] != '-') continue;
    pid_t pid = 0;
    auto [ptr, err] = std::from_chars(rest.data(), rest.data() + digits, pid);
    // A number too large for pid_t is skipped, as are 0, which kill would take as our own group,
    // and our own pid.
    if (err != std::errc() || pid <= 0 || pid == ::getpid()) continue;
    // Only the files of a process that is gone: a live one may still be writing its own.
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
    std::error_code rm;
    std::filesystem::remove_all(it->path(), rm);
  }
}

base::Result<std::shared_ptr<ShellSession>> StartShellSession(std::string id,
                                                              const LocalEnvironment& env,
                                                              const std::string& folder) {
  // What a killed run left in the temporary folder goes once per process, before this one
  // adds its own.
  static std::once_flag swept;
  std::call_once(swept, [] { SweepStaleShellFiles(ShellTempFolder()); });
  auto session = std::make_shared<ShellSession>();
  if (ShellConfined(env)) {
    // The folder lies in our temporary folder; the shell sees it at the same path.
    std::string pattern = base::Join(ShellTempFolder(), ShellFilePrefix() + "XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr) {
      return base::Fail(base::Error::FromErrno(errno, "mkdir", pattern));
    }
    // Handed to the session at once, so that every early return below removes the folder through
    // the session's destructor.
    session->outputDir = std::move(pattern);
  }
  auto argv = PersistentShellCommand(env, folder, session->outputDir);
  if (!argv) return base::Fail(argv.error());

  base::Command command;
  command.argv = std::move(*argv);
  command.dir = folder;
  // The child gets just the entries set below, so nothing that was filtered out can come in by
  // inheritance.
  command.emptyEnv = true;
  for (const auto& entry : ShellEnvironment(env)) {
    size_t eq = entry.find('=');
    // Entries without a name are dropped. The split is at the first '=', so "A=b=c" sets A to
    // "b=c".
    if (eq == std::string::npos || eq == 0) continue;
    command.Setenv(entry.substr(0, eq), entry.substr(eq + 1));
  }
  command.stdIn = base::Stdio::Pipe();
  command.stdOut = base::Stdio::Pipe();
  // The shell's own complaints, such as syntax errors, arrive on the pipe that carries the marker,
  // where ReadUntilMarker keeps them as diagnostics.
  command.stdErr = base::Stdio::SameAsStdout();
  command.newProcessGroup = true;

  auto process = ShellConfined(env)
                     ? ConfinedLauncher::Get().Start(std::move(command))
                     : base::Process::Start(base::Context::Background(), std::move(command));
  if (!process) return base::Fail(process.error());

  session->id = std::move(id);
  session->env = &env;
  // The pipe ends are taken out before the process itself is moved into cmd.
  session->stdIn = std::move(process->Stdin());
  session->lines.Attach(std::move(process->Stdout()));
  session->dir = folder;
  session->cmd.emplace(std::move(*process));

  // A bash that is not interactive does not expand aliases unless told to. If this first write
  // fails, the shell is stopped and reaped before the error goes back.
  if (auto st = session->stdIn.Write("shopt -s expand_aliases\n"); !st) {
    session->Close();
    return base::Fail(st.error());
  }
  return session;
}

}  // namespace lumect::tools
