// Short questions to the `git` program about a repository, and the git summary of the system
// prompt. Every query runs `git` as a child with a clean git environment (no GIT_DIR,
// GIT_WORK_TREE, GIT_INDEX_FILE or GIT_QUARANTINE_PATH), so it answers for the folder it is given
// even when this process was itself started by a git hook. No query reports an error: a missing
// `git`, a folder outside any repository or a failing command gives an empty text or false.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/process.h"

namespace lumect::git {

// The git context of a folder, formatted into the system prompt and never stored.
struct Context {
  std::string Branch;
  std::string DefaultBranch;
  std::string Status;
  std::string RecentCommits;  // one commit per line
  std::string DiffStat;

  // "# Git\n" and one line per non-empty field, then the recent commits indented by two spaces.
  std::string Format() const;

  bool operator==(const Context&) const = default;
};

// The repository's top-level folder, or empty outside a repository.
std::string RepoRoot(const std::string& folder);
// The checked-out branch ("HEAD" when detached), or empty.
std::string CurrentBranch(const std::string& folder);
bool BranchExists(const std::string& folder, const std::string& name);
bool HasUncommittedChanges(const std::string& folder);
// Whether the checked-out branch has commits that base lacks.
bool HasNewCommits(const std::string& folder, const std::string& base);
// The same two questions for a caller that must not act on a failed one: nullopt when git could
// not answer (no repository, a broken index, a missing base).
std::optional<bool> UncommittedChanges(const std::string& folder);
std::optional<bool> NewCommits(const std::string& folder, const std::string& base);
// "main", "master" or empty.
std::string DefaultBranch(const std::string& folder);
// "clean", or the counts "N modified", "N added", "N untracked" joined by ", "; empty on failure.
std::string StatusSummary(const std::string& folder);
std::string RecentCommits(const std::string& folder, int count);
std::string DiffStatSummary(const std::string& folder);
// Nothing when the folder is not in a repository.
std::optional<Context> CollectContext(const std::string& folder);
// Starts CollectContext(folder) on a thread of its own; the next CollectContext of that folder
// within a few seconds takes its answer instead of asking git again. For the start of a run, so
// that the system prompt's git queries run beside the rest of the start-up. A second call for the
// same folder while the first answer is fresh does nothing.
void PrefetchContext(const std::string& folder);

namespace internal {
// The prepared `git` child: the arguments, the folder, the cleaned environment, empty stdin.
base::Command gitCmd(const std::string& folder, std::vector<std::string> args);
}  // namespace internal

}  // namespace lumect::git
