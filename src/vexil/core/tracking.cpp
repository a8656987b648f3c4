#include "vexil/core/tracking.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <map>
#include <unordered_map>

#include "base/file.h"
#include "base/file_lock.h"
#include "base/path.h"
#include "vexil/core/config.h"
#include "vexil/core/paths.h"

namespace vexil::core {

namespace base = lumect::base;
using base::Json;

namespace {

constexpr int kRetentionDays = 90;

// ---- the file ----

struct Loaded {
  trackingDB db;
  // The file holds something that is not a history; recording moves it aside first.
  bool unreadable = false;
};

// The history is the file itself plus a journal beside it (history.json.journal): a recording
// appends one line to the journal, and the journal is folded into the file only now and then, so
// a recording costs the same with 20 records as with 20,000. The journal's first line names the
// file it extends by its inode, size and change time; a journal whose file was written since (a
// fold that stopped before emptying the journal) holds records that the file already has and is
// ignored.
std::string journalPath(const std::string& path) {
  return path + ".journal";
}

// The journal is folded in once it is this long (some 1,500 records).
constexpr off_t kFoldBytes = 512 << 10;

// Which version of the file a journal extends; "" when there is no file.
std::string fileIdentity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return fmt::format("{}:{}:{}.{:09}", st.st_ino, st.st_size, st.st_mtim.tv_sec,
                     st.st_mtim.tv_nsec);
}

std::string journalHeader(const std::string& identity) {
  return fmt::format("{{\"journal_of\":\"{}\"}}\n", identity);
}

// The records of a journal that extends this version of the file; a torn line (a writer that
// died mid-line) is skipped.
void readJournal(const std::string& path, const std::string& identity,
                 std::vector<trackingRecord>& out) {
  auto text = base::ReadFile(journalPath(path));
  if (!text || text->empty()) return;
  size_t nl = text->find('\n');
  if (nl == std::string::npos || text->substr(0, nl + 1) != journalHeader(identity)) return;
  for (size_t at = nl + 1; at < text->size();) {
    size_t end = text->find('\n', at);
    if (end == std::string::npos) break;  // no line break yet: a line still being written
    trackingRecord r;
    if (base::Unmarshal(std::string_view(*text).substr(at, end - at), r)) {
      out.push_back(std::move(r));
    }
    at = end + 1;
  }
}

base::Result<Loaded> load(const std::string& path) {
  Loaded out;
  const std::string identity = fileIdentity(path);
  auto text = base::ReadFile(path);
  if (!text) {
    if (!base::Is(text.error(), base::ErrorKind::NotFound))
      return base::Fail(std::move(text.error()));
  } else if (!text->empty() && !base::Unmarshal(*text, out.db)) {
    out.db = trackingDB();
    out.unreadable = true;
  }
  readJournal(path, identity, out.db.Commands);
  return out;
}

base::Status save(const std::string& path, const trackingDB& db) {
  return base::WriteFileAtomic(path, base::Marshal(base::ToJson(db)), {.mode = 0600});
}

// Keeps a file that did not parse under a name of its own, so a recording never replaces a
// history it could not read (by hand edits, another writer's format) with an empty one.
base::Status moveAside(const std::string& path, const base::Time& now) {
  const base::Time t = now.UTC();
  std::time_t secs = std::chrono::system_clock::to_time_t(t.Point());
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  std::string target = fmt::format("{}.unreadable-{}", path, stamp);
  for (int n = 2; base::FileExists(target); ++n) {
    target = fmt::format("{}.unreadable-{}-{}", path, stamp, n);
  }
  if (::rename(path.c_str(), target.c_str()) != 0) {
    return base::Fail(base::Error::FromErrno(errno, "rename", path));
  }
  return base::Ok();
}

// Appends one record to the journal (started afresh when it extends another file) and returns
// the journal's new length. The caller holds the file lock.
base::Result<off_t> appendJournal(const std::string& path, const trackingRecord& r) {
  const std::string jpath = journalPath(path);
  const int fd = ::open(jpath.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open", jpath));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  (void)::fchmod(fd, 0600);  // it holds full command lines
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Fail(base::Error::FromErrno(errno, "stat", jpath));
  const std::string header = journalHeader(fileIdentity(path));
  bool fresh = st.st_size == 0;
  if (!fresh) {
    std::string first(header.size(), '\0');
    const ssize_t n = ::pread(fd, first.data(), first.size(), 0);
    if (n != static_cast<ssize_t>(first.size()) || first != header) {
      if (::ftruncate(fd, 0) != 0) {
        return base::Fail(base::Error::FromErrno(errno, "truncate", jpath));
      }
      fresh = true;
    }
  }
  std::string line = fresh ? header : std::string();
  // A writer that died mid-line left no line break: the torn line ends here, alone.
  if (!fresh) {
    char last = '\n';
    if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') line += '\n';
  }
  line += base::Marshal(base::ToJson(r));
  line += '\n';
  for (size_t done = 0; done < line.size();) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error::FromErrno(errno, "write", jpath));
    }
    done += static_cast<size_t>(n);
  }
  return (fresh ? 0 : st.st_size) + static_cast<off_t>(line.size());
}

void cleanupOld(trackingDB& db, std::chrono::system_clock::time_point now);

// Folds the journal into the file: the whole history written anew (atomically, 0600) without the
// records past the retention, then the journal emptied. A file that does not parse is kept aside
// first, so its records are not replaced by the journal's alone.
base::Status fold(const std::string& path, std::chrono::system_clock::time_point now) {
  LUMECT_TRY_ASSIGN(Loaded loaded, load(path));
  if (loaded.unreadable) LUMECT_TRY(moveAside(path, base::Time::InUTC(now)));
  cleanupOld(loaded.db, now);
  LUMECT_TRY(save(path, loaded.db));
  // Should this fail, the journal names the old file and is ignored from now on.
  if (::truncate(journalPath(path).c_str(), 0) != 0) {
    return base::Fail(base::Error::FromErrno(errno, "truncate", journalPath(path)));
  }
  return base::Ok();
}

// ---- time ----

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

std::string DateOfDays(int64_t days) {
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  return fmt::format("{:04}-{:02}-{:02}", y, m, d);
}

int64_t FloorDiv(int64_t a, int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

// The local time now moved back by the retention on the local calendar, in whole seconds.
std::chrono::system_clock::time_point Cutoff(std::chrono::system_clock::time_point now) {
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  tm.tm_mday -= kRetentionDays;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// Compares instants: stored times carry "Z" and a local cutoff would carry another offset, so
// their texts do not order like the times. A timestamp that does not parse is compared as text
// with the cutoff written in UTC, which is how such a record was always written.
template <typename T>
void KeepSince(std::vector<T>& list, std::chrono::system_clock::time_point cutoff) {
  const std::string cutoffText = base::FormatRFC3339(base::Time::InUTC(cutoff));
  std::erase_if(list, [&](const T& e) {
    auto t = base::ParseRFC3339(e.Timestamp);
    if (t && !t->IsZero()) return t->Point() < cutoff;
    return e.Timestamp < cutoffText;
  });
}

void cleanupOld(trackingDB& db, std::chrono::system_clock::time_point now) {
  const auto cutoff = Cutoff(now);
  KeepSince(db.Commands, cutoff);
  KeepSince(db.ParseFailures, cutoff);
}

std::string currentProjectPathString() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return {};
  return buf;
}

// What the queries read: the file and its journal, under the lock when it can be had, so a fold
// in progress is not seen half done.
base::Result<Loaded> loadCurrent(const std::string& path) {
  auto fileLock = base::FileLock::Acquire(path + ".lock");
  return load(path);
}

// ---- queries ----

std::vector<const trackingRecord*> filterByProject(const std::vector<trackingRecord>& all,
                                                   std::string_view project) {
  std::vector<const trackingRecord*> out;
  out.reserve(all.size());
  for (const auto& r : all) {
    std::string_view p = r.ProjectPath;
    if (project.empty() || p == project ||
        (p.size() > project.size() && p.starts_with(project) && p[project.size()] == '/')) {
      out.push_back(&r);
    }
  }
  return out;
}

std::string Prefix(const std::string& s, size_t n) {
  return s.size() < n ? s : s.substr(0, n);
}

struct periodAgg {
  int64_t cmds = 0, input = 0, output = 0, saved = 0;
  uint64_t timeMs = 0;
  void Add(const trackingRecord& r) {
    ++cmds;
    input += r.InputTokens;
    output += r.OutputTokens;
    saved += r.SavedTokens;
    timeMs += r.ExecTimeMs;
  }
  template <typename S>
  void Fill(S& s) const {
    s.Cmds = cmds;
    s.InTokens = input;
    s.OutTokens = output;
    s.SvdTokens = saved;
    s.SvPct = input > 0 ? static_cast<double>(saved) / static_cast<double>(input) * 100.0 : 0;
    s.TotTimeMs = timeMs;
    s.AvTimeMs = cmds > 0 ? timeMs / static_cast<uint64_t>(cmds) : 0;
  }
};

template <typename S>
std::vector<S> aggregateByPrefix(const std::vector<const trackingRecord*>& records, size_t n,
                                 std::string S::*key) {
  std::map<std::string, periodAgg> groups;
  for (const auto* r : records) groups[Prefix(r->Timestamp, n)].Add(*r);
  std::vector<S> out;
  out.reserve(groups.size());
  for (const auto& [k, agg] : groups) {
    S s;
    s.*key = k;
    agg.Fill(s);
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<CommandStatsTuple> getByCommand(const std::vector<const trackingRecord*>& records) {
  struct stats {
    int64_t count = 0, saved = 0;
    double pctSum = 0;
    uint64_t timeSum = 0;
  };
  std::unordered_map<std::string, stats> groups;
  for (const auto* r : records) {
    auto& s = groups[r->PLOVCmd];
    ++s.count;
    s.saved += r->SavedTokens;
    s.pctSum += r->SavingsPct;
    s.timeSum += r->ExecTimeMs;
  }
  std::vector<CommandStatsTuple> out;
  out.reserve(groups.size());
  for (const auto& [cmd, s] : groups) {
    out.push_back({cmd, s.count, s.saved, s.pctSum / static_cast<double>(s.count),
                   s.timeSum / static_cast<uint64_t>(s.count)});
  }
  // Equal savings in name order, so the report reads the same every time.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.Saved != b.Saved ? a.Saved > b.Saved : a.Cmd < b.Cmd;
  });
  if (out.size() > 10) out.resize(10);
  return out;
}

}  // namespace

// ---- JSON forms ----

void to_json(Json& j, const trackingRecord& r) {
  base::Put(j, "timestamp", r.Timestamp);
  base::Put(j, "original_cmd", r.OriginalCmd);
  base::Put(j, "plov_cmd", r.PLOVCmd);
  base::Put(j, "project_path", r.ProjectPath);
  base::Put(j, "input_tokens", r.InputTokens);
  base::Put(j, "output_tokens", r.OutputTokens);
  base::Put(j, "saved_tokens", r.SavedTokens);
  base::Put(j, "savings_pct", r.SavingsPct);
  base::Put(j, "exec_time_ms", r.ExecTimeMs);
}

base::Status from_json(const Json& j, trackingRecord& r) {
  base::Decoder d(j);
  d.Get("timestamp", r.Timestamp)
      .Get("original_cmd", r.OriginalCmd)
      .Get("plov_cmd", r.PLOVCmd)
      .Get("project_path", r.ProjectPath)
      .Get("input_tokens", r.InputTokens)
      .Get("output_tokens", r.OutputTokens)
      .Get("saved_tokens", r.SavedTokens)
      .Get("savings_pct", r.SavingsPct)
      .Get("exec_time_ms", r.ExecTimeMs);
  return d.Finish();
}

void to_json(Json& j, const parseFailureEntry& e) {
  base::Put(j, "timestamp", e.Timestamp);
  base::Put(j, "raw_command", e.RawCommand);
  base::Put(j, "error_message", e.ErrorMessage);
  base::Put(j, "fallback_succeeded", e.FallbackSucceeded);
}

base::Status from_json(const Json& j, parseFailureEntry& e) {
  base::Decoder d(j);
  d.Get("timestamp", e.Timestamp)
      .Get("raw_command", e.RawCommand)
      .Get("error_message", e.ErrorMessage)
      .Get("fallback_succeeded", e.FallbackSucceeded);
  return d.Finish();
}

void to_json(Json& j, const trackingDB& db) {
  base::PutNullIfEmpty(j, "commands", db.Commands);
  base::PutNullIfEmpty(j, "parse_failures", db.ParseFailures);
}

base::Status from_json(const Json& j, trackingDB& db) {
  if (!j.is_object()) return base::Fail(base::Error("history: not an object"));
  base::Decoder d(j);
  d.Get("commands", db.Commands).Get("parse_failures", db.ParseFailures);
  return d.Finish();
}

namespace {

template <typename S>
void PutPeriodFields(Json& j, const S& s) {
  base::Put(j, "commands", s.Cmds);
  base::Put(j, "input_tokens", s.InTokens);
  base::Put(j, "output_tokens", s.OutTokens);
  base::Put(j, "saved_tokens", s.SvdTokens);
  base::Put(j, "savings_pct", s.SvPct);
  base::Put(j, "total_time_ms", s.TotTimeMs);
  base::Put(j, "avg_time_ms", s.AvTimeMs);
}

}  // namespace

void to_json(Json& j, const DayStats& s) {
  base::Put(j, "date", s.Date);
  PutPeriodFields(j, s);
}
void to_json(Json& j, const WeekStats& s) {
  base::Put(j, "week_start", s.WeekStart);
  base::Put(j, "week_end", s.WeekEnd);
  PutPeriodFields(j, s);
}
void to_json(Json& j, const MonthStats& s) {
  base::Put(j, "month", s.Month);
  PutPeriodFields(j, s);
}

// ---- Tracker ----

int64_t EstimateTokens(std::string_view text) {
  return static_cast<int64_t>((text.size() + 3) / 4);
}

std::string getDBPath() {
  if (const char* env = std::getenv("PLOV_DB_PATH"); env != nullptr && *env != '\0') return env;
  Config config;
  if (LoadConfig(config) && !config.Tracking.DatabasePath.empty()) {
    return config.Tracking.DatabasePath;
  }
  auto data = dataLocalDir();
  return base::Join(data ? *data : std::string("."), "plov", "history.json");
}

Tracker::Tracker(std::string dbPath, const base::Clock& clock)
    : dbPath_(std::move(dbPath)), clock_(clock) {}

base::Result<std::unique_ptr<Tracker>> NewTracker(const base::Clock& clock) {
  std::string path = getDBPath();
  LUMECT_TRY(base::MkdirAll(base::Dir(path), 0755));
  return std::make_unique<Tracker>(std::move(path), clock);
}

base::Status Tracker::Record(std::string_view originalCmd, std::string_view plovCmd,
                             int64_t inputTokens, int64_t outputTokens, uint64_t execTimeMs) {
  std::lock_guard lock(mu_);
  LUMECT_TRY_ASSIGN(base::FileLock fileLock, base::FileLock::Acquire(dbPath_ + ".lock"));
  const auto now = clock_.WallNow();

  trackingRecord r;
  r.Timestamp = base::FormatRFC3339(base::Time::InUTC(now));
  r.OriginalCmd = std::string(originalCmd);
  r.PLOVCmd = std::string(plovCmd);
  r.ProjectPath = currentProjectPathString();
  r.InputTokens = inputTokens;
  r.OutputTokens = outputTokens;
  r.SavedTokens = std::max<int64_t>(inputTokens - outputTokens, 0);
  r.SavingsPct = inputTokens > 0
                     ? static_cast<double>(r.SavedTokens) / static_cast<double>(inputTokens) * 100.0
                     : 0;
  r.ExecTimeMs = execTimeMs;
  // What a fold killed mid-write left beside the history goes (only a gone writer's); folds are
  // rare, so this is not left to the next one.
  base::RemoveAbandonedTempFiles(base::Dir(dbPath_));
  LUMECT_TRY_ASSIGN(off_t journalSize, appendJournal(dbPath_, r));
  if (journalSize < kFoldBytes) return base::Ok();
  return fold(dbPath_, now);
}

base::Status Tracker::Compact() {
  std::lock_guard lock(mu_);
  LUMECT_TRY_ASSIGN(base::FileLock fileLock, base::FileLock::Acquire(dbPath_ + ".lock"));
  return fold(dbPath_, clock_.WallNow());
}

base::Result<trackingDB> ReadHistory(const std::string& path) {
  LUMECT_TRY_ASSIGN(Loaded loaded, load(path));
  return std::move(loaded.db);
}

base::Result<GainSummary> Tracker::GetSummaryFiltered(std::string_view projectPath) {
  std::lock_guard lock(mu_);
  LUMECT_TRY_ASSIGN(Loaded loaded, loadCurrent(dbPath_));
  const auto records = filterByProject(loaded.db.Commands, projectPath);
  GainSummary s;
  s.TotalCommands = static_cast<int64_t>(records.size());
  for (const auto* r : records) {
    s.TotalInput += r->InputTokens;
    s.TotalOutput += r->OutputTokens;
    s.TotalSaved += r->SavedTokens;
    s.TotalTimeMs += r->ExecTimeMs;
  }
  if (s.TotalCommands > 0) s.AvgTimeMs = s.TotalTimeMs / static_cast<uint64_t>(s.TotalCommands);
  if (s.TotalInput > 0) {
    s.AvgSavingsPct = static_cast<double>(s.TotalSaved) / static_cast<double>(s.TotalInput) * 100.0;
  }
  s.ByCommand = getByCommand(records);
  std::map<std::string, int64_t> days;
  for (const auto* r : records) days[Prefix(r->Timestamp, 10)] += r->SavedTokens;
  for (const auto& [date, saved] : days) s.ByDay.push_back({date, saved});
  if (s.ByDay.size() > 30) s.ByDay.erase(s.ByDay.begin(), s.ByDay.end() - 30);
  return s;
}

base::Result<std::vector<DayStats>> Tracker::GetAllDaysFiltered(std::string_view projectPath) {
  std::lock_guard lock(mu_);
  LUMECT_TRY_ASSIGN(Loaded loaded, loadCurrent(dbPath_));
  return aggregateByPrefix<DayStats>(filterByProject(loaded.db.Commands, projectPath), 10,
                                     &DayStats::Date);
}

base::Result<std::vector<MonthStats>> Tracker::GetByMonthFiltered(std::string_view projectPath) {
  std::lock_guard lock(mu_);
  LUMECT_TRY_ASSIGN(Loaded loaded, loadCurrent(dbPath_));
  return aggregateByPrefix<MonthStats>(filterByProject(loaded.db.Commands, projectPath), 7,
                                       &MonthStats::Month);
}

base::Result<std::vector<WeekStats>> Tracker::GetByWeekFiltered(std::string_view projectPath) {
  std::lock_guard lock(mu_);
  LUMECT_TRY_ASSIGN(Loaded loaded, loadCurrent(dbPath_));
  std::map<int64_t, periodAgg> weeks;  // by the day number of the Sunday
  for (const auto* r : filterByProject(loaded.db.Commands, projectPath)) {
    auto t = base::ParseRFC3339(r->Timestamp);
    if (!t || t->IsZero()) continue;
    // The date in the timestamp's own offset.
    const int64_t secs =
        std::chrono::duration_cast<std::chrono::seconds>(t->Point().time_since_epoch()).count() +
        t->Offset();
    const int64_t day = FloorDiv(secs, 86400);
    const int64_t weekday = ((day + 4) % 7 + 7) % 7;  // 1970-01-01 was a Thursday; Sunday is 0
    weeks[day - weekday].Add(*r);
  }
  std::vector<WeekStats> out;
  out.reserve(weeks.size());
  for (const auto& [start, agg] : weeks) {
    WeekStats w;
    w.WeekStart = DateOfDays(start);
    w.WeekEnd = DateOfDays(start + 6);
    agg.Fill(w);
    out.push_back(std::move(w));
  }
  return out;
}

base::Result<std::vector<CommandRecord>> Tracker::GetRecentFiltered(int64_t limit,
                                                                    std::string_view projectPath) {
  std::lock_guard lock(mu_);
  LUMECT_TRY_ASSIGN(Loaded loaded, loadCurrent(dbPath_));
  const auto records = filterByProject(loaded.db.Commands, projectPath);
  std::vector<CommandRecord> out;
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    if (static_cast<int64_t>(out.size()) >= limit) break;
    const trackingRecord& r = **it;
    auto t = base::ParseRFC3339(r.Timestamp);
    out.push_back({t ? *t : base::Time(), r.PLOVCmd, r.SavedTokens, r.SavingsPct});
  }
  return out;
}

base::Result<ParseFailureSummary> Tracker::GetParseFailureSummary() {
  std::lock_guard lock(mu_);
  LUMECT_TRY_ASSIGN(Loaded loaded, loadCurrent(dbPath_));
  const auto& entries = loaded.db.ParseFailures;
  ParseFailureSummary s;
  s.Total = static_cast<int64_t>(entries.size());
  int64_t recovered = 0;
  std::unordered_map<std::string, int64_t> counts;
  for (const auto& e : entries) {
    if (e.FallbackSucceeded) ++recovered;
    ++counts[e.RawCommand];
  }
  if (s.Total > 0) {
    s.RecoveryRate = static_cast<double>(recovered) / static_cast<double>(s.Total) * 100.0;
  }
  for (const auto& [cmd, n] : counts) s.TopCommands.push_back({cmd, n});
  std::sort(s.TopCommands.begin(), s.TopCommands.end(), [](const auto& a, const auto& b) {
    return a.Count != b.Count ? a.Count > b.Count : a.Command < b.Command;
  });
  if (s.TopCommands.size() > 10) s.TopCommands.resize(10);
  for (auto it = entries.rbegin(); it != entries.rend() && s.Recent.size() < 10; ++it) {
    s.Recent.push_back({it->Timestamp, it->RawCommand, it->ErrorMessage, it->FallbackSucceeded});
  }
  return s;
}

// ---- timing ----

TimedExecution StartTimer() {
  return TimedExecution(std::chrono::steady_clock::now());
}

uint64_t TimedExecution::ElapsedMs() const {
  auto d = std::chrono::steady_clock::now() - start_;
  return static_cast<uint64_t>(
      std::max<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count(), 0));
}

void TimedExecution::Track(std::string_view originalCmd, std::string_view plovCmd,
                           std::string_view raw, std::string_view filtered) const {
  const uint64_t elapsed = ElapsedMs();
  auto tracker = NewTracker();
  if (!tracker) return;
  (void)(*tracker)->Record(originalCmd, plovCmd, EstimateTokens(raw), EstimateTokens(filtered),
                           elapsed);
}

void TimedExecution::TrackPassthrough(std::string_view originalCmd,
                                      std::string_view plovCmd) const {
  const uint64_t elapsed = ElapsedMs();
  auto tracker = NewTracker();
  if (!tracker) return;
  (void)(*tracker)->Record(originalCmd, plovCmd, 0, 0, elapsed);
}

}  // namespace vexil::core
