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

}  // namespace lumect::tui::markdown::textutil
