// The start-up update plan: the last known result is offered at once from a small cache in the
// state folder, a fresh check runs at most about every 12 to 48 hours, and an advisory lock lets
// only one of several starting processes claim it. Also the record of what the user answered to
// an offer ("yes", "no", "later", "never"), which later plans honour.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "update/release.h"

namespace lumect::base {
class Context;
}

namespace lumect::update {

// One per kind (terminal or desktop): "startup-update-<kind>-<os>-<arch>.json".
struct StartupCache {
  std::string Current;  // the version for which Release was found
  base::Time CheckedAt;
  base::Time NextCheck;
  std::optional<update::Release> Release;
};
void to_json(base::Json& j, const StartupCache& c);
base::Status from_json(const base::Json& j, StartupCache& c);

// "update_check.json". The fields nothing sets are carried over unchanged.
struct checkState {
  std::optional<update::Release> DeferredRelease;
  std::string DeferredFrom;
  base::Time LastCheck;
  std::string LatestTag;
  std::string IgnoredTag;
  std::string CurrentVersion;
  base::Time CurrentCommitTime;
  std::optional<update::Release> Release;
};
void to_json(base::Json& j, const checkState& s);
base::Status from_json(const base::Json& j, checkState& s);

using RefreshFunc = std::function<base::Result<std::optional<CheckResult>>(const base::Context&)>;

struct StartupPlan {
  std::optional<CheckResult> Result;  // what to offer now
  RefreshFunc Refresh;                // the check to run in the background, when one is due
};

// What a plan depends on beyond its arguments; tests replace them.
struct PlanDeps {
  std::function<base::Time()> now;  // default: the clock
  // The kind's release check; default: the feed.
  std::function<base::Result<std::optional<Release>>(const base::Context&)> check;
  // A uniform duration below 36 hours; default: a random one.
  std::function<std::chrono::nanoseconds()> jitter;
};

std::string StartupCacheName(bool desktop);

// A file-system or lock error comes with whatever pending result was known; callers show
// nothing for it.
struct PlanOutcome {
  StartupPlan Plan;
  std::optional<base::Error> Err;
};
PlanOutcome PlanStartup(const std::string& stateDir, std::string_view version, bool desktop,
                        PlanDeps deps = {});

// The full-screen interface's start-up check of the terminal program: nothing for the
// development build ("lmdev"), when the configuration does not load, or when update checks are
// off; otherwise the plan and whether a refreshed result waits for the next start (async). A
// planning error comes in the outcome and is never shown.
struct StartupCheck {
  PlanOutcome Outcome;
  bool Async = true;
};
std::optional<StartupCheck> TerminalStartupCheck(std::string_view version,
                                                 std::string_view runningName);

// choice is "yes", "no", "later" or "never"; "never" switches update checks off in the
// configuration file instead.
base::Status SaveUpdateDecision(const std::string& stateDir, std::string_view version,
                                const std::optional<Release>& release, std::string_view choice);

}  // namespace lumect::update
