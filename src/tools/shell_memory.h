// Memory watch of a persistent shell in a sandbox folder: while a command runs, the resident
// memory of the shell's whole process group is polled, and the group is killed once it passes
// the sandbox's limit.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "base/clock.h"
#include "base/error.h"
#include "sandbox/sandbox.h"

namespace lumect::tools {

// The summed resident memory of a process group and of every process below one of its members
// (one that left the group through setsid included), read from /proc. A group without processes
// uses 0 bytes.
base::Result<std::uint64_t> ProcessGroupRSS(pid_t pgid);
// Whether a process of the group is still running (zombies waiting to be reaped do not count).
bool ProcessGroupRunning(pid_t pgid);
// Bytes from white-space separated kibibyte counts (one per process); empty text gives 0.
base::Result<std::uint64_t> ParseProcessGroupRSS(std::string_view text);

// A running watch. Errors holds at most one error, ever: why the group was killed. Stop ends
// the watch and waits for its task; it may be called more than once, and the destructor calls it.
class MemoryMonitor {
 public:
  MemoryMonitor(const MemoryMonitor&) = delete;
  MemoryMonitor& operator=(const MemoryMonitor&) = delete;
  ~MemoryMonitor();

  base::Channel<base::Error>& Errors() { return *errors_; }
  void Stop();

  struct State;

 private:
  friend std::unique_ptr<MemoryMonitor> MonitorGroupMemory(
      std::uint64_t, std::string, base::Clock&, std::function<base::Result<std::uint64_t>()>,
      std::function<void()>);
  friend std::unique_ptr<MemoryMonitor> MonitorPersistentShellMemory(pid_t, const sandbox::Sandbox&,
                                                                     base::Clock&,
                                                                     std::function<void()>);
  MemoryMonitor();

  std::shared_ptr<base::Channel<base::Error>> errors_;
  std::shared_ptr<State> state_;
};

// Watches the group against the sandbox's MaxMemory; kill sends SIGKILL to the group. A limit
// that cannot be read is put on Errors at once and nothing is watched.
std::unique_ptr<MemoryMonitor> MonitorPersistentShellMemory(pid_t pgid,
                                                            const sandbox::Sandbox& sandbox,
                                                            base::Clock& clock,
                                                            std::function<void()> kill);

// The polling itself, with the measurement and the kill given: polls every 50 ms while the use
// is above half the limit, backing off (doubling) to 400 ms below it and after a failed
// measurement; kills at the third failure in a row or once the use is above the limit.
std::unique_ptr<MemoryMonitor> MonitorGroupMemory(
    std::uint64_t limitBytes, std::string limitText, base::Clock& clock,
    std::function<base::Result<std::uint64_t>()> measure, std::function<void()> kill);

}  // namespace lumect::tools
