#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/file.h"
#include "base/path.h"
#include "runlog/files.h"
#include "runlog/runlog.h"

namespace lumect::runlog {

namespace internal {

EventLog ReadEventLog(const std::string& path) {
  EventLog out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    out.openErr = base::Error::FromErrno(errno, "open", path);
    return out;
  }
  // An unreadable line (torn by a failed write, or damaged) costs only itself: the valid events
  // after it still tell how the run went on. The first one is reported, with the number of
  // events before it.
  struct Unreadable {
    size_t before;
    base::Error why;
    bool tooLong;
  };
  std::optional<Unreadable> first;
  auto unreadable = [&](base::Error why, bool tooLong) {
    if (!first) first = Unreadable{out.events.size(), std::move(why), tooLong};
  };
  auto takeLine = [&](std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    Event ev;
    if (auto st = base::Unmarshal(line, ev); !st) {
      unreadable(st.error(), false);
      return;
    }
    // Numbers start at 1 and never go back (a write that failed after reaching the file is
    // followed by one more line of the same number).
    uint64_t floor = out.events.empty() ? 1 : out.events.back().Sequence;
    if (ev.Sequence < floor) {
      unreadable(base::Error(fmt::format("sequence {} out of order", ev.Sequence)), false);
      return;
    }
    out.events.push_back(std::move(ev));
  };
  std::string pending;      // the line read so far
  bool discarding = false;  // inside a line over the limit: dropped up to its newline
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.readErr = base::Error::FromErrno(errno, "read", path);
      break;
    }
    if (n == 0) {
      if (!discarding && !pending.empty()) takeLine(pending);
      break;
    }
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      if (!discarding) {
        pending.append(chunk.substr(0, nl));
        if (pending.size() > kMaxEventLineBytes) {
          unreadable(base::Error("events line too long", base::ErrorKind::TooLarge), true);
          pending.clear();
          discarding = true;
        }
      }
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
      if (!discarding) takeLine(pending);
      pending.clear();
      discarding = false;
    }
  }
  ::close(fd);
  if (first && !out.readErr) {
    if (first->tooLong) {
      out.readErr = std::move(first->why);
    } else {
      bool tail = first->before == out.events.size();
      out.readErr = base::Wrapf(first->why, "malformed event {} after sequence {}",
                                tail ? "tail" : "line", first->before);
    }
  }
  return out;
}

}  // namespace internal

namespace {

struct LogFacts {
  size_t terminalCount = 0;
  std::string durable;  // status of the last terminal event
  bool conflict = false;
  bool pendingCancellation = false;
};

std::string StatusOfTerminalEvent(std::string_view type) {
  if (type == kEventRunCompleted) return std::string(kStatusCompleted);
  if (type == kEventRunFailed) return std::string(kStatusFailed);
  if (type == kEventRunCancelled) return std::string(kStatusCancelled);
  return std::string(kStatusInterrupted);
}

LogFacts Examine(const std::vector<Event>& events) {
  LogFacts f;
  for (const auto& e : events) {
    if (e.Type == kEventCancellationRequested) f.pendingCancellation = true;
    if (!IsTerminalEventType(e.Type)) continue;
    std::string status = StatusOfTerminalEvent(e.Type);
    if (f.terminalCount > 0 && status != f.durable) f.conflict = true;
    f.durable = std::move(status);
    ++f.terminalCount;
  }
  return f;
}

constexpr std::string_view kDiagPendingCancellation = "recovered pending cancellation";
constexpr std::string_view kDiagStale = "recovered stale run without replaying work";
constexpr std::string_view kDiagRepaired = "repaired projection from durable terminal event";
constexpr std::string_view kDiagConflict = "conflicting terminal events; repaired as interrupted";

// The sub-folders of dir in name order; a missing dir is empty.
base::Result<std::vector<std::string>> RunFolders(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return out;
    return base::Fail(base::Error::FromErrno(errno, "open", dir));
  }
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      isDir = ::lstat(base::Join(dir, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (isDir) out.push_back(std::move(name));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// Releases a folder lock of LockFolder at the end of a scope.
class FolderLock {
 public:
  explicit FolderLock(int fd) : fd_(fd) {}
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_;
};

}  // namespace

// Rewrites the log to exactly the given events: the readable ones, with unreadable lines (and
// a torn end) left out.
base::Status Store::TruncateMalformedTail(const std::string& runId,
                                          const std::vector<Event>& events) {
  std::lock_guard lock(mu_);
  std::string text;
  for (const auto& e : events) {
    auto line = base::TryMarshal(base::ToJson(e));
    if (!line) return base::Fail(line.error());
    text += *line;
    text += '\n';
  }
  std::string dir = RunDir(runId);
  return internal::WriteFileAtomicIn(dir, base::Join(dir, kEventsFile), ".tmp-events-", text,
                                     internal::Sync::Data);
}

RecoverResult Store::Recover() {
  RecoverResult out;
  auto folders = RunFolders(root_);
  if (!folders) {
    out.err = folders.error();
    return out;
  }
  for (const std::string& id : *folders) {
    // What a killed writer left half written never becomes part of the run.
    base::RemoveAbandonedTempFiles(base::Join(root_, id));
    // Held for the whole repair, so that an owner cannot start writing in between.
    int lockFd = internal::LockFolder(base::Join(root_, id), false);
    if (lockFd < 0 && !internal::LockUnsupported(errno)) continue;  // its owner is at work
    FolderLock folderLock(lockFd);
    LoadResult loaded = Load(id);
    Run& run = loaded.run;
    if (loaded.err && loaded.events.empty()) continue;  // nothing to recover from
    if (run.Status == kStatusRunning && internal::processAlive(run.OwnerPID)) continue;
    if (loaded.err) {
      if (auto st = TruncateMalformedTail(id, loaded.events); !st) {
        out.err = base::Wrapf(st.error(), "truncating malformed tail for {}", id);
        return out;
      }
    }
    LogFacts facts = Examine(loaded.events);
    bool terminal = IsTerminal(run.Status);
    if (terminal && facts.terminalCount >= 1 && facts.durable == run.Status) {
      // Consistent. With several terminal events this is a run that an earlier pass already
      // closed again: reopening it would append one more "run.interrupted" at every start.
      continue;
    }
    if (!loaded.events.empty() && loaded.events.back().Sequence > run.LastSequence) {
      run.LastSequence = loaded.events.back().Sequence;
    }
    Recovery rec;
    rec.RunID = id;
    if (!loaded.events.empty()) rec.FormerBoundary = loaded.events.back().Type;

    std::string_view diagnostic;
    if (!terminal) {
      if (facts.terminalCount == 1) {
        diagnostic = kDiagRepaired;
        std::lock_guard lock(mu_);
        run.Status = facts.durable;
        run.Reason = std::string(diagnostic);
        run.ErrorClass = std::string(kErrorClassStartupRecovery);
        run.FinishedAt = base::Time::Now().UTC();
        run.LastSequence = loaded.events.back().Sequence;
        if (auto st = WriteProjectionLocked(run); !st) {
          out.err = base::Wrapf(st.error(), "repairing projection {}", id);
          return out;
        }
      } else {
        std::string_view outcome = kStatusInterrupted;
        if (facts.terminalCount == 0 && facts.pendingCancellation) {
          outcome = kStatusCancelled;
          diagnostic = kDiagPendingCancellation;
        } else if (facts.terminalCount >= 2 && facts.conflict) {
          diagnostic = kDiagConflict;
        } else {
          diagnostic = kDiagStale;
        }
        if (auto st = Terminal(run, outcome, diagnostic, kErrorClassStartupRecovery); !st) {
          out.err = base::Wrapf(st.error(), "recovering run {}", id);
          return out;
        }
      }
    } else {
      // Closed in the projection, but the log does not end the same way.
      if (facts.terminalCount == 0) {
        diagnostic = facts.pendingCancellation ? kDiagPendingCancellation : kDiagStale;
      } else if (facts.terminalCount == 1) {
        diagnostic = kDiagRepaired;
      } else {
        diagnostic = facts.conflict ? kDiagConflict : kDiagStale;
      }
      run.Status = std::string(kStatusRunning);
      if (auto st = Terminal(run, kStatusInterrupted, diagnostic, kErrorClassLedgerCorruption);
          !st) {
        out.err = base::Wrapf(st.error(), "repairing run {}", id);
        return out;
      }
    }
    rec.Outcome = run.Status;
    rec.Diagnostic = std::string(diagnostic);
    out.recoveries.push_back(std::move(rec));
  }
  std::sort(out.recoveries.begin(), out.recoveries.end(),
            [](const Recovery& a, const Recovery& b) { return a.RunID < b.RunID; });
  return out;
}

base::Result<std::vector<Run>> Store::List(std::string_view sessionId) const {
  auto folders = RunFolders(root_);
  if (!folders) return base::Fail(folders.error());
  std::vector<Run> out;
  for (const std::string& id : *folders) {
    auto text = base::ReadFile(base::Join(root_, id, kRunFile));
    if (!text) continue;
    Run run;
    if (!base::Unmarshal(*text, run)) continue;
    if (!sessionId.empty() && run.SessionID != sessionId) continue;
    out.push_back(std::move(run));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Run& a, const Run& b) { return a.CreatedAt > b.CreatedAt; });
  return out;
}

base::Result<std::optional<Run>> Store::NewestRecovered(std::string_view sessionId) const {
  auto folders = RunFolders(root_);
  if (!folders) return base::Fail(folders.error());
  std::optional<Run> best;
  for (const std::string& id : *folders) {
    auto text = base::ReadFile(base::Join(root_, id, kRunFile));
    if (!text) continue;
    // Decoding is most of the cost of a run; one that names neither class cannot qualify.
    if (text->find(kErrorClassStartupRecovery) == std::string::npos &&
        text->find(kErrorClassLedgerCorruption) == std::string::npos) {
      continue;
    }
    Run run;
    if (!base::Unmarshal(*text, run)) continue;
    if (!sessionId.empty() && run.SessionID != sessionId) continue;
    if (run.ErrorClass != kErrorClassStartupRecovery &&
        run.ErrorClass != kErrorClassLedgerCorruption) {
      continue;
    }
    // Ties go to the folder listed first, as List's stable sort keeps them.
    if (!best || run.CreatedAt > best->CreatedAt) best = std::move(run);
  }
  return best;
}

}  // namespace lumect::runlog
