#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <unordered_map>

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

constexpr std::string_view kSettledTempPrefix = ".tmp-settled-";

// The sub-folders of dir, in name order when sorted; a missing dir is empty. temps, when given,
// tells whether dir itself holds a temporary file of the settled-runs list.
base::Result<std::vector<std::string>> RunFolders(const std::string& dir, bool sorted = true,
                                                  bool* temps = nullptr) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return out;
    return base::Fail(base::Error::FromErrno(errno, "open", dir));
  }
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (temps != nullptr && name.starts_with(kSettledTempPrefix)) *temps = true;
    bool isDir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      isDir = ::lstat(base::Join(dir, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (isDir) out.push_back(std::move(name));
  }
  ::closedir(d);
  if (sorted) std::sort(out.begin(), out.end());
  return out;
}

// The runs that a recovery pass found closed, with a log that ends as the projection says: nothing
// writes to such a run again, so later passes and the notice's lookup pass it by unread. Each is
// kept with whether recovery closed it (its error class is one of recovery's), which are the
// runs the notice can name. The list is only ever a subset of what is settled: a list that is
// lost, damaged or left behind by a concurrent pass costs a full read of the runs it misses.
//
// The file: a header line, one line "- <id>" or "r <id>" (closed by recovery) per run, and "end".
constexpr std::string_view kSettledHeader = "lumect settled runs 1";
constexpr std::string_view kSettledEnd = "end";
using Settled = std::unordered_map<std::string_view, bool>;  // run id → closed by recovery

// The list as read: the ids are views of its text.
struct SettledList {
  std::unique_ptr<std::string> text;
  Settled runs;
};

// Ids that the list can hold as they are: every id this ledger makes is one.
bool ListableId(std::string_view id) {
  if (id.empty() || id.size() > 255 || id == "." || id == "..") return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || c == '-' ||
           c == '_' || c == '.';
  });
}

bool ClosedByRecovery(std::string_view errorClass) {
  return errorClass == kErrorClassStartupRecovery || errorClass == kErrorClassLedgerCorruption;
}

// The list, or nothing when the file is missing or not whole.
SettledList ReadSettled(const std::string& root) {
  auto read = base::ReadFileLimited(base::Join(root, kSettledFile), 64u << 20);
  if (!read) return {};
  SettledList out{std::make_unique<std::string>(std::move(*read)), {}};
  std::string_view rest = *out.text;
  auto line = [&]() -> std::optional<std::string_view> {
    size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;
    std::string_view l = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    return l;
  };
  if (line() != kSettledHeader) return {};
  // About one line in 40 bytes.
  out.runs.reserve(out.text->size() / 40);
  while (auto l = line()) {
    if (*l == kSettledEnd) {
      if (!rest.empty()) return {};
      return out;
    }
    if (l->size() < 3 || (l->front() != '-' && l->front() != 'r') || (*l)[1] != ' ' ||
        !ListableId(l->substr(2))) {
      return {};
    }
    out.runs.emplace(l->substr(2), l->front() == 'r');
  }
  return {};  // cut short
}

// Replaces the list; a failure is left unsaid, as the list only saves work.
void WriteSettled(const std::string& root,
                  const std::vector<std::pair<std::string_view, bool>>& settled) {
  std::string text(kSettledHeader);
  text += '\n';
  text.reserve(text.size() + settled.size() * 40 + 4);
  for (const auto& [id, recovered] : settled) {
    text += recovered ? "r " : "- ";
    text += id;
    text += '\n';
  }
  text += kSettledEnd;
  text += '\n';
  (void)internal::WriteFileAtomicIn(root, base::Join(root, kSettledFile), kSettledTempPrefix, text,
                                    internal::Sync::Later);
}

// The last line of the log, when it is whole and not too long to find near the end.
std::optional<std::string> LastLogLine(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return std::nullopt;
  // A terminal event with the longest reason, every byte of it escaped, still fits.
  constexpr off_t kWindow = 65536;
  const off_t size = st.st_size;
  const off_t from = size > kWindow ? size - kWindow : 0;
  std::string buf(static_cast<size_t>(size - from), '\0');
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, from + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<size_t>(n);
  }
  if (buf.back() != '\n') return std::nullopt;  // a torn end
  buf.pop_back();
  size_t start = buf.rfind('\n');
  if (start == std::string::npos) {
    if (from > 0) return std::nullopt;
    start = 0;
  } else {
    ++start;
  }
  std::string out = buf.substr(start);
  if (out.ends_with('\r')) out.pop_back();
  return out;
}

// The projection of a closed run whose log ends with the very terminal event that the projection
// records. Such a run is consistent whatever the lines before hold, so its log is not read through.
std::optional<Run> ClosedAtTheLogsEnd(const std::string& dir) {
  auto text = base::ReadFile(base::Join(dir, kRunFile));
  if (!text) return std::nullopt;
  Run run;
  if (!base::Unmarshal(*text, run) || run.Status == kStatusRunning) return std::nullopt;
  auto last = LastLogLine(base::Join(dir, kEventsFile));
  if (!last) return std::nullopt;
  Event ev;
  if (!base::Unmarshal(*last, ev) || !IsTerminalEventType(ev.Type) ||
      StatusOfTerminalEvent(ev.Type) != run.Status || ev.Sequence != run.LastSequence) {
    return std::nullopt;
  }
  return run;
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
  {
    // The pass reads logs: what this Store holds of its own runs goes to them first.
    std::lock_guard lock(mu_);
    WriteAllHeldLocked();
  }
  RecoverResult out;
  bool temps = false;
  // Sorted below, without the runs already settled.
  auto folders = RunFolders(root_, false, &temps);
  if (!folders) {
    out.err = folders.error();
    return out;
  }
  if (temps) base::RemoveAbandonedTempFiles(root_);
  const SettledList known = ReadSettled(root_);
  // What the list holds after this pass: the known runs still there and the ones settled now.
  std::vector<std::pair<std::string_view, bool>> settled;
  settled.reserve(folders->size());
  std::vector<std::string_view> unsettled;
  for (const std::string& id : *folders) {
    if (auto it = known.runs.find(id); it != known.runs.end()) {
      settled.emplace_back(it->first, it->second);
    } else {
      unsettled.push_back(id);
    }
  }
  std::sort(unsettled.begin(), unsettled.end());
  bool added = false;
  auto settle = [&](std::string_view id, const Run& run) {
    if (!ListableId(id)) return;
    settled.emplace_back(id, ClosedByRecovery(run.ErrorClass));
    added = true;
  };
  // Also when the pass fails: what it settled stays settled.
  auto saveSettled = [&] {
    if (added || settled.size() != known.runs.size()) WriteSettled(root_, settled);
  };
  for (const std::string_view idView : unsettled) {
    const std::string id(idView);
    // What a killed writer left half written never becomes part of the run.
    base::RemoveAbandonedTempFiles(base::Join(root_, id));
    // Held for the whole repair, so that an owner cannot start writing in between.
    int lockFd = internal::LockFolder(base::Join(root_, id), false);
    if (lockFd < 0 && !internal::LockUnsupported(errno)) continue;  // its owner is at work
    FolderLock folderLock(lockFd);
    if (auto closed = ClosedAtTheLogsEnd(base::Join(root_, id))) {
      settle(idView, *closed);
      continue;
    }
    LoadResult loaded = Load(id);
    Run& run = loaded.run;
    if (loaded.err && loaded.events.empty()) continue;  // nothing to recover from
    if (run.Status == kStatusRunning && internal::processAlive(run.OwnerPID)) continue;
    if (loaded.err) {
      if (auto st = TruncateMalformedTail(id, loaded.events); !st) {
        out.err = base::Wrapf(st.error(), "truncating malformed tail for {}", id);
        saveSettled();
        return out;
      }
    }
    LogFacts facts = Examine(loaded.events);
    bool terminal = IsTerminal(run.Status);
    if (terminal && facts.terminalCount >= 1 && facts.durable == run.Status) {
      // Consistent. With several terminal events this is a run that an earlier pass already
      // closed again: reopening it would append one more "run.interrupted" at every start.
      settle(idView, run);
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
          saveSettled();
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
          saveSettled();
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
        saveSettled();
        return out;
      }
    }
    settle(idView, run);
    rec.Outcome = run.Status;
    rec.Diagnostic = std::string(diagnostic);
    out.recoveries.push_back(std::move(rec));
  }
  saveSettled();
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
  auto folders = RunFolders(root_, false);
  if (!folders) return base::Fail(folders.error());
  const SettledList settled = ReadSettled(root_);
  std::optional<Run> best;
  std::string_view bestFolder;
  for (const std::string& id : *folders) {
    // A run settled without recovery's class cannot qualify.
    if (auto it = settled.runs.find(id); it != settled.runs.end() && !it->second) continue;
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
    // Ties go to the first folder by name, as List's stable sort keeps them.
    if (!best || run.CreatedAt > best->CreatedAt ||
        (run.CreatedAt == best->CreatedAt && id < bestFolder)) {
      best = std::move(run);
      bestFolder = id;
    }
  }
  return best;
}

}  // namespace lumect::runlog
