/*
 * Takes an exclusive flock on a lock file, either waiting for it or giving up at once. Both ways
 * in go through Lock, which returns a bare descriptor, and the FileLock built from it owns that
 * descriptor until Release closes it. A move leaves -1 behind, so a lock is not closed by two
 * objects.
 */
#include "base/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace lumect::base {

bool LockUnsupported(int err) {
  return err == ENOLCK || err == EOPNOTSUPP || err == ENOSYS || err == EINVAL;
}

namespace {

// The descriptor holding the lock, -1 when another holder has it (only when !wait).
Result<int> Lock(const std::string& path, bool wait) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open", path));
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
  } while (rc != 0 && errno == EINTR);
  if (rc == 0 || LockUnsupported(errno)) return fd;
  // Saved first, because close may change errno.
  const int err = errno;
  ::close(fd);
  if (!wait && err == EWOULDBLOCK) return -1;
  return Fail(Error::FromErrno(err, "lock", path));
}

}  // namespace

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // A lock already held here is given up first, or its descriptor would stay open with no owner.
    Release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Result<FileLock> FileLock::Acquire(const std::string& path) {
  LUMECT_TRY_ASSIGN(int fd, Lock(path, true));
  return FileLock(fd);
}

Result<std::optional<FileLock>> FileLock::TryAcquire(const std::string& path) {
  LUMECT_TRY_ASSIGN(int fd, Lock(path, false));
  if (fd < 0) return std::optional<FileLock>();
  return std::optional<FileLock>(FileLock(fd));
}

void FileLock::Release() {
  // Closing the last descriptor of the open file gives the lock up.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace lumect::base
