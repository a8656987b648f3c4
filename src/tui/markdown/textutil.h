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

}  // namespace lumect::tui::markdown::textutil
