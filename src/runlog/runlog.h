// The run ledger: a durable record of every agent turn (a run), so that a turn cut short by a
// crash, a kill or a power loss is recognised and closed at the next start, and front ends can
// list the runs of a conversation.
//
// Each run has a folder under the ledger root, named by the run id, holding
//   events.jsonl  the append-only log, one compact JSON event per line: the authority;
//   run.json      the projection of the run's current state, rewritten atomically after every
//                 change (and rebuilt from the log when it is lost);
//   partial.json  the text streamed so far for a response that has not finished.
// Beside the folders, .settled lists the runs that a recovery pass found closed for good, so
// that later passes read only what may be unfinished. Files are 0600 in folders 0700.
//
// Every event is written to the file before Append returns, so a killed or crashed process loses
// nothing of it (AppendHeld alone holds a step's lines in memory up to the step's next write). The
// disk flushes (fsync) are made by a background flusher of the Store, a few writes at a time, so
// that no step of a turn waits for the disk; the end of a run is flushed before Terminal returns
// (the flusher's thread ends there, and the next write starts it again), and a failed background
// flush is returned by that run's next Append or Terminal. A power loss can therefore lose the last
// moments of a running run, which recovery then closes at the last event it finds.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace lumect::runlog {

// "running", or a terminal status: anything else counts as terminal.
using Status = std::string;
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusCompleted = "completed";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusCancelled = "cancelled";
inline constexpr std::string_view kStatusInterrupted = "interrupted";

// A dotted lower-case event type. The ledger writes the run.* types itself.
using EventType = std::string;
inline constexpr std::string_view kEventRunCreated = "run.created";
inline constexpr std::string_view kEventRunStarted = "run.started";
inline constexpr std::string_view kEventRunCompleted = "run.completed";
inline constexpr std::string_view kEventRunFailed = "run.failed";
inline constexpr std::string_view kEventRunCancelled = "run.cancelled";
inline constexpr std::string_view kEventRunInterrupted = "run.interrupted";
inline constexpr std::string_view kEventCancellationRequested = "cancellation.requested";

// Error classes of the runs that start-up recovery closed.
inline constexpr std::string_view kErrorClassStartupRecovery = "startup_recovery";
inline constexpr std::string_view kErrorClassLedgerCorruption = "ledger_corruption";

// Stored payloads above this size are replaced by {"truncated":true}.
inline constexpr size_t kMaxPayloadBytes = 16384;
// Reasons, error classes and streamed texts are kept to this many bytes.
inline constexpr size_t kMaxTextBytes = 8192;
// The longest event line read back, newline excluded.
inline constexpr size_t kMaxEventLineBytes = 262143;

struct Usage {
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t ReasoningTokens = 0;
  int64_t CacheReadTokens = 0;
  int64_t CacheWriteTokens = 0;
  double CostUSD = 0;

  bool operator==(const Usage&) const = default;
};

// The projection of one run (run.json).
struct Run {
  int SchemaVersion = 0;
  std::string ID;
  std::string SessionID;
  std::string TurnID;
  std::string Provider;
  std::string Model;
  std::string WorkingDir;
  int64_t OwnerPID = 0;
  base::Time CreatedAt;
  base::Time StartedAt;
  base::Time FinishedAt;  // zero while running
  runlog::Status Status;
  std::string Reason;
  std::string ErrorClass;
  runlog::Usage Usage;
  uint64_t LastSequence = 0;

  bool operator==(const Run&) const = default;
};

// One line of events.jsonl.
struct Event {
  int SchemaVersion = 0;
  std::string RunID;
  uint64_t Sequence = 0;
  base::Time Timestamp;
  EventType Type;
  base::RawJson Payload;  // empty: none

  bool operator==(const Event&) const = default;
};

// The text streamed so far (partial.json).
struct Partial {
  int SchemaVersion = 0;
  std::string RunID;
  base::Time UpdatedAt;
  std::string Assistant;
  std::string Thinking;

  bool operator==(const Partial&) const = default;
};

// What start-up recovery did to one run.
struct Recovery {
  std::string RunID;
  std::string FormerBoundary;  // type of the last event read before recovery wrote anything
  runlog::Status Outcome;
  std::string Diagnostic;

  bool operator==(const Recovery&) const = default;
};

void to_json(base::Json& j, const Usage& u);
base::Status from_json(const base::Json& j, Usage& u);
void to_json(base::Json& j, const Run& r);
base::Status from_json(const base::Json& j, Run& r);
void to_json(base::Json& j, const Event& e);
base::Status from_json(const base::Json& j, Event& e);
void to_json(base::Json& j, const Partial& p);
base::Status from_json(const base::Json& j, Partial& p);
void to_json(base::Json& j, const Recovery& r);
base::Status from_json(const base::Json& j, Recovery& r);

bool IsTerminal(std::string_view status);
bool IsTerminalEventType(std::string_view type);

// A new record: schema 1, a random UUID, this process as owner, created and started now (UTC),
// status "running". Nothing is written.
Run NewRun(std::string sessionId, std::string turnId, std::string provider, std::string model,
           std::string workingDir);

// What Load found. events are the log's readable events: a line that does not decode, is too
// long or goes back in the numbering is left out, and the events after it are kept. err is the
// projection's error if run.json could not be read or decoded (the run is then rebuilt from the
// log), else the log's error (the first unreadable line, a read failure, or an events.jsonl that
// cannot be opened), else nothing.
struct LoadResult {
  Run run;
  std::vector<Event> events;
  std::optional<Partial> partial;
  std::optional<base::Error> err;
};

// What Recover did. On failure err is set and recoveries holds the runs repaired before it.
struct RecoverResult {
  std::vector<Recovery> recoveries;
  std::optional<base::Error> err;
};

// One ledger. Every operation of one Store is serialised by its lock, so calls may come from any
// thread; the caller owns each Run record and the store updates it in place.
//
// The Store that creates a run holds an advisory lock on the run's folder from before its first
// event until Terminal closes it (or the Store goes, or the process dies), and Recover leaves a
// locked run alone: liveness does not rest on a process id alone, and a run whose projection is
// not written yet is never taken for an abandoned one.
class Store {
 public:
  // The ledger under "runs" in the state folder. Nothing is created on disk.
  Store();
  explicit Store(std::string root);
  // For tests: sync stands in for the disk flush of one file or folder.
  using SyncFunction = std::function<base::Status(const std::string& path)>;
  Store(std::string root, SyncFunction sync);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& Root() const { return root_; }

  // Starts the run's files: "run.created", "run.started" and the projection. A run that already
  // has a projection fails with an already-exists error.
  base::Status Create(Run& run);
  // Adds a non-terminal event to a running run. The payload is stored as its compact JSON text.
  base::Status Append(Run& run, std::string_view type,
                      const std::optional<base::Json>& payload = std::nullopt);
  // Adds a non-terminal event as Append does, with the projection and the disk flushes left to
  // the next Checkpoint or Terminal, so a step's events cost one projection write and one flush.
  // The event is in the log when this returns: a killed process loses nothing, and recovery
  // brings a lagging projection up to the log; a power loss may lose the events since the last
  // checkpoint.
  base::Status AppendGrouped(Run& run, std::string_view type,
                             const std::optional<base::Json>& payload = std::nullopt);
  // Adds a non-terminal event as AppendGrouped does, with its line held in memory until the
  // run's next line is written (by any call but this one), its FlushLog, Checkpoint or Terminal,
  // or until this Store reads the log (Load, Recover) or goes: a step's lines then cost one write.
  // The log is still checked at once (a log that can no longer be opened fails this call); a
  // failed write of held lines is told by the call that writes them, or by the run's next call.
  // A killed process loses the lines it held.
  base::Status AppendHeld(Run& run, std::string_view type,
                          const std::optional<base::Json>& payload = std::nullopt);
  // Writes the projection when grouped events came since it was written, and flushes the run's
  // log, projection and folder in the background (a failure is told as Append tells it).
  base::Status Checkpoint(Run& run);
  // Writes the run's held lines and leaves the log's disk flush and the projection to the next
  // Checkpoint or Terminal: before a step acts, what led to it is in the log, which recovery
  // trusts over a lagging projection, and the step's end makes it durable with one batch of
  // flushes. A failed earlier flush is told as Append tells it.
  base::Status FlushLog(Run& run);
  // Closes the run with a terminal status. The same status again is a no-op; another is an error.
  base::Status Terminal(Run& run, std::string_view status, std::string_view reason,
                        std::string_view errorClass);
  // Replaces partial.json.
  base::Status SavePartial(const std::string& runId, std::string_view assistant,
                           std::string_view thinking);
  // Removes partial.json; a missing one is fine.
  base::Status ClearPartial(const std::string& runId);
  LoadResult Load(const std::string& runId);

  // One pass over the ledger at start-up: closes the open runs of dead processes and repairs
  // runs whose projection and log disagree; a log with unreadable lines is rewritten to its
  // readable events. Temporary files that killed writers left in the run folders are removed.
  // Sorted by run id.
  //
  // The pass costs what may be unfinished, not what is stored: a closed run whose log ends with
  // the terminal event its projection records is known consistent from that last line, and each
  // run found closed (or closed by the pass) is listed in .settled, which later passes trust:
  // they do not open its folder again.
  RecoverResult Recover();
  // The projections, newest first; with a session id only that session's runs. No lock taken.
  base::Result<std::vector<Run>> List(std::string_view sessionId = {}) const;
  // The newest run of the session (by creation time) that recovery closed, with error class
  // startup_recovery or ledger_corruption, as List would find it first. Runs that .settled
  // lists as closed otherwise are not read, and only projections that name one of those classes
  // are decoded, so a long ledger costs little more than its folder listing.
  base::Result<std::optional<Run>> NewestRecovered(std::string_view sessionId) const;

 private:
  std::string RunDir(const std::string& runId) const;
  base::Status PrepareRunDir(const std::string& runId) const;
  struct EventLog {
    int fd = -1;
    std::string path;
    // The log's path from the ledger root ("<run id>/events.jsonl").
    std::string name;
    // The run's folder and projection, joined once for the run's many steps.
    std::string dir;
    std::string projection;
    // The file that was opened, to tell whether the name still leads to it.
    uint64_t dev = 0;
    uint64_t ino = 0;
    // Lines of AppendHeld not written yet, and the run's last sequence before the first of them.
    std::string held;
    uint64_t heldAfter = 0;
  };
  // How WriteEventLocked treats its line: written and flushed in the background, written with
  // the flush left to the caller, or held (only for a kept log; otherwise written unflushed).
  enum class LineWrite { Flushed, Unflushed, Held };
  // The run's open log: kept open for the runs this Store owns; for the others opened afresh
  // into scratch, which the caller closes.
  base::Result<EventLog*> EventLogLocked(const std::string& runId, EventLog& scratch);
  // The path of the run's log, that of its kept log when there is one.
  std::string LogPathLocked(const std::string& runId) const;
  // Writes the held lines first. The root goes with the last log.
  void CloseEventLogLocked(const std::string& runId);
  void CloseRootLocked();
  // Writes the run's held lines. On failure the log is closed and the lines dropped; with run the
  // sequence goes back to the last whole line written, else the failure waits for the run's next
  // call as a failed flush does.
  base::Status WriteHeldLocked(const std::string& runId, Run* run);
  void WriteAllHeldLocked();
  base::Status WriteEventLocked(Run& run, std::string_view type,
                                const std::optional<base::Json>& payload,
                                LineWrite mode = LineWrite::Flushed);
  // logPath, when given, is flushed with the projection (scheduled in one go).
  base::Status WriteProjectionLocked(const Run& run, std::string_view logPath = {});
  base::Status TerminalLocked(Run& run, std::string_view status, std::string_view reason,
                              std::string_view errorClass);
  LoadResult LoadLocked(const std::string& runId);
  base::Status TruncateMalformedTail(const std::string& runId, const std::vector<Event>& events);
  void ReleaseRunLockLocked(const std::string& runId);
  // One lock and at most one wake of the flusher for all the paths of a write.
  // wake false: the paths wait for the next write that wakes the flusher (or for one at work).
  void ScheduleSync(const std::string& runId, std::initializer_list<std::string_view> paths,
                    bool wake = true);
  void SyncLoop();
  void StopFlusher();
  base::Status TakeSyncError(const std::string& runId);

  std::string root_;
  std::mutex mu_;
  // Runs with grouped events whose projection is not written yet.
  std::set<std::string> staleProjections_;
  SyncFunction sync_;
  // The background flusher: the paths written and not yet flushed, by run, and each run's first
  // failed flush, until its next writer is told.
  std::mutex syncMu_;
  std::condition_variable syncCv_;
  std::set<std::pair<std::string, std::string>> pendingSync_;
  std::map<std::string, base::Error> syncErrors_;
  bool stopSync_ = false;
  bool syncWaiting_ = false;  // the flusher sleeps until told of more
  // Whether syncErrors_ may hold a failure: read without syncMu_.
  std::atomic<bool> syncFailed_{false};
  std::thread syncer_;
  // The open folders of the runs this Store owns and has not closed yet, holding their locks.
  std::map<std::string, int> runLocks_;
  // The open event logs of those runs: a turn appends many events, each at once.
  std::map<std::string, EventLog> eventLogs_;
  // The ledger root, open while this Store keeps logs open: whether a log's name still leads to
  // its file is asked from here, a shorter walk than from "/" for every event. -1: asked by path.
  int rootFd_ = -1;
};

namespace internal {
// run.json's text, byte for byte base::MarshalIndent(base::ToJson(run)) without the JSON tree.
std::string ProjectionText(const Run& run);
// Removes NUL characters, then keeps at most kMaxTextBytes bytes (even inside a character).
std::string Bound(std::string_view text);
// Whether the process exists, by the null signal (EPERM counts as alive).
bool processAlive(int64_t pid);
// Opens the folder and takes its exclusive advisory lock, waiting for it or not; the open
// descriptor holds the lock until it is closed. -1 with errno set on failure (EWOULDBLOCK: held
// elsewhere).
int LockFolder(const std::string& dir, bool wait);
// Whether a failure of LockFolder means that the file system keeps no such locks, so that
// liveness can only be judged by the owner's process id.
bool LockUnsupported(int err);
}  // namespace internal

}  // namespace lumect::runlog
