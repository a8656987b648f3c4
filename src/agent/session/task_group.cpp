#include "agent/session/task_group.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/process_threads.h"

namespace lumect::agent {

struct TaskGroup::State {
  mutable std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  uint64_t next = 0;
  std::map<uint64_t, std::thread> running;
  std::vector<std::thread> finished;  // returned, not joined yet

  // The last holder may be a task on its way out, which cannot join itself: the process joins it
  // once it has ended.
  ~State() {
    for (auto& t : finished) Release(t);
    for (auto& [id, t] : running) Release(t);
  }

  static void Release(std::thread& t) {
    if (!t.joinable()) return;
    if (t.get_id() == std::this_thread::get_id()) {
      base::JoinAfterExit(std::move(t));
    } else {
      t.join();
    }
  }

  void Finish(uint64_t id) {
    std::lock_guard lock(mu);
    if (auto it = running.find(id); it != running.end()) {
      finished.push_back(std::move(it->second));
      running.erase(it);
    }
    cv.notify_all();
  }

  bool OnlySelfRunningLocked() const {
    const auto self = std::this_thread::get_id();
    for (const auto& [id, t] : running) {
      if (t.get_id() != self) return false;
    }
    return true;
  }
};

TaskGroup::TaskGroup() : state_(std::make_shared<State>()) {}

TaskGroup::~TaskGroup() {
  Close();
}

bool TaskGroup::Go(std::function<void()> fn, crash::PanicHandler handler) {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return false;
    done.swap(state_->finished);
    const uint64_t id = ++state_->next;
    // The new thread reports its end under the lock held here, so it is in the table first.
    state_->running.emplace(id, std::thread([state = state_, id, fn = std::move(fn),
                                             handler = std::move(handler)]() mutable {
                              crash::Guard(fn, handler);
                              // What the task held (the session, perhaps for the last time) goes
                              // before the group hears that the task is done.
                              fn = nullptr;
                              handler = nullptr;
                              state->Finish(id);
                            }));
  }
  for (auto& t : done) State::Release(t);
  return true;
}

void TaskGroup::Close() {
  std::vector<std::thread> done;
  {
    std::unique_lock lock(state_->mu);
    state_->closed = true;
    state_->cv.wait(lock, [&] { return state_->OnlySelfRunningLocked(); });
    done.swap(state_->finished);
  }
  for (auto& t : done) State::Release(t);
}

bool TaskGroup::Closed() const {
  std::lock_guard lock(state_->mu);
  return state_->closed;
}

bool TaskGroup::OnTaskThread() const {
  std::lock_guard lock(state_->mu);
  const auto self = std::this_thread::get_id();
  for (const auto& [id, t] : state_->running) {
    if (t.get_id() == self) return true;
  }
  return false;
}

size_t TaskGroup::Running() const {
  std::lock_guard lock(state_->mu);
  return state_->running.size();
}

}  // namespace lumect::agent
