// What a tool sees of its surroundings: the working folder and the rules that decide which paths
// a tool may read or write. LocalEnvironment is the one implementation: one per agent session
// (a sub-agent works on a Clone), used by that session's tools one call after another, while
// front ends read its working folder from their own threads.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/sandbox.h"

namespace lumect::tools {

class Environment {
 public:
  virtual ~Environment() = default;
  // Whether a tool may touch this path at all.
  virtual bool IsPathAllowed(std::string_view path) const = 0;
  // The absolute working folder; relative paths in arguments are taken against it.
  virtual std::string WorkingDir() const = 0;
};

// Optional capability of an environment.
class PathWritableEnvironment {
 public:
  virtual ~PathWritableEnvironment() = default;
  virtual bool IsPathWritable(std::string_view path) const = 0;
};

// IsPathWritable when the environment offers it, else IsPathAllowed.
bool IsPathWritable(const Environment& env, std::string_view path);

// "~" and "~/x" against the home folder; anything else (and every path when the home folder is
// unknown) unchanged.
std::string ExpandTilde(std::string_view path);

// Whether a path below the first of roots that contains it passes through a symbolic link (or
// an entry that cannot be looked at) on the way down. A path outside every root counts as
// unsafe (true); the roots themselves are not examined.
bool HasSymlinkComponent(std::string_view path, const std::vector<std::string>& roots);

// The path with the symbolic links of its existing part resolved; the part that does not exist
// yet is appended as it stands. nullopt when a link cannot be read, links loop, or a look-up
// fails other than by a missing entry. The path must be absolute.
std::optional<std::string> ResolveExistingPart(std::string_view path);

// The working folder of an environment. The shell tool moves it after a cd while a front end
// reads it from another thread, so every access takes the folder's own lock. It also keeps the
// folder its owner last set, which a cd does not move: the shell falls back to that one when a
// cd has led outside the allowed paths.
class WorkingFolder {
 public:
  WorkingFolder() = default;
  WorkingFolder(const WorkingFolder& other);
  WorkingFolder& operator=(const WorkingFolder& other);
  // The owner moves the environment: both the current folder and the owner's folder.
  WorkingFolder& operator=(std::string dir);

  std::string Get() const;
  // Reads like the plain text it replaces.
  operator std::string() const { return Get(); }
  bool empty() const { return Get().empty(); }
  // The folder the owner last set.
  std::string Home() const;
  // A cd of the shell: the current folder only.
  void Follow(std::string dir);

  friend bool operator==(const WorkingFolder& f, std::string_view dir) { return f.Get() == dir; }
  friend std::ostream& operator<<(std::ostream& out, const WorkingFolder& f);

 private:
  mutable std::mutex mu_;
  std::string current_;
  std::string home_;
};

struct CommandRecord {
  std::int64_t ID = 0;
  std::string Command;
};

class LocalEnvironment : public Environment, public PathWritableEnvironment {
 public:
  LocalEnvironment() = default;
  // Not copyable: the history has a lock. Use Clone.
  LocalEnvironment(const LocalEnvironment&) = delete;
  LocalEnvironment& operator=(const LocalEnvironment&) = delete;

  std::string WorkingDir() const override { return Dir.Get(); }
  // Unchanged: no cleaning, no check. Also the folder the shell falls back to.
  void SetWorkingDir(std::string path) { Dir = std::move(path); }
  // Where a cd in the default shell has moved: every later tool works there. Never out of the
  // ShellFence: the agent then stays where it was.
  void FollowShellDir(std::string path);

  // With a sandbox: its root and the temporary folders, then its read-only paths. Without one
  // and with AllowedPaths: only paths that an entry covers (equal, below, or matching it as a
  // glob). Both are judged as written and with the symbolic links of their existing part
  // resolved, so a link inside an allowed folder cannot lead outside. Otherwise every path.
  bool IsPathAllowed(std::string_view path) const override;
  // Allowed, and with a sandbox neither read-only nor reached through a symbolic link.
  bool IsPathWritable(std::string_view path) const override;

  void MarkFileRead(const std::string& path) { ReadFiles.insert(path); }
  bool HasReadFile(const std::string& path) const { return ReadFiles.contains(path); }

  // Records a shell command; numbers start at 1. Thread-safe.
  std::int64_t RecordCommand(std::string command);
  // The command recorded under the number, if any. Thread-safe.
  std::optional<std::string> LookupCommand(std::int64_t id) const;

  // An independent copy: same folder, switches and sandbox (shared), copied lists, read set and
  // history; both go on numbering from the same point.
  std::shared_ptr<LocalEnvironment> Clone() const;

  WorkingFolder Dir;
  std::vector<std::string> AllowedPaths;  // empty: no restriction
  // The session's worktree: a shell that looked outside it (a cd, another folder's cwd) does not
  // take the agent there, and the default shell's next call without a cwd starts in the agent's
  // folder again. Empty: no fence.
  std::string ShellFence;
  bool ShellSandbox = false;
  bool SaveTokens = false;
  bool CompressCommands = false;
  std::set<std::string> ReadFiles;
  std::shared_ptr<const sandbox::Sandbox> Sandbox;

 private:
  std::string MakeAbs(std::string_view path) const;

  mutable std::shared_mutex shellHistoryMu_;
  std::vector<CommandRecord> shellHistory_;
  std::int64_t shellNextID_ = 0;
};

}  // namespace lumect::tools
