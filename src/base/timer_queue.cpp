#include "base/timer_queue.h"

#include <thread>

namespace lumect::base::detail {

TimerQueue& TimerQueue::Shared() {
  // Never destroyed: entries may be added and removed while static objects are torn down.
  static TimerQueue* queue = new TimerQueue();
  return *queue;
}

TimerQueue::Handle TimerQueue::Add(TimePoint when, std::function<void()> fn) {
  std::lock_guard lk(mu_);
  Handle h{when, nextId_++};
  auto [it, inserted] = entries_.emplace(std::make_pair(when, h.id), std::move(fn));
  if (!thread_.joinable()) {
    if (!held_) thread_ = std::thread([this] { Run(); });
  } else if (it == entries_.begin()) {
    cv_.notify_one();  // the thread sleeps until a later entry
  }
  return h;
}

bool TimerQueue::Remove(const Handle& h) {
  std::lock_guard lk(mu_);
  // Removing the earliest entry needs no wake-up: the thread just wakes early once and finds
  // nothing due.
  return entries_.erase(std::make_pair(h.when, h.id)) > 0;
}

void TimerQueue::Hold() {
  std::thread running;
  {
    std::lock_guard lk(mu_);
    held_ = true;
    quit_ = true;
    running = std::move(thread_);
  }
  cv_.notify_all();
  if (running.joinable()) running.join();
  std::lock_guard lk(mu_);
  quit_ = false;
}

void TimerQueue::Release() {
  std::lock_guard lk(mu_);
  held_ = false;
}

void TimerQueue::Run() {
  std::unique_lock lk(mu_);
  while (!quit_) {
    if (entries_.empty()) {
      cv_.wait(lk);
      continue;
    }
    auto first = entries_.begin();
    const TimePoint due = first->first.first;  // a copy: the entry may go while we wait
    if (due > std::chrono::steady_clock::now()) {
      cv_.wait_until(lk, due);
      continue;
    }
    std::function<void()> fn = std::move(first->second);
    entries_.erase(first);
    lk.unlock();
    fn();
    fn = nullptr;  // free what it captured before taking the lock again
    lk.lock();
  }
}

}  // namespace lumect::base::detail
