#include "base/process_threads.h"

#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/timer_queue.h"

namespace lumect::base {
namespace {

struct Entry {
  std::thread thread;
  bool ended = false;  // under Owned::mu
};

struct Owned {
  std::mutex mu;
  std::list<std::shared_ptr<Entry>> entries;

  std::mutex stopMu;  // one StopProcessThreads at a time
  std::mutex registerMu;
  std::vector<std::function<void()>> stops;  // under registerMu
};

Owned& owned() {
  // Never destroyed: owned threads may end while static objects are torn down.
  static Owned* o = new Owned();
  return *o;
}

// Held by an owned thread. Thread-local objects go after the thread's function and what it
// captured, so once the entry says ended, joining the thread waits for nothing of the program.
struct ExitMark {
  std::shared_ptr<Entry> entry;
  ~ExitMark() {
    if (!entry) return;
    std::lock_guard lk(owned().mu);
    entry->ended = true;
  }
};
thread_local ExitMark exitMark;

// Under mu: the threads that have ended, out of the table, to be joined outside the lock.
std::vector<std::thread> takeEndedLocked(Owned& o) {
  std::vector<std::thread> out;
  for (auto it = o.entries.begin(); it != o.entries.end();) {
    if ((*it)->ended) {
      out.push_back(std::move((*it)->thread));
      it = o.entries.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

void joinAll(std::vector<std::thread>& threads) {
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

// Joins every owned thread, also those that the joined ones start meanwhile; the calling thread,
// should it be one of them, stays.
void joinOwned() {
  auto& o = owned();
  const auto self = std::this_thread::get_id();
  for (;;) {
    std::vector<std::thread> batch;
    {
      std::lock_guard lk(o.mu);
      for (auto it = o.entries.begin(); it != o.entries.end();) {
        if ((*it)->thread.get_id() != self) {
          batch.push_back(std::move((*it)->thread));
          it = o.entries.erase(it);
        } else {
          ++it;
        }
      }
    }
    if (batch.empty()) return;
    joinAll(batch);
  }
}

}  // namespace

void StartOwnedThread(std::function<void()> fn) {
  auto& o = owned();
  auto entry = std::make_shared<Entry>();
  std::vector<std::thread> ended;
  {
    // The new thread marks its end under this lock, so its handle is in place by then.
    std::lock_guard lk(o.mu);
    ended = takeEndedLocked(o);
    entry->thread = std::thread([entry, fn = std::move(fn)]() mutable {
      exitMark.entry = std::move(entry);
      fn();
    });
    o.entries.push_back(std::move(entry));
  }
  joinAll(ended);
}

void JoinAfterExit(std::thread self) {
  if (!self.joinable()) return;
  if (self.get_id() != std::this_thread::get_id()) {
    self.join();  // not the caller: it can be waited for here
    return;
  }
  auto& o = owned();
  auto entry = std::make_shared<Entry>();
  std::vector<std::thread> ended;
  {
    std::lock_guard lk(o.mu);
    ended = takeEndedLocked(o);
    entry->thread = std::move(self);
    o.entries.push_back(entry);
  }
  exitMark.entry = std::move(entry);
  joinAll(ended);
}

void OnStopProcessThreads(std::function<void()> stop) {
  auto& o = owned();
  std::lock_guard lk(o.registerMu);
  o.stops.push_back(std::move(stop));
}

void StopProcessThreads() {
  auto& o = owned();
  std::lock_guard once(o.stopMu);
  // No timer fires from here on, so no timer function starts a thread or wakes a helper.
  detail::TimerQueue::Shared().Hold();
  joinOwned();
  std::vector<std::function<void()>> stops;
  {
    std::lock_guard lk(o.registerMu);
    stops = o.stops;
  }
  for (auto it = stops.rbegin(); it != stops.rend(); ++it) (*it)();
  // What a helper's last work started.
  joinOwned();
  detail::TimerQueue::Shared().Release();
}

size_t OwnedThreads() {
  auto& o = owned();
  std::lock_guard lk(o.mu);
  return o.entries.size();
}

}  // namespace lumect::base
