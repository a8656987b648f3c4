#include "cmd/lumect/root_command.h"

#include <gtest/gtest.h>

#include <sstream>

#include "cmd/lumect/info_commands.h"

namespace lumect::cli {
namespace {

struct Run {
  int status = -1;
  std::string out, err;
  std::optional<ParsedCommand> cmd;
};

// Runs the command line against a root whose commands only record what they were given.
Run execute(const std::vector<std::string>& args, RunResult result = RunResult()) {
  Run r;
  auto record = [&r, result](const ParsedCommand& cmd) {
    r.cmd = cmd;
    return result;
  };
  RootSpec spec{record,
                {{"exec", "Run once", "Long help of exec", record},
                 {"config", "Show configuration", "", record}}};
  std::ostringstream out, err;
  r.status = Execute(spec, args, out, err);
  r.out = out.str();
  r.err = err.str();
  return r;
}

TEST(RootCommandTest, PersistentFlagsWorkBeforeAndAfterTheSubcommand) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"exec", "--prompt", "hi", "-m", "gpt", "-o", "json", "--max-turns", "3"},
           {"--prompt", "hi", "-m", "gpt", "exec", "-o", "json", "--max-turns=3"},
           {"--prompt=hi", "--model=gpt", "--output-format=json", "--max-turns", "3", "exec"}}) {
    auto r = execute(args);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(r.cmd);
    EXPECT_EQ(r.cmd->name, "exec");
    EXPECT_EQ(flagStr(*r.cmd, "prompt"), "hi");
    EXPECT_EQ(flagStr(*r.cmd, "model"), "gpt");
    EXPECT_EQ(flagStr(*r.cmd, "output-format"), "json");
    EXPECT_EQ(flagInt(*r.cmd, "max-turns"), 3);
    EXPECT_TRUE(flagChanged(*r.cmd, "prompt"));
    EXPECT_FALSE(flagChanged(*r.cmd, "provider"));
  }
}

TEST(RootCommandTest, DefaultsAndPrintedValues) {
  auto r = execute({});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(r.cmd);
  EXPECT_EQ(r.cmd->name, "lumect");
  EXPECT_EQ(flagStr(*r.cmd, "output-format"), "text");
  EXPECT_EQ(flagStr(*r.cmd, "serve-info-format"), "text");
  EXPECT_EQ(flagStr(*r.cmd, "serve-idle-timeout"), "1m0s");
  EXPECT_EQ(flagStr(*r.cmd, "unsafe-auto-allow"), "false");
  EXPECT_EQ(flagInt(*r.cmd, "port"), 0);
  EXPECT_EQ(flagStr(*r.cmd, "worktree"), "");
  EXPECT_EQ(flagStr(*r.cmd, "no-such-flag"), "");
  EXPECT_TRUE(r.cmd->changed.empty());

  r = execute({"--unsafe-auto-allow", "--serve-idle-timeout", "90s", "--no-web=false"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(flagBool(*r.cmd, "unsafe-auto-allow"));
  EXPECT_EQ(flagStr(*r.cmd, "serve-idle-timeout"), "1m30s");
  EXPECT_FALSE(flagBool(*r.cmd, "no-web"));
  EXPECT_TRUE(flagChanged(*r.cmd, "no-web"));
}

TEST(RootCommandTest, WorktreeWithoutAValueMeansAuto) {
  auto r = execute({"-w"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(flagStr(*r.cmd, "worktree"), "auto");
  r = execute({"--worktree=feature-x"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(flagStr(*r.cmd, "worktree"), "feature-x");
}

TEST(RootCommandTest, CommandLineMistakesPrintErrorAndUsageAndExitOne) {
  struct Case {
    std::vector<std::string> args;
    std::string errorLine;
  };
  for (const auto& c : std::vector<Case>{
           {{"exec", "--no-such-flag"}, "Error: "},
           {{"--max-turns", "many"}, "Error: "},
           {{"--serve-idle-timeout", "soon"}, "Error: "},
           {{"frobnicate"}, "Error: unknown command \"frobnicate\" for \"lumect\""},
       }) {
    auto r = execute(c.args);
    EXPECT_EQ(r.status, 1) << c.args.front();
    EXPECT_EQ(r.err.rfind(c.errorLine, 0), 0u) << r.err;
    EXPECT_NE(r.err.find("Usage:"), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty());
  }
  // An argument the command does not take is refused, not dropped.
  auto r = execute({"exec", "fix the bug", "--prompt", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(r.cmd) << "the command must not run";
  EXPECT_EQ(r.err.rfind("Error: unexpected argument \"fix the bug\": lumect exec takes no "
                        "arguments\nUsage:\n  lumect exec [flags]",
                        0),
            0u)
      << r.err;
  r = execute({"exec"}, RunResult::Usage(base::Error("headless mode requires a prompt")));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Error: headless mode requires a prompt\nUsage:\n  lumect exec [flags]", 0),
            0u)
      << r.err;
}

// A failure of the run itself is the error alone, with the run's exit status.
TEST(RootCommandTest, RunFailuresPrintNoUsage) {
  auto r = execute({"exec"}, base::Status(base::Failf("loading config: broken")));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: loading config: broken\n");
  r = execute({"exec"}, RunResult::Exit(130));
  EXPECT_EQ(r.status, 130);
  EXPECT_EQ(r.err, "") << "the run told its error itself";
}

TEST(RootCommandTest, HelpListsEveryPersistentFlagWithItsText) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--help"}, {"-h"}, {"help"}, {"exec", "--help"}, {"help", "exec"}}) {
    auto r = execute(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(r.cmd) << "help must not run the command";
    for (const auto& f : PersistentFlags()) {
      EXPECT_NE(r.out.find("--" + f.name), std::string::npos) << f.name;
      EXPECT_NE(r.out.find(f.help), std::string::npos) << f.help;
    }
  }
  EXPECT_NE(execute({"--help"}).out.find("compact context 20% earlier"), std::string::npos);
  EXPECT_EQ(execute({"--help"}).out.find("%%"), std::string::npos);
  EXPECT_NE(execute({"exec", "-h"}).out.find("Long help of exec"), std::string::npos);
  EXPECT_NE(execute({"help", "exec"}).out.find("Long help of exec"), std::string::npos);
  EXPECT_NE(execute({"help", "config"}).out.find("Usage:\n  lumect config [flags]"),
            std::string::npos);
  EXPECT_EQ(PersistentFlags().size(), 24u);
}

TEST(RootCommandTest, VersionFlag) {
  auto r = execute({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "lumect version 0.5.0-rc.16\n");
}

TEST(ConfigReportTest, KeyIsNeverShownWhole) {
  struct Case {
    std::string key, shown;
  };
  for (const auto& c : std::vector<Case>{
           {"", "(none)"},
           {"abc", "..."},
           {"sk-0123456789", "..."},
           {"sk-abc0123456789012345678901234567890wxyz", "sk-abc...wxyz"},
       }) {
    EXPECT_EQ(MaskedKey(c.key), c.shown) << c.key;
  }
}

}  // namespace
}  // namespace lumect::cli

namespace lumect::cli {
namespace {

TEST(RootCommandTest, CommandsOwnFlags) {
  std::optional<ParsedCommand> got;
  auto record = [&got](const ParsedCommand& cmd) {
    got = cmd;
    return RunResult();
  };
  CommandSpec update{"update", "Update", "", record};
  update.flags = {{"check", 0, FlagSpec::Kind::Bool, "false", "Only check"}};
  RootSpec spec{record, {update, {"exec", "Run once", "", record}}};
  auto run = [&](std::vector<std::string> args) {
    got.reset();
    std::ostringstream out, err;
    int status = Execute(spec, args, out, err);
    return status == 0 ? out.str() : "error: " + err.str();
  };
  EXPECT_EQ(run({"update"}), "");
  ASSERT_TRUE(got);
  EXPECT_FALSE(flagBool(*got, "check"));
  EXPECT_FALSE(flagChanged(*got, "check"));
  EXPECT_EQ(run({"update", "--check", "-m", "x"}), "");
  EXPECT_TRUE(flagBool(*got, "check"));
  EXPECT_TRUE(flagChanged(*got, "check"));
  EXPECT_EQ(flagStr(*got, "model"), "x");
  // Only the command that owns the flag takes it.
  EXPECT_EQ(run({"exec", "--check"}).rfind("error: ", 0), 0u);
  EXPECT_EQ(run({"--check"}).rfind("error: ", 0), 0u);
  std::string help = run({"update", "--help"});
  EXPECT_NE(help.find("Flags:\n      --check   Only check\n  -h, --help    help for update\n"),
            std::string::npos)
      << help;
}

}  // namespace
}  // namespace lumect::cli
