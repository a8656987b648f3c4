/*
 * Checks the shared output helpers against fixed inputs: number and footer formatting, tail
 * cutting, escape stripping, the raw-output cache and exit codes. The pure functions are run from
 * tables of input and expected text. The cache test works on real files in a test environment, so
 * its steps depend on their order, and the exit code test starts real child processes.
 */
#include "vexil/core/utils.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "vexil/test_env.h"

namespace vexil::core {
namespace {

TEST(UtilsTest, FormatTokens) {
  // The cases sit on the limits between plain, K and M. 999999 is still below the M limit, so it
  // is divided by 1000 and 999.999 rounds to 1000.0K; 1250 gives exactly 1.25, which rounds to the
  // even digit, 1.2K.
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0"},          {999, "999"},      {1000, "1.0K"}, {1250, "1.2K"}, {999999, "1000.0K"},
      {1000000, "1.0M"}, {2550000, "2.5M"}, {-5, "-5"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(FormatTokens(n), want) << n;
}

TEST(UtilsTest, FallbackTail) {
  // A final line break leaves an empty last piece that counts: the last two pieces of "a\nb\nc\n"
  // are "c" and "", so the result is "c\n".
  const struct {
    const char* text;
    size_t n;
    const char* want;
  } cases[] = {
      {"a\nb\nc", 2, "b\nc"}, {"a\nb\nc\n", 2, "c\n"}, {"a\nb", 5, "a\nb"}, {"", 3, ""},
      {"a\nb", 0, ""},
  };
  for (const auto& tc : cases) {
    std::ostringstream err;
    EXPECT_EQ(FallbackTail(tc.text, "pytest", tc.n, err), tc.want) << tc.text;
    EXPECT_EQ(err.str(), "[plov] pytest: output format not recognized, showing last " +
                             std::to_string(tc.n) + " lines\n");
  }
}

TEST(UtilsTest, StripAnsi) {
  EXPECT_EQ(StripAnsi("\x1b[1;32mok\x1b[0m \x1b[Kdone"), "ok done");
  // Only the CSI form with digits and semicolons is a sequence.
  EXPECT_EQ(StripAnsi("\x1b[?25h \x1b[1;2 x \x1b"), "\x1b[?25h \x1b[1;2 x \x1b");
}

TEST(UtilsTest, FormatSavingsFooter) {
  const struct {
    size_t raw, filtered;
    std::vector<std::string> words;
    std::string want;
  } cases[] = {
      {1000,
       100,
       {"git", "status"},
       "[saved 1000 \u2192 100 chars (90%); raw output: `lumect save-tokens raw` or "
       "`VEXILOMPACT=0 lumect save-tokens git status`]"},
      {1000, 100, {}, "[saved 1000 \u2192 100 chars (90%); raw output: `lumect save-tokens raw`]"},
      // Never longer than the saving.
      {3, 1, {}, ""},
      {1000, 995, {"ls"}, ""},  // 0.5 %
      {1000, 990, {"ls"}, ""},  // 1 %, but the footer is longer than the ten bytes saved
      {10000,
       9800,
       {"ls"},
       "[saved 10000 \u2192 9800 chars (2%); raw output: `lumect save-tokens raw` or "
       "`VEXILOMPACT=0 lumect save-tokens ls`]"},
      {100, 200, {"ls"}, ""},  // grew
      {0, 0, {"ls"}, ""},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(FormatSavingsFooter(tc.raw, tc.filtered, tc.words), tc.want) << tc.raw;
  }
}

TEST(UtilsTest, RawOutputCache) {
  testing::Env env;
  // Has to come before the first CacheRawOutput, while there is no cached text yet.
  auto none = ReadCachedOutput();
  ASSERT_FALSE(none);
  EXPECT_TRUE(
      none.error().Text().starts_with("no cached output found (run a vexil command first): "))
      << none.error().Text();

  const std::string file = env.Data() + "/plov/cache/last_output.txt";
  // A leftover of a run killed mid-write (no process has an id this high) goes with the next one.
  const std::string leftover =
      env.Data() + "/plov/cache/.last_output.txt.tmp-4194305-0123456789abcdef";
  testing::Env::Write(leftover, "half");
  CacheRawOutput("first\n");
  EXPECT_FALSE(std::filesystem::exists(leftover));
  CacheRawOutput("line one\nline two");
  EXPECT_EQ(ReadCachedOutput().value(), "line one\nline two");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // A rename keeps the mode of the temporary file, so this sees the mode that file was created
  // with.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  {
    lumect::testsupport::ScopedEnv xdg("XDG_DATA_HOME", env.Home().Root() + "/d");
    CacheRawOutput("x");
    EXPECT_EQ(env.Read(env.Home().Root() + "/d/plov/cache/last_output.txt"), "x");
    // Both variables have to go: with HOME still set, the data folder would be found under
    // ~/.local/share.
    lumect::testsupport::ScopedEnv home("XDG_DATA_HOME", nullptr), noHome("HOME", nullptr);
    CacheRawOutput("y");  // no data folder: nothing happens, nothing fails
    auto err = ReadCachedOutput();
    ASSERT_FALSE(err);
    EXPECT_TRUE(err.error().Text().starts_with("cannot determine cache directory: "));
  }
  // The data folder is ~/.local/share without XDG_DATA_HOME.
  lumect::testsupport::ScopedEnv xdg("XDG_DATA_HOME", "");
  CacheRawOutput("z");
  EXPECT_EQ(env.Read(env.Home().Home() + "/.local/share/plov/cache/last_output.txt"), "z");
}

TEST(UtilsTest, ResolvedCommandAndExitCode) {
  auto sh = ResolvedCommand("sh", {"-c", "exit 3"});
  ASSERT_EQ(sh.argv.size(), 3u);
  EXPECT_TRUE(sh.argv[0].starts_with("/")) << sh.argv[0];
  auto missing = ResolvedCommand("no-such-tool-xyz", {"a"});
  EXPECT_EQ(missing.argv, (std::vector<std::string>{"no-such-tool-xyz", "a"}));

  // Takes the command by value because Process::Start is given it by move; sh and missing stay
  // whole for later use. A failed start comes back as an error result, as ExitCodeFromOutput
  // expects.
  auto run = [](lumect::base::Command cmd) -> lumect::base::Result<lumect::base::ExitStatus> {
    auto p = lumect::base::Process::Start(std::move(cmd));
    if (!p) return lumect::base::Fail(p.error());
    return p->Wait();
  };
  std::ostringstream err;
  EXPECT_EQ(ExitCodeFromOutput(run(sh), "sh", err), 3);
  EXPECT_EQ(ExitCodeFromOutput(run(ResolvedCommand("true", {})), "true", err), 0);
  // Checked before the failing runs, because err is shared and gathers the notices of both.
  EXPECT_EQ(err.str(), "");
  // $$ is the shell's own process id, so the shell kills itself and ends by a signal instead of
  // with a status.
  EXPECT_EQ(ExitCodeFromOutput(run(ResolvedCommand("sh", {"-c", "kill -9 $$"})), "sh", err), 1);
  EXPECT_EQ(ExitCodeFromOutput(run(missing), "no-such-tool-xyz", err), 1);
  EXPECT_EQ(err.str(),
            "[plov] sh: process terminated by signal\n"
            "[plov] no-such-tool-xyz: process terminated by signal\n");
}

}  // namespace
}  // namespace vexil::core
