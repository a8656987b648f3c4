// Teams: a named batch of independent tasks that the model starts with one call. Every task runs
// at once as a sub-agent under the process-wide gate; the model follows the batch with
// team_status and collects the results with team_result. Members are not in the children table
// (they cannot be messaged or listed), but their session stops them with its children.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/session/extensions.h"
#include "base/timefmt.h"

namespace lumect::agent {

// "created", "running", "completed", "failed".
using TeamStatus = std::string;
using TeamTaskStatus = std::string;

struct TeamTask {
  std::string ID;  // "<team id>-task-<position from 1>"
  std::string Description;
  std::string Prompt;
  TeamTaskStatus Status;
  std::string Result;
  std::string Error;
};

struct Team {
  std::string ID;  // "team-<n>"
  std::string Name;
  std::vector<TeamTask> Tasks;
  TeamStatus Status;
  base::Time CreatedAt;

  // The status report of team_status.
  std::string Summary() const;
};

// Every operation hands out copies, so no caller shares a team with the registry.
class TeamRegistry {
 public:
  Team Create(const std::string& name, std::vector<TeamTask> tasks, base::Time now);
  std::optional<Team> Get(const std::string& id) const;
  void SetTeamStatus(const std::string& id, const TeamStatus& status);
  // Sets the first task of that id, then settles the team's status. The flag is true only for
  // the call that moved the team into "completed" or "failed".
  std::pair<std::optional<Team>, bool> UpdateTask(const std::string& teamID,
                                                  const std::string& taskID,
                                                  const TeamTaskStatus& status,
                                                  const std::string& result,
                                                  const std::string& error);
  std::vector<Team> All() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Team> teams_;
  int nextN_ = 0;
};

// The team_result text.
std::string formatTeamResult(const Team& team);

class TeamLayer : public AgentToolHook {
 public:
  std::optional<base::Result<tools::ResultPtr>> DispatchAgentTool(Session& session,
                                                                  const base::Context& ctx,
                                                                  const ToolCall& call) override;
};

}  // namespace lumect::agent
