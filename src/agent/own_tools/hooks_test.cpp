/*
 * Runs tool and prompt hooks as real shell commands and checks what comes back: the verdict of a
 * PreToolUse hook, the joined text of the other kinds, and the environment the command sees. Most
 * tests fill a HooksConfig, call one of the Run functions and compare the exact text, since a
 * hook's effect shows up as text. The fixture gives each of its tests a fresh directory for marker
 * and pid files and removes it afterwards. The time limit tests start real sleepers and look them
 * up in /proc, so they need Linux and take a few seconds.
 */
#include "agent/own_tools/hooks.h"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/strings.h"
#include "tests/support/scoped_env.h"

namespace lumect::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testsupport::ScopedEnv;

// A parse failure is recorded without stopping the test, which then goes on with empty arguments.
tools::Args HookArgs(std::string_view json) {
  auto args = tools::ParseArgs(json);
  EXPECT_TRUE(args) << json;
  return args ? *args : tools::Args{};
}

config::HookEntry Hook(std::string matcher, std::string command) {
  return {.Matcher = std::move(matcher), .Command = std::move(command)};
}

// Whether the process is gone or only waits to be reaped; polled, since reaping an orphan is up
// to whoever adopts it.
bool EventuallyDead(pid_t pid) {
  // 1000 rounds of 10 ms give a process about ten seconds to go away before the check fails.
  for (int i = 0; i < 1000; ++i) {
    auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    // With the process reaped, its /proc entry is gone and the read fails.
    if (!stat) return true;
    // The command name stands in parentheses and may itself contain one, so the search runs from
    // the end. In "123 (sleep) Z 1" the last parenthesis is at index 10 and the state letter at
    // 12; Z marks a zombie.
    size_t close = stat->rfind(')');
    if (close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z') {
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class HooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template must be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/lumect-hooks-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    fs::remove_all(dir_, ec);
  }

  base::Context ctx_ = base::Context::Background();
  std::string dir_;
};

TEST(HookMatch, Patterns) {
  struct Case {
    std::string matcher;
    std::string tool;
    bool want;
  };
  // The patterns follow glob rules: a star does not cross a slash, case counts, and a backslash
  // makes the next character literal. The unclosed "[" is malformed and matches nothing instead of
  // failing.
  const std::vector<Case> cases = {
      {"", "shell", true},
      {"mcp_*", "mcp_git_log", true},
      {"write_*", "edit_file", false},
      {"[", "shell", false},
      {"shell", "shell_x", false},  // the whole name must match
      {"*_file", "read_file", true},
      {"?hell", "shell", true},
      {"[^s]hell", "shell", false},
      {"[a-z]*", "Shell", false},
      {"\\*", "*", true},
      {"*", "a/b", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(matchTool(c.matcher, c.tool), c.want) << c.matcher << " " << c.tool;
  }
  // One matching entry is enough; a malformed pattern or an empty list counts as no match.
  EXPECT_TRUE(AnyHookMatches({Hook("read_*", "x"), Hook("sh*", "x")}, "shell"));
  EXPECT_FALSE(AnyHookMatches({Hook("read_*", "x"), Hook("[", "x")}, "shell"));
  EXPECT_FALSE(AnyHookMatches({}, "shell"));
}

TEST_F(HooksTest, PreToolUseBlocksInOrder) {
  // The file can only exist if the fourth hook ran, which makes the early stop visible from
  // outside.
  const std::string marker = dir_ + "/later-ran";
  config::HooksConfig hooks;
  // Each entry would leave its own trace if handled wrongly: the first would block with exit 5,
  // the second would put its text into the message, the last would create the marker.
  hooks.PreToolUse = {
      Hook("read_*", "exit 5"),                                     // does not match shell
      Hook("", "echo lost text; exit 0"),                           // passes, its text is dropped
      Hook("sh*", "echo no; exit 2"), Hook("", "touch " + marker),  // never reached
  };
  const tools::Args args = HookArgs(R"({"command":"rm -rf build"})");
  PreToolVerdict verdict = RunPreToolHooks(ctx_, hooks, "shell", args, "s1");
  EXPECT_TRUE(verdict.blocked);
  EXPECT_EQ(verdict.message, "PreToolUse hook blocked tool \"shell\" (exit 2): no");
  EXPECT_FALSE(base::FileExists(marker));

  // Without output the message stops at the status; stderr stands in for empty stdout.
  hooks.PreToolUse = {Hook("", "exit 3")};
  EXPECT_EQ(RunPreToolHooks(ctx_, hooks, "shell", args, "").message,
            "PreToolUse hook blocked tool \"shell\" (exit 3)");
  // The blanks around the text are trimmed, so "  why  " arrives as "why".
  hooks.PreToolUse = {Hook("", "echo '  why  ' >&2; exit 1")};
  EXPECT_EQ(RunPreToolHooks(ctx_, hooks, "shell", args, "").message,
            "PreToolUse hook blocked tool \"shell\" (exit 1): why");

  // A passing hook leaves the message empty even though it printed something.
  hooks.PreToolUse = {Hook("", "echo fine")};
  verdict = RunPreToolHooks(ctx_, hooks, "shell", args, "");
  EXPECT_FALSE(verdict.blocked);
  EXPECT_EQ(verdict.message, "");
  EXPECT_FALSE(RunPreToolHooks(ctx_, config::HooksConfig{}, "shell", args, "").blocked);
}

TEST_F(HooksTest, PostToolUseOutputsJoined) {
  config::HooksConfig hooks;
  // Entries are joined by one newline in list order. The silent third entry must not add an empty
  // line between "a" and "b".
  hooks.PostToolUse = {
      Hook("", "echo a"), Hook("edit_*", "echo skipped"),
      Hook("", "true"),             // no output, no contribution
      Hook("*", "echo b; exit 1"),  // the status does not matter
  };
  const std::string text = RunPostToolHooks(ctx_, hooks, "shell", {}, "");
  EXPECT_EQ(text, "a\nb");
  // A blank line and a header set the hook text apart from the tool's result; with no hook text
  // the result stays untouched.
  EXPECT_EQ(AppendHookOutput("Exit code: 0", text), "Exit code: 0\n\n[Hook output]\na\nb");
  EXPECT_EQ(AppendHookOutput("Exit code: 0", ""), "Exit code: 0");
  EXPECT_EQ(RunPostToolHooks(ctx_, config::HooksConfig{}, "shell", {}, ""), "");
}

TEST_F(HooksTest, UserPromptSubmitRunsEveryEntry) {
  // Planted in the test's own environment: the hook must see an empty tool name here, not the
  // inherited one.
  ScopedEnv stale("CLAUDE_TOOL_NAME", "stale");
  config::HooksConfig hooks;
  // Prompts have no tool name to match, so the first entry runs despite its matcher. The form
  // ${VAR-unset} prints "unset" only for a missing variable, not for an empty one, which proves
  // that no file path is exported.
  hooks.UserPromptSubmit = {
      Hook("never_matches", "echo ctx"),
      Hook("", R"(printf '[%s][%s][%s][%s]' "$CLAUDE_TOOL_NAME" "$CLAUDE_TOOL_INPUT" )"
               R"("$CLAUDE_SESSION_ID" "${CLAUDE_FILE_PATH-unset}")"),
  };
  const std::string text = RunUserPromptHooks(ctx_, hooks, "sess-9");
  EXPECT_EQ(text, "ctx\n[][{}][sess-9][unset]");
  EXPECT_EQ(PrependHookOutput("ctx", "fix it"), "ctx\n\nfix it");
  EXPECT_EQ(PrependHookOutput("", "fix it"), "fix it");
}

TEST_F(HooksTest, ToolEnvironment) {
  ScopedEnv stale("CLAUDE_TOOL_NAME", "stale");
  config::HooksConfig hooks;
  hooks.PostToolUse = {
      Hook("", R"(printf '%s|%s|%s|%s' "$CLAUDE_TOOL_NAME" "$CLAUDE_TOOL_INPUT" )"
               R"("$CLAUDE_SESSION_ID" "${CLAUDE_FILE_PATH-unset}")"),
  };
  struct Case {
    std::string args;
    std::string want;
  };
  // The input is serialized anew, with sorted keys and with <, > and & escaped. The file path
  // comes from file_path, then from path if the former is empty: {"file_path":"","path":"b"} gives
  // b. A path that is not a string leaves the variable unset.
  const std::vector<Case> cases = {
      {R"({"z":1,"path":"a.txt","a":{"y":"<b>&","x":true}})",
       R"(write_file|{"a":{"x":true,"y":"\u003cb\u003e\u0026"},"path":"a.txt","z":1}|sid|a.txt)"},
      {R"({"file_path":"","path":"b"})", R"(write_file|{"file_path":"","path":"b"}|sid|b)"},
      {R"({"file_path":"f","path":"b"})", R"(write_file|{"file_path":"f","path":"b"}|sid|f)"},
      {R"({"path":7})", R"(write_file|{"path":7}|sid|unset)"},
      {"", "write_file|{}|sid|unset"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RunPostToolHooks(ctx_, hooks, "write_file", HookArgs(c.args), "sid"), c.want)
        << c.args;
  }
}

TEST_F(HooksTest, InvokeToolShowsInnerTool) {
  const tools::Args outer =
      HookArgs(R"({"name":"mcp_git_log","arguments":{"max_count":3,"ref":"main"}})");
  HookTarget target = HookToolTarget("invoke_tool", outer);
  EXPECT_EQ(target.name, "mcp_git_log");
  config::HooksConfig hooks;
  // Exiting with 1 is what brings the hook's view of name and input back to the test, through the
  // block message.
  hooks.PreToolUse = {Hook("mcp_*", R"(echo "$CLAUDE_TOOL_NAME $CLAUDE_TOOL_INPUT"; exit 1)")};
  EXPECT_EQ(
      RunPreToolHooks(ctx_, hooks, target.name, target.args, "").message,
      R"(PreToolUse hook blocked tool "mcp_git_log" (exit 1): mcp_git_log {"max_count":3,"ref":"main"})");

  // Without a usable inner name and object, the hooks see invoke_tool itself.
  for (std::string_view json : {R"({"name":"","arguments":{}})", R"({"name":"x","arguments":"{}"})",
                                R"({"arguments":{}})"}) {
    const tools::Args args = HookArgs(json);
    target = HookToolTarget("invoke_tool", args);
    EXPECT_EQ(target.name, "invoke_tool") << json;
    EXPECT_EQ(target.args, args) << json;
  }
  // Another tool is passed through as it is, even when its arguments look like those of
  // invoke_tool.
  target = HookToolTarget("shell", outer);
  EXPECT_EQ(target.name, "shell");
  EXPECT_EQ(target.args, outer);
}

TEST_F(HooksTest, TimeLimitKillsTheWholeGroup) {
  // Long enough for a loaded machine to start the shells and write their pids.
  const HookOptions quick{.timeout = 1s};
  // The shell waits for its sleeper.
  const std::string pidFile = dir_ + "/pids";
  // $! is the sleeper's pid, and wait keeps the shell alive until the limit strikes. A timeout
  // gives status -1 without an error, unlike a hook that could not start.
  HookRun run = runHook(ctx_, "sleep 60 & echo $! >> " + pidFile + "; wait", {}, quick);
  EXPECT_EQ(run.status, -1);
  EXPECT_FALSE(run.error);

  // The shell exits at once, leaving a child that holds the output pipe open.
  run = runHook(ctx_, "echo started; sleep 60 & echo $! >> " + pidFile, {}, quick);
  // Killing just the shell would not do here, as it has already gone; the sleeper must die too for
  // the pipe to close. Text written before the limit is kept.
  EXPECT_EQ(run.status, -1);
  EXPECT_EQ(run.output, "started");

  auto pids = base::ReadFile(pidFile);
  ASSERT_TRUE(pids);
  int count = 0;
  for (std::string_view rest = *pids; !rest.empty();) {
    size_t nl = rest.find('\n');
    std::string_view line = base::TrimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.empty()) continue;
    ++count;
    EXPECT_TRUE(EventuallyDead(std::stoi(std::string(line)))) << line;
  }
  // One pid from each run; without this check an empty file would let the loop pass without
  // testing anything.
  EXPECT_EQ(count, 2);

  // A slow PreToolUse hook vetoes the call with status -1.
  config::HooksConfig hooks;
  hooks.PreToolUse = {Hook("", "sleep 60")};
  EXPECT_EQ(RunPreToolHooks(ctx_, hooks, "shell", {}, "", quick).message,
            "PreToolUse hook blocked tool \"shell\" (exit -1)");
}

TEST_F(HooksTest, UnrunnableHookIsReported) {
  // No sh on the PATH: the hook cannot start at all.
  ScopedEnv path("PATH", dir_.c_str());
  HookRun run = runHook(ctx_, "true", {});
  // The status equals that of a timeout, so the error is what tells the two apart.
  EXPECT_EQ(run.status, -1);
  ASSERT_TRUE(run.error);

  config::HooksConfig hooks;
  hooks.PreToolUse = {Hook("", "true")};
  hooks.PostToolUse = {Hook("", "true")};
  hooks.UserPromptSubmit = {Hook("", "true")};
  // The same start error reaches the three callers in different wrapping: as the verdict's message
  // before a tool, and as bracketed text in the other two cases.
  const std::string why = run.error->Text();
  EXPECT_EQ(RunPreToolHooks(ctx_, hooks, "shell", {}, "").message, "PreToolUse hook error: " + why);
  EXPECT_EQ(RunPostToolHooks(ctx_, hooks, "shell", {}, ""),
            "[PostToolUse hook error: " + why + "]");
  EXPECT_EQ(RunUserPromptHooks(ctx_, hooks, ""), "[UserPromptSubmit hook error: " + why + "]");
}

}  // namespace
}  // namespace lumect::agent
