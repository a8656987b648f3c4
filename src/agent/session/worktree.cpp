#include "agent/session/worktree.h"

#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agent/events.h"
#include "agent/session/session.h"
#include "base/context.h"
#include "base/log.h"
#include "base/process.h"
#include "base/random.h"
#include "base/strings.h"
#include "git/git.h"
#include "git/worktree.h"
#include "tools/environment.h"
#include "tools/registry.h"

namespace lumect::agent {

namespace {

constexpr std::chrono::seconds kRefreshLimit{10};

// Stdout of git in folder, or the failure (a missing git, a non-zero exit).
base::Result<std::string> GitOutput(const std::string& folder, std::vector<std::string> args) {
  auto res =
      base::Output(base::Context::Background(), git::internal::gitCmd(folder, std::move(args)));
  if (!res) return base::Fail(res.error());
  if (auto st = res->Check(); !st) {
    std::string detail(base::TrimSpace(res->stdErr));
    if (detail.empty()) return base::Fail(st.error());
    return base::Fail(base::Wrap(st.error(), detail));
  }
  return std::move(res->stdOut);
}

void EmitWorkingDirChanged(Session& session, const std::string& dir) {
  session.emit(MakeEvent(EventWorkingDirChanged, EventData(std::string(dir))));
}

// The removal of a worktree whose branch holds commits: folder and registration go, the branch
// stays for merging.
void RemoveKeepingBranch(const std::string& top, const std::string& path) {
  base::Status st = base::Fail(base::Error("repository of the worktree not found"));
  if (!top.empty()) st = git::RemoveWorktreeKeepBranch(top, path);
  if (!st) base::LogWarn("failed to remove worktree dir", {{"path", path}, {"error", st.error()}});
}

// The removal of an untouched worktree together with its branch.
void RemoveWithBranch(const std::string& top, const std::string& path) {
  base::Status st = base::Fail(base::Error("repository of the worktree not found"));
  if (!top.empty()) st = git::RemoveWorktree(top, path).Result;
  if (!st) base::LogWarn("failed to clean up worktree", {{"path", path}, {"error", st.error()}});
}

}  // namespace

std::string NewWorktreeName() {
  return std::string(kWorktreeNamePrefix) + base::RandomHex(4);
}

base::Result<bool> CheckUncommittedChanges(const std::string& folder) {
  auto out = GitOutput(folder, {"status", "--porcelain"});
  if (!out) return base::Fail(base::Wrap(out.error(), "git status"));
  return !base::TrimSpace(*out).empty();
}

base::Result<bool> CheckNewCommits(const std::string& folder, const std::string& base) {
  // An empty base would make the range "..HEAD", which git reads as HEAD..HEAD: always empty.
  if (base.empty()) return base::Fail(base::Error("git log: no base branch"));
  std::vector<std::string> args;
  if (base == "HEAD") {
    // A detached original checkout names no branch to compare with: count what no other branch
    // holds, so commits that exist only on the worktree's branch are never taken for none.
    auto own = GitOutput(folder, {"rev-parse", "--abbrev-ref", "HEAD"});
    if (!own) return base::Fail(base::Wrap(own.error(), "git rev-parse"));
    std::string ownBranch(base::TrimSpace(*own));
    args = {"log", "--oneline", "HEAD", "--not"};
    if (!ownBranch.empty() && ownBranch != "HEAD") args.push_back("--exclude=" + ownBranch);
    args.push_back("--branches");
  } else {
    args = {"log", base + "..HEAD", "--oneline"};
  }
  auto out = GitOutput(folder, std::move(args));
  if (!out) return base::Fail(base::Wrap(out.error(), "git log"));
  return !base::TrimSpace(*out).empty();
}

void SetSessionWorkingDir(Session& session, const std::string& dir) {
  if (auto* local = dynamic_cast<tools::LocalEnvironment*>(session.Environment().get())) {
    local->SetWorkingDir(dir);
  }
  // A child that shared its parent's registry moves with a fork of its own.
  session.detachSharedRegistry(dir);
  if (auto registry = session.Registry()) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kRefreshLimit);
    base::Status st = registry->Refresh(ctx, dir);
    cancel();
    if (!st) {
      base::LogWarn("working directory environment reload failed",
                    {{"directory", dir}, {"error", st.error()}});
    }
  }
  session.notifyMessagesChanged();
}

base::Result<std::string> EnterWorktree(Session& session) {
  if (session.InWorktree()) {
    auto [path, branch] = session.WorktreeInfo();
    return fmt::format("Already in a worktree at {} (branch {}). Call exit_worktree first.", path,
                       branch);
  }
  auto env = session.Environment();
  std::string workDir = env ? env->WorkingDir() : std::string();
  std::string top = workDir.empty() ? std::string() : git::RepoRoot(workDir);
  if (top.empty()) return std::string("Cannot create worktree: not in a git repository.");
  std::string baseBranch = git::CurrentBranch(workDir);

  std::string name = NewWorktreeName();
  auto created = git::CreateWorktree(top, name);
  if (!created) return base::Fail(base::Wrap(created.error(), "creating worktree"));
  const std::string& path = *created;

  session.setWorktreeState(path, name, workDir);
  SetSessionWorkingDir(session, path);
  EmitWorkingDirChanged(session, path);

  return fmt::format(
      "[system] Changed directory to {} (branch {}, based on {}).\nAll shell, file, and search "
      "tools now execute from this directory automatically — do NOT prepend 'cd {} &&' to shell "
      "commands, and do NOT pass cwd= for paths inside the worktree. Just run commands as if you "
      "were already there (you are).\nCall exit_worktree when done to return to {}.",
      path, name, baseBranch, path, workDir);
}

std::string ExitWorktree(Session& session) {
  if (!session.InWorktree()) return "Not in a worktree. Nothing to exit.";
  auto [path, branch] = session.WorktreeInfo();
  std::string originalDir = session.OriginalDir();

  // Everything is decided before anything changes on disk or in the session.
  std::string top = git::RepoRoot(originalDir);
  auto dirty = CheckUncommittedChanges(path);
  auto commits = CheckNewCommits(path, git::CurrentBranch(originalDir));
  // A check git could not answer keeps everything: removal would discard work for good.
  bool keepAll = !dirty || *dirty || !commits;
  if (!dirty || (!*dirty && !commits)) {
    const base::Error& err = !dirty ? dirty.error() : commits.error();
    base::LogWarn("worktree check failed, keeping worktree", {{"path", path}, {"error", err}});
  }

  // Cleared first, so that the save triggered by the move already records the session outside.
  session.setWorktreeState({}, {}, {});
  SetSessionWorkingDir(session, originalDir);
  EmitWorkingDirChanged(session, originalDir);

  std::string note = fmt::format(
      "[system] Changed directory to {}. All shell, file, and search tools now execute from this "
      "directory automatically — do NOT prepend 'cd <dir> &&' to shell commands, and do NOT pass "
      "cwd= for paths inside this directory.",
      originalDir);

  if (keepAll) {
    return fmt::format("Exited worktree. Uncommitted changes remain at {} (branch {}).\n{}", path,
                       branch, note);
  }
  if (*commits) {
    RemoveKeepingBranch(top, path);
    return fmt::format(
        "Exited worktree. Branch {} has new commits — kept for merging.\n  Merge with: git merge "
        "{}\n{}",
        branch, branch, note);
  }
  RemoveWithBranch(top, path);
  return fmt::format("Exited worktree. No changes — cleaned up.\n{}", note);
}

std::optional<base::Result<std::string>> DispatchWorktreeTool(Session& session,
                                                              std::string_view name) {
  if (name == kEnterWorktreeTool) return EnterWorktree(session);
  if (name == kExitWorktreeTool) return ExitWorktree(session);
  return std::nullopt;
}

}  // namespace lumect::agent
