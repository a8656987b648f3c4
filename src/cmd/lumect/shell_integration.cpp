/*
 * Builds the command line that resumes a session, appends command lines to the zsh history, and
 * maintains lumect's lines in ~/.zshrc. ensureCompletions writes the completion script first and
 * then has installCompletionHook add a marked block that sources it; removal finds the block again
 * by the marker's prefix, so marker text and block layout must stay in step between the two. Edits
 * of .zshrc split the text into lines, drop or keep whole lines, and go through replaceFile, which
 * swaps in a finished temporary file. Failures end the work silently and return no error.
 */
#include "cmd/lumect/shell_integration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/file.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "cmd/lumect/session_commands.h"
#include "cmd/lumect/startup.h"
#include "config/paths.h"

namespace lumect::cli {
namespace {

constexpr std::string_view kResumeHookMarker = "# lumect: resume-command history hook";
constexpr std::string_view kResumeFileName = "resume_cmd";
// The start of the marker line of the block that sources the completion script.
constexpr std::string_view kCompletionMarkerPrefix = "# lumect: shell completion (";

// The text is cut at each line break, and what follows the last one is also a line: "a\nb\n" gives
// "a", "b" and "". Joining the lines with "\n" therefore restores the text exactly, final break
// included. The views point into text, which must outlive them.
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
    // Blank lines inside the hook are dropped without being counted, so the skip ends right after
    // the second command and a blank line behind that is kept.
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
  // Taking out the hook can leave the blank lines around it side by side. One break is erased per
  // round until no three stand together, so four breaks between "a" and "b" shrink to two, which
  // is one blank line.
  for (size_t at; (at = out.find("\n\n\n")) != std::string::npos;) out.erase(at, 1);
  return out;
}

// Replaces path through a temporary file beside it (beside the target of a symbolic link, which
// is written through). The file keeps its own permissions (a private ~/.zshrc may export
// credentials); a new one gets newMode.
void replaceFile(const std::string& given, std::string_view data, std::string_view tmpPrefix,
                 mode_t newMode) {
  std::string path = given;
  if (auto target = base::FollowLinks(given)) path = *target;
  mode_t mode = newMode;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;

  // The temporary file shares the target's folder because rename works only within one file
  // system.
  std::string tmp = base::Join(base::Dir(path), std::string(tmpPrefix) + "XXXXXX");
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return;
  // Data and mode are in place before the rename, so the target's name never leads to a
  // half-written file or to one with the 0600 mode that mkostemp gives.
  bool ok = base::WriteAll(fd, data) == 0 && ::fsync(fd) == 0 && ::fchmod(fd, mode) == 0;
  // close stands on the left so that it runs even after an earlier failure; its own error counts
  // too.
  ok = (::close(fd) == 0) && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) ::unlink(tmp.c_str());
}

// Matched against whole lines, so the current marker, which continues with " (" and a name, is not
// mistaken for a legacy one.
constexpr std::string_view kLegacyMarkers[] = {"# lumect: shell completion",
                                               "# lumect: shell completion v2"};
constexpr size_t kHistoryTailBytes = 512;

std::vector<std::string> fixed(std::initializer_list<const char*> values) {
  return {values.begin(), values.end()};
}

// Quoting for an argument that holds control characters: $'...' with escapes.
std::string ansiQuote(std::string_view a) {
  std::string out = "$'";
  for (char ch : a) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\'':
        out += "\\'";
        break;
      default:
        // Two hex digits are written each time, so a following "a" cannot be read as part of the
        // code: byte 1 and "a" give \x01a. Bytes from 128 up pass unchanged, which keeps UTF-8
        // text intact.
        if (c < 32 || c == 127) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '\'';
  return out;
}

// The body of the script; "lumect" is the name the renaming rules replace for another running
// name. Candidates come from the program itself through its hidden completion request: one per
// line, "value<TAB>description", then ":" and a directive (4: no file names).
constexpr std::string_view kZshScript = R"ZSH(#compdef lumect
# Sourced from ~/.zshrc, where completion support may not be loaded: registering needs compdef,
# and without it the script stays silent rather than break the shell's start.
(( $+functions[compdef] )) && compdef _lumect lumect

# zsh completion for lumect. Generated at start-up; changes are overwritten.

__lumect_debug() {
  if [[ -n ${BASH_COMP_DEBUG_FILE:-} ]]; then
    print -r -- "$*" >> "${BASH_COMP_DEBUG_FILE}"
  fi
}

_lumect() {
  local cur="${words[CURRENT]}"
  local -a before lines described
  local out line value desc directive=0
  before=("${(@)words[2,CURRENT-1]}")
  __lumect_debug "completing: ${before[*]} [${cur}]"
  out=$("${words[1]}" __complete "${(@)before}" "${cur}" 2>/dev/null) || return 1
  lines=("${(@f)out}")
  for line in "${(@)lines}"; do
    if [[ ${line} == :* ]]; then
      directive=${line#:}
      continue
    fi
    [[ -z ${line} ]] && continue
    value=${line%%$'	'*}
    if [[ ${line} == *$'	'* ]]; then
      desc=${line#*$'	'}
      described+=("${value//:/\:}:${desc}")
    else
      described+=("${value//:/\:}")
    fi
  done
  if (( ${#described} )); then
    _describe -t lumect-values 'values' described
    return
  fi
  if (( directive & 4 )); then
    return 1
  fi
  _files
}

if [[ "${funcstack[1]}" == "_lumect" ]]; then
  _lumect "$@"
fi
)ZSH";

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
  auto control = [](unsigned char c) { return c < 32 || c == 127; };
  std::string out;
  // An argument with both a space and a newline must reach ansiQuote, because plain single quotes
  // would keep the newline and split the command line; so control characters are tested before
  // ShellQuote is chosen. The test for an empty argument is needed since all_of holds for an empty
  // string.
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    // zsh expands a word that begins with "=" into a program's path.
    if (!a.empty() && a.front() != '=' && std::all_of(a.begin(), a.end(), plain)) {
      out += a;
    } else if (std::any_of(a.begin(), a.end(), control)) {
      out += ansiQuote(a);
    } else {
      out += base::ShellQuote(a);
    }
  }
  return out;
}

std::vector<std::string> buildFullResumeArgs(const ParsedCommand& cmd, const std::string& sessionID,
                                             const std::string& worktreeBranch,
                                             const std::string& finalDir,
                                             const std::string& sessionDir) {
  auto args = buildResumeArgs(cmd, sessionID);
  // A branch takes precedence and finalDir is then ignored. Without one, a final folder "/w/sub"
  // and a session folder "/w" give "--cwd" and "/w/sub", while equal folders add nothing.
  if (!worktreeBranch.empty()) {
    args.insert(args.end(), {"--worktree", worktreeBranch});
  } else if (!finalDir.empty() && finalDir != sessionDir) {
    args.insert(args.end(), {"--cwd", finalDir});
  }
  return args;
}

std::string buildFullResumeCmd(const ParsedCommand& cmd, const std::string& sessionID,
                               const std::string& worktreeBranch, const std::string& finalDir,
                               const std::string& sessionDir) {
  auto args = buildFullResumeArgs(cmd, sessionID, worktreeBranch, finalDir, sessionDir);
  args.insert(args.begin(), RunningName());
  return shellJoin(args);
}

void registerFlagCompletions(RootSpec& root) {
  auto values = [](std::vector<std::string> v) {
    return [v = std::move(v)](const ParsedCommand&, std::string_view) { return v; };
  };
  root.flagCompletions["provider"] =
      values(fixed({"openai", "anthropic", "bedrock", "deepseek", "qwen", "minimax", "glm",
                    "doubao", "mimo", "openrouter", "vllm", "sglang", "ollama"}));
  root.flagCompletions["notify"] =
      values(fixed({"on\tnotify when unfocused (default)", "always\talways notify",
                    "off\tdisable notifications"}));
  root.flagCompletions["output-format"] =
      values(fixed({"text\tstreaming output", "json\tstructured output"}));
  root.flagCompletions["serve-info-format"] = values(fixed({"text", "json"}));
  // The saved sessions are read when completion asks for them, not at registration, so a start
  // without completion does no such reading.
  auto sessions = [](const ParsedCommand&, std::string_view) { return sessionCandidates(); };
  root.flagCompletions["resume"] = sessions;
  root.flagCompletions["fork"] = sessions;
}

std::string completionScript(const std::string& runningName) {
  std::string script(kZshScript);
  const std::string root(kProgramName);
  if (runningName == root) return script;
  auto replaceAll = [&script](const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = script.find(from, at)) != std::string::npos; at += to.size()) {
      script.replace(at, from.size(), to);
    }
  };
  auto replaceFirst = [&script](const std::string& from, const std::string& to) {
    if (size_t at = script.find(from); at != std::string::npos) script.replace(at, from.size(), to);
  };
  // Names with a leading underscore are renamed throughout, but the bare word only in the two
  // registration places, so the script's prose and its lumect-values tag keep it.
  replaceAll("__" + root + "_debug", "__" + runningName + "_debug");
  replaceAll("_" + root, "_" + runningName);
  replaceFirst("#compdef " + root, "#compdef " + runningName);
  // Must follow the replacement of "_lumect": for lmdev it looks for "&& compdef _lmdev lumect",
  // which exists only by then.
  replaceFirst("&& compdef _" + runningName + " " + root,
               "&& compdef _" + runningName + " " + runningName);
  return script;
}

std::string completionScriptPath(const std::string& runningName) {
  return base::Join(config::StateDir(), fmt::format("completions_{}.zsh", runningName));
}

void ensureCompletions() {
  const char* shell = std::getenv("SHELL");
  if (shell == nullptr || !std::string_view(shell).ends_with("/zsh")) return;
  const std::string& name = RunningName();
  if (name != kProgramName && name != kDevProgramName) return;
  if (!base::MkdirAll(config::StateDir(), 0755)) return;
  const std::string script = completionScriptPath(name);
  // Written only when it changed: a start is no reason to touch the user's files.
  const std::string body = completionScript(name);
  // A missing or unreadable script reads as empty text, differs from body and is written. If that
  // fails the function returns, so .zshrc never gets a new block for a script that could not be
  // written.
  if (base::ReadFile(script).value_or("") != body) {
    if (!base::WriteFileAtomic(script, body)) return;
    ::chmod(script.c_str(), 0644);
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return;
  installCompletionHook(base::Join(home, ".zshrc"), script,
                        fmt::format("# lumect: shell completion ({})", name));
}

void installCompletionHook(const std::string& zshrcPath, const std::string& scriptPath,
                           const std::string& marker) {
  std::string current;
  if (auto text = base::ReadFile(zshrcPath)) {
    current = std::move(*text);
  } else {
    struct stat st {};
    // There but unreadable: writing would lose what the user has in it.
    if (::stat(zshrcPath.c_str(), &st) == 0 || errno != ENOENT) return;
  }
  std::string text = removeLegacyCompletionHook(current);
  // Without a legacy block the file stays as it is (its final line breaks too), so that a run
  // after the one that added the block changes nothing.
  std::string_view unchanged = current;
  while (unchanged.ends_with('\n')) unchanged.remove_suffix(1);
  // removeLegacyCompletionHook strips final line breaks, so "x\n" comes back as "x". That equals
  // unchanged, and text returns to "x\n"; only a removed legacy block leaves a real difference.
  if (text == unchanged) text = current;
  if (text.find(marker) == std::string::npos) {
    // The block begins with a line break of its own. Ending the last line first turns that into a
    // blank line, which removeCompletionHookFrom later takes out again.
    if (!text.empty() && text.back() != '\n') text += '\n';
    // Inside the single quotes a quote of the path ends them, so it is written '\''.
    std::string quoted = base::ShellQuote(scriptPath);
    // The outer quotes go, because the format string below supplies its own.
    quoted = quoted.substr(1, quoted.size() - 2);
    text += fmt::format("\n{}\n[[ -f '{}' ]] && source '{}'\n", marker, quoted, quoted);
  }
  if (text == current) return;
  replaceFile(zshrcPath, text, ".zshrc-tmp-", 0600);
}

void removeCompletionHookFrom(const std::string& zshrcPath) {
  auto text = base::ReadFile(zshrcPath);
  if (!text || text->find(kCompletionMarkerPrefix) == std::string::npos) return;
  auto lines = splitLines(*text);
  std::vector<std::string_view> kept;
  // For the lines "a", "", marker, source line and "", the blank before the marker goes with the
  // block and the last empty line stays, so the result is "a\n".
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].starts_with(kCompletionMarkerPrefix)) {
      kept.push_back(lines[i]);
      continue;
    }
    // The marker, the source line after it, and the blank line put before the marker.
    if (i + 1 < lines.size() && lines[i + 1].find("source ") != std::string_view::npos) ++i;
    if (!kept.empty() && base::TrimSpace(kept.back()).empty()) kept.pop_back();
  }
  std::string out;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '\n';
    out += kept[i];
  }
  replaceFile(zshrcPath, out, ".zshrc-lumect-", 0644);
}

void removeCompletionHook() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return;
  removeCompletionHookFrom(base::Join(home, ".zshrc"));
}

std::string removeLegacyCompletionHook(std::string_view text) {
  auto lines = splitLines(text);
  std::string out;
  bool first = true;
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto line = lines[i];
    if (std::find(std::begin(kLegacyMarkers), std::end(kLegacyMarkers), line) !=
        std::end(kLegacyMarkers)) {
      // Lines after the marker are dropped only if the next one mentions completion; then the drop
      // runs on to a blank line or a line starting with "#". After a lone marker, "alias x=y" is
      // thus kept as the user's own.
      if (i + 1 < lines.size() && lines[i + 1].find("completion") != std::string_view::npos) {
        ++i;
        while (i + 1 < lines.size() && !base::TrimSpace(lines[i + 1]).empty() &&
               !lines[i + 1].starts_with("#")) {
          ++i;
        }
      }
      continue;
    }
    if (!first) out += '\n';
    out += line;
    first = false;
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string histFilePath() {
  if (const char* h = std::getenv("HISTFILE"); h != nullptr && *h != '\0') return h;
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return {};
  return base::Join(home, ".zsh_history");
}

bool isExtendedHistory(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  std::string tail;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    const off_t start = st.st_size > static_cast<off_t>(kHistoryTailBytes)
                            ? st.st_size - static_cast<off_t>(kHistoryTailBytes)
                            : 0;
    tail.resize(static_cast<size_t>(st.st_size - start));
    const ssize_t n = ::pread(fd, tail.data(), tail.size(), start);
    // A short or failed read shrinks the buffer, so no zero bytes are taken for history.
    tail.resize(n > 0 ? static_cast<size_t>(n) : 0);
    // A start in mid-file can cut a line, so everything up to the first break is dropped. In a
    // file of 609 bytes reading starts at 97; without any break in the tail nothing can be judged
    // and the answer is false.
    if (start > 0) {
      const size_t nl = tail.find('\n');
      tail = nl == std::string::npos ? std::string() : tail.substr(nl + 1);
    }
  }
  ::close(fd);
  auto lines = splitLines(tail);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it->empty()) continue;
    return it->starts_with(": ") && it->find(';') != std::string_view::npos;
  }
  return false;
}

void appendToHistFile(const std::string& commandLine) {
  const std::string path = histFilePath();
  if (!path.empty()) appendToHistFilePath(path, commandLine);
}

void appendToHistFilePath(const std::string& path, const std::string& commandLine) {
  // O_APPEND puts the line at the current end even when running shells add to the file too. A file
  // created here is empty, so isExtendedHistory says false and it gets the plain form.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // commandLine must hold no line break, or it would become several entries; shellJoin guarantees
  // that for its results. An extended entry looks like ": 1700000000:0;lumect --resume ab12", with
  // the elapsed time written as 0.
  const std::string line =
      isExtendedHistory(path) ? fmt::format(": {}:0;{}\n", now, commandLine) : commandLine + "\n";
  (void)base::WriteAll(fd, line);
  ::close(fd);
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
  replaceFile(path, withoutResumeHook(*text), ".zshrc-lumect-", 0644);
}

}  // namespace lumect::cli
