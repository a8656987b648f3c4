// Small text helpers shared by the transcript pipeline, the task-group blocks and the checklist.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lumect::tui::transcript {

// The content width of a pass: the terminal width less 4, at least 10.
inline int contentWidth(int width) {
  return width - 4 < 10 ? 10 : width - 4;
}

inline bool isTaskTool(std::string_view name) {
  return name == "task_get" || name == "task_list" || name == "task_create" ||
         name == "task_update";
}

inline bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

inline std::string_view firstLine(std::string_view s) {
  const size_t nl = s.find('\n');
  return nl == std::string_view::npos ? s : s.substr(0, nl);
}

// Runs of white space joined into single spaces, none at the ends.
inline std::string joinSpaces(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool space = false;
  for (char c : s) {
    if (isSpace(c)) {
      space = true;
      continue;
    }
    if (space && !out.empty()) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

inline std::string trimmed(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return std::string(s);
}

inline int countLines(std::string_view s) {
  int n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

// Every line of s, newlines dropped; a trailing newline gives a last empty line.
inline std::vector<std::string> splitLines(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t nl = s.find('\n', start);
    out.emplace_back(s.substr(start, nl == std::string_view::npos ? s.npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

inline std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// A tool result ready to show: tabs as four spaces, no trailing spaces or newlines.
inline std::string resultDisplayText(std::string_view body) {
  std::string text;
  text.reserve(body.size());
  for (char c : body) {
    if (c == '\t') {
      text += "    ";
    } else {
      text.push_back(c);
    }
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.pop_back();
  return text;
}

}  // namespace lumect::tui::transcript
