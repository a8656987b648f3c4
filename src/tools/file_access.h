// Safe file access for the tools that change the user's files.
//
// Every write replaces the file through a temporary file in the same folder that is flushed and
// renamed over the target, so a failure half-way (a full disk, a killed process) leaves the old
// content in place, never an empty or half-written file. An existing file keeps its mode (and,
// where we may, its owner); a file we may not write stays refused. The one exception: a writable
// file in a folder where no file may be created is rewritten in place, as nothing else can
// change it.
//
// In a sandboxed LocalEnvironment the way to the file is walked from a writable root one folder
// at a time, each step opened relative to the previous folder and refusing symbolic links, and
// the temporary file is created and renamed inside the folder that was opened that way. A link
// planted after the tools' own path checks therefore cannot lead a write outside the sandbox.
// Without a sandbox these are plain writes that follow links to the file they name.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace lumect::tools {

class Environment;

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

struct SandboxRoot {
  std::string root;  // the writable root, cleaned
  std::string rel;   // the path relative to it, cleaned
};

// The first writable root of the environment's sandbox (its root, "/private/tmp", "/tmp") that
// holds the path lexically, and the path relative to it. nullopt when none does, for a relative
// path, and when the environment has no sandbox.
std::optional<SandboxRoot> sandboxWritableRoot(const Environment& env, std::string_view path);

// Opens the file at path (open(2) flags and permission bits for a new file) by walking from its
// writable root without following any symbolic link. With createFolders, missing folders on the
// way are made with mode 0755. Errors: "sandbox environment required", "path is outside writable
// sandbox roots", "path does not name a file", or the system's error for the step that failed.
base::Result<UniqueFd> openSandboxFile(const Environment& env, std::string_view path, int flags,
                                       mode_t perm, bool createFolders);

// Creates or replaces the file with exactly these bytes. perm is the mode of a new file (less the
// umask); an existing file keeps its own. In a sandbox, missing folders are created.
base::Status writeFileSafely(const Environment& env, const std::string& path, std::string_view data,
                             mode_t perm);

using FileChange = std::function<base::Result<std::string>(const std::string& current)>;

// Reads the existing file, applies change and replaces the file with its answer. A failing change
// leaves the file untouched and its error is returned as it stands. A missing file is the
// system's not-found error and change is never called.
base::Status updateFileSafely(const Environment& env, const std::string& path,
                              const FileChange& change);

}  // namespace lumect::tools
