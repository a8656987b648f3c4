// The Codex sign-in: the access token and account id that the user's `codex` command keeps in
// its credentials file, their expiry check, and their renewal through `codex app-server`.
//
// Tokens are secrets: nothing here logs them or puts them into an error text.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/process.h"

namespace lumect::provider::codex {

struct Credentials {
  std::string accessToken;
  std::string accountID;  // empty when the file has none
};

// A token counts as expired this long before its `exp` claim.
inline constexpr std::chrono::seconds kExpiryMargin{60};
// The whole renewal (start, both requests, the re-read) is bounded by this.
inline constexpr std::chrono::seconds kRefreshTimeout{30};

// The folder of auth.json: CODEX_HOME when set and not empty, else ~/.codex.
base::Result<std::string> credentialsDir();
// Reads and decodes auth.json.
base::Result<Credentials> readCredentials();
// Whether the token's `exp` claim lies at most kExpiryMargin after the clock's wall time. A token
// that is not a readable JWT with a non-zero `exp` never counts as expired.
bool expired(std::string_view token, const base::Clock& clock);

// Usable credentials, renewed through `codex app-server` when the file's token is expired or is
// the one the backend just refused (rejectedToken; empty before a first attempt). Every call in
// the process is serialised by one lock, the renewal included, so a second caller that finds an
// expired token waits and then reads the token the first one renewed. The clock bounds the
// renewal (kRefreshTimeout) and judges expiry.
base::Result<Credentials> auth(const base::Context& ctx, std::string_view rejectedToken,
                               base::Clock& clock);

// The folders searched for `codex` after PATH, in order (home-based ones only when home is known).
std::vector<std::string> extraCommandDirs(const std::optional<std::string>& home);
// The child's PATH: pathVar, then ":" and each folder; the executable's folder goes first among
// them when its path is absolute. No leading ":" when pathVar is empty.
std::string childSearchPath(const std::string& pathVar, const std::string& executable,
                            std::vector<std::string> extraDirs);
// The prepared `codex` command with the arguments: found on PATH, else in the extra folders, else
// the bare name (whose start then fails). Start it with the context it should be bound to.
base::Command cliCommand(std::vector<std::string> args);

}  // namespace lumect::provider::codex
