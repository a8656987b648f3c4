/*
 * Appends notifications as JSON lines to the file named by an environment variable. The variable
 * is read anew at each call, so capture can be switched on or off while the process runs.
 */
#include "notifycapture/notifycapture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

#include "base/json.h"

namespace lumect::notifycapture {
namespace {

// A local static is initialised on first use, and C++ makes that safe between threads.
std::mutex& Mutex() {
  static std::mutex mu;
  return mu;
}

std::string Path() {
  const char* v = std::getenv(kEnvVar);
  return v != nullptr ? std::string(v) : std::string();
}

}  // namespace

bool Enabled() {
  return !Path().empty();
}

bool Record(std::string_view kind, std::string_view title, std::string_view body) {
  std::string path = Path();
  if (path.empty()) return false;
  base::Json rec = base::Json::object();
  rec["Kind"] = std::string(kind);
  rec["Title"] = std::string(title);
  rec["Body"] = std::string(body);
  std::string line = base::Marshal(rec) + "\n";
  std::lock_guard lock(Mutex());
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return true;
  size_t off = 0;
  while (off < line.size()) {
    // write may accept only part of the line, so the loop continues from off.
    ssize_t n = ::write(fd, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a failing write is ignored
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  return true;
}

}  // namespace lumect::notifycapture
