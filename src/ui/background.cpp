/*
 * Finds out whether the background is dark by asking the terminal, then the environment, then
 * assuming dark. QueryBackgroundColor quiets the input, writes two queries together and cuts what
 * it reads into escape sequences. ParseColorReply turns the colour reply into 8-bit channels and
 * IsDark weighs them, while the device-attributes reply ends the wait early. Bytes that belong to
 * neither reply are gathered in arrival order, so the caller can still decode them.
 */
#include "ui/background.h"

#include <poll.h>
#include <termios.h>

#include <charconv>
#include <cstdlib>

#include "base/file.h"
#include "ui/text.h"

namespace lumect::ui {
namespace {

// Whether seq (an escape sequence as EscapeLength measured it) has all its bytes.
bool complete(std::string_view seq) {
  if (seq.size() < 2) return false;
  const char k = seq[1];
  if (k == '[') {
    const auto last = static_cast<unsigned char>(seq.back());
    // The '[' itself lies in the final-byte range, so at least one byte must follow it.
    return seq.size() > 2 && last >= 0x40 && last <= 0x7e;
  }
  if (k == ']' || k == 'P' || k == '_' || k == '^' || k == 'X') {
    return seq.back() == '\x07' || (seq.size() >= 4 && seq.ends_with("\x1b\\"));
  }
  return true;
}

}  // namespace

std::optional<Rgb> ParseColorReply(std::string_view seq) {
  if (!seq.starts_with("\x1b]11;")) return std::nullopt;
  seq.remove_prefix(5);
  if (seq.ends_with("\x07")) {
    seq.remove_suffix(1);
  } else if (seq.ends_with("\x1b\\")) {
    seq.remove_suffix(2);
  }
  size_t channels = 3;
  if (seq.starts_with("rgb:")) {
    seq.remove_prefix(4);
  } else if (seq.starts_with("rgba:")) {
    seq.remove_prefix(5);
    channels = 4;
  } else {
    return std::nullopt;
  }
  int v[4] = {};
  for (size_t i = 0; i < channels; ++i) {
    const size_t slash = seq.find('/');
    // The last channel takes everything left, so a surplus '/' makes the number parse fail below.
    const std::string_view part = i + 1 < channels ? seq.substr(0, slash) : seq;
    if (part.empty() || part.size() > 4 || (i + 1 < channels && slash == seq.npos)) {
      return std::nullopt;
    }
    int n = 0;
    auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), n, 16);
    if (ec != std::errc() || ptr != part.data() + part.size()) return std::nullopt;
    // Scales by the largest value of that many digits, rounding to nearest: "8" gives (8 * 255 +
    // 7) / 15 = 136, and "ffff" gives 255.
    const int max = (1 << (4 * part.size())) - 1;
    v[i] = (n * 255 + max / 2) / max;
    if (i + 1 < channels) seq.remove_prefix(slash + 1);
  }
  // An alpha channel has to parse but is then dropped.
  return Rgb{static_cast<uint8_t>(v[0]), static_cast<uint8_t>(v[1]), static_cast<uint8_t>(v[2])};
}

bool IsDark(Rgb c) {
  return 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b < 127.5;
}

std::optional<bool> DarkFromColorFgBg(std::string_view value) {
  const size_t semi = value.rfind(';');
  if (semi == value.npos) return std::nullopt;
  // The last field is the background, so "15;default;0" yields 0, which is dark.
  const std::string_view bg = value.substr(semi + 1);
  int n = -1;
  auto [ptr, ec] = std::from_chars(bg.data(), bg.data() + bg.size(), n);
  if (ec != std::errc() || ptr != bg.data() + bg.size() || n < 0 || n > 15) return std::nullopt;
  return n <= 6 || n == 8;
}

std::optional<Rgb> QueryBackgroundColor(const BackgroundQuery& query, std::string* unread) {
  if (::isatty(query.input) != 1 || ::isatty(query.output) != 1) return std::nullopt;
  termios saved{};
  if (::tcgetattr(query.input, &saved) != 0) return std::nullopt;
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON);  // the replies must not show
  // With both at zero a read returns at once with whatever is there; the waiting is left to poll.
  quiet.c_cc[VMIN] = 0;
  quiet.c_cc[VTIME] = 0;
  if (::tcsetattr(query.input, TCSANOW, &quiet) != 0) return std::nullopt;
  // Puts the old terminal mode back on every return from here on.
  struct Restore {
    int fd;
    const termios& t;
    ~Restore() { ::tcsetattr(fd, TCSANOW, &t); }
  } restore{query.input, saved};

  // The colour query goes first, so the attributes reply coming back means the colour reply, if
  // any, has already been read.
  if (base::WriteAll(query.output, "\x1b]11;?\x07\x1b[c") != 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + query.timeout;
  std::optional<Rgb> color;
  std::string buf;
  std::string other;
  bool answered = false;  // the device attributes came: nothing more is coming
  while (!answered) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The remaining time is worked out afresh on each round, so neither signals nor stray keys
    // extend the total wait.
    if (left.count() <= 0) break;
    pollfd p{query.input, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char chunk[512];
    const ssize_t n = ::read(query.input, chunk, sizeof chunk);
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    size_t pos = 0;
    while (pos < buf.size() && !answered) {
      if (buf[pos] != '\x1b') {
        other.push_back(buf[pos++]);
        continue;
      }
      const std::string_view seq = std::string_view(buf).substr(pos, EscapeLength(buf.substr(pos)));
      // This has to come before ParseColorReply, which also accepts text without a terminator and
      // would read a half-arrived channel as a shorter number.
      if (!complete(seq)) break;  // the rest is on its way
      if (auto c = ParseColorReply(seq)) {
        color = c;
      } else if (seq.starts_with("\x1b[?") && seq.ends_with("c")) {
        answered = true;
      } else {
        other.append(seq);
      }
      pos += seq.size();
    }
    buf.erase(0, pos);
  }
  // What is left is an unfinished sequence or input that followed the attributes reply; it goes
  // last to keep the order.
  other.append(buf);
  if (unread) unread->append(other);
  return color;
}

bool HasDarkBackground(const BackgroundQuery& query, std::string* unread) {
  if (auto c = QueryBackgroundColor(query, unread)) return IsDark(*c);
  if (const char* v = std::getenv("COLORFGBG")) {
    if (auto dark = DarkFromColorFgBg(v)) return *dark;
  }
  return true;
}

}  // namespace lumect::ui
