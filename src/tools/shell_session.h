// Persistent bash sessions of the shell tool: how a bash is started (plain, confined, or inside a
// sandbox folder), the environment it gets, the small script through which each command runs
// and its end is detected, and how a session's process group is stopped.
//
// Internal to the tools package (the tool itself is in shell_tool.h); declared here so that the
// pieces can be tested on their own.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "base/process.h"
#include "platform/confinement.h"
#include "tools/environment.h"

namespace lumect::tools {

// The most read of each output file of a command. The agent keeps 50000 bytes of a result;
// this leaves room for the output compression engine and still bounds what a command printing
// gigabytes can cost.
inline constexpr size_t kMaxShellOutputBytes = 1u << 20;
// The most an output file of a command may hold on disk: past it the command is stopped, so a
// command printing without end cannot fill the disk with a file nobody reads. Generous, so that
// a long build log still runs to its end.
inline constexpr std::uint64_t kMaxShellOutputFileBytes = std::uint64_t{64} << 20;

// This process's environment as NAME=value entries, without lumect's own secret variables
// (config::IsSecretVariable): what any command whose output reaches the model may see.
std::vector<std::string> EnvironmentWithoutSecrets();

// The child environment of every shell: ours without lumect's own secret variables
// (config::IsSecretVariable), then the sandbox's variables, then the pager and editor switches
// that keep programs from waiting on a terminal, then HOME for a sandbox.
// NAME=value entries; where a name repeats, the last one wins.
std::vector<std::string> ShellEnvironment(const Environment& env);

// What a confined shell (the ShellSandbox switch) may read and write: the backend's system
// folders, the session's folder and the environment's allowed paths ("~" expanded, relative ones
// taken against the environment's folder), each also in its resolved form when a symbolic link
// leads there, and, writable, the folder of its output files (when not empty). Lists made
// unique. Its /tmp is a private one.
platform::ConfinementPolicy ShellConfinementPolicy(const LocalEnvironment& env,
                                                   std::string_view folder,
                                                   std::string_view outputDir,
                                                   const platform::ConfinementBackend& backend);

// Whether the environment's shells run confined (inside its sandbox folder, or by the
// ShellSandbox switch).
bool ShellConfined(const LocalEnvironment& env);

// The argv that starts the session's bash for the environment: inside the sandbox folder, confined
// by the platform's backend, or plain. A confined shell may also write outputDir.
base::Result<std::vector<std::string>> PersistentShellCommand(const LocalEnvironment& env,
                                                              std::string_view folder,
                                                              std::string_view outputDir = {});

// The script that runs one command and reports its end: the command (inside a cd to folder when
// given) with its output sent to the files, then the marker line with the status.
std::string ShellScript(std::string_view commandLine, const std::optional<std::string>& folder,
                        std::string_view outPath, std::string_view errPath,
                        std::string_view pwdPath, std::string_view marker);

// The name prefix of this process's shell files in the temporary folder ("lumect-shell-<pid>-"):
// the files of a run that was killed are told by their owner being gone.
std::string ShellFilePrefix();
// $TMPDIR, else /tmp.
std::string ShellTempFolder();
// Removes the shell files and folders of processes that no longer run from folder; those of
// live processes, and names of any other form, stay.
void SweepStaleShellFiles(const std::string& folder);

// The first maxBytes of a file, and a note when there was more. Fails when it cannot be read,
// and for a symbolic link.
base::Result<std::string> ReadShellOutputFile(const std::string& path, size_t maxBytes);
// The same, read from the start of an open file; path only names it in errors. A confined
// command can replace its output files by links to anything: they are read through the
// descriptors opened when they were made, never by their names.
base::Result<std::string> ReadShellOutput(int fd, const std::string& path, size_t maxBytes);
// The text cut to maxBytes (at a character boundary) and followed by a note, when it is longer
// or when cut says that more was left unread; else unchanged.
std::string CutShellOutput(std::string text, size_t maxBytes, bool cut = false);

// Watches the output files of a running command and stops it, once, as soon as one of them
// holds more than limit bytes: stop is called from the watch's own task and Errors then holds
// why. Growth is seen through inotify as it happens (checked every 20 ms where inotify cannot
// be had). Stop ends the watch and waits for its task; the destructor calls it.
class OutputSizeGuard {
 public:
  // The files must exist.
  static base::Result<std::unique_ptr<OutputSizeGuard>> Start(const std::vector<std::string>& paths,
                                                              std::uint64_t limit,
                                                              std::function<void()> stop);
  ~OutputSizeGuard();
  OutputSizeGuard(const OutputSizeGuard&) = delete;
  OutputSizeGuard& operator=(const OutputSizeGuard&) = delete;

  base::Channel<base::Error>& Errors() { return errors_; }
  void Stop();

 private:
  OutputSizeGuard() = default;
  void Watch();

  std::uint64_t limit_ = 0;
  std::function<void()> stop_;
  std::vector<int> files_;
  int inotify_ = -1;
  int wake_ = -1;
  base::Channel<base::Error> errors_{1};
  std::thread task_;
  std::once_flag stopOnce_;
};

// Stops a process group: SIGTERM, then up to five checks 20 ms apart, then SIGKILL; returns
// once nothing of the group runs (a zombie leader still waiting to be reaped aside). Does
// nothing for a process that was never started or was reaped.
void TerminateProcessGroup(base::Process& process);

// Reads lines from the shell's output pipe with a buffer of its own, and can be woken from
// another thread (Abort), so a reader never blocks forever on a pipe that something outside
// the shell's group holds open.
class ShellLineReader {
 public:
  ShellLineReader();
  explicit ShellLineReader(base::PipeEnd pipe);
  ~ShellLineReader();
  ShellLineReader(const ShellLineReader&) = delete;
  ShellLineReader& operator=(const ShellLineReader&) = delete;

  // The next line with its line feed (the last line of the stream may lack it); nullopt at the
  // end of the stream. A line longer than kMaxLine keeps its start and its last bytes.
  base::Result<std::optional<std::string>> ReadLine();
  // Reads from pipe from now on (what was buffered is dropped).
  void Attach(base::PipeEnd pipe);
  // Makes the current and every later ReadLine fail. Thread-safe.
  void Abort();
  // Lets reads go on after an Abort.
  void ResetAbort();

  static constexpr size_t kMaxLine = 8192;

 private:
  base::PipeEnd pipe_;
  int wake_ = -1;  // eventfd
  std::string buf_;
  size_t pos_ = 0;
};

// The report of a command's reader task.
struct Framed {
  int code = 0;                    // the status after the marker
  std::optional<base::Error> err;  // the run is broken
  bool exited = false;             // the shell's output ended
  std::string diagnostics;         // the last lines the shell printed itself
};

// Reads the shell's output until the marker line (status or broken run) or the end.
Framed ReadUntilMarker(ShellLineReader& lines, std::string_view marker);

// One persistent bash.
struct ShellSession {
  ShellSession() = default;
  ShellSession(const ShellSession&) = delete;
  ShellSession& operator=(const ShellSession&) = delete;
  ~ShellSession();  // removes outputDir

  std::string id;
  const LocalEnvironment* env = nullptr;  // identity of the owner; never dereferenced
  std::mutex mu;                          // held for the whole run of one command
  std::optional<base::Process> cmd;
  base::PipeEnd stdIn;
  ShellLineReader lines;
  std::string dir;
  // A confined shell's folder for the output files of its commands, bound into its view (its
  // /tmp is its own); empty for a plain shell, whose files go to the temporary folder.
  std::string outputDir;

  // The process group id (the shell leads its own group), or 0.
  pid_t Pgid() const { return cmd ? cmd->Pgid() : 0; }
  // Waits once; later calls give the same result.
  base::Result<base::ExitStatus> Wait();
  // Whether the shell has ended (a zombie not yet waited for, or waited for), without reaping
  // it. Call with mu held, as Wait is: the pid then stays the shell's while it is asked.
  bool Ended();
  // Closes the input, stops the group and reaps the shell.
  void Close();
};

// Starts a bash for the environment in folder.
base::Result<std::shared_ptr<ShellSession>> StartShellSession(std::string id,
                                                              const LocalEnvironment& env,
                                                              const std::string& folder);

}  // namespace lumect::tools
