/*
 * Gives a command one writable directory tree plus a set of read-only paths, and turns that into
 * the policy or command line that a platform confinement backend enforces. Setup and Attach both
 * go through Make, which checks the backend, then the limits, and only then creates the root
 * directory. Read and write lists are rebuilt from Root, ReadOnlyPaths and the backend's system
 * paths on each call, so a change to either field shows up in the next policy. The path tests
 * compare text, and the shell checks add a lookup of the real path. Export and deletion work
 * directly on the host file system, outside the confinement.
 */
#include "sandbox/sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "base/file.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"

namespace lumect::sandbox {

namespace {

// Resolves symbolic links through the host file system, so it yields nullopt when the path does
// not exist or cannot be walked. The copy into a std::string supplies the terminating null that a
// string_view need not have.
std::optional<std::string> RealPath(std::string_view path) {
  char buf[PATH_MAX];
  std::string p(path);
  if (::realpath(p.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// On macOS /etc, /tmp and /var are links into /private. Both spellings are listed because
// ReadableWithin tests a path as written and again after resolving it: /tmp/a resolves to
// /private/tmp/a, and each form needs a matching entry.
const std::vector<std::string>& DarwinSystemReadPaths() {
  static const std::vector<std::string> paths = {
      "/bin", "/sbin", "/dev",         "/etc",         "/Library",     "/System", "/usr",
      "/var", "/opt",  "/private/etc", "/private/tmp", "/private/var", "/tmp"};
  return paths;
}

}  // namespace

// Reads digits with at most one unit, ignoring case and surrounding blanks, and returns bytes.
// "2G" gives 2 * 2^30 = 2147483648, and a bare number counts as bytes. Signs, fractions and zero
// are refused. So is "512MB": only the "B" is stripped, and the "M" left behind is not a digit.
base::Result<std::uint64_t> ParseMemoryLimit(std::string_view text) {
  std::string upper = base::AsciiUpper(base::TrimSpace(text));
  if (upper.empty()) return base::Failf("memory limit is empty");

  struct Unit {
    std::string_view suffix;
    std::uint64_t multiplier;
  };
  // The first match wins, so the order matters: "B" must stay last, because "TIB", "GIB", "MIB"
  // and "KIB" end in it too. Were it tried first, "2GIB" would be cut to "2GI" and refused.
  static constexpr Unit kUnits[] = {
      {"TIB", 1ull << 40}, {"T", 1ull << 40},   {"GIB", 1ull << 30},
      {"G", 1ull << 30},   {"MIB", 1ull << 20}, {"M", 1ull << 20},
      {"KIB", 1024},       {"K", 1024},         {"B", 1},
  };
  std::string_view rest = upper;
  std::uint64_t multiplier = 1;
  for (const auto& u : kUnits) {
    if (rest.ends_with(u.suffix)) {
      rest.remove_suffix(u.suffix.size());
      // Trimming again allows a blank between number and unit, as in "2 G".
      rest = base::TrimSpace(rest);
      multiplier = u.multiplier;
      break;
    }
  }
  auto invalid = [&] {
    return base::Failf("invalid memory limit {} (use values such as 512M or 2G)",
                       base::Quote(text));
  };
  if (rest.empty()) return invalid();
  std::uint64_t n = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return invalid();
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently: n * 10 + d fits
    // exactly when n <= (max - d) / 10.
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return invalid();
    n = n * 10 + d;
  }
  if (n == 0) return invalid();
  // The digits may fit in 64 bits while the byte count does not. For example, 16777216T is 2^24 *
  // 2^40 = 2^64, one more than the maximum.
  if (n > std::numeric_limits<std::uint64_t>::max() / multiplier) {
    return base::Failf("memory limit {} is too large", base::Quote(text));
  }
  return n * multiplier;
}

// Only checks that the text parses; the byte count is dropped and MaxMemory stays a string.
base::Status Limits::Validate() const {
  if (auto r = ParseMemoryLimit(MaxMemory); !r)
    return base::Fail(base::Wrap(r.error(), "max memory"));
  return base::Ok();
}

// True when the path equals an entry or lies below it, judged by text alone without resolving
// links. An empty list gives false.
bool PathWithinAny(std::string_view path, const std::vector<std::string>& list) {
  std::string p = base::Clean(path);
  for (const auto& entry : list) {
    std::string e = base::Clean(entry);
    if (p == e) return true;
    // The root directory needs its own case because its name already ends in the separator: for
    // "/usr" the general test would look for a slash at index 1 and find "u".
    if (e == "/") {
      if (p.starts_with("/")) return true;
      continue;
    }
    // Requiring a slash right after the prefix keeps siblings apart: "/a/bc" starts with "/a/b"
    // but is not inside it.
    if (p.size() > e.size() && p.starts_with(e) && p[e.size()] == '/') return true;
  }
  return false;
}

// Keeps the first occurrence of each cleaned path, so the order of the input survives. Empty
// entries and those that clean to "." are dropped.
std::vector<std::string> UniqueCleanPaths(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& raw : list) {
    if (raw.empty()) continue;
    std::string p = base::Clean(raw);
    if (p.empty() || p == ".") continue;
    if (std::find(out.begin(), out.end(), p) != out.end()) continue;
    out.push_back(std::move(p));
  }
  return out;
}

SandboxStatus CheckStatus(const platform::ConfinementBackend& backend) {
  SandboxStatus s;
  s.Platform = backend.Platform();
  s.Backend = backend.Name();
  s.Path = backend.Path();
  s.Message = backend.UnavailableReason();
  // An empty reason is what marks the backend as available, so the message and the flag cannot
  // disagree.
  s.Available = s.Message.empty();
  return s;
}

SandboxStatus CheckStatus() {
  return CheckStatus(*platform::Confinement());
}

base::Status CheckPlatform() {
  auto backend = platform::Confinement();
  if (!backend->Available()) {
    return base::Failf("sandbox mode requires {}, which is unavailable", backend->Name());
  }
  return base::Ok();
}

namespace {

// An empty memory limit becomes 2G and a process limit of 0 becomes 256; the disk and CPU values
// are stored as given. A memory limit of blanks is not empty here, so it gets no default and fails
// in Validate.
base::Result<Sandbox> Make(std::string root, std::string maxMemory, int maxProcesses,
                           std::string maxDisk, int maxCPU, std::string_view createContext) {
  if (auto st = CheckPlatform(); !st) return base::Fail(st.error());
  Sandbox sb;
  sb.Limits.MaxMemory = maxMemory.empty() ? "2G" : std::move(maxMemory);
  sb.Limits.MaxProcesses = maxProcesses == 0 ? 256 : maxProcesses;
  sb.Limits.MaxDisk = std::move(maxDisk);
  sb.Limits.MaxCPU = maxCPU;
  if (auto st = sb.Limits.Validate(); !st) return base::Fail(st.error());
  // Comes after the checks so that a missing backend or a bad limit leaves no new directory
  // behind.
  if (auto st = base::MkdirAll(root, 0755); !st) {
    return base::Fail(base::Wrap(st.error(), std::string(createContext)));
  }
  sb.Root = std::move(root);
  return sb;
}

}  // namespace

base::Result<Sandbox> Setup(const std::string& base, const std::string& name, std::string maxMemory,
                            int maxProcesses, std::string maxDisk, int maxCPU) {
  return Make(base::Join(base, name), std::move(maxMemory), maxProcesses, std::move(maxDisk),
              maxCPU, "creating sandbox directory");
}

base::Result<Sandbox> Attach(const std::string& root, std::string maxMemory, int maxProcesses,
                             std::string maxDisk, int maxCPU) {
  return Make(root, std::move(maxMemory), maxProcesses, std::move(maxDisk), maxCPU,
              "recreating sandbox directory");
}

// Replaces the list only after each path has passed, so a failure leaves the earlier list in
// place.
base::Status Sandbox::SetReadOnlyPaths(const std::vector<std::string>& paths) {
  std::string root = base::Clean(Root);
  std::vector<std::string> unique = UniqueCleanPaths(paths);
  for (const auto& p : unique) {
    // Overlap is tested both ways. With root /w/box, /w/box/lib is refused because it lies inside
    // the root, and /w because it contains the root; either would make one file both read-only and
    // writable.
    if (PathWithinAny(p, {root}) || PathWithinAny(root, {p})) {
      return base::Failf("read-only path {} overlaps writable sandbox root {}", p, root);
    }
  }
  ReadOnlyPaths = std::move(unique);
  return base::Ok();
}

std::vector<std::string> Sandbox::ReadPaths() const {
  std::vector<std::string> all = platform::Confinement()->SystemReadPaths();
  all.push_back(Root);
  all.insert(all.end(), ReadOnlyPaths.begin(), ReadOnlyPaths.end());
  return UniqueCleanPaths(all);
}

// The extra paths enter the write list only; reading is governed by ReadPaths alone.
platform::ConfinementPolicy Sandbox::Policy(const std::vector<std::string>& extraWrites) const {
  platform::ConfinementPolicy policy;
  policy.ReadPaths = ReadPaths();
  std::vector<std::string> writes = platform::Confinement()->SystemWritePaths();
  writes.push_back(Root);
  writes.insert(writes.end(), extraWrites.begin(), extraWrites.end());
  policy.WritePaths = UniqueCleanPaths(writes);
  return policy;
}

base::Result<std::vector<std::string>> Sandbox::CommandArgv(
    const std::vector<std::string>& command, const std::vector<std::string>& extraWrites) const {
  return platform::Confinement()->Argv(Policy(extraWrites), command);
}

// The whole line is passed as a single argument, so bash does the splitting, quoting and
// expansion.
base::Result<std::vector<std::string>> Sandbox::ShellArgv(std::string_view commandLine) const {
  return CommandArgv({"bash", "-c", std::string(commandLine)});
}

namespace {
// Both the written and the resolved path must be covered. A link at /w/box/x that points to
// /home/k passes the first test but fails the second. A path that does not exist is not readable.
bool ReadableWithin(std::string_view path, const std::vector<std::string>& readable) {
  auto resolved = RealPath(path);
  if (!resolved) return false;
  return PathWithinAny(path, readable) && PathWithinAny(*resolved, readable);
}
}  // namespace

bool Sandbox::ShellReadable(std::string_view path) const {
  return ReadableWithin(path, ReadPaths());
}

// Uses the fixed macOS list instead of asking the backend, so the rule set does not depend on
// which backend is active.
bool Sandbox::DarwinShellReadable(std::string_view path) const {
  return ReadableWithin(path, DarwinReadPaths(Root, ReadOnlyPaths));
}

bool Sandbox::CanRead(std::string_view path) const {
  return PathWithinAny(path, ReadOnlyPaths);
}
bool Sandbox::IsReadOnly(std::string_view path) const {
  return PathWithinAny(path, ReadOnlyPaths);
}

std::vector<std::string> DarwinReadPaths(std::string_view root,
                                         const std::vector<std::string>& readOnlyPaths) {
  std::vector<std::string> all = DarwinSystemReadPaths();
  all.emplace_back(root);
  all.insert(all.end(), readOnlyPaths.begin(), readOnlyPaths.end());
  return UniqueCleanPaths(all);
}

// Builds a macOS sandbox profile that denies by default and then adds allowances: metadata for the
// folders above the root, reading for DarwinReadPaths, and writing for the root and a few device
// and temporary paths.
std::string DarwinProfile(std::string_view root, const std::vector<std::string>& readOnlyPaths) {
  std::string out =
      "(version 1)\n"
      "(deny default)\n"
      "(import \"system.sb\")\n"
      "(allow process-fork)\n"
      "(allow process-exec)\n"
      "(allow signal (target same-sandbox))\n"
      "(allow sysctl-read)\n"
      "(allow ipc-posix-shm* (ipc-posix-name-regex #\"^/?__KMP_REGISTERED_LIB_[0-9]+$\"))\n"
      "(allow mach-lookup)\n"
      "(allow network*)\n"
      "(allow system-socket)\n";
  // Falls back to the root as given when it cannot be resolved, for instance because it does not
  // exist yet.
  std::string resolved = RealPath(root).value_or(std::string(root));
  // Metadata of every folder above the root, so that programs can walk down to it.
  std::string dir = base::Dir(resolved);
  for (;;) {
    // A literal rule covers that one folder and not what lies below it. For a resolved root of
    // /w/box the loop emits /w and then /, and stops after emitting the top.
    out += fmt::format("(allow file-read-metadata (literal {}))\n", base::Quote(dir));
    if (dir == "/" || dir == ".") break;
    dir = base::Dir(dir);
  }
  for (const auto& p : DarwinReadPaths(root, readOnlyPaths)) {
    out += fmt::format("(allow file-read* (subpath {}))\n", base::Quote(p));
  }
  std::vector<std::string> writes = {"/dev/null",      "/dev/stdout",          "/dev/stderr",
                                     "/private/tmp",   "/private/var/folders", "/tmp",
                                     std::string(root)};
  for (const auto& p : UniqueCleanPaths(writes)) {
    out += fmt::format("(allow file-write* (subpath {}))\n", base::Quote(p));
  }
  return out;
}

// Stops at the first real entry. A root that cannot be opened, such as one already deleted, counts
// as empty.
bool Sandbox::IsEmpty() const {
  DIR* d = ::opendir(Root.c_str());
  if (d == nullptr) return true;
  bool empty = true;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    empty = false;
    break;
  }
  ::closedir(d);
  return empty;
}

namespace {

base::Status CopyFile(const std::string& from, const std::string& to, mode_t mode) {
  // O_NOFOLLOW makes the open fail if the last component is a link, so a file swapped for a link
  // after CopyTree's lstat is not followed.
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return base::Fail(base::Error::FromErrno(errno, "open", from));
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, (mode & 07777) | 0666);
  if (out < 0) {
    // Saved first because close may overwrite errno.
    int err = errno;
    ::close(in);
    return base::Fail(base::Error::FromErrno(err, "open", to));
  }
  char buf[64 * 1024];
  base::Status st = base::Ok();
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      st = base::Fail(base::Error::FromErrno(errno, "read", from));
      break;
    }
    if (n == 0) break;
    // A write may take fewer bytes than asked. If 65536 were read and 4096 written, the next turn
    // offers the remaining 61440 from offset 4096. An interrupted call is repeated with the offset
    // unchanged.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        st = base::Fail(base::Error::FromErrno(errno, "write", to));
        break;
      }
      off += w;
    }
    // The break after a write error leaves only the inner loop; this one ends the copying.
    if (!st) break;
  }
  ::close(in);
  // Closing can report a write error that was held back, so it counts as failure, but it does not
  // replace an earlier error.
  if (::close(out) != 0 && st) st = base::Fail(base::Error::FromErrno(errno, "close", to));
  return st;
}

// Copies the contents of one folder into another that must already exist. It stops at the first
// error and leaves in place whatever was copied by then.
base::Status CopyTree(const std::string& from, const std::string& to) {
  DIR* d = ::opendir(from.c_str());
  if (d == nullptr) return base::Fail(base::Error::FromErrno(errno, "open", from));
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  // The names are collected and the folder closed before any recursion, so deep trees do not hold
  // one descriptor per level. Sorting makes the order independent of the file system.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    std::string src = base::Join(from, name);
    std::string dst = base::Join(to, name);
    struct stat st {};
    if (::lstat(src.c_str(), &st) != 0)
      return base::Fail(base::Error::FromErrno(errno, "lstat", src));
    if (S_ISDIR(st.st_mode)) {
      if (::mkdir(dst.c_str(), 0777) != 0) {
        int err = errno;
        struct stat existing {};
        // An existing real folder is merged into, but a link to a folder is refused, because lstat
        // reports the link itself. Existing files are not merged: O_EXCL in CopyFile makes them an
        // error.
        if (err != EEXIST || ::lstat(dst.c_str(), &existing) != 0 || !S_ISDIR(existing.st_mode)) {
          return base::Fail(base::Error::FromErrno(err, "mkdir", dst));
        }
      }
      if (auto s = CopyTree(src, dst); !s) return s;
    } else if (S_ISLNK(st.st_mode)) {
      std::string target(4096, '\0');
      ssize_t n = ::readlink(src.c_str(), target.data(), target.size());
      if (n < 0) return base::Fail(base::Error::FromErrno(errno, "readlink", src));
      // readlink adds no terminating null and returns the length, so the buffer is cut to that
      // size. The target text is copied unchanged, and relative links stay relative.
      target.resize(static_cast<size_t>(n));
      if (::symlink(target.c_str(), dst.c_str()) != 0) {
        return base::Fail(base::Error::FromErrno(errno, "symlink", dst));
      }
    } else if (S_ISREG(st.st_mode)) {
      if (auto s = CopyFile(src, dst, st.st_mode); !s) return s;
    } else {
      return base::Failf("{}: unsupported file type", src);
    }
  }
  return base::Ok();
}

// Links count as one entry each and are not followed, which also rules out loops. Folders that
// cannot be opened add 0, and entries that cannot be examined are skipped.
int CountNonFolders(const std::string& dir) {
  int count = 0;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  std::vector<std::string> subdirs;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string p = base::Join(dir, name);
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      subdirs.push_back(std::move(p));
    } else {
      ++count;
    }
  }
  ::closedir(d);
  for (const auto& s : subdirs) count += CountNonFolders(s);
  return count;
}

}  // namespace

base::Result<int> Sandbox::ExportTo(const std::string& folder) const {
  if (auto st = base::MkdirAll(folder, 0755); !st) {
    return base::Fail(base::Wrap(st.error(), "creating export directory"));
  }
  if (auto st = CopyTree(Root, folder); !st) {
    return base::Fail(base::Wrap(st.error(), "copying sandbox files"));
  }
  // Counts what the folder holds after the copy, including earlier contents: 3 files already there
  // plus 2 copied gives 5.
  return CountNonFolders(folder);
}

// Removing a root that is already gone succeeds, so the call can be repeated. The error_code
// overload reports file system failures through ec instead of throwing, and a link inside the tree
// is removed without touching its target.
base::Status Sandbox::Delete() const {
  std::error_code ec;
  std::filesystem::remove_all(Root, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return base::Fail(base::Error::FromErrno(ec.value(), "remove", Root));
  }
  return base::Ok();
}

}  // namespace lumect::sandbox
