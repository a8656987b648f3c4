// Sandbox folders: one conversation works inside a folder of its own. Its shell runs confined
// (read the system folders, the sandbox and the read-only paths; write only the sandbox and a
// temporary folder of its own; no network), its file tools see the sandbox, the temporary
// folders and the read-only paths, and its shell's memory is limited. The confinement itself comes
// from the platform's backend (bubblewrap on Linux); the macOS profile text is kept for the
// confined terminals that speak it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/confinement.h"

namespace lumect::sandbox {

struct Limits {
  std::string MaxMemory;  // "512M", "2G"; default "2G"
  int MaxProcesses = 0;   // default 256
  std::string MaxDisk;    // carried, not enforced
  int MaxCPU = 0;         // carried, not enforced

  // Only the memory limit is checked: "max memory: <reason>".
  base::Status Validate() const;
};

struct SandboxStatus {
  std::string Platform;  // the backend's platform ("linux")
  std::string Backend;   // the backend's name ("bwrap")
  std::string Path;      // where the backend's program was found; empty when not
  bool Available = false;
  std::string Message;  // why it is unavailable; empty when available
};

struct Sandbox {
  std::string Root;  // absolute; the one writable place besides the temporary folders
  sandbox::Limits Limits;
  std::vector<std::string> ReadOnlyPaths;          // cleaned, unique, none overlapping Root
  std::map<std::string, std::string> Environment;  // added to every shell's environment

  // Replaces ReadOnlyPaths with the list made unique; a path that lies within the root or
  // contains it is refused and nothing changes.
  base::Status SetReadOnlyPaths(const std::vector<std::string>& paths);

  // The argument list that runs one command line with bash, confined to the sandbox by the
  // process's confinement backend.
  base::Result<std::vector<std::string>> ShellArgv(std::string_view commandLine) const;
  // The same for any command (program first); extraWrites are further folders it may write
  // (such as one that takes its output files).
  base::Result<std::vector<std::string>> CommandArgv(
      const std::vector<std::string>& command,
      const std::vector<std::string>& extraWrites = {}) const;
  // What the backend is told: readable paths (ReadPaths) and writable ones (the backend's
  // writable system folders, the root, then extraWrites). The temporary folder the command
  // sees is its own.
  platform::ConfinementPolicy Policy(const std::vector<std::string>& extraWrites = {}) const;
  // The readable paths under the process's backend: its system folders, the root, the
  // read-only paths, made unique.
  std::vector<std::string> ReadPaths() const;

  // Whether a confined shell could read the path: both the path and its resolved form lie
  // within ReadPaths (false when the path cannot be resolved).
  bool ShellReadable(std::string_view path) const;
  // The same against the macOS profile's readable paths.
  bool DarwinShellReadable(std::string_view path) const;

  // Both answer whether the path lies within the read-only paths.
  bool CanRead(std::string_view path) const;
  bool IsReadOnly(std::string_view path) const;

  // True when the root cannot be listed or holds nothing.
  bool IsEmpty() const;
  // Copies the tree under the root into folder; returns the number of non-folder entries in
  // folder afterwards.
  base::Result<int> ExportTo(const std::string& folder) const;
  // Removes the root and everything in it; a missing root is fine.
  base::Status Delete() const;
};

// Bytes of a memory limit such as "512M", "2 GiB" or "2147483648".
base::Result<std::uint64_t> ParseMemoryLimit(std::string_view text);

// A new sandbox folder base/name. Empty maxMemory means "2G", zero maxProcesses 256.
base::Result<Sandbox> Setup(const std::string& base, const std::string& name, std::string maxMemory,
                            int maxProcesses, std::string maxDisk, int maxCPU);
// The sandbox of an existing conversation, recreating its folder when it is gone.
base::Result<Sandbox> Attach(const std::string& root, std::string maxMemory, int maxProcesses,
                             std::string maxDisk, int maxCPU);

// Whether the process's confinement backend can be used.
SandboxStatus CheckStatus();
SandboxStatus CheckStatus(const platform::ConfinementBackend& backend);
// "sandbox mode requires <backend>, which is unavailable".
base::Status CheckPlatform();

// The macOS sandbox profile for a root and its read-only paths.
std::string DarwinProfile(std::string_view root, const std::vector<std::string>& readOnlyPaths);
// The folders that profile lets a process read.
std::vector<std::string> DarwinReadPaths(std::string_view root,
                                         const std::vector<std::string>& readOnlyPaths);

// Whether path, cleaned, equals an entry (cleaned) or lies below it.
bool PathWithinAny(std::string_view path, const std::vector<std::string>& list);
// Every entry cleaned; empty, "." and repeated entries dropped; first occurrence kept.
std::vector<std::string> UniqueCleanPaths(const std::vector<std::string>& list);

}  // namespace lumect::sandbox
