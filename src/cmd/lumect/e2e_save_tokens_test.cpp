// End-to-end runs of `lumect save-tokens`: the word list, the engine's own commands, a condensed
// tool run through a stand-in cargo, and the git runners in a temporary repository whose remote
// is a local bare repository. One home (and one repository) serves each suite.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/process.h"
#include "cmd/lumect/e2e_run.h"
#include "tests/support/temp_home.h"
#include "vexil/core/tracking.h"

namespace lumect {
namespace {

namespace fs = std::filesystem;
using ::testing::ContainsRegex;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A home for the program and the tools it runs: HOME and the XDG folders inside it, a bin folder
// first on PATH, and git's identity fixed.
class SaveTokensHome {
 public:
  SaveTokensHome() {
    bin_ = home_.Root() + "/bin";
    fs::create_directories(bin_);
  }
  const testsupport::TempHome& Home() const { return home_; }
  const std::string& Bin() const { return bin_; }
  // Lies under the XDG_DATA_HOME that Make() sets, so the two paths have to change together.
  std::string History() const { return home_.Root() + "/data/plov/history.json"; }

  // The command starts from an empty environment, so the program sees just the names set here. A
  // variable that a new test depends on has to be added in this method.
  base::Command Make(const std::string& program, std::vector<std::string> args,
                     const std::string& dir) const {
    base::Command cmd;
    cmd.argv = {program};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.dir = dir;
    cmd.emptyEnv = true;
    // Passed on only when set, so a sanitizer build keeps its options in the child. PATH is not in
    // this list because it needs bin_ put in front.
    for (const char* keep : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
      if (const char* v = std::getenv(keep)) cmd.Setenv(keep, v);
    }
    const char* path = std::getenv("PATH");
    // With PATH=/usr/bin the child gets "<root>/bin:/usr/bin", so a tool written to Bin() is found
    // before an installed one of the same name.
    cmd.Setenv("PATH", bin_ + ":" + (path ? path : "/usr/bin:/bin"));
    cmd.Setenv("HOME", home_.Home());
    cmd.Setenv("XDG_CONFIG_HOME", home_.Root() + "/config");
    cmd.Setenv("XDG_STATE_HOME", home_.Root() + "/state");
    cmd.Setenv("XDG_DATA_HOME", home_.Root() + "/data");
    cmd.Setenv("LANG", "C.UTF-8");
    // Keeps the machine's system-wide git configuration out, as HOME and XDG_CONFIG_HOME do for
    // the user's. Settings from either could change output that the tests compare exactly.
    cmd.Setenv("GIT_CONFIG_NOSYSTEM", "1");
    // With the identity in the environment git can commit without a configured user. The log and
    // show checks look for this name as "<Ann>".
    for (const char* who : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) cmd.Setenv(who, "Ann");
    for (const char* who : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) {
      cmd.Setenv(who, "ann@example.com");
    }
    return cmd;
  }

  // Runs one save-tokens word; an empty dir means the work folder. The exit status is left to the
  // caller, since many of the tests expect a failure.
  base::ProcessOutput Lumect(std::vector<std::string> args, const std::string& dir = "") const {
    args.insert(args.begin(), "save-tokens");
    return cli::e2e::RunToEnd(Make(LUMECT_BINARY, std::move(args), dir.empty() ? Work() : dir));
  }
  // A setup step that must work.
  std::string Git(std::vector<std::string> args, const std::string& dir) const {
    auto out = cli::e2e::RunToEnd(Make("git", std::move(args), dir));
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function returning
    // a string cannot do. After a failed step the test is marked failed but goes on.
    EXPECT_EQ(out.status.code, 0) << out.stdOut << out.stdErr;
    return out.stdOut;
  }
  std::string Work() const { return home_.WorkDir(); }

  // The recorded runs' (original_cmd, plov_cmd).
  std::vector<std::pair<std::string, std::string>> Runs() const {
    std::vector<std::pair<std::string, std::string>> runs;
    auto db = vexil::core::ReadHistory(History());
    // A history that cannot be read gives an empty list, not a failure, so callers check the size
    // before they use back() or an index.
    if (!db) return runs;
    for (const auto& r : db->Commands) runs.emplace_back(r.OriginalCmd, r.PLOVCmd);
    return runs;
  }

 private:
  testsupport::TempHome home_;
  std::string bin_;
};

// The home is static, so the tests of a suite share its files, history and cached output, and what
// one test leaves is there for the next. GoogleTest runs one suite at a time, so the derived git
// fixture can use the same pointer: each suite's set-up makes a fresh home and its tear-down drops
// it.
class SaveTokensE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { home_ = std::make_unique<SaveTokensHome>(); }
  static void TearDownTestSuite() { home_.reset(); }
  static std::unique_ptr<SaveTokensHome> home_;
};
std::unique_ptr<SaveTokensHome> SaveTokensE2E::home_;

TEST_F(SaveTokensE2E, ListsHelpAndUnknownWords) {
  auto r = home_->Lumect({});
  EXPECT_EQ(r.status.code, 0) << r.stdErr;
  ASSERT_THAT(r.stdOut, StartsWith("Available save-tokens commands:\n\n"));
  EXPECT_THAT(r.stdOut,
              EndsWith("\n\nRun 'lumect save-tokens gain' to see token savings stats.\n"));
  std::vector<std::string> words;
  std::istringstream lines(r.stdOut);
  for (std::string line; std::getline(lines, line);) {
    // The prefix is 21 characters long (2 spaces, "lumect", a space, "save-tokens", a space), so
    // what is kept starts at the word itself. The closing "Run 'lumect ..." line has no leading
    // spaces and is not counted.
    if (line.starts_with("  lumect save-tokens ")) words.push_back(line.substr(21));
  }
  // Adding or removing a word in the program means changing this number, and a new word has to go
  // in at its place in byte order.
  EXPECT_EQ(words.size(), 53u);
  EXPECT_TRUE(std::is_sorted(words.begin(), words.end()));

  r = home_->Lumect({"--help"});
  EXPECT_EQ(r.status.code, 0);
  EXPECT_THAT(r.stdOut, StartsWith("Manage the built-in shell output compaction engine."));
  EXPECT_THAT(r.stdOut, HasSubstr("Usage:\n  lumect save-tokens [command] [flags]\n"));
  EXPECT_THAT(r.stdOut,
              HasSubstr("Examples:\n  lumect save-tokens gain                  Show token "
                        "savings summary\n  lumect save-tokens gain --daily"));

  r = home_->Lumect({"frobnicate"});
  EXPECT_EQ(r.status.code, 1);
  EXPECT_EQ(r.stdErr,
            "Error: unknown save-tokens command: \"frobnicate\"\nRun 'lumect save-tokens' to see "
            "available commands\n");

  r = home_->Lumect({"deps"});
  // Unlike the unknown word above, deps is accepted and handed to the engine: the engine's text
  // arrives on standard output, and the failing code is reported in a separate line on the error
  // output.
  EXPECT_EQ(r.status.code, 1);
  EXPECT_EQ(r.stdOut, "vexil deps: not yet implemented\n");
  EXPECT_EQ(r.stdErr, "Error: save-tokens deps exited with code 1\n");
}

// Has to run before the cargo test below: the first two checks need a home with no recorded
// savings and no cached output, and that test leaves both behind. The declaration order gives
// this.
TEST_F(SaveTokensE2E, EngineCommands) {
  // No history yet: the hint, and "--help" is not taken by the subcommand itself.
  auto r = home_->Lumect({"gain", "--help"});
  EXPECT_EQ(r.status.code, 0);
  EXPECT_THAT(r.stdOut, StartsWith("No token savings data yet.\n"));

  r = home_->Lumect({"raw"});
  EXPECT_EQ(r.status.code, 1);
  EXPECT_THAT(r.stdErr, StartsWith("no cached output found"));

  r = home_->Lumect({"verify"});
  EXPECT_EQ(r.status.code, 0) << r.stdOut;
  // The count may not start with 0, so a run that found no tests at all does not pass here. The
  // exact number is left open, so built-in filter tests can be added freely.
  EXPECT_THAT(r.stdOut, ContainsRegex("^\n[1-9][0-9]* passed, 0 failed\n$"));

  // A project's filters (and their tests) count only in a folder the user trusted.
  const std::string project = home_->Work() + "/filtered";
  // The expected text is wrong on purpose. Once the folder counts, this test must fail, and "1
  // failed" then proves that it ran; a passing one would only raise a total that is not checked
  // here.
  testsupport::TempHome::Write(project + "/.vexil/filters.toml",
                               "schema_version = 1\n[filters.mine]\nmatch_command = \"^mytool\"\n"
                               "max_lines = 1\n[[tests.mine]]\nname = \"cut\"\n"
                               "input = \"a\\nb\"\nexpected = \"wrong\"\n");
  r = home_->Lumect({"verify"}, project);
  // Still no failure, so the project's broken test was left out, and the error output says why.
  EXPECT_THAT(r.stdOut, HasSubstr(" passed, 0 failed\n")) << r.stdOut;
  EXPECT_THAT(r.stdErr, HasSubstr("not tested: the folder is not trusted")) << r.stdErr;
  // trust is a command of lumect itself, so it goes through Make(); Lumect() would put save-tokens
  // in front of it. It runs in the project folder, the one to be trusted.
  auto trusted = cli::e2e::RunToEnd(home_->Make(LUMECT_BINARY, {"trust"}, project));
  // Fatal, because the next check says nothing about trust if this step did not work.
  ASSERT_EQ(trusted.status.code, 0) << trusted.stdErr;
  r = home_->Lumect({"verify"}, project);
  EXPECT_THAT(r.stdOut, HasSubstr(" passed, 1 failed\n")) << r.stdOut;

  r = home_->Lumect({"config", "--create"});
  EXPECT_EQ(r.status.code, 0) << r.stdErr;
  // Root()/config is the XDG_CONFIG_HOME set by Make().
  const std::string config = home_->Home().Root() + "/config/plov/config.toml";
  EXPECT_EQ(r.stdOut, "Created: " + config + "\n");
  EXPECT_TRUE(fs::exists(config));
  r = home_->Lumect({"config"});
  EXPECT_EQ(r.status.code, 0);
  EXPECT_THAT(r.stdOut, HasSubstr(config));

  r = home_->Lumect({"rewrite", "PLOV_DISABLED=1", "git", "status"});
  // rewrite answers through its status: 1 and no text for the command that carries
  // PLOV_DISABLED=1, 0 and the command text for the plain one. That text has no newline at its
  // end, which the exact comparison below relies on.
  EXPECT_EQ(r.status.code, 1);
  EXPECT_EQ(r.stdOut, "");
  r = home_->Lumect({"rewrite", "git", "status"});
  EXPECT_EQ(r.status.code, 0);
  EXPECT_EQ(r.stdOut, "git status");
  r = home_->Lumect({"proxy"});
  EXPECT_EQ(r.stdErr,
            "usage: vexil proxy <command> [args...]\nError: save-tokens proxy exited "
            "with code 1\n");

  // proxy: the program's own output and status, recorded as a passthrough run.
  r = home_->Lumect({"proxy", "sh", "-c", "echo hi; exit 3"});
  // The child's output arrives unchanged, while its status 3 shows up in the message on the error
  // output.
  EXPECT_EQ(r.stdOut, "hi\n");
  EXPECT_EQ(r.stdErr, "Error: save-tokens proxy exited with code 3\n");
  testsupport::TempHome::Write(home_->Work() + "/app.log", "line\n");
  r = home_->Lumect({"log", "app.log"});
  EXPECT_EQ(r.status.code, 0);
  EXPECT_EQ(r.stdOut, "line\n");
  const auto runs = home_->Runs();
  // Needed before size() - 2: the size is unsigned, so with fewer than two runs the subtraction
  // would wrap to a huge index. Counting from the end leaves room for runs recorded by earlier
  // steps and tests.
  ASSERT_GE(runs.size(), 2u);
  EXPECT_EQ(runs[runs.size() - 2],
            std::make_pair(std::string("sh -c echo hi; exit 3"),
                           std::string("vexil proxy: sh -c echo hi; exit 3")));
  // The log word is recorded as a run of cat, and the mark at the end shows that the text went
  // through as it was.
  EXPECT_EQ(runs.back(), std::make_pair(std::string("cat app.log"),
                                        std::string("vexil cat app.log (passthrough)")));
}

TEST_F(SaveTokensE2E, CargoTestIsCondensedAndRecorded) {
  // A stand-in cargo that prints a passing run of 300 tests.
  const std::string cargo = home_->Bin() + "/cargo";
  // The script exits with 9 for anything but `test`, which the fmt check at the end uses. It
  // writes the "Compiling" line to its error output first and the rest to standard output, so the
  // raw check can tell how the two are put together.
  testsupport::TempHome::Write(
      cargo,
      "#!/bin/sh\n[ \"$1\" = test ] || exit 9\necho '   Compiling demo v0.1.0' >&2\n"
      "echo '     Running unittests src/lib.rs (target/debug/deps/demo-1)'\n"
      "echo; echo 'running 300 tests'\ni=0\nwhile [ $i -lt 300 ]; do echo \"test t$i ... ok\"; "
      "i=$((i+1)); done\n"
      "echo; echo 'test result: ok. 300 passed; 0 failed; 0 ignored; 0 measured; 0 filtered "
      "out; finished in 0.01s'\n");
  // Without the execute permission the lookup along PATH would pass this file over and go on to an
  // installed cargo.
  fs::permissions(cargo, fs::perms::owner_all);
  auto r = home_->Lumect({"cargo", "test", "--release"});
  EXPECT_EQ(r.status.code, 0) << r.stdErr;
  EXPECT_THAT(r.stdOut, StartsWith("cargo test: 300 passed"));
  // The note about savings goes to the error output, so standard output holds nothing but the
  // condensed result.
  EXPECT_THAT(r.stdErr, StartsWith("[saved "));
  EXPECT_THAT(r.stdErr, HasSubstr("lumect save-tokens raw"));
  // Guards the back() below, which must not be called on an empty list. Runs() reads the history
  // file again on each call.
  ASSERT_FALSE(home_->Runs().empty());
  EXPECT_EQ(home_->Runs().back(), std::make_pair(std::string("cargo test test --release"),
                                                 std::string("vexil cargo test test --release")));
  // The raw text is kept for `raw`, byte for byte, with what a passing run wrote to its error
  // output (cargo's warnings go there).
  r = home_->Lumect({"raw"});
  // Standard output comes first and the error output after it with an empty line between, although
  // the script wrote the "Compiling" line before the others.
  EXPECT_THAT(r.stdOut, StartsWith("     Running unittests"));
  EXPECT_THAT(r.stdOut, EndsWith("finished in 0.01s\n\n   Compiling demo v0.1.0\n"));
  // A subcommand without a compressor runs unchanged.
  r = home_->Lumect({"cargo", "fmt"});
  EXPECT_EQ(r.stdErr, "Error: save-tokens cargo exited with code 9\n");
}

// The git runners against a clone whose origin is a bare repository in the same home.
class SaveTokensGitE2E : public SaveTokensE2E {
 protected:
  // GoogleTest calls this function in place of the base one it hides, so the base set-up has to be
  // called first or home_ would be null. The tear-down is inherited.
  static void SetUpTestSuite() {
    SaveTokensE2E::SetUpTestSuite();
    const std::string root = home_->Home().Root();
    // Naming the branch makes outputs such as "* main...origin/main" independent of git's default
    // branch name.
    home_->Git({"init", "-q", "--bare", "-b", "main", root + "/remote.git"}, root);
    home_->Git({"clone", "-q", root + "/remote.git", root + "/repo"}, root);
    testsupport::TempHome::Write(root + "/repo/file.txt", "one\ntwo\nthree\n");
    home_->Git({"add", "file.txt"}, Repo());
    // Two -m options give a subject and a body; the log check expects the body indented under the
    // subject.
    home_->Git({"commit", "-q", "-m", "first commit", "-m", "why it matters"}, Repo());
    home_->Git({"push", "-q", "origin", "main"}, Repo());
  }
  static std::string Repo() { return home_->Home().Root() + "/repo"; }
  // Goes through `lumect save-tokens git`, the code under test, whereas home_->Git() runs plain
  // git and insists on status 0. Use the latter for preparing a repository, and this one for what
  // a test checks.
  static base::ProcessOutput Git(std::vector<std::string> args) {
    args.insert(args.begin(), "git");
    return home_->Lumect(std::move(args), Repo());
  }
};

// Relies on the state left by the suite's set-up, one pushed commit and a clean tree, so it has to
// run before ChangingCommands.
TEST_F(SaveTokensGitE2E, ReadingCommands) {
  auto r = Git({"status"});
  EXPECT_EQ(r.stdOut, "* main...origin/main\nclean — nothing to commit\n");
  r = Git({"status", "-s"});
  // git itself prints nothing here for a clean tree; the runner says "ok" instead, without a
  // newline.
  EXPECT_EQ(r.stdOut, "ok");
  // Global options before the subcommand reach git.
  r = home_->Lumect({"git", "-C", Repo(), "status"}, home_->Home().Root());
  // Started in the folder above the repository, so this answer is only possible if -C was passed
  // on.
  EXPECT_EQ(r.stdOut, "* main...origin/main\nclean — nothing to commit\n");

  r = Git({"log"});
  // The hash and the age differ from run to run, so only their form is checked.
  EXPECT_THAT(r.stdOut, ContainsRegex("^[0-9a-f]{7} first commit \\(.* ago\\) <Ann>\n  why it "
                                      "matters\n$"));
  // Each commit keeps its own patch and file list.
  r = Git({"log", "-p"});
  EXPECT_THAT(r.stdOut, ContainsRegex("^[0-9a-f]{7} first commit \\("));
  EXPECT_THAT(r.stdOut, HasSubstr("\nfile.txt\n  @@ -0,0 +1,3 @@\n  +one\n  +two\n  +three"));
  r = Git({"log", "--stat"});
  EXPECT_THAT(r.stdOut, HasSubstr("\n  file.txt | 3\n  1 file changed, 3 insertions(+)"));
  r = Git({"log", "--oneline", "-n", "1"});
  EXPECT_THAT(r.stdOut, ContainsRegex("^[0-9a-f]{7} first commit\n$"));

  r = Git({"show", "HEAD:file.txt"});
  // HEAD:file.txt names a file's content and not a commit, so it comes through unchanged.
  EXPECT_EQ(r.stdOut, "one\ntwo\nthree\n");
  r = Git({"show"});
  EXPECT_THAT(r.stdOut, ContainsRegex("^[0-9a-f]{7} first commit \\(.* ago\\) <Ann>\nfile.txt "
                                      "\\| 3 \\+\\+\\+\n"));
  EXPECT_THAT(r.stdOut, HasSubstr("\nfile.txt\n  @@ -0,0 +1,3 @@\n  +one\n"));

  r = Git({"diff"});
  EXPECT_EQ(r.stdOut, "\n");
  r = Git({"branch"});
  EXPECT_EQ(r.stdOut, "* main\n");
  r = Git({"worktree", "list", "--porcelain"});
  // Accepts the path either in full or starting with "~".
  EXPECT_THAT(r.stdOut, ContainsRegex("^~?/.*repo [0-9a-f]{7} \\[main\\]\n$"));
  r = Git({"stash", "list"});
  EXPECT_EQ(r.stdOut, "No stashes\n");

  // Outside any repository.
  r = home_->Lumect({"git", "status"}, home_->Work());
  EXPECT_EQ(r.stdOut, "");
  EXPECT_THAT(r.stdErr, StartsWith("Not a git repository\n"));
  // Only that it fails is fixed, not the exact status.
  EXPECT_NE(r.status.code, 0);
}

// One long sequence in which the steps build on each other: edit, add, commit, push, then
// branches, stash and worktree. A step moved or left out changes what the later ones should print.
TEST_F(SaveTokensGitE2E, ChangingCommands) {
  testsupport::TempHome::Write(Repo() + "/file.txt", "one\ntwo\nthree\nfour\n");
  auto r = Git({"diff"});
  // One line was added after three, so the hunk goes from 3 lines to 4 (-1,3 +1,4). The three
  // unchanged lines are dropped: "+four" follows the hunk header directly.
  EXPECT_THAT(r.stdOut, StartsWith("file.txt | 1 +\n 1 file changed, 1 insertion(+)\n\n--- "
                                   "Changes ---\n\nfile.txt\n  @@ -1,3 +1,4 @@\n  +four\n"));
  r = Git({"diff", "--stat"});
  EXPECT_EQ(r.stdOut, "file.txt | 1 +\n 1 file changed, 1 insertion(+)\n");
  r = Git({"diff", "--no-compact"});
  // Here "+four" stands at the start of the line, as git prints it, and not indented as in the
  // condensed form.
  EXPECT_THAT(r.stdOut, HasSubstr("\n+four"));

  r = Git({"add"});
  // No path was given, yet the changed file is staged.
  EXPECT_EQ(r.stdOut, "ok 1 file changed, 1 insertion(+)\n");
  r = Git({"commit", "-m", "add four"});
  EXPECT_THAT(r.stdOut, ContainsRegex("^ok [0-9a-f]{7}\n$"));
  r = Git({"commit", "-m", "again"});
  // git itself ends with status 1 when there is nothing to commit; the runner reports that case as
  // a success.
  EXPECT_EQ(r.status.code, 0);
  EXPECT_EQ(r.stdOut, "ok (nothing to commit)\n");
  r = Git({"add"});
  EXPECT_EQ(r.stdOut, "ok (nothing to add)\n");

  r = Git({"push"});
  EXPECT_EQ(r.stdOut, "ok main\n") << r.stdErr;
  r = Git({"push"});
  EXPECT_EQ(r.stdOut, "ok (up-to-date)\n");
  r = Git({"pull"});
  EXPECT_EQ(r.stdOut, "ok (up-to-date)\n");

  // Another clone publishes a branch; fetch counts the new ref.
  const std::string other = home_->Home().Root() + "/other";
  home_->Git({"clone", "-q", home_->Home().Root() + "/remote.git", other}, home_->Work());
  // Made with plain git from a second clone, so the repository under test knows nothing of topic
  // until it fetches. main is known there already, hence one new ref and not two.
  home_->Git({"push", "-q", "origin", "main:topic"}, other);
  r = Git({"fetch"});
  EXPECT_EQ(r.stdOut, "ok fetched (1 new refs)\n") << r.stdErr;

  r = Git({"branch", "feature"});
  EXPECT_EQ(r.stdOut, "ok\n");
  r = Git({"branch"});
  // topic is listed as remote-only because no local branch has that name; the remote's main is
  // left out because there is a local one.
  EXPECT_EQ(r.stdOut, "* main\n  feature\n  remote-only (1):\n    topic\n");
  r = Git({"branch", "-d", "nope"});
  EXPECT_NE(r.status.code, 0);
  EXPECT_THAT(r.stdErr, StartsWith("FAILED: git branch -d nope\n"));

  r = Git({"stash"});
  EXPECT_EQ(r.stdOut, "ok (nothing to stash)\n");
  // The whole file is replaced, so the stash holds a change from 4 lines to 1. git omits a count
  // of one, which gives "-1,4 +1" below.
  testsupport::TempHome::Write(Repo() + "/file.txt", "zero\n");
  r = Git({"stash"});
  EXPECT_EQ(r.stdOut, "ok stashed\n");
  r = Git({"stash", "list"});
  EXPECT_THAT(r.stdOut, ContainsRegex("^stash@\\{0\\}: [0-9a-f]{7} add four\n$"));
  r = Git({"stash", "show"});
  EXPECT_THAT(r.stdOut, HasSubstr("\nfile.txt\n  @@ -1,4 +1 @@\n  -one\n"));
  r = Git({"stash", "pop"});
  // From here on the working tree holds the popped change again, so a later check cannot count on
  // a clean tree.
  EXPECT_EQ(r.stdOut, "ok stash pop\n");

  r = Git({"worktree", "add", "-q", home_->Home().Root() + "/wt2"});
  EXPECT_EQ(r.stdOut, "ok\n") << r.stdErr;
  r = Git({"worktree"});
  EXPECT_THAT(r.stdOut, HasSubstr("wt2 "));

  // Every handled run is in the history; an unhandled subcommand as a passthrough.
  r = Git({"rev-parse", "--abbrev-ref", "HEAD"});
  EXPECT_EQ(r.stdOut, "main\n");
  const auto runs = home_->Runs();
  ASSERT_FALSE(runs.empty());
  // rev-parse was the run just before, so it is the last entry. A passthrough keeps all its
  // arguments, while the commit looked for below is stored as plain "vexil git commit".
  EXPECT_EQ(runs.back().second, "vexil git rev-parse --abbrev-ref HEAD (passthrough)");
  EXPECT_NE(std::find(runs.begin(), runs.end(),
                      std::make_pair(std::string("git commit -m add four"),
                                     std::string("vexil git commit"))),
            runs.end());
}

}  // namespace
}  // namespace lumect
