// The machine's and the process's memory, as the start-up memory limit and the statistics
// endpoint need them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"

namespace lumect::platform {

// Total physical memory in bytes (sysinfo, else MemTotal of /proc/meminfo); 0 when unreadable.
std::uint64_t TotalMemoryBytes();
// The process's resident size in bytes (/proc/self/statm); 0 when unreadable.
std::uint64_t ResidentBytes();

// A byte count: digits, optionally followed by one of B, KiB, MiB, GiB, TiB ("512MiB");
// nullopt when malformed or beyond 64 bits.
std::optional<std::uint64_t> ParseByteCount(std::string_view text);

// How often the resident size is compared with the soft limit.
inline constexpr std::chrono::seconds kMemoryWatchPeriod{2};
// Until ctx ends: every period, when resident() is above the limit, hands freed memory back to
// the system; the first time also logs a warning.
void WatchResidentMemory(const base::Context& ctx, base::Clock& clock, std::uint64_t limit,
                         const std::function<std::uint64_t()>& resident);
// Starts the process's one watch of its resident size against the limit (later calls change
// nothing); it is stopped and joined with the process's other threads at exit. A watch that
// cannot start is logged and the program goes on without it.
void StartMemoryWatch(std::uint64_t limit);

}  // namespace lumect::platform
