/*
 * Gives a session its own place to work and settles that place when the session ends.
 * prepareIsolation checks the flags, creates or resumes a git worktree or a sandbox, and writes
 * the outcome into the session record, from which a later resume starts. settleIsolation reads the
 * same record to clean up the worktree, asks about the sandbox's files and prints the resume
 * command. Failures during preparation are returned as errors, while trouble during settling
 * becomes a notice and leaves the work in place.
 */
#include "cmd/lumect/isolation.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "cmd/lumect/command.h"
#include "cmd/lumect/shell_integration.h"
#include "config/paths.h"
#include "git/git.h"
#include "git/worktree.h"
#include "tui/screen/stdin_capture.h"

namespace lumect::cli {
namespace {

void notice(std::FILE* f, std::string_view text) {
  WriteText(f, text);
}

// An empty HOME counts as unset; joining with it would turn "~/src" into a path that does not lie
// in a home folder.
std::optional<std::string> homeDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  return std::string(home);
}

// "~" and "~/rest" become the home folder (joined with the rest).
base::Result<std::string> expandHome(const std::string& value, bool* expanded) {
  *expanded = value == "~" || value.starts_with("~/");
  if (!*expanded) return value;
  auto home = homeDir();
  if (!home) return base::Failf("$HOME is not defined");
  // substr(2) drops the "~/": with the home "/home/u", "~/src" becomes "/home/u/src". A value such
  // as "~bob/x" does not match the test above and comes back unchanged.
  return value == "~" ? *home : base::Join(*home, value.substr(2));
}

// Accepts ASCII letters, digits and underscores, with no digit in front: "_a1" passes, "1ABC" and
// "A-B" do not. The casts to unsigned char are needed because isalpha and isalnum are undefined
// for negative values, which a plain char can hold. The limit of 128 also covers the first
// character again, so a locale that counts other bytes as letters cannot let them in.
bool validEnvName(std::string_view name) {
  if (name.empty()) return false;
  auto first = static_cast<unsigned char>(name.front());
  if (!std::isalpha(first) && first != '_') return false;
  return std::all_of(name.begin(), name.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c < 128 && (std::isalnum(c) || c == '_');
  });
}

// Whether the folder can be listed and holds something; nullopt when it cannot be listed.
std::optional<bool> holdsEntries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  bool any = false;
  // readdir returns null both at the end and on an error. Only errno tells them apart, so it must
  // be zero before the loop.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      any = true;
      break;
    }
  }
  // Read before closedir, which may set errno itself.
  const bool failed = errno != 0;
  ::closedir(d);
  // An entry already found is a sure answer, whatever errno holds; without one, an error leaves
  // the question open.
  if (failed && !any) return std::nullopt;
  return any;
}

}  // namespace

base::Result<std::optional<session::WorktreeRef>> setupSessionWorktree(
    const session::Session& s, const std::string& workDir, const std::string& branchName,
    std::FILE* notices) {
  // A stored worktree wins over the requested branch name, so branchName matters only for a
  // session that has none yet.
  if (s.Worktree) return resumeSessionWorktree(s, workDir, notices);
  const std::string root = git::RepoRoot(workDir);
  if (root.empty()) return base::Failf("not in a git repository \u2014 cannot create worktree");
  // Recorded along with the worktree because the clean-up later compares the session's branch with
  // it to find new commits.
  const std::string base = git::CurrentBranch(workDir);
  const std::string branch = branchName.empty() ? "lumect-session-" + s.ID : branchName;
  auto path = git::CreateSessionWorktree(root, branch);
  if (!path) return base::Fail(base::Wrap(std::move(path.error()), "creating session worktree"));
  notice(notices, fmt::format("Working in worktree: {} (branch: {})\n", *path, branch));
  return std::optional<session::WorktreeRef>(session::WorktreeRef{*path, branch, base});
}

base::Result<std::optional<session::WorktreeRef>> resumeSessionWorktree(const session::Session& s,
                                                                        const std::string& workDir,
                                                                        std::FILE* notices) {
  // A copy, so that Path can be replaced below while Branch and BaseBranch stay as stored. A
  // session without a worktree gets an empty reference, which skips both attempts to resume and
  // ends in a fresh start.
  session::WorktreeRef ref = s.Worktree.value_or(session::WorktreeRef{});
  struct stat st {};
  if (!ref.Path.empty() && ::stat(ref.Path.c_str(), &st) == 0) {
    notice(notices, fmt::format("Resuming worktree: {} (branch: {})\n", ref.Path, ref.Branch));
    return std::optional<session::WorktreeRef>(ref);
  }
  // The folder is gone, so the repository has to be found from where the session was first
  // started; workDir serves only when that was not stored.
  const std::string dir = s.OriginalDir.empty() ? workDir : s.OriginalDir;
  const std::string root = git::RepoRoot(dir);
  if (root.empty()) {
    notice(notices,
           fmt::format("Worktree gone and not in a git repo \u2014 starting fresh in {}\n", dir));
    // A success that holds no worktree, as opposed to an error: prepareIsolation goes on in the
    // working folder and clears the stored reference.
    return std::optional<session::WorktreeRef>();
  }
  // Commits live on the branch, not in the folder, so checking the branch out again brings back
  // the session's committed work.
  if (!ref.Branch.empty() && git::BranchExists(root, ref.Branch)) {
    auto path = git::CreateSessionWorktreeOnBranch(root, ref.Branch);
    if (!path) {
      return base::Fail(
          base::Wrapf(std::move(path.error()), "recreating worktree on branch {}", ref.Branch));
    }
    ref.Path = *path;
    notice(notices, fmt::format("Resuming worktree: {} (branch: {})\n", ref.Path, ref.Branch));
    return std::optional<session::WorktreeRef>(ref);
  }
  notice(notices, fmt::format("Worktree and branch gone \u2014 starting fresh in {}\n", dir));
  return std::optional<session::WorktreeRef>();
}

// Goes from the most cautious outcome to the least: uncommitted changes keep folder and branch,
// possible new commits keep the branch, and only a clean worktree with nothing new loses both. The
// order matters, because the second step already removes the folder and with it any edits that
// were not committed.
void cleanupSessionWorktree(const session::Session& s, std::FILE* notices) {
  if (!s.Worktree) return;
  const auto& wt = *s.Worktree;
  struct stat st {};
  // A folder that is already gone leaves nothing to check or remove, and its branch is not
  // touched.
  if (wt.Path.empty() || ::stat(wt.Path.c_str(), &st) != 0) return;
  // The repository is looked up from the original folder, not from the worktree that is about to
  // be removed.
  const std::string root = git::RepoRoot(s.OriginalDir.empty() ? s.Directory : s.OriginalDir);
  if (root.empty()) return;
  auto keepAll = [&] {
    notice(notices, fmt::format("Worktree kept at {} \u2014 has uncommitted changes\n", wt.Path));
  };
  // Any check that cannot answer keeps everything: read as "no changes" it would delete work.
  auto keepUnchecked = [&] {
    notice(notices, fmt::format("Worktree kept at {} \u2014 could not be checked\n", wt.Path));
  };
  const auto dirty = git::UncommittedChanges(wt.Path);
  if (!dirty) return keepUnchecked();
  if (*dirty) return keepAll();
  // A detached base ("HEAD") cannot show which commits are new: the branch is kept then, as it is
  // when the base is gone or the comparison fails.
  const std::string base = wt.BaseBranch.empty() ? std::string(kDefaultBaseBranch) : wt.BaseBranch;
  // Three answers: true for new commits, false for none, nullopt for unknown. With the base "dev"
  // present the comparison decides; with "HEAD", or a base that was deleted, the answer is nullopt
  // without comparing.
  const std::optional<bool> fresh = base == "HEAD" || !git::BranchExists(root, base)
                                        ? std::nullopt
                                        : git::NewCommits(wt.Path, base);
  // Unknown is treated like new commits. Only a definite false goes on to the removal that also
  // deletes the branch.
  if (!fresh || *fresh) {
    if (auto st2 = git::RemoveWorktreeKeepBranch(root, wt.Path); !st2) {
      notice(notices, fmt::format("Warning: failed to remove worktree: {}\n", st2.error().Text()));
    } else {
      notice(notices, fmt::format("Branch {} kept for merging\n", wt.Branch));
    }
    return;
  }
  auto removal = git::RemoveWorktree(root, wt.Path);
  if (!removal.Result) {
    notice(notices,
           fmt::format("Warning: failed to remove worktree: {}\n", removal.Result.error().Text()));
    return;
  }
  notice(notices, fmt::format("Worktree and branch {} cleaned up\n", wt.Branch));
}

base::Status validateSandboxFlags(bool sandbox, const std::string& worktree,
                                  const std::string& sandboxMemory,
                                  const std::optional<session::SandboxRef>& ref) {
  if (sandbox && !worktree.empty()) {
    return base::Failf("--sandbox and --worktree are mutually exclusive");
  }
  // A memory limit needs a sandbox to apply to. A resumed sandbox session counts even when
  // --sandbox is not repeated, hence the look at the stored reference.
  if (!sandboxMemory.empty() && !sandbox && !ref) {
    return base::Failf("--sandbox-memory requires --sandbox or a resumed sandbox session");
  }
  return base::Ok();
}

// Blank entries are skipped and a missing path is skipped with a notice, so one configuration can
// serve machines that lack some of the folders. Any other stat failure, such as a denied
// permission, ends the set-up with an error. The result keeps the configured order and does not
// drop duplicates.
base::Result<std::vector<std::string>> sandboxReadOnlyPaths(const config::SandboxConfig& cfg,
                                                            std::FILE* notices) {
  std::vector<std::string> out;
  for (const auto& entry : cfg.ReadOnlyPaths) {
    const std::string trimmed(base::TrimSpace(entry));
    if (trimmed.empty()) continue;
    bool expanded = false;
    auto path = expandHome(trimmed, &expanded);
    if (!path) {
      return base::Fail(base::Wrapf(std::move(path.error()), "expanding read-only path {}",
                                    base::Quote(trimmed)));
    }
    // Checked after the expansion, so "~/src" passes as an absolute path while "src" and
    // "~bob/src" are refused.
    if (!path->starts_with("/")) {
      return base::Failf("sandbox read-only path must be absolute or start with ~: {}", *path);
    }
    // Normalised before the check, so the path that is tested is the very one handed on:
    // "/a/../b/" becomes "/b".
    const std::string clean = base::Clean(*path);
    struct stat st {};
    if (::stat(clean.c_str(), &st) != 0) {
      if (errno == ENOENT) {
        notice(notices, fmt::format("sandbox: skipping missing read-only path {}\n", clean));
        continue;
      }
      return base::Failf("sandbox read-only path {}: {}", clean, std::strerror(errno));
    }
    out.push_back(clean);
  }
  return out;
}

// Names are trimmed but values are not: " A " becomes "A", while a value with a space before its
// "~" is not expanded. When two names are equal after trimming, the one visited last wins. A
// single bad name fails the whole set.
base::Result<std::map<std::string, std::string>> sandboxEnvironment(
    const config::SandboxConfig& cfg) {
  std::map<std::string, std::string> out;
  for (const auto& [rawName, value] : cfg.Environment) {
    const std::string name(base::TrimSpace(rawName));
    if (!validEnvName(name)) {
      return base::Failf("invalid sandbox environment variable name {}", base::Quote(name));
    }
    bool expanded = false;
    auto v = expandHome(value, &expanded);
    if (!v) {
      return base::Fail(
          base::Wrapf(std::move(v.error()), "expanding sandbox environment variable {}", name));
    }
    out[name] = *v;
  }
  return out;
}

base::Result<sandbox::Sandbox> setupSessionSandbox(const session::Session& s,
                                                   const config::SandboxConfig& cfg,
                                                   std::FILE* notices) {
  // Paths and variables are worked out before Setup or Attach runs, so a bad setting fails before
  // any sandbox is made for it.
  auto paths = sandboxReadOnlyPaths(cfg, notices);
  if (!paths) return base::Fail(std::move(paths.error()));
  auto env = sandboxEnvironment(cfg);
  if (!env) return base::Fail(std::move(env.error()));
  // A stored reference with an empty root has nothing to attach to, and a new sandbox is set up
  // under the session's ID.
  const bool resume = s.Sandbox && !s.Sandbox->Root.empty();
  base::Result<sandbox::Sandbox> sb =
      resume ? sandbox::Attach(s.Sandbox->Root, cfg.MaxMemory, cfg.MaxProcesses, cfg.MaxDisk,
                               cfg.MaxCPU)
             : sandbox::Setup(cfg.Directory.empty() ? config::SandboxesDir() : cfg.Directory, s.ID,
                              cfg.MaxMemory, cfg.MaxProcesses, cfg.MaxDisk, cfg.MaxCPU);
  if (!sb) return base::Fail(std::move(sb.error()));
  if (auto st = sb->SetReadOnlyPaths(*paths); !st) return base::Fail(std::move(st.error()));
  sb->Environment = std::move(*env);
  notice(notices, resume
                      ? fmt::format("Resuming sandbox: {} (memory limit {})\n", sb->Root,
                                    sb->Limits.MaxMemory)
                      : fmt::format("Sandbox mode: isolated filesystem at {} (memory limit {})\n",
                                    sb->Root, sb->Limits.MaxMemory));
  return sb;
}

std::string exportDest(const sandbox::Sandbox& sb, const std::string& originalDir) {
  return base::Join(originalDir, "sandbox-" + base::Base(sb.Root));
}

// The result tells the caller whether to drop the sandbox from the session record. Every path that
// leaves the files only in the sandbox returns false, so that a later resume can find them.
bool promptSandboxExit(const sandbox::Sandbox& sb, const std::string& originalDir, std::FILE* in,
                       std::FILE* notices) {
  auto entries = holdsEntries(sb.Root);
  if (!entries) {
    // Never delete what could not be looked at.
    notice(notices, fmt::format("Sandbox at {} could not be read; keeping it\n", sb.Root));
    return false;
  }
  if (!*entries) {
    (void)sb.Delete();
    return true;
  }
  // Worked out once, so the folder named in the question is the one the export writes to.
  const std::string dest = exportDest(sb, originalDir);
  notice(notices, fmt::format("\nSandbox files at {}\n  [k] keep them there (default)\n  [e] "
                              "export to {}\n  [d] delete\nChoice [k/e/d]: ",
                              sb.Root, dest));
  if (in == stdin) tui::RestoreTerminal();  // the answer is typed and seen in line mode
  // End of input gives an empty answer, which matches neither delete nor export and so keeps the
  // files, like any unknown word. Case and surrounding blanks do not matter: " E " exports.
  const std::string answer = base::AsciiLower(base::TrimSpace(ReadAnswerLine(in).value_or("")));
  if (answer == "d" || answer == "delete") {
    if (auto st = sb.Delete(); !st) {
      notice(notices, fmt::format("Warning: failed to remove sandbox: {}\n", st.error().Text()));
      return false;
    }
    notice(notices, "Sandbox deleted.\n");
    return true;
  }
  if (answer == "e" || answer == "export") {
    // The copy comes before the deletion, and a failed copy returns early with the sandbox still
    // whole.
    auto n = sb.ExportTo(dest);
    if (!n) {
      notice(notices, fmt::format("Export failed: {} \u2014 sandbox kept at {}\n", n.error().Text(),
                                  sb.Root));
      return false;
    }
    notice(notices, fmt::format("Exported {} file(s) to {}\n", *n, dest));
    if (auto st = sb.Delete(); !st) {
      notice(notices, fmt::format("Warning: failed to remove sandbox: {}\n", st.error().Text()));
    }
    return true;
  }
  notice(notices, fmt::format("Keeping sandbox at {}\n", sb.Root));
  return false;
}

// The flags are checked first, before anything is created or the session is changed. AgentDir
// starts as the working folder and is replaced by whatever is set up. A stored worktree or sandbox
// is taken up again even when its flag is absent.
base::Result<Isolation> prepareIsolation(const ParsedCommand& cmd, session::Session& s,
                                         const config::SandboxConfig& cfg,
                                         const std::string& workDir, std::FILE* notices) {
  Isolation iso;
  iso.AgentDir = workDir;
  const std::string worktree = flagStr(cmd, "worktree");
  const bool wantSandbox = flagBool(cmd, "sandbox");
  const std::string memory = flagStr(cmd, "sandbox-memory");
  if (auto st = validateSandboxFlags(wantSandbox, worktree, memory, s.Sandbox); !st)
    return base::Fail(std::move(st.error()));
  if (!worktree.empty() || s.Worktree) {
    // "auto" asks for the default branch name, which setupSessionWorktree builds when it is given
    // an empty one.
    auto ref = setupSessionWorktree(s, workDir, worktree == "auto" ? "" : worktree, notices);
    if (!ref) return base::Fail(base::Wrap(std::move(ref.error()), "setting up worktree"));
    if (*ref) {
      iso.AgentDir = (*ref)->Path;
      s.Worktree = **ref;
      s.OriginalDir = workDir;
      // Git prefers these variables to the repository of the current folder, so commands run in
      // the worktree would act on another repository or index. They are removed from the whole
      // process and are not put back.
      for (const char* v : {"GIT_INDEX_FILE", "GIT_DIR", "GIT_WORK_TREE", "GIT_COMMON_DIR"}) {
        ::unsetenv(v);
      }
    } else {
      // The stored worktree could not be brought back; without the reset, the record would go on
      // pointing to it.
      s.Worktree.reset();
    }
  }
  if (wantSandbox || s.Sandbox) {
    // A copy, since the limit is overridden per session. The flag beats the stored limit, which
    // beats the configured one: with 4G configured and 1G stored, a resume uses 1G, and
    // --sandbox-memory 2G makes it 2G.
    config::SandboxConfig settings = cfg;
    if (s.Sandbox && !s.Sandbox->MaxMemory.empty()) settings.MaxMemory = s.Sandbox->MaxMemory;
    if (!memory.empty()) settings.MaxMemory = memory;
    auto sb = setupSessionSandbox(s, settings, notices);
    if (!sb) return base::Fail(base::Wrap(std::move(sb.error()), "setting up sandbox"));
    // Stores the limit in force, so the next resume uses it without the flag.
    s.Sandbox = session::SandboxRef{sb->Root, settings.MaxMemory};
    // Set only when empty: a resumed session keeps the folder it was first started from, which is
    // also where an export goes.
    if (s.OriginalDir.empty()) s.OriginalDir = iso.AgentDir;
    iso.AgentDir = sb->Root;
    iso.Sandbox = std::move(*sb);
  }
  return iso;
}

void settleIsolation(const ParsedCommand& cmd, session::Session& s, const Isolation& iso,
                     const std::string& finalDir, std::FILE* in, std::FILE* notices) {
  // The clean-up takes the session as const, so s.Worktree stays set and the resume command below
  // can still name the branch, even when the branch has just been removed.
  if (s.Worktree) cleanupSessionWorktree(s, notices);
  if (iso.Sandbox && promptSandboxExit(*iso.Sandbox, s.OriginalDir, in, notices)) {
    s.Sandbox.reset();
    (void)s.Save();
  }
  // A session without an ID or without content has nothing to resume, but its worktree and sandbox
  // have been settled by now.
  if (s.ID.empty() || s.IsEmpty()) return;
  const std::string branch = s.Worktree ? s.Worktree->Branch : std::string();
  const std::string line =
      buildFullResumeCmd(cmd, s.ID, branch, iso.Sandbox ? std::string() : finalDir, s.Directory);
  notice(notices, fmt::format("\n\x1b[90mTo resume this session:\n  {}\x1b[0m\n\n", line));
  appendToHistFile(line);
}

CommandSpec sandboxCmd() {
  CommandSpec c;
  c.name = "sandbox";
  c.shortHelp = "Manage the sandbox backend for --sandbox sessions";
  CommandSpec status;
  status.name = "status";
  status.shortHelp = "Show whether sandbox mode is available on this machine";
  status.run = [](const ParsedCommand&) -> RunResult {
    auto st = sandbox::CheckStatus();
    std::string out = fmt::format("Platform: {}\n", st.Platform);
    if (!st.Backend.empty()) out += fmt::format("Backend:  {}\n", st.Backend);
    if (st.Available) {
      out += fmt::format("Status:   available ({})\n", st.Path);
    } else {
      out += "Status:   unavailable\n";
      if (!st.Message.empty()) out += fmt::format("          {}\n", st.Message);
    }
    WriteText(stdout, out);
    return {};
  };
  CommandSpec install;
  install.name = "install";
  install.shortHelp = "Install the sandlock sandbox backend (Linux only)";
  install.longHelp =
      "No download is needed here: lumect confines sandboxed shells with the system's bubblewrap "
      "(bwrap), installed by the system's package manager.";
  // Installs nothing and reports that as an error status, with the platform and backend that
  // CheckStatus found.
  install.run = [](const ParsedCommand&) -> RunResult {
    auto st = sandbox::CheckStatus();
    return base::Status(
        base::Failf("no install is needed; on {} lumect uses the OS-provided sandbox backend ({})",
                    st.Platform, st.Backend));
  };
  c.subcommands = {std::move(install), std::move(status)};
  return c;
}

}  // namespace lumect::cli
