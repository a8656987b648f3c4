// The folders in which served sessions may work: a default root and a list of roots from the
// configuration's session settings. Every road into a folder (a new session, a change of
// working folder, an attached, peeked or deleted session) is checked against them, after
// symbolic links are resolved, so that a link inside a root cannot lead outside it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace lumect::remote {

struct WorkspacePolicy {
  std::string DefaultRoot;         // may be empty
  std::vector<std::string> Roots;  // the default root first, no duplicates
};

// "~" and "~/..." below the home folder; anything else unchanged.
std::string expandTildePath(std::string_view path);
// Tilde expanded, made absolute against the current folder and cleaned lexically; empty stays
// empty.
base::Result<std::string> normalizeWorkspacePath(std::string_view path);
// The default root (the configured one, else the fallback) and the roots.
base::Result<WorkspacePolicy> workspacePolicy(const std::string& fallback,
                                              const config::Config& cfg);
// Whether path (resolved through its longest existing prefix) lies in one of the roots.
bool isWithinWorkspaceRoot(const std::string& path, const std::vector<std::string>& roots);
// The folder a new session or a change of folder may use: the request (or the default root),
// normalised; it must exist, be a folder and lie within a root. Without roots nothing is allowed.
base::Result<std::string> resolveWorkspaceDir(const std::string& requested,
                                              const std::string& defaultRoot,
                                              const std::vector<std::string>& roots);
// The path with every symbolic link of its longest existing prefix resolved; the rest appended.
std::string resolveExistingPrefix(const std::string& absPath);

}  // namespace lumect::remote
