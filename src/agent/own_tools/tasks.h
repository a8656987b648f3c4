// The model's checklist of its current work: an in-memory task store per session and the six
// task tools on it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/records.h"
#include "base/error.h"
#include "base/json.h"
#include "tools/tool.h"

namespace lumect::agent {

// Thread-safe; every operation returns a copy, so callers never share entries with the store.
class TaskStore {
 public:
  TaskStore() = default;

  Task Create(std::string description);
  // A non-empty status or description replaces the stored one.
  base::Result<Task> Update(int64_t id, std::string_view status, std::string_view description);
  base::Result<Task> Get(int64_t id) const;
  // Fails with "task %d is already %s" for a completed or stopped task; the task is then in
  // *unchanged when given.
  base::Result<Task> Stop(int64_t id, Task* unchanged = nullptr);
  base::Result<Task> SetOutput(int64_t id, std::string output);
  std::vector<Task> List() const;

 private:
  mutable std::mutex mu_;
  std::vector<Task> tasks_;
  int64_t next_ = 1;
};

std::shared_ptr<TaskStore> NewTaskStore();

// Called with a copy of the whole list after a tool changed it (outside the store's lock).
using TasksChangedFunc = std::function<void(const std::vector<Task>&)>;

// Runs one of task_create, task_update, task_list, task_get, task_stop and task_output and returns
// the text the model receives; nullopt when the name is not one of them.
std::optional<std::string> executeTaskTool(TaskStore& store, std::string_view name,
                                           const tools::Args& args,
                                           const TasksChangedFunc& onChanged);

// "No tasks." or one line per task: status mark, number, description and status.
std::string formatTasks(const std::vector<Task>& tasks);

}  // namespace lumect::agent
