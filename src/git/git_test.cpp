/*
 * Checks the git queries and the worktree functions by running the installed git on small
 * repositories built in a temporary folder. The base fixture points the process environment at
 * that folder before a test makes its first repository, and git children inherit it, so hashes and
 * paths can be compared with fixed text. Its helpers create, fill and commit repositories through
 * plain git commands, and the tests then ask the code under test about the result. The worktree
 * tests start from one repository with one commit and look at folders, branches and git's own
 * listing after each creation or removal. One test stands apart and only inspects a prepared
 * command without running it.
 */
#include "git/git.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/path.h"
#include "base/process.h"
#include "git/worktree.h"
#include "tests/support/scoped_env.h"

namespace lumect::git {
namespace {

namespace fs = std::filesystem;

using testsupport::ScopedEnv;

// A temporary HOME, TMPDIR and git identity; the real ~/.gitconfig and /etc/gitconfig are never
// read. Fixed dates make the commit hashes, and so the formatted context, reproducible.
class GitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array.
    char tmpl[] = "/tmp/lumect-git-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ASSERT_TRUE(base::MkdirAll(root_ + "/home"));
    ASSERT_TRUE(base::MkdirAll(root_ + "/tmp"));
    // TMPDIR is more than hygiene: session worktrees are created below it, and the expected paths
    // are built from root_ + "/tmp". The identity and the dates enter each commit's hash, so
    // changing one of them changes the golden text.
    for (auto [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"HOME", root_ + "/home"},
             {"XDG_CONFIG_HOME", root_ + "/home/.config"},
             {"TMPDIR", root_ + "/tmp"},
             {"GIT_CONFIG_NOSYSTEM", "1"},
             {"GIT_CONFIG_GLOBAL", "/dev/null"},
             {"GIT_AUTHOR_NAME", "Test Author"},
             {"GIT_AUTHOR_EMAIL", "author@example.invalid"},
             {"GIT_COMMITTER_NAME", "Test Author"},
             {"GIT_COMMITTER_EMAIL", "author@example.invalid"},
             {"GIT_AUTHOR_DATE", "2026-01-02T03:04:05Z"},
             {"GIT_COMMITTER_DATE", "2026-01-02T03:04:05Z"},
         }) {
      env_.emplace_back(std::make_unique<ScopedEnv>(name, value.c_str()));
    }
    // A null value unsets the name. These four would redirect git's search for a repository or cut
    // it short if the test were started with them set, for example from a hook.
    for (const char* name :
         {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_CEILING_DIRECTORIES"}) {
      env_.emplace_back(std::make_unique<ScopedEnv>(name, nullptr));
    }
  }
  void TearDown() override {
    // The variables stop pointing into the folder before it is deleted. The error_code overload
    // does not throw on a file system error, so a folder that cannot be removed does not fail the
    // test.
    env_.clear();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Runs git in dir and expects success; returns standard output.
  std::string Git(const std::string& dir, std::vector<std::string> args) {
    // Built by hand rather than with gitCmd: preparing a repository does not lean on the code
    // under test, and this child inherits GIT_DIR and the repository's configured programs. Call
    // it before a test sets either up.
    base::Command cmd;
    cmd.argv = {"git"};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.dir = dir;
    auto out = base::CombinedOutput(base::Context::Background(), cmd);
    // A missing value means the process gave no result at all; a non-zero exit status only shows
    // in Check() below.
    EXPECT_TRUE(out.has_value());
    if (!out) return {};
    EXPECT_TRUE(out->Check()) << fmt::format("git {}: {}", fmt::join(args, " "), out->stdOut);
    return out->stdOut;
  }

  // Naming the branch keeps the tests independent of git's configured default. The new repository
  // has no commit, so HEAD resolves to nothing until Commit runs. EXPECT is used because the
  // ASSERT macros need a function that returns void.
  std::string NewRepo(const std::string& name, const std::string& branch = "main") {
    std::string dir = root_ + "/" + name;
    EXPECT_TRUE(base::MkdirAll(dir));
    Git(dir, {"init", "-q", "-b", branch});
    return dir;
  }

  // Creates the parent folders too, so a path such as "/sub/x.txt" needs no preparation. A failed
  // ASSERT leaves only this helper; the test goes on.
  static void Write(const std::string& path, const std::string& text) {
    ASSERT_TRUE(base::MkdirAll(base::Dir(path)));
    ASSERT_TRUE(base::WriteFile(path, text));
  }

  // Stages everything, untracked files included. git refuses a commit without changes, and Git()
  // reports that as a failure, so something must have been written since the last commit.
  void Commit(const std::string& dir, const std::string& msg) {
    Git(dir, {"add", "-A"});
    Git(dir, {"commit", "-q", "-m", msg});
  }

  std::string root_;
  // The guards must outlive SetUp, as the variables have to hold for the whole test; TearDown
  // releases them.
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

TEST_F(GitTest, FormatGoldenWithModifiedAddedAndUntrackedFiles) {
  std::string repo = NewRepo("repo");
  Write(repo + "/a.txt", "a\n");
  Write(repo + "/b.txt", "b\n");
  Write(repo + "/c.txt", "c\n");
  Commit(repo, "first commit");
  Write(repo + "/README.md", "# readme\n");
  Commit(repo, "add readme");
  // Three modified, one staged new file, two untracked.
  Write(repo + "/a.txt", "a2\n");
  Write(repo + "/b.txt", "b2\n");
  Write(repo + "/c.txt", "c2\n");
  Write(repo + "/new.txt", "new\n");
  Git(repo, {"add", "new.txt"});
  Write(repo + "/u1.txt", "u\n");
  Write(repo + "/u2.txt", "u\n");

  EXPECT_EQ(StatusSummary(repo), "3 modified, 1 added, 2 untracked");
  auto ctx = CollectContext(repo + "/");
  ASSERT_TRUE(ctx.has_value());
  // The golden text holds abbreviated commit hashes, so the file contents, messages, identity and
  // dates above are all part of it. Editing one of them means renewing the golden file.
  auto golden = base::ReadFile(std::string(LUMECT_TESTDATA) + "/context_golden.txt");
  ASSERT_TRUE(golden) << golden.error().Text();
  EXPECT_EQ(ctx->Format(), *golden);

  // A subfolder answers for the whole repository.
  Write(repo + "/sub/x.txt", "x\n");
  // git prints the physical path, so this comparison with root_ relies on /tmp not being a
  // symbolic link.
  EXPECT_EQ(RepoRoot(repo + "/sub"), repo);
}

TEST_F(GitTest, EmptyRepositoryHasNoCommitsBlock) {
  std::string repo = NewRepo("empty");
  // git log fails without a commit, and a failed query becomes an empty text, which Format leaves
  // out together with its heading.
  EXPECT_EQ(RecentCommits(repo, 5), "");
  EXPECT_EQ(DiffStatSummary(repo), "");
  auto ctx = CollectContext(repo);
  ASSERT_TRUE(ctx.has_value());
  EXPECT_EQ(ctx->Status, "clean");
  std::string text = ctx->Format();
  EXPECT_EQ(text.find("Recent commits"), std::string::npos) << text;
  EXPECT_TRUE(text.starts_with("# Git\n")) << text;
  EXPECT_NE(text.find("Status: clean\n"), std::string::npos) << text;

  // Staged content without a HEAD: the diff falls back to the index comparison (empty here, as
  // the work tree matches the index) rather than failing.
  Write(repo + "/f.txt", "f\n");
  Git(repo, {"add", "f.txt"});
  // The staged file shows as "A  f.txt"; status needs no HEAD to report it.
  EXPECT_EQ(StatusSummary(repo), "1 added");
}

TEST_F(GitTest, OtherBranchHasNoDefaultBranchLine) {
  std::string repo = NewRepo("trunk", "trunk");
  Write(repo + "/f.txt", "f\n");
  Commit(repo, "one");
  auto ctx = CollectContext(repo);
  ASSERT_TRUE(ctx.has_value());
  EXPECT_EQ(ctx->Branch, "trunk");
  EXPECT_EQ(ctx->DefaultBranch, "");
  // The log line from Git() keeps its newline and so supplies the final one that Format writes
  // after each commit. The clean tree gives an empty diff summary, hence no "Diff:" line.
  EXPECT_EQ(ctx->Format(),
            "# Git\nCurrent branch: trunk\nStatus: clean\n\nRecent commits:\n"
            "  " +
                Git(repo, {"log", "--oneline", "-1"}));

  // "trunk" stays the checked-out branch; DefaultBranch only asks whether "main" and then "master"
  // can be resolved, so creating "master" is enough.
  Git(repo, {"branch", "master"});
  EXPECT_EQ(DefaultBranch(repo), "master");
}

TEST_F(GitTest, OutsideRepositoryGivesNothing) {
  std::string dir = root_ + "/plain";
  ASSERT_TRUE(base::MkdirAll(dir));
  EXPECT_FALSE(CollectContext(dir).has_value());
  EXPECT_EQ(RepoRoot(dir), "");
  // StatusSummary has no early check and does run git here; the failure must give an empty text,
  // not "clean".
  EXPECT_EQ(StatusSummary(dir), "");
  EXPECT_FALSE(HasUncommittedChanges(dir));
  // realpath fails for a missing folder, so the early check cannot rule out a repository and
  // leaves the question to the git query, whose failure gives the empty root.
  EXPECT_FALSE(CollectContext(root_ + "/does-not-exist").has_value());
}

// Outside every repository no git is started: a git on PATH that leaves a mark would show it.
TEST_F(GitTest, OutsideRepositoryStartsNoGit) {
  std::string dir = root_ + "/plain";
  ASSERT_TRUE(base::MkdirAll(dir));
  const std::string bin = root_ + "/fake-bin", mark = root_ + "/git-ran";
  // The mark is made by a shell builtin and a redirection and the interpreter has an absolute
  // path, so the script still works once PATH holds nothing but its own folder.
  Write(bin + "/git", "#!/bin/sh\n: > '" + mark + "'\nexit 128\n");
  ASSERT_EQ(::chmod((bin + "/git").c_str(), 0755), 0);
  ScopedEnv path("PATH", bin.c_str());
  EXPECT_EQ(RepoRoot(dir), "");
  EXPECT_FALSE(CollectContext(dir).has_value());
  EXPECT_FALSE(fs::exists(mark));
  // A folder git may take for a bare repository is still asked about.
  Write(dir + "/HEAD", "ref: refs/heads/main\n");
  // The root is empty with or without a git run, since the fake one exits with 128; only the mark
  // tells the two apart. The HEAD file must therefore be written after the check that no mark
  // exists.
  EXPECT_EQ(RepoRoot(dir), "");
  EXPECT_TRUE(fs::exists(mark));
}

// What git finds, through a symbolic link or from a linked worktree, is still found.
TEST_F(GitTest, RepositoryFoundThroughLinksAndWorktrees) {
  std::string repo = NewRepo("repo");
  Write(repo + "/sub/f.txt", "f\n");
  Commit(repo, "one");
  std::string link = root_ + "/link";
  ASSERT_EQ(::symlink((repo + "/sub").c_str(), link.c_str()), 0);
  std::string tree = root_ + "/tree";
  // The worktree needs a new branch because git does not check out "main" a second time while the
  // repository has it.
  Git(repo, {"worktree", "add", "-q", "-b", "side", tree});
  struct Case {
    std::string folder, root;
  };
  // The link's own parents hold no ".git"; the repository is only found by climbing from the
  // resolved path, repo/sub. A linked worktree has a ".git" file instead of a folder, which the
  // search must accept as well.
  for (const auto& c : std::vector<Case>{{link, repo}, {tree, tree}, {tree + "/sub", tree}}) {
    EXPECT_EQ(RepoRoot(c.folder), c.root) << c.folder;
  }
}

// An answer fetched ahead serves the next question about its own folder, once; another folder's
// question, and the one after, ask git afresh.
TEST_F(GitTest, PrefetchedContextServesItsFolderOnce) {
  std::string repo = NewRepo("ahead");
  Write(repo + "/f.txt", "f\n");
  Commit(repo, "one");
  std::string plain = root_ + "/plain-ahead";
  ASSERT_TRUE(base::MkdirAll(plain));

  PrefetchContext(repo);
  // A question about another folder also empties the single slot, so the repository's pending
  // answer is dropped and the next PrefetchContext has to start a new one.
  EXPECT_FALSE(CollectContext(plain).has_value());  // not the prefetched repository's answer
  PrefetchContext(repo);
  auto ahead = CollectContext(repo);
  ASSERT_TRUE(ahead.has_value());
  EXPECT_EQ(ahead->Status, "clean");
  Write(repo + "/g.txt", "g\n");
  // Well within the few seconds an answer stays fresh, yet the slot was emptied by the previous
  // call, so the new file is seen.
  auto later = CollectContext(repo);
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->Status, "1 untracked");
}

TEST_F(GitTest, InheritedGitDirDoesNotLeak) {
  std::string repo = NewRepo("repo", "main");
  Write(repo + "/f.txt", "f\n");
  Commit(repo, "one");
  std::string other = NewRepo("other", "elsewhere");
  Write(other + "/g.txt", "g\n");
  Commit(other, "other");

  // As inside a git hook of the other repository.
  ScopedEnv gitDir("GIT_DIR", (other + "/.git").c_str());
  // Both repositories were built before these variables are set, because Git() passes them on and
  // would act on the other repository from here. The differing branch names make a leak visible.
  ScopedEnv workTree("GIT_WORK_TREE", other.c_str());
  ScopedEnv index("GIT_INDEX_FILE", (other + "/.git/index").c_str());
  EXPECT_EQ(RepoRoot(repo), repo);
  EXPECT_EQ(CurrentBranch(repo), "main");
  EXPECT_EQ(StatusSummary(repo), "clean");
  EXPECT_FALSE(BranchExists(repo, "elsewhere"));
}

// The repository's configuration names programs; the context queries start none of them.
TEST_F(GitTest, ContextQueriesRunNoProgramOfTheRepository) {
  std::string repo = NewRepo("repo");
  Write(repo + "/f.txt", "f\n");
  Commit(repo, "one");
  // An edited file gives the diff query something to show; on a clean tree the external diff would
  // have no reason to start, and the test would prove nothing.
  Write(repo + "/f.txt", "f2\n");
  const std::string mark = root_ + "/ran";
  // Both settings are written after the last commit, since a later plain git command could start
  // the monitor itself and leave the mark. The queries pass empty values with "-c", which outranks
  // the repository's file.
  Git(repo, {"config", "core.fsmonitor", "touch " + mark + "-fsmonitor; false"});
  Git(repo, {"config", "diff.external", "touch " + mark + "-diff"});
  auto ctx = CollectContext(repo);
  ASSERT_TRUE(ctx.has_value());
  EXPECT_NE(ctx->Status, "clean");
  EXPECT_FALSE(std::filesystem::exists(mark + "-fsmonitor"));
  EXPECT_FALSE(std::filesystem::exists(mark + "-diff"));
}

TEST_F(GitTest, BranchAndChangeQueries) {
  std::string repo = NewRepo("repo");
  Write(repo + "/f.txt", "f\n");
  Commit(repo, "one");
  EXPECT_TRUE(BranchExists(repo, "main"));
  EXPECT_FALSE(BranchExists(repo, "nope"));
  EXPECT_FALSE(HasUncommittedChanges(repo));
  Git(repo, {"checkout", "-q", "-b", "feature"});
  EXPECT_FALSE(HasNewCommits(repo, "main"));
  Write(repo + "/f.txt", "f2\n");
  EXPECT_TRUE(HasUncommittedChanges(repo));
  Commit(repo, "two");
  EXPECT_TRUE(HasNewCommits(repo, "main"));
  // The plain query gives the same "no" for a missing base as for a branch without new commits.
  EXPECT_FALSE(HasNewCommits(repo, "no-such-base"));
  // The answers that tell a failed question from a "no".
  EXPECT_EQ(NewCommits(repo, "main"), true);
  EXPECT_EQ(NewCommits(repo, "feature"), false);
  EXPECT_EQ(NewCommits(repo, "no-such-base"), std::nullopt);
  // The argument becomes "--all..HEAD", which after "--end-of-options" is read as a revision that
  // does not exist. Read as an option, it would make git succeed and list commits.
  EXPECT_EQ(NewCommits(repo, "--all"), std::nullopt) << "a base is never an option";
  EXPECT_EQ(UncommittedChanges(repo), false);
  EXPECT_EQ(UncommittedChanges(root_), std::nullopt) << "not a repository";
  Git(repo, {"checkout", "-q", "--detach"});
  EXPECT_EQ(CurrentBranch(repo), "HEAD");
}

// Uses no fixture: the command is only built, never run, so "/repo" need not exist.
TEST(GitCmdTest, CleanEnvironmentAndEmptyInput) {
  ScopedEnv gitDir("GIT_DIR", "/somewhere/.git");
  ScopedEnv quarantine("GIT_QUARANTINE_PATH", "/q");
  base::Command cmd = internal::gitCmd("/repo", {"status", "--porcelain"});
  // The "-c" pairs must stand before the subcommand, as git reads its global options only there.
  EXPECT_EQ(cmd.argv, (std::vector<std::string>{"git", "-c", "core.fsmonitor=", "-c",
                                                "diff.external=", "status", "--porcelain"}));
  EXPECT_EQ(cmd.dir, "/repo");
  EXPECT_EQ(cmd.stdIn.kind, base::Stdio::Kind::Null);
  // Looks at the environment the child would get, not at the process's own, where GIT_DIR and
  // GIT_QUARANTINE_PATH are still set. The "=" makes each prefix match a whole name.
  for (const auto& e : base::ChildEnvironment(cmd)) {
    for (const char* p :
         {"GIT_DIR=", "GIT_WORK_TREE=", "GIT_INDEX_FILE=", "GIT_QUARANTINE_PATH="}) {
      EXPECT_FALSE(e.starts_with(p)) << e;
    }
  }
}

// ---- worktrees ----

class WorktreeTest : public GitTest {
 protected:
  void SetUp() override {
    // The base part runs first because NewRepo needs root_ and the environment. The commit gives
    // new worktree branches something to start from.
    GitTest::SetUp();
    repo_ = NewRepo("repo");
    Write(repo_ + "/f.txt", "f\n");
    Commit(repo_, "one");
  }
  std::string repo_;
};

TEST_F(WorktreeTest, SessionWorktreesInTmpdir) {
  auto path = CreateSessionWorktree(repo_, "feature");
  ASSERT_TRUE(path) << path.error().Text();
  EXPECT_EQ(*path, root_ + "/tmp/lumect-wt-feature");
  EXPECT_TRUE(base::FileExists(*path + "/f.txt"));
  EXPECT_TRUE(BranchExists(repo_, "feature"));

  // A new-branch worktree for an existing branch fails with git's message.
  ASSERT_TRUE(RemoveWorktreeKeepBranch(repo_, *path));
  EXPECT_FALSE(base::FileExists(*path));
  // The folder is free again but the branch was kept, so the failure comes from the branch name
  // alone.
  auto again = CreateSessionWorktree(repo_, "feature");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Text().starts_with("git worktree add: ")) << again.error().Text();
  EXPECT_NE(again.error().Text().find("already exists"), std::string::npos);
  EXPECT_NE(again.error().Text().find("exit status"), std::string::npos);

  // Takes the same path as the first worktree, which is possible because the removal above cleared
  // both the folder and git's entry for it.
  auto onBranch = CreateSessionWorktreeOnBranch(repo_, "feature");
  ASSERT_TRUE(onBranch) << onBranch.error().Text();
  EXPECT_EQ(*onBranch, *path);
  EXPECT_EQ(CurrentBranch(*onBranch), "feature");

  auto missing = CreateSessionWorktreeOnBranch(repo_, "no-such-branch");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Text().starts_with("git worktree add (existing branch): "));

  // Unset TMPDIR means /tmp.
  ScopedEnv noTmp("TMPDIR", nullptr);
  // Only the path is computed, nothing is created. A slash in the name is kept and so becomes a
  // further folder level.
  EXPECT_EQ(SessionWorktreePath("x/y"), "/tmp/lumect-wt-x/y");
}

TEST_F(WorktreeTest, RepositoryWorktreesAndListing) {
  auto path = CreateWorktree(repo_, "task-1");
  ASSERT_TRUE(path) << path.error().Text();
  EXPECT_EQ(*path, repo_ + "/.claude/worktrees/task-1");
  struct stat st;
  ASSERT_EQ(::stat((repo_ + "/.claude/worktrees").c_str(), &st), 0);
  // The umask can only be read by setting it, so the lambda sets 0 and puts the old value back.
  // With a umask of 022 the expected mode is 0755, with 077 it is 0700.
  EXPECT_EQ(
      st.st_mode & 0777, 0755 & ~[] {
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());

  std::string detached = root_ + "/tmp/detached";
  Git(repo_, {"worktree", "add", "-q", "--detach", detached});

  auto list = ListWorktrees(repo_);
  ASSERT_TRUE(list) << list.error().Text();
  // git lists the main checkout first. A detached worktree is listed with an empty branch.
  EXPECT_EQ(*list, (std::vector<WorktreeInfo>{{repo_, "main"}, {*path, "task-1"}, {detached, ""}}));
  EXPECT_EQ(base::Marshal(base::ToJson((*list)[1])),
            fmt::format(R"({{"path":"{}","branch":"task-1"}})", *path));

  auto dup = CreateWorktree(repo_, "task-1");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().Text().starts_with("git worktree add: "));

  auto notRepo = ListWorktrees(root_ + "/home");
  ASSERT_FALSE(notRepo);
  EXPECT_TRUE(notRepo.error().Text().starts_with("git worktree list: "));
}

TEST_F(WorktreeTest, RemoveThroughSymlinkDeletesTheRightBranch) {
  auto keep = CreateSessionWorktree(repo_, "keep-me");
  // Created first so that a removal matching the wrong entry has another session branch to hit.
  ASSERT_TRUE(keep);
  auto path = CreateSessionWorktree(repo_, "feature");
  ASSERT_TRUE(path);
  Write(*path + "/f.txt", "edited\n");
  std::string link = root_ + "/link-to-wt";
  ASSERT_EQ(::symlink(path->c_str(), link.c_str()), 0);

  // git knows the worktree by its real path, so the link has to be resolved before its branch can
  // be found. The uncommitted edit does not stop the removal; it is only reported.
  auto removal = RemoveWorktree(repo_, link);
  ASSERT_TRUE(removal.Result) << removal.Result.error().Text();
  EXPECT_TRUE(removal.HadUncommittedChanges);
  EXPECT_FALSE(base::FileExists(*path));
  EXPECT_FALSE(BranchExists(repo_, "feature"));
  EXPECT_TRUE(BranchExists(repo_, "keep-me"));
  EXPECT_TRUE(BranchExists(repo_, "main"));

  auto clean = RemoveWorktree(repo_, *keep);
  ASSERT_TRUE(clean.Result);
  EXPECT_FALSE(clean.HadUncommittedChanges);
  EXPECT_FALSE(BranchExists(repo_, "keep-me"));
}

TEST_F(WorktreeTest, MissingFolderNeverTakesAnotherWorktreesBranch) {
  auto a = CreateSessionWorktree(repo_, "wt-a");
  auto b = CreateSessionWorktree(repo_, "wt-b");
  ASSERT_TRUE(a && b);
  // Deleting the folders behind git's back leaves both entries in its list, so the removal meets a
  // path that no longer resolves next to a second stale entry. Its result is ignored; what counts
  // is that no other branch goes.
  fs::remove_all(*a);
  fs::remove_all(*b);
  (void)RemoveWorktree(repo_, *a);
  EXPECT_TRUE(BranchExists(repo_, "wt-b"));
  EXPECT_TRUE(BranchExists(repo_, "main"));
}

// A stale path handed to the removal (the main checkout, another repository, a folder inside a
// worktree, a folder where worktrees go that git does not list, any other folder) must come back
// as an error with everything left in place, uncommitted files included.
TEST_F(WorktreeTest, RemovingWhatIsNotALinkedWorktreeDeletesNothing) {
  std::string other = NewRepo("other");
  Write(other + "/keep.txt", "keep\n");
  std::string plain = root_ + "/plain";
  Write(plain + "/keep.txt", "keep\n");
  // A repository of its own that happens to sit where session worktrees go.
  std::string repoInTmp = NewRepo("tmp/lumect-wt-user-clone");
  Write(repoInTmp + "/keep.txt", "keep\n");
  std::string linkToMain = root_ + "/tmp/lumect-wt-link";
  // The name carries the session prefix and sits in TMPDIR, so judging by the path alone would
  // take the main checkout for a session worktree.
  ASSERT_EQ(::symlink(repo_.c_str(), linkToMain.c_str()), 0);
  // Sub-folders of real worktrees, each with an uncommitted file.
  auto repoWt = CreateWorktree(repo_, "task-1");
  auto sessionWt = CreateSessionWorktree(repo_, "feature");
  ASSERT_TRUE(repoWt && sessionWt);
  Write(*repoWt + "/sub/work.txt", "uncommitted\n");
  Write(*sessionWt + "/sub/work.txt", "uncommitted\n");
  // Folders where worktrees are created that git does not list.
  std::string unlistedInRepoRoot = repo_ + "/.claude/worktrees/stale";
  Write(unlistedInRepoRoot + "/x.txt", "x\n");
  std::string unlistedInTmp = root_ + "/tmp/lumect-wt-stale";
  Write(unlistedInTmp + "/x.txt", "x\n");

  struct Case {
    std::string name;
    std::string path;
    // A file that must still exist after both kinds of removal were tried on the path.
    std::string probe;
  };
  for (const Case& c : std::vector<Case>{
           {"main worktree", repo_, repo_ + "/f.txt"},
           {"main worktree with trailing slash", repo_ + "/", repo_ + "/f.txt"},
           {"symlink to the main worktree", linkToMain, repo_ + "/f.txt"},
           {"the repository's parent", root_, repo_ + "/f.txt"},
           {"another repository", other, other + "/keep.txt"},
           {"a plain folder", plain, plain + "/keep.txt"},
           {"a repository under the session root", repoInTmp, repoInTmp + "/keep.txt"},
           {"a sub-folder of a repository worktree", *repoWt + "/sub", *repoWt + "/sub/work.txt"},
           {"a sub-folder of a session worktree", *sessionWt + "/sub",
            *sessionWt + "/sub/work.txt"},
           {"an unlisted folder under the repository's worktree root", unlistedInRepoRoot,
            unlistedInRepoRoot + "/x.txt"},
           {"an unlisted folder under the session root", unlistedInTmp, unlistedInTmp + "/x.txt"},
       }) {
    SCOPED_TRACE(c.name);
    auto removal = RemoveWorktree(repo_, c.path);
    ASSERT_FALSE(removal.Result);
    EXPECT_TRUE(removal.Result.error().Text().starts_with("git worktree remove: "));
    EXPECT_TRUE(base::FileExists(c.probe));
    // The variant that keeps the branch must refuse the same paths, hence the second look at the
    // probe.
    EXPECT_FALSE(RemoveWorktreeKeepBranch(repo_, c.path));
    EXPECT_TRUE(base::FileExists(c.probe));
  }
  EXPECT_TRUE(BranchExists(repo_, "main"));
  EXPECT_TRUE(BranchExists(repo_, "task-1"));
  EXPECT_TRUE(BranchExists(repo_, "feature"));
  EXPECT_TRUE(base::FileExists(repo_ + "/.git"));
  auto list = ListWorktrees(repo_);
  ASSERT_TRUE(list);
  // The main checkout, "task-1" and "feature"; the refused removals dropped no entry.
  EXPECT_EQ(list->size(), 3u);
}

TEST_F(WorktreeTest, FolderOfAListedWorktreeGoesWhenGitRefusesTheRemoval) {
  // A locked worktree is listed, but git refuses to remove it with a single --force: its folder
  // goes all the same, and the branch stays.
  auto path = CreateWorktree(repo_, "locked");
  ASSERT_TRUE(path);
  Git(repo_, {"worktree", "lock", *path});
  auto removal = RemoveWorktree(repo_, *path);
  // Unlike for the unlisted paths above, an error here does not mean that the folder is still
  // there: git's refusal is reported although the files are gone.
  ASSERT_FALSE(removal.Result);
  EXPECT_TRUE(removal.Result.error().Text().starts_with("git worktree remove: "));
  EXPECT_FALSE(base::FileExists(*path));
  EXPECT_TRUE(BranchExists(repo_, "locked"));  // kept after a failed removal
  EXPECT_TRUE(base::FileExists(repo_ + "/f.txt"));
}

}  // namespace
}  // namespace lumect::git
