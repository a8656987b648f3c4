// Confinement of commands: a program runs with read access to a list of folders, write access to
// another, and no network. The backend turns such a policy into the argument list that starts
// the command confined. On Linux that is bubblewrap; tests of other packages install the fake.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"

namespace lumect::platform {

// The command always gets a /tmp and a /var/tmp of its own, empty, private and of at most
// kPrivateTmpBytes each; a folder at or below them is the host's only when the policy names it.
inline constexpr std::uint64_t kPrivateTmpBytes = std::uint64_t{64} << 20;

struct ConfinementPolicy {
  // Folders and files the command may read. Entries that do not exist are skipped.
  std::vector<std::string> ReadPaths;
  // Folders the command may read and write. A read path inside a write path stays read-only.
  std::vector<std::string> WritePaths;
  // Keep the caller's session, and with it its controlling terminal: for a command that runs
  // on a terminal of its own, where job control needs it.
  bool KeepSession = false;
};

class ConfinementBackend {
 public:
  virtual ~ConfinementBackend() = default;

  // "linux" for the bubblewrap backend.
  virtual std::string Platform() const = 0;
  // The facility's name, also the program looked up on the search path ("bwrap").
  virtual std::string Name() const = 0;
  // Where the facility was found; empty when it was not.
  virtual std::string Path() const = 0;
  // Empty when the facility is usable, else why not. Bubblewrap answers after trying it once
  // (it needs user namespaces or root), and keeps the answer.
  virtual std::string UnavailableReason() const = 0;
  bool Available() const { return UnavailableReason().empty(); }

  // Readable system folders that every confined shell gets, before the caller's own folders.
  virtual std::vector<std::string> SystemReadPaths() const = 0;
  // Writable system folders of the host that every confined shell gets (none for bubblewrap,
  // whose /tmp is private).
  virtual std::vector<std::string> SystemWritePaths() const = 0;

  // The whole argument list that runs command (argv, program first) under the policy.
  virtual base::Result<std::vector<std::string>> Argv(
      const ConfinementPolicy& policy, const std::vector<std::string>& command) const = 0;
};

// Bubblewrap: a fresh mount namespace holding only the policy's folders, private /dev, /proc, /tmp
// and process ids, its own network namespace with nothing but a down loopback device, no
// capabilities, and a session of its own (no controlling terminal). It dies with its parent.
class BubblewrapBackend : public ConfinementBackend {
 public:
  // Looks bwrap up on the search path.
  BubblewrapBackend();
  explicit BubblewrapBackend(std::string path);
  ~BubblewrapBackend() override;

  std::string Platform() const override { return "linux"; }
  std::string Name() const override { return "bwrap"; }
  std::string Path() const override { return path_; }
  std::string UnavailableReason() const override;
  std::vector<std::string> SystemReadPaths() const override;
  std::vector<std::string> SystemWritePaths() const override;
  base::Result<std::vector<std::string>> Argv(
      const ConfinementPolicy& policy, const std::vector<std::string>& command) const override;

 private:
  struct Probe;
  std::string path_;
  std::unique_ptr<Probe> probe_;
};

// Records what it is asked and runs the command unconfined ("env" followed by the command), so
// that tests of shells and terminals run anywhere.
class FakeConfinement : public ConfinementBackend {
 public:
  std::string Platform() const override { return platform_; }
  std::string Name() const override { return "fake"; }
  std::string Path() const override { return available_ ? "/fake/confine" : ""; }
  std::string UnavailableReason() const override {
    return available_ ? "" : "fake confinement switched off";
  }
  std::vector<std::string> SystemReadPaths() const override { return {"/usr", "/etc"}; }
  std::vector<std::string> SystemWritePaths() const override { return {}; }
  base::Result<std::vector<std::string>> Argv(
      const ConfinementPolicy& policy, const std::vector<std::string>& command) const override;

  void SetAvailable(bool available) { available_ = available; }
  void SetPlatform(std::string platform) { platform_ = std::move(platform); }
  // The policy of the last Argv call.
  ConfinementPolicy LastPolicy() const;

 private:
  bool available_ = true;
  std::string platform_ = "fake";
  mutable std::mutex mu_;
  mutable ConfinementPolicy last_;
};

// The backend this process uses: bubblewrap unless a test installed another.
std::shared_ptr<const ConfinementBackend> Confinement();
// Installs a backend (nullptr restores bubblewrap) and returns the one it replaced.
std::shared_ptr<const ConfinementBackend> SetConfinement(
    std::shared_ptr<const ConfinementBackend> backend);

// Installs a backend for the life of the object, then puts the previous one back.
class ScopedConfinement {
 public:
  explicit ScopedConfinement(std::shared_ptr<const ConfinementBackend> backend)
      : previous_(SetConfinement(std::move(backend))) {}
  ~ScopedConfinement() { SetConfinement(previous_); }
  ScopedConfinement(const ScopedConfinement&) = delete;
  ScopedConfinement& operator=(const ScopedConfinement&) = delete;

 private:
  std::shared_ptr<const ConfinementBackend> previous_;
};

}  // namespace lumect::platform
