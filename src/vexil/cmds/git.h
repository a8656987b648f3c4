// git: compactors that turn git's output into short summaries (pure functions), and the runners
// behind `lumect save-tokens git ...` that run git, print the condensed result and record it.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vexil::git {

// ---- compactors (git_compact.cpp) ----

// A unified diff as file names, hunk headers and at most 100 change lines per hunk, with each
// file's added and removed counts; stops after maxLines output entries.
std::string CompactDiff(std::string_view diff, size_t maxLines);
// git log output (the runner's record format, or the user's own layout when userFormat) as one
// line per commit with up to three body lines. limit caps the entries unless userLimit.
std::string filterLogOutput(std::string_view output, size_t limit, bool userLimit, bool userFormat);
// `git status --porcelain -b` as staged, modified and untracked lists, capped by the engine's
// limits.
std::string formatStatusOutput(std::string_view porcelain);
// Long-format `git status` without the hint lines; "ok" when nothing is left.
std::string filterStatusWithArgs(std::string_view output);
// `git branch -a` as the current branch, the local ones and the remote-only ones of origin.
std::string filterBranchOutput(std::string_view output);
// `git stash list` without the "WIP on <branch>" part.
std::string filterStashList(std::string_view output);
// `git worktree list` with the home folder shown as "~"; home empty: looked up.
std::string filterWorktreeList(std::string_view output, std::string_view home = {});

// ---- runners (git_run.cpp) ----

enum class GitCommand {
  Diff = 0,
  Log = 1,
  Status = 2,
  Show = 3,
  Add = 4,
  Commit = 5,
  Push = 6,
  Pull = 7,
  Branch = 8,
  Fetch = 9,
  Stash = 10,
  Worktree = 11,
};

// Where a runner prints; the process's own streams in the program.
struct Streams {
  std::ostream& out;
  std::ostream& err;
};

// Runs one handled subcommand: args are the user's words after it, globals git's options before
// it; stashSub reaches only the stash runner. An unknown value gives 1 and an error.
lumect::base::Result<int> Run(GitCommand cmd, const std::vector<std::string>& args,
                              const std::vector<std::string>& globals,
                              const std::optional<std::string>& stashSub, const Streams& io);
// git with the globals and args, attached to the terminal; records that it ran.
int RunPassthrough(const std::vector<std::string>& args, const std::vector<std::string>& globals);

}  // namespace vexil::git

namespace vexil::git {

// ---- output of git commands that already ran (the shell tool's hook; git_compact.cpp) ----

// A diff as CompactDiff with the runner's cap; text without a "diff --git" line is left alone.
std::string CompactDiffText(std::string_view output);
// `git show`: the commit's header lines, then its patch compacted.
std::string CompactShowText(std::string_view output);
// `git log` in git's own default layout as one line per commit with up to three body lines, at
// most 50 commits unless userLimit; a layout the user chose is cut line by line.
std::string CompactLogText(std::string_view output, bool userLimit, bool userFormat);
// What the user asked of `git log` (arguments after "log"): their own layout (--oneline,
// --pretty, --format) and their own commit limit (-N, -n, --max-count).
struct LogChoices {
  bool userFormat = false;
  bool userLimit = false;
};
LogChoices ScanLogArgs(const std::vector<std::string>& args);
// `git status` in any form: the short form as it is, the long form without its hints.
std::string CompactStatusText(std::string_view output);
// Whether `git branch` with these arguments (after "branch") lists branches.
bool BranchArgsList(const std::vector<std::string>& args);

}  // namespace vexil::git
