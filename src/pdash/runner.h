// The agent runner: each task runs as an autonomous agent in a new git worktree of the
// repository, on a branch named "pdash-<id>". Every tool call is approved, the agent's progress
// becomes log lines, a run that committed pushes its branch, and the worktree goes away at the
// end unless it holds work that would be lost.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "pdash/orchestrator.h"
#include "pdash/workflow.h"

namespace lumect::pdash {

class AgentRunner final : public TaskRunner {
 public:
  AgentRunner(Config cfg, std::string repoDir)
      : cfg_(std::move(cfg)), repoDir_(std::move(repoDir)) {}

  base::Status Run(const base::Context& ctx, const Task& task, const std::string& prompt,
                   EventChannel& events) override;

 private:
  const Config cfg_;
  const std::string repoDir_;
};

// "git push -u origin <branch>" in the worktree, with GIT_DIR, GIT_WORK_TREE and GIT_INDEX_FILE
// removed from its environment; a failure reads "<output>: <error>".
base::Status pushBranch(const base::Context& ctx, const std::string& worktree,
                        const std::string& branch);

}  // namespace lumect::pdash
