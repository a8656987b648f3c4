/*
 * Runs the worktree tools against real git repositories in temporary folders and compares what
 * each step leaves in git, on disk and in the session. The fixture builds the repository and
 * records the folders passed to the registry's refresh and the number of history saves; the event
 * queue tells the rest. A test enters, reads path and branch from the session, may change files in
 * the worktree, and exits. Path and branch have to be read before the exit, which ends the
 * session's worktree state. Events, refreshes and saves pile up across steps, so a test that
 * checks a second step first drains what the earlier one left.
 */
#include "agent/session/worktree.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/session/session.h"
#include "agent/session/session_test_support.h"
#include "base/context.h"
#include "base/process.h"
#include "base/strings.h"
#include "git/git.h"
#include "provider/scripted_provider.h"
#include "tests/support/scoped_env.h"
#include "tools/environment.h"
#include "tools/registry.h"

namespace lumect::agent {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

using testsupport::ScopedEnv;

// Replaces an existing file. The temporary stream closes at the end of the statement, so a git
// command run next sees the whole text. The parent folder has to exist already.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::trunc) << text;
}

// Runs git in dir and returns its trimmed output; a failure fails the test.
std::string Git(const std::string& dir, std::vector<std::string> args) {
  auto out = base::CombinedOutput(base::Context::Background(), git::internal::gitCmd(dir, args));
  // The message is built only when the check fails, so error() is not touched on a result that
  // holds a value.
  EXPECT_TRUE(out.has_value()) << out.error().Text();
  if (!out) return {};
  // Having a result is not enough: Check() looks at how the command itself ended. args was passed
  // on without a move because its first element still names the command here.
  EXPECT_TRUE(out->Check().has_value()) << "git " << args.front() << ": " << out->stdOut;
  return std::string(base::TrimSpace(out->stdOut));
}

// The full ref name limits the question to local branches, so a tag with the same name does not
// count.
bool BranchExists(const std::string& repo, const std::string& branch) {
  return git::BranchExists(repo, "refs/heads/" + branch);
}

// A repository with one commit on "main" (with a subfolder), a session working in it, and the
// events the session emitted.
class WorktreeTest : public ::testing::Test {
 protected:
  // Keeps the machine's own git settings out: the home folder and the global config point into a
  // temporary folder and the system config is switched off. Hooks, signing or a default branch set
  // there would otherwise change the results.
  WorktreeTest()
      : home_("HOME", home_dir_.path()),
        globalConfig_("GIT_CONFIG_GLOBAL", home_dir_.path() + "/gitconfig"),
        noSystem_("GIT_CONFIG_NOSYSTEM", "1") {}

  void SetUp() override {
    WriteFile(home_dir_.path() + "/gitconfig", "");
    // Resolved, because git reports resolved paths.
    repo_ = fs::canonical(repoDir_.path()).string();
    // Names the first branch explicitly, because the tests expect "based on main" whatever git's
    // default is.
    Git(repo_, {"init", "-q", "-b", "main"});
    // The identity goes into the repository's config, which its linked worktrees share, so commits
    // made inside a worktree find it too.
    Git(repo_, {"config", "user.name", "Test User"});
    Git(repo_, {"config", "user.email", "test@example.com"});
    fs::create_directories(repo_ + "/sub");
    WriteFile(repo_ + "/a.txt", "one\n");
    // Git does not track empty folders; without this file "sub" would be absent from a new
    // worktree.
    WriteFile(repo_ + "/sub/b.txt", "two\n");
    Git(repo_, {"add", "."});
    Git(repo_, {"commit", "-q", "-m", "initial"});

    env_ = std::make_shared<tools::LocalEnvironment>();
    env_->Dir = repo_;
    registry_ = tools::NewRegistry({});
    registry_->SetRefresh([this](const base::Context&, const std::string& dir) -> base::Status {
      refreshed_.push_back(dir);
      return base::Ok();
    });
    session_ = NewSession(std::make_shared<provider::ScriptedProvider>(), registry_, env_, "sys");
    session_->SetOnMessagesChanged([this](const std::vector<provider::Message>&) { ++saves_; });
  }

  // The folders of the working-folder events emitted since the last call; fails on other kinds.
  std::vector<std::string> DirEvents() {
    std::vector<std::string> out;
    while (auto ev = session_->Events().TryRecv()) {
      EXPECT_EQ(ev->Type, EventWorkingDirChanged);
      // An event without a string payload adds nothing to the list, so the comparison with the
      // expected folders fails.
      if (const auto* dir = ev->As<std::string>()) out.push_back(*dir);
    }
    return out;
  }

  // Also serves for refusals, which arrive as ordinary text. Only a real error fails here, and the
  // test then goes on with an empty string.
  std::string Enter() {
    auto r = EnterWorktree(*session_);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r.value_or("");
  }

  // Order matters: the folder has to exist before the variables that use its path, and since
  // members are destroyed in reverse it also outlives them.
  TempDir home_dir_;
  ScopedEnv home_;
  ScopedEnv globalConfig_;
  ScopedEnv noSystem_;
  TempDir repoDir_;
  std::string repo_;
  std::shared_ptr<tools::LocalEnvironment> env_;
  std::shared_ptr<tools::Registry> registry_;
  std::shared_ptr<Session> session_;
  std::vector<std::string> refreshed_;
  int saves_ = 0;
};

// Starting in "sub" tells two folders apart: the session lands at the top of the worktree, while
// the folder remembered for the return is "sub" itself.
TEST_F(WorktreeTest, EnterFromSubfolderMovesToWorktreeTopAndRefusesASecondEnter) {
  std::string sub = repo_ + "/sub";
  env_->Dir = sub;
  std::string text = Enter();

  auto [path, branch] = session_->WorktreeInfo();
  ASSERT_TRUE(session_->InWorktree());
  EXPECT_TRUE(branch.starts_with("lumect-wt-"));
  // 10 characters of prefix and 8 digits.
  EXPECT_EQ(branch.size(), 18u);
  // The search starts at index 10, just past the prefix; npos means that no other character
  // follows.
  EXPECT_EQ(branch.find_first_not_of("0123456789abcdef", 10), std::string::npos) << branch;
  EXPECT_EQ(path, repo_ + "/.claude/worktrees/" + branch);
  EXPECT_EQ(session_->OriginalDir(), sub);
  EXPECT_EQ(env_->WorkingDir(), path);
  EXPECT_TRUE(fs::exists(path + "/sub/b.txt"));
  EXPECT_TRUE(BranchExists(repo_, branch));
  // One move yields exactly one event, one refresh and one save. Reading the events here also
  // empties the queue for the second attempt below.
  EXPECT_EQ(DirEvents(), std::vector<std::string>{path});
  EXPECT_EQ(refreshed_, std::vector<std::string>{path});
  EXPECT_EQ(saves_, 1);
  EXPECT_EQ(text, "[system] Changed directory to " + path + " (branch " + branch +
                      ", based on main).\nAll shell, file, and search tools now execute from "
                      "this directory automatically — do NOT prepend 'cd " +
                      path +
                      " &&' to shell commands, and do NOT pass cwd= for paths inside the "
                      "worktree. Just run commands as if you were already there (you are).\nCall "
                      "exit_worktree when done to return to " +
                      sub + ".");

  // A second enter is a normal result, not an error, and leaves folder, branch and events as they
  // were.
  EXPECT_EQ(Enter(), "Already in a worktree at " + path + " (branch " + branch +
                         "). Call exit_worktree first.");
  EXPECT_TRUE(DirEvents().empty());
  EXPECT_EQ(session_->WorktreeInfo(), std::make_pair(path, branch));
  EXPECT_EQ(env_->WorkingDir(), path);
}

TEST_F(WorktreeTest, EnterErrorsChangeNothing) {
  // Outside any repository.
  TempDir plain;
  env_->Dir = plain.path();
  // Being outside a repository is reported as text, so Enter() passes; the blocked folder below
  // gives a true error instead.
  EXPECT_EQ(Enter(), "Cannot create worktree: not in a git repository.");
  EXPECT_FALSE(session_->InWorktree());
  EXPECT_EQ(env_->WorkingDir(), plain.path());

  // The worktree folder cannot be made: the call fails.
  env_->Dir = repo_;
  // A plain file named ".claude" stands where the parent of the "worktrees" folder has to be.
  WriteFile(repo_ + "/.claude", "not a folder");
  auto r = EnterWorktree(*session_);
  ASSERT_FALSE(r.has_value());
  // Only the two leading parts are fixed; the cause that follows them is left open.
  EXPECT_TRUE(r.error().Text().starts_with("creating worktree: creating worktree dir: "))
      << r.error().Text();
  EXPECT_FALSE(session_->InWorktree());
  EXPECT_EQ(session_->OriginalDir(), "");
  EXPECT_EQ(env_->WorkingDir(), repo_);

  // Covers both attempts above, as nothing has been drained since the start.
  EXPECT_TRUE(DirEvents().empty());
  EXPECT_TRUE(refreshed_.empty());
  EXPECT_EQ(saves_, 0);
}

// The "<dir>" in this text is literal, unlike the enter text, which spells out the path in its
// "cd" example.
std::string Note(const std::string& dir) {
  return "[system] Changed directory to " + dir +
         ". All shell, file, and search tools now execute from this directory automatically — "
         "do NOT prepend 'cd <dir> &&' to shell commands, and do NOT pass cwd= for paths inside "
         "this directory.";
}

TEST_F(WorktreeTest, ExitKeepsWhatMattersAndCleansUpTheRest) {
  // Kept leaves folder and branch, BranchKept only the branch, Removed neither.
  enum Outcome { Kept, BranchKept, Removed };
  const struct Case {
    const char* name;
    std::function<void(const std::string& repo)> before;  // in the original folder, pre-enter
    std::function<void(const std::string& wt)> work;      // in the worktree
    Outcome want;
  } cases[] = {
      {"clean", nullptr, nullptr, Removed},
      {"uncommitted edit", nullptr, [](const std::string& wt) { WriteFile(wt + "/a.txt", "x\n"); },
       Kept},
      {"untracked file", nullptr, [](const std::string& wt) { WriteFile(wt + "/new.txt", "n\n"); },
       Kept},
      {"commit", nullptr,
       [](const std::string& wt) {
         WriteFile(wt + "/a.txt", "changed\n");
         // Committing leaves the worktree clean, so only the new commit can save the branch.
         Git(wt, {"commit", "-q", "-am", "work"});
       },
       BranchKept},
      // git status cannot read the index: that is no proof of a clean worktree.
      {"failing status", nullptr,
       [](const std::string& wt) {
         // A linked worktree's index is not under its own top folder, so git is asked where it
         // lies. The absolute form makes the path usable from the test's current folder.
         WriteFile(Git(wt, {"rev-parse", "--path-format=absolute", "--git-path", "index"}),
                   "garbage");
       },
       Kept},
      // A detached original names no base branch; commits only the worktree holds still count.
      {"detached original with commit",
       [](const std::string& repo) {
         Git(repo, {"checkout", "-q", "--detach"});
       },
       [](const std::string& wt) {
         WriteFile(wt + "/a.txt", "detached work\n");
         Git(wt, {"commit", "-q", "-am", "detached work"});
       },
       BranchKept},
      {"detached original clean",
       [](const std::string& repo) {
         Git(repo, {"checkout", "-q", "--detach"});
       },
       nullptr, Removed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows share one repository and session. An earlier row may have left the original folder
    // detached, so each one starts again from main.
    Git(repo_, {"checkout", "-q", "main"});
    if (c.before) c.before(repo_);
    Enter();
    auto [path, branch] = session_->WorktreeInfo();
    ASSERT_FALSE(path.empty());
    // Drops the traces of entering, so that the checks below see only those of the exit.
    DirEvents();
    refreshed_.clear();
    if (c.work) c.work(path);

    std::string text = ExitWorktree(*session_);

    EXPECT_FALSE(session_->InWorktree());
    EXPECT_EQ(session_->OriginalDir(), "");
    EXPECT_EQ(env_->WorkingDir(), repo_);
    EXPECT_EQ(DirEvents(), std::vector<std::string>{repo_});
    EXPECT_EQ(refreshed_, std::vector<std::string>{repo_});
    switch (c.want) {
      case Kept:
        EXPECT_EQ(text, "Exited worktree. Uncommitted changes remain at " + path + " (branch " +
                            branch + ").\n" + Note(repo_));
        EXPECT_TRUE(fs::exists(path + "/a.txt"));
        EXPECT_TRUE(BranchExists(repo_, branch));
        break;
      case BranchKept:
        EXPECT_EQ(text, "Exited worktree. Branch " + branch +
                            " has new commits — kept for merging.\n  Merge with: git merge " +
                            branch + "\n" + Note(repo_));
        EXPECT_FALSE(fs::exists(path));
        EXPECT_TRUE(BranchExists(repo_, branch));
        break;
      case Removed:
        EXPECT_EQ(text, "Exited worktree. No changes — cleaned up.\n" + Note(repo_));
        EXPECT_FALSE(fs::exists(path));
        EXPECT_FALSE(BranchExists(repo_, branch));
        break;
    }

    // The first exit ended the worktree state, so another one only answers with text and emits
    // nothing.
    EXPECT_EQ(ExitWorktree(*session_), "Not in a worktree. Nothing to exit.");
    EXPECT_TRUE(DirEvents().empty());
  }
}

TEST_F(WorktreeTest, ChecksReportGitFailures) {
  TempDir plain;
  EXPECT_FALSE(CheckUncommittedChanges(plain.path()).has_value());
  // An empty or unknown base has to surface as an error; taken as "no new commits" it could cost a
  // branch its work.
  EXPECT_FALSE(CheckNewCommits(repo_, "").has_value());
  EXPECT_FALSE(CheckNewCommits(repo_, "no-such-branch").has_value());
  // The fallback is the opposite of the expected value, so an error fails the check as well; the
  // same holds for the two checks below.
  EXPECT_EQ(CheckUncommittedChanges(repo_).value_or(true), false);
  EXPECT_EQ(CheckNewCommits(repo_, "main").value_or(true), false);
  WriteFile(repo_ + "/a.txt", "edited\n");
  EXPECT_EQ(CheckUncommittedChanges(repo_).value_or(false), true);
}

TEST_F(WorktreeTest, SetWorkingDirStandsWhenTheRefreshFails) {
  registry_->SetRefresh([this](const base::Context& ctx, const std::string& dir) -> base::Status {
    refreshed_.push_back(dir);
    // The context must still be live when the refresh starts, or the reload would have no time to
    // run.
    EXPECT_FALSE(ctx.Err().has_value());
    return base::Failf("reload broke");
  });
  // The folder does not exist, which is fine because the move does not check it.
  session_->SetWorkingDir("/nowhere/at/all");
  EXPECT_EQ(env_->WorkingDir(), "/nowhere/at/all");
  EXPECT_EQ(refreshed_, std::vector<std::string>{"/nowhere/at/all"});
  // The history is still handed over after the failed refresh, so the new folder gets saved.
  EXPECT_EQ(saves_, 1);
  EXPECT_TRUE(DirEvents().empty());
}

}  // namespace
}  // namespace lumect::agent
