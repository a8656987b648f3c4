/*
 * Adds up cost, tokens and sessions per local day and month in memory and writes them to one JSON
 * file. The file is read once, when the tracker is constructed; after that memory leads, and each
 * recorded session updates two records and writes the whole file again. Contents that cannot be
 * loaded are moved away first, and if that fails, saving is refused for the tracker's lifetime.
 * One mutex guards the totals, so loading, recording and reading do not overlap.
 */
#include "agent/context/usage_totals.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "base/file.h"
#include "base/json.h"
#include "base/log.h"
#include "config/paths.h"

namespace lumect::agent {

// These keys are the stored format and must match those in from_json below, or totals already
// saved would not load again.
void to_json(base::Json& j, const UsageRecord& r) {
  base::Put(j, "cost_usd", r.CostUSD);
  base::Put(j, "input_tokens", r.InputTokens);
  base::Put(j, "output_tokens", r.OutputTokens);
  base::Put(j, "sessions", r.Sessions);
}

base::Status from_json(const base::Json& j, UsageRecord& r) {
  base::Decoder d(j);
  d.Get("cost_usd", r.CostUSD)
      .Get("input_tokens", r.InputTokens)
      .Get("output_tokens", r.OutputTokens)
      .Get("sessions", r.Sessions);
  return d.Finish();
}

void to_json(base::Json& j, const UsageFile& f) {
  base::Put(j, "daily", f.Daily);
  base::Put(j, "monthly", f.Monthly);
}

base::Status from_json(const base::Json& j, UsageFile& f) {
  base::Decoder d(j);
  d.Get("daily", f.Daily).Get("monthly", f.Monthly);
  return d.Finish();
}

base::Result<std::string> MarshalUsageFile(const UsageFile& file) {
  return base::TryMarshalIndent(base::ToJson(file));
}

base::Result<UsageFile> ParseUsageFile(std::string_view text) {
  auto parsed = base::Parse(text);
  if (!parsed) return base::Fail(std::move(parsed.error()));
  // An array such as [1, 2] parses as valid JSON, so it has to be turned away here.
  if (!parsed->is_object()) return base::Failf("usage file is not a JSON object");
  UsageFile file;
  // A missing or null member leaves its map empty; the other one still loads.
  if (auto decoded = base::FromJson(*parsed, file); !decoded) {
    return base::Fail(std::move(decoded.error()));
  }
  return file;
}

namespace {

// localtime_r fills the caller's own struct, so threads do not share a static buffer as they would
// with localtime.
std::tm LocalTime(base::WallTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

}  // namespace

std::string UsageDayKey(base::WallTime t) {
  const std::tm tm = LocalTime(t);
  // tm counts years from 1900 and months from 0, so 125, 2, 7 gives 2025-03-07. The zero padding
  // makes text order equal date order, which keeps the map's keys chronological.
  return fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string UsageMonthKey(base::WallTime t) {
  const std::tm tm = LocalTime(t);
  return fmt::format("{:04d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1);
}

UsageTracker::UsageTracker(std::string path, base::Clock& clock)
    : path_(std::move(path)), clock_(clock) {
  load();
}

void UsageTracker::load() {
  std::lock_guard lock(mu_);
  auto text = base::ReadFile(path_);
  // Only a missing file counts as a normal fresh start; any other read error goes on to the move
  // below.
  if (!text && base::Is(text.error(), base::ErrorKind::NotFound)) return;
  // Holds the reason from either failure, reading or parsing, so that both share the steps that
  // follow.
  std::optional<base::Error> problem;
  if (!text) {
    problem = text.error();
  } else if (auto parsed = ParseUsageFile(*text)) {
    file_ = std::move(*parsed);
    return;
  } else {
    problem = parsed.error();
  }

  // The next save would replace the file with today's totals alone; keep the old one instead.
  const std::tm tm = LocalTime(clock_.WallNow());
  const std::string base =
      fmt::format("{}.corrupt-{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}", path_, tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string target = base;
  // rename replaces an existing target on POSIX systems, so a free name is looked for first: the
  // plain one, then .1, .2 and so on.
  for (int n = 1; base::FileExists(target) && n < 1000; ++n) target = fmt::format("{}.{}", base, n);
  if (std::rename(path_.c_str(), target.c_str()) != 0) {
    // Reads errno right after the rename, before another call can change it.
    auto err = base::Error::FromErrno(errno, "rename", path_);
    readOnly_ = true;
    base::LogWarn("usage file unreadable and could not be moved aside; not overwriting it",
                  {{"path", path_}, {"problem", *problem}, {"error", err}});
    return;
  }
  movedAside_ = target;
  base::LogWarn("usage file unreadable; moved aside",
                {{"path", path_}, {"moved_to", target}, {"error", *problem}});
}

// The caller must hold mu_, since this reads file_ and does not lock.
base::Status UsageTracker::saveLocked() const {
  if (readOnly_) {
    return base::Failf("usage file {} could not be read or moved aside; not overwriting it", path_);
  }
  const std::string dir = std::filesystem::path(path_).parent_path().string();
  // A bare file name has no parent folder, so there is nothing to create.
  if (!dir.empty()) {
    if (auto made = base::MkdirAll(dir, 0755); !made) {
      return base::Fail(base::Wrap(std::move(made.error()), "creating usage dir"));
    }
  }
  auto text = MarshalUsageFile(file_);
  if (!text) return base::Fail(base::Wrap(std::move(text.error()), "marshaling usage"));
  return base::WriteFileAtomic(path_, *text, {.newFileMode = 0644});
}

void UsageTracker::RecordSession(double costUSD, uint32_t inputTokens, uint32_t outputTokens) {
  std::lock_guard lock(mu_);
  // Reads the clock once for both keys, so a session recorded at midnight on the last of a month
  // cannot count for the old day and the new month.
  const base::WallTime now = clock_.WallNow();
  // Indexing creates a zeroed record for a new day or month. The pointers stay valid because the
  // two records live in separate maps and map insertions do not move elements.
  for (auto* record : {&file_.Daily[UsageDayKey(now)], &file_.Monthly[UsageMonthKey(now)]}) {
    record->CostUSD += costUSD;
    record->InputTokens += inputTokens;
    record->OutputTokens += outputTokens;
    record->Sessions += 1;
  }
  // The totals stay in memory whatever happens here; the next successful save writes them.
  if (auto saved = saveLocked(); !saved) {
    base::LogWarn("saving usage totals failed", {{"path", path_}, {"error", saved.error()}});
  }
}

// Works out the key on each call, so the result falls to 0 after midnight without a reset. It uses
// find, so asking does not create a record.
double UsageTracker::TodayCost() const {
  std::lock_guard lock(mu_);
  auto it = file_.Daily.find(UsageDayKey(clock_.WallNow()));
  return it == file_.Daily.end() ? 0 : it->second.CostUSD;
}

double UsageTracker::MonthCost() const {
  std::lock_guard lock(mu_);
  auto it = file_.Monthly.find(UsageMonthKey(clock_.WallNow()));
  return it == file_.Monthly.end() ? 0 : it->second.CostUSD;
}

std::string UsageTracker::MovedAsidePath() const {
  std::lock_guard lock(mu_);
  return movedAside_;
}

// Returns a copy made under the lock, so days and months belong to the same moment and later
// sessions do not change it.
UsageFile UsageTracker::Snapshot() const {
  std::lock_guard lock(mu_);
  return file_;
}

std::shared_ptr<UsageTracker> NewUsageTracker(base::Clock& clock) {
  return NewUsageTrackerAt((std::filesystem::path(config::StateDir()) / "usage.json").string(),
                           clock);
}

std::shared_ptr<UsageTracker> NewUsageTrackerAt(std::string path, base::Clock& clock) {
  return std::make_shared<UsageTracker>(std::move(path), clock);
}

}  // namespace lumect::agent
