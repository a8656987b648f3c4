// Isolation of a full-screen session: its own git worktree (--worktree) or its own sandbox folder
// (--sandbox), set up before the session is first saved and settled when the session ends, and
// the `sandbox` subcommand. Every notice goes to standard error.
#pragma once

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "cmd/lumect/root_command.h"
#include "config/config.h"
#include "sandbox/sandbox.h"
#include "session/session.h"

namespace lumect::cli {

inline constexpr std::string_view kDefaultBaseBranch = "main";

// The worktree to work in: a new one on the branch (empty: "lumect-session-<id>"), or the stored
// one of a resumed session. nullopt: start fresh in the working folder.
base::Result<std::optional<session::WorktreeRef>> setupSessionWorktree(const session::Session& s,
                                                                       const std::string& workDir,
                                                                       const std::string& branch,
                                                                       std::FILE* notices = stderr);
base::Result<std::optional<session::WorktreeRef>> resumeSessionWorktree(
    const session::Session& s, const std::string& workDir, std::FILE* notices = stderr);
// Keeps the worktree when it holds uncommitted work, keeps only its branch when the branch holds
// commits the base lacks, else removes both. When a check cannot answer, both are kept.
void cleanupSessionWorktree(const session::Session& s, std::FILE* notices = stderr);

base::Status validateSandboxFlags(bool sandbox, const std::string& worktree,
                                  const std::string& sandboxMemory,
                                  const std::optional<session::SandboxRef>& ref);
base::Result<std::vector<std::string>> sandboxReadOnlyPaths(const config::SandboxConfig& cfg,
                                                            std::FILE* notices = stderr);
base::Result<std::map<std::string, std::string>> sandboxEnvironment(
    const config::SandboxConfig& cfg);
base::Result<sandbox::Sandbox> setupSessionSandbox(const session::Session& s,
                                                   const config::SandboxConfig& cfg,
                                                   std::FILE* notices = stderr);
// "<original folder>/sandbox-<last element of the root>".
std::string exportDest(const sandbox::Sandbox& sb, const std::string& originalDir);
// Asks what to do with the sandbox's files; true when they are gone from the sandbox.
bool promptSandboxExit(const sandbox::Sandbox& sb, const std::string& originalDir,
                       std::FILE* in = stdin, std::FILE* notices = stderr);

// What a full-screen session was given to work in.
struct Isolation {
  std::string AgentDir;  // the worktree, the sandbox root, or the working folder
  std::optional<sandbox::Sandbox> Sandbox;
};
// Before the first save: the worktree or sandbox of --worktree, --sandbox and --sandbox-memory, or
// of a resumed session. Changes the session's references and original folder; with a worktree the
// git variables of the environment are removed.
base::Result<Isolation> prepareIsolation(const ParsedCommand& cmd, session::Session& s,
                                         const config::SandboxConfig& cfg,
                                         const std::string& workDir, std::FILE* notices = stderr);
// After the full-screen interface has ended (without a request to resume another session): the
// worktree clean-up, the sandbox question (a sandbox whose files are gone is dropped from the
// record, which is saved again), then the resume command and its shell-history line when the
// session holds a user message. finalDir: where the interface ended up (empty with a sandbox).
void settleIsolation(const ParsedCommand& cmd, session::Session& s, const Isolation& iso,
                     const std::string& finalDir, std::FILE* in = stdin,
                     std::FILE* notices = stderr);

CommandSpec sandboxCmd();

}  // namespace lumect::cli
