/*
 * Stores sub-agent traces and compaction snapshots as JSON files in a session's companion folder.
 * A trace save either writes at once or leaves its latest copy in a process-wide table, from where
 * a timer passes the file's path to a writer thread that flushes it. Both ways take a lock chosen
 * by the path first and the table's lock second, so an older copy cannot land on top of a newer
 * one. A separate pass closes traces still marked running whose writer process is gone. Snapshots
 * are written under a random reference and read back through a cache bounded by file bytes.
 */
#include "session/trace.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "base/digest.h"
#include "base/file.h"
#include "base/log.h"
#include "base/path.h"
#include "base/process.h"
#include "base/process_threads.h"
#include "base/random.h"

namespace lumect::session {

namespace {

using base::PutTime;

// Counts the writes that succeeded, immediate and delayed alike.
std::atomic<size_t> traceWrites{0};

std::mutex& HookMutex() {
  static std::mutex mu;
  return mu;
}
// Guarded by HookMutex. The function object is allocated once and not destroyed, so a delayed
// write during exit can still read it.
std::function<void()>& HookSlot() {
  static auto* hook = new std::function<void()>();
  return *hook;
}
// Returns a copy, so the hook runs without HookMutex held and may itself install another hook
// without deadlock.
std::function<void()> DelayedWriteHook() {
  std::lock_guard lock(HookMutex());
  return HookSlot();
}

// ---- delayed writes ----

struct PendingTrace {
  SubAgentTrace trace;
  std::string sessionId;
  // Held by value, like the trace and the session id, because the write happens after the caller's
  // references may be gone.
  Store store;
};

// Both maps are keyed by the trace's file path and guarded by mu. An entry in timers means that a
// delay has started and its flush has not yet collected the copy; further saves in that time
// replace the pending copy and start no second timer.
struct Debounce {
  std::mutex mu;
  std::map<std::string, PendingTrace> pending;
  std::map<std::string, std::unique_ptr<base::Timer>> timers;
};

Debounce& DebounceState() {
  static Debounce* d = new Debounce();  // timers may fire during exit
  return *d;
}

// Picks the lock that serializes writes of one file. The same path gives the same stripe, while
// two different paths may share one, which costs waiting but no correctness: a hash of 70 lands on
// stripe 70 % 32 = 6. Take the stripe before Debounce::mu, as the callers do; the opposite order
// could deadlock.
std::mutex& TraceStripe(const std::string& path) {
  static std::array<std::mutex, 32> stripes;
  return stripes[base::Fnv1a32(path) % stripes.size()];
}

// Callers hold the path's stripe. The trace is written under the pid of the process doing this
// write, so a trace loaded and saved again changes owner.
base::Status WriteSubAgentTrace(const Store& store, std::string_view sessionId,
                                const SubAgentTrace& trace) {
  if (auto st = base::MkdirAll(store.SubAgentDir(sessionId), 0755); !st) {
    return base::Fail(base::Wrap(st.error(), "creating sub-agent dir"));
  }
  base::Json j = base::ToJson(trace);
  // Who wrote it, so that the next start can tell a trace left running by a killed process.
  j["owner_pid"] = static_cast<int64_t>(::getpid());
  auto data = base::TryMarshal(j);
  if (!data) return base::Fail(base::Wrap(data.error(), "marshaling sub-agent trace"));
  // Atomic, so a reader or a crash never sees half a trace.
  base::WriteFileOptions opts;
  opts.mode = 0644;
  auto st = base::WriteFileAtomic(SubAgentTracePath(store, sessionId, trace.ID), *data, opts);
  if (st) ++traceWrites;
  return st;
}

// Writes the pending copy of a path, if there still is one. The stripe is held from before the
// copy is taken out until it is on disk: an immediate save therefore either removes the copy first
// or waits and then overwrites it with its newer one.
void FlushSubAgentTrace(const std::string& path) {
  std::lock_guard stripe(TraceStripe(path));
  std::optional<PendingTrace> p;
  // Declared outside the inner block so that the handle is destroyed after d.mu has been released.
  std::unique_ptr<base::Timer> timer;
  {
    auto& d = DebounceState();
    std::lock_guard lock(d.mu);
    if (auto it = d.pending.find(path); it != d.pending.end()) {
      p = std::move(it->second);
      d.pending.erase(it);
    }
    if (auto it = d.timers.find(path); it != d.timers.end()) {
      timer = std::move(it->second);
      d.timers.erase(it);
    }
  }
  // Empty when an immediate save removed the copy after the path was queued, or when an earlier
  // flush already wrote it. Then there is nothing to do.
  if (p) {
    if (auto hook = DelayedWriteHook()) hook();
    // Nobody waits on a delayed save: a failure goes to the log.
    if (auto st = WriteSubAgentTrace(p->store, p->sessionId, p->trace); !st)
      base::LogError("saving sub-agent trace", {{"trace_id", p->trace.ID}, {"error", st.error()}});
  }
  // The handle goes last; dropping it does not wait for this very call.
}

// Delayed saves are encoded and written here, on a thread of their own: a timer's function runs
// on the clock's shared timer thread, and a trace of many megabytes would hold up every other
// deadline and timer of the process while it is written.
class DelayedWriter {
 public:
  static DelayedWriter& Get() {
    // Never destroyed: timers may still hand it work during exit. At program end it writes what
    // is still waiting and its thread is joined.
    static DelayedWriter* w = [] {
      auto* writer = new DelayedWriter();
      base::OnStopProcessThreads([writer] { writer->Stop(); });
      return writer;
    }();
    return *w;
  }

  // Starts the thread on first use, and again if work arrives after Stop has ended the previous
  // one. Joining under mu_ cannot deadlock: Run clears running_ as its last step under that same
  // lock, so a thread seen here as not running needs the lock no more.
  void Enqueue(std::string path) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(path));
    if (!running_) {
      if (thread_.joinable()) thread_.join();  // it has returned already
      running_ = true;
      thread_ = std::thread([this] { Run(); });
    }
    cv_.notify_all();
  }

  // An empty queue alone is not enough, because Run takes a path out before writing it; busy_
  // covers that gap. Saves whose timer has not fired yet are not waited for.
  void WaitIdle() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return queue_.empty() && !busy_; });
  }

 private:
  // Writes what was queued, ends the thread, then writes the saves whose delay has not passed
  // yet: the latest copy of every trace is on disk when the program ends.
  void Stop() {
    std::thread running;
    {
      std::lock_guard lock(mu_);
      quit_ = true;
      // The handle is moved out under the lock but joined without it, since Run has to take mu_
      // again to finish its write and leave.
      running = std::move(thread_);
    }
    cv_.notify_all();
    if (running.joinable()) running.join();
    std::vector<std::string> paths;
    {
      auto& d = DebounceState();
      std::lock_guard lock(d.mu);
      // The paths are copied first because FlushSubAgentTrace locks d.mu itself; calling it inside
      // this block would deadlock on the mutex.
      for (const auto& [path, pending] : d.pending) paths.push_back(path);
    }
    for (const auto& path : paths) FlushSubAgentTrace(path);
    std::lock_guard lock(mu_);
    // Cleared so that a thread started by a later Enqueue waits for work again instead of
    // returning as soon as its queue is empty.
    quit_ = false;
  }

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return !queue_.empty() || quit_; });
      // Checked before quit_ matters: paths queued ahead of a stop are still written, and the loop
      // ends once none is left.
      if (queue_.empty()) break;
      std::string path = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      // Released during the write, so that Enqueue, called on the timer thread, does not wait for
      // the disk.
      lock.unlock();
      FlushSubAgentTrace(path);
      lock.lock();
      busy_ = false;
      cv_.notify_all();
    }
    running_ = false;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  bool busy_ = false;
  bool running_ = false;  // Run has not returned
  bool quit_ = false;     // Run returns once the queue is empty
  std::thread thread_;
};

// ---- compaction cache ----

struct CompactionCache {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<const std::vector<provider::Message>>> entries;
  // Sum of the file sizes of the cached snapshots, not of the memory their parsed messages take.
  size_t total = 0;
};

CompactionCache& Cache() {
  static CompactionCache c;
  return c;
}

std::atomic<size_t> compactionReads{0};
std::atomic<size_t> cacheBudget{kCompactionCacheBudget};

// Accepts the form SaveCompaction hands out, 32 hex digits, in either letter case. As the
// reference becomes part of a file name, this also keeps separators and dots out of the path.
bool ValidRef(std::string_view ref) {
  if (ref.size() != 32) return false;
  return std::all_of(ref.begin(), ref.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

std::string CompactionPath(const Store& store, std::string_view sessionId, std::string_view ref) {
  return base::Join(store.SubAgentDir(sessionId), "compactions", std::string(ref) + ".json");
}

}  // namespace

void to_json(base::Json& j, const Interaction& i) {
  j = base::Json::object();
  base::Put(j, "task", i.Task);
  base::Put(j, "start_msg_idx", i.StartMsgIdx);
  PutTime(j, "started_at", i.StartedAt);
  PutTime(j, "completed_at", i.CompletedAt);
  base::Put(j, "status", i.Status);
  base::PutOmitEmpty(j, "tool_count", i.ToolCount);
  base::PutOmitEmpty(j, "char_count", i.CharCount);
}

base::Status from_json(const base::Json& j, Interaction& i) {
  base::Decoder d(j);
  d.Get("task", i.Task).Get("start_msg_idx", i.StartMsgIdx);
  detail::GetTime(d, "started_at", i.StartedAt);
  detail::GetTime(d, "completed_at", i.CompletedAt);
  d.Get("status", i.Status).Get("tool_count", i.ToolCount).Get("char_count", i.CharCount);
  return d.Finish();
}

// The order of the keys matters: MayBeRunning takes the first "status" in the file as the trace's
// own. Interactions have a "status" key too, so they must come after it, and so must the messages.
void to_json(base::Json& j, const SubAgentTrace& t) {
  j = base::Json::object();
  base::PutOmitEmpty(j, "name", t.Name);
  base::PutOmitEmpty(j, "error", t.Error);
  base::Put(j, "id", t.ID);
  base::Put(j, "parent_id", t.ParentID);
  base::Put(j, "task", t.Task);
  base::Put(j, "depth", t.Depth);
  base::Put(j, "status", t.Status);
  PutTime(j, "started_at", t.StartedAt);
  PutTime(j, "completed_at", t.CompletedAt);
  base::Put(j, "tool_count", t.ToolCount);
  base::Put(j, "char_count", t.CharCount);
  base::PutOmitEmpty(j, "cost_usd", t.CostUSD);
  base::Put(j, "messages", t.Messages);
  base::PutOmitEmpty(j, "interactions", t.Interactions);
}

// The "owner_pid" key has no field in the trace and is not read here;
// InterruptAbandonedSubAgentTraces looks it up in the raw JSON.
base::Status from_json(const base::Json& j, SubAgentTrace& t) {
  base::Decoder d(j);
  d.Get("name", t.Name).Get("error", t.Error).Get("id", t.ID).Get("parent_id", t.ParentID);
  d.Get("task", t.Task).Get("depth", t.Depth).Get("status", t.Status);
  detail::GetTime(d, "started_at", t.StartedAt);
  detail::GetTime(d, "completed_at", t.CompletedAt);
  d.Get("tool_count", t.ToolCount).Get("char_count", t.CharCount).Get("cost_usd", t.CostUSD);
  d.Get("messages", t.Messages).Get("interactions", t.Interactions);
  return d.Finish();
}

// The result is also the key for the stripe and for the debounce maps, so ids that sanitize to the
// same name share a file, a lock and a pending copy.
std::string SubAgentTracePath(const Store& store, std::string_view sessionId,
                              std::string_view traceId) {
  return base::Join(store.SubAgentDir(sessionId), detail::SanitizeID(traceId) + ".json");
}

base::Status SaveSubAgentTrace(const Store& store, std::string_view sessionId,
                               const SubAgentTrace& trace) {
  const std::string path = SubAgentTracePath(store, sessionId, trace.ID);
  // Taken first so that a delayed write already under way finishes before this one, which then
  // replaces its file.
  std::lock_guard stripe(TraceStripe(path));
  std::unique_ptr<base::Timer> timer;
  {
    auto& d = DebounceState();
    std::lock_guard lock(d.mu);
    if (auto it = d.timers.find(path); it != d.timers.end()) {
      timer = std::move(it->second);
      d.timers.erase(it);
    }
    // If the timer has fired and the path is already queued, stopping the timer comes too late;
    // with the copy gone, the flush finds nothing to write.
    d.pending.erase(path);
  }
  if (timer) timer->Stop();
  return WriteSubAgentTrace(store, sessionId, trace);
}

void SaveSubAgentTraceDebounced(const Store& store, std::string_view sessionId,
                                const SubAgentTrace& trace) {
  std::string path = SubAgentTracePath(store, sessionId, trace.ID);
  // No stripe is taken here, so the caller does not wait for a write of the same file that is in
  // progress.
  auto& d = DebounceState();
  std::lock_guard lock(d.mu);
  d.pending.insert_or_assign(path, PendingTrace{trace, std::string(sessionId), store});
  // A running timer is not restarted, so steady saving cannot put the write off forever. Saves at
  // 0, 200 and 400 ms share the timer due at 500 ms, and the copy from 400 ms is written.
  if (d.timers.contains(path)) return;
  d.timers.emplace(
      path, store.Clock().NewTimer(kTraceDebounce, [path] { DelayedWriter::Get().Enqueue(path); }));
}

namespace {

// Whether a trace file may still say "running", from its head alone, so that a start does not
// read the messages of every finished trace. The first "status" key of a trace file is the
// trace's own: the fields before it are scalars, whose quotes are escaped.
bool MayBeRunning(const std::string& path) {
  // O_NOFOLLOW refuses a path that is itself a symbolic link, and O_NONBLOCK keeps the open from
  // hanging on a FIFO with no writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  std::string head(64 * 1024, '\0');
  const ssize_t n = ::pread(fd, head.data(), head.size(), 0);
  ::close(fd);
  if (n <= 0) return false;
  head.resize(static_cast<size_t>(n));
  constexpr std::string_view kKey = "\"status\":";
  const size_t at = head.find(kKey);
  if (at == std::string::npos) return true;  // a long task: the whole file decides
  // The value has to follow the colon directly, without a space, as in compact JSON.
  return std::string_view(head).substr(at + kKey.size()).starts_with("\"running\"");
}

}  // namespace

size_t InterruptAbandonedSubAgentTraces(const Store& store) {
  size_t closed = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator dirs(store.Dir(), ec), end; !ec && dirs != end;
       dirs.increment(ec)) {
    std::error_code typeEc;
    // is_directory follows symbolic links, so a link to a folder has to be ruled out separately.
    if (!dirs->is_directory(typeEc) || dirs->is_symlink(typeEc)) continue;
    const std::string sessionId = dirs->path().filename().string();
    std::error_code fileEc;
    for (std::filesystem::directory_iterator it(dirs->path(), fileEc); !fileEc && it != end;
         it.increment(fileEc)) {
      if (it->path().extension() != ".json" || !it->is_regular_file(typeEc)) continue;
      if (!MayBeRunning(it->path().string())) continue;
      auto data = base::ReadFile(it->path().string());
      if (!data) continue;
      // With exceptions turned off, malformed text gives a discarded value, which is not an object
      // and is skipped by the next test.
      auto j = base::Json::parse(*data, nullptr, false);
      if (!j.is_object() || !j.contains("owner_pid") || !j["owner_pid"].is_number_integer()) {
        continue;
      }
      if (j.value("status", "") != "running" || base::ProcessAlive(j["owner_pid"].get<int64_t>())) {
        continue;
      }
      SubAgentTrace t;
      // The file must be the one a save of this id would write. Otherwise the closed trace would
      // go to another path and this file would go on saying "running".
      if (!base::Unmarshal(*data, t) || t.ID.empty() ||
          it->path() != std::filesystem::path(SubAgentTracePath(store, sessionId, t.ID))) {
        continue;
      }
      const base::Time now = store.Now();
      t.Status = "interrupted";
      t.CompletedAt = now;
      if (!t.Interactions.empty() && t.Interactions.back().Status == "running") {
        t.Interactions.back().Status = t.Status;
        t.Interactions.back().CompletedAt = now;
      }
      // Saving by the normal way takes the stripe and drops a pending copy of the same trace. A
      // trace that fails to save is logged and not counted, and the pass goes on.
      if (auto st = SaveSubAgentTrace(store, sessionId, t); !st) {
        base::LogError("closing an interrupted sub-agent trace",
                       {{"trace_id", t.ID}, {"error", st.error()}});
        continue;
      }
      ++closed;
    }
  }
  return closed;
}

base::Result<std::vector<SubAgentTrace>> LoadSubAgentTraces(const Store& store,
                                                            std::string_view sessionId) {
  std::vector<SubAgentTrace> out;
  const std::string dir = store.SubAgentDir(sessionId);
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) {
    // A session without a companion folder has no traces yet, which is an empty result and not an
    // error.
    if (ec == std::errc::no_such_file_or_directory) return out;
    return base::Fail(
        base::Wrap(base::Error::FromErrno(ec.value(), "open", dir), "reading sub-agent dir"));
  }
  std::vector<std::string> paths;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code typeEc;
    if (it->is_directory(typeEc)) continue;
    auto p = it->path();
    if (p.extension() != ".json") continue;
    paths.push_back(p.string());
  }
  // Directory order is unspecified. Sorting by path first, then stably by start time, gives traces
  // that started at the same moment a fixed order between calls.
  std::sort(paths.begin(), paths.end());
  for (const auto& p : paths) {
    auto data = base::ReadFile(p);
    if (!data) continue;
    SubAgentTrace t;
    if (!base::Unmarshal(*data, t)) continue;
    out.push_back(std::move(t));
  }
  std::stable_sort(out.begin(), out.end(), [](const SubAgentTrace& a, const SubAgentTrace& b) {
    return a.StartedAt < b.StartedAt;
  });
  return out;
}

// Unlike the listing above, which skips files it cannot read or parse, this reports either failure
// with the trace id.
base::Result<SubAgentTrace> LoadSubAgentTrace(const Store& store, std::string_view sessionId,
                                              std::string_view traceId) {
  auto data = base::ReadFile(SubAgentTracePath(store, sessionId, traceId));
  if (!data) return base::Fail(base::Wrapf(data.error(), "reading sub-agent trace {}", traceId));
  SubAgentTrace t;
  if (auto st = base::Unmarshal(*data, t); !st) {
    return base::Fail(base::Wrapf(st.error(), "parsing sub-agent trace {}", traceId));
  }
  return t;
}

// ---- compaction snapshots ----

base::Result<std::string> SaveCompaction(const Store& store, std::string_view sessionId,
                                         const std::vector<provider::Message>& messages) {
  std::string ref = base::RandomHex(16);
  const std::string companion = store.SubAgentDir(sessionId);
  // A companion folder that a trace save has already made is left as it is; the 0700 mode is for
  // one created here. The compactions folder below it is requested with 0700 in both cases.
  if (!base::FileExists(companion)) {
    if (auto st = base::MkdirAll(companion, 0700); !st) return base::Fail(std::move(st.error()));
  }
  const std::string dir = base::Join(companion, "compactions");
  if (auto st = base::MkdirAll(dir, 0700); !st) return base::Fail(std::move(st.error()));
  auto data = base::TryMarshal(base::ToJson(messages));
  if (!data) return base::Fail(std::move(data.error()));
  base::WriteFileOptions opts;
  opts.mode = 0600;
  if (auto st = base::WriteFileAtomic(base::Join(dir, ref + ".json"), *data, opts); !st) {
    return base::Fail(std::move(st.error()));
  }
  // Handed out after the write has succeeded, so a caller does not get a reference whose file was
  // never stored.
  return ref;
}

base::Result<std::vector<provider::Message>> ReadCompaction(const Store& store,
                                                            std::string_view sessionId,
                                                            std::string_view ref) {
  if (!ValidRef(ref)) return base::Fail(base::Error("invalid compaction reference"));
  const std::string path = CompactionPath(store, sessionId, ref);
  auto& cache = Cache();
  {
    std::lock_guard lock(cache.mu);
    // A cached entry is not compared with the file again. That fits snapshots saved under a fresh
    // random reference, but a file edited in place would keep showing its old messages until the
    // cache is emptied.
    if (auto it = cache.entries.find(path); it != cache.entries.end()) return *it->second;
  }
  // Read and parsed without the cache lock, so a large snapshot does not hold up readers of
  // others. Two threads missing on the same path may both read it.
  auto data = base::ReadFile(path);
  if (!data) return base::Fail(std::move(data.error()));
  ++compactionReads;
  auto list = std::make_shared<std::vector<provider::Message>>();
  if (auto st = base::Unmarshal(*data, *list); !st) return base::Fail(std::move(st.error()));
  const size_t size = data->size();
  const size_t budget = cacheBudget.load();
  // A file larger than the whole budget is returned uncached and pushes nothing out.
  if (size <= budget) {
    std::lock_guard lock(cache.mu);
    // With a 32 MiB budget, 30 MiB cached and a 5 MiB file, the sum of 35 is too much: the cache
    // is emptied and then holds 5 MiB.
    if (cache.total + size > budget) {
      cache.entries.clear();
      cache.total = 0;
    }
    cache.entries.insert_or_assign(path, list);
    cache.total += size;
  }
  return *list;
}

namespace detail {
size_t CompactionFileReads() {
  return compactionReads.load();
}
size_t CompactionCacheBytes() {
  std::lock_guard lock(Cache().mu);
  return Cache().total;
}
size_t CompactionCacheEntries() {
  std::lock_guard lock(Cache().mu);
  return Cache().entries.size();
}
void ResetCompactionCache() {
  std::lock_guard lock(Cache().mu);
  Cache().entries.clear();
  Cache().total = 0;
}
// Entries already cached stay; the new budget takes effect at the next ReadCompaction that has to
// read a file.
size_t SetCompactionCacheBudget(size_t bytes) {
  return cacheBudget.exchange(bytes);
}
size_t TraceWrites() {
  return traceWrites.load();
}
void WaitForDelayedTraceWrites() {
  DelayedWriter::Get().WaitIdle();
}
// A delayed write that has already copied the old hook still runs it; later writes see the new
// one.
void SetDelayedTraceWriteHook(std::function<void()> hook) {
  std::lock_guard lock(HookMutex());
  HookSlot() = std::move(hook);
}
}  // namespace detail

}  // namespace lumect::session
