#include "cmd/lumect/startup.h"

#include <malloc.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "base/process_threads.h"
#include "crash/crash.h"
#include "platform/memory.h"

namespace lumect::cli {
namespace {

constexpr std::uint64_t kGiB = 1ull << 30;
constexpr std::uint64_t kMiB = 1ull << 20;
constexpr std::string_view kPhysicalMemorySource = "physical memory";
constexpr auto kMemoryWatchPeriod = std::chrono::seconds(2);

std::string& runningName() {
  static std::string name(kProgramName);
  return name;
}

// Read by the statistics endpoint's thread, hence atomics. 0: none recorded; 1: from the
// environment; 2: from physical memory.
std::atomic<std::uint64_t> memoryLimit{0};
std::atomic<int> memoryLimitSource{0};
std::once_flag memoryLimitOnce;

// The watch of the resident size, stopped and joined at program end.
struct MemoryWatch {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::thread thread;
};

MemoryWatch& memoryWatch() {
  static MemoryWatch* w = new MemoryWatch();  // never destroyed: its stop may come during exit
  return *w;
}

void watchResidentMemory() {
  auto& w = memoryWatch();
  bool warned = false;
  for (;;) {
    {
      std::unique_lock lock(w.mu);
      if (w.cv.wait_for(lock, kMemoryWatchPeriod, [&] { return w.stop; })) return;
    }
    const std::uint64_t limit = memoryLimit.load(std::memory_order_relaxed);
    const std::uint64_t rss = platform::ResidentBytes();
    if (rss == 0 || rss <= limit) continue;
    ::malloc_trim(0);
    if (!warned) {
      warned = true;
      base::LogWarn("resident memory above limit", {{"rss", rss}, {"limit", limit}});
    }
  }
}

void stopMemoryWatch() {
  auto& w = memoryWatch();
  std::thread running;
  {
    std::lock_guard lock(w.mu);
    w.stop = true;
    running = std::move(w.thread);
  }
  w.cv.notify_all();
  if (running.joinable()) running.join();
}

}  // namespace

std::string RunningNameFor(std::string_view argv0) {
  const size_t slash = argv0.rfind('/');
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
  if (totalBytes <= 2 * kGiB) return 10 * kGiB;  // also an unknown total (0)
  const std::uint64_t limit = totalBytes - 2 * kGiB;
  if (limit > 10 * kGiB) return 10 * kGiB;
  if (limit < 512 * kMiB) return 512 * kMiB;
  return limit;
}

std::optional<std::uint64_t> ParseByteCount(std::string_view text) {
  std::uint64_t number = 0;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  auto [rest, ec] = std::from_chars(begin, end, number);
  if (ec != std::errc() || rest == begin) return std::nullopt;
  const std::string_view suffix(rest, static_cast<size_t>(end - rest));
  struct Unit {
    std::string_view name;
    int shift;
  };
  static constexpr Unit kUnits[] = {{"", 0},     {"B", 0},    {"KiB", 10},
                                    {"MiB", 20}, {"GiB", 30}, {"TiB", 40}};
  for (const Unit& unit : kUnits) {
    if (suffix != unit.name) continue;
    if (unit.shift > 0 && number > (~std::uint64_t{0} >> unit.shift)) return std::nullopt;
    return number << unit.shift;
  }
  return std::nullopt;
}

MemoryLimitChoice ChooseMemoryLimit(const char* envValue, std::uint64_t totalBytes) {
  if (envValue != nullptr && *envValue != '\0') {
    if (auto bytes = ParseByteCount(envValue)) return {*bytes, std::string(kMemoryLimitEnv)};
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
    try {
      auto& w = memoryWatch();
      std::lock_guard lock(w.mu);
      w.thread = std::thread(watchResidentMemory);
      base::OnStopProcessThreads(stopMemoryWatch);
    } catch (const std::system_error& e) {
      // Without the watch the limit is only reported; start-up goes on.
      base::LogWarn("memory watch not started", {{"error", e.what()}});
    }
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
      return {};
  }
}

void writePanicNotice(std::FILE* w, std::string_view reportPath) {
  if (w == nullptr || !DevBuild()) return;
  if (!reportPath.empty()) {
    fmt::print(w, "\nUnexpected error — crash report saved to {}\n", reportPath);
  }
  fmt::print(w, "Please report this at {}\n", kIssueTrackerURL);
  std::fflush(w);
}

}  // namespace lumect::cli
