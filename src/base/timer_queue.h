// One background thread that runs functions at given steady-clock times: it serves context
// deadlines and the real clock's timers and tickers, so none of them costs a thread of its own.
// Private to the base package.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace lumect::base::detail {

class TimerQueue {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Handle {
    TimePoint when{};
    uint64_t id = 0;
  };

  // The process-wide queue; its thread starts with the first entry and runs until Hold.
  static TimerQueue& Shared();

  // fn runs on the queue's thread, without any lock held; it must be short, since every other
  // entry waits for it. It may add and remove entries.
  Handle Add(TimePoint when, std::function<void()> fn);
  // True when the entry was still waiting (and now never runs).
  bool Remove(const Handle& h);

  // Ends the thread and joins it, after the function it may be running; until Release no thread
  // starts and entries only wait. Release lets the next Add start the thread again. For
  // StopProcessThreads; never called from a queued function.
  void Hold();
  void Release();

 private:
  TimerQueue() = default;
  void Run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<TimePoint, uint64_t>, std::function<void()>> entries_;
  uint64_t nextId_ = 1;
  std::thread thread_;  // serves the entries while joinable
  bool held_ = false;
  bool quit_ = false;  // asks the thread to return
};

}  // namespace lumect::base::detail
