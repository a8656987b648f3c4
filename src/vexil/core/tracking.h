// The savings history: one JSON file of every run that went through the engine, with the tokens
// its raw and condensed output would have cost, kept for 90 days.
//
// Several agents and both programs record into the same file. A recording appends one line to a
// journal beside it (history.json.journal) under an advisory lock (history.json.lock); once the
// journal is long it is folded into the file, which is written through a temporary file and a
// rename. So a recording costs the same however long the history is, no record is lost to a
// concurrent writer and no reader meets a torn file. Both hold full command lines, so they are
// readable by their owner only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace vexil::core {

// One recorded run, as stored.
struct trackingRecord {
  std::string Timestamp;  // RFC 3339 in UTC, whole seconds
  std::string OriginalCmd;
  std::string PLOVCmd;
  std::string ProjectPath;
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t SavedTokens = 0;
  double SavingsPct = 0;
  uint64_t ExecTimeMs = 0;
};

// Entries that another writer may store; this system reads and prunes them but adds none.
struct parseFailureEntry {
  std::string Timestamp;
  std::string RawCommand;
  std::string ErrorMessage;
  bool FallbackSucceeded = false;
};

struct trackingDB {
  std::vector<trackingRecord> Commands;
  std::vector<parseFailureEntry> ParseFailures;
};

void to_json(lumect::base::Json& j, const trackingRecord& r);
lumect::base::Status from_json(const lumect::base::Json& j, trackingRecord& r);
void to_json(lumect::base::Json& j, const parseFailureEntry& e);
lumect::base::Status from_json(const lumect::base::Json& j, parseFailureEntry& e);
void to_json(lumect::base::Json& j, const trackingDB& db);
lumect::base::Status from_json(const lumect::base::Json& j, trackingDB& db);

struct CommandStatsTuple {
  std::string Cmd;
  int64_t Count = 0;
  int64_t Saved = 0;
  double AvgPct = 0;
  uint64_t AvgTimeMs = 0;
};

struct DaySavedTuple {
  std::string Date;  // 2026-03-04
  int64_t Saved = 0;
};

struct GainSummary {
  int64_t TotalCommands = 0;
  int64_t TotalInput = 0;
  int64_t TotalOutput = 0;
  int64_t TotalSaved = 0;
  double AvgSavingsPct = 0;
  uint64_t TotalTimeMs = 0;
  uint64_t AvgTimeMs = 0;
  std::vector<CommandStatsTuple> ByCommand;  // the ten that saved most
  std::vector<DaySavedTuple> ByDay;          // the 30 latest dates, ascending
};

// Per-period totals; to_json writes the keys of the gain report's export.
struct DayStats {
  std::string Date;
  int64_t Cmds = 0;
  int64_t InTokens = 0;
  int64_t OutTokens = 0;
  int64_t SvdTokens = 0;
  double SvPct = 0;
  uint64_t TotTimeMs = 0;
  uint64_t AvTimeMs = 0;
};

struct WeekStats {
  std::string WeekStart;  // the Sunday
  std::string WeekEnd;    // the Saturday
  int64_t Cmds = 0;
  int64_t InTokens = 0;
  int64_t OutTokens = 0;
  int64_t SvdTokens = 0;
  double SvPct = 0;
  uint64_t TotTimeMs = 0;
  uint64_t AvTimeMs = 0;
};

struct MonthStats {
  std::string Month;  // 2026-03
  int64_t Cmds = 0;
  int64_t InTokens = 0;
  int64_t OutTokens = 0;
  int64_t SvdTokens = 0;
  double SvPct = 0;
  uint64_t TotTimeMs = 0;
  uint64_t AvTimeMs = 0;
};

void to_json(lumect::base::Json& j, const DayStats& s);
void to_json(lumect::base::Json& j, const WeekStats& s);
void to_json(lumect::base::Json& j, const MonthStats& s);

struct CommandRecord {
  lumect::base::Time Timestamp;  // the zero time when the stored text does not parse
  std::string PLOVCmd;
  int64_t SavedTokens = 0;
  double SavingsPct = 0;
};

struct TopCommandTuple {
  std::string Command;
  int64_t Count = 0;
};

struct ParseFailureRecord {
  std::string Timestamp;
  std::string RawCommand;
  std::string ErrorMessage;
  bool FallbackSucceeded = false;
};

struct ParseFailureSummary {
  int64_t Total = 0;
  double RecoveryRate = 0;
  std::vector<TopCommandTuple> TopCommands;
  std::vector<ParseFailureRecord> Recent;  // the last ten, newest first
};

// Tokens of a text: its bytes divided by 4, rounded up.
int64_t EstimateTokens(std::string_view text);

// The history file: PLOV_DB_PATH, else the configuration's tracking.database_path, else
// plov/history.json in the data folder (relative to the working folder without one).
std::string getDBPath();

// Operations on the history file. Every operation reads the file afresh; the lock serialises the
// operations of one object, the file lock those of all recorders.
class Tracker {
 public:
  // For a path of the caller's; the clock gives the recording time.
  Tracker(std::string dbPath, const lumect::base::Clock& clock);

  const std::string& Path() const { return dbPath_; }

  // Appends the run to the journal; a long journal is folded into the file (Compact).
  lumect::base::Status Record(std::string_view originalCmd, std::string_view plovCmd,
                              int64_t inputTokens, int64_t outputTokens, uint64_t execTimeMs);
  // Folds the journal into the file now, dropping what is past the retention.
  lumect::base::Status Compact();

  // An empty project path means every record; /a/b takes /a/b and /a/b/c, not /a/bc.
  lumect::base::Result<GainSummary> GetSummaryFiltered(std::string_view projectPath);
  lumect::base::Result<std::vector<DayStats>> GetAllDaysFiltered(std::string_view projectPath);
  lumect::base::Result<std::vector<WeekStats>> GetByWeekFiltered(std::string_view projectPath);
  lumect::base::Result<std::vector<MonthStats>> GetByMonthFiltered(std::string_view projectPath);
  lumect::base::Result<std::vector<CommandRecord>> GetRecentFiltered(int64_t limit,
                                                                     std::string_view projectPath);
  lumect::base::Result<ParseFailureSummary> GetParseFailureSummary();

 private:
  std::mutex mu_;
  std::string dbPath_;
  const lumect::base::Clock& clock_;
};

// A Tracker on getDBPath(), its folder created; fails only when the folder cannot be made.
lumect::base::Result<std::unique_ptr<Tracker>> NewTracker(
    const lumect::base::Clock& clock = lumect::base::RealClock());

// The stored history of a file and its journal, as it stands (nothing pruned); a file that does
// not parse reads as empty.
lumect::base::Result<trackingDB> ReadHistory(const std::string& path);

// Times one run and records it; recording never fails the run.
class TimedExecution {
 public:
  explicit TimedExecution(std::chrono::steady_clock::time_point start) : start_(start) {}

  // A condensed run: tokens of the raw and of the filtered output.
  void Track(std::string_view originalCmd, std::string_view plovCmd, std::string_view raw,
             std::string_view filtered) const;
  // A run whose output went through unchanged: no tokens.
  void TrackPassthrough(std::string_view originalCmd, std::string_view plovCmd) const;

 private:
  uint64_t ElapsedMs() const;
  std::chrono::steady_clock::time_point start_;
};

TimedExecution StartTimer();

}  // namespace vexil::core
