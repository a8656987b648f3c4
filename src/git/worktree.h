// Git worktrees for sessions, sub-agents and pipeline tasks: creation, listing and removal.
//
// Repository worktrees lie in <repository>/.claude/worktrees/<name>; session worktrees in the
// temporary folder ($TMPDIR, else /tmp) as "lumect-wt-<branch>".
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace lumect::git {

struct WorktreeInfo {
  std::string Path;
  std::string Branch;  // short name without "refs/heads/"; empty for a detached worktree

  bool operator==(const WorktreeInfo&) const = default;
};
void to_json(base::Json& j, const WorktreeInfo& w);
base::Status from_json(const base::Json& j, WorktreeInfo& w);

// The folder of a session worktree for the branch: "lumect-wt-<branch>" in $TMPDIR or /tmp.
std::string SessionWorktreePath(const std::string& branch);
// The folder holding the repository worktrees: <repository>/.claude/worktrees.
std::string RepoWorktreesDir(const std::string& repoDir);

// A new branch named name, checked out in <repository>/.claude/worktrees/<name>.
base::Result<std::string> CreateWorktree(const std::string& repoDir, const std::string& name);
// A new branch checked out in the session worktree folder of the branch.
base::Result<std::string> CreateSessionWorktree(const std::string& repoDir,
                                                const std::string& branch);
// An existing branch checked out in the session worktree folder of the branch.
base::Result<std::string> CreateSessionWorktreeOnBranch(const std::string& repoDir,
                                                        const std::string& branch);
// In git's order, the main worktree first.
base::Result<std::vector<WorktreeInfo>> ListWorktrees(const std::string& repoDir);

struct WorktreeRemoval {
  // Whether the worktree had uncommitted changes (they are discarded); set even on failure.
  bool HadUncommittedChanges = false;
  base::Status Result;
};

// Removes the worktree (discarding its changes) and force-deletes its branch.
//
// Only a folder that `git worktree list` of the repository reports as a linked worktree (the
// path itself, or a symbolic link to it) is removed. Anything else (the main worktree, a folder
// inside a worktree, a folder under the worktree roots that git does not know) is an error and
// nothing is touched. When git refuses to remove a listed worktree, the registration is pruned
// and its folder deleted unless it holds a repository of its own; the branch is kept then.
WorktreeRemoval RemoveWorktree(const std::string& repoDir, const std::string& worktreePath);
// As RemoveWorktree, but the branch always stays.
base::Status RemoveWorktreeKeepBranch(const std::string& repoDir, const std::string& worktreePath);

namespace internal {
// The branch of the listed worktree at path (exactly, or after resolving symbolic links when
// both paths resolve), or empty.
std::string worktreeBranch(const std::string& repoDir, const std::string& worktreePath);
}  // namespace internal

}  // namespace lumect::git
