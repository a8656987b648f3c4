#include "base/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "base/file_lock.h"
#include "base/process.h"
#include "base/random.h"

namespace lumect::base {
namespace {

// Closes a descriptor on scope exit unless released.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }
  // Closes now and reports close's own error (which may be a delayed write error).
  int Close() {
    const int fd = std::exchange(fd_, -1);
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

}  // namespace

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

Result<std::string> ReadAll(int fd, const std::string& path, std::optional<size_t> limit) {
  std::string out;
  struct stat st {};
  size_t hint = 0;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    hint = static_cast<size_t>(st.st_size);
  }
  // Read one byte beyond the limit: a file that shrank or grew since fstat is judged by what it
  // really holds.
  const size_t cap = limit ? (*limit == std::numeric_limits<size_t>::max() ? *limit : *limit + 1)
                           : std::numeric_limits<size_t>::max();
  out.reserve(std::min(hint, cap) + 1);
  constexpr size_t kChunk = 64 * 1024;
  while (out.size() < cap) {
    const size_t want = std::min(cap - out.size(), std::max(kChunk, out.capacity() - out.size()));
    const size_t old = out.size();
    out.resize(old + want);
    const ssize_t n = ::read(fd, out.data() + old, want);
    if (n < 0) {
      const int err = errno;
      out.resize(old);
      if (err == EINTR) continue;
      return Fail(Error::FromErrno(err, "read", path));
    }
    out.resize(old + static_cast<size_t>(n));
    if (n == 0) break;
  }
  if (limit && out.size() > *limit) {
    return Fail(Error(fmt::format("read {}: file is larger than {} bytes", path, *limit),
                      ErrorKind::TooLarge));
  }
  return out;
}

namespace {

Result<std::string> ReadFileImpl(const std::string& path, std::optional<size_t> limit) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(Error::FromErrno(errno, "open", path));
  return ReadAll(fd.get(), path, limit);
}

// The folder and the last element of path ("a/b" gives "a" and "b", "b" gives "." and "b").
std::pair<std::string, std::string> SplitPath(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

Result<std::string> FollowLinks(const std::string& path) {
  constexpr int kMaxLinks = 40;  // as the kernel's own limit
  std::string cur = path;
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    struct stat st {};
    if (::lstat(cur.c_str(), &st) != 0) {
      if (errno == ENOENT) return cur;  // a link may name a file still to be made
      return Fail(Error::FromErrno(errno, "stat", cur));
    }
    if (!S_ISLNK(st.st_mode)) return cur;
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 256), '\0');
    for (;;) {
      const ssize_t n = ::readlink(cur.c_str(), target.data(), target.size());
      if (n < 0) return Fail(Error::FromErrno(errno, "readlink", cur));
      if (static_cast<size_t>(n) < target.size()) {
        target.resize(static_cast<size_t>(n));
        break;
      }
      target.resize(target.size() * 2);  // the link changed since lstat
    }
    if (target.empty()) return Fail(Error::FromErrno(ENOENT, "readlink", cur));
    if (target[0] != '/') {
      const std::string folder = SplitPath(cur).first;
      target = (folder == "/" ? "" : folder) + "/" + target;
    }
    cur = std::move(target);
  }
  return Fail(Error::FromErrno(ELOOP, "stat", path));
}

Status WriteFileAtomic(const std::string& given, std::string_view data,
                       const WriteFileOptions& options) {
  if (given.empty()) return Fail(Error::FromErrno(ENOENT, "write", given));
  std::string path = given;
  if (options.followSymlinks) {
    auto target = FollowLinks(given);
    if (!target) return Fail(std::move(target.error()));
    path = std::move(*target);
  }
  auto [dir, base] = SplitPath(path);
  if (base.empty() || base == "." || base == "..") {
    return Fail(Error::FromErrno(EISDIR, "write", path));
  }

  // What is there now decides the mode (and owner) of the replacement.
  mode_t mode = options.newFileMode;
  std::optional<struct stat> existing;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Fail(Error::FromErrno(EISDIR, "write", path));
    // For a link, the file it names says what mode its content had.
    if (!S_ISLNK(st.st_mode) || ::stat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return Fail(Error::FromErrno(EISDIR, "write", path));
      existing = st;
      mode = st.st_mode & 07777;
    }
  } else if (errno != ENOENT) {
    return Fail(Error::FromErrno(errno, "stat", path));
  }
  if (options.mode) mode = *options.mode;

  // A unique name in the same folder, so the rename stays on one file system. Long names are cut
  // to stay within the file system's name limit.
  auto temp = CreateTempFile(dir + "/." + base.substr(0, 200) + ".tmp-");
  if (!temp) return Fail(temp.error());
  const std::string tmp = temp->path;
  Fd fd(temp->fd);
  // Holds the file's lock past the close below until the rename is done (best effort).
  Fd lock(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  auto fail = [&](int err, std::string_view op) {
    if (fd.get() >= 0) fd.Close();
    ::unlink(tmp.c_str());
    return Fail(Error::FromErrno(err, op, path));
  };

  // Owner first: a change of owner may clear set-id bits that chmod then restores. Keeping the
  // owner is best effort (only a privileged process may give a file away).
  if (existing && (existing->st_uid != ::geteuid() || existing->st_gid != ::getegid())) {
    (void)::fchown(fd.get(), existing->st_uid, existing->st_gid);
  }
  if (::fchmod(fd.get(), mode) != 0) return fail(errno, "chmod");
  if (int err = WriteAll(fd.get(), data)) return fail(err, "write");
  if (::fsync(fd.get()) != 0) return fail(errno, "sync");
  if (int err = fd.Close()) return fail(err, "close");
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno, "rename");

  if (options.syncDir) {
    Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirFd.get() < 0 || ::fsync(dirFd.get()) != 0) {
      return Fail(Error::FromErrno(errno, "sync folder", dir));
    }
  }
  return Ok();
}

namespace {

// The writer's process id in a name CreateTempFile made ("….tmp-…<pid>-<16 hex>"), else 0.
pid_t TempFileWriter(std::string_view name) {
  if (!name.starts_with('.')) return 0;
  const size_t dash = name.rfind('-');
  if (dash == std::string_view::npos) return 0;
  const std::string_view random = name.substr(dash + 1);
  if (random.size() != 16 || !std::all_of(random.begin(), random.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      })) {
    return 0;
  }
  const std::string_view head = name.substr(0, dash);
  const size_t before = head.rfind('-');
  if (before == std::string_view::npos) return 0;
  const std::string_view digits = head.substr(before + 1);
  if (digits.empty() || digits.size() > 10 ||
      head.substr(0, before + 1).find(".tmp-") == std::string_view::npos) {
    return 0;
  }
  int64_t pid = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    pid = pid * 10 + (c - '0');
  }
  return pid > 0 && pid <= std::numeric_limits<pid_t>::max() ? static_cast<pid_t>(pid) : 0;
}

}  // namespace

namespace {

// The end of a temporary name, "<pid>-<16 hex>": the process id and a random number drawn once per
// process, counted on for each name, so that a name costs no system call (atomic writers make one
// per write). A forked child draws its own; so does a writer that found its name taken, so that
// names seen in a folder tell nothing of the next ones.
std::atomic<pid_t> tempNamePid{0};
std::atomic<uint64_t> tempNameNext{0};

void ForgetTempNames() {
  tempNamePid.store(0, std::memory_order_relaxed);
}

std::string TempNameTail(bool fresh) {
  static const bool forkHandled = [] {
    return ::pthread_atfork(nullptr, nullptr, ForgetTempNames) == 0;
  }();
  pid_t pid = tempNamePid.load(std::memory_order_acquire);
  // Without the fork handler a child could not know it is one: ask every time.
  if (pid == 0 || fresh || !forkHandled) {
    pid = ::getpid();
    uint64_t start = 0;
    const std::string random = RandomBytes(sizeof start);
    std::memcpy(&start, random.data(), sizeof start);
    tempNameNext.store(start, std::memory_order_relaxed);
    tempNamePid.store(pid, std::memory_order_release);
  }
  const uint64_t n = tempNameNext.fetch_add(1, std::memory_order_relaxed);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string tail = std::to_string(pid);
  tail += '-';
  for (int shift = 60; shift >= 0; shift -= 4) tail += kDigits[(n >> shift) & 0xf];
  return tail;
}

}  // namespace

Result<TempFile> CreateTempFile(const std::string& pathPrefix) {
  std::string path;
  bool taken = false;
  for (int attempt = 0; attempt < 16; ++attempt) {
    path = pathPrefix + TempNameTail(taken);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) {
        taken = true;
        continue;
      }
      break;
    }
    // A file system without such locks leaves the process id alone to speak for the writer.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK) return TempFile{fd, path};
    // Locked already: only a sweep that took this process id for a dead one (from another
    // process-id namespace) does that, and it removes the file. Take another name.
    ::close(fd);
  }
  return Fail(Error::FromErrno(errno, "create temporary file", path));
}

size_t RemoveAbandonedTempFiles(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  std::vector<std::pair<std::string, pid_t>> candidates;
  while (const dirent* e = ::readdir(d)) {
    if (pid_t pid = TempFileWriter(e->d_name)) candidates.emplace_back(e->d_name, pid);
  }
  const int dfd = ::dirfd(d);
  size_t removed = 0;
  for (const auto& [name, pid] : candidates) {
    if (ProcessAlive(pid)) continue;
    Fd fd(::openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && !LockUnsupported(errno)) continue;
    // Still the file that was examined, not one renamed into its name meanwhile.
    struct stat now {};
    if (::fstatat(dfd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != st.st_dev ||
        now.st_ino != st.st_ino) {
      continue;
    }
    if (::unlinkat(dfd, name.c_str(), 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

Result<std::string> ReadFile(const std::string& path) {
  return ReadFileImpl(path, std::nullopt);
}

Result<std::string> ReadFileLimited(const std::string& path, size_t maxBytes) {
  return ReadFileImpl(path, maxBytes);
}

Result<int> OpenRegularFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(Error::FromErrno(errno, "open", path));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(Error::FromErrno(errno, "stat", path));
  if (!S_ISREG(st.st_mode)) {
    std::string what = S_ISDIR(st.st_mode)                          ? " (a directory)"
                       : S_ISFIFO(st.st_mode)                       ? " (a named pipe)"
                       : S_ISSOCK(st.st_mode)                       ? " (a socket)"
                       : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? " (a device)"
                                                                    : "";
    return Fail(
        Error(fmt::format("read {}: not a regular file{}", path, what), ErrorKind::Invalid));
  }
  // Reads of a regular file do not wait anyway, but some file systems honour the flag.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return Fail(Error::FromErrno(errno, "fcntl", path));
  }
  return fd.Release();
}

Result<std::string> ReadRegularFile(const std::string& path, size_t maxBytes) {
  auto opened = OpenRegularFile(path);
  if (!opened) return Fail(opened.error());
  Fd fd(*opened);
  return ReadAll(fd.get(), path, maxBytes);
}

Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) return Fail(Error::FromErrno(errno, "open", path));
  if (int err = WriteAll(fd.get(), data)) return Fail(Error::FromErrno(err, "write", path));
  if (int err = fd.Close()) return Fail(Error::FromErrno(err, "close", path));
  return Ok();
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool DirExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Status MkdirAll(const std::string& path, mode_t mode) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty()) return Fail(Error::FromErrno(ENOENT, "mkdir", path));

  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(Error::FromErrno(ENOTDIR, "mkdir", p));
  }
  const size_t slash = p.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto s = MkdirAll(p.substr(0, slash), mode); !s) return s;
  }
  if (::mkdir(p.c_str(), mode) != 0) {
    const int err = errno;
    // Someone else may have made it meanwhile; only a folder will do.
    if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(Error::FromErrno(err, "mkdir", p));
  }
  return Ok();
}

}  // namespace lumect::base
