// Small text helpers shared by the markdown files.
#pragma once

#include <string_view>

namespace lumect::tui::markdown::textutil {

inline bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

inline std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// A line's content after blockquote markers and one list marker.
inline std::string_view fenceContent(std::string_view line) {
  std::string_view s = trim(line);
  while (!s.empty() && s.front() == '>') s = trim(s.substr(1));
  if (s.size() >= 2 && (s[0] == '-' || s[0] == '*' || s[0] == '+') && s[1] == ' ') {
    s = trim(s.substr(2));
  } else {
    size_t d = 0;
    while (d < s.size() && s[d] >= '0' && s[d] <= '9') ++d;
    if (d > 0 && d + 1 < s.size() && (s[d] == '.' || s[d] == ')') && s[d + 1] == ' ')
      s = trim(s.substr(d + 2));
  }
  return s;
}

// The length of the run of c at the start of s.
inline size_t leadingRun(std::string_view s, char c) {
  size_t n = 0;
  while (n < s.size() && s[n] == c) ++n;
  return n;
}

// The end of the escape sequence that starts at s[i] (an ESC): CSI up to its "m", OSC up to BEL
// or ST, or the ESC alone.
inline size_t escapeEnd(std::string_view s, size_t i) {
  if (i + 1 < s.size() && s[i + 1] == '[') {
    size_t m = s.find('m', i + 2);
    return m == std::string_view::npos ? s.size() : m + 1;
  }
  if (i + 1 < s.size() && s[i + 1] == ']') {
    size_t j = i + 2;
    while (j < s.size() && s[j] != '\a' &&
           !(s[j] == '\x1b' && j + 1 < s.size() && s[j + 1] == '\\'))
      ++j;
    return j >= s.size() ? s.size() : j + (s[j] == '\a' ? 1 : 2);
  }
  return i + 1;
}

// The byte length of the character that starts with c (1 for a stray byte).
inline size_t utf8Len(unsigned char c) {
  if (c < 0x80) return 1;
  if ((c >> 5) == 0x6) return 2;
  if ((c >> 4) == 0xE) return 3;
  if ((c >> 3) == 0x1E) return 4;
  return 1;
}

// The length of the multi-byte character at s[i] as the regular expression engine reads UTF-8
// (any lead byte C2..F4 with its continuation bytes), 0 when the bytes there are not one.
inline size_t utf8SeqLen(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t n = c >= 0xC2 && c <= 0xDF   ? 2
             : c >= 0xE0 && c <= 0xEF ? 3
             : c >= 0xF0 && c <= 0xF4 ? 4
                                      : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  return n;
}

// The number of characters in s, counting every byte that does not continue a character.
inline size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace lumect::tui::markdown::textutil
