// The agent's task list: the latest list for the checklist, where in the transcript each task
// first appeared, and the stretch of items each task covers while it is in progress, by which
// the renderer attributes items to tasks.
#include <map>
#include <string>
#include <vector>

#include "agent/events.h"
#include "agent/tasks.h"
#include "tui/model/model.h"

namespace lumect::tui {

ui::Cmd model::handleTasksChanged(const agent::Event& e) {
  const auto* tasks = e.As<std::vector<agent::Task>>();
  if (!tasks) return {};
  detectTaskTransitions(activeTasks, *tasks);
  activeTasks = *tasks;
  return {};
}

void model::detectTaskTransitions(const std::vector<agent::Task>& before,
                                  const std::vector<agent::Task>& after) {
  std::map<int64_t, std::string> old;
  for (const auto& t : before) old[t.ID] = t.Status;
  for (const auto& t : after) {
    const int n = static_cast<int>(items.size());
    auto was = old.find(t.ID);
    const bool wasInProgress = was != old.end() && was->second == "in_progress";
    if (was == old.end()) taskCreatedAt[t.ID] = n;
    if (t.Status == "in_progress" && !wasInProgress) {
      inProgressTaskID = t.ID;
      taskItemRanges[t.ID] = {n, 0};
    } else if (wasInProgress && (t.Status == "completed" || t.Status == "pending")) {
      if (auto r = taskItemRanges.find(t.ID); r != taskItemRanges.end()) {
        // An end of 0 reads as still open: a stretch closed on an empty transcript holds no
        // item, so it goes rather than claiming every item that follows.
        if (n == 0) {
          taskItemRanges.erase(r);
        } else {
          r->second.second = n;
        }
      }
      if (inProgressTaskID == t.ID) inProgressTaskID = 0;
    }
  }
}

}  // namespace lumect::tui
