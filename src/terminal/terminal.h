// The desktop window's integrated terminals: login shells on pseudo-terminals, their output kept
// until the page collects it, keyboard input and window sizes passed on, names, and a shutdown
// that stops every shell within a time limit. Terminals belong to the window; a conversation
// only decides where a new one starts and whether it is confined to its sandbox.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "sandbox/sandbox.h"

namespace lumect::terminal {

inline constexpr size_t kMaxTerminals = 32;
inline constexpr int kMinColumns = 2;
inline constexpr int kMaxColumns = 1000;
inline constexpr int kMinRows = 1;
inline constexpr int kMaxRows = 500;
inline constexpr size_t kMaxInputBytes = 65536;
inline constexpr size_t kMaxReadBytes = 65536;
inline constexpr size_t kBufferLimit = 262144;
inline constexpr size_t kReadBlock = 16384;
inline constexpr size_t kMaxNameRunes = 80;
inline constexpr size_t kIDLength = 26;
inline constexpr std::chrono::milliseconds kWaitReadTimeout{250};
inline constexpr std::chrono::seconds kShutdownTimeout{2};

inline constexpr std::string_view kClosedRefusal = "terminal is closed";
inline constexpr std::string_view kExitedRefusal = "terminal has exited";
inline constexpr std::string_view kShuttingDownRefusal = "terminals are shutting down";
inline constexpr std::string_view kSizeRefusal =
    "terminal size must be 2\u20131000 columns and 1\u2013500 rows";
inline constexpr std::string_view kInputRefusal = "invalid terminal input";
inline constexpr std::string_view kNameRefusal =
    "use a terminal name of 1\u201380 characters without control characters";
inline constexpr std::string_view kSandboxRequired = "sandbox policy is required";
inline constexpr std::string_view kDirectoryUnavailable = "terminal working directory unavailable";

// What the page sees of a terminal.
struct Info {
  std::string ID;         // 26 symbols of "A" to "Z" and "2" to "7"
  std::string Name;       // "Terminal %d" until renamed
  std::string Directory;  // the folder the shell started in
  bool Sandbox = false;   // confined to a conversation's sandbox

  bool operator==(const Info&) const = default;
};
void to_json(base::Json& j, const Info& info);

// One read of a terminal's output.
struct Output {
  std::string Data;     // standard base64 with padding; empty when nothing was waiting
  bool Exited = false;  // the output has ended and this read took its last byte

  bool operator==(const Output&) const = default;
};
void to_json(base::Json& j, const Output& out);

// The master side of a pseudo-terminal, non-blocking underneath: reads and writes wait in poll,
// so that closing the file (and, for writes, a deadline) interrupts them.
class File {
 public:
  File(int fd, std::string name);
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  const std::string& Name() const { return name_; }
  // Up to buf.size() bytes; an error at the end of the output or once the file is closed.
  base::Result<size_t> Read(std::span<char> buf);
  // All of data, or an error (a deadline that has passed fails at once).
  base::Status Write(std::string_view data);
  void SetWriteDeadline(std::chrono::steady_clock::time_point t);
  // Sets the window size (zero pixel sizes).
  base::Status Resize(int columns, int rows);
  // The terminal's foreground process group, or -1.
  pid_t ForegroundGroup();
  // Wakes every waiting read and write, waits for them to leave, then closes the descriptor.
  void Close();

 private:
  bool enter();
  void leave();

  std::string name_;
  std::mutex mu_;
  std::condition_variable idle_;
  int fd_ = -1;
  int closeWake_ = -1;     // readable once the file is closing
  int deadlineWake_ = -1;  // readable after the write deadline changed
  bool closed_ = false;
  int inFlight_ = 0;
  std::optional<std::chrono::steady_clock::time_point> writeDeadline_;
};

// A started shell: what was run and, once started, its process.
struct Command {
  std::vector<std::string> argv;
  std::string dir;
  std::vector<std::string> env;  // NAME=value
  pid_t pid = 0;
};

struct Launch {
  std::shared_ptr<File> file;
  std::shared_ptr<Command> cmd;
};

// Starts an unconfined shell in folder with a window of columns by rows.
using Launcher = std::function<base::Result<Launch>(
    const base::Context& ctx, const std::string& folder, int columns, int rows)>;
// The current folder of a process, given its id as decimal text.
using DirectoryLookup = std::function<base::Result<std::string>(const std::string& pid)>;

// A one-shot event: set once, waited for with a time limit.
class Event {
 public:
  void Set();
  bool IsSet();
  bool WaitFor(std::chrono::nanoseconds d);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// One terminal. Lock order: writeMu before mu; processMu alone.
struct session {
  Info info;
  std::optional<sandbox::Sandbox> confinement;
  std::shared_ptr<File> file;
  std::shared_ptr<Command> cmd;
  std::mutex mu;  // buffer, closed, eof
  std::mutex writeMu;
  std::mutex processMu;  // reaped and every use of the process id
  bool reaped = false;
  std::condition_variable ready;  // output was taken, or the terminal is closing
  std::string buffer;
  bool closed = false;
  bool eof = false;
  Event done;  // the shell has been collected
  // A pending wake-up for waiting reads: any number of chunks cost one.
  std::mutex changedMu;
  std::condition_variable changedCv;
  bool changed = false;

  void notifyOutput();
  // Waits until the wake-up is pending or the deadline passes; consumes it.
  bool waitChanged(std::chrono::steady_clock::time_point deadline);
};

// Shells on a pseudo-terminal.
// The user's login shell, unconfined.
base::Result<Launch> startShell(const base::Context& ctx, const std::string& folder, int columns,
                                int rows);
// The same, confined to the sandbox when one is given.
base::Result<Launch> startConfinedShell(const base::Context& ctx, const std::string& folder,
                                        int columns, int rows, const sandbox::Sandbox* box);
// Starts cmd on a new pseudo-terminal as the leader of a new session whose controlling terminal
// it is; hook gets the terminal side's device path before the start and may change cmd.
base::Result<Launch> startPTYConfigured(std::shared_ptr<Command> cmd, int columns, int rows,
                                        const std::function<void(const std::string&)>& hook = {});
base::Status resizePTY(File* file, int columns, int rows);
// Collects the shell (polling 10 ms, doubling up to 200 ms), then sets done.
void waitShell(session& s);
// The signal to the terminal's foreground group, then to the shell's own group.
void signalShell(session& s, int sig);
// SIGHUP, 500 ms, SIGKILL, 1 s, then closes the master file.
void stopShell(session& s);

// The program a terminal runs for SHELL's value: itself when absolute, else the fallback.
std::string shellPath(const char* shellVar);
// The environment of a shell, later entries winning (one entry per name).
std::vector<std::string> shellEnvironment(const std::string& folder, const sandbox::Sandbox* box);
// The single-quoted script that runs the shell as a login shell.
std::string loginScript(std::string_view shell);
// The folder of /proc/<pid>/cwd.
base::Result<std::string> processDirectory(const std::string& pid);

class Manager {
 public:
  Manager();
  // Stops what is still open.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Replacements for tests: the launcher of unconfined shells and the folder lookup.
  void SetStart(Launcher start);
  void SetLookupDirectory(DirectoryLookup lookup);

  base::Result<Info> Create(const std::string& folder, int columns, int rows);
  base::Result<Info> CreateContext(const base::Context& ctx, const std::string& folder, int columns,
                                   int rows);
  base::Result<Info> CreateSandbox(const std::string& folder, int columns, int rows,
                                   const sandbox::Sandbox* box);
  base::Result<Info> CreateFrom(std::string_view id, int columns, int rows);
  base::Result<std::string> Directory(std::string_view id);
  std::vector<Info> List();
  base::Result<Output> Read(std::string_view id);
  base::Result<Output> WaitRead(std::string_view id);
  base::Status Write(std::string_view id, std::string_view data);
  base::Status Resize(std::string_view id, int columns, int rows);
  base::Status Rename(std::string_view id, std::string_view name);
  void Close(std::string_view id);
  base::Status Shutdown();
  base::Status ShutdownContext(const base::Context& ctx);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace lumect::terminal
