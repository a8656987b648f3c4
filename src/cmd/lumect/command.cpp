/*
 * Builds run results, reads flags from the parsed command's text values, and does small terminal
 * input and output. The typed readers go through flagStr, so a missing flag reads as an empty
 * value: false for flagBool, 0 for flagInt. Only flagChanged can tell a flag the user gave from a
 * default.
 */
#include "cmd/lumect/command.h"

#include <charconv>

namespace lumect::cli {

RunResult::RunResult(base::Status st) {
  if (st) return;
  status = 1;
  error = std::move(st.error());
}

RunResult RunResult::Usage(base::Error err) {
  RunResult r;
  r.status = 1;
  r.error = std::move(err);
  r.usage = true;
  return r;
}

RunResult RunResult::Exit(int status, std::optional<base::Error> err) {
  RunResult r;
  r.status = status;
  r.error = std::move(err);
  return r;
}

std::string flagStr(const ParsedCommand& cmd, std::string_view name) {
  auto it = cmd.values.find(std::string(name));
  return it == cmd.values.end() ? std::string() : it->second;
}

bool flagBool(const ParsedCommand& cmd, std::string_view name) {
  return flagStr(cmd, name) == "true";
}

int64_t flagInt(const ParsedCommand& cmd, std::string_view name) {
  std::string text = flagStr(cmd, name);
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be a number that fits: "12x" gives 0, not 12, and so does a value beyond
  // int64_t.
  if (ec != std::errc() || ptr != text.data() + text.size()) return 0;
  return v;
}

bool flagChanged(const ParsedCommand& cmd, std::string_view name) {
  return cmd.changed.contains(std::string(name));
}

void WriteText(std::FILE* f, std::string_view text) {
  if (text.empty()) return;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

std::optional<std::string> ReadAnswerLine(std::FILE* in) {
  std::string line;
  bool any = false;
  for (int c; (c = std::fgetc(in)) != EOF;) {
    any = true;
    if (c == '\n') break;
    line.push_back(static_cast<char>(c));
  }
  // An empty line still counts as an answer: a lone line feed gives "", not nullopt.
  if (!any) return std::nullopt;
  return line;
}

}  // namespace lumect::cli
