// Pipeline tasks: the record, its states, the tracker interface through which the orchestrator
// lists, claims and updates them, and LocalTracker, which keeps the queue in a YAML file that the
// user edits with any editor.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace lumect::pdash {

// Where a task stands. Six texts have a meaning; any other text is accepted and never claimed.
class TaskState {
 public:
  TaskState() = default;
  TaskState(std::string_view s) : value_(s) {}
  TaskState(const char* s) : value_(s) {}
  TaskState(std::string s) : value_(std::move(s)) {}

  const std::string& Text() const { return value_; }
  bool IsTerminal() const;
  bool IsActive() const;
  // Rank in the dashboard's list: in_progress 0, claimed 1, todo 2, done 3, failed 4,
  // cancelled 5, anything else 9.
  int Priority() const;

  friend bool operator==(const TaskState& a, const TaskState& b) = default;
  friend auto operator<=>(const TaskState& a, const TaskState& b) = default;

 private:
  std::string value_;
};

inline constexpr std::string_view kStateInProgress = "in_progress";
inline constexpr std::string_view kStateClaimed = "claimed";
inline constexpr std::string_view kStateTodo = "todo";
inline constexpr std::string_view kStateDone = "done";
inline constexpr std::string_view kStateFailed = "failed";
inline constexpr std::string_view kStateCancelled = "cancelled";

struct Task {
  std::string ID;
  std::string Title;
  std::string Body;
  TaskState State;
  std::string Assignee;
  std::string URL;
  std::vector<std::string> Labels;
  int64_t Priority = 0;
  std::map<std::string, std::string> Meta;

  bool operator==(const Task&) const = default;
};

// The JSON form: id, title, body and state always; the others only when not empty.
void to_json(base::Json& j, const Task& t);

class Tracker {
 public:
  virtual ~Tracker() = default;
  virtual base::Status ClaimTask(const base::Context& ctx, const std::string& id) = 0;
  // With no state list (nullptr), every task; with a list, the tasks in one of its states (an
  // empty list yields none). File order.
  virtual base::Result<std::vector<Task>> ListTasks(const base::Context& ctx,
                                                    const std::vector<TaskState>* states) = 0;
  virtual base::Status UpdateTask(const base::Context& ctx, const std::string& id,
                                  const TaskState& state) = 0;
};

// The tasks file: `tasks:`, a sequence of task mappings. Every call reads the file anew, so edits
// by the user are seen at the next call. A change reads, edits and replaces the file atomically
// under an advisory lock on "<path>.lock", so a crash mid-write leaves the old or the new queue
// and two processes cannot interleave their changes.
class LocalTracker final : public Tracker {
 public:
  explicit LocalTracker(std::string path) : path_(std::move(path)) {}

  base::Status ClaimTask(const base::Context& ctx, const std::string& id) override;
  base::Result<std::vector<Task>> ListTasks(const base::Context& ctx,
                                            const std::vector<TaskState>* states) override;
  base::Status UpdateTask(const base::Context& ctx, const std::string& id,
                          const TaskState& state) override;

  const std::string& Path() const { return path_; }

 private:
  base::Status SetState(const std::string& id, const TaskState& state);

  std::string path_;
  std::mutex mu_;
};

// The tasks file's text for the list, and back. Exposed for tests and tools.
base::Result<std::vector<Task>> ParseTasksFile(std::string_view text);
base::Result<std::string> MarshalTasks(const std::vector<Task>& tasks);

}  // namespace lumect::pdash
