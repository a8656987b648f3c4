/*
 * Asks the kernel for the machine's memory and the process's resident size, parses byte counts
 * with a unit, and runs a thread that trims the heap while the process is above a limit. The /proc
 * readers share one buffer-filling helper and one number parser, and turn failure into 0, which
 * the watch loop skips as no reading. Starting the watch stores its cancel function and thread
 * under a mutex, then registers the stop function, which takes both out, cancels and joins.
 */
#include "platform/memory.h"

#include <fcntl.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <malloc.h>

#include <cerrno>
#include <charconv>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "base/process_threads.h"

namespace lumect::platform {
namespace {

// Reads a small /proc file into buf without allocating (the memory watch calls this while the
// process may be short of memory). Returns the bytes read, 0 on failure.
size_t readSmallFile(const char* path, char* buf, size_t size) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t used = 0;
  // One read may return less than asked, so this goes on until the buffer is full, the file ends
  // or an error occurs; bytes already read still count. No terminating zero is added, so callers
  // must use the returned length.
  while (used < size) {
    const ssize_t n = ::read(fd, buf + used, size - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += static_cast<size_t>(n);
  }
  ::close(fd);
  return used;
}

// Gives 0 for no digits or a value beyond 64 bits; text after the digits, such as " kB", is
// ignored.
std::uint64_t parseLeadingNumber(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end != s.data() ? v : 0;
}

std::uint64_t meminfoTotal() {
  char buf[4096];
  const size_t n = readSmallFile("/proc/meminfo", buf, sizeof buf);
  std::string_view text(buf, n);
  constexpr std::string_view key = "MemTotal:";
  const size_t at = text.find(key);
  if (at == std::string_view::npos) return 0;
  const std::uint64_t kib = parseLeadingNumber(text.substr(at + key.size()));
  return kib * 1024;  // the kernel writes "kB", meaning KiB
}

}  // namespace

std::uint64_t TotalMemoryBytes() {
  struct sysinfo info {};
  if (::sysinfo(&info) == 0 && info.totalram > 0) {
    // totalram counts blocks of mem_unit bytes; it is widened before multiplying so that a 32-bit
    // long cannot overflow.
    const std::uint64_t unit = info.mem_unit > 0 ? info.mem_unit : 1;
    return static_cast<std::uint64_t>(info.totalram) * unit;
  }
  return meminfoTotal();
}

std::uint64_t ResidentBytes() {
  char buf[256];
  const size_t n = readSmallFile("/proc/self/statm", buf, sizeof buf);
  std::string_view text(buf, n);
  // "size resident shared text lib data dt", in pages.
  const size_t space = text.find(' ');
  if (space == std::string_view::npos) return 0;
  // The second field: "5000 1200 ..." gives 1200 pages, 4915200 bytes at 4096 each.
  const std::uint64_t pages = parseLeadingNumber(text.substr(space + 1));
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  return pages * static_cast<std::uint64_t>(pageSize > 0 ? pageSize : 4096);
}

std::optional<std::uint64_t> ParseByteCount(std::string_view text) {
  std::uint64_t number = 0;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  auto [rest, ec] = std::from_chars(begin, end, number);
  // from_chars skips no blanks and takes no sign here, so "", " 5" and "-1" all end up as nullopt.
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
    // Checked before shifting, which would silently drop high bits: for TiB the largest number is
    // 16777215, as 16777216 << 40 needs a 65th bit.
    if (unit.shift > 0 && number > (~std::uint64_t{0} >> unit.shift)) return std::nullopt;
    return number << unit.shift;
  }
  return std::nullopt;
}

void WatchResidentMemory(const base::Context& ctx, base::Clock& clock, std::uint64_t limit,
                         const std::function<std::uint64_t()>& resident) {
  bool warned = false;
  while (clock.Sleep(ctx, kMemoryWatchPeriod)) {
    const std::uint64_t rss = resident();
    // A limit of 0 disables trimming, though the loop keeps running.
    if (limit == 0 || rss == 0 || rss <= limit) continue;
    ::malloc_trim(0);
    if (!warned) {
      warned = true;
      base::LogWarn("resident memory above limit", {{"rss", rss}, {"limit", limit}});
    }
  }
}

namespace {

// The process's watch, stopped and joined at program end.
struct MemoryWatch {
  std::mutex mu;
  base::CancelFunc cancel;
  std::thread thread;
};

MemoryWatch& memoryWatch() {
  static MemoryWatch* w = new MemoryWatch();  // never destroyed: its stop may come during exit
  return *w;
}

void stopMemoryWatch() {
  auto& w = memoryWatch();
  std::thread running;
  base::CancelFunc cancel;
  {
    // Only the move happens under the lock; a second call finds no thread left to join.
    std::lock_guard lock(w.mu);
    running = std::move(w.thread);
    cancel = std::move(w.cancel);
  }
  // Must precede the join, which would otherwise wait on a loop that nothing ends.
  if (cancel) cancel();
  if (running.joinable()) running.join();
}

}  // namespace

void StartMemoryWatch(std::uint64_t limit) {
  static std::once_flag once;
  // The first caller's limit stays in force. The system_error is caught inside, so a failed start
  // counts as done and is not retried.
  std::call_once(once, [limit] {
    try {
      auto& w = memoryWatch();
      std::lock_guard lock(w.mu);
      auto [ctx, cancel] = base::WithCancel(base::Context::Background());
      w.cancel = std::move(cancel);
      w.thread = std::thread([ctx = std::move(ctx), limit] {
        WatchResidentMemory(ctx, base::RealClock(), limit, ResidentBytes);
      });
      base::OnStopProcessThreads(stopMemoryWatch);
    } catch (const std::system_error& e) {
      // Without the watch the limit is only recorded; start-up goes on.
      base::LogWarn("memory watch not started", {{"error", e.what()}});
    }
  });
}

}  // namespace lumect::platform
