// The current branch and its pull request for the footer, gathered in the background with git
// and gh: at start, after every turn, after a change of working folder, and again every minute
// while the request's checks are pending or unknown, else every 30 minutes. One refresh timer is
// pending at a time: every new result replaces it, so fetches started by turn ends do not pile up
// refresh cycles of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "tui/model/messages.h"
#include "tui/model/model.h"
#include "ui/key.h"
#include "ui/program.h"

namespace lumect::tui {

enum ciStatus : int { ciNone = 0, ciPending = 1, ciFailing = 2, ciPassing = 3 };

struct ghCheck {
  std::string status;
  std::string conclusion;
};
// Pending when any check has not completed; else failing when one failed; else passing; none
// without checks.
int summarizeChecks(const std::vector<ghCheck>& checks);

// The pull request of the branch (gh pr view, in dir, within ctx's deadline), or none.
std::shared_ptr<gitPRInfo> fetchPRInfo(const base::Context& ctx, const std::string& dir,
                                       const std::string& branch);
// The record fetchGitInfo delivers: none outside a repository.
std::shared_ptr<gitStatusInfo> gatherGitInfo(const std::string& dir);

// 60 seconds while a pull request's checks are pending or unknown, else 30 minutes.
std::chrono::nanoseconds gitRefreshDelay(const std::shared_ptr<gitStatusInfo>& info);

// The loop's side: a result replaces the record and arms the refresh timer of its generation;
// a timer of an older generation is ignored.
ui::Cmd handleGitInfo(model& m, const gitInfoMsg& msg);
ui::Cmd handleGitInfoTick(const screenState& s, const std::string& workingDir,
                          const gitInfoTickMsg& msg);

// The timer of the next git status fetch (fetchGitInfo), for the refresh generation gen; clock
// empty: the program's.
ui::Cmd gitInfoTick(const std::shared_ptr<gitStatusInfo>& info, uint64_t gen,
                    base::Clock* clock = nullptr);

// The repository root of a folder, or the folder itself when git cannot tell (at most 3 s).
std::string resolveGitDir(const std::string& dir);
// Whether path is root or lies under it (compared lexically).
bool pathWithin(const std::string& path, const std::string& root);

}  // namespace lumect::tui
