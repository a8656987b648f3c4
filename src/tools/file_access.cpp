#include "tools/file_access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/path.h"
#include "base/random.h"
#include "tools/environment.h"

namespace lumect::tools {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) Reset(other.Release());
  return *this;
}

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

namespace {

const LocalEnvironment* SandboxedLocal(const Environment& env) {
  const auto* local = dynamic_cast<const LocalEnvironment*>(&env);
  if (local == nullptr || !local->Sandbox) return nullptr;
  return local;
}

std::vector<std::string> SplitRel(const std::string& rel) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string::npos) j = rel.size();
    parts.push_back(rel.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

base::Error NotRegular(const std::string& path) {
  return base::Error(fmt::format("open {}: not a regular file", path), base::ErrorKind::Invalid);
}

// A folder opened on the way to a file, and the file's name in it.
struct FolderEntry {
  UniqueFd dir;
  std::string name;
};

// The sandbox walk: from the writable root down to the file's folder, one link-refusing step at a
// time.
base::Result<FolderEntry> OpenSandboxFolder(const Environment& env, std::string_view path,
                                            bool createFolders) {
  if (SandboxedLocal(env) == nullptr) return base::Failf("sandbox environment required");
  auto root = sandboxWritableRoot(env, path);
  if (!root) return base::Failf("path is outside writable sandbox roots");
  std::vector<std::string> parts = SplitRel(root->rel);
  if (parts.back().empty() || parts.back() == ".") return base::Failf("path does not name a file");

  // Links in the root's own path are followed: the root was chosen, not planted.
  UniqueFd current(::open(root->root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current.Valid()) return base::Fail(base::Error::FromErrno(errno, "open", root->root));
  std::string walked = root->root;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string& part = parts[i];
    walked = base::Join(walked, part);
    constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;
    int fd = ::openat(current.Get(), part.c_str(), kDirFlags);
    if (fd < 0 && errno == ENOENT && createFolders) {
      if (::mkdirat(current.Get(), part.c_str(), 0755) != 0 && errno != EEXIST) {
        return base::Fail(base::Error::FromErrno(errno, "mkdir", walked));
      }
      fd = ::openat(current.Get(), part.c_str(), kDirFlags);
    }
    if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open", walked));
    current.Reset(fd);
  }
  return FolderEntry{std::move(current), parts.back()};
}

// The folder of a path outside any sandbox, links followed, so that a write through a link
// reaches the file it names.
base::Result<FolderEntry> OpenPlainFolder(const std::string& path) {
  std::string abs = path;
  if (!base::IsAbs(abs)) {
    auto a = base::Abs(abs);
    if (!a) return base::Fail(a.error());
    abs = *a;
  }
  if (auto resolved = ResolveExistingPart(abs)) abs = *resolved;
  abs = base::Clean(abs);
  const std::string dir = base::Dir(abs);
  const std::string name = base::Base(abs);
  if (name == "/" || name == "." || name == "..") {
    return base::Fail(base::Error::FromErrno(EISDIR, "open", path));
  }
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.Valid()) return base::Fail(base::Error::FromErrno(errno, "open", dir));
  return FolderEntry{std::move(fd), name};
}

base::Result<FolderEntry> OpenFolder(const Environment& env, const std::string& path,
                                     bool createFolders) {
  if (SandboxedLocal(env) != nullptr) return OpenSandboxFolder(env, path, createFolders);
  return OpenPlainFolder(path);
}

base::Status RewriteInPlace(int dirFd, const std::string& name, std::string_view data,
                            const std::string& path) {
  UniqueFd fd(::openat(dirFd, name.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.Valid()) return base::Fail(base::Error::FromErrno(errno, "open", path));
  if (int err = base::WriteAll(fd.Get(), data))
    return base::Fail(base::Error::FromErrno(err, "write", path));
  if (::close(fd.Release()) != 0) return base::Fail(base::Error::FromErrno(errno, "close", path));
  return base::Ok();
}

// Replaces name in the open folder with data: a temporary file beside it is written, flushed and
// renamed over it, so the old content stays whole until the new one is complete. The name itself
// is never followed: a link there is refused, one that appears later is replaced, not written
// through.
base::Status ReplaceAt(int dirFd, const std::string& name, std::string_view data, mode_t perm,
                       const std::string& path) {
  struct stat st {};
  std::optional<struct stat> existing;
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return base::Fail(base::Error::FromErrno(ELOOP, "open", path));
    if (S_ISDIR(st.st_mode)) return base::Fail(base::Error::FromErrno(EISDIR, "open", path));
    if (!S_ISREG(st.st_mode)) return base::Fail(NotRegular(path));
    // Replacing by rename needs no write access to the file itself; keep its protection.
    if (::faccessat(dirFd, name.c_str(), W_OK, AT_EACCESS) != 0) {
      return base::Fail(base::Error::FromErrno(errno, "open", path));
    }
    existing = st;
  } else if (errno != ENOENT) {
    return base::Fail(base::Error::FromErrno(errno, "stat", path));
  }

  const std::string prefix = "." + name.substr(0, 200) + ".tmp-";
  std::string tmp;
  int raw = -1;
  // A new file gets perm less the umask from open itself; an existing one its own mode below.
  const mode_t createMode = existing ? 0600 : (perm & 0777);
  for (int attempt = 0; attempt < 16; ++attempt) {
    tmp = prefix + base::RandomHex(8);
    raw = ::openat(dirFd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                   createMode);
    if (raw >= 0 || errno != EEXIST) break;
  }
  if (raw < 0) {
    // A writable file in a folder we may not add to can only be rewritten in place.
    if (existing && (errno == EACCES || errno == EPERM))
      return RewriteInPlace(dirFd, name, data, path);
    return base::Fail(base::Error::FromErrno(errno, "create temporary file", path));
  }
  UniqueFd fd(raw);
  auto fail = [&](int err, std::string_view op) {
    fd.Reset();
    ::unlinkat(dirFd, tmp.c_str(), 0);
    return base::Fail(base::Error::FromErrno(err, op, path));
  };
  if (existing) {
    // Keeping the owner is best effort: only a privileged process may give a file away.
    if (existing->st_uid != ::geteuid() || existing->st_gid != ::getegid()) {
      (void)::fchown(fd.Get(), existing->st_uid, existing->st_gid);
    }
    if (::fchmod(fd.Get(), existing->st_mode & 07777) != 0) return fail(errno, "chmod");
  }
  if (int err = base::WriteAll(fd.Get(), data)) return fail(err, "write");
  if (::fsync(fd.Get()) != 0) return fail(errno, "sync");
  if (::close(fd.Release()) != 0) {
    const int err = errno;
    ::unlinkat(dirFd, tmp.c_str(), 0);
    return base::Fail(base::Error::FromErrno(err, "close", path));
  }
  if (::renameat(dirFd, tmp.c_str(), dirFd, name.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(dirFd, tmp.c_str(), 0);
    return base::Fail(base::Error::FromErrno(err, "rename", path));
  }
  return base::Ok();
}

}  // namespace

std::optional<SandboxRoot> sandboxWritableRoot(const Environment& env, std::string_view path) {
  const LocalEnvironment* local = SandboxedLocal(env);
  if (local == nullptr) return std::nullopt;
  const std::string cleaned = base::Clean(path);
  for (const std::string& root :
       {base::Clean(local->Sandbox->Root), std::string("/private/tmp"), std::string("/tmp")}) {
    auto rel = base::Rel(root, cleaned);
    if (!rel) continue;
    if (*rel == ".." || rel->starts_with("../")) continue;
    return SandboxRoot{root, *rel};
  }
  return std::nullopt;
}

base::Result<UniqueFd> openSandboxFile(const Environment& env, std::string_view path, int flags,
                                       mode_t perm, bool createFolders) {
  auto folder = OpenSandboxFolder(env, path, createFolders);
  if (!folder) return base::Fail(folder.error());
  const int fd = ::openat(folder->dir.Get(), folder->name.c_str(), flags | O_CLOEXEC | O_NOFOLLOW,
                          perm & 0777);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open", path));
  return UniqueFd(fd);
}

base::Status writeFileSafely(const Environment& env, const std::string& path, std::string_view data,
                             mode_t perm) {
  auto folder = OpenFolder(env, path, /*createFolders=*/true);
  if (!folder) return base::Fail(folder.error());
  return ReplaceAt(folder->dir.Get(), folder->name, data, perm, path);
}

base::Status updateFileSafely(const Environment& env, const std::string& path,
                              const FileChange& change) {
  auto folder = OpenFolder(env, path, /*createFolders=*/false);
  if (!folder) return base::Fail(folder.error());
  // Non-blocking open so that a FIFO put in the file's place cannot hang the call; the type check
  // below refuses it.
  UniqueFd fd(::openat(folder->dir.Get(), folder->name.c_str(),
                       O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.Valid()) return base::Fail(base::Error::FromErrno(errno, "open", path));
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return base::Fail(base::Error::FromErrno(errno, "stat", path));
  if (!S_ISREG(st.st_mode)) return base::Fail(NotRegular(path));
  auto current = base::ReadAll(fd.Get(), path);
  if (!current) return base::Fail(current.error());
  fd.Reset();
  auto next = change(*current);
  if (!next) return base::Fail(next.error());
  return ReplaceAt(folder->dir.Get(), folder->name, *next, 0644, path);
}

}  // namespace lumect::tools
