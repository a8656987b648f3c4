// An exclusive advisory lock between processes (flock on a lock file of its own), for files that
// several processes read, change and write back whole.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace lumect::base {

// Whether flock's error means the file system keeps no such locks (the lock is then granted
// without effect).
bool LockUnsupported(int err);

// Held from Acquire until the object is destroyed or Release is called. flock locks belong to an
// open file, so two FileLocks on one path exclude each other also inside one process. The lock
// file is created when missing (mode 0600) and never removed: removing it would let a waiter
// lock a name that a newcomer has already created again. Where the file system keeps no such
// locks, the lock is granted without effect.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { Release(); }

  // Waits until the lock is ours.
  static Result<FileLock> Acquire(const std::string& path);
  // Takes the lock when it is free; nullopt when another holder has it.
  static Result<std::optional<FileLock>> TryAcquire(const std::string& path);

  bool Held() const { return fd_ >= 0; }
  void Release();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace lumect::base
