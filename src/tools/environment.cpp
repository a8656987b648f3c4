/*
 * Decides which paths a tool may read or write, and keeps a session's working folder and numbered
 * shell history. A path is made absolute against the working folder, then judged by its text and
 * again by where its symbolic links lead, which ResolveExistingPart finds by walking the file
 * system. A sandbox, when set, takes the place of AllowedPaths, and writing adds a stricter check
 * that refuses links below the sandbox roots. The working folder and the history each have their
 * own lock; the other fields have none.
 */
#include "tools/environment.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <mutex>
#include <ostream>

#include "base/glob.h"
#include "base/path.h"

namespace lumect::tools {

namespace {

// The character after the root must be a slash, so "/srv/a" covers "/srv/a/b" but not "/srv/ab".
// Both arguments are expected to be cleaned, without a trailing slash.
bool Within(const std::string& root, const std::string& path) {
  if (path == root) return true;
  if (root == "/") return path.starts_with("/");
  return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

bool HasGlobMeta(std::string_view element) {
  return element.find_first_of("*?[\\") != std::string_view::npos;
}

// An allowed-path entry with the links of its fixed leading part resolved: the elements before
// the first one holding a glob character.
std::string ResolveEntry(const std::string& entry) {
  std::vector<std::string> elems = base::Elements(entry);
  size_t fixed = 0;
  while (fixed < elems.size() && !HasGlobMeta(elems[fixed])) ++fixed;
  std::string prefix = "/";
  for (size_t i = 0; i < fixed; ++i) prefix = base::Join(prefix, elems[i]);
  auto resolved = ResolveExistingPart(prefix);
  if (!resolved) return entry;
  std::string out = *resolved;
  for (size_t i = fixed; i < elems.size(); ++i) out = base::Join(out, elems[i]);
  return out;
}

bool EntryCovers(const std::string& entry, const std::string& path) {
  // A malformed pattern counts as no match, though the entry still covers its own literal text and
  // whatever lies below it.
  return Within(entry, path) || base::GlobMatch(entry, path).value_or(false);
}

}  // namespace

bool IsPathWritable(const Environment& env, std::string_view path) {
  if (const auto* w = dynamic_cast<const PathWritableEnvironment*>(&env)) {
    return w->IsPathWritable(path);
  }
  return env.IsPathAllowed(path);
}

std::string ExpandTilde(std::string_view path) {
  return base::ExpandHome(path);
}

bool HasSymlinkComponent(std::string_view path, const std::vector<std::string>& roots) {
  std::string root;
  std::string rel;
  bool found = false;
  for (const auto& r : roots) {
    std::string cleaned = base::Clean(r);
    auto relative = base::Rel(cleaned, path);
    if (!relative) continue;
    if (*relative == ".." || relative->starts_with("../")) continue;
    root = cleaned;
    rel = *relative;
    found = true;
    break;
  }
  if (!found) return true;
  std::string current = root;
  for (const auto& elem : base::Elements(rel)) {
    if (elem == ".") continue;
    current = base::Join(current, elem);
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) {
      // Nothing can lie below a missing entry, so the walk ends there without a link. Any other
      // failure, such as a folder that may not be searched, is answered as if a link had been
      // found.
      return errno != ENOENT;
    }
    if (S_ISLNK(st.st_mode)) return true;
  }
  return false;
}

std::optional<std::string> ResolveExistingPart(std::string_view path) {
  if (!base::IsAbs(path)) return std::nullopt;
  std::deque<std::string> todo;
  for (auto& e : base::Elements(path)) todo.push_back(std::move(e));
  std::string current = "/";
  int links = 0;
  while (!todo.empty()) {
    std::string elem = std::move(todo.front());
    todo.pop_front();
    if (elem == ".") continue;
    if (elem == "..") {
      // Links in current are already resolved, so this is the parent of the folder really reached,
      // not of the link's name.
      current = base::Dir(current);
      continue;
    }
    std::string next = base::Join(current, elem);
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
      // Nothing below a missing entry can be a link yet.
      std::string out = next;
      for (const auto& rest : todo) out = base::Join(out, rest);
      return out;
    }
    if (!S_ISLNK(st.st_mode)) {
      current = std::move(next);
      continue;
    }
    if (++links > 40) return std::nullopt;
    std::string target(4096, '\0');
    ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
    // readlink cuts a long target short without an error, so a full buffer is treated as a failed
    // read.
    if (n < 0 || static_cast<size_t>(n) >= target.size()) return std::nullopt;
    target.resize(static_cast<size_t>(n));
    // A relative target starts from the folder holding the link, which current still is because it
    // was not moved on to next.
    if (base::IsAbs(target)) current = "/";
    auto targetElems = base::Elements(target);
    todo.insert(todo.begin(), targetElems.begin(), targetElems.end());
  }
  return current;
}

WorkingFolder::WorkingFolder(const WorkingFolder& other) {
  std::lock_guard lock(other.mu_);
  current_ = other.current_;
  home_ = other.home_;
}

WorkingFolder& WorkingFolder::operator=(const WorkingFolder& other) {
  if (this == &other) return *this;
  // The values are copied out under the other object's lock and stored under this one's. The two
  // locks are never held together, so a = b and b = a on two threads cannot deadlock.
  std::string current;
  std::string home;
  {
    std::lock_guard lock(other.mu_);
    current = other.current_;
    home = other.home_;
  }
  std::lock_guard lock(mu_);
  current_ = std::move(current);
  home_ = std::move(home);
  return *this;
}

WorkingFolder& WorkingFolder::operator=(std::string dir) {
  std::lock_guard lock(mu_);
  current_ = dir;
  home_ = std::move(dir);
  return *this;
}

std::string WorkingFolder::Get() const {
  std::lock_guard lock(mu_);
  return current_;
}

std::string WorkingFolder::Home() const {
  std::lock_guard lock(mu_);
  return home_;
}

void WorkingFolder::Follow(std::string dir) {
  std::lock_guard lock(mu_);
  current_ = std::move(dir);
}

std::ostream& operator<<(std::ostream& out, const WorkingFolder& f) {
  return out << f.Get();
}

void LocalEnvironment::FollowShellDir(std::string path) {
  if (!ShellFence.empty()) {
    const std::string fence = base::Clean(ShellFence);
    const std::string dir = base::Clean(path);
    // With the fence "/w", "/w/sub" is followed and "/wx" is not. A fence of "/" is used as it
    // stands, since adding a slash would give "//", which no cleaned path starts with.
    if (dir != fence && !dir.starts_with(fence == "/" ? fence : fence + "/")) return;
  }
  Dir.Follow(std::move(path));
}

std::string LocalEnvironment::MakeAbs(std::string_view path) const {
  if (base::IsAbs(path)) return base::Clean(path);
  return base::Clean(base::Join(WorkingDir(), path));
}

bool LocalEnvironment::IsPathAllowed(std::string_view path) const {
  if (Sandbox) {
    std::string abs = MakeAbs(path);
    std::vector<std::string> places = {base::Clean(Sandbox->Root), "/tmp", "/private/tmp"};
    for (const auto& ro : Sandbox->ReadOnlyPaths) places.push_back(base::Clean(ro));
    auto inside = [&](const std::string& p) {
      for (const auto& place : places) {
        if (Within(place, p)) return true;
      }
      return false;
    };
    if (!inside(abs)) return false;
    // Where the path really leads must be inside too: a link in the sandbox must not take a
    // file tool out of it.
    auto resolved = ResolveExistingPart(abs);
    if (!resolved) return false;
    if (*resolved == abs || inside(*resolved)) return true;
    // A place may itself be reached through a link: if "/s" links to "/data/s", then "/s/a"
    // resolves to "/data/s/a", which only the resolved place contains.
    for (const auto& place : places) {
      auto real = ResolveExistingPart(place);
      if (real && Within(*real, *resolved)) return true;
    }
    return false;
  }
  if (AllowedPaths.empty()) return true;

  std::string abs = MakeAbs(path);
  std::vector<std::string> entries;
  entries.reserve(AllowedPaths.size());
  // The tilde is expanded first, since MakeAbs would take "~/code" for a path relative to the
  // working folder.
  for (const auto& raw : AllowedPaths) entries.push_back(MakeAbs(ExpandTilde(raw)));

  bool lexical = false;
  for (const auto& e : entries) {
    if (EntryCovers(e, abs)) {
      lexical = true;
      break;
    }
  }
  if (!lexical) return false;
  // The path as written is covered; where it really leads must be covered too.
  auto resolved = ResolveExistingPart(abs);
  if (!resolved) return false;
  if (*resolved == abs) return true;
  for (const auto& e : entries) {
    if (EntryCovers(e, *resolved) || EntryCovers(ResolveEntry(e), *resolved)) return true;
  }
  return false;
}

bool LocalEnvironment::IsPathWritable(std::string_view path) const {
  if (!IsPathAllowed(path)) return false;
  if (!Sandbox) return true;
  std::string abs = MakeAbs(path);
  for (const auto& ro : Sandbox->ReadOnlyPaths) {
    if (Within(base::Clean(ro), abs)) return false;
  }
  // The sandbox root comes first because only the first root containing the path is used: a
  // sandbox under "/tmp" is examined from its own root down.
  return !HasSymlinkComponent(abs, {Sandbox->Root, "/private/tmp", "/tmp"});
}

std::int64_t LocalEnvironment::RecordCommand(std::string command) {
  std::unique_lock lock(shellHistoryMu_);
  ++shellNextID_;
  shellHistory_.push_back({shellNextID_, std::move(command)});
  return shellNextID_;
}

std::optional<std::string> LocalEnvironment::LookupCommand(std::int64_t id) const {
  std::shared_lock lock(shellHistoryMu_);
  for (const auto& r : shellHistory_) {
    if (r.ID == id) return r.Command;
  }
  return std::nullopt;
}

std::shared_ptr<LocalEnvironment> LocalEnvironment::Clone() const {
  auto c = std::make_shared<LocalEnvironment>();
  c->Dir = Dir;
  c->AllowedPaths = AllowedPaths;
  c->ShellFence = ShellFence;
  c->ShellSandbox = ShellSandbox;
  c->SaveTokens = SaveTokens;
  c->CompressCommands = CompressCommands;
  c->ReadFiles = ReadFiles;
  c->Sandbox = Sandbox;
  // Dir took its own lock when it was copied above. The new environment is still known to this
  // call alone, so just the source's history needs locking here.
  std::shared_lock lock(shellHistoryMu_);
  c->shellHistory_ = shellHistory_;
  c->shellNextID_ = shellNextID_;
  return c;
}

}  // namespace lumect::tools
