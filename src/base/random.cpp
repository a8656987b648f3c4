/*
 * Draws bytes from getrandom and builds hexadecimal strings and UUIDs on them. RandomHex and
 * NewUUID both go through RandomBytes, so a failing getrandom reaches their callers as its
 * exception; IsUUID checks form alone and draws nothing.
 */
#include "base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

#include "base/encoding.h"

namespace lumect::base {

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  // One call may deliver fewer bytes than asked for, so got marks where the next one continues.
  // With n of 0 no call is made.
  while (got < n) {
    const ssize_t r = getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

std::string RandomHex(size_t nBytes) {
  return HexEncode(RandomBytes(nBytes));
}

std::string NewUUID() {
  std::string b = RandomBytes(16);
  // A byte of 0xff becomes 0x4f here, keeping four random bits, and 0xbf on the next line, keeping
  // six.
  b[6] = static_cast<char>((static_cast<uint8_t>(b[6]) & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<char>((static_cast<uint8_t>(b[8]) & 0x3f) | 0x80);  // variant 10xx
  const std::string hex = HexEncode(b);
  std::string out;
  out.reserve(36);
  out.append(hex, 0, 8).append(1, '-');
  out.append(hex, 8, 4).append(1, '-');
  out.append(hex, 12, 4).append(1, '-');
  out.append(hex, 16, 4).append(1, '-');
  out.append(hex, 20, 12);
  return out;
}

bool IsUUID(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace lumect::base
