/*
 * Recognises URLs, file paths and terminal hyperlinks in transcript text, and resolves path text
 * against a working directory. The patterns are each compiled on first use and then shared.
 * isValidPath relies on resolvePath returning an empty string for text it cannot resolve, and
 * otherwise asks the file system whether the path exists.
 */
#include "tui/transcript/links.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <cstdlib>

#include "base/path.h"

namespace lumect::tui {
const re2::RE2& urlPattern() {
  static const re2::RE2 re(R"(https?://[^\s"'<>\x00-\x1f]+)");
  return re;
}

const re2::RE2& pathPattern() {
  static const re2::RE2 re(
      R"(~/[^\s"'<>\x00-\x1f;,(){}[\]]+|/[a-zA-Z][^\s"'<>\x00-\x1f;,(){}[\]]*|)"
      R"(\.?[a-zA-Z0-9_][a-zA-Z0-9_.+-]*/[^\s"'<>\x00-\x1f;,(){}[\]]*|)"
      R"([a-zA-Z0-9_][a-zA-Z0-9_./-]*\.[a-zA-Z]{1,10}(?::[0-9]+)?)");
  return re;
}

const re2::RE2& bareNamePattern() {
  static const re2::RE2 re(R"([a-zA-Z0-9_.][a-zA-Z0-9_.-]+)");
  return re;
}

const re2::RE2& osc8Pattern() {
  // The lazy body stops at the first closing sequence, so two links on one line match separately.
  static const re2::RE2 re(R"(\x1b\]8;;([^\x07]*)\x07((?s:.*?))\x1b\]8;;\x07)");
  return re;
}

std::string resolvePath(std::string_view workingDir, std::string_view text) {
  std::string_view p = text;
  while (!p.empty() && std::string_view(".,;:!?)").find(p.back()) != std::string_view::npos) {
    p.remove_suffix(1);
  }
  // Drops a line suffix once trailing punctuation is gone: "src/a.go:12," becomes "src/a.go:12",
  // then "src/a.go".
  if (const size_t colon = p.rfind(':'); colon != std::string_view::npos && colon > 0) {
    p = p.substr(0, colon);
  }
  if (p.empty()) return {};
  std::string out(p);
  if (p.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return {};
    out = base::Join(home, p.substr(2));
  }
  if (out.starts_with("/")) return out;
  return base::Join(workingDir, out);
}

bool isValidPath(std::string_view workingDir, std::string_view text) {
  const std::string p = resolvePath(workingDir, text);
  struct stat st {};
  return !p.empty() && ::stat(p.c_str(), &st) == 0;
}

std::string stripAnsi(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '\x1b' || i + 1 >= s.size()) {
      out.push_back(s[i++]);
      continue;
    }
    const char next = s[i + 1];
    size_t j = i + 2;
    if (next == '[') {
      while (j < s.size() && !((s[j] >= 'A' && s[j] <= 'Z') || (s[j] >= 'a' && s[j] <= 'z'))) ++j;
      // Skips the final letter too. An unfinished sequence puts i past the end, which ends the
      // loop.
      i = j + 1;
    } else if (next == ']') {
      // Ends at BEL or ESC backslash. A hyperlink's opening and closing sequences are removed
      // separately, so its visible text stays.
      while (j < s.size()) {
        if (s[j] == '\x07') {
          ++j;
          break;
        }
        if (s[j] == '\x1b' && j + 1 < s.size() && s[j + 1] == '\\') {
          j += 2;
          break;
        }
        ++j;
      }
      i = j;
    } else {
      i += 2;
    }
  }
  return out;
}

}  // namespace lumect::tui
