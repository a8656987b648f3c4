#include "vexil/core/utils.h"

#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <iostream>
#include <ostream>

#include "base/file.h"
#include "base/path.h"
#include "vexil/core/paths.h"

namespace vexil::core {

namespace base = lumect::base;

void CacheRawOutput(std::string_view text) {
  auto dir = cacheDir();
  if (!dir || !base::MkdirAll(*dir, 0755)) return;
  // What a run killed mid-write left goes (only a gone writer's).
  base::RemoveAbandonedTempFiles(*dir);
  // A scratch copy for `save-tokens raw`, put in place by a rename so a reader never meets half
  // of it, but not synced to the disk: a lost copy costs nothing, and the wait for the disk
  // would be most of the hook's time on every command. The temporary file is made 0600.
  const std::string path = base::Join(*dir, "last_output.txt");
  auto tmp = base::CreateTempFile(base::Join(*dir, ".last_output.txt.tmp-"));
  if (!tmp) return;
  const bool written = base::WriteAll(tmp->fd, text) == 0;
  const bool closed = ::close(tmp->fd) == 0;
  if (!written || !closed || ::rename(tmp->path.c_str(), path.c_str()) != 0) {
    ::unlink(tmp->path.c_str());
  }
}

base::Result<std::string> ReadCachedOutput() {
  auto dir = cacheDir();
  if (!dir)
    return base::Fail(base::Wrap(std::move(dir.error()), "cannot determine cache directory"));
  auto text = base::ReadFile(base::Join(*dir, "last_output.txt"));
  if (!text) {
    return base::Fail(
        base::Wrap(std::move(text.error()), "no cached output found (run a vexil command first)"));
  }
  return text;
}

base::Command ResolvedCommand(std::string_view name, const std::vector<std::string>& args) {
  base::Command cmd;
  auto found = base::LookPath(name);
  cmd.argv.push_back(found ? *found : std::string(name));
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  return cmd;
}

int ExitCodeFromOutput(const base::Result<base::ExitStatus>& result, std::string_view tool,
                       std::ostream& err) {
  if (result && !result->Signaled() && result->code >= 0) return result->code;
  err << fmt::format("[plov] {}: process terminated by signal\n", tool);
  return 1;
}

int RunOnTerminal(base::Command cmd, std::string_view tool) {
  cmd.stdIn = base::Stdio::Inherit();
  cmd.stdOut = base::Stdio::Inherit();
  cmd.stdErr = base::Stdio::Inherit();
  // Whatever we printed before must come out ahead of the child's own output.
  std::cout.flush();
  base::Result<base::ExitStatus> status = base::ExitStatus{};
  auto proc = base::Process::Start(std::move(cmd));
  if (proc) {
    status = proc->Wait();
  } else {
    status = base::Fail(std::move(proc.error()));
  }
  return ExitCodeFromOutput(status, tool, std::cerr);
}

std::string FallbackTail(std::string_view text, std::string_view tool, size_t n,
                         std::ostream& err) {
  err << fmt::format("[plov] {}: output format not recognized, showing last {} lines\n", tool, n);
  if (n == 0) return {};
  // Walk back over n line breaks; what follows the n-th one from the end is the tail.
  size_t start = text.size();
  for (size_t seen = 0; start > 0;) {
    if (text[start - 1] == '\n' && ++seen == n) break;
    --start;
  }
  return std::string(text.substr(start));
}

std::string FormatTokens(int64_t n) {
  if (n > 999999) return fmt::format("{:.1f}M", static_cast<double>(n) / 1000000.0);
  if (n < 1000) return fmt::format("{}", n);
  return fmt::format("{:.1f}K", static_cast<double>(n) / 1000.0);
}

std::string StripAnsi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      size_t j = i + 2;
      while (j < text.size() && ((text[j] >= '0' && text[j] <= '9') || text[j] == ';')) ++j;
      if (j < text.size() &&
          ((text[j] >= 'a' && text[j] <= 'z') || (text[j] >= 'A' && text[j] <= 'Z'))) {
        i = j + 1;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

std::string FormatSavingsFooter(size_t rawLength, size_t filteredLength,
                                const std::vector<std::string>& words) {
  if (rawLength == 0) return {};
  const double pct =
      100.0 - 100.0 * static_cast<double>(filteredLength) / static_cast<double>(rawLength);
  if (pct < 1) return {};
  // The pointers name the commands this program really has; the raw pointer comes first, so it
  // survives the shortening of the footer for the model.
  std::string footer = fmt::format(
      "[saved {} \u2192 {} chars ({:.0f}%); raw output: `lumect "
      "save-tokens raw`",
      rawLength, filteredLength, pct);
  if (!words.empty()) {
    footer += fmt::format(" or `VEXILOMPACT=0 lumect save-tokens {}`", fmt::join(words, " "));
  }
  footer += "]";
  // A footer is never longer than what it saved.
  if (footer.size() >= rawLength - std::min(rawLength, filteredLength)) return {};
  return footer;
}

}  // namespace vexil::core
