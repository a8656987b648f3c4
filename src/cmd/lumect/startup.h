// Process start-up of the terminal program: the running name and the development-build switch,
// the soft memory limit, and the crash notice.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "platform/memory.h"

namespace lumect::cli {

inline constexpr std::string_view kProgramName = "lumect";
inline constexpr std::string_view kDevProgramName = "lmdev";
inline constexpr std::string_view kVersion = "0.5.0-rc.16";
// Where the crash notice sends users.
inline constexpr std::string_view kIssueTrackerURL = "https://github.com/lumect/lumect/issues";
// Overrides the computed soft memory limit.
inline constexpr std::string_view kMemoryLimitEnv = "LUMECT_MEMORY_LIMIT";

// "lumect" or "lmdev" when argv0's base name is exactly one of them, else "lumect".
std::string RunningNameFor(std::string_view argv0);
// Sets the running name (and with it the development-build switch) once at start-up.
void SetRunningName(std::string name);
const std::string& RunningName();
bool DevBuild();

// The first argument is one of the parser's hidden completion requests.
bool IsCompletionRequest(int argc, char** argv);

// The soft limit for a machine with this much memory (0: unknown).
std::uint64_t SoftMemoryLimitFor(std::uint64_t totalBytes);
// A byte count ("512MiB"), as the platform layer reads it.
using platform::ParseByteCount;

struct MemoryLimitChoice {
  std::uint64_t bytes = 0;
  std::string source;  // "LUMECT_MEMORY_LIMIT" or "physical memory"
};
// The limit for the given LUMECT_MEMORY_LIMIT value (null: unset) and total memory. An unset or
// empty value uses the total; a malformed one is logged as a warning and the total is used.
MemoryLimitChoice ChooseMemoryLimit(const char* envValue, std::uint64_t totalBytes);

// Computes and records the limit (LUMECT_MEMORY_LIMIT overrides it) and starts the watch that
// hands freed memory back to the system when the resident size passes it.
void setMemoryLimit();
// The recorded limit in bytes; 0 before setMemoryLimit.
std::uint64_t MemoryLimit();
// Where the recorded limit came from: "LUMECT_MEMORY_LIMIT" or "physical memory".
std::string MemoryLimitSource();

// The crash notice (development builds only).
void writePanicNotice(std::FILE* w, std::string_view reportPath);

}  // namespace lumect::cli
