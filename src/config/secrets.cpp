/*
 * Reads, writes and applies NAME=VALUE files, and remembers which environment variables came from
 * them. The two loaders parse a file with ReadEnvFile and copy entries into the process
 * environment; SetSecret reads the file, changes one entry and writes it all back, leaving the
 * environment alone. Both paths record names in one mutex-guarded registry, which the
 * IsSecretVariable and IsEnvFileVariable queries consult. SecretVariableValues turns the recorded
 * names into current values, in the form RedactSecrets takes.
 */
#include "config/secrets.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <set>

#include "base/file.h"
#include "base/log.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "config/paths.h"

namespace lumect::config {
namespace {

constexpr std::string_view kHeader =
    "# lumect secrets — managed by /configure\n"
    "# Do not commit this file to version control.\n"
    "\n";
// Bounds the whole read; far above any real secrets file.
constexpr size_t kMaxEnvFile = 16 * 1024 * 1024;

constexpr std::string_view kAPIKeyVariable = "LUMECT_API_KEY";
constexpr size_t kMinRedactedSecret = 8;
constexpr std::string_view kRedacted = "[redacted]";

// The names of the secrets file seen in this process.
struct SecretNames {
  // Guards both sets. std::less<> lets them be searched with a string_view without building a
  // string.
  std::mutex mu;
  std::set<std::string, std::less<>> names;
  // What a working folder's .env set in the process environment.
  std::set<std::string, std::less<>> local;
};

SecretNames& secretNames() {
  static SecretNames* n = new SecretNames;  // never destroyed: shells may start during exit
  return *n;
}

void rememberSecretName(std::string_view name) {
  auto& n = secretNames();
  std::lock_guard lock(n.mu);
  n.names.emplace(name);
}

void rememberLocalSecretName(std::string_view name) {
  auto& n = secretNames();
  std::lock_guard lock(n.mu);
  n.local.emplace(name);
}

bool QuotedPair(std::string_view v) {
  // The length check keeps a lone quote character from counting as both ends of a pair.
  return v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.front() == v.back();
}

std::string_view Unquote(std::string_view v) {
  if (QuotedPair(v)) return v.substr(1, v.size() - 2);
  return v;
}

bool HasForbidden(std::string_view s) {
  // A line feed would split the entry in two when read back, and a NUL would cut the value short
  // where it is passed to setenv as a C string.
  return s.find('\n') != std::string_view::npos || s.find('\0') != std::string_view::npos;
}

}  // namespace

base::Result<EnvMap> ReadEnvFile(const std::string& path, EnvMap* partial) {
  LUMECT_TRY_ASSIGN(std::string text, base::ReadRegularFile(path, kMaxEnvFile));
  EnvMap out;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // Measured before trimming, so surrounding blanks count towards the limit.
    if (line.size() > kMaxEnvLine) {
      if (partial != nullptr) *partial = out;
      return base::Fail(
          base::Error(fmt::format("reading {}: line longer than {} bytes", path, kMaxEnvLine),
                      base::ErrorKind::TooLarge));
    }
    line = base::TrimSpace(line);
    if (line.empty() || line.front() == '#') continue;
    // The first "=" splits the line, so "A=b=c" gives the name "A" and the value "b=c".
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = base::TrimSpace(line.substr(0, eq));
    if (name.empty()) continue;
    out[std::string(name)] = std::string(Unquote(base::TrimSpace(line.substr(eq + 1))));
  }
  // A complete read fills partial too, so after success or an overlong line it holds what was
  // parsed.
  if (partial != nullptr) *partial = out;
  return out;
}

base::Result<std::string> FormatEnvFile(const EnvMap& entries) {
  std::string text(kHeader);
  for (const auto& [name, value] : entries) {
    // Each refused form would be read back as something else: "#A" as a comment, "A=B" as the name
    // "A", " A" as "A".
    if (name.empty() || HasForbidden(name) || name.find('=') != std::string::npos ||
        name.front() == '#' || base::TrimSpace(name) != name) {
      return base::Fail(base::Error(
          fmt::format("secret name {} cannot be stored in the secrets file", base::Quote(name)),
          base::ErrorKind::Invalid));
    }
    if (HasForbidden(value)) {
      return base::Fail(
          base::Error(fmt::format("value of secret {} holds a line feed or NUL", name),
                      base::ErrorKind::Invalid));
    }
    text += name;
    text += '=';
    // Written bare, the reader would trim the blanks or strip the quotes: wrap it once more.
    if (base::TrimSpace(value) != value || QuotedPair(value)) {
      // A value "x" that includes its own quotes is written as ""x"", and the reader strips just
      // the outer pair.
      text += '"';
      text += value;
      text += '"';
    } else {
      text += value;
    }
    text += '\n';
  }
  return text;
}

base::Status writeEnvFile(const std::string& path, const EnvMap& entries) {
  // Formatting comes before the file is touched, so a refused entry leaves the old file as it was.
  // The text is built from the entries alone, so comments in the old file are not carried over.
  LUMECT_TRY_ASSIGN(std::string text, FormatEnvFile(entries));
  // A .env that is a link (into a dotfiles checkout, say) stays one.
  return base::WriteFileAtomic(path, text, {.newFileMode = 0600, .followSymlinks = true});
}

base::Status LoadSecrets() {
  auto entries = ReadEnvFile(SecretsFilePath());
  if (!entries) {
    if (base::Is(entries.error(), base::ErrorKind::NotFound)) return base::Ok();
    return base::Fail(base::Wrap(entries.error(), "reading secrets file"));
  }
  for (const auto& [name, value] : *entries) {
    // Recorded even when the variable already has a value and the entry is not applied: a value
    // exported by the shell under this name is then treated as secret as well.
    rememberSecretName(name);
    const char* cur = std::getenv(name.c_str());
    // An empty variable counts as unset, so setenv must be told to overwrite it. A variable with a
    // value is kept, so for a name in both files the loader that runs first wins.
    if (cur != nullptr && *cur != '\0') continue;
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  return base::Ok();
}

bool IsRefusedLocalSecret(std::string_view name) {
  return name.starts_with("LD_") || name.starts_with("GIT_") || name == "LUMECT_BASE_URL" ||
         name == "ANTHROPIC_BASE_URL" || name == "AWS_ENDPOINT_URL" ||
         name.starts_with("AWS_ENDPOINT_URL_");
}

base::Status LoadLocalSecrets(const std::string& dir, bool trusted) {
  auto entries = ReadEnvFile(base::Join(dir, ".env"));
  if (!entries) {
    if (base::Is(entries.error(), base::ErrorKind::NotFound)) return base::Ok();
    return base::Fail(base::Wrap(entries.error(), "reading local secrets file"));
  }
  std::string refused;
  for (const auto& [name, value] : *entries) {
    if (!trusted && IsRefusedLocalSecret(name)) {
      // Builds one list for a single warning, such as "GIT_DIR,LD_PRELOAD". It holds names without
      // values, which keeps the values out of the log.
      if (!refused.empty()) refused += ',';
      refused += name;
      continue;
    }
    const char* cur = std::getenv(name.c_str());
    if (cur != nullptr && *cur != '\0') continue;
    // A name setenv refuses is skipped.
    if (::setenv(name.c_str(), value.c_str(), 1) == 0) rememberLocalSecretName(name);
  }
  if (!refused.empty()) {
    base::LogWarn("ignored variables of an untrusted folder's .env",
                  {{"dir", dir}, {"variables", refused}});
  }
  return base::Ok();
}

base::Status SetSecret(std::string_view name, std::string_view value) {
  std::string path = SecretsFilePath();
  if (auto st = base::MkdirAll(base::Dir(path), 0700); !st) {
    return base::Fail(base::Wrap(st.error(), "creating config directory"));
  }
  EnvMap entries;
  // A missing file starts an empty map. Any other read error must stop here, because the write
  // below replaces the whole file and would drop the entries that could not be read.
  if (auto cur = ReadEnvFile(path)) {
    entries = std::move(*cur);
  } else if (!base::Is(cur.error(), base::ErrorKind::NotFound)) {
    return base::Fail(base::Wrap(cur.error(), "reading existing secrets"));
  }
  entries[std::string(name)] = std::string(value);
  // Recorded before the write, so the name counts as secret even if writing fails.
  rememberSecretName(name);
  return writeEnvFile(path, entries);
}

bool IsSecretVariable(std::string_view name) {
  if (name == kAPIKeyVariable) return true;
  auto& n = secretNames();
  std::lock_guard lock(n.mu);
  return n.names.contains(name);
}

bool IsEnvFileVariable(std::string_view name) {
  // This call takes and releases the registry's mutex itself. It must stay ahead of the lock
  // below, since std::mutex cannot be locked twice by one thread.
  if (IsSecretVariable(name)) return true;
  auto& n = secretNames();
  std::lock_guard lock(n.mu);
  return n.local.contains(name);
}

std::vector<std::string> SecretVariableValues() {
  std::vector<std::string> names{std::string(kAPIKeyVariable)};
  {
    auto& n = secretNames();
    std::lock_guard lock(n.mu);
    // Names are copied under the lock and looked up after it is released. Names from a working
    // folder's .env are not included, and LUMECT_API_KEY appears twice if the secrets file holds
    // it too.
    names.insert(names.end(), n.names.begin(), n.names.end());
  }
  std::vector<std::string> out;
  for (const auto& name : names) {
    const char* v = std::getenv(name.c_str());
    if (v != nullptr && *v != '\0') out.emplace_back(v);
  }
  return out;
}

std::string RedactSecrets(std::string text, std::vector<std::string> secrets) {
  // With "abcdefgh" and "abcdefghij" both secret, replacing the shorter first would leave
  // "[redacted]ij" and show the end of the longer one.
  std::sort(secrets.begin(), secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const auto& secret : secrets) {
    if (secret.size() < kMinRedactedSecret) continue;
    // The search resumes after the inserted marker. A secret such as "redacted" would otherwise be
    // found inside its own replacement and the loop would not end.
    for (size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + kRedacted.size())) {
      text.replace(at, secret.size(), kRedacted);
    }
  }
  return text;
}

}  // namespace lumect::config
