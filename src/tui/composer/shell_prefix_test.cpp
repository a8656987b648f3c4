#include "tui/composer/shell_prefix.h"

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "base/file.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_home.h"
#include "tui/model/messages.h"
#include "tui/turn/turn_testing.h"

namespace lumect::tui {
namespace {

// The output is handed to the model, so lumect's own keys must not be in the command's reach.
TEST(ShellPrefixTest, LumectSecretsStayOutOfTheCommand) {
  testsupport::TempHome home;
  testsupport::ScopedEnv key("LUMECT_API_KEY", "sk-prefix-secret-31");
  testsupport::ScopedEnv plain("LMPREFIX_PLAIN", "kept");
  const std::string out = runShellPrefix("printenv", home.WorkDir(), shellPrefixLimits{});
  EXPECT_NE(out.find("LMPREFIX_PLAIN=kept"), std::string::npos) << out;
  EXPECT_EQ(out.find("sk-prefix-secret-31"), std::string::npos) << out;
}

TEST(ShellPrefixTest, OutputAssembly) {
  testsupport::TempHome home;
  const struct {
    const char* command;
    std::string want;
  } rows[] = {
      {"echo hi", "hi"},
      {"true", "(no output)"},
      {" \t ", "(empty command)"},
      {"printf 'one\\ntwo'; echo oops >&2; exit 2", "one\ntwo\nSTDERR: oops\nExit: exit status 2"},
      {"echo out; printf err >&2", "out\nSTDERR: err"},
      {"echo err >&2; exit 3", "STDERR: err\nExit: exit status 3"},
      {"exit 1", "Exit: exit status 1"},
      {"printf 'a\\n\\n\\n'", "a"},
      // Standard input is the null device, never the terminal.
      {"cat; echo done", "done"},
      // Several lines run as one script, in the working folder.
      {"cd .\npwd", home.WorkDir()},
      {"kill -9 $$", "Exit: signal: killed"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(runShellPrefix(row.command, home.WorkDir()), row.want) << row.command;
  }
}

// Whether the process is gone (or only waits to be reaped).
bool shellPrefixGone(pid_t pid) {
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  const size_t close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

TEST(ShellPrefixTest, TheDeadlineKillsTheWholeGroup) {
  testsupport::TempHome home;
  const std::string pidFile = home.Root() + "/child.pid";
  shellPrefixLimits limits;
  limits.deadline = std::chrono::seconds(1);
  const std::string out = runShellPrefix(
      "echo started; sleep 60 & echo $! > '" + pidFile + "'; wait", home.WorkDir(), limits);
  EXPECT_EQ(out, "started\n(timed out after 1s)");
  auto pid = base::ReadFile(pidFile);
  ASSERT_TRUE(pid) << pid.error().Text();
  const pid_t child = std::stoi(*pid);
  // The kill went to the group: the background sleep dies with bash rather than living on.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!shellPrefixGone(child) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(shellPrefixGone(child));
  if (!shellPrefixGone(child)) ::kill(child, SIGKILL);
}

TEST(ShellPrefixTest, EachStreamIsCutAtTheLimitWithANote) {
  testsupport::TempHome home;
  shellPrefixLimits limits;
  limits.maxBytes = 1000;
  const std::string a(1000, 'a'), b(1000, 'b');
  const std::string note = "\n[... output cut after 1000 bytes ...]";
  // n bytes of c on standard output, or on standard error with err.
  auto bytes = [](int n, char c, bool err = false) {
    return "head -c " + std::to_string(n) + " /dev/zero | tr '\\0' " + c + (err ? " >&2" : "");
  };
  const struct {
    std::string command;
    std::string want;
  } rows[] = {
      // Far more than the limit; the command still runs to its end.
      {bytes(200000, 'a') + "; " + bytes(3000, 'b', true) + "; exit 4",
       a + note + "\nSTDERR: " + b + note + "\nExit: exit status 4"},
      // A stream of exactly the limit is whole, whatever the other one did.
      {bytes(5000, 'a') + "; " + bytes(1000, 'b', true), a + note + "\nSTDERR: " + b},
      {bytes(1000, 'a') + "; " + bytes(1001, 'b', true), a + "\nSTDERR: " + b + note},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(runShellPrefix(row.command, home.WorkDir(), limits), row.want) << row.command;
  }
}

TEST(ShellPrefixTest, FiringShowsTheCommandAndTheResultReachesTheAgent) {
  testsupport::TempHome home;
  testing::TurnFixture f;
  f.m.workingDir = home.WorkDir();
  f.m.viewport.SetWidth(80);
  f.m.viewport.SetHeight(20);
  ui::Cmd run = f.m.fireShellPrefix("!  pwd  ");
  ASSERT_EQ(f.m.items.size(), 1u);
  EXPECT_EQ(f.m.items[0].Kind, itemUser);
  EXPECT_EQ(f.m.items[0].Text, "! pwd");
  EXPECT_TRUE(f.m.items[0].Done);
  EXPECT_EQ(f.m.items[0].ParentIdx, -1);
  // The folder is the one at firing, whatever the model says later.
  f.m.workingDir = "/";
  ASSERT_TRUE(run);
  ui::Msg result = run();
  const auto* msg = result.As<shellPrefixResultMsg>();
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(msg->cmd, "pwd");
  EXPECT_EQ(msg->output, home.WorkDir());
  f.m.Update(result);
  ASSERT_EQ(f.m.items.size(), 2u);
  EXPECT_EQ(f.m.items[1].Kind, itemSystem);
  EXPECT_EQ(f.m.items[1].Text, home.WorkDir());
  auto injected = f.agent->CallsNamed("InjectContext");
  ASSERT_EQ(injected.size(), 1u);
  EXPECT_EQ(injected[0].Text, "[user shell command] pwd\nOutput:\n" + home.WorkDir());
  EXPECT_TRUE(f.agent->CallsNamed("Prompt").empty()) << "no turn starts";

  // Only spaces: shown, answered, not injected.
  ui::Cmd empty = f.m.fireShellPrefix("!   ");
  EXPECT_EQ(f.m.items.back().Text, "! ");
  f.m.Update(empty());
  EXPECT_EQ(f.m.items.back().Text, "(empty command)");
  EXPECT_EQ(f.agent->CallsNamed("InjectContext").size(), 1u);
}

}  // namespace
}  // namespace lumect::tui
