/*
 * Exercises the zsh set-up code against real files in a temporary home folder. The fixture points
 * HOME and XDG_STATE_HOME there, so the tests can write a .zshrc or history file, run a function
 * on it and compare the text afterwards; file modes, inode numbers and left-over names show how
 * the file was written. Tests that need no files check the resume arguments, the quoting and the
 * renaming of the completion script. One test sources the script in a real zsh and is skipped
 * where zsh is not installed.
 */
#include "cmd/lumect/shell_integration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "tests/support/scoped_env.h"

namespace lumect::cli {
namespace {

namespace fs = std::filesystem;

// Repeats the literal because the constant lives in the unnamed namespace of the source file; the
// two must stay equal.
constexpr const char* kMarker = "# lumect: resume-command history hook";

// A temporary home with its own state folder.
class ShellIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "lumect-shell-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
    // Without this the tested functions would edit the .zshrc of whoever runs the tests.
    home_env_.emplace("HOME", home_.string());
    state_env_.emplace("XDG_STATE_HOME", (home_ / "state").string());
    zshrc_ = (home_ / ".zshrc").string();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  void write(const std::string& path, const std::string& text, mode_t mode = 0644) {
    fs::create_directories(fs::path(path).parent_path());
    // The temporary stream closes at the end of the statement, so the text is on file before the
    // mode is set; with 0000 it could not be written afterwards.
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Names in the home folder other than the ones the test made (left-over temporary files).
  std::vector<std::string> strayFiles() {
    // Shows what replaceFile would leave behind if it neither renamed nor unlinked its temporary
    // file beside .zshrc.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(home_)) {
      const std::string name = e.path().filename().string();
      if (name != ".zshrc" && name != "state") names.push_back(name);
    }
    return names;
  }

  fs::path home_;
  std::optional<testsupport::ScopedEnv> home_env_;
  std::optional<testsupport::ScopedEnv> state_env_;
  std::string zshrc_;
};

TEST_F(ShellIntegrationTest, RemovesTheOldHookBlock) {
  const struct {
    const char* name;
    std::string before;
    std::string after;
  } cases[] = {
      {"marker, blank line, two command lines",
       std::string("export PATH=/x\n") + kMarker +
           "\n\nprecmd() { lumect_resume; }\nadd-zsh-hook precmd lumect_resume\nalias ll='ls -l'\n",
       "export PATH=/x\nalias ll='ls -l'\n"},
      {"indented marker at the end of the file",
       std::string("a\n\n  ") + kMarker + "  \ncmd1\n\n\ncmd2\n\n\nb", "a\n\nb"},
      {"blank runs left behind collapse to one blank line",
       std::string("a\n\n") + kMarker + "\ncmd1\ncmd2\n\nb\n", "a\n\nb\n"},
      {"two hooks", std::string(kMarker) + "\nc1\nc2\nkeep\n" + kMarker + "\nc3\nc4\n", "keep\n"},
      {"marker with nothing after it", std::string("x\n") + kMarker, "x"},
  };
  // In the second case "a", one blank line, two more blank lines and "b" remain, four breaks in a
  // row, and these shrink to two. In the fourth the skip ends after c2, so "keep" survives and the
  // second marker starts a new skip.
  for (const auto& c : cases) {
    write(zshrc_, c.before);
    removeResumeHookFrom(zshrc_);
    EXPECT_EQ(read(zshrc_), c.after) << c.name;
  }
  EXPECT_TRUE(strayFiles().empty());
}

TEST_F(ShellIntegrationTest, FileWithoutTheMarkerIsNotTouched) {
  // The run of three blank lines would collapse if the text went through the hook removal, so an
  // unchanged text shows that it did not.
  const std::string text = "# my zshrc\n\n\n\nsource ~/.aliases";
  write(zshrc_, text);
  // An old time stamp makes even a rewrite with the same text visible, because that would set the
  // current time.
  const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, zshrc_.c_str(), old, 0), 0);

  removeResumeHook();

  EXPECT_EQ(read(zshrc_), text);
  struct stat st {};
  ASSERT_EQ(::stat(zshrc_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
  EXPECT_TRUE(strayFiles().empty());
}

TEST_F(ShellIntegrationTest, RemovesHookAndResumeFileKeepingPrivateMode) {
  const std::string resumeFile = (home_ / "state" / "lumect" / "resume_cmd").string();
  write(resumeFile, "lumect --resume abc\n");
  // 0600 differs from the 0644 that removeResumeHookFrom passes for a new file, so the check below
  // sees whether the existing mode was taken.
  write(zshrc_, std::string("export API_KEY=secret\n") + kMarker + "\nc1\nc2\n", 0600);

  removeResumeHook();

  EXPECT_EQ(read(zshrc_), "export API_KEY=secret\n");
  EXPECT_FALSE(fs::exists(resumeFile));
  struct stat st {};
  ASSERT_EQ(::stat(zshrc_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // a private file stays private
  EXPECT_TRUE(strayFiles().empty());

  // Nothing to do the second time, and a missing resume file or .zshrc is no failure.
  removeResumeHook();
  fs::remove(zshrc_);
  removeResumeHook();
  EXPECT_FALSE(fs::exists(zshrc_));
}

// The flags carried into a resume command, in their order; a boolean only when true, the key never.
TEST(ResumeArgsTest, CarriesTheGivenFlagsQuoted) {
  ParsedCommand cmd;
  // provider and base-url have values but are not listed in changed, so they must stay out;
  // api-key is listed and must stay out all the same.
  cmd.values = {{"model", "big model"},       {"unsafe-auto-allow", "true"}, {"notify", "always"},
                {"save-data", "false"},       {"api-key", "sk-secret"},      {"provider", "openai"},
                {"base-url", "http://h:1/v1"}};
  cmd.changed = {"model", "unsafe-auto-allow", "notify", "save-data", "api-key"};
  EXPECT_EQ(buildResumeArgs(cmd, "ab12"),
            (std::vector<std::string>{"--resume", "ab12", "--model", "big model",
                                      "--unsafe-auto-allow", "--notify", "always"}));
  EXPECT_EQ(shellJoin({"lumect", "--resume", "ab12", "--model", "big model", "--cwd",
                       "/tmp/it's here", "--base-url", "http://h:1/v1", ""}),
            "lumect --resume ab12 --model 'big model' --cwd '/tmp/it'\\''s here' --base-url "
            "http://h:1/v1 ''");
}

constexpr const char* kBlockMarker = "# lumect: shell completion (lumect)";

// Mirrors the text installCompletionHook appends, with its leading line break. It puts script in
// as it stands, so paths with a quote are spelled out in the test instead.
std::string block(const std::string& script) {
  return std::string("\n") + kBlockMarker + "\n[[ -f '" + script + "' ]] && source '" + script +
         "'\n";
}

TEST_F(ShellIntegrationTest, CompletionHookIsAddedOnceAndLegacyBlocksGo) {
  const std::string script = "/s/completions_lumect.zsh";
  const struct {
    const char* name;
    std::optional<std::string> before;  // nullopt: no file
    std::string after;
  } cases[] = {
      {"no file", std::nullopt, block(script)},
      {"no final line break", "export A=1", "export A=1\n" + block(script)},
      {"already there", "x\n" + block(script), "x\n" + block(script)},
      {"legacy v2 block with its command lines",
       "a\n# lumect: shell completion v2\nsource <(lumect completion zsh)\ncompdef _l lumect\n"
       "zstyle x\n\nb\n",
       "a\n\nb\n" + block(script)},
      {"legacy block ends at a comment",
       "# lumect: shell completion\nautoload completion\nc1\n# mine\nc2\n",
       "# mine\nc2\n" + block(script)},
      {"legacy marker alone keeps the next line", "# lumect: shell completion\nalias x=y\n",
       "alias x=y\n" + block(script)},
  };
  // In the v2 case the source line mentions completion, so it, compdef and zstyle go, up to the
  // blank line; "a", the blank line and "b" stay. In the last case "alias x=y" does not mention
  // it, so only the marker goes.
  for (const auto& c : cases) {
    fs::remove(zshrc_);
    if (c.before) write(zshrc_, *c.before);
    installCompletionHook(zshrc_, script, kBlockMarker);
    EXPECT_EQ(read(zshrc_), c.after) << c.name;
    // A second run changes nothing.
    installCompletionHook(zshrc_, script, kBlockMarker);
    EXPECT_EQ(read(zshrc_), c.after) << c.name << " (second run)";
  }
  EXPECT_TRUE(strayFiles().empty());

  // A quote in the path never ends the quoting early.
  fs::remove(zshrc_);
  installCompletionHook(zshrc_, "/it's/c.zsh", kBlockMarker);
  EXPECT_EQ(read(zshrc_), std::string("\n") + kBlockMarker +
                              "\n[[ -f '/it'\\''s/c.zsh' ]] && source '/it'\\''s/c.zsh'\n");
}

// Only a missing file counts as empty: one that cannot be read is never replaced.
TEST_F(ShellIntegrationTest, UnreadableZshrcIsLeftAlone) {
  // Mode 0000 does not stop root from reading, so this part would prove nothing there.
  if (::geteuid() != 0) {
    write(zshrc_, "secret stuff\n", 0000);
    installCompletionHook(zshrc_, "/s.zsh", kBlockMarker);
    ::chmod(zshrc_.c_str(), 0600);
    EXPECT_EQ(read(zshrc_), "secret stuff\n");
    fs::remove(zshrc_);
  }
  // ReadFile fails on a folder while stat finds it, which leads to the early return.
  fs::create_directories(zshrc_ + "/inside");  // reads fail for every user
  installCompletionHook(zshrc_, "/s.zsh", kBlockMarker);
  EXPECT_TRUE(fs::is_directory(zshrc_ + "/inside"));
  EXPECT_TRUE(strayFiles().empty());
}

TEST_F(ShellIntegrationTest, LinkedZshrcIsWrittenThroughKeepingItsMode) {
  const std::string target = (home_ / "dotfiles" / "zshrc").string();
  // 0640 is neither the 0600 for new files nor the helper's default, so finding it again means
  // that it was carried over.
  write(target, "mine\n", 0640);
  fs::create_symlink(target, zshrc_);
  installCompletionHook(zshrc_, "/s.zsh", kBlockMarker);
  EXPECT_TRUE(fs::is_symlink(zshrc_));
  EXPECT_EQ(read(target), "mine\n" + block("/s.zsh"));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(fs::directory_iterator(home_ / "dotfiles")->path(), target) << "no temporary left";
}

TEST_F(ShellIntegrationTest, EnsureCompletionsOnlyForZsh) {
  testsupport::ScopedEnv bash("SHELL", "/bin/bash");
  ensureCompletions();
  EXPECT_FALSE(fs::exists(zshrc_));
  EXPECT_FALSE(fs::exists(completionScriptPath("lumect")));

  testsupport::ScopedEnv zsh("SHELL", "/usr/bin/zsh");
  ensureCompletions();
  // Holds only if RunningName gives "lumect" in the test program; for a name other than the two
  // known ones nothing is written.
  EXPECT_EQ(read(zshrc_), block(completionScriptPath("lumect")));
  EXPECT_EQ(read(completionScriptPath("lumect")), completionScript("lumect"));

  // The next start writes neither file again.
  struct stat rcBefore {
  }, scriptBefore{}, rcAfter{}, scriptAfter{};
  ASSERT_EQ(::stat(zshrc_.c_str(), &rcBefore), 0);
  ASSERT_EQ(::stat(completionScriptPath("lumect").c_str(), &scriptBefore), 0);
  ensureCompletions();
  ASSERT_EQ(::stat(zshrc_.c_str(), &rcAfter), 0);
  ASSERT_EQ(::stat(completionScriptPath("lumect").c_str(), &scriptAfter), 0);
  // replaceFile renames a new file into place, so a rewrite of .zshrc would give another inode
  // number even with equal text.
  EXPECT_EQ(rcBefore.st_ino, rcAfter.st_ino);
  EXPECT_EQ(scriptBefore.st_ino, scriptAfter.st_ino);
}

// Sourced by a zsh without completion support loaded, the script prints nothing and fails
// nothing; with compdef defined it registers the completion function.
TEST(CompletionScriptTest, SourcingWithoutCompinitIsSilent) {
  if (std::system("command -v zsh >/dev/null 2>&1") != 0) GTEST_SKIP() << "zsh is not installed";
  std::string tmpl = (fs::temp_directory_path() / "lumect-zsh-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::string script = tmpl + "/c.zsh";
  std::ofstream(script, std::ios::binary) << completionScript("lumect");
  // Runs zsh with -f, which skips the user's start-up files, so compdef exists only if before
  // defines it. Both output streams land in one file, and a message on either breaks the
  // comparison. before sits inside single quotes and must not hold one.
  auto run = [&](const std::string& before) {
    const std::string out = tmpl + "/out";
    std::string cmd =
        "zsh -f -c '" + before + "source " + script + "; print -r -- status=$?' > " + out + " 2>&1";
    (void)std::system(cmd.c_str());
    std::ifstream in(out, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  // The guard fails without compdef, yet the status is 0: the script ends with an if whose
  // condition is false, and that returns 0.
  EXPECT_EQ(run(""), "status=0\n");
  EXPECT_EQ(run("compdef() { print -r -- registered $*; }; "),
            "registered _lumect lumect\nstatus=0\n");
  fs::remove_all(tmpl);
}

// purge takes out the block that sources the script, and nothing else.
TEST_F(ShellIntegrationTest, CompletionHookIsRemovedAgain) {
  write(zshrc_, "export A=1\n\nalias b=c\n");
  installCompletionHook(zshrc_, "/s/completions_lumect.zsh", kBlockMarker);
  // The second marker differs in the name, so the first block does not hide it and both are added;
  // one removal must take out both by the shared prefix.
  installCompletionHook(zshrc_, "/s/completions_lmdev.zsh", "# lumect: shell completion (lmdev)");
  ASSERT_NE(read(zshrc_).find("completions_lmdev"), std::string::npos);
  removeCompletionHookFrom(zshrc_);
  EXPECT_EQ(read(zshrc_), "export A=1\n\nalias b=c\n");
  EXPECT_TRUE(strayFiles().empty());
  // Without the block the file is not rewritten.
  struct stat before {};
  ASSERT_EQ(::stat(zshrc_.c_str(), &before), 0);
  removeCompletionHookFrom(zshrc_);
  struct stat after {};
  ASSERT_EQ(::stat(zshrc_.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST(CompletionScriptTest, RenamedForTheDevelopmentName) {
  const std::string dev = completionScript("lmdev");
  EXPECT_EQ(dev.rfind("#compdef lmdev\n", 0), 0u) << dev.substr(0, 80);
  EXPECT_NE(dev.find("\n(( $+functions[compdef] )) && compdef _lmdev lmdev\n"), std::string::npos);
  EXPECT_NE(dev.find("__lmdev_debug"), std::string::npos);
  // Bare uses of the name, as in the script's comments, may stay; names with the underscore may
  // not.
  EXPECT_EQ(dev.find("_lumect"), std::string::npos);
  EXPECT_NE(completionScript("lumect").find("__complete"), std::string::npos);
}

TEST(ShellJoinTest, OnlySafeWordsStandBare) {
  const struct {
    std::string arg, joined;
  } cases[] = {
      {"abc-1.2_x/y:z@%+=,", "abc-1.2_x/y:z@%+=,"},
      {"", "''"},
      {"=ls", "'=ls'"},
      {"a=b", "a=b"},
      {"a b", "'a b'"},
      {"$(rm -rf ~)", "'$(rm -rf ~)'"},
      {"`id`;x", "'`id`;x'"},
      {"it's", "'it'\\''s'"},
      {"a\nrm -rf ~", "$'a\\nrm -rf ~'"},
      {"q'\\\t\x01", "$'q\\'\\\\\\t\\x01'"},
  };
  // The last two cases hold control characters and take the $'...' form, even though they also
  // hold spaces or quotes. The byte 0x01 has no short escape and becomes \x01.
  for (const auto& c : cases) {
    const std::string got = shellJoin({c.arg});
    EXPECT_EQ(got, c.joined) << c.arg;
    EXPECT_EQ(got.find('\n'), std::string::npos);
  }
}

TEST(ResumeArgsTest, WorktreeBranchOrFinalFolder) {
  ParsedCommand cmd;
  cmd.values = {{"notify", "off"}};
  cmd.changed = {"notify"};
  using V = std::vector<std::string>;
  // Branch and differing folder are both given here, and the branch wins.
  EXPECT_EQ(buildFullResumeArgs(cmd, "ab12", "feat", "/w/sub", "/w"),
            (V{"--resume", "ab12", "--notify", "off", "--worktree", "feat"}));
  EXPECT_EQ(buildFullResumeArgs(cmd, "ab12", "", "/w/sub", "/w"),
            (V{"--resume", "ab12", "--notify", "off", "--cwd", "/w/sub"}));
  EXPECT_EQ(buildFullResumeArgs(cmd, "ab12", "", "/w", "/w"),
            (V{"--resume", "ab12", "--notify", "off"}));
  EXPECT_EQ(buildFullResumeCmd(cmd, "ab12", "", "/it's", "/w"),
            "lumect --resume ab12 --notify off --cwd '/it'\\''s'");
}

TEST_F(ShellIntegrationTest, HistoryLineTakesTheFilesForm) {
  const std::string hist = (home_ / "hist").string();
  const struct {
    const char* name;
    std::string before;
    bool extended;
  } cases[] = {
      {"empty", "", false},
      {"extended last entry", "ls\n: 1700000000:0;git status\n\n", true},
      {"plain last entry", ": 1700000000:0;git status\nmake\n", false},
      // Only the last 512 bytes are looked at, from the first whole line.
      {"long file", std::string(600, 'x') + "\n: 1:0;a\n", true},
  };
  for (const auto& c : cases) {
    write(hist, c.before);
    // Asked before the append, because the added line then becomes the last entry.
    EXPECT_EQ(isExtendedHistory(hist), c.extended) << c.name;
    appendToHistFilePath(hist, "lumect --resume ab12");
    const std::string added = read(hist).substr(c.before.size());
    if (c.extended) {
      EXPECT_TRUE(added.starts_with(": ") && added.ends_with(":0;lumect --resume ab12\n")) << added;
    } else {
      EXPECT_EQ(added, "lumect --resume ab12\n") << c.name;
    }
  }
  fs::remove(hist);
  testsupport::ScopedEnv histfile("HISTFILE", hist);
  EXPECT_EQ(histFilePath(), hist);
  // The file is gone by now, so this call creates it: an empty file takes the plain form and gets
  // mode 0600.
  appendToHistFile("lumect x");
  EXPECT_EQ(read(hist), "lumect x\n");
  struct stat st {};
  ASSERT_EQ(::stat(hist.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace lumect::cli
