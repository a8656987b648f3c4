#include "tui/composer/secrets_wizard.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/file.h"
#include "base/path.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "config/paths.h"
#include "config/secrets.h"
#include "tui/model/model.h"

namespace lumect::tui {

namespace {

constexpr std::string_view kEnvHeader =
    "# lumect project secrets — managed by /lumect-secrets\n"
    "# Do not commit this file to version control.\n"
    "\n";
constexpr std::string_view kHookMarker = "# lumect-secrets: block .env commits";
constexpr std::string_view kHookCheck =
    "\n"
    "# lumect-secrets: block .env commits\n"
    "if git diff --cached --name-only | grep -q '\\.env$'; then\n"
    "  echo \"Blocked: .env file cannot be committed (lumect-secrets protection)\"\n"
    "  exit 1\n"
    "fi\n";
// Far above any real .env, .gitignore or hook; a bound so a FIFO or a huge file cannot stall us.
constexpr size_t kMaxProjectFile = 16u << 20;
constexpr auto kGitLimit = std::chrono::seconds(10);

bool asciiUpperOrUnderscore(char c) {
  return (c >= 'A' && c <= 'Z') || c == '_';
}

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view trimLeftBlanks(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && isBlank(s[i])) ++i;
  return s.substr(i);
}

// The file's text split into lines, each with its line break.
std::vector<std::string_view> splitKeepingBreaks(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    size_t len = nl == std::string_view::npos ? text.size() : nl + 1;
    out.push_back(text.substr(0, len));
    text.remove_prefix(len);
  }
  return out;
}

// Where a quoted value that opens with quote at the start of s closes (the index of the closing
// quote), or npos. Only double quotes know backslash escapes, as dotenv readers do.
size_t closingQuote(std::string_view s, char quote) {
  for (size_t i = 1; i < s.size(); ++i) {
    if (quote == '"' && s[i] == '\\') {
      ++i;
    } else if (s[i] == quote) {
      return i;
    }
  }
  return std::string_view::npos;
}

struct envAssignment {
  std::string_view name;
  bool exported = false;
  size_t lines = 1;  // lines the assignment takes, its value's continuation lines included
};

// The assignment that starts at lines[at], if it is one.
std::optional<envAssignment> parseAssignment(const std::vector<std::string_view>& lines,
                                             size_t at) {
  envAssignment a;
  std::string_view s = trimLeftBlanks(lines[at]);
  if (s.starts_with("export") && s.size() > 6 && isBlank(s[6])) {
    a.exported = true;
    s = trimLeftBlanks(s.substr(6));
  }
  size_t end = 0;
  while (end < s.size() && s[end] != '=' && !isBlank(s[end]) && s[end] != '\n' && s[end] != '\r') {
    ++end;
  }
  a.name = s.substr(0, end);
  if (a.name.empty() || a.name.front() == '#') return std::nullopt;
  std::string_view rest = trimLeftBlanks(s.substr(end));
  if (rest.empty() || rest.front() != '=') return std::nullopt;
  std::string_view value = trimLeftBlanks(rest.substr(1));
  if (value.empty() || (value.front() != '"' && value.front() != '\'' && value.front() != '`')) {
    return a;
  }
  const char quote = value.front();
  if (closingQuote(value, quote) != std::string_view::npos) return a;
  // An open quote goes on over the next lines up to the one that closes it; never closed, it is
  // read as a value of this line alone.
  std::string joined(value);
  for (size_t k = at + 1; k < lines.size(); ++k) {
    joined += lines[k];
    if (closingQuote(joined, quote) != std::string::npos) {
      a.lines = k - at + 1;
      return a;
    }
  }
  return a;
}

bool quotedPair(std::string_view v) {
  return v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.front() == v.back();
}

// NAME=value; a value that a reader would change (surrounding blanks, a pair of quotes it strips)
// is wrapped in double quotes once more.
std::string assignmentLine(const std::string& name, const std::string& value) {
  if (base::TrimSpace(value) != value || quotedPair(value)) {
    return fmt::format("{}=\"{}\"", name, value);
  }
  return name + "=" + value;
}

// Reads a project file that may be missing (nullopt then).
base::Result<std::optional<std::string>> readOptional(const std::string& path) {
  auto text = base::ReadRegularFile(path, kMaxProjectFile);
  if (text) return std::optional<std::string>(std::move(*text));
  if (base::Is(text.error(), base::ErrorKind::NotFound)) return std::optional<std::string>();
  return base::Fail(text.error());
}

// The folder git runs hooks from for dir's repository (core.hooksPath honoured, the common
// folder in a linked work tree), asked of git itself.
base::Result<std::string> gitHooksDir(const std::string& dir) {
  base::Command cmd;
  cmd.argv = {"git", "rev-parse", "--git-path", "hooks"};
  cmd.dir = dir;
  // Exported by a git hook that started us, they would point git at that hook's repository.
  for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_QUARANTINE_PATH"}) {
    cmd.Unsetenv(name);
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kGitLimit);
  auto out = base::Output(ctx, std::move(cmd), {.maxBytes = 1u << 16});
  cancel();
  if (!out) return base::Fail(base::Wrap(out.error(), "running git"));
  if (auto st = out->Check(); !st) {
    std::string why(base::TrimSpace(out->stdErr));
    return base::Fail(base::Error(why.empty() ? fmt::format("git rev-parse: {}", st.error())
                                              : fmt::format("git rev-parse: {}", why)));
  }
  std::string path(base::TrimSpace(out->stdOut));
  if (path.empty()) return base::Fail(base::Error("git rev-parse named no hooks folder"));
  // A relative answer is relative to the folder git ran in.
  return base::IsAbs(path) ? base::Clean(path) : base::JoinPaths({dir, path});
}

// Whether a hook's first line starts a shell, which the check is written for.
bool shellShebang(std::string_view first) {
  std::string_view rest = base::TrimSpace(first.substr(2));
  auto word = [&rest]() {
    rest = trimLeftBlanks(rest);
    size_t end = 0;
    while (end < rest.size() && !isBlank(rest[end])) ++end;
    std::string_view w = rest.substr(0, end);
    rest.remove_prefix(end);
    return w;
  };
  std::string program = base::Base(word());
  if (program == "env") {
    std::string_view w = word();
    while (w.starts_with("-")) w = word();
    program = base::Base(w);
  }
  for (std::string_view shell : {"sh", "bash", "dash", "zsh", "ksh", "ash", "mksh"}) {
    if (program == shell) return true;
  }
  return false;
}

}  // namespace

bool validSecretName(std::string_view name) {
  if (name.empty() || !asciiUpperOrUnderscore(name.front())) return false;
  for (char c : name) {
    if (!asciiUpperOrUnderscore(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

std::string editEnvText(std::string_view old, const std::string& name, const std::string& value) {
  const std::string line = assignmentLine(name, value);
  if (old.empty()) return std::string(kEnvHeader) + line + "\n";
  const std::vector<std::string_view> lines = splitKeepingBreaks(old);
  std::string out;
  out.reserve(old.size() + line.size() + 16);
  bool replaced = false;
  for (size_t i = 0; i < lines.size();) {
    auto a = parseAssignment(lines, i);
    if (!a || a->name != name) {
      size_t n = a ? a->lines : 1;
      for (size_t k = i; k < i + n; ++k) out += lines[k];
      i += n;
      continue;
    }
    // The first assignment takes the new value where it stood; later ones would override it.
    if (!replaced) {
      const std::string_view last = lines[i + a->lines - 1];
      out += a->exported ? "export " + line : line;
      out += last.ends_with("\r\n") ? "\r\n" : "\n";
      replaced = true;
    }
    i += a->lines;
  }
  if (!replaced) {
    if (!out.empty() && out.back() != '\n') out += '\n';
    out += line + "\n";
  }
  return out;
}

base::Status setLocalSecret(const std::string& dir, const std::string& name,
                            const std::string& value) {
  if (!validSecretName(name)) {
    return base::Failf("secret name {} is not letters, digits and underscores", base::Quote(name));
  }
  if (value.find_first_of("\r\n") != std::string::npos || value.find('\0') != std::string::npos) {
    return base::Failf("the value of {} holds a line break", name);
  }
  if (!base::IsAbs(dir)) return base::Failf("project folder {} is not absolute", base::Quote(dir));
  const std::string path = base::JoinPaths({dir, ".env"});
  const std::string chmodHint =
      fmt::format("cannot read {} — run 'chmod 600 {}' in another terminal", path, path);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IRUSR) == 0) {
    return base::Fail(base::Error(chmodHint, base::ErrorKind::Permission));
  }
  auto old = readOptional(path);
  if (!old) {
    if (base::Is(old.error(), base::ErrorKind::Permission)) {
      return base::Fail(base::Error(chmodHint, base::ErrorKind::Permission));
    }
    return base::Fail(base::Wrap(old.error(), "reading existing local secrets"));
  }
  const std::string text = editEnvText(old->value_or(""), name, value);
  // Exactly 0600 even when the file was wider: it now holds a secret.
  return base::WriteFileAtomic(path, text, {.mode = 0600});
}

base::Status ensureGitignore(const std::string& dir) {
  const std::string path = base::JoinPaths({dir, ".gitignore"});
  LUMECT_TRY_ASSIGN(std::optional<std::string> old, readOptional(path));
  std::string text = old.value_or("");
  for (std::string_view line : splitKeepingBreaks(text)) {
    if (base::TrimSpace(line) == ".env") return base::Ok();
  }
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += "\n# lumect project secrets\n.env\n";
  return base::WriteFileAtomic(path, text, {.newFileMode = 0644});
}

base::Result<hookOutcome> ensurePreCommitHook(const std::string& dir) {
  if (findGitCommonDir(dir).empty()) return hookOutcome::noRepository;
  LUMECT_TRY_ASSIGN(std::string hooks, gitHooksDir(dir));
  if (auto st = base::MkdirAll(hooks, 0755); !st) {
    return base::Fail(base::Wrap(st.error(), "creating hooks folder"));
  }
  const std::string path = base::JoinPaths({hooks, "pre-commit"});
  LUMECT_TRY_ASSIGN(std::optional<std::string> old, readOptional(path));
  std::string text = old.value_or("");
  for (std::string_view line : splitKeepingBreaks(text)) {
    if (base::TrimSpace(line) == kHookMarker) return hookOutcome::installed;
  }
  mode_t mode = 0755;
  if (text.empty()) {
    text = "#!/bin/sh\n" + std::string(kHookCheck);
  } else {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
      return base::Fail(base::Error::FromErrno(errno, "stat", path));
    // git skips a hook it may not run; the check would never run while we said it was installed.
    if ((st.st_mode & S_IXUSR) == 0) {
      return base::Failf("{} is not executable, so git does not run it", path);
    }
    mode = st.st_mode & 07777;
    size_t firstEnd = text.find('\n');
    if (text.starts_with("#!")) {
      if (firstEnd == std::string::npos) {
        text += '\n';
        firstEnd = text.size() - 1;
      }
      if (!shellShebang(std::string_view(text).substr(0, firstEnd))) {
        return base::Failf("{} is not a shell script; add the .env check to it yourself", path);
      }
      text.insert(firstEnd + 1, kHookCheck);
    } else {
      // git runs a hook without an interpreter line through sh.
      text = "#!/bin/sh\n" + std::string(kHookCheck) + text;
    }
  }
  if (auto st = base::WriteFileAtomic(path, text, {.mode = mode}); !st)
    return base::Fail(st.error());
  return hookOutcome::installed;
}

std::string findGitCommonDir(const std::string& start) {
  auto abs = base::Abs(start);
  if (!abs) return "";
  std::string folder = *abs;
  for (;;) {
    const std::string dotGit = base::JoinPaths({folder, ".git"});
    struct stat st {};
    if (::stat(dotGit.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return dotGit;
      auto text = base::ReadRegularFile(dotGit, 1u << 16);
      if (!text) return "";
      std::string_view t = base::TrimSpace(*text);
      if (!t.starts_with("gitdir:")) return "";
      std::string gitDir(base::TrimSpace(t.substr(7)));
      if (!base::IsAbs(gitDir)) gitDir = base::JoinPaths({folder, gitDir});
      auto common = base::ReadRegularFile(base::JoinPaths({gitDir, "commondir"}), 1u << 16);
      if (!common) return gitDir;
      std::string c(base::TrimSpace(*common));
      if (!base::IsAbs(c)) c = base::JoinPaths({gitDir, c});
      auto absCommon = base::Abs(c);
      return absCommon ? *absCommon : c;
    }
    const std::string parent = base::Dir(folder);
    if (parent == folder) return "";
    folder = parent;
  }
}

std::string secretsWizardState::prompt() const {
  switch (step) {
    case 1:
      return "Secret name (e.g. ANTHROPIC_API_KEY):";
    case 2:
      return fmt::format("Value for {}:", name);
    case 3:
      return fmt::format("Destination for {} — type 'local' (project, default) or 'global':", name);
    default:
      return "";
  }
}

ui::Cmd model::advanceSecretsWizard(const std::string& typed) {
  // A long paste stands in the composer as a placeholder; the answer is what was pasted.
  std::string answer = typed;
  for (auto it = composer.pastedTexts.begin(); it != composer.pastedTexts.end();) {
    const size_t at = answer.find(it->first);
    if (at == std::string::npos) {
      ++it;
      continue;
    }
    answer.replace(at, it->first.size(), it->second);
    it = composer.pastedTexts.erase(it);
  }
  answer = std::string(base::TrimSpace(answer));

  switch (composer.secWizard.step) {
    case 1: {
      if (answer.empty()) {
        appendNotice(itemError, "Secret name cannot be empty.");
        return nullptr;
      }
      std::string name = base::AsciiUpper(answer);
      if (!validSecretName(name)) {
        appendNotice(itemError,
                     "Secret name must be letters, digits and underscores, not starting with a "
                     "digit (e.g. ANTHROPIC_API_KEY).");
        return nullptr;
      }
      composer.secWizard.name = std::move(name);
      composer.secWizard.step = 2;
      appendNotice(itemSystem, composer.secWizard.prompt());
      return nullptr;
    }
    case 2:
      if (answer.empty()) {
        appendNotice(itemError, "Secret value cannot be empty.");
        return nullptr;
      }
      if (answer.find_first_of("\r\n") != std::string::npos) {
        appendNotice(itemError, "Secret value cannot hold a line break.");
        return nullptr;
      }
      composer.secWizard.value = std::move(answer);
      composer.secWizard.step = 3;
      appendNotice(itemSystem, composer.secWizard.prompt());
      return nullptr;
    case 3:
      break;
    default:
      composer.secWizard = {};
      return nullptr;
  }

  std::string dest = base::AsciiLower(answer);
  if (dest.empty()) dest = "local";
  if (dest != "local" && dest != "global") {
    appendNotice(itemError, "Please type 'local' or 'global'.");
    return nullptr;
  }
  const std::string name = std::move(composer.secWizard.name);
  const std::string value = std::move(composer.secWizard.value);
  composer.secWizard = {};

  std::string msg;
  base::Status saved = base::Ok();
  if (dest == "global") {
    const std::string path = config::SecretsFilePath();
    // Without a home folder the path is relative: the secret would land in whatever folder we
    // run in, perhaps a repository.
    if (!base::IsAbs(path)) {
      saved = base::Failf(
          "no home folder is known to hold the global secrets file ({}); set HOME "
          "or XDG_CONFIG_HOME",
          path);
    } else {
      saved = config::SetSecret(name, value);
    }
    msg = fmt::format("Secret {} saved to global config ({})", name, path);
  } else {
    saved = setLocalSecret(workingDir, name, value);
    msg = fmt::format("Secret {} saved to project secrets ({})", name,
                      base::JoinPaths({workingDir, ".env"}));
    if (saved) {
      if (auto st = ensureGitignore(workingDir); !st) {
        msg += fmt::format("\n⚠ Could not update .gitignore: {}", st.error());
      } else {
        msg += "\n✓ .env added to .gitignore";
      }
      auto hook = ensurePreCommitHook(workingDir);
      if (!hook) {
        msg += fmt::format("\n⚠ Could not install pre-commit hook: {}", hook.error());
      } else if (*hook == hookOutcome::noRepository) {
        msg += "\n· Not in a git repository: no pre-commit hook installed";
      } else {
        msg += "\n✓ Pre-commit hook installed (blocks .env commits)";
      }
    }
  }
  if (!saved) {
    appendNotice(itemError, fmt::format("Failed to save secret: {}", saved.error()));
    return nullptr;
  }
  appendNotice(itemSystem, std::move(msg));
  return nullptr;
}

}  // namespace lumect::tui
