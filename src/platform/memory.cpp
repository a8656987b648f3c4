#include "platform/memory.h"

#include <fcntl.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>

namespace lumect::platform {
namespace {

// Reads a small /proc file into buf without allocating (the memory watch calls this while the
// process may be short of memory). Returns the bytes read, 0 on failure.
size_t readSmallFile(const char* path, char* buf, size_t size) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t used = 0;
  while (used < size) {
    const ssize_t n = ::read(fd, buf + used, size - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += static_cast<size_t>(n);
  }
  ::close(fd);
  return used;
}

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
  const std::uint64_t pages = parseLeadingNumber(text.substr(space + 1));
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  return pages * static_cast<std::uint64_t>(pageSize > 0 ? pageSize : 4096);
}

}  // namespace lumect::platform
