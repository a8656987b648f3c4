/*
 * Keeps a session's tasks in a vector behind a mutex and turns the model's tool calls into
 * operations on it. executeTaskTool reads the arguments, calls the store and puts the returned
 * copy, or the error, into the text for the model. After a successful change it reports the whole
 * list through the callback; failed calls and plain reads do not report. Nothing removes a task,
 * so lookups scan the vector and numbers stay unique for the life of the store.
 */
#include "agent/own_tools/tasks.h"

#include <fmt/format.h>

namespace lumect::agent {
namespace {

base::Error notFound(int64_t id) {
  return base::Errorf("task {} not found", id);
}

std::string taskJson(const Task& t) {
  return base::Marshal(base::ToJson(t));
}

// Update accepts free text as a status, so the open circle covers "pending" as well as words
// unknown here, such as "blocked".
std::string_view statusMark(std::string_view status) {
  if (status == "completed") return "●";
  if (status == "in_progress") return "◑";
  if (status == "stopped") return "✕";
  return "○";
}

// The "id" argument: a JSON number whose whole part is not 0.
std::optional<int64_t> taskId(const tools::Args& args) {
  auto id = tools::IntArg(args, "id");
  // A fraction is cut before this test: 2.7 means task 2, while 0.9 becomes 0 and counts as
  // missing.
  if (!id || *id == 0) return std::nullopt;
  return id;
}

}  // namespace

void to_json(base::Json& j, const Task& t) {
  j = base::Json::object();
  base::Put(j, "id", t.ID);
  base::Put(j, "description", t.Description);
  base::Put(j, "status", t.Status);
  // An empty output is left out, so a task whose output was cleared looks like one that never had
  // any.
  base::PutOmitEmpty(j, "output", t.Output);
}

base::Status from_json(const base::Json& j, Task& t) {
  base::Decoder d(j);
  d.Get("id", t.ID).Get("description", t.Description).Get("status", t.Status);
  d.Get("output", t.Output);
  return d.Finish();
}

// The number is taken and the entry appended under one lock, so numbers rise in list order,
// starting at 1. The returned copy is made before the lock is released.
Task TaskStore::Create(std::string description) {
  std::lock_guard lock(mu_);
  tasks_.push_back(Task{next_++, std::move(description), "pending", {}});
  return tasks_.back();
}

// With both texts empty the call still succeeds and returns the task as it stands.
base::Result<Task> TaskStore::Update(int64_t id, std::string_view status,
                                     std::string_view description) {
  std::lock_guard lock(mu_);
  for (auto& t : tasks_) {
    if (t.ID != id) continue;
    if (!status.empty()) t.Status = std::string(status);
    if (!description.empty()) t.Description = std::string(description);
    return t;
  }
  return std::unexpected(notFound(id));
}

base::Result<Task> TaskStore::Get(int64_t id) const {
  std::lock_guard lock(mu_);
  for (const auto& t : tasks_) {
    if (t.ID == id) return t;
  }
  return std::unexpected(notFound(id));
}

// Check and change share one lock, so of two simultaneous stops just one succeeds. An unknown id
// leaves *unchanged untouched.
base::Result<Task> TaskStore::Stop(int64_t id, Task* unchanged) {
  std::lock_guard lock(mu_);
  for (auto& t : tasks_) {
    if (t.ID != id) continue;
    if (t.Status == "completed" || t.Status == "stopped") {
      if (unchanged != nullptr) *unchanged = t;
      return std::unexpected(base::Errorf("task {} is already {}", id, t.Status));
    }
    t.Status = "stopped";
    return t;
  }
  return std::unexpected(notFound(id));
}

base::Result<Task> TaskStore::SetOutput(int64_t id, std::string output) {
  std::lock_guard lock(mu_);
  for (auto& t : tasks_) {
    if (t.ID != id) continue;
    // An empty string is stored like any other and thereby clears the output.
    t.Output = std::move(output);
    return t;
  }
  return std::unexpected(notFound(id));
}

std::vector<Task> TaskStore::List() const {
  std::lock_guard lock(mu_);
  return tasks_;
}

std::shared_ptr<TaskStore> NewTaskStore() {
  return std::make_shared<TaskStore>();
}

std::string formatTasks(const std::vector<Task>& tasks) {
  if (tasks.empty()) return "No tasks.";
  std::string out;
  for (const auto& t : tasks) {
    out += fmt::format("{} [{}] {} ({})\n", statusMark(t.Status), t.ID, t.Description, t.Status);
  }
  // Drops the newline after the last task; the early return above guarantees that there is one.
  out.pop_back();
  return out;
}

std::optional<std::string> executeTaskTool(TaskStore& store, std::string_view name,
                                           const tools::Args& args,
                                           const TasksChangedFunc& onChanged) {
  // List takes the store's mutex, which is not recursive, so this must run after the changing call
  // has returned. The list may already hold a later change from another thread.
  auto changed = [&] {
    if (onChanged) onChanged(store.List());
  };
  static constexpr std::string_view kNoId = "Error: id is required.";

  if (name == "task_create") {
    auto description = tools::StringArg(args, "description");
    if (!description || description->empty()) return "Error: description is required.";
    Task t = store.Create(std::move(*description));
    changed();
    return "Task created:\n" + taskJson(t);
  }
  if (name == "task_list") return formatTasks(store.List());

  // Foreign names are turned away before the id is looked at, so they give nullopt and not an
  // error about a missing id.
  if (name != "task_update" && name != "task_get" && name != "task_stop" && name != "task_output") {
    return std::nullopt;
  }
  auto id = taskId(args);
  if (!id) return std::string(kNoId);

  if (name == "task_update") {
    // An absent status, or one that is not a string, becomes an empty text, which Update takes as
    // "keep". Such a call still counts as a change and is reported.
    auto t = store.Update(*id, tools::StringArg(args, "status").value_or(""),
                          tools::StringArg(args, "description").value_or(""));
    if (!t) return "Error: " + t.error().Text();
    changed();
    return "Task updated:\n" + taskJson(*t);
  }
  if (name == "task_get") {
    auto t = store.Get(*id);
    if (!t) return "Error: " + t.error().Text();
    return taskJson(*t);
  }
  if (name == "task_stop") {
    auto t = store.Stop(*id);
    if (!t) return "Error: " + t.error().Text();
    changed();
    return "Task stopped:\n" + taskJson(*t);
  }
  // task_output: writes when "output" is given, reads otherwise.
  if (auto it = args.find("output"); it != args.end()) {
    // The presence of the key selects writing, not its content: an empty string clears the output,
    // and a number is an error rather than a read.
    if (!it->second.is_string()) return "Error: output must be a string.";
    auto t = store.SetOutput(*id, it->second.get<std::string>());
    if (!t) return "Error: " + t.error().Text();
    changed();
    return "Task output saved:\n" + taskJson(*t);
  }
  auto t = store.Get(*id);
  if (!t) return "Error: " + t.error().Text();
  if (t->Output.empty()) return fmt::format("Task {} has no output recorded.", t->ID);
  return fmt::format("Task {} output:\n{}", t->ID, t->Output);
}

}  // namespace lumect::agent
