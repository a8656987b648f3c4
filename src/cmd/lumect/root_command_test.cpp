/*
 * Tests parsing, help, error output and completion by calling Execute and Complete with string
 * streams instead of a process. The commands under test record the ParsedCommand they receive, so
 * a test can check both what reached the run function and whether it ran at all. A simple root
 * serves most cases; NestedRoot adds subcommands, aliases, argument counts, exclusive flags and
 * completers. One further test covers how a key is masked for display.
 */
#include "cmd/lumect/root_command.h"

#include <gtest/gtest.h>

#include <sstream>

#include "cmd/lumect/info_commands.h"

namespace lumect::cli {
namespace {

// The outcome of one command line. An empty cmd means that no run function was called, which is
// how the tests show that help and refused input stop before the run.
struct Run {
  int status = -1;
  std::string out, err;
  std::optional<ParsedCommand> cmd;
};

// Runs the command line against a root whose commands only record what they were given.
Run execute(const std::vector<std::string>& args, RunResult result = RunResult()) {
  Run r;
  // Captures r by reference, which holds because Execute calls it before r is returned. The result
  // is copied, so each command returns the same one.
  auto record = [&r, result](const ParsedCommand& cmd) {
    r.cmd = cmd;
    return result;
  };
  // Filled by position: name, short help, long help, run. The other fields keep their defaults, so
  // neither command takes arguments, and config, without a long help, shows its short one.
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
  // The same values are given after the command, on both sides of it, and wholly before it with
  // "=" forms. All three must give one result, because Execute merges the copies of the flags
  // along the chain from the root.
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
  // The default is written "60s" in the flag list; commands see the reformatted value.
  EXPECT_EQ(flagStr(*r.cmd, "serve-idle-timeout"), "1m0s");
  EXPECT_EQ(flagStr(*r.cmd, "unsafe-auto-allow"), "false");
  EXPECT_EQ(flagInt(*r.cmd, "port"), 0);
  // Not given at all is empty, which differs from the bare flag, whose value is "auto".
  EXPECT_EQ(flagStr(*r.cmd, "worktree"), "");
  EXPECT_EQ(flagStr(*r.cmd, "no-such-flag"), "");
  EXPECT_TRUE(r.cmd->changed.empty());

  // The last flag is given as false: its value equals the default, yet it must count as changed.
  r = execute({"--unsafe-auto-allow", "--serve-idle-timeout", "90s", "--no-web=false"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(flagBool(*r.cmd, "unsafe-auto-allow"));
  EXPECT_EQ(flagStr(*r.cmd, "serve-idle-timeout"), "1m30s");
  EXPECT_FALSE(flagBool(*r.cmd, "no-web"));
  EXPECT_TRUE(flagChanged(*r.cmd, "no-web"));
}

TEST(RootCommandTest, WorktreeWithoutAValueMeansAuto) {
  // The flag is the last word, so there is nothing to take as its value and the spec's noValue
  // stands in.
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
  // The four mistakes are caught at different places: the check of leftover words, the parser's
  // number conversion, the duration validator, and the check for an unknown command. For the first
  // three only the "Error: " prefix is compared, which leaves the wording free.
  for (const auto& c : std::vector<Case>{
           {{"exec", "--no-such-flag"}, "Error: "},
           {{"--max-turns", "many"}, "Error: "},
           {{"--serve-idle-timeout", "soon"}, "Error: "},
           {{"frobnicate"}, "Error: unknown command \"frobnicate\" for \"lumect\""},
       }) {
    auto r = execute(c.args);
    EXPECT_EQ(r.status, 1) << c.args.front();
    // rfind with position 0 finds a match only at the very start, so this tests a prefix.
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
  // Here the run itself reports a wrong command line, and the usage must follow its error just as
  // it does for a parse error.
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
  // A result that carries a status but no error prints nothing, and the status passes through
  // unchanged.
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
    // Holds for a subcommand's help too, where these flags stand under "Global Flags:". The help
    // text must appear unbroken, so wrapping long lines would fail here.
    for (const auto& f : PersistentFlags()) {
      EXPECT_NE(r.out.find("--" + f.name), std::string::npos) << f.name;
      EXPECT_NE(r.out.find(f.help), std::string::npos) << f.help;
    }
  }
  EXPECT_NE(execute({"--help"}).out.find("compact context 20% earlier"), std::string::npos);
  // The text holds a percent sign, which must come out single and not in its escaped form.
  EXPECT_EQ(execute({"--help"}).out.find("%%"), std::string::npos);
  EXPECT_NE(execute({"exec", "-h"}).out.find("Long help of exec"), std::string::npos);
  EXPECT_NE(execute({"help", "exec"}).out.find("Long help of exec"), std::string::npos);
  EXPECT_NE(execute({"help", "config"}).out.find("Usage:\n  lumect config [flags]"),
            std::string::npos);
  // Pins the size of the list, so adding or removing a persistent flag means changing this number
  // too.
  EXPECT_EQ(PersistentFlags().size(), 24u);
}

TEST(RootCommandTest, VersionFlag) {
  auto r = execute({"--version"});
  EXPECT_EQ(r.status, 0);
  // Compares the whole output, so it must change together with kVersion.
  EXPECT_EQ(r.out, "lumect version 0.5.0-rc.16\n");
}

// A root with nested commands, an alias, own flags (one taking a persistent shorthand), argument
// counts, exclusive flags and completions.
struct NestedRoot {
  std::optional<ParsedCommand> ran;
  RootSpec spec;
  NestedRoot() {
    auto record = [this](const ParsedCommand& cmd) -> RunResult {
      ran = cmd;
      return {};
    };
    CommandSpec history{"history", "List", "", record};
    history.aliases = {"sessions"};
    history.flags = {{"all", 0, FlagSpec::Kind::Bool, "false", "all"},
                     {"archived", 0, FlagSpec::Kind::Bool, "false", "archived"}};
    history.exclusiveFlags = {{"all", "archived"}};
    CommandSpec rename{"rename", "Rename", "", record};
    // Equal bounds ask for exactly two arguments, while export below accepts none or one. This
    // reaches different messages in Execute.
    rename.argCount = ArgCount{2, 2};
    history.subcommands = {rename};
    CommandSpec exp{"export", "Export", "", record};
    exp.argCount = ArgCount{0, 1};
    // The -o here takes the shorthand from the persistent --output-format, which then has only its
    // long name under export.
    exp.flags = {{"format", 'f', FlagSpec::Kind::String, "markdown", "format"},
                 {"output", 'o', FlagSpec::Kind::String, "", "output"}};
    // Offers values for the first argument only, and ignores the typed prefix because Complete
    // does the filtering.
    exp.completeArgs = [](const ParsedCommand& cmd, std::string_view) {
      return cmd.args.empty() ? std::vector<std::string>{"ab12\tfirst", "cd34\tsecond"}
                              : std::vector<std::string>{};
    };
    exp.flagCompletions["format"] = [](const ParsedCommand&, std::string_view) {
      return std::vector<std::string>{"markdown\tMarkdown format", "json\tJSON format"};
    };
    spec.run = record;
    // The specs are copied here, so changes to history or exp after this line would have no
    // effect.
    spec.commands = {history, exp};
    spec.flagCompletions["notify"] = [](const ParsedCommand&, std::string_view) {
      return std::vector<std::string>{"on\tdefault", "always\talways notify", "off"};
    };
  }
  Run execute(const std::vector<std::string>& args) {
    Run r;
    // Clears the record of the previous call, so that a command which did not run cannot pass as
    // one that did.
    ran.reset();
    std::ostringstream out, err;
    r.status = Execute(spec, args, out, err);
    r.out = out.str();
    r.err = err.str();
    r.cmd = ran;
    return r;
  }
  std::string complete(const std::vector<std::string>& words, bool desc = true) {
    std::ostringstream out;
    Complete(spec, words, desc, out);
    return out.str();
  }
};

TEST(RootCommandTest, NestedCommandsAliasesAndOwnFlags) {
  NestedRoot root;
  auto r = root.execute({"sessions", "rename", "ab", "new title", "-m", "gpt"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The command was entered through its alias, but the path is built from its real name.
  EXPECT_EQ(r.cmd->path, "lumect history rename");
  EXPECT_EQ(r.cmd->args, (std::vector<std::string>{"ab", "new title"}));
  EXPECT_EQ(flagStr(*r.cmd, "model"), "gpt");
  // A flag on the command named by its alias, before the subcommand; a value that names a
  // command does not enter it.
  r = root.execute({"sessions", "--model", "export", "rename", "ab", "t"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.cmd->path, "lumect history rename");
  EXPECT_EQ(flagStr(*r.cmd, "model"), "export");

  r = root.execute({"export", "-o", "out.html", "-f", "html", "--output-format", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(flagStr(*r.cmd, "output"), "out.html") << "the command's own -o wins";
  EXPECT_EQ(flagStr(*r.cmd, "format"), "html");
  // The long form still reaches the persistent flag although the command took its shorthand.
  EXPECT_EQ(flagStr(*r.cmd, "output-format"), "json");
  r = root.execute({"export"});
  EXPECT_EQ(flagStr(*r.cmd, "format"), "markdown");
  EXPECT_FALSE(flagChanged(*r.cmd, "format"));

  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Covers an exact count, an upper bound and a group of exclusive flags. Each must print its
  // error first, then the usage, and must not run the command.
  for (const auto& c : std::vector<Case>{
           {{"history", "rename", "ab"}, "Error: accepts 2 arg(s), received 1\n"},
           {{"export", "a", "b"}, "Error: accepts at most 1 arg(s), received 2\n"},
           {{"history", "--all", "--archived"},
            "Error: if any flags in the group [all archived] are set none of the others can be; "
            "[all archived] were all set\n"},
       }) {
    r = root.execute(c.args);
    EXPECT_EQ(r.status, 1) << c.args.front();
    EXPECT_FALSE(r.cmd) << "the command must not run";
    EXPECT_EQ(r.err.rfind(c.error + "Usage:\n  lumect ", 0), 0u) << r.err;
  }
  EXPECT_NE(root.execute({"history", "--help"}).out.find("Aliases:\n  history, sessions"),
            std::string::npos);
}

TEST(RootCommandTest, CompletionRequests) {
  NestedRoot root;
  struct Case {
    std::vector<std::string> words;
    std::string want;
  };
  // Each expected text ends in the directive line: 4 keeps the shell from offering file names, 0
  // allows them. Among the cases are a value after a space and after "=", a second argument with
  // nothing left to offer, an alias that leads to its subcommands, and a flag without a completer.
  for (const auto& c : std::vector<Case>{
           {{"--notify", ""}, "on\tdefault\nalways\talways notify\noff\n:4\n"},
           {{"--notify", "a"}, "always\talways notify\n:4\n"},
           {{"--notify=o"}, "--notify=on\tdefault\n--notify=off\n:4\n"},
           {{"export", ""}, "ab12\tfirst\ncd34\tsecond\n:4\n"},
           {{"export", "ab12", ""}, ":4\n"},
           {{"export", "-f", "j"}, "json\tJSON format\n:4\n"},
           {{"sessions", "re"}, "rename\tRename\n:4\n"},
           {{"hi"}, "history\tList\n:4\n"},
           {{"--cwd", ""}, ":0\n"},  // no candidates of its own: file names
       }) {
    EXPECT_EQ(root.complete(c.words), c.want) << c.words.front();
  }
  // Without descriptions each line is cut at the tab; "off" has none and stays as it is.
  EXPECT_EQ(root.complete({"--notify", ""}, false), "on\nalways\noff\n:4\n");
  // The request reaches Complete through Execute too.
  EXPECT_EQ(root.execute({"__completeNoDesc", "--notify", "of"}).out, "off\n:4\n");
}

TEST(ConfigReportTest, KeyIsNeverShownWhole) {
  struct Case {
    std::string key, shown;
  };
  // An empty key is named as missing, and short keys are hidden entirely. The long one shows its
  // first six and last four characters.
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
  // Returns the standard output on success, or the error text behind a lower-case "error: " so
  // that a failure cannot be mistaken for output. The record is cleared first, so got reflects
  // this call alone.
  auto run = [&](std::vector<std::string> args) {
    got.reset();
    std::ostringstream out, err;
    int status = Execute(spec, args, out, err);
    return status == 0 ? out.str() : "error: " + err.str();
  };
  // The command prints nothing itself, so an empty string means that it succeeded without help or
  // errors.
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
  // The root refuses the flag as well: own flags are registered only on the command that declares
  // them.
  EXPECT_EQ(run({"--check"}).rfind("error: ", 0), 0u);
  std::string help = run({"update", "--help"});
  // Checks the padding too: the --check column is 13 characters wide and gets three spaces, the -h
  // column is 12 and gets four.
  EXPECT_NE(help.find("Flags:\n      --check   Only check\n  -h, --help    help for update\n"),
            std::string::npos)
      << help;
}

}  // namespace
}  // namespace lumect::cli
