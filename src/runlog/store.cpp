#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "base/file.h"
#include "base/json_time.h"
#include "base/path.h"
#include "base/process.h"
#include "base/random.h"
#include "config/paths.h"
#include "runlog/files.h"
#include "runlog/runlog.h"

namespace lumect::runlog {

namespace {

using base::GetTime;
using base::PutTime;

base::Time NowUTC() {
  return base::Time::Now().UTC();
}

// One plain folder name. "." and ".." are their own last element too, but would put the run
// into the ledger root or its parent.
bool ValidRunId(const std::string& id) {
  return !id.empty() && id != "." && id != ".." && base::Base(id) == id;
}

// Held lines beyond this are written at once: a step holds a few short lines.
constexpr size_t kMaxHeldBytes = 65536;

// Writes all of data; off counts what reached the file, also on failure.
std::optional<base::Error> WriteAll(int fd, std::string_view data, const std::string& path,
                                    size_t& off) {
  off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::FromErrno(errno, "write", path);
    }
    off += static_cast<size_t>(n);
  }
  return std::nullopt;
}

}  // namespace

void to_json(base::Json& j, const Usage& u) {
  j = base::Json::object();
  base::PutOmitEmpty(j, "input_tokens", u.InputTokens);
  base::PutOmitEmpty(j, "output_tokens", u.OutputTokens);
  base::PutOmitEmpty(j, "reasoning_tokens", u.ReasoningTokens);
  base::PutOmitEmpty(j, "cache_read_tokens", u.CacheReadTokens);
  base::PutOmitEmpty(j, "cache_write_tokens", u.CacheWriteTokens);
  base::PutOmitEmpty(j, "cost_usd", u.CostUSD);
}

base::Status from_json(const base::Json& j, Usage& u) {
  base::Decoder d(j);
  d.Get("input_tokens", u.InputTokens)
      .Get("output_tokens", u.OutputTokens)
      .Get("reasoning_tokens", u.ReasoningTokens)
      .Get("cache_read_tokens", u.CacheReadTokens)
      .Get("cache_write_tokens", u.CacheWriteTokens)
      .Get("cost_usd", u.CostUSD);
  return d.Finish();
}

void to_json(base::Json& j, const Run& r) {
  j = base::Json::object();
  base::Put(j, "schema_version", r.SchemaVersion);
  base::Put(j, "id", r.ID);
  base::Put(j, "session_id", r.SessionID);
  base::Put(j, "turn_id", r.TurnID);
  base::Put(j, "provider", r.Provider);
  base::Put(j, "model", r.Model);
  base::Put(j, "working_dir", r.WorkingDir);
  base::PutOmitEmpty(j, "owner_pid", r.OwnerPID);
  PutTime(j, "created_at", r.CreatedAt);
  PutTime(j, "started_at", r.StartedAt);
  PutTime(j, "finished_at", r.FinishedAt);
  base::Put(j, "status", r.Status);
  base::PutOmitEmpty(j, "reason", r.Reason);
  base::PutOmitEmpty(j, "error_class", r.ErrorClass);
  base::Put(j, "usage", r.Usage);
  base::Put(j, "last_sequence", r.LastSequence);
}

base::Status from_json(const base::Json& j, Run& r) {
  base::Decoder d(j);
  d.Get("schema_version", r.SchemaVersion)
      .Get("id", r.ID)
      .Get("session_id", r.SessionID)
      .Get("turn_id", r.TurnID)
      .Get("provider", r.Provider)
      .Get("model", r.Model)
      .Get("working_dir", r.WorkingDir)
      .Get("owner_pid", r.OwnerPID);
  GetTime(d, "created_at", r.CreatedAt);
  GetTime(d, "started_at", r.StartedAt);
  GetTime(d, "finished_at", r.FinishedAt);
  d.Get("status", r.Status)
      .Get("reason", r.Reason)
      .Get("error_class", r.ErrorClass)
      .Get("usage", r.Usage)
      .Get("last_sequence", r.LastSequence);
  return d.Finish();
}

void to_json(base::Json& j, const Event& e) {
  j = base::Json::object();
  base::Put(j, "schema_version", e.SchemaVersion);
  base::Put(j, "run_id", e.RunID);
  base::Put(j, "sequence", e.Sequence);
  PutTime(j, "timestamp", e.Timestamp);
  base::Put(j, "type", e.Type);
  base::PutOmitEmpty(j, "payload", e.Payload);
}

base::Status from_json(const base::Json& j, Event& e) {
  base::Decoder d(j);
  d.Get("schema_version", e.SchemaVersion).Get("run_id", e.RunID).Get("sequence", e.Sequence);
  GetTime(d, "timestamp", e.Timestamp);
  d.Get("type", e.Type).Get("payload", e.Payload);
  return d.Finish();
}

void to_json(base::Json& j, const Partial& p) {
  j = base::Json::object();
  base::Put(j, "schema_version", p.SchemaVersion);
  base::Put(j, "run_id", p.RunID);
  PutTime(j, "updated_at", p.UpdatedAt);
  base::PutOmitEmpty(j, "assistant", p.Assistant);
  base::PutOmitEmpty(j, "thinking", p.Thinking);
}

base::Status from_json(const base::Json& j, Partial& p) {
  base::Decoder d(j);
  d.Get("schema_version", p.SchemaVersion).Get("run_id", p.RunID);
  GetTime(d, "updated_at", p.UpdatedAt);
  d.Get("assistant", p.Assistant).Get("thinking", p.Thinking);
  return d.Finish();
}

void to_json(base::Json& j, const Recovery& r) {
  j = base::Json::object();
  base::Put(j, "run_id", r.RunID);
  base::PutOmitEmpty(j, "former_boundary", r.FormerBoundary);
  base::Put(j, "outcome", r.Outcome);
  base::PutOmitEmpty(j, "diagnostic", r.Diagnostic);
}

base::Status from_json(const base::Json& j, Recovery& r) {
  base::Decoder d(j);
  d.Get("run_id", r.RunID)
      .Get("former_boundary", r.FormerBoundary)
      .Get("outcome", r.Outcome)
      .Get("diagnostic", r.Diagnostic);
  return d.Finish();
}

bool IsTerminal(std::string_view status) {
  return status != kStatusRunning;
}

bool IsTerminalEventType(std::string_view type) {
  return type == kEventRunCompleted || type == kEventRunFailed || type == kEventRunCancelled ||
         type == kEventRunInterrupted;
}

Run NewRun(std::string sessionId, std::string turnId, std::string provider, std::string model,
           std::string workingDir) {
  Run r;
  r.SchemaVersion = 1;
  r.ID = base::NewUUID();
  r.SessionID = std::move(sessionId);
  r.TurnID = std::move(turnId);
  r.Provider = std::move(provider);
  r.Model = std::move(model);
  r.WorkingDir = std::move(workingDir);
  r.OwnerPID = ::getpid();
  r.CreatedAt = NowUTC();
  r.StartedAt = r.CreatedAt;
  r.Status = std::string(kStatusRunning);
  return r;
}

namespace internal {

std::string Bound(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), kMaxTextBytes));
  for (char c : text) {
    if (c == '\0') continue;
    if (out.size() == kMaxTextBytes) break;
    out.push_back(c);
  }
  return out;
}

bool processAlive(int64_t pid) {
  return base::ProcessAlive(pid);
}

int LockFolder(const std::string& dir, bool wait) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

bool LockUnsupported(int err) {
  return err == ENOLCK || err == EOPNOTSUPP || err == ENOSYS || err == EINVAL;
}

base::Status WriteFileAtomicIn(const std::string& dir, const std::string& target,
                               std::string_view prefix, std::string_view data, Sync sync) {
  // Named after this process and locked by it, so that a later start can tell a file that a
  // kill left behind from one being written.
  auto temp = base::CreateTempFile(base::Join(dir, std::string(prefix)));
  if (!temp) return base::Fail(temp.error());
  const std::string tmp = temp->path;
  int fd = temp->fd;
  // Holds the lock past the close below until the rename is done (best effort).
  int lockFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  struct LockHolder {
    int fd;
    ~LockHolder() {
      if (fd >= 0) ::close(fd);
    }
  } lockHolder{lockFd};
  auto fail = [&](int err, std::string_view op, const std::string& path) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return base::Fail(base::Error::FromErrno(err, op, path));
  };
  if (::fchmod(fd, 0600) != 0) return fail(errno, "chmod", tmp);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno, "write", tmp);
    }
    off += static_cast<size_t>(n);
  }
  if (sync != Sync::Later && ::fsync(fd) != 0) return fail(errno, "sync", tmp);
  int closeRc = ::close(fd);
  fd = -1;
  if (closeRc != 0) return fail(errno, "close", tmp);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(errno, "rename", tmp);
  if (sync != Sync::DataAndFolder) return base::Ok();
  return SyncPath(dir);
}

base::Status SyncPath(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return base::Ok();
    return base::Fail(base::Error::FromErrno(errno, "open", path));
  }
  int syncErr = ::fsync(fd) == 0 ? 0 : errno;
  int closeErr = ::close(fd) == 0 ? 0 : errno;
  if (syncErr != 0) return base::Fail(base::Error::FromErrno(syncErr, "sync", path));
  if (closeErr != 0) return base::Fail(base::Error::FromErrno(closeErr, "close", path));
  return base::Ok();
}

}  // namespace internal

Store::Store() : root_(base::Join(config::StateDir(), "runs")), sync_(internal::SyncPath) {}
Store::Store(std::string root) : root_(std::move(root)), sync_(internal::SyncPath) {}
Store::Store(std::string root, SyncFunction sync)
    : root_(std::move(root)), sync_(std::move(sync)) {}

Store::~Store() {
  // Held lines go to their logs before the last flush (best effort: nobody is left to tell).
  WriteAllHeldLocked();
  StopFlusher();
  for (const auto& [id, log] : eventLogs_) ::close(log.fd);
  for (const auto& [id, fd] : runLocks_) ::close(fd);
  CloseRootLocked();
}

// The flusher writes out what is pending and ends; the next write starts another. Called where no
// write can come in meanwhile: with mu_ held, or from the destructor.
void Store::StopFlusher() {
  std::thread flusher;
  {
    std::lock_guard lock(syncMu_);
    stopSync_ = true;
    syncCv_.notify_one();
    flusher = std::move(syncer_);
  }
  if (flusher.joinable()) flusher.join();
  std::lock_guard lock(syncMu_);
  stopSync_ = false;
}

void Store::ReleaseRunLockLocked(const std::string& runId) {
  CloseEventLogLocked(runId);
  if (auto it = runLocks_.find(runId); it != runLocks_.end()) {
    ::close(it->second);
    runLocks_.erase(it);
  }
}

std::string Store::RunDir(const std::string& runId) const {
  return base::Join(root_, runId);
}

base::Status Store::PrepareRunDir(const std::string& runId) const {
  if (!ValidRunId(runId)) {
    return base::Fail(base::Error("runlog: invalid run id", base::ErrorKind::Invalid));
  }
  return base::MkdirAll(RunDir(runId), 0700);
}

namespace {

// One log line as base::Marshal(base::ToJson(event)) writes it, built directly: every event of a
// turn goes through here, and an intermediate JSON tree (with the payload parsed back out of its
// text) cost more than the write itself.
std::string EventLine(const Event& ev) {
  std::string line;
  line.reserve(160 + ev.RunID.size() + ev.Type.size() + ev.Payload.Text().size());
  line += R"({"schema_version":)";
  line += std::to_string(ev.SchemaVersion);
  line += R"(,"run_id":)";
  line += base::MarshalString(ev.RunID);
  line += R"(,"sequence":)";
  line += std::to_string(ev.Sequence);
  // Digits, '-', ':', '.', 'T' and 'Z' only: nothing to escape.
  line += R"(,"timestamp":")";
  line += base::FormatRFC3339Nano(ev.Timestamp);
  line += '"';
  line += R"(,"type":)";
  line += base::MarshalString(ev.Type);
  if (!ev.Payload.Empty()) {
    // Compact text from base::TryMarshal (or the fixed stand-in): already in its written form.
    line += R"(,"payload":)";
    line += ev.Payload.Text();
  }
  line += '}';
  return line;
}

}  // namespace

namespace internal {

std::string ProjectionText(const Run& r) {
  std::string out;
  out.reserve(512 + r.ID.size() + r.SessionID.size() + r.TurnID.size() + r.Provider.size() +
              r.Model.size() + r.WorkingDir.size() + r.Reason.size() + r.ErrorClass.size());
  bool first = true;
  auto key = [&](std::string_view name) {
    out += first ? "{\n  \"" : ",\n  \"";
    first = false;
    out += name;
    out += "\": ";
  };
  auto text = [&](std::string_view name, std::string_view value) {
    key(name);
    out += base::MarshalString(value);
  };
  auto time = [&](std::string_view name, const base::Time& t) {
    key(name);
    out += '"';
    out += base::FormatRFC3339Nano(t);
    out += '"';
  };
  key("schema_version");
  out += std::to_string(r.SchemaVersion);
  text("id", r.ID);
  text("session_id", r.SessionID);
  text("turn_id", r.TurnID);
  text("provider", r.Provider);
  text("model", r.Model);
  text("working_dir", r.WorkingDir);
  if (r.OwnerPID != 0) {
    key("owner_pid");
    out += std::to_string(r.OwnerPID);
  }
  time("created_at", r.CreatedAt);
  time("started_at", r.StartedAt);
  time("finished_at", r.FinishedAt);
  text("status", r.Status);
  if (!r.Reason.empty()) text("reason", r.Reason);
  if (!r.ErrorClass.empty()) text("error_class", r.ErrorClass);
  // A handful of counters; its numbers are written as the JSON writer writes them, one level in.
  key("usage");
  for (char c : base::MarshalIndent(base::ToJson(r.Usage))) {
    out += c;
    if (c == '\n') out += "  ";
  }
  key("last_sequence");
  out += std::to_string(r.LastSequence);
  out += "\n}";
  return out;
}

}  // namespace internal

base::Result<Store::EventLog*> Store::EventLogLocked(const std::string& runId, EventLog& scratch) {
  if (auto it = eventLogs_.find(runId); it != eventLogs_.end()) {
    // Only while the name still leads to the open file: a log moved, removed or replaced under
    // a running run is opened again by its name, as every write used to do.
    const EventLog& kept = it->second;
    struct stat st {};
    const int rc = rootFd_ >= 0 ? ::fstatat(rootFd_, kept.name.c_str(), &st, 0)
                                : ::stat(kept.path.c_str(), &st);
    if (rc == 0 && st.st_dev == kept.dev && st.st_ino == kept.ino) return &it->second;
    // Held lines go where they would have gone when they were added.
    CloseEventLogLocked(runId);
    // The root itself may have gone or moved: it is opened again by its name with the log.
    CloseRootLocked();
  }
  LUMECT_TRY(PrepareRunDir(runId));
  EventLog log;
  log.dir = RunDir(runId);
  log.path = base::Join(log.dir, kEventsFile);
  log.fd = ::open(log.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (log.fd < 0) return base::Fail(base::Error::FromErrno(errno, "open", log.path));
  struct stat st {};
  // Kept open only for the runs this Store owns, until their end.
  if (runLocks_.contains(runId) && ::fstat(log.fd, &st) == 0) {
    log.dev = st.st_dev;
    log.ino = st.st_ino;
    log.projection = base::Join(log.dir, kRunFile);
    log.name = base::Join(runId, kEventsFile);
    // A relative root is left to the path: it means the working folder of each call.
    if (rootFd_ < 0 && base::IsAbs(root_)) {
      rootFd_ = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    return &(eventLogs_[runId] = std::move(log));
  }
  scratch = std::move(log);
  return &scratch;
}

std::string Store::LogPathLocked(const std::string& runId) const {
  if (auto it = eventLogs_.find(runId); it != eventLogs_.end()) return it->second.path;
  return base::Join(RunDir(runId), kEventsFile);
}

void Store::CloseEventLogLocked(const std::string& runId) {
  (void)WriteHeldLocked(runId, nullptr);  // closes the log itself when it fails
  if (auto it = eventLogs_.find(runId); it != eventLogs_.end()) {
    ::close(it->second.fd);
    eventLogs_.erase(it);
  }
  if (eventLogs_.empty()) CloseRootLocked();
}

void Store::CloseRootLocked() {
  if (rootFd_ >= 0) ::close(rootFd_);
  rootFd_ = -1;
}

void Store::WriteAllHeldLocked() {
  std::vector<std::string> ids;
  for (const auto& [id, log] : eventLogs_) {
    if (!log.held.empty()) ids.push_back(id);
  }
  for (const std::string& id : ids) (void)WriteHeldLocked(id, nullptr);
}

base::Status Store::WriteHeldLocked(const std::string& runId, Run* run) {
  auto it = eventLogs_.find(runId);
  if (it == eventLogs_.end() || it->second.held.empty()) return base::Ok();
  EventLog& log = it->second;
  std::string data = std::move(log.held);
  log.held.clear();
  size_t off = 0;
  std::optional<base::Error> err = WriteAll(log.fd, data, log.path, off);
  if (!err) return base::Ok();
  if (run != nullptr) {
    // Numbered on from the last whole line that reached the file, as after any failed write.
    run->LastSequence =
        log.heldAfter + static_cast<uint64_t>(std::count(
                            data.begin(), data.begin() + static_cast<ptrdiff_t>(off), '\n'));
  } else {
    // No writer to tell now: its next call is told, as of a failed flush.
    std::lock_guard lock(syncMu_);
    syncErrors_.try_emplace(runId, *err);
    syncFailed_.store(true, std::memory_order_release);
  }
  // After a failed write the next event starts from a fresh open.
  ::close(log.fd);
  eventLogs_.erase(it);
  return base::Fail(std::move(*err));
}

base::Status Store::WriteEventLocked(Run& run, std::string_view type,
                                     const std::optional<base::Json>& payload, LineWrite mode) {
  Event ev;
  if (payload) {
    LUMECT_TRY_ASSIGN(std::string text, base::TryMarshal(*payload));
    ev.Payload = text.size() > kMaxPayloadBytes ? base::RawJson(R"({"truncated":true})")
                                                : base::RawJson(std::move(text));
  }
  ev.SchemaVersion = 1;
  ev.RunID = run.ID;
  ev.Sequence = run.LastSequence + 1;
  ev.Timestamp = NowUTC();
  ev.Type = std::string(type);
  std::string line = EventLine(ev);
  line.push_back('\n');

  EventLog scratch;
  LUMECT_TRY_ASSIGN(EventLog* const log, EventLogLocked(run.ID, scratch));
  const bool kept = log != &scratch;
  if (mode == LineWrite::Held && kept) {
    if (log->held.empty()) log->heldAfter = run.LastSequence;
    log->held += line;
    run.LastSequence = ev.Sequence;
    if (log->held.size() < kMaxHeldBytes) return base::Ok();
    return WriteHeldLocked(run.ID, &run);
  }
  // Held lines go first, in the same write.
  const uint64_t numberedFrom = log->held.empty() ? run.LastSequence : log->heldAfter;
  if (!log->held.empty()) {
    log->held += line;
    line = std::move(log->held);
    log->held.clear();
  }
  const std::string& path = log->path;  // lives while the log is open
  size_t off = 0;
  std::optional<base::Error> first = WriteAll(log->fd, line, path, off);
  if (first) {
    run.LastSequence =
        numberedFrom + static_cast<uint64_t>(std::count(
                           line.begin(), line.begin() + static_cast<ptrdiff_t>(off), '\n'));
  }
  if (!kept) {
    if (::close(log->fd) != 0 && !first) first = base::Error::FromErrno(errno, "close", path);
  } else if (first) {
    // After a failed write the next event starts from a fresh open.
    CloseEventLogLocked(run.ID);
  }
  if (first) return base::Fail(std::move(*first));
  run.LastSequence = ev.Sequence;
  if (mode == LineWrite::Flushed) ScheduleSync(run.ID, {path});
  return base::Ok();
}

base::Status Store::WriteProjectionLocked(const Run& run, std::string_view logPath) {
  const std::string text = internal::ProjectionText(run);
  auto write = [&](const std::string& dir, const std::string& path) {
    return internal::WriteFileAtomicIn(dir, path, ".tmp-run-", text, internal::Sync::Later);
  };
  std::string madeDir, madePath;
  const std::string* dir = &madeDir;
  const std::string* path = &madePath;
  if (auto it = eventLogs_.find(run.ID); it != eventLogs_.end()) {
    // The folder of a kept log was made with it (and its id checked); only when it has gone
    // since is it made again, as before every other projection.
    dir = &it->second.dir;
    path = &it->second.projection;
    base::Status st = write(*dir, *path);
    if (!st && st.error().Kind() == base::ErrorKind::NotFound) {
      LUMECT_TRY(base::MkdirAll(*dir, 0700));
      st = write(*dir, *path);
    }
    LUMECT_TRY(std::move(st));
  } else {
    LUMECT_TRY(PrepareRunDir(run.ID));
    madeDir = RunDir(run.ID);
    madePath = base::Join(madeDir, kRunFile);
    LUMECT_TRY(write(*dir, *path));
  }
  if (logPath.empty()) {
    ScheduleSync(run.ID, {*path, *dir});
  } else {
    ScheduleSync(run.ID, {logPath, *path, *dir});
  }
  staleProjections_.erase(run.ID);
  return base::Ok();
}

void Store::ScheduleSync(const std::string& runId, std::initializer_list<std::string_view> paths,
                         bool wake) {
  bool notify = false;
  {
    std::lock_guard lock(syncMu_);
    for (std::string_view path : paths) pendingSync_.emplace(runId, path);
    if (!syncer_.joinable()) {
      syncer_ = std::thread([this] { SyncLoop(); });
    } else if (wake && syncWaiting_) {
      // A busy flusher looks for more before it waits again: a wake costs the writer a futex
      // call. Told once: until it runs it finds this write's paths and those of the writes after.
      syncWaiting_ = false;
      notify = true;
    }
  }
  // After the unlock, so that the flusher does not wake only to wait for the writer's lock (a
  // second futex call for the writer). The flusher outlives this: it is stopped under mu_.
  if (notify) syncCv_.notify_one();
}

void Store::SyncLoop() {
  std::unique_lock lock(syncMu_);
  for (;;) {
    while (!stopSync_ && pendingSync_.empty()) {
      syncWaiting_ = true;
      syncCv_.wait(lock);
      syncWaiting_ = false;
    }
    if (pendingSync_.empty()) return;  // stopping, nothing left
    std::set<std::pair<std::string, std::string>> paths;
    paths.swap(pendingSync_);
    lock.unlock();
    // Files before their folders (a folder sorts before its files): the data, then the names.
    std::map<std::string, base::Error> failures;
    for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
      if (auto st = sync_(it->second); !st) failures.try_emplace(it->first, st.error());
    }
    lock.lock();
    for (auto& [runId, err] : failures) syncErrors_.try_emplace(runId, std::move(err));
    if (!failures.empty()) syncFailed_.store(true, std::memory_order_release);
  }
}

base::Status Store::TakeSyncError(const std::string& runId) {
  // Every append asks: without a failure it leaves the flusher's lock alone.
  if (!syncFailed_.load(std::memory_order_acquire)) return base::Ok();
  std::lock_guard lock(syncMu_);
  auto it = syncErrors_.find(runId);
  if (it == syncErrors_.end()) return base::Ok();
  base::Error err = std::move(it->second);
  syncErrors_.erase(it);
  syncFailed_.store(!syncErrors_.empty(), std::memory_order_release);
  return base::Fail(std::move(err));
}

base::Status Store::Create(Run& run) {
  std::lock_guard lock(mu_);
  if (run.ID.empty() || run.Status != kStatusRunning) {
    return base::Fail(base::Error("runlog: invalid new run", base::ErrorKind::Invalid));
  }
  LUMECT_TRY(PrepareRunDir(run.ID));
  const std::string dir = RunDir(run.ID);
  const std::string projection = base::Join(dir, kRunFile);
  auto exists = [&] {
    struct stat st;
    return ::lstat(projection.c_str(), &st) == 0;
  };
  // Checked before waiting for the lock too, so that a second Create of a live run fails at
  // once instead of waiting for its owner to finish.
  if (exists()) return base::Fail(base::Error::FromErrno(EEXIST, "create", projection));
  // The lock comes before the first event: a recovery pass either sees the folder before any
  // event or skips it. The wait is only ever for such a pass, which holds it briefly.
  bool locked = false;
  if (!runLocks_.contains(run.ID)) {
    int fd = internal::LockFolder(dir, true);
    if (fd >= 0) {
      runLocks_[run.ID] = fd;
      locked = true;
    } else if (!internal::LockUnsupported(errno)) {
      return base::Fail(base::Error::FromErrno(errno, "lock", dir));
    }
  }
  auto fail = [&](base::Status st) {
    if (locked) ReleaseRunLockLocked(run.ID);
    return st;
  };
  if (exists()) return fail(base::Fail(base::Error::FromErrno(EEXIST, "create", projection)));
  if (auto s = WriteEventLocked(run, kEventRunCreated, std::nullopt); !s) return fail(s);
  if (auto s = WriteEventLocked(run, kEventRunStarted, std::nullopt); !s) return fail(s);
  if (auto s = WriteProjectionLocked(run); !s) return fail(s);
  return base::Ok();
}

base::Status Store::Append(Run& run, std::string_view type,
                           const std::optional<base::Json>& payload) {
  std::lock_guard lock(mu_);
  if (run.Status != kStatusRunning) {
    return base::Failf("runlog: cannot append {} after terminal state {}", type, run.Status);
  }
  if (IsTerminalEventType(type)) return base::Failf("runlog: use Terminal for terminal events");
  if (auto st = WriteEventLocked(run, type, payload); !st) return st;
  LUMECT_TRY(WriteProjectionLocked(run));
  // A flush of this run that failed in the background is told to its next writer: the disk may
  // have lost what was written before it.
  return TakeSyncError(run.ID);
}

base::Status Store::AppendGrouped(Run& run, std::string_view type,
                                  const std::optional<base::Json>& payload) {
  std::lock_guard lock(mu_);
  if (run.Status != kStatusRunning) {
    return base::Failf("runlog: cannot append {} after terminal state {}", type, run.Status);
  }
  if (IsTerminalEventType(type)) return base::Failf("runlog: use Terminal for terminal events");
  if (auto st = WriteEventLocked(run, type, payload, LineWrite::Unflushed); !st) return st;
  staleProjections_.insert(run.ID);
  return TakeSyncError(run.ID);
}

base::Status Store::AppendHeld(Run& run, std::string_view type,
                               const std::optional<base::Json>& payload) {
  std::lock_guard lock(mu_);
  if (run.Status != kStatusRunning) {
    return base::Failf("runlog: cannot append {} after terminal state {}", type, run.Status);
  }
  if (IsTerminalEventType(type)) return base::Failf("runlog: use Terminal for terminal events");
  if (auto st = WriteEventLocked(run, type, payload, LineWrite::Held); !st) return st;
  staleProjections_.insert(run.ID);
  return TakeSyncError(run.ID);
}

base::Status Store::Checkpoint(Run& run) {
  std::lock_guard lock(mu_);
  LUMECT_TRY(WriteHeldLocked(run.ID, &run));
  if (!staleProjections_.contains(run.ID)) return TakeSyncError(run.ID);
  // The log goes to the flusher with the projection and the folder: one wake for the step.
  const std::string logPath = LogPathLocked(run.ID);
  if (auto st = WriteProjectionLocked(run, logPath); !st) {
    ScheduleSync(run.ID, {logPath});
    return st;
  }
  return TakeSyncError(run.ID);
}

base::Status Store::FlushLog(Run& run) {
  std::lock_guard lock(mu_);
  LUMECT_TRY(WriteHeldLocked(run.ID, &run));
  // Flushed with the step's checkpoint, or by a flusher already at work: a wake of its own would
  // cost every tool start a futex call and the step a second batch of flushes.
  ScheduleSync(run.ID, {LogPathLocked(run.ID)}, false);
  return TakeSyncError(run.ID);
}

base::Status Store::Terminal(Run& run, std::string_view status, std::string_view reason,
                             std::string_view errorClass) {
  std::lock_guard lock(mu_);
  base::Status st = TerminalLocked(run, status, reason, errorClass);
  // Once the terminal event is in the log the run is over, even when its projection lags:
  // recovery may then repair it.
  if (IsTerminal(run.Status)) ReleaseRunLockLocked(run.ID);
  return st;
}

base::Status Store::TerminalLocked(Run& run, std::string_view status, std::string_view reason,
                                   std::string_view errorClass) {
  if (status == kStatusRunning) return base::Failf("runlog: running is not terminal");
  if (run.Status == kStatusRunning) {
    std::string_view type = status == kStatusFailed      ? kEventRunFailed
                            : status == kStatusCancelled ? kEventRunCancelled
                            : status == kStatusCompleted ? kEventRunCompleted
                                                         : kEventRunInterrupted;
    std::string boundedReason = internal::Bound(reason);
    std::string boundedClass = internal::Bound(errorClass);
    base::Json payload = base::Json::object();
    base::Put(payload, "error_class", boundedClass);
    base::Put(payload, "reason", boundedReason);
    if (auto st = WriteEventLocked(run, type, payload); !st) return st;
    run.Status = std::string(status);
    run.Reason = std::move(boundedReason);
    run.ErrorClass = std::move(boundedClass);
    run.FinishedAt = NowUTC();
    LUMECT_TRY(WriteProjectionLocked(run));
    // The end of a run is on disk before it is reported: stopping the flusher writes out all
    // that is pending, this run's log, projection and folder among it, and ends its thread, so a
    // process keeps none for a ledger that no run writes to.
    StopFlusher();
    return TakeSyncError(run.ID);
  }
  if (run.Status == status) return base::Ok();
  return base::Failf("runlog: conflicting terminal state: have {}, requested {}", run.Status,
                     status);
}

base::Status Store::SavePartial(const std::string& runId, std::string_view assistant,
                                std::string_view thinking) {
  std::lock_guard lock(mu_);
  LUMECT_TRY(PrepareRunDir(runId));
  Partial p;
  p.SchemaVersion = 1;
  p.RunID = runId;
  p.UpdatedAt = NowUTC();
  p.Assistant = internal::Bound(assistant);
  p.Thinking = internal::Bound(thinking);
  std::string dir = RunDir(runId);
  std::string path = base::Join(dir, kPartialFile);
  LUMECT_TRY(internal::WriteFileAtomicIn(
      dir, path, ".tmp-run-", base::MarshalIndent(base::ToJson(p)), internal::Sync::Later));
  ScheduleSync(runId, {path, dir});
  return base::Ok();
}

base::Status Store::ClearPartial(const std::string& runId) {
  std::lock_guard lock(mu_);
  if (!ValidRunId(runId)) {
    return base::Fail(base::Error("runlog: invalid run id", base::ErrorKind::Invalid));
  }
  std::string path = base::Join(RunDir(runId), kPartialFile);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(base::Error::FromErrno(errno, "remove", path));
  }
  return base::Ok();
}

LoadResult Store::Load(const std::string& runId) {
  std::lock_guard lock(mu_);
  return LoadLocked(runId);
}

LoadResult Store::LoadLocked(const std::string& runId) {
  // What this Store holds of the run is part of its log (a failure is told to its writer).
  (void)WriteHeldLocked(runId, nullptr);
  LoadResult out;
  std::string dir = RunDir(runId);
  std::optional<base::Error> projectionErr;
  if (auto text = base::ReadFile(base::Join(dir, kRunFile)); !text) {
    projectionErr = text.error();
  } else if (auto st = base::Unmarshal(*text, out.run); !st) {
    projectionErr = st.error();
  }

  auto log = internal::ReadEventLog(base::Join(dir, kEventsFile));
  if (log.openErr) {
    out.err = projectionErr ? projectionErr : log.openErr;
    return out;
  }
  out.events = std::move(log.events);
  if (projectionErr) {
    // The log is the authority: what it tells is enough to close the run.
    out.run = Run{};
    out.run.ID = runId;
    out.run.SchemaVersion = 1;
    out.run.Status = std::string(kStatusRunning);
    if (!out.events.empty()) {
      out.run.CreatedAt = out.events.front().Timestamp;
      out.run.StartedAt = out.events.front().Timestamp;
      out.run.LastSequence = out.events.back().Sequence;
    }
  }
  if (auto text = base::ReadFile(base::Join(dir, kPartialFile))) {
    Partial p;
    if (base::Unmarshal(*text, p)) out.partial = std::move(p);
  }
  out.err = projectionErr ? projectionErr : log.readErr;
  return out;
}

}  // namespace lumect::runlog
