/*
 * Runs the isolation code against real git repositories, real sandbox folders and in-memory
 * streams, all below temporary homes. The worktree tests create a session branch, bring it into
 * one state after another and compare both the printed notice and what is left on disk. The
 * sandbox tests cover the flags and settings, a whole session from set-up through resume to
 * export, and the answers to the exit question. The fixtures copy each outcome into the session,
 * as prepareIsolation does, because the clean-up and resume steps read it from there.
 */
#include "cmd/lumect/isolation.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/context.h"
#include "base/file.h"
#include "base/process.h"
#include "git/git.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_home.h"

namespace lumect::cli {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A failed ASSERT returns from this helper only; the calling test is marked as failed but goes on.
void put(const std::string& path, const std::string& text) {
  ASSERT_TRUE(base::WriteFile(path, text));
}

// What a function writes to a stream, read back as text.
class Captured {
 public:
  // open_memstream stores the buffer's address and size through these pointers. buf_ and size_ are
  // declared before f_, so their own initialisers have run by then and cannot overwrite what the
  // call stored.
  Captured() : f_(::open_memstream(&buf_, &size_)) {}
  ~Captured() {
    // The stream has to be closed first: closing still writes to the buffer, which then belongs to
    // the caller and needs free.
    std::fclose(f_);
    std::free(buf_);
  }
  std::FILE* f() { return f_; }
  std::string Text() {
    // buf_ and size_ are up to date only after a flush, and writing may have moved the buffer
    // since the last one.
    std::fflush(f_);
    return std::string(buf_, size_);
  }

 private:
  char* buf_ = nullptr;
  size_t size_ = 0;
  std::FILE* f_;
};

// A stream that reads the given text.
struct Input {
  // One byte more than the text leaves room for the closing null and keeps the size above zero for
  // an empty text: "e\n" gets 3 bytes. In "w+" mode the stream ends where the written text ends,
  // so a reader meets end of file there.
  explicit Input(const std::string& text) : f(::fmemopen(nullptr, text.size() + 1, "w+")) {
    std::fputs(text.c_str(), f);
    // Goes back to the start, as reading would otherwise begin behind the text just written.
    std::rewind(f);
  }
  ~Input() { std::fclose(f); }
  std::FILE* f;
};

// A real repository on branch "dev" with one commit, in a temporary home whose TMPDIR takes the
// session worktrees.
class SessionWorktreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.emplace("TMPDIR", home_.Root());
    // A fixed identity lets commits work on a machine where git was never set up, and leaving out
    // the global and system files keeps a developer's own settings from changing the results.
    for (auto [k, v] : {std::pair{"GIT_AUTHOR_NAME", "t"},
                        {"GIT_AUTHOR_EMAIL", "t@e"},
                        {"GIT_COMMITTER_NAME", "t"},
                        {"GIT_COMMITTER_EMAIL", "t@e"},
                        {"GIT_CONFIG_GLOBAL", "/dev/null"},
                        {"GIT_CONFIG_NOSYSTEM", "1"}}) {
      env_.emplace_back(k, v);
    }
    repo_ = home_.WorkDir();
    // "dev" differs from kDefaultBaseBranch, so a base of "dev" in a result was read from the
    // repository and is not the fallback.
    runGit(repo_, {"init", "-q", "-b", "dev"});
    put(repo_ + "/a.txt", "a\n");
    runGit(repo_, {"add", "."});
    runGit(repo_, {"commit", "-q", "-m", "first"});
    s_.ID = "ab12cd34";
    s_.Directory = repo_;
  }

  // Runs git directly rather than through the code under test, and shows git's output when a
  // command fails.
  static void runGit(const std::string& dir, std::vector<std::string> args) {
    base::Command cmd;
    cmd.argv = {"git", "-C", dir};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    auto out = base::CombinedOutput(base::Context::Background(), std::move(cmd));
    ASSERT_TRUE(out && out->Check()) << (out ? out->stdOut : out.error().Text());
  }

  // Creates a worktree and records it in s_ together with the original folder, which cleanUp and
  // the resume tests depend on. A test that wants a second worktree must reset s_.Worktree first,
  // or this call would resume the old one.
  session::WorktreeRef setUp(const std::string& branch) {
    Captured notes;
    auto ref = setupSessionWorktree(s_, repo_, branch, notes.f());
    EXPECT_TRUE(ref && *ref) << (ref ? "none" : ref.error().Text());
    // The EXPECT above does not stop the function, so an empty result has to be caught before it
    // is dereferenced.
    if (!ref || !*ref) return {};
    EXPECT_EQ(notes.Text(),
              "Working in worktree: " + (*ref)->Path + " (branch: " + (*ref)->Branch + ")\n");
    s_.Worktree = **ref;
    s_.OriginalDir = repo_;
    return **ref;
  }

  std::string cleanUp() {
    Captured notes;
    cleanupSessionWorktree(s_, notes.f());
    return notes.Text();
  }

  testsupport::TempHome home_;
  std::optional<testsupport::ScopedEnv> tmp_;
  std::vector<testsupport::ScopedEnv> env_;
  std::string repo_;
  session::Session s_;
};

// The branch name comes from the session's ID, the folder from TMPDIR and the branch, and the base
// from the branch checked out in the repository.
TEST_F(SessionWorktreeTest, DefaultBranchNameAndBase) {
  auto ref = setUp("");
  EXPECT_EQ(ref.Branch, "lumect-session-ab12cd34");
  EXPECT_EQ(ref.Path, home_.Root() + "/lumect-wt-lumect-session-ab12cd34");
  EXPECT_EQ(ref.BaseBranch, "dev");
  EXPECT_TRUE(fs::exists(ref.Path + "/a.txt"));
  // A session that has a worktree goes on in it, whatever branch is asked for.
  Captured notes;
  auto again = setupSessionWorktree(s_, repo_, "feature-x", notes.f());
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(**again, ref);
  EXPECT_THAT(notes.Text(), HasSubstr("Resuming worktree: "));
  // With the stored worktree gone, the requested name counts again.
  s_.Worktree.reset();
  EXPECT_EQ(setUp("feature-x").Branch, "feature-x");
}

// Three rounds in one repository, each on a branch of its own, so that what one round leaves
// behind does not disturb the next.
TEST_F(SessionWorktreeTest, CleanupKeepsWorkAndRemovesNothingElse) {
  // No changes: folder and branch go.
  auto ref = setUp("clean");
  EXPECT_EQ(cleanUp(), "Worktree and branch clean cleaned up\n");
  EXPECT_FALSE(fs::exists(ref.Path));
  EXPECT_FALSE(git::BranchExists(repo_, "clean"));

  // Uncommitted edits: both stay.
  s_.Worktree.reset();
  ref = setUp("edited");
  // a.txt is tracked, so the edit is an uncommitted change even though no file was added.
  put(ref.Path + "/a.txt", "changed\n");
  EXPECT_EQ(cleanUp(), "Worktree kept at " + ref.Path + " \u2014 has uncommitted changes\n");
  EXPECT_TRUE(fs::exists(ref.Path + "/a.txt"));

  // Committed work: the branch stays for merging, the folder goes.
  s_.Worktree.reset();
  ref = setUp("committed");
  put(ref.Path + "/b.txt", "b\n");
  // Committing leaves the worktree clean, so the clean-up gets past the check for uncommitted
  // changes and has to decide by comparing with "dev".
  runGit(ref.Path, {"add", "."});
  runGit(ref.Path, {"commit", "-q", "-m", "work"});
  EXPECT_EQ(cleanUp(), "Branch committed kept for merging\n");
  EXPECT_FALSE(fs::exists(ref.Path));
  EXPECT_TRUE(git::BranchExists(repo_, "committed"));
}

// A base that cannot be compared with (detached, or gone) never lets committed work be deleted.
TEST_F(SessionWorktreeTest, UnknownBaseKeepsTheBranch) {
  for (const char* base : {"HEAD", "no-such-branch"}) {
    s_.Worktree.reset();
    const std::string branch = std::string("w-") + (base[0] == 'H' ? "detached" : "gone");
    auto ref = setUp(branch);
    // Overrides the base that was recorded as "dev". "HEAD" is refused by name and
    // "no-such-branch" by the lookup of the branch, so both ways to an unknown answer are covered.
    s_.Worktree->BaseBranch = base;
    put(ref.Path + "/c.txt", "c\n");
    runGit(ref.Path, {"add", "."});
    runGit(ref.Path, {"commit", "-q", "-m", "work"});
    EXPECT_EQ(cleanUp(), "Branch " + branch + " kept for merging\n") << base;
    EXPECT_TRUE(git::BranchExists(repo_, branch)) << base;
  }
}

// A status that fails (here a broken index) never reads as "nothing to keep".
TEST_F(SessionWorktreeTest, FailedCheckKeepsEverything) {
  auto ref = setUp("broken");
  // A linked worktree keeps its index in the main repository under .git/worktrees, in a folder
  // named after the worktree. Only that index is spoilt, so the status check in the worktree fails
  // while lookups in the repository still work.
  put(repo_ + "/.git/worktrees/" + fs::path(ref.Path).filename().string() + "/index", "garbage");
  EXPECT_EQ(cleanUp(), "Worktree kept at " + ref.Path + " \u2014 could not be checked\n");
  EXPECT_TRUE(fs::exists(ref.Path + "/a.txt"));
  EXPECT_TRUE(git::BranchExists(repo_, "broken"));
}

// Takes the fallbacks in turn: the folder is gone but the branch is left, then both are gone, then
// the original folder is not in a repository at all.
TEST_F(SessionWorktreeTest, ResumeRecreatesFromTheBranchOrStartsFresh) {
  auto ref = setUp("resumed");
  // Removes the folder and git's record of it; the branch and its commit stay.
  runGit(repo_, {"worktree", "remove", "--force", ref.Path});
  Captured notes;
  auto again = resumeSessionWorktree(s_, repo_, notes.f());
  ASSERT_TRUE(again && *again) << (again ? "none" : again.error().Text());
  EXPECT_EQ((*again)->Path, ref.Path);
  EXPECT_EQ(notes.Text(), "Resuming worktree: " + ref.Path + " (branch: resumed)\n");
  EXPECT_TRUE(fs::exists(ref.Path + "/a.txt"));

  // The worktree goes first because git refuses to delete a branch that is checked out in one.
  runGit(repo_, {"worktree", "remove", "--force", ref.Path});
  runGit(repo_, {"branch", "-D", "resumed"});
  Captured gone;
  again = resumeSessionWorktree(s_, repo_, gone.f());
  // The result is a success that holds nothing, so the outer and the inner value are checked
  // separately.
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(gone.Text(), "Worktree and branch gone \u2014 starting fresh in " + repo_ + "\n");

  // repo_ is still passed as the working folder, so the notice naming the home shows that the
  // stored original folder takes precedence.
  s_.OriginalDir = home_.Home();
  Captured norepo;
  again = resumeSessionWorktree(s_, repo_, norepo.f());
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(norepo.Text(),
            "Worktree gone and not in a git repo \u2014 starting fresh in " + home_.Home() + "\n");
}

// The home folder is not inside a repository. The expected text also shows the context that
// prepareIsolation puts in front of the inner error.
TEST_F(SessionWorktreeTest, OutsideARepository) {
  ParsedCommand cmd;
  cmd.values = {{"worktree", "auto"}};
  Captured notes;
  auto iso = prepareIsolation(cmd, s_, {}, home_.Home(), notes.f());
  ASSERT_FALSE(iso);
  EXPECT_EQ(iso.error().Text(),
            "setting up worktree: not in a git repository \u2014 cannot create worktree");
}

TEST_F(SessionWorktreeTest, PrepareAndSettleAWorktreeSession) {
  // Points git at a repository that does not exist. The worktree must be created all the same, and
  // the variable must be gone from the environment afterwards.
  testsupport::ScopedEnv gitDir("GIT_DIR", "/elsewhere/.git");
  ParsedCommand cmd;
  // "auto" must not reach the resume line, which names the real branch instead. The blank in "big
  // m" makes quoting necessary there.
  cmd.values = {{"worktree", "auto"}, {"model", "big m"}};
  cmd.changed = {"worktree", "model"};
  Captured notes;
  auto iso = prepareIsolation(cmd, s_, {}, repo_, notes.f());
  ASSERT_TRUE(iso) << iso.error().Text();
  EXPECT_EQ(iso->AgentDir, s_.Worktree->Path);
  EXPECT_EQ(s_.OriginalDir, repo_);
  EXPECT_EQ(std::getenv("GIT_DIR"), nullptr);

  const std::string hist = home_.Root() + "/hist";
  testsupport::ScopedEnv histfile("HISTFILE", hist);
  // Without a user message the session counts as empty, and settleIsolation would print no resume
  // command.
  s_.Messages.push_back({.Role = "user", .Content = "hi"});
  Captured end;
  settleIsolation(cmd, s_, *iso, iso->AgentDir, stdin, end.f());
  const std::string line =
      "lumect --resume ab12cd34 --model 'big m' --worktree lumect-session-ab12cd34";
  // Nothing was changed in the worktree, so it is removed, yet the resume line still carries its
  // branch.
  EXPECT_THAT(end.Text(), HasSubstr("cleaned up\n"));
  EXPECT_THAT(end.Text(), HasSubstr("To resume this session:\n  " + line));
  // The shell history gets the bare command, without the colour codes of the notice.
  EXPECT_EQ(*base::ReadFile(hist), line + "\n");
}

TEST(SandboxFlagsTest, Conflicts) {
  EXPECT_EQ(validateSandboxFlags(true, "auto", "", std::nullopt).error().Text(),
            "--sandbox and --worktree are mutually exclusive");
  EXPECT_EQ(validateSandboxFlags(false, "", "1G", std::nullopt).error().Text(),
            "--sandbox-memory requires --sandbox or a resumed sandbox session");
  // The reference alone makes the limit valid, even with no stored limit and without --sandbox.
  EXPECT_TRUE(validateSandboxFlags(false, "", "1G", session::SandboxRef{"/r", ""}));
  EXPECT_TRUE(validateSandboxFlags(true, "", "1G", std::nullopt));
}

TEST(SandboxSettingsTest, ReadOnlyPathsAndEnvironment) {
  testsupport::TempHome home;
  fs::create_directories(home.Home() + "/src");
  config::SandboxConfig cfg;
  // One entry for each rule: a home path, a path with blanks and ".." that is trimmed and
  // normalised to the work folder, an empty entry that is skipped silently, and a missing path
  // that is skipped with a notice.
  cfg.ReadOnlyPaths = {"~/src", "  " + home.WorkDir() + "/../work/ ", "", "/nope"};
  Captured notes;
  auto paths = sandboxReadOnlyPaths(cfg, notes.f());
  ASSERT_TRUE(paths) << paths.error().Text();
  EXPECT_EQ(*paths, (std::vector<std::string>{home.Home() + "/src", home.WorkDir()}));
  EXPECT_EQ(notes.Text(), "sandbox: skipping missing read-only path /nope\n");
  cfg.ReadOnlyPaths = {"relative/dir"};
  EXPECT_EQ(sandboxReadOnlyPaths(cfg, notes.f()).error().Text(),
            "sandbox read-only path must be absolute or start with ~: relative/dir");

  // The name loses its blanks and "~/x" is expanded; "~not" stays, since only "~" alone or "~/"
  // stands for the home.
  cfg.Environment = {{" _a1 ", "~/x"}, {"PLAIN", "~not"}};
  auto env = sandboxEnvironment(cfg);
  ASSERT_TRUE(env) << env.error().Text();
  EXPECT_EQ(*env,
            (std::map<std::string, std::string>{{"_a1", home.Home() + "/x"}, {"PLAIN", "~not"}}));
  // A leading digit, a character that is not allowed, an empty name and a letter outside ASCII.
  for (const char* bad : {"1ABC", "A-B", "", "\u00e9"}) {
    cfg.Environment = {{bad, "v"}};
    EXPECT_THAT(sandboxEnvironment(cfg).error().Text(),
                HasSubstr("invalid sandbox environment variable name"))
        << bad;
  }
}

// A --sandbox session: set up with the flag's memory limit, re-attached on resume with the stored
// one, and dropped from the record once its files are exported at the end.
TEST(SandboxSessionTest, PrepareResumeAndSettle) {
  testsupport::TempHome home;
  config::SandboxConfig cfg;
  cfg.Directory = home.Root() + "/boxes";
  cfg.MaxMemory = "4G";
  session::Session s = session::New("openai", "m", home.WorkDir());
  ParsedCommand cmd;
  // The flag's 1G differs from the configured 4G, so the checks below show which of the two was
  // used and stored.
  cmd.values = {{"sandbox", "true"}, {"sandbox-memory", "1G"}};
  Captured notes;
  auto iso = prepareIsolation(cmd, s, cfg, home.WorkDir(), notes.f());
  ASSERT_TRUE(iso) << iso.error().Text();
  const std::string root = cfg.Directory + "/" + s.ID;
  EXPECT_EQ(iso->AgentDir, root);
  EXPECT_EQ(s.Sandbox, (session::SandboxRef{root, "1G"}));
  EXPECT_EQ(s.OriginalDir, home.WorkDir());
  EXPECT_EQ(notes.Text(), "Sandbox mode: isolated filesystem at " + root + " (memory limit 1G)\n");

  // The flag is off and no limit is given, so both the sandbox and its 1G can only come from the
  // session record.
  cmd.values = {{"sandbox", "false"}};
  Captured resumed;
  iso = prepareIsolation(cmd, s, cfg, home.WorkDir(), resumed.f());
  ASSERT_TRUE(iso) << iso.error().Text();
  EXPECT_EQ(resumed.Text(), "Resuming sandbox: " + root + " (memory limit 1G)\n");

  put(root + "/made.txt", "m");
  s.Messages.push_back({.Role = "user", .Content = "hi"});
  // Picks the export, which also deletes the sandbox and so makes settleIsolation drop the
  // reference.
  Input in("e\n");
  Captured end;
  settleIsolation(cmd, s, *iso, "", in.f, end.f());
  EXPECT_THAT(end.Text(),
              HasSubstr("Exported 1 file(s) to " + home.WorkDir() + "/sandbox-" + s.ID));
  // The colour reset right behind the ID shows that the command carries no further flags.
  EXPECT_THAT(end.Text(),
              HasSubstr("To resume this session:\n  lumect --resume " + s.ID + "\x1b[0m"));
  EXPECT_FALSE(s.Sandbox);
  // Loaded from the store rather than read from s, so this fails if the record is not saved after
  // the reference is dropped.
  auto saved = session::Store::Default().Load(s.ID);
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_FALSE(saved->Sandbox);
}

class SandboxExitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sb = sandbox::Setup(home_.Root() + "/sandboxes", "ab12cd34", "", 0, "", 0);
    ASSERT_TRUE(sb) << sb.error().Text();
    sb_ = *sb;
  }
  // Answers the question with the given text, stores in gone whether the sandbox may be dropped,
  // and returns the notices.
  std::string answer(const std::string& in, bool* gone) {
    Input input(in);
    Captured notes;
    *gone = promptSandboxExit(sb_, home_.WorkDir(), input.f, notes.f());
    return notes.Text();
  }
  testsupport::TempHome home_;
  sandbox::Sandbox sb_;
};

TEST_F(SandboxExitTest, Answers) {
  bool gone = true;
  // Empty: removed without a question.
  EXPECT_EQ(answer("", &gone), "");
  EXPECT_TRUE(gone);
  EXPECT_FALSE(fs::exists(sb_.Root));

  const std::string dest = home_.WorkDir() + "/sandbox-ab12cd34";
  EXPECT_EQ(exportDest(sb_, home_.WorkDir()), dest);
  // The default answer, an unknown word, end of input without a line, and a letter that is not on
  // offer all keep the files.
  for (const char* keep : {"\n", "keep\n", "", "x\n"}) {
    // The first pass needs the folder back, since the empty sandbox was deleted above; later
    // passes find it in place.
    fs::create_directories(sb_.Root);
    put(sb_.Root + "/f.txt", "f");
    const std::string text = answer(keep, &gone);
    EXPECT_FALSE(gone) << keep;
    EXPECT_EQ(text, "\nSandbox files at " + sb_.Root +
                        "\n  [k] keep them there (default)\n  [e] export to " + dest +
                        "\n  [d] delete\nChoice [k/e/d]: Keeping sandbox at " + sb_.Root + "\n");
    EXPECT_TRUE(fs::exists(sb_.Root + "/f.txt"));
  }
  // The file left by the last pass is the one exported. The blanks and the capital letter show
  // that the answer is trimmed and lowered.
  EXPECT_THAT(answer(" E \n", &gone), HasSubstr("Exported 1 file(s) to " + dest + "\n"));
  EXPECT_TRUE(gone);
  EXPECT_TRUE(fs::exists(dest + "/f.txt"));
  EXPECT_FALSE(fs::exists(sb_.Root));

  fs::create_directories(sb_.Root);
  put(sb_.Root + "/g.txt", "g");
  EXPECT_THAT(answer("delete\n", &gone), HasSubstr("Sandbox deleted.\n"));
  EXPECT_TRUE(gone);
  EXPECT_FALSE(fs::exists(sb_.Root));
}

// A root that cannot be listed is kept and reported, never deleted unasked.
TEST_F(SandboxExitTest, UnreadableRootIsKept) {
  put(sb_.Root + "/f.txt", "f");
  bool gone = true;
  // The superuser can list a folder whatever its mode, so this part is skipped there. Mode 0300
  // takes away reading but still allows entries to be deleted, so the surviving file shows that no
  // deletion was tried.
  if (::geteuid() != 0) {
    ::chmod(sb_.Root.c_str(), 0300);
    EXPECT_EQ(answer("d\n", &gone), "Sandbox at " + sb_.Root + " could not be read; keeping it\n");
    EXPECT_FALSE(gone);
    ::chmod(sb_.Root.c_str(), 0700);
    EXPECT_TRUE(fs::exists(sb_.Root + "/f.txt"));
  }
  // A root that is no folder any more cannot be listed by any user.
  fs::remove_all(sb_.Root);
  put(sb_.Root, "not a folder");
  // The waiting "d" is never read: the check of the root returns before the question is asked.
  EXPECT_EQ(answer("d\n", &gone), "Sandbox at " + sb_.Root + " could not be read; keeping it\n");
  EXPECT_FALSE(gone);
  EXPECT_TRUE(fs::exists(sb_.Root));
}

}  // namespace
}  // namespace lumect::cli
