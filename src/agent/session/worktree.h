// The session's working folder and its private git worktree. A front end moves a session with
// SetSessionWorkingDir (Session::SetWorkingDir); the model moves it into a worktree of its own
// with enter_worktree and back with exit_worktree, so parallel sessions can change files without
// disturbing each other. Leaving keeps what matters (uncommitted changes, or commits on the
// branch) and cleans up the rest; when git cannot say, everything is kept.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace lumect::agent {

class Session;

inline constexpr std::string_view kWorktreeNamePrefix = "lumect-wt-";
inline constexpr std::string_view kEnterWorktreeTool = "enter_worktree";
inline constexpr std::string_view kExitWorktreeTool = "exit_worktree";

// "lumect-wt-" and 8 lower-case hexadecimal digits from the kernel's cryptographic source; the
// branch name and the last element of the worktree's path.
std::string NewWorktreeName();

// Moves the session's tool environment to dir (unchecked), refreshes the registry for it (10 s
// limit; a failure is logged and the move stands) and hands the history to OnMessagesChanged so
// the front end saves the new folder. Emits no event. Call without the session lock.
void SetSessionWorkingDir(Session& session, const std::string& dir);

// enter_worktree: the result text for the model, or the failure to create the worktree.
base::Result<std::string> EnterWorktree(Session& session);
// exit_worktree: always a result text; removal failures are only logged.
std::string ExitWorktree(Session& session);
// The two tools by name; nullopt for any other name.
std::optional<base::Result<std::string>> DispatchWorktreeTool(Session& session,
                                                              std::string_view name);

// Whether the folder has uncommitted changes; a failing `git status` is an error, not "clean".
base::Result<bool> CheckUncommittedChanges(const std::string& folder);
// Whether HEAD of the folder has commits that base lacks; a failing `git log` or an empty base
// is an error. For base "HEAD" (the original checkout is detached) the commits are those on no
// branch other than the folder's own.
base::Result<bool> CheckNewCommits(const std::string& folder, const std::string& base);

}  // namespace lumect::agent
