/*
 * Cuts and splits text for condensed output. SplitLines, TrimRight and Fields return views into
 * their input, which must outlive them, while Shorten returns a copy.
 */
#include "vexil/parser/text.h"

#include "base/utf8.h"

namespace vexil::parser {

const std::string_view kSeparator =
    "═══════════════════════════════════════\n";

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Byte length of the first n characters of text.
size_t prefixBytes(std::string_view text, size_t n) {
  size_t at = 0;
  // The bound on at ends the walk when text has fewer than n characters.
  for (size_t i = 0; i < n && at < text.size(); ++i) {
    at += static_cast<size_t>(lumect::base::DecodeRune(text.substr(at)).size);
  }
  return at;
}

}  // namespace

std::string Shorten(std::string_view text, size_t n) {
  if (lumect::base::RuneCount(text) <= n) return std::string(text);
  // The dots count towards n: "abcdefgh" with n = 5 gives "ab...". The guard keeps n - 3 from
  // wrapping around below 3, where the dots stand alone.
  std::string out(text.substr(0, prefixBytes(text, n >= 3 ? n - 3 : 0)));
  out += "...";
  return out;
}

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      // The rest is pushed even when empty, so empty text gives one empty piece. A "\r" before the
      // break stays in its piece.
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string_view TrimRight(std::string_view text) {
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

std::vector<std::string_view> Fields(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isSpace(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !isSpace(text[i])) ++i;
    // Trailing white space leaves an empty run here, which is dropped.
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

}  // namespace vexil::parser
