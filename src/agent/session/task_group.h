// The threads one agent session starts (its turns, its background jobs, the timers of its
// recurring prompts). Close refuses new tasks and waits for the running ones, so once it returns
// nothing of the session runs any more.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "crash/crash.h"

namespace lumect::agent {

class TaskGroup {
 public:
  TaskGroup();
  // Closes the group.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts fn on a thread of its own under the crash guard (the handler gets a panic). Once the
  // group is closed nothing starts: false, and fn is dropped unrun.
  bool Go(std::function<void()> fn, crash::PanicHandler handler = nullptr);

  // Refuses new tasks and waits until every task has returned. Called from one of the group's own
  // tasks, it waits for all the others and leaves the caller to finish on its own.
  void Close();
  bool Closed() const;
  // Whether the calling thread is one of the group's tasks.
  bool OnTaskThread() const;
  // Tasks that have not returned yet.
  size_t Running() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace lumect::agent
