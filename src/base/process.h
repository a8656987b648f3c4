// Child processes: argv, working folder, environment edits, the three standard streams, an own
// process group, signals, kill on context end, and exit status.
//
// A child never inherits our standard output or error unless the command asks for it: in some
// modes standard output is a protocol channel, and one stray line from a child would corrupt it.
// Standard input, output and error all default to /dev/null.
//
// Every descriptor this file opens is close-on-exec, so a child only ever gets the three streams it
// was given. Call IgnoreSigpipe() at start-up: a write to a pipe whose reader is gone must be an
// error value, not the death of the program (Start does it too when it gives a child an input
// pipe). Children get the default SIGPIPE back.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace lumect::base {

// Sets SIGPIPE to be ignored for the whole program. Idempotent.
void IgnoreSigpipe();

// Whether a process with this id exists, by the null signal (EPERM counts as alive). Ids of zero,
// below or beyond what a pid_t holds are no process. How files and records owned by a process
// are told apart from those a killed process left behind.
bool ProcessAlive(int64_t pid);

// The path of an executable regular file named name, searched in our PATH the way execvp does.
// A name with a slash is checked as it stands. Relative PATH entries (and the empty entry, which
// means the current folder) are skipped, so a program in whatever folder we happen to be in is
// never picked up by accident. An unset PATH means "/bin:/usr/bin", as for execvp.
// Not found: an error of kind NotFound, `exec: "name": executable file not found in $PATH`.
Result<std::string> LookPath(std::string_view name);
// The same with an explicit PATH value (nullopt: unset).
Result<std::string> LookPathIn(std::string_view name, const std::optional<std::string>& pathVar);

// Where one standard stream of a child goes.
struct Stdio {
  enum class Kind {
    Null,          // /dev/null
    Inherit,       // our own descriptor of the same number
    Pipe,          // a pipe; the parent's end is in Process::Stdin()/Stdout()/Stderr()
    File,          // a file, opened for reading (stdin) or writing (stdout, stderr)
    Fd,            // a copy of a descriptor the caller owns
    SameAsStdout,  // stderr only: the very same descriptor as stdout (one pipe, one file)
  };
  Kind kind = Kind::Null;
  std::string path;     // File
  bool append = false;  // File as output: append instead of truncate
  mode_t mode = 0644;   // File as output: mode of a new file, less the umask
  int fd = -1;          // Fd

  static Stdio Null() { return {}; }
  static Stdio Inherit() { return {.kind = Kind::Inherit}; }
  static Stdio Pipe() { return {.kind = Kind::Pipe}; }
  // For stdin: the file, read from its start.
  static Stdio FromFile(std::string path) { return {.kind = Kind::File, .path = std::move(path)}; }
  // For stdout or stderr: the file, created when missing, truncated unless append.
  static Stdio ToFile(std::string path, bool append = false, mode_t mode = 0644) {
    return {.kind = Kind::File, .path = std::move(path), .append = append, .mode = mode};
  }
  // The child gets a copy of fd; the caller keeps fd and closes it when it likes.
  static Stdio Descriptor(int fd) { return {.kind = Kind::Fd, .fd = fd}; }
  static Stdio SameAsStdout() { return {.kind = Kind::SameAsStdout}; }
};

// One change to the child's environment: set name to value, or remove name (value nullopt).
struct EnvEdit {
  std::string name;
  std::optional<std::string> value;
};

struct Command {
  // argv[0] is the program: looked up in the child's PATH when it has no slash (the edited PATH
  // if the edits change it), else taken as it stands, relative to dir.
  std::vector<std::string> argv;
  // Working folder of the child; empty: ours.
  std::string dir;
  // Start from an empty environment instead of ours.
  bool emptyEnv = false;
  // Applied in order to the starting environment.
  std::vector<EnvEdit> env;
  Stdio stdIn = Stdio::Null();
  Stdio stdOut = Stdio::Null();
  Stdio stdErr = Stdio::Null();
  // Make the child the leader of a new process group, so that signals and the kill on context
  // end reach everything it starts.
  bool newProcessGroup = false;

  Command& Setenv(std::string name, std::string value) {
    env.push_back({std::move(name), std::move(value)});
    return *this;
  }
  Command& Unsetenv(std::string name) {
    env.push_back({std::move(name), std::nullopt});
    return *this;
  }
};

// The environment a command's child gets, as NAME=value entries (one per name, first place kept,
// last value wins).
std::vector<std::string> ChildEnvironment(const Command& cmd);

// How a child ended.
struct ExitStatus {
  int code = -1;   // the exit code, or -1 when a signal ended it
  int signal = 0;  // the signal that ended it, else 0

  bool Success() const { return code == 0; }
  bool Signaled() const { return signal != 0; }
  // "exit status 3", "signal: killed".
  std::string Text() const;
};

// The parent's end of a pipe to a child (or any descriptor it owns). Move-only; closes on
// destruction. Blocking; EINTR is retried.
class PipeEnd {
 public:
  PipeEnd() = default;
  explicit PipeEnd(int fd) : fd_(fd) {}
  PipeEnd(PipeEnd&& other) noexcept : fd_(other.Release()) {}
  PipeEnd& operator=(PipeEnd&& other) noexcept;
  PipeEnd(const PipeEnd&) = delete;
  PipeEnd& operator=(const PipeEnd&) = delete;
  ~PipeEnd() { Close(); }

  bool Valid() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  // Gives up ownership; the end is invalid afterwards.
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Close();

  // Up to buf.size() bytes; 0 at the end of the stream.
  Result<size_t> Read(std::span<char> buf);
  // Everything up to the end of the stream; an error of kind TooLarge past maxBytes.
  Result<std::string> ReadAll(size_t maxBytes);
  // All of data. A reader that is gone gives an error of kind Closed.
  Status Write(std::string_view data);

 private:
  int fd_ = -1;
};

// A started child. Movable; thread-safe for Signal/Kill against Wait.
//
// The child is killed (SIGKILL, the whole group when it has its own) when the context given to
// Start ends, as long as it has not been reaped. Signals are only ever sent while the child is
// unreaped, so a reused pid is never hit. Destroying a Process that was not waited for kills the
// child the same way and reaps it, so no zombie stays behind.
class Process {
 public:
  // Starts the command. A context that has already ended starts nothing and gives its error.
  // Start failures (no such program, not executable, bad folder, a file that cannot be opened)
  // are errors here, not exit codes.
  static Result<Process> Start(const Context& ctx, Command cmd);
  static Result<Process> Start(Command cmd) { return Start(Context::Background(), std::move(cmd)); }

  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t Pid() const;
  // The process group id when the child leads its own group, else 0.
  pid_t Pgid() const;

  // Parent ends of the streams that were Stdio::Pipe (invalid otherwise). The caller may move
  // them out; stdout and stderr on one pipe come out of Stdout().
  PipeEnd& Stdin() { return stdin_; }
  PipeEnd& Stdout() { return stdout_; }
  PipeEnd& Stderr() { return stderr_; }

  // Sends sig to the child only. After it was reaped: an error of kind NotFound.
  Status Signal(int sig);
  // Sends sig to the child's whole process group (it must lead its own: kind Invalid otherwise).
  Status SignalGroup(int sig);
  // SIGKILL to the whole group when the child leads one, else to the child.
  Status Kill();

  // Blocks until the child ends and reaps it. May be called again; later calls give the same
  // status. Does not close the pipes.
  Result<ExitStatus> Wait();
  // Whether the end of the context killed the child.
  bool KilledByContext() const;

 private:
  struct State;
  Process() = default;
  // Kills and reaps a child that was not waited for, and drops the watcher.
  void Finish();

  std::shared_ptr<State> state_;
  PipeEnd stdin_;
  PipeEnd stdout_;
  PipeEnd stderr_;
  std::optional<CancelRegistration> watch_;
};

struct CaptureOptions {
  // Fed to the child's standard input through a pipe; nullopt keeps the command's stdIn.
  std::optional<std::string> input;
  // The most kept of each stream; the rest is read and dropped so the child never stalls.
  size_t maxBytes = 16u << 20;
};

struct ProcessOutput {
  std::string stdOut;  // with CombinedOutput: both streams, interleaved as written
  std::string stdErr;
  bool truncated = false;  // a stream went over maxBytes
  ExitStatus status;
  // The context's error when its end stopped the run (the child was killed, or the output was
  // still held open by others).
  std::optional<Error> interrupted;

  // Ok for exit code 0; else the interruption or the status as an error ("exit status 3").
  Status Check() const;
};

// Runs the command to completion, capturing standard output and error on two pipes (read
// together, so neither can fill up and stall the child). Errors: start failures and read
// failures; a child that fails or is killed is a result, see ProcessOutput::Check.
Result<ProcessOutput> Output(const Context& ctx, Command cmd, const CaptureOptions& options = {});
// The same with standard output and error on one pipe, captured in stdOut.
Result<ProcessOutput> CombinedOutput(const Context& ctx, Command cmd,
                                     const CaptureOptions& options = {});

}  // namespace lumect::base
