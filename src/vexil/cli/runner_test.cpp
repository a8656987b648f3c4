/*
 * Checks the runners by starting real shell commands and reading what they print, return and leave
 * in the history. Output goes to string streams, and a test environment keeps the history and the
 * cache in folders of its own. The raw text builder is tested without a child, and the last test
 * covers the command table and the rewriting of shell commands.
 */
#include "vexil/cli/runner.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/json.h"
#include "tests/support/scoped_env.h"
#include "vexil/cli/commands.h"
#include "vexil/test_env.h"

namespace vexil::cli {
namespace {

namespace base = lumect::base;

// A shell script lets a test choose the output on both streams and the exit status.
base::Command Sh(const std::string& script) {
  base::Command cmd;
  cmd.argv = {"/bin/sh", "-c", script};
  return cmd;
}

// A compressor that puts brackets around its input, so the printed text shows exactly what it was
// given and whether it ran at all.
std::string Echo(std::string_view text) {
  return "<" + std::string(text) + ">";
}

TEST(RawRunTextTest, ErrorOutputKeptAndCapped) {
  // A successful tool's warnings on its error output are facts too.
  EXPECT_EQ(RawRunText("ok\n", "warning: x"), "ok\n\nwarning: x");
  // The separating line end is added even when there is no error output.
  EXPECT_EQ(RawRunText("ok\n", ""), "ok\n\n");
  EXPECT_EQ(RawRunText("", "boom"), "\nboom");
  const std::string big =
      std::string(40000, 'a') + std::string(20000, 'm') + std::string(40000, 'z');
  // 100000 bytes less the 2 * 32768 kept leaves 34464 out: the 20000 in the middle and 7232 of
  // each outer run.
  const std::string raw = RawRunText("", big);
  EXPECT_EQ(raw, "\n" + std::string(32768, 'a') + "\n... omitting 34464 bytes ...\n" +
                     std::string(32768, 'z'));
}

TEST(RunFilteredTest, CondensesPrintsFooterAndRecords) {
  vexil::testing::Env env;
  std::ostringstream out, err;
  const int code = RunFiltered(Sh("printf 'ok\\n'; echo noise >&2"), "tool", "a b", Echo,
                               {"tool", "a", "b"}, {out, err});
  EXPECT_EQ(code, 0);
  // Between the brackets are "ok\n", the separator and "noise\n"; the last line end is added by
  // the runner after the compressed text.
  EXPECT_EQ(out.str(), "<ok\n\nnoise\n>\n");
  EXPECT_EQ(err.str(), "");  // less than one per cent saved: no footer
  EXPECT_EQ(vexil::testing::Env::Read(env.Data() + "/plov/cache/last_output.txt"), "ok\n\nnoise\n");

  // A failing tool keeps its error output and its exit code; a large saving shows the footer.
  std::ostringstream out2, err2;
  const int failed =
      RunFiltered(Sh("seq 1 2000; echo boom >&2; exit 2"), "tool", "",
                  [](std::string_view raw) {
                    // Shortens only a text that ends in the error output, so the expected "short"
                    // also proves that a failing tool's errors reach the compressor.
                    return raw.ends_with("\nboom\n") ? std::string("short") : std::string(raw);
                  },
                  {"tool"}, {out2, err2});
  EXPECT_EQ(failed, 2);
  EXPECT_EQ(out2.str(), "short\n");
  EXPECT_TRUE(err2.str().starts_with("[saved ")) << err2.str();
  EXPECT_NE(err2.str().find("lumect save-tokens raw"), std::string::npos);

  auto db = vexil::core::ReadHistory(env.History());
  ASSERT_TRUE(db.has_value());
  const auto& runs = db->Commands;
  // Both runs share one environment, so the history holds them in the order they were made.
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].OriginalCmd, "tool a b");
  EXPECT_EQ(runs[0].PLOVCmd, "vexil tool a b");
  EXPECT_GT(runs[1].SavedTokens, 0);
}

TEST(RunFilteredTest, CompressionOffPrintsRawAndRecordsPassthrough) {
  vexil::testing::Env env;
  lumect::testsupport::ScopedEnv off("VEXILOMPACT", "0");
  std::ostringstream out, err;
  EXPECT_EQ(RunFiltered(Sh("printf 'x'"), "tool", "-v", Echo, {"tool", "-v"}, {out, err}), 0);
  // No brackets: the compressor was skipped, and the line end is the separator of the raw text.
  EXPECT_EQ(out.str(), "x\n");
  auto db = vexil::core::ReadHistory(env.History());
  ASSERT_TRUE(db.has_value() && !db->Commands.empty());
  EXPECT_EQ(db->Commands[0].PLOVCmd, "vexil tool -v (raw)");
  // A passthrough counts no tokens, so it does not change the savings rate.
  EXPECT_EQ(db->Commands[0].InputTokens, 0);
}

TEST(RunFilteredTest, MissingToolIsExitCodeOne) {
  vexil::testing::Env env;
  std::ostringstream out, err;
  EXPECT_EQ(RunWithFilter({"no-such-tool-h59x", "a"}, "x", Echo, {out, err}), 1);
  // The message carries the label "x", not the name of the program.
  EXPECT_NE(err.str().find("[plov] x: "), std::string::npos) << err.str();
}

TEST(CommandTableTest, WordsAndRewrite) {
  const auto& table = Commands();
  // An exact count, so adding or removing a command has to be matched here.
  EXPECT_EQ(table.size(), 53u);
  for (const char* w : {"git", "cargo", "golangci-lint", "raw", "gain", "session", "summary"}) {
    EXPECT_TRUE(table.contains(w)) << w;
  }
  // The variable disables rewriting when it stands among the assignments before the command,
  // giving an empty text and code 1. As an argument of echo it is an ordinary word and the command
  // passes.
  const struct {
    std::string cmd;
    std::string text;
    int code;
  } cases[] = {
      {"git status", "git status", 0},
      {"PLOV_DISABLED=1 git status", "", 1},
      {"FOO=1 PLOV_DISABLED=1 git status", "", 1},
      {"echo PLOV_DISABLED=1", "echo PLOV_DISABLED=1", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RewriteCommand(c.cmd), std::make_pair(c.text, c.code)) << c.cmd;
  }
}

}  // namespace
}  // namespace vexil::cli
