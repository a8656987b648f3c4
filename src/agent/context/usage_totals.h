// Usage totals: what the user spent across all sessions, per local calendar day and month, kept
// in usage.json in the state folder. The full-screen mode records each finished session that
// cost anything; no other mode writes the file.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace lumect::agent {

// One day's or month's totals. JSON: "cost_usd", "input_tokens", "output_tokens", "sessions".
struct UsageRecord {
  double CostUSD = 0;
  uint64_t InputTokens = 0;
  uint64_t OutputTokens = 0;
  int64_t Sessions = 0;

  bool operator==(const UsageRecord&) const = default;
};

// The whole file: "daily" by "YYYY-MM-DD", "monthly" by "YYYY-MM", keys ascending.
struct UsageFile {
  std::map<std::string, UsageRecord> Daily;
  std::map<std::string, UsageRecord> Monthly;

  bool operator==(const UsageFile&) const = default;
};

// The file's text: two-space indent, no final newline.
base::Result<std::string> MarshalUsageFile(const UsageFile& file);
base::Result<UsageFile> ParseUsageFile(std::string_view text);

// The local calendar day ("2025-03-07") and month ("2025-03") of a wall time.
std::string UsageDayKey(base::WallTime t);
std::string UsageMonthKey(base::WallTime t);

class UsageTracker {
 public:
  // Reads path once. A missing file starts empty. A file that cannot be read or parsed is moved
  // aside to "<path>.corrupt-<YYYYMMDD-HHMMSS>" (local time, ".1", ".2"... appended when taken)
  // so the next save does not destroy it; when even that fails, the tracker keeps its totals in
  // memory only and never overwrites the file.
  UsageTracker(std::string path, base::Clock& clock);

  // Adds one finished session to today's and this month's records and saves the whole file.
  // A failed save is logged; the totals stay in memory and the next save writes them.
  void RecordSession(double costUSD, uint32_t inputTokens, uint32_t outputTokens);
  double TodayCost() const;
  double MonthCost() const;

  const std::string& Path() const { return path_; }
  // Where an unreadable file was moved at start; empty when nothing was moved.
  std::string MovedAsidePath() const;
  UsageFile Snapshot() const;

 private:
  void load();
  base::Status saveLocked() const;

  mutable std::mutex mu_;
  const std::string path_;
  base::Clock& clock_;
  UsageFile file_;
  std::string movedAside_;
  bool readOnly_ = false;  // an unreadable file could not be moved aside
};

// The tracker of usage.json in the state folder.
std::shared_ptr<UsageTracker> NewUsageTracker(base::Clock& clock = base::RealClock());
std::shared_ptr<UsageTracker> NewUsageTrackerAt(std::string path,
                                                base::Clock& clock = base::RealClock());

}  // namespace lumect::agent
