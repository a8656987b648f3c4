/*
 * Turns folder names into clean absolute paths and decides whether they fall under a list of
 * allowed roots. Normalising comes first and works on the text alone; the containment check then
 * resolves symbolic links in both the path and the root before it compares them. workspacePolicy
 * builds the list from the configuration, and resolveWorkspaceDir applies such a list to one
 * request. No state is kept between calls.
 */
#include "remote/workspace.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "base/quote.h"

namespace lumect::remote {

namespace {

std::string HomeDir() {
  const char* h = std::getenv("HOME");
  return h ? std::string(h) : std::string();
}

// Lexical clean of an absolute path: "//" merged, "." dropped, ".." resolved, no trailing "/".
std::string Clean(std::string_view path) {
  // Works as a stack of the parts kept so far: ".." pops one, and does nothing when the stack is
  // empty, so "/../x" gives "/x".
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (auto p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? "/" : out;
}

// Expects both paths to be clean already. The character after the matched prefix must be "/", so
// root "/a" takes "/a/sub" but not "/ab".
bool Within(const std::string& path, const std::string& root) {
  if (path == root) return true;
  // The general test below would want a "/" at index 1, which "/tmp" lacks, so the root "/" needs
  // its own case.
  if (root == "/") return !path.empty() && path[0] == '/';
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
         path[root.size()] == '/';
}

}  // namespace

std::string expandTildePath(std::string_view path) {
  if (path != "~" && path.rfind("~/", 0) != 0) return std::string(path);
  std::string home = HomeDir();
  if (home.empty()) return std::string(path);
  if (path == "~") return home;
  return home + "/" + std::string(path.substr(2));
}

base::Result<std::string> normalizeWorkspacePath(std::string_view path) {
  std::string p = expandTildePath(path);
  if (p.empty()) return std::string();
  if (p[0] != '/') {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) == nullptr) {
      return base::Fail(base::Error::FromErrno(errno, "getcwd", ""));
    }
    p = std::string(buf) + "/" + p;
  }
  return Clean(p);
}

base::Result<WorkspacePolicy> workspacePolicy(const std::string& fallback,
                                              const config::Config& cfg) {
  WorkspacePolicy pol;
  LUMECT_TRY_ASSIGN(pol.DefaultRoot, normalizeWorkspacePath(cfg.Session.DefaultWorkspaceRoot));
  if (pol.DefaultRoot.empty()) {
    LUMECT_TRY_ASSIGN(pol.DefaultRoot, normalizeWorkspacePath(fallback));
  }
  if (!pol.DefaultRoot.empty()) pol.Roots.push_back(pol.DefaultRoot);
  for (const auto& entry : cfg.Session.WorkspaceRoots) {
    if (entry.empty()) continue;
    LUMECT_TRY_ASSIGN(std::string root, normalizeWorkspacePath(entry));
    // The comparison is on normalised text, so "/a/." counts as a duplicate of "/a", while two
    // links to one folder stay separate entries.
    if (root.empty() || std::find(pol.Roots.begin(), pol.Roots.end(), root) != pol.Roots.end()) {
      continue;
    }
    pol.Roots.push_back(std::move(root));
  }
  return pol;
}

// Tries the whole path, then moves one trailing part at a time from prefix to rest until realpath
// succeeds. With "/a/out" linked to "/b", "/a/out/new" fails once, rest becomes "new", and the
// result is "/b/new".
std::string resolveExistingPrefix(const std::string& absPath) {
  std::string prefix = absPath;
  std::string rest;
  while (true) {
    char buf[PATH_MAX];
    if (::realpath(prefix.c_str(), buf) != nullptr) {
      std::string out = buf;
      // When the prefix resolves to "/", the joined text starts with "//", which Clean merges.
      if (!rest.empty()) out = Clean(out + "/" + rest);
      return out;
    }
    size_t slash = prefix.rfind('/');
    if (slash == std::string::npos || prefix == "/") return absPath;
    std::string last = prefix.substr(slash + 1);
    rest = rest.empty() ? last : last + "/" + rest;
    prefix = slash == 0 ? "/" : prefix.substr(0, slash);
  }
}

bool isWithinWorkspaceRoot(const std::string& path, const std::vector<std::string>& roots) {
  if (path.empty()) return false;
  std::string p = resolveExistingPrefix(Clean(path));
  for (const auto& root : roots) {
    if (root.empty()) continue;
    if (Within(p, resolveExistingPrefix(Clean(root)))) return true;
  }
  return false;
}

base::Result<std::string> resolveWorkspaceDir(const std::string& requested,
                                              const std::string& defaultRoot,
                                              const std::vector<std::string>& roots) {
  LUMECT_TRY_ASSIGN(std::string dir,
                    normalizeWorkspacePath(requested.empty() ? defaultRoot : requested));
  if (dir.empty()) return base::Fail(base::Error("workspace directory is empty"));
  // No roots means the policy could not be worked out: nothing is allowed rather than all.
  if (roots.empty() || !isWithinWorkspaceRoot(dir, roots)) {
    return base::Failf("workspace {} is outside allowed roots", base::Quote(dir));
  }
  // Comes after the containment check, so a path outside the roots gets the same answer whether or
  // not it exists. stat follows links, so a link to a folder passes.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    return base::Failf("workspace {} does not exist", base::Quote(dir));
  }
  if (!S_ISDIR(st.st_mode)) return base::Failf("workspace {} is not a directory", base::Quote(dir));
  return dir;
}

}  // namespace lumect::remote
