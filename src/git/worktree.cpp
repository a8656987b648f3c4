#include "git/worktree.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "base/file.h"
#include "base/path.h"
#include "git/internal.h"

namespace lumect::git {

using internal::Capture;
using internal::RunGit;
using internal::TrimSpace;

void to_json(base::Json& j, const WorktreeInfo& w) {
  j = base::Json::object();
  base::Put(j, "path", w.Path);
  base::Put(j, "branch", w.Branch);
}

base::Status from_json(const base::Json& j, WorktreeInfo& w) {
  base::Decoder d(j);
  d.Get("path", w.Path).Get("branch", w.Branch);
  return d.Finish();
}

namespace {

std::string TempDir() {
  const char* t = std::getenv("TMPDIR");
  if (t != nullptr && *t != '\0') return t;
  return "/tmp";
}

// The path with every symbolic link resolved, or nothing when it cannot be resolved.
std::optional<std::string> Resolve(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

bool SamePath(const std::string& a, const std::string& b) {
  if (a == b) return true;
  auto ra = Resolve(a);
  auto rb = Resolve(b);
  return ra && rb && *ra == *rb;
}

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The linked worktree of the repository that git reports at path (exactly, or after resolving
// symbolic links), or nothing. The main worktree never counts, and neither does a folder inside
// a worktree: only what git itself lists may be removed, so a stale or hand-made path can never
// take uncommitted work with it.
base::Result<WorktreeInfo> FindLinkedWorktree(const std::string& repoDir, const std::string& path) {
  auto list = ListWorktrees(repoDir);
  if (!list) return base::Fail(list.error());
  for (size_t i = 1; i < list->size(); ++i) {
    if (SamePath((*list)[i].Path, path)) return (*list)[i];
  }
  return base::Fail(base::Error(fmt::format("{} is not a linked worktree of {}", path, repoDir),
                                base::ErrorKind::NotFound));
}

// The fallback after git refused to remove a listed worktree: drop stale registrations and the
// folder, unless it holds a repository of its own (a .git folder, not a linked worktree's .git
// file).
void CleanUpAfterFailedRemove(const std::string& repoDir, const std::string& registered) {
  RunGit(repoDir, {"worktree", "prune"}, Capture::Combined);
  auto resolved = Resolve(registered);
  if (!resolved || IsDir(base::Join(*resolved, ".git"))) return;
  std::error_code ec;
  std::filesystem::remove_all(*resolved, ec);  // best effort, as the prune
}

base::Status RemoveRegistered(const std::string& repoDir, const std::string& path) {
  auto linked = FindLinkedWorktree(repoDir, path);
  if (!linked) return base::Fail(base::Wrap(linked.error(), "git worktree remove"));
  auto r = RunGit(repoDir, {"worktree", "remove", linked->Path, "--force"}, Capture::Combined);
  if (!r.err) return base::Ok();
  CleanUpAfterFailedRemove(repoDir, linked->Path);
  return base::Fail(base::Wrapf(*r.err, "git worktree remove: {}", TrimSpace(r.output)));
}

}  // namespace

std::string SessionWorktreePath(const std::string& branch) {
  return base::Join(TempDir(), "lumect-wt-" + branch);
}

std::string RepoWorktreesDir(const std::string& repoDir) {
  return base::Join(repoDir, ".claude", "worktrees");
}

base::Result<std::string> CreateWorktree(const std::string& repoDir, const std::string& name) {
  std::string dir = RepoWorktreesDir(repoDir);
  if (auto st = base::MkdirAll(dir, 0755); !st) {
    return base::Fail(base::Wrap(st.error(), "creating worktree dir"));
  }
  std::string path = base::Join(dir, name);
  auto r = RunGit(repoDir, {"worktree", "add", path, "-b", name}, Capture::Combined);
  if (r.err) return base::Fail(base::Wrapf(*r.err, "git worktree add: {}", TrimSpace(r.output)));
  return path;
}

base::Result<std::string> CreateSessionWorktree(const std::string& repoDir,
                                                const std::string& branch) {
  std::string path = SessionWorktreePath(branch);
  auto r = RunGit(repoDir, {"worktree", "add", path, "-b", branch}, Capture::Combined);
  if (r.err) return base::Fail(base::Wrapf(*r.err, "git worktree add: {}", TrimSpace(r.output)));
  return path;
}

base::Result<std::string> CreateSessionWorktreeOnBranch(const std::string& repoDir,
                                                        const std::string& branch) {
  // A folder deleted by hand leaves a registration that would block the branch.
  RunGit(repoDir, {"worktree", "prune"}, Capture::Combined);
  std::string path = SessionWorktreePath(branch);
  auto r = RunGit(repoDir, {"worktree", "add", path, branch}, Capture::Combined);
  if (r.err) {
    return base::Fail(
        base::Wrapf(*r.err, "git worktree add (existing branch): {}", TrimSpace(r.output)));
  }
  return path;
}

base::Result<std::vector<WorktreeInfo>> ListWorktrees(const std::string& repoDir) {
  auto r = RunGit(repoDir, {"worktree", "list", "--porcelain"}, Capture::Stdout);
  if (r.err) return base::Fail(base::Wrap(*r.err, "git worktree list"));
  std::vector<WorktreeInfo> out;
  WorktreeInfo cur;
  std::string_view text = r.output;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.starts_with("worktree ")) {
      if (!cur.Path.empty()) out.push_back(std::move(cur));
      cur = WorktreeInfo{.Path = std::string(line.substr(9))};
    } else if (line.starts_with("branch ")) {
      std::string_view b = line.substr(7);
      if (b.starts_with("refs/heads/")) b.remove_prefix(11);
      cur.Branch = std::string(b);
    }
  }
  if (!cur.Path.empty()) out.push_back(std::move(cur));
  return out;
}

namespace internal {

std::string worktreeBranch(const std::string& repoDir, const std::string& worktreePath) {
  auto list = ListWorktrees(repoDir);
  if (!list) return {};
  for (const auto& w : *list) {
    if (SamePath(w.Path, worktreePath)) return w.Branch;
  }
  return {};
}

}  // namespace internal

WorktreeRemoval RemoveWorktree(const std::string& repoDir, const std::string& worktreePath) {
  WorktreeRemoval out;
  auto st = RunGit(worktreePath, {"status", "--porcelain"}, Capture::Stdout);
  out.HadUncommittedChanges = !TrimSpace(st.output).empty();
  // Looked up first: once the worktree is gone git no longer knows which branch it had.
  std::string branch = internal::worktreeBranch(repoDir, worktreePath);
  out.Result = RemoveRegistered(repoDir, worktreePath);
  if (out.Result && !branch.empty()) {
    RunGit(repoDir, {"branch", "-D", branch}, Capture::Combined);
  }
  return out;
}

base::Status RemoveWorktreeKeepBranch(const std::string& repoDir, const std::string& worktreePath) {
  return RemoveRegistered(repoDir, worktreePath);
}

}  // namespace lumect::git
