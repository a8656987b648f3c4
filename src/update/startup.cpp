/*
 * Decides at start-up whether to offer an update and whether to look for a newer one. PlanStartup
 * turns a cache file and the saved user decisions into an immediate offer; when a check is due, it
 * claims it on disk and returns a closure for the slow part. The closure writes its finding back
 * to the cache, where the next plan picks it up. SaveUpdateDecision changes the second file, which
 * pendingResult consults before it makes an offer.
 */
#include "update/startup.h"

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "base/context.h"
#include "base/file.h"
#include "base/file_lock.h"
#include "base/json_time.h"
#include "base/random.h"
#include "config/load.h"
#include "config/paths.h"

namespace lumect::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kRecent = 12h;
// A claim schedules the next check 12 hours plus a jitter below 36 hours ahead, so always under
// this limit. A time further ahead, as after the clock was set back, is ignored.
constexpr auto kHonouredAhead = 48h;
constexpr auto kJitterSpan = std::chrono::nanoseconds(36h);
constexpr auto kRefreshTimeout = 20s;
constexpr std::string_view kStateFile = "update_check.json";

// The remainder is taken unsigned, so the result lies from zero up to, but not including, 36 hours
// and fits the signed cast.
std::chrono::nanoseconds randomJitter() {
  std::string bytes = base::RandomBytes(8);
  uint64_t v = 0;
  std::memcpy(&v, bytes.data(), sizeof v);
  return std::chrono::nanoseconds(
      static_cast<int64_t>(v % static_cast<uint64_t>(kJitterSpan.count())));
}

base::Time addTo(const base::Time& t, std::chrono::nanoseconds d) {
  return base::Time::InUTC(t.Point() + std::chrono::duration_cast<base::Time::Clock::duration>(d));
}

// A zero time means no check yet. A time in the future counts as recent: 5 hours ahead gives -5h,
// which is below 12h.
bool isRecent(const base::Time& checkedAt, const base::Time& now) {
  return !checkedAt.IsZero() && now.Point() - checkedAt.Point() < kRecent;
}

// The file's record; an absent file is an empty one, an unparsable file counts as empty too.
template <typename T>
base::Result<T> readRecord(const std::string& path) {
  T rec;
  auto data = base::ReadFileLimited(path, 8u << 20);
  if (!data) {
    if (base::Is(data.error(), base::ErrorKind::NotFound)) return rec;
    return base::Fail(std::move(data.error()));
  }
  // Parsed into a separate object, so that a failure halfway cannot leave rec partly filled.
  T parsed;
  if (base::Unmarshal(*data, parsed)) rec = std::move(parsed);
  return rec;
}

// Written whole through base::WriteFileAtomic; the files hold release choices, so only ours.
base::Status writeRecord(const std::string& path, const base::Json& doc) {
  return base::WriteFileAtomic(path, base::Marshal(doc), {.newFileMode = 0600});
}

// Chooses between the cached release and a deferred one. A deferral counts for the terminal kind
// and the version that was running when it was made, and it bypasses the ignored tag. A release
// cached for 1.2.0 is not offered once 1.3.0 runs.
std::optional<CheckResult> pendingResult(const StartupCache& cache, const checkState& state,
                                         std::string_view version, bool desktop) {
  const std::optional<Release>* release = &cache.Release;
  std::string current = cache.Current;
  bool deferred = false;
  if (!desktop && state.DeferredFrom == version && state.DeferredRelease) {
    release = &state.DeferredRelease;
    current = std::string(version);
    deferred = true;
  }
  if (current != version || !*release) return std::nullopt;
  if (!deferred && (*release)->TagName == state.IgnoredTag) return std::nullopt;
  return CheckResult{true, std::string(version), (*release)->TagName, **release};
}

// A read error also gives an empty state, so it never blocks a plan.
checkState readState(const std::string& stateDir) {
  auto st = readRecord<checkState>((fs::path(stateDir) / kStateFile).string());
  return st ? *st : checkState{};
}

}  // namespace

void to_json(base::Json& j, const StartupCache& c) {
  base::Put(j, "current", c.Current);
  base::PutTime(j, "checked_at", c.CheckedAt);
  base::PutTime(j, "next_check", c.NextCheck);
  if (c.Release) base::Put(j, "release", *c.Release);
}

base::Status from_json(const base::Json& j, StartupCache& c) {
  base::Decoder d(j);
  d.Get("current", c.Current).Get("release", c.Release);
  base::GetTime(d, "checked_at", c.CheckedAt);
  base::GetTime(d, "next_check", c.NextCheck);
  return d.Finish();
}

void to_json(base::Json& j, const checkState& s) {
  if (s.DeferredRelease) base::Put(j, "deferred_release", *s.DeferredRelease);
  base::PutOmitEmpty(j, "deferred_from", s.DeferredFrom);
  base::PutTime(j, "last_check", s.LastCheck);
  base::Put(j, "latest_tag", s.LatestTag);
  base::PutOmitEmpty(j, "ignored_tag", s.IgnoredTag);
  base::PutOmitEmpty(j, "current_version", s.CurrentVersion);
  base::PutTime(j, "current_commit_time", s.CurrentCommitTime);
  if (s.Release) base::Put(j, "release", *s.Release);
}

base::Status from_json(const base::Json& j, checkState& s) {
  base::Decoder d(j);
  d.Get("deferred_release", s.DeferredRelease).Get("deferred_from", s.DeferredFrom);
  d.Get("latest_tag", s.LatestTag).Get("ignored_tag", s.IgnoredTag);
  d.Get("current_version", s.CurrentVersion).Get("release", s.Release);
  base::GetTime(d, "last_check", s.LastCheck);
  base::GetTime(d, "current_commit_time", s.CurrentCommitTime);
  return d.Finish();
}

std::string StartupCacheName(bool desktop) {
  return fmt::format("startup-update-{}-{}-{}.json", desktop ? "desktop" : "terminal", kOS, kArch);
}

// Reads the cache without the lock first, so a start with nothing due touches neither folder nor
// lock. The claim is written before the check runs, so a failing check also waits for the next
// interval.
PlanOutcome PlanStartup(const std::string& stateDir, std::string_view version, bool desktop,
                        PlanDeps deps) {
  if (!deps.now) deps.now = [] { return base::Time::Now(); };
  if (!deps.jitter) deps.jitter = randomJitter;
  if (!deps.check) {
    // Copied because the closure can outlive the caller's string_view.
    std::string v(version);
    deps.check = [v, desktop](const base::Context& ctx) {
      return checkPublicRelease(ctx, v, kArch, desktop);
    };
  }
  const std::string cachePath = (fs::path(stateDir) / StartupCacheName(desktop)).string();
  const base::Time now = deps.now();

  auto cache = readRecord<StartupCache>(cachePath);
  if (!cache) return {{}, std::move(cache.error())};
  PlanOutcome out;
  // Set before the steps that can fail, so their errors still come with the known offer.
  out.Plan.Result = pendingResult(*cache, readState(stateDir), version, desktop);

  // With now at 100h, a next check at 120h is honoured, but one at 172h is 72 hours ahead and is
  // ignored.
  bool scheduled = !cache->NextCheck.IsZero() && now < cache->NextCheck &&
                   cache->NextCheck.Point() - now.Point() <= kHonouredAhead;
  if (isRecent(cache->CheckedAt, now) || scheduled) return out;

  if (auto made = base::MkdirAll(stateDir, 0700); !made) {
    out.Err = std::move(made.error());
    return out;
  }
  auto locked = base::FileLock::TryAcquire(cachePath + ".lock");
  if (!locked) {
    out.Err = std::move(locked.error());
    return out;
  }
  if (!*locked) return out;  // another process is claiming the check

  StartupCache claim = *cache;
  // Another process may have claimed between the first read and the lock, so the cache is read
  // again. A new claim shows as a recent CheckedAt.
  if (auto fresh = readRecord<StartupCache>(cachePath); fresh) {
    if (isRecent(fresh->CheckedAt, now)) {
      out.Plan.Result = pendingResult(*fresh, readState(stateDir), version, desktop);
      return out;
    }
    claim = *fresh;
  }
  // Current and Release stay as they were, so the old offer survives a failed check.
  claim.CheckedAt = now;
  claim.NextCheck = addTo(now, std::chrono::nanoseconds(kRecent) + deps.jitter());
  if (auto st = writeRecord(cachePath, base::ToJson(claim)); !st) {
    out.Err = std::move(st.error());
    return out;
  }

  // Captures copies, since it runs after this function has returned. It writes without the lock
  // and relies on the claim to keep other processes from checking.
  out.Plan.Refresh =
      [stateDir, cachePath, claim, v = std::string(version), desktop,
       check = deps.check](const base::Context& ctx) -> base::Result<std::optional<CheckResult>> {
    auto [limited, cancel] = base::WithTimeout(ctx, kRefreshTimeout);
    auto found = check(limited);
    cancel();
    if (!found) return base::Fail(std::move(found.error()));
    StartupCache written = claim;
    written.Current = v;
    // An empty result replaces the old release too, which withdraws an outdated offer.
    written.Release = std::move(*found);
    LUMECT_TRY(writeRecord(cachePath, base::ToJson(written)));
    // Reads the decisions again, so an answer given while the check ran counts.
    return pendingResult(written, readState(stateDir), v, desktop);
  };
  return out;
}

std::optional<StartupCheck> TerminalStartupCheck(std::string_view version,
                                                 std::string_view runningName) {
  if (runningName == "lmdev") return std::nullopt;
  auto cfg = config::Load();
  if (!cfg || !cfg->UpdatesEnabled()) return std::nullopt;
  return StartupCheck{PlanStartup(config::StateDir(), version, false), cfg->UpdatesAsync()};
}

// "never" returns before the state file is touched. Any other answer first drops an earlier
// deferral; "yes" changes nothing more.
base::Status SaveUpdateDecision(const std::string& stateDir, std::string_view version,
                                const std::optional<Release>& release, std::string_view choice) {
  if (choice == "never") return config::SetUpdatesEnabled(false);
  checkState state = readState(stateDir);
  state.DeferredRelease.reset();
  state.DeferredFrom.clear();
  if (choice == "later") {
    state.DeferredRelease = release;
    state.DeferredFrom = std::string(version);
  } else if (choice == "no" && release) {
    // One tag is remembered, so a release with a different tag is offered again.
    state.IgnoredTag = release->TagName;
  }
  LUMECT_TRY(base::MkdirAll(stateDir, 0700));
  return writeRecord((fs::path(stateDir) / kStateFile).string(), base::ToJson(state));
}

}  // namespace lumect::update
