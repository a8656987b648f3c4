/*
 * Defines what the task states mean and converts the queue between YAML text and Task records, on
 * which LocalTracker's operations are built. Listing loads the file and filters the result;
 * claiming and updating both end in SetState, which loads every task, changes one state and writes
 * the whole list back. Because the file is regenerated from the records, whatever ParseTasksFile
 * does not read into a Task, such as comments and unknown keys, is lost at the first change.
 */
#include "pdash/task.h"

#include "base/file.h"
#include "base/file_lock.h"
#include "base/quote.h"
#include "base/yaml.h"

namespace lumect::pdash {

bool TaskState::IsTerminal() const {
  return value_ == kStateDone || value_ == kStateFailed || value_ == kStateCancelled;
}

bool TaskState::IsActive() const {
  return value_ == kStateInProgress || value_ == kStateClaimed;
}

int TaskState::Priority() const {
  static constexpr std::string_view kOrder[] = {kStateInProgress, kStateClaimed, kStateTodo,
                                                kStateDone,       kStateFailed,  kStateCancelled};
  for (int i = 0; i < 6; ++i)
    if (value_ == kOrder[i]) return i;
  return 9;
}

void to_json(base::Json& j, const Task& t) {
  j = base::Json::object();
  j["id"] = t.ID;
  j["title"] = t.Title;
  j["body"] = t.Body;
  j["state"] = t.State.Text();
  if (!t.Assignee.empty()) j["assignee"] = t.Assignee;
  if (!t.URL.empty()) j["url"] = t.URL;
  if (!t.Labels.empty()) j["labels"] = t.Labels;
  // Only 0 counts as unset; a negative priority is written.
  if (t.Priority != 0) j["priority"] = t.Priority;
  if (!t.Meta.empty()) j["meta"] = t.Meta;
}

// An empty document and a missing or null "tasks" key give an empty list, not an error. Type
// errors are recorded in the reader and surface at the next top.Finish(), which ends the parse.
base::Result<std::vector<Task>> ParseTasksFile(std::string_view text) {
  LUMECT_TRY_ASSIGN(YAML::Node doc, base::yaml::Load(text));
  std::vector<Task> tasks;
  if (!doc.IsDefined() || doc.IsNull()) return tasks;
  if (!doc.IsMap()) return base::Failf("the document is not a mapping with the key tasks");
  base::yaml::Reader top(doc);
  YAML::Node list = top.Find("tasks");
  if (!list.IsDefined() || list.IsNull()) return tasks;
  if (!list.IsSequence()) {
    top.Fail(list, "tasks", "a list");
    LUMECT_TRY(top.Finish());
  }
  size_t index = 0;
  for (const auto& entry : list) {
    Task t;
    // A null entry, a lone "-", keeps its place as a default Task with an empty id.
    if (!entry.IsNull()) {
      if (!entry.IsMap()) {
        top.Fail(entry, fmt::format("tasks[{}]", index), "a mapping");
        LUMECT_TRY(top.Finish());
      }
      // The prefix puts the entry's position into messages, as in "tasks[0].priority".
      base::yaml::Reader r = top.Nested(entry, fmt::format("tasks[{}].", index));
      r.Text("id", t.ID);
      r.Text("title", t.Title);
      r.Text("body", t.Body);
      std::string state;
      r.Text("state", state);
      t.State = TaskState(std::move(state));
      r.Text("assignee", t.Assignee);
      r.Text("url", t.URL);
      r.List("labels", t.Labels);
      r.Number("priority", t.Priority, "an integer");
      r.StringMap("meta", t.Meta);
    }
    // Checked once per entry, so the first entry with a bad value stops the parse and no partial
    // list is returned.
    LUMECT_TRY(top.Finish());
    tasks.push_back(std::move(t));
    ++index;
  }
  return tasks;
}

// Writes every key in a fixed order, even when its value is empty, so the user finds all the
// fields there to fill in.
base::Result<std::string> MarshalTasks(const std::vector<Task>& tasks) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  base::yaml::EmitKey(out, "tasks");
  out << YAML::BeginSeq;
  for (const auto& t : tasks) {
    out << YAML::BeginMap;
    base::yaml::Emit(out, "id", t.ID);
    base::yaml::Emit(out, "title", t.Title);
    base::yaml::Emit(out, "body", t.Body);
    base::yaml::Emit(out, "state", t.State.Text());
    base::yaml::Emit(out, "assignee", t.Assignee);
    base::yaml::Emit(out, "url", t.URL);
    // Empty collections in flow form ("labels: []"), as a person would write them.
    if (t.Labels.empty()) {
      base::yaml::EmitKey(out, "labels");
      out << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
    } else {
      base::yaml::Emit(out, "labels", t.Labels);
    }
    base::yaml::Emit(out, "priority", t.Priority);
    if (t.Meta.empty()) {
      base::yaml::EmitKey(out, "meta");
      out << YAML::Flow << YAML::BeginMap << YAML::EndMap;
    } else {
      base::yaml::Emit(out, "meta", t.Meta);
    }
    out << YAML::EndMap;
  }
  out << YAML::EndSeq;
  out << YAML::EndMap;
  // The emitter remembers an error instead of throwing, so one check after the last write covers
  // the whole document.
  if (!out.good()) return base::Failf("{}", out.GetLastError());
  std::string text = out.c_str();
  text += '\n';
  return text;
}

namespace {

// A file that cannot be read is an error here, while an empty one is an empty queue.
base::Result<std::vector<Task>> LoadTasks(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return base::Fail(base::Wrap(std::move(text).error(), "reading tasks file"));
  auto tasks = ParseTasksFile(*text);
  if (!tasks) return base::Fail(base::Wrap(std::move(tasks).error(), "parsing tasks file"));
  return tasks;
}

}  // namespace

base::Result<std::vector<Task>> LocalTracker::ListTasks(const base::Context& /*ctx*/,
                                                        const std::vector<TaskState>* states) {
  // No file lock is taken for reading: a writer replaces the file atomically, so a reader gets the
  // old or the new text whole.
  std::lock_guard lk(mu_);
  LUMECT_TRY_ASSIGN(auto tasks, LoadTasks(path_));
  if (!states) return tasks;
  std::vector<Task> out;
  for (auto& t : tasks)
    if (std::find(states->begin(), states->end(), t.State) != states->end())
      out.push_back(std::move(t));
  return out;
}

// The previous state is not checked, so a finished or already claimed task becomes claimed again
// without an error.
base::Status LocalTracker::ClaimTask(const base::Context& /*ctx*/, const std::string& id) {
  return SetState(id, TaskState(kStateClaimed));
}

base::Status LocalTracker::UpdateTask(const base::Context& /*ctx*/, const std::string& id,
                                      const TaskState& state) {
  return SetState(id, state);
}

base::Status LocalTracker::SetState(const std::string& id, const TaskState& state) {
  std::lock_guard lk(mu_);
  // The lock also keeps out another process between this read and the write below.
  auto lock = base::FileLock::Acquire(path_ + ".lock");
  if (!lock) return base::Fail(base::Wrap(std::move(lock).error(), "writing tasks file"));
  // Must come after both locks: a list loaded earlier could miss another writer's change, and
  // writing it back would undo that change.
  LUMECT_TRY_ASSIGN(auto tasks, LoadTasks(path_));
  // Takes the first match, so later tasks with the same id keep their state. An unknown id returns
  // before anything is written.
  auto it = std::find_if(tasks.begin(), tasks.end(), [&](const Task& t) { return t.ID == id; });
  if (it == tasks.end()) return base::Failf("task {} not found", base::Quote(id));
  it->State = state;
  auto text = MarshalTasks(tasks);
  if (!text) return base::Fail(base::Wrap(std::move(text).error(), "marshaling tasks"));
  auto st = base::WriteFileAtomic(path_, *text);
  if (!st) return base::Fail(base::Wrap(std::move(st).error(), "writing tasks file"));
  return base::Ok();
}

}  // namespace lumect::pdash
