// The secrets file (.env in the configuration folder): NAME=VALUE lines whose entries become
// environment variables at start-up, so that API keys need not stand in config.yaml.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace lumect::config {

using EnvMap = std::map<std::string, std::string>;

// The longest line ReadEnvFile accepts.
inline constexpr size_t kMaxEnvLine = 64 * 1024;

// Reads NAME=VALUE lines: each line trimmed, empty and "#" lines skipped, split at the first "=",
// name and value trimmed, lines without "=" or with an empty name skipped, one pair of matching
// surrounding quotes removed from the value, later lines winning. An open failure is returned
// unchanged (so a missing file can be told apart); only a regular file is read, a FIFO, device
// or folder in its place is an Invalid error. When reading stops early (a line over 64 KiB),
// the error is returned and, when partial is given, it receives the entries read so far.
base::Result<EnvMap> ReadEnvFile(const std::string& path, EnvMap* partial = nullptr);

// The whole file text writeEnvFile would write for the entries: two header lines, an empty line,
// then NAME=VALUE sorted by name. A value that would read back changed (surrounding blanks, a
// matching pair of quotes) is wrapped in double quotes, which the reader removes again. Names and
// values that cannot be written so as to read back (a line feed or NUL anywhere; a name that is
// empty, holds "=", starts with "#" or has surrounding blanks) are refused.
base::Result<std::string> FormatEnvFile(const EnvMap& entries);

// Replaces the file whole (atomically); a new file gets mode 0600, an existing one keeps its mode.
base::Status writeEnvFile(const std::string& path, const EnvMap& entries);

// Applies SecretsFilePath to the process environment: each entry is set only when its variable is
// unset or empty. A missing file changes nothing; another failure is "reading secrets file: ...".
base::Status LoadSecrets();

// Applies the .env file of a working folder to the process environment, each entry only where its
// variable is unset or empty. A missing file changes nothing; another failure is "reading local
// secrets file: ...". A folder the user has not trusted may hold a file someone else wrote, so
// there the variables that could run code or send the API key elsewhere (see
// IsRefusedLocalSecret) are skipped, and one warning names them.
base::Status LoadLocalSecrets(const std::string& dir, bool trusted);

// Names an untrusted folder's .env may not set: the loader's and linker's LD_*, git's GIT_*, and
// the provider endpoints (LUMECT_BASE_URL, ANTHROPIC_BASE_URL, AWS_ENDPOINT_URL and its
// per-service AWS_ENDPOINT_URL_* forms).
bool IsRefusedLocalSecret(std::string_view name);

// Adds or replaces one entry of the secrets file (its folder created with mode 0700).
base::Status SetSecret(std::string_view name, std::string_view value);

// lumect's own secret variables: LUMECT_API_KEY and every name of the secrets file that
// LoadSecrets or SetSecret handled in this process. The processes that run the model's commands
// inherit none of them.
bool IsSecretVariable(std::string_view name);
// Those, and every variable that a working folder's .env set in this process (LoadLocalSecrets).
bool IsEnvFileVariable(std::string_view name);
// The non-empty values those variables have in the environment now.
std::vector<std::string> SecretVariableValues();

// The text with every occurrence of each secret replaced by "[redacted]", longer secrets first.
// Secrets under 8 bytes are left alone: no key is that short, and replacing them would garble
// ordinary text.
std::string RedactSecrets(std::string text, std::vector<std::string> secrets);

}  // namespace lumect::config
