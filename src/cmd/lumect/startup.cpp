/*
 * Settles process-wide start-up state: the running name, which also drives the development switch
 * held in crash::DevBuild, and a soft memory limit that is computed once and then read through
 * atomics. setMemoryLimit gets its value from ChooseMemoryLimit, which prefers the environment
 * text and falls back to SoftMemoryLimitFor, and records it before the memory watch starts.
 * writePanicNotice depends on the switch, so it prints nothing while the running name is the
 * ordinary one.
 */
#include "cmd/lumect/startup.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "base/log.h"
#include "crash/crash.h"
#include "platform/memory.h"

namespace lumect::cli {
namespace {

constexpr std::uint64_t kGiB = 1ull << 30;
constexpr std::uint64_t kMiB = 1ull << 20;
constexpr std::string_view kPhysicalMemorySource = "physical memory";

// A function-local static is built on first use, so the name already reads as kProgramName before
// SetRunningName is called. The string itself has no lock, unlike the limit below.
std::string& runningName() {
  static std::string name(kProgramName);
  return name;
}

// Read by the statistics endpoint's thread, hence atomics. 0: none recorded; 1: from the
// environment; 2: from physical memory.
std::atomic<std::uint64_t> memoryLimit{0};
std::atomic<int> memoryLimitSource{0};
std::once_flag memoryLimitOnce;

}  // namespace

std::string RunningNameFor(std::string_view argv0) {
  const size_t slash = argv0.rfind('/');
  // Without a slash the whole argument is the base name; a trailing slash leaves an empty base,
  // which ends up as kProgramName.
  const std::string_view base = slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1);
  if (base == kDevProgramName) return std::string(kDevProgramName);
  return std::string(kProgramName);
}

void SetRunningName(std::string name) {
  // The crash guard keys its behaviour on the same switch: a development build crashes loudly.
  crash::DevBuild.store(name == kDevProgramName);
  runningName() = std::move(name);
}

const std::string& RunningName() {
  return runningName();
}

bool DevBuild() {
  return crash::DevBuild.load();
}

bool IsCompletionRequest(int argc, char** argv) {
  if (argc < 2 || argv == nullptr || argv[1] == nullptr) return false;
  const std::string_view first = argv[1];
  return first == "__complete" || first == "__completeNoDesc";
}

std::uint64_t SoftMemoryLimitFor(std::uint64_t totalBytes) {
  // Returning at exactly 2 GiB too keeps the unsigned subtraction below from wrapping.
  if (totalBytes <= 2 * kGiB) return 10 * kGiB;  // also an unknown total (0)
  // Leaves 2 GiB for everything else, then clamps: 8 GiB gives 6 GiB, 2.25 GiB gives 256 MiB and
  // is raised to 512 MiB, 16 GiB gives 14 GiB and is cut to 10 GiB.
  const std::uint64_t limit = totalBytes - 2 * kGiB;
  if (limit > 10 * kGiB) return 10 * kGiB;
  if (limit < 512 * kMiB) return 512 * kMiB;
  return limit;
}

MemoryLimitChoice ChooseMemoryLimit(const char* envValue, std::uint64_t totalBytes) {
  if (envValue != nullptr && *envValue != '\0') {
    // A value that parses is taken as it is, without the 512 MiB to 10 GiB clamp of the computed
    // limit.
    if (auto bytes = platform::ParseByteCount(envValue))
      return {*bytes, std::string(kMemoryLimitEnv)};
    base::LogWarn("ignoring invalid memory limit",
                  {{"variable", kMemoryLimitEnv}, {"value", envValue}});
  }
  return {SoftMemoryLimitFor(totalBytes), std::string(kPhysicalMemorySource)};
}

void setMemoryLimit() {
  std::call_once(memoryLimitOnce, [] {
    const MemoryLimitChoice choice = ChooseMemoryLimit(
        std::getenv(std::string(kMemoryLimitEnv).c_str()), platform::TotalMemoryBytes());
    memoryLimit.store(choice.bytes);
    memoryLimitSource.store(choice.source == kMemoryLimitEnv ? 1 : 2);
    platform::StartMemoryWatch(choice.bytes);
  });
}

std::uint64_t MemoryLimit() {
  return memoryLimit.load();
}

std::string MemoryLimitSource() {
  switch (memoryLimitSource.load()) {
    case 1:
      return std::string(kMemoryLimitEnv);
    case 2:
      return std::string(kPhysicalMemorySource);
    default:
      // Empty until setMemoryLimit has recorded a choice.
      return {};
  }
}

void writePanicNotice(std::FILE* w, std::string_view reportPath) {
  if (w == nullptr || !DevBuild()) return;
  if (!reportPath.empty()) {
    fmt::print(w, "\nUnexpected error — crash report saved to {}\n", reportPath);
  }
  fmt::print(w, "Please report this at {}\n", kIssueTrackerURL);
  // Pushes the text out of the stdio buffer, so it is not lost if the process dies right after.
  std::fflush(w);
}

}  // namespace lumect::cli
