// The machine's and the process's memory, as the start-up memory limit and the statistics
// endpoint need them.
#pragma once

#include <cstdint>

namespace lumect::platform {

// Total physical memory in bytes (sysinfo, else MemTotal of /proc/meminfo); 0 when unreadable.
std::uint64_t TotalMemoryBytes();
// The process's resident size in bytes (/proc/self/statm); 0 when unreadable.
std::uint64_t ResidentBytes();

}  // namespace lumect::platform
