/*
 * Feeds literal git output to the compacting filters and compares the text they return, so the
 * expected strings fix the layout down to spaces and line breaks. The diff tests build their input
 * from one shared header and a generator of numbered lines. The log, status, branch, stash and
 * worktree tests each have their own input, followed by the variants that take text from commands
 * that already ran. The last test calls the entry point itself, with a command value it must
 * refuse.
 */
#include "vexil/cmds/git.h"

#include <gtest/gtest.h>

#include <sstream>

#include "vexil/test_env.h"

namespace vexil::git {
namespace {

// Numbers from 0 and ends each line with a break, so Lines("+l", 150) runs from +l0 to +l149 and
// more diff text can be appended directly.
std::string Lines(const std::string& prefix, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += prefix + std::to_string(i) + "\n";
  return out;
}

// The "---" and "+++" lines here come before any "@@", so they must not reach the counts: the
// second case below expects +1 -1 with this header in front.
constexpr const char* kHeader =
    "diff --git a/a.go b/a.go\nindex 1..2 100644\n--- a/a.go\n+++ b/a.go\n";

TEST(CompactDiffTest, Cases) {
  const struct {
    std::string diff;
    size_t cap;
    std::string want;
  } cases[] = {
      {"", 500, ""},
      // Leading context dropped, trailing context kept, the section heading dropped, the
      // no-newline marker never shown, a "---" line inside a hunk is context.
      {std::string(kHeader) +
           "@@ -1,6 +1,6 @@ func main() {\n c1\n c2\n c3\n-old\n+new\n---x\n\\ No newline at end "
           "of file\n c4\n",
       500, "\na.go\n  @@ -1,6 +1,6 @@\n  -old\n  +new\n  ---x\n  +1 -2"},
      // Context between two changes stays; context after the last change goes.
      {std::string(kHeader) + "@@ -1,5 +1,5 @@\n c1\n-a\n c2\n+b\n c3\n c4\n", 500,
       "\na.go\n  @@ -1,5 +1,5 @@\n  -a\n   c2\n  +b\n  +1 -1"},
      {"diff --git weird\n@@ -0,0 +1 @@\n+x\n", 500, "\nunknown\n  @@ -0,0 +1 @@\n  +x\n  +1 -0"},
      // An empty line inside a hunk is context; the final line break is not one more line.
      {"diff --git a/x b/x\n@@ -1,2 +1,2 @@\n-a\n\n+b\n", 500,
       "\nx\n  @@ -1,2 +1,2 @@\n  -a\n  \n  +b\n  +1 -1"},
  };
  // The cases have no names, so a failure prints the input diff to show which one broke.
  for (const auto& c : cases) EXPECT_EQ(CompactDiff(c.diff, c.cap), c.want) << c.diff;
}

// Two limits are at work: a hunk shows at most 100 lines, and the cap bounds the output as a
// whole. With a cap of 5 the summary on top still counts the whole diff, +150, while the footer
// under the file counts only the lines read before the stop, +3.
TEST(CompactDiffTest, CapsHunkAndOutput) {
  // 150 added lines: 100 kept, the rest counted, the footer pointing at the full diff.
  const std::string big = std::string(kHeader) + "@@ -0,0 +1,150 @@\n" + Lines("+l", 150);
  const std::string out = CompactDiff(big, 500);
  EXPECT_NE(out.find("  +l99\n  ... (50 lines truncated)\n  +150 -0\n"
                     "[full diff: lumect save-tokens git diff --no-compact]"),
            std::string::npos)
      << out;
  // Numbering starts at 0, so +l99 is the hundredth line and +l100 the first one hidden.
  EXPECT_EQ(out.find("+l100"), std::string::npos);

  // The line cap stops reading; the file's counts so far and the footer still follow.
  const std::string capped = CompactDiff(big, 5);
  // What the cap hid is still named: every file, with its counts, comes first.
  EXPECT_EQ(capped,
            "1 files changed:\n  a.go +150 -0\n"
            "\na.go\n  @@ -0,0 +1,150 @@\n  +l0\n  +l1\n  +l2\n\n... (more changes truncated)\n"
            "  +3 -0\n[full diff: lumect save-tokens git diff --no-compact]");
  // The second file lies wholly beyond the cap and is visible only through the summary, so only
  // the start of the output is compared.
  const std::string two = big + "diff --git a/b.go b/b.go\n@@ -1 +1 @@\n-x\n+y\n";
  EXPECT_TRUE(CompactDiff(two, 5).starts_with("2 files changed:\n  a.go +150 -0\n  b.go +1 -1\n"));
}

TEST(GitLogFilterTest, RecordsAndUserLayouts) {
  const std::string subject100(100, 's');
  const std::string records =
      "abc1234 " + subject100 +
      " (2 days ago) <Ann>\nb1\n\nb2\nb3\nb4\nb5\n"
      "Signed-off-by: Ann <a@x>\n---END---\nbcd2345 second (3 days ago) <Bob>\n\n---END---\n";
  // The default width is 80: 8 characters for "abc1234 ", 69 of the subject and 3 dots.
  const std::string cut = "abc1234 " + std::string(69, 's') + "...";
  // Three body lines are shown and b4 and b5 make up the "+2"; the empty line and the sign-off
  // trailer are neither shown nor counted.
  EXPECT_EQ(filterLogOutput(records, 10, false, false),
            cut + "\n  b1\n  b2\n  b3\n  [+2 lines omitted]\nbcd2345 second (3 days ago) <Bob>");
  EXPECT_EQ(filterLogOutput(records, 1, false, false).find("bcd2345"), std::string::npos);
  // A user limit: width 120 and no entry cap.
  EXPECT_NE(filterLogOutput(records, 1, true, false).find("abc1234 " + subject100 + " (2 days"),
            std::string::npos);
  // The user's own layout: line by line, empty lines kept.
  EXPECT_EQ(filterLogOutput("a\n\nb\nc\n\n", 2, false, true), "a\n");
  // Without a user limit the 2 counts raw lines, so "a" and the empty line after it give "a\n".
  // With one, all the lines stay and just the trailing breaks go.
  EXPECT_EQ(filterLogOutput("a\n\nb\nc\n\n", 2, true, true), "a\n\nb\nc");
}

TEST(GitStatusFilterTest, Porcelain) {
  vexil::testing::Env env;  // default limits, whatever the caller's configuration says
  EXPECT_EQ(formatStatusOutput(""), "Clean working tree");
  // A branch line alone means no changes, so the clean message follows it; empty input above has
  // no branch to show and gets a different text.
  EXPECT_EQ(formatStatusOutput("## main...origin/main [ahead 1]\n"),
            "* main...origin/main [ahead 1]\nclean — nothing to commit");
  // Each status pair can feed two groups: MM puts a.go under both staged and modified. UU counts
  // only as a conflict, without its name, and the ignored entry is left out.
  EXPECT_EQ(formatStatusOutput("## main\nMM a.go\nUU b.go\n!! ignored\n?? new.txt\n"),
            "* main\n+ Staged: 1 files\n   a.go\n~ Modified: 1 files\n   a.go\n"
            "? Untracked: 1 files\n   new.txt\nconflicts: 1 files");
  std::string twenty = "## main\n";
  // Fifteen names are listed, f0 to f14, and the other five become "+5 more", while the heading
  // keeps the full 20.
  for (int i = 0; i < 20; ++i) twenty += "A  f" + std::to_string(i) + "\n";
  const std::string out = formatStatusOutput(twenty);
  EXPECT_NE(out.find("+ Staged: 20 files\n"), std::string::npos);
  EXPECT_NE(out.find("   f14\n   ... +5 more"), std::string::npos) << out;
  EXPECT_EQ(out.find("f15"), std::string::npos);
}

TEST(GitStatusFilterTest, LongFormWithoutHints) {
  // Input made up of hints and empty lines leaves nothing to print, and "ok" stands in for the
  // empty result.
  EXPECT_EQ(filterStatusWithArgs("  (use \"git add <file>...\" to include)\n\n"), "ok");
  EXPECT_EQ(filterStatusWithArgs("On branch main\nChanges not staged for commit:\n"
                                 "  (use \"git restore <file>...\" to discard)\n"
                                 "\tmodified:   a.go\n\n"
                                 "no changes added to commit (use \"git add\" and/or \"git commit "
                                 "-a\")\n"),
            "On branch main\nChanges not staged for commit:\n\tmodified:   a.go");
  // The clean message ends the output: it is trimmed, and the x after it is dropped.
  EXPECT_EQ(filterStatusWithArgs("On branch main\n  nothing to commit, working tree clean  \nx\n"),
            "On branch main\nnothing to commit, working tree clean");
}

TEST(GitListFilterTest, BranchStashWorktree) {
  // With no line marked as current, the first line still appears, with an empty name.
  EXPECT_EQ(filterBranchOutput("  dev\n"), "* \n  dev");
  std::string remotes =
      "* main\n  dev\n  remotes/origin/HEAD -> origin/main\n"
      "  remotes/origin/main\n  remotes/origin/dev\n  remotes/upstream/x\n";
  // main and dev exist locally, so their origin copies are hidden, as is the HEAD pointer. That
  // leaves twelve remote-only names, ten shown and two counted; upstream/x keeps its full path and
  // stays outside that count.
  for (int i = 0; i < 12; ++i) remotes += "  remotes/origin/r" + std::to_string(i) + "\n";
  const std::string branches = filterBranchOutput(remotes);
  EXPECT_TRUE(
      branches.starts_with("* main\n  dev\n  remotes/upstream/x\n  remote-only (12):\n"
                           "    r0\n"))
      << branches;
  EXPECT_TRUE(branches.ends_with("    r9\n    ... +2 more")) << branches;

  // The "WIP on main:" and "On dev:" parts are cut, while a line that does not fit the pattern
  // passes through as it is.
  EXPECT_EQ(filterStashList("stash@{0}: WIP on main: 1a2b3c4 fix parser\nodd line\n"
                            "stash@{1}: On dev: later\n"),
            "stash@{0}: 1a2b3c4 fix parser\nodd line\nstash@{1}: later");

  EXPECT_EQ(filterWorktreeList("/Users/u/repo  1a2b3c4 [main]\n\n/Users/uv/x 2b3c4d5 [dev] locked\n"
                               "/bare (bare)\n",
                               "/Users/u"),
            "~/repo 1a2b3c4 [main]\n~v/x 2b3c4d5 [dev] locked\n/bare (bare)");
}

TEST(GitHookTextTest, OutputOfCommandsThatRan) {
  // git's default log layout becomes one line per commit, capped at 50 with a count of the rest.
  std::string log;
  for (int i = 0; i < 60; ++i) {
    // The 39 fixed digits plus i % 10 make a 40-digit hash for every i. All of them shorten to
    // 0123456, so only the subject number tells the commits apart.
    log += "commit 0123456789abcdef0123456789abcdef0123456" + std::to_string(i % 10) +
           "\nAuthor: Ann Lee <ann@example.com>\nDate:   Mon Dec 14 10:00:00 2026 +0000\n\n"
           "    subject " +
           std::to_string(i) + "\n\n    body line\n    Signed-off-by: Ann\n\n";
  }
  const std::string out = CompactLogText(log, false, false);
  EXPECT_TRUE(
      out.starts_with("0123456 subject 0 (Mon Dec 14 10:00:00 2026 +0000) <Ann Lee>\n"
                      "  body line\n0123456 subject 1"))
      << out.substr(0, 200);
  EXPECT_TRUE(
      out.ends_with("subject 49 (Mon Dec 14 10:00:00 2026 +0000) <Ann Lee>\n  body line\n"
                    "... +10 more commits"))
      << out.substr(out.size() - 200);
  EXPECT_EQ(CompactLogText("a1 one\nb2 two\n", true, true), "a1 one\nb2 two");

  // show: the header stays, the patch is compacted; a blob comes back unchanged.
  EXPECT_EQ(CompactShowText("commit abc\nAuthor: A\n\n    fix\n\n" + std::string(kHeader) +
                            "@@ -1 +1 @@\n-a\n+b\n"),
            "commit abc\nAuthor: A\n\n    fix\n\na.go\n  @@ -1 +1 @@\n  -a\n  +b\n  +1 -1");
  EXPECT_EQ(CompactShowText("just a file\n"), "just a file\n");
  // A stat listing holds no patch, so it comes back as it was, final line break included.
  EXPECT_EQ(CompactDiffText(" a.go | 2 +-\n"), " a.go | 2 +-\n");

  // Decides whether the arguments make git branch print a list. The value after --contains must
  // not be taken for a new branch name, and a custom format does not count as a list because its
  // lines can have any shape.
  const struct {
    std::vector<std::string> args;
    bool lists;
  } branchCases[] = {
      {{}, true},
      {{"-a"}, true},
      {{"-vv"}, true},
      {{"--contains", "abc"}, true},
      {{"x"}, false},
      {{"-d", "x"}, false},
      {{"-m", "a", "b"}, false},
      {{"--format=%(refname)"}, false},
  };
  for (const auto& c : branchCases) EXPECT_EQ(BranchArgsList(c.args), c.lists) << c.args.size();
}

TEST(GitRunTest, UnknownCommand) {
  std::ostringstream out, err;
  auto r = git::Run(static_cast<GitCommand>(12), {}, {}, std::nullopt, {out, err});
  // ASSERT stops the test here, because error() may be read only when the result holds no value.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "unknown git command: 12");
}

}  // namespace
}  // namespace vexil::git
