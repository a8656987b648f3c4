#include "cmd/lumect/shell_integration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "config/paths.h"
#include "tools/shell_session.h"

namespace lumect::cli {
namespace {

constexpr std::string_view kResumeHookMarker = "# lumect: resume-command history hook";
constexpr std::string_view kResumeFileName = "resume_cmd";

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (;;) {
    const size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      lines.push_back(text);
      return lines;
    }
    lines.push_back(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
}

// The hook was the marker and the two command lines after it, with blank lines in between.
std::string withoutResumeHook(std::string_view text) {
  std::string out;
  bool first = true;
  int commandLinesToDrop = 0;
  for (std::string_view line : splitLines(text)) {
    const bool blank = base::TrimSpace(line).empty();
    if (commandLinesToDrop > 0) {
      if (!blank) --commandLinesToDrop;
      continue;
    }
    if (base::TrimSpace(line) == kResumeHookMarker) {
      commandLinesToDrop = 2;
      continue;
    }
    if (!first) out += '\n';
    out += line;
    first = false;
  }
  for (size_t at; (at = out.find("\n\n\n")) != std::string::npos;) out.erase(at, 1);
  return out;
}

// Replaces path through a temporary file beside it. The file keeps its own permissions (a
// private ~/.zshrc may export credentials); one whose mode cannot be read gets 0644.
void replaceFile(const std::string& path, std::string_view data) {
  mode_t mode = 0644;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;

  std::string tmp = base::Join(base::Dir(path), ".zshrc-lumect-XXXXXX");
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return;
  bool ok = base::WriteAll(fd, data) == 0 && ::fsync(fd) == 0 && ::fchmod(fd, mode) == 0;
  ok = (::close(fd) == 0) && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) ::unlink(tmp.c_str());
}

}  // namespace

std::vector<std::string> buildResumeArgs(const ParsedCommand& cmd, const std::string& sessionID) {
  std::vector<std::string> args = {"--resume", sessionID};
  for (const char* name :
       {"model", "provider", "base-url", "unsafe-auto-allow", "notify", "save-data"}) {
    if (!flagChanged(cmd, name)) continue;
    std::string value = flagStr(cmd, name);
    bool boolean =
        std::string_view(name) == "unsafe-auto-allow" || std::string_view(name) == "save-data";
    if (boolean) {
      if (value == "true") args.push_back(std::string("--") + name);
      continue;
    }
    args.push_back(std::string("--") + name);
    args.push_back(value);
  }
  return args;
}

std::string shellJoin(const std::vector<std::string>& args) {
  auto plain = [](unsigned char c) {
    return std::isalnum(c) ||
           std::string_view("@%_+=:,./-").find(static_cast<char>(c)) != std::string_view::npos;
  };
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    if (!a.empty() && std::all_of(a.begin(), a.end(), plain)) {
      out += a;
      continue;
    }
    out += tools::ShellQuote(a);
  }
  return out;
}

void removeResumeHook() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return;
  removeResumeHookFrom(base::Join(home, ".zshrc"));
  ::unlink(base::Join(config::StateDir(), kResumeFileName).c_str());
}

void removeResumeHookFrom(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text || text->find(kResumeHookMarker) == std::string::npos) return;
  replaceFile(path, withoutResumeHook(*text));
}

}  // namespace lumect::cli
