#include "tui/screen/stdin_capture.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

namespace lumect::tui {
namespace {

// Set once on the main task before any other thread looks at it; read again only on the way out.
std::optional<termios> savedStdinTermios;
bool stdinCaptureActive = false;

}  // namespace

void InitStdinCapture() {
  termios saved{};
  if (::tcgetattr(STDIN_FILENO, &saved) != 0) return;  // not a terminal: leave it alone
  savedStdinTermios = saved;
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON);
  quiet.c_cc[VMIN] = 1;
  quiet.c_cc[VTIME] = 0;
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0) stdinCaptureActive = true;
}

std::string StopStdinCapture() {
  if (!stdinCaptureActive) return {};
  const int flags = ::fcntl(STDIN_FILENO, F_GETFL);
  if (flags < 0 || ::fcntl(STDIN_FILENO, F_SETFL, flags | O_NONBLOCK) != 0) return {};
  std::string collected;
  char buf[256];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    collected.append(buf, static_cast<size_t>(n));
  }
  ::fcntl(STDIN_FILENO, F_SETFL, flags);
  return filterPrintable(collected);
}

void RestoreTerminal() {
  if (savedStdinTermios) ::tcsetattr(STDIN_FILENO, TCSANOW, &*savedStdinTermios);
}

std::string filterPrintable(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c == 27) {
      if (i + 1 < bytes.size() && bytes[i + 1] == '[') {
        // A control sequence runs to its final byte (64..126), or to the end when cut short.
        size_t j = i + 2;
        while (j < bytes.size()) {
          const auto b = static_cast<unsigned char>(bytes[j]);
          ++j;
          if (b >= 64 && b <= 126) break;
        }
        i = j;
      } else {
        i += 2;  // an Alt combination, or a lone escape at the end
      }
      continue;
    }
    if (c >= 32 && c <= 126) out.push_back(static_cast<char>(c));
    ++i;
  }
  return out;
}

}  // namespace lumect::tui
