/*
 * Runs the shell tool against real bash processes in a scratch folder, and checks its text helpers
 * (result assembly, time limit, output scrubbing) on their own. Many cases pass JSON arguments
 * through RunText and compare the whole reply, so command and session numbers are part of what is
 * checked and the order of calls within a test matters. Commands leave marks on disk, such as a
 * pgid file holding the shell's own process number; as each bash leads its own group, a test can
 * then count what still runs there after a kill. RunCommand is called directly where the separate
 * parts of the outcome are wanted.
 */
#include "tools/shell_tool.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/file.h"
#include "config/secrets.h"
#include "tools/compress_hook.h"
#include "tools/shell_session.h"
#include "tools/shell_testing.h"

namespace lumect::tools {
namespace {

using testing::ArgsOf;
using testing::RunningInGroup;
using testing::RunText;
using testing::ScopedEnv;
using testing::ShellScratch;

TEST(ShellFormatTest, ResultAssembly) {
  struct Case {
    std::string header, out, err;
    int code;
    std::string want;
  };
  const std::string h = "[cmd_id: 1]\n[session_id: shell-1]\n";
  // The line feed put between parts comes on top of the one a part ends with: "out\n" with code 2
  // gives a blank line before "Exit code: 2", while "a" and "b" give none. The header does not
  // count as a preceding part, so "STDERR: oops" follows it directly.
  const Case cases[] = {
      {h, "", "", 0, h + "(no output)"},
      {h, "", "oops\n", 0, h + "STDERR: oops\n"},
      {h, "out\n", "", 2, h + "out\n\nExit code: 2"},
      {h, "a", "b", 1, h + "a\nSTDERR: b\nExit code: 1"},
      {h, "", "", -1, h + "Exit code: -1"},
      {"", "", "", 0, "(no output)"},
      {"", "", "", 3, "Exit code: 3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatShellResult(c.header, c.out, c.err, c.code), c.want)
        << c.out << "|" << c.err << "|" << c.code;
  }
}

TEST(ShellFormatTest, TimeLimit) {
  struct Case {
    std::string args;
    long seconds;
  };
  // A number in quotes is not taken as a number, so "30" falls back to 120. Fractions are cut, 1.9
  // to 1, but 0.5 is raised to 1 instead of becoming 0, and 601 is held at 600.
  const Case cases[] = {
      {"{}", 120},
      {R"({"timeout": 0})", 120},
      {R"({"timeout": -5})", 120},
      {R"({"timeout": "30"})", 120},
      {R"({"timeout": 601})", 600},
      {R"({"timeout": 1.9})", 1},
      {R"({"timeout": 0.5})", 1},
      {R"({"timeout": 45})", 45},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShellTimeLimit(ArgsOf(c.args)).count(), c.seconds) << c.args;
  }
}

TEST(ShellToolTest, SurfaceAndArgumentErrors) {
  ShellTool tool;
  std::vector<std::string> names;
  for (const auto& p : tool.Params()) names.push_back(p.Name);
  // The comparison covers the order of the parameters as well as their names.
  EXPECT_EQ(names, (std::vector<std::string>{"command", "rerun", "description", "timeout", "cwd",
                                             "new", "session_id", "run_in_background"}));
  EXPECT_TRUE(tool.NeedsApproval({}));
  EXPECT_EQ(tool.ApprovalMessage(ArgsOf(R"({"command": "ls"})")), "Bash: ls");
  EXPECT_EQ(tool.ApprovalMessage(ArgsOf(R"({"command": "ls", "rerun": "4"})")),
            "Bash: rerun command #4");

  ShellScratch scratch;
  LocalEnvironment env;
  env.Dir = scratch.Work();
  // Both this call and the next lack a usable command, but only this one has a key the tool does
  // not know, so it gets the more specific hint. A command of the wrong type counts as missing.
  EXPECT_EQ(RunText(tool, env, R"({"cmd": "ls"})"),
            "Error: unknown parameter \"cmd\" — the shell command must be passed as \"command\" "
            "(e.g. {\"command\": \"ls -la\"})");
  EXPECT_EQ(RunText(tool, env, R"({"command": 5})"),
            "Error: missing required parameter \"command\" (or pass \"rerun\" with a cmd_id from "
            "a previous shell result)");
  EXPECT_EQ(RunText(tool, env, R"({"rerun": "x1"})"),
            "Error: invalid rerun id \"x1\": must be a numeric command ID");
  EXPECT_EQ(RunText(tool, env, R"({"rerun": "7"})"),
            "Error: no command found with id 7 — use a cmd_id from a previous shell result");
  EXPECT_EQ(RunText(tool, env, R"({"command": "true", "new": true, "session_id": "shell-1"})"),
            "Error: new and session_id cannot be used together");
  EXPECT_EQ(RunText(tool, env, R"({"command": "true", "session_id": "shell-9"})"),
            "Error: unknown shell session \"shell-9\"");

  testing::fs::create_directories(scratch.Work() + "/sub");
  std::ofstream(scratch.Work() + "/file.txt") << "x";
  // A relative cwd is joined to the environment's folder, and the error shows the joined path.
  EXPECT_EQ(RunText(tool, env, R"({"command": "true", "cwd": "file.txt"})"),
            "Error: shell cwd is not a directory: " + scratch.Work() + "/file.txt");
  EXPECT_EQ(RunText(tool, env, R"({"command": "true", "cwd": "missing"})"),
            "Error: shell cwd: stat " + scratch.Work() + "/missing: no such file or directory");
  // Set only now, so that the cwd cases above fail for what the path is and the next one for where
  // it is. The work folder lies directly under the scratch root, so "../.." names the root's
  // parent.
  env.AllowedPaths = {scratch.Work()};
  EXPECT_EQ(RunText(tool, env, R"({"command": "true", "cwd": "../.."})"),
            "Error: shell cwd is outside allowed paths: " +
                testing::fs::path(scratch.Root()).parent_path().string());
  // The command number is 3 because two of the refused calls above had already used one up. The
  // session is still shell-1, since no refusal took a session number. The folder "sub/./" comes
  // out as plain "sub".
  EXPECT_EQ(RunText(tool, env, R"({"command": "pwd", "cwd": "sub/./"})"),
            "[cmd_id: 3]\n[session_id: shell-1]\n" + scratch.Work() + "/sub\n");
}

// The shell files a killed run left behind go; those of live processes and names of any other
// form stay.
TEST(ShellToolTest, StaleShellFilesOfEndedProcessesAreSwept) {
  ShellScratch scratch;
  // Gets a process number whose owner has surely ended. The child leaves through _exit so that it
  // runs none of the parent's exit handlers, and it must be reaped before the sweep, because an
  // ended but unreaped process still holds its number.
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  const std::string d = std::to_string(dead);
  const std::string dir = scratch.Tmp();
  auto touch = [&](const std::string& name) {
    ASSERT_TRUE(base::WriteFile(dir + "/" + name, "x"));
  };
  touch("lumect-shell-" + d + "-out-abc123");
  // A folder with a file inside, so the sweep has to remove a whole tree and not just single
  // files.
  testing::fs::create_directories(dir + "/lumect-shell-" + d + "-Qw3rty");
  touch("lumect-shell-" + d + "-Qw3rty/lumect-shell-" + d + "-out-1");
  touch(ShellFilePrefix() + "out-mine");
  touch("lumect-shell-1-out-init");  // pid 1 always runs
  touch("lumect-shell-abcdef");      // no owner in the name
  touch("lumect-shell-" + d);        // no dash after the number
  SweepStaleShellFiles(dir);
  std::vector<std::string> left;
  for (const auto& e : testing::fs::directory_iterator(dir)) {
    left.push_back(e.path().filename().string());
  }
  // A directory iterator gives its entries in no set order, so both lists are sorted before they
  // are compared.
  std::sort(left.begin(), left.end());
  std::vector<std::string> want = {"lumect-shell-1-out-init", "lumect-shell-" + d,
                                   "lumect-shell-abcdef", ShellFilePrefix() + "out-mine"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(left, want);
}

TEST(ShellToolTest, SessionsKeepStateAndStayApart) {
  ShellScratch scratch;
  testing::fs::create_directories(scratch.Work() + "/sub");
  ShellTool tool;
  LocalEnvironment env;
  env.Dir = scratch.Work();
  const std::string sub = scratch.Work() + "/sub";

  // The alias is used only in the next call: bash expands aliases as it reads a line, so one
  // defined earlier on the same line would not be known yet.
  EXPECT_EQ(RunText(tool, env, R"({"command": "export X=1; alias hi='echo hello'; cd sub"})"),
            "[cmd_id: 1]\n[session_id: shell-1]\n(no output)");
  EXPECT_EQ(env.Dir, sub);
  EXPECT_EQ(RunText(tool, env, R"({"command": "echo \"$X $PWD\"; hi"})"),
            "[cmd_id: 2]\n[session_id: shell-1]\n1 " + sub + "\nhello\n");

  // A new session is clean, and its cd does not move the environment.
  EXPECT_EQ(RunText(tool, env, R"({"command": "echo \"[$X]\"; cd /", "new": true})"),
            "[cmd_id: 3]\n[session_id: shell-2]\n[]\n");
  EXPECT_EQ(env.Dir, sub);
  EXPECT_EQ(RunText(tool, env, R"({"command": "pwd", "session_id": "shell-2"})"),
            "[cmd_id: 4]\n[session_id: shell-2]\n/\n");

  // A rerun runs the recorded line (whatever command says) under a new number.
  EXPECT_EQ(RunText(tool, env, R"({"command": "echo ignored", "rerun": "2"})"),
            "[cmd_id: 5]\n[session_id: shell-1]\n1 " + sub + "\nhello\n");
  // The history holds the text that ran, taken from command 2, and not the "echo ignored" passed
  // beside the rerun.
  EXPECT_EQ(env.LookupCommand(5), "echo \"$X $PWD\"; hi");

  // Another environment never reaches these sessions.
  LocalEnvironment other;
  other.Dir = scratch.Work();
  EXPECT_EQ(RunText(tool, other, R"({"command": "true", "session_id": "shell-1"})"),
            "Error: unknown shell session \"shell-1\"");
  // Command numbers count per environment and session numbers per tool. The refused call just
  // above used up this environment's number 1, and shell-1 and shell-2 belong to the other
  // environment, so this run is command 2 in shell-3.
  EXPECT_EQ(RunText(tool, other, R"({"command": "echo \"[$X]\""})"),
            "[cmd_id: 2]\n[session_id: shell-3]\n[]\n");
}

TEST(ShellToolTest, ExitCodesAndShellExit) {
  ShellScratch scratch;
  ShellTool tool;
  LocalEnvironment env;
  env.Dir = scratch.Work();
  // The parentheses run exit in a subshell, so the call reports code 2 while the session lives on
  // as shell-1. The bare "exit 3" further down ends the shell itself.
  EXPECT_EQ(RunText(tool, env, R"({"command": "echo out; echo err >&2; (exit 2) "})"),
            "[cmd_id: 1]\n[session_id: shell-1]\nout\n\nSTDERR: err\n\nExit code: 2");
  // Standard input is empty.
  EXPECT_EQ(RunText(tool, env, R"({"command": "cat; echo end"})"),
            "[cmd_id: 2]\n[session_id: shell-1]\nend\n");
  // The shell itself exiting ends the session; the next call gets a fresh one.
  EXPECT_EQ(RunText(tool, env, R"({"command": "exit 3"})"),
            "[cmd_id: 3]\n[session_id: shell-1]\nExit code: 3");
  EXPECT_EQ(RunText(tool, env, R"({"command": "echo again"})"),
            "[cmd_id: 4]\n[session_id: shell-2]\nagain\n");
}

TEST(ShellToolTest, TimeOutKillsTheWholeGroup) {
  ShellScratch scratch;
  // Time on this clock moves only through Advance, so the 120 second limit can run out at once
  // while the command's real 60 second sleeps are still going.
  base::FakeClock clock;
  ShellTool tool(clock);
  LocalEnvironment env;
  env.Dir = scratch.Work();

  std::string result;
  // The call blocks until the command ends, so it needs its own thread. The command writes ready
  // after its output and after starting a background sleep, so once the file exists there is text
  // to keep and more than one process to kill.
  std::thread runner([&] {
    result =
        RunText(tool, env,
                R"({"command": "echo $$ >pgid; echo before; sleep 60 & touch ready; sleep 60"})");
  });
  // Advance only once the command is surely running.
  auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // This wait is bounded by real time, since the fake clock stands still until the test moves it.
  while (!testing::fs::exists(scratch.Work() + "/ready") &&
         std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The run's time limit must be waiting on the clock before the clock is moved. A limit set after
  // the jump would count from the new time and not run out.
  ASSERT_TRUE(clock.BlockUntil(1));
  // The call names no timeout, so the default of 120 seconds is the one that has to pass.
  clock.Advance(std::chrono::seconds(120));
  runner.join();

  // Output written before the kill is kept. 137 is 128 plus 9, the number of SIGKILL.
  EXPECT_EQ(result, "[cmd_id: 1]\n[session_id: shell-1]\nbefore\n\nExit code: 137");
  long pgid = std::stol(testing::ReadText(scratch.Work() + "/pgid"));
  EXPECT_EQ(RunningInGroup(pgid), 0);
  EXPECT_EQ(testing::CountWithPrefix(scratch.Tmp(), "lumect-shell-"), 0);
  // The killed session is gone: the next command starts another.
  EXPECT_EQ(RunText(tool, env, R"({"command": "echo next"})"),
            "[cmd_id: 2]\n[session_id: shell-2]\nnext\n");
  // shell-2 is still running here, so a session that is idle between commands leaves no files in
  // the temporary folder either.
  EXPECT_EQ(testing::CountWithPrefix(scratch.Tmp(), "lumect-shell-"), 0);

  // Cancelling the caller has the same effect.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelling needs a second thread because RunText blocks this one. The fake clock is not moved
  // again, so the time limit cannot be what ends the command.
  std::thread canceller([&, cancel = cancel] {
    while (!testing::fs::exists(scratch.Work() + "/ready2")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    cancel();
  });
  EXPECT_EQ(RunText(tool, env, R"({"command": "touch ready2; sleep 60"})", ctx),
            "[cmd_id: 3]\n[session_id: shell-2]\nExit code: 137");
  canceller.join();
}

TEST(ShellToolTest, SubSecondTimeOutStillRunsTheCommand) {
  ShellScratch scratch;
  ShellTool tool;
  LocalEnvironment env;
  env.Dir = scratch.Work();
  // The half second counts as one whole second, which leaves room for the 0.1 second sleep.
  EXPECT_EQ(RunText(tool, env, R"({"command": "sleep 0.1; echo done", "timeout": 0.5})"),
            "[cmd_id: 1]\n[session_id: shell-1]\ndone\n");
}

TEST(ShellToolTest, BrokenRunIsNoSuccess) {
  ShellScratch scratch;
  ShellTool tool;
  LocalEnvironment env;
  env.Dir = scratch.Work();
  // The command replaces the builtin that reports the status, so the end marker carries no
  // number.
  std::string out = RunText(tool, env, R"({"command":
      "echo $$ >pgid; sleep 60 & builtin() { if [ \"$1\" = printf ]; then command printf 'shell says hi\\n'; command printf '%s oops\\n' \"${2%% *}\"; else command \"$@\"; fi; }"})");
  // The replaced builtin prints a line of its own, then the first word of the format it was given,
  // which is the marker, followed by "oops" where the status belongs. The stray line and the parse
  // error both end up in the error output, and the code becomes 1 although the command itself did
  // not fail.
  EXPECT_NE(out.find("STDERR: shell says hi\nparsing shell status \"oops\": invalid syntax"),
            std::string::npos)
      << out;
  EXPECT_TRUE(out.ends_with("\nExit code: 1")) << out;
  // A shell whose status cannot be read is not used again: its whole group is ended, including the
  // background sleep, and the next command starts shell-2.
  EXPECT_EQ(RunningInGroup(std::stol(testing::ReadText(scratch.Work() + "/pgid"))), 0);
  EXPECT_EQ(RunText(tool, env, R"({"command": "echo fresh"})"),
            "[cmd_id: 2]\n[session_id: shell-2]\nfresh\n");
}

TEST(ShellToolTest, UnwritableScriptStopsTheShell) {
  ShellScratch scratch;
  ShellTool tool;
  LocalEnvironment env;
  env.Dir = scratch.Work();
  // The background sleep keeps the group populated after the shell is killed, so the later count
  // of zero shows that the tool ended the rest of it.
  EXPECT_EQ(RunText(tool, env, R"({"command": "echo $$ >pgid; sleep 60 &"})"),
            "[cmd_id: 1]\n[session_id: shell-1]\n(no output)");
  // The shell itself dies while its child lives on in the group. (Closing its input from
  // inside is no use: bash keeps reading from a copy.) A child the shell forked holds a copy of
  // its input until it runs its program, so a write to the dead shell can succeed; the test
  // holds such a copy itself, and the tool must see the death all the same.
  long pgid = std::stol(testing::ReadText(scratch.Work() + "/pgid"));
  // Opening the shell's input through /proc gives this process a second reading end, so a write
  // does not fail merely because the shell has died. O_NONBLOCK keeps the open from waiting for a
  // writer, and O_CLOEXEC keeps programs started later from inheriting the copy.
  int input = ::open(("/proc/" + std::to_string(pgid) + "/fd/0").c_str(),
                     O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(input, 0);
  // Closes the copy on every way out, as a failed ASSERT returns from the test early.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closeInput{input};
  ASSERT_EQ(::kill(static_cast<pid_t>(pgid), SIGKILL), 0);
  bool zombie = false;
  // The kill takes effect some time after the call returns, so the state is polled, for about 5
  // seconds at most (500 rounds of 10 ms).
  for (int i = 0; i < 500 && !zombie; ++i) {
    std::string stat = testing::ReadText("/proc/" + std::to_string(pgid) + "/stat");
    auto close = stat.rfind(')');
    // The state letter is the first field after the command name, which stands in parentheses and
    // may itself contain a ")", hence the search from the end. In "4711 (bash) Z 1" the letter is
    // two characters past the last ")". Z marks a process that has ended but has not been reaped.
    zombie = close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
    if (!zombie) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(zombie);
  EXPECT_EQ(RunText(tool, env, R"({"command": "echo lost"})"),
            "Error: write: shell session shell-1 has ended");
  EXPECT_EQ(RunningInGroup(pgid), 0);
  // The lost command kept its number 2 although it never ran, so this one is 3.
  EXPECT_EQ(RunText(tool, env, R"({"command": "echo fresh"})"),
            "[cmd_id: 3]\n[session_id: shell-2]\nfresh\n");
}

// Takes over only commands that start with "echo" and leaves others to the plain output. It
// ignores the error output and adds a "[vexil]" line, so a reply shows both whether the filter was
// used and whether its text was scrubbed.
class TakeEcho : public OutputFilter {
 public:
  FilteredOutput FilterOutput(std::string_view commandLine, std::string_view stdOut,
                              std::string_view, int exitCode) const override {
    if (!commandLine.starts_with("echo")) return {};
    return {.text = "short(" + std::to_string(exitCode) + "): " + std::string(stdOut) +
                    "[vexil] note\n",
            .taken = true};
  }
};

TEST(ShellToolTest, CompressionReplacesOutputWhenTaken) {
  ShellScratch scratch;
  ShellTool tool;
  LocalEnvironment env;
  env.Dir = scratch.Work();
  env.CompressCommands = true;
  auto previous = SetOutputFilter(std::make_shared<TakeEcho>());
  // The filter's text is "short(1): hi" and a "[vexil] note" line; scrubbing drops the note and
  // the last line feed. "err" is missing because the filtered text stands for both outputs, while
  // the exit code is still added after it.
  EXPECT_EQ(RunText(tool, env, R"({"command": "echo hi; echo err >&2; false"})"),
            "[cmd_id: 1]\n[session_id: shell-1]\nshort(1): hi\nExit code: 1");
  EXPECT_EQ(RunText(tool, env, R"({"command": "printf hi; echo err >&2"})"),
            "[cmd_id: 2]\n[session_id: shell-1]\nhi\nSTDERR: err\n");
  env.CompressCommands = false;
  EXPECT_EQ(RunText(tool, env, R"({"command": "echo hi"})"),
            "[cmd_id: 3]\n[session_id: shell-1]\nhi\n");
  // The filter is not tied to this tool or environment, so the earlier one has to be put back or
  // later tests would run with TakeEcho.
  SetOutputFilter(previous);
}

TEST(ShellToolTest, ScrubOutput) {
  struct Case {
    std::string in, want;
  };
  // Surrounding white space goes, and so do whole lines of tool chatter, as in the third case,
  // which keeps only "a" and "b". In the "[saved 80%" case the hint after the full stop is cut but
  // the bracket stays closed. "[saved nothing]" has no such hint and passes unchanged.
  const Case cases[] = {
      {"", ""},
      {"ok\n", "ok"},
      {"a\n[vexil] x\nvexil: warning: y\nWARN  hash file exists but hook is missing z\nb", "a\nb"},
      {"  [saved 80% of raw output. see more]  ", "[saved 80% of raw output]"},
      {"STDERR:   [saved 10 bytes, vexil raw] \nrest", "STDERR: [saved 10 bytes, vexil raw]\nrest"},
      {"[saved nothing]", "[saved nothing]"},
  };
  for (const auto& c : cases) EXPECT_EQ(ScrubOutput(c.in), c.want) << c.in;
}

TEST(ShellToolTest, LargeOutputIsCut) {
  ShellScratch scratch;
  ShellTool tool;
  LocalEnvironment env;
  env.Dir = scratch.Work();
  auto r = tool.RunCommand(base::Context::Background(), env,
                           {.command = "head -c 3000000 /dev/zero | tr '\\0' a; echo e >&2",
                            .timeLimit = std::chrono::seconds(60)});
  ASSERT_TRUE(r) << r.error().Text();
  // Of the 3000000 bytes the first 1048576 are returned, followed by the notice on a line of its
  // own. The cut affects only the returned text: the command runs to its end and exits with 0.
  EXPECT_EQ(r->stdOut, std::string(1u << 20, 'a') + "\n[... output cut after 1048576 bytes ...]");
  EXPECT_EQ(r->stdErr, "e\n");
  EXPECT_EQ(r->exitCode, 0);
  EXPECT_EQ(r->sessionID, "shell-1");
}

// A command that prints too much is stopped once its output file passes the cap on disk, and
// says so; its session goes with it.
TEST(ShellToolTest, OutputPastTheDiskCapStopsTheCommand) {
  ShellScratch scratch;
  ShellTool tool;
  LocalEnvironment env;
  env.Dir = scratch.Work();
  // 64 MiB is 67108864 bytes and the commands below try to write 100 MiB, so both cross the cap
  // well before head would stop them.
  const std::string stopped =
      "output limit exceeded: the command wrote more than 64 MiB and was stopped";
  struct Case {
    std::string command;
    bool toStdErr;
  };
  int n = 0;
  // Bounded, so that a missing cap costs 100 MiB of disk, not all of it.
  for (const auto& c : {Case{"echo $$ >pgid; yes | head -c 100M", false},
                        Case{"echo $$ >pgid; yes | head -c 100M >&2", true}}) {
    SCOPED_TRACE(c.command);
    auto r = tool.RunCommand(base::Context::Background(), env,
                             {.command = c.command, .timeLimit = std::chrono::seconds(30)});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->exitCode, 137);
    // Each stopped command takes the default session with it, so the second round runs in shell-2.
    EXPECT_EQ(r->sessionID, fmt::format("shell-{}", ++n));
    std::string_view text = c.toStdErr ? r->stdErr : r->stdOut;
    EXPECT_TRUE(text.starts_with("y\ny\n")) << text.substr(0, 100);
    // The message goes to the error output in both rounds. When the flood itself went there, the
    // message follows it.
    EXPECT_TRUE(r->stdErr.ends_with(stopped))
        << r->stdErr.substr(r->stdErr.size() > 200 ? r->stdErr.size() - 200 : 0);
    EXPECT_EQ(RunningInGroup(std::stol(testing::ReadText(scratch.Work() + "/pgid"))), 0);
  }
  EXPECT_EQ(testing::CountWithPrefix(scratch.Tmp(), "lumect-shell-"), 0);
}

// An environment that is not a LocalEnvironment, which sends the tool down the path of one fresh
// bash per command. It allows any path, so no cwd check gets in the way.
class PlainEnvironment : public Environment {
 public:
  explicit PlainEnvironment(std::string dir) : dir_(std::move(dir)) {}
  bool IsPathAllowed(std::string_view) const override { return true; }
  std::string WorkingDir() const override { return dir_; }

 private:
  std::string dir_;
};

TEST(ShellToolTest, OneShotOutsideALocalEnvironment) {
  ShellScratch scratch;
  ShellTool tool;
  PlainEnvironment env(scratch.Work());
  // Without a history or a session there is no header, so the reply consists of the result text
  // alone.
  EXPECT_EQ(RunText(tool, env, R"({"command": "true"})"), "(no output)");
  EXPECT_EQ(RunText(tool, env, R"({"command": "echo a; echo b >&2; echo \"$PAGER\"; exit 4"})"),
            "a\ncat\n\nSTDERR: b\n\nExit code: 4");
  EXPECT_EQ(RunText(tool, env, R"({"command": "export X=1"})"), "(no output)");
  EXPECT_EQ(RunText(tool, env, R"({"command": "echo \"[$X]\""})"), "[]\n");
  EXPECT_EQ(RunText(tool, env, R"({"rerun": "1"})"),
            "Error: rerun requires a local environment with command history");
}

TEST(ShellToolTest, LumectSecretsStayOutOfTheShell) {
  ShellScratch scratch;
  const std::string configHome = scratch.Root() + "/config";
  // Must be in place before LoadSecrets, so that the secrets are read from the scratch folder and
  // not from the configuration of whoever runs the test.
  ScopedEnv xdg("XDG_CONFIG_HOME", configHome);
  ASSERT_TRUE(base::MkdirAll(configHome + "/lumect"));
  ASSERT_TRUE(base::WriteFile(configHome + "/lumect/.env", "LMSHELL_FILE_KEY=sk-from-file-77\n"));
  ScopedEnv fileKey("LMSHELL_FILE_KEY", nullptr);
  ASSERT_TRUE(config::LoadSecrets());
  ScopedEnv apiKey("LUMECT_API_KEY", "sk-lumect-key-42");
  // The control value: finding it in the output shows that the environment does reach the shell,
  // so the two missing keys were held back and not lost with everything else.
  ScopedEnv plain("LMSHELL_PLAIN", "kept");

  ShellTool tool;
  LocalEnvironment local;
  local.Dir = scratch.Work();
  PlainEnvironment oneShot(scratch.Work());
  // Covers both ways of starting bash, the persistent session and the one-shot shell. The casts
  // give the list a single element type, without which it could not be deduced.
  for (Environment* env :
       {static_cast<Environment*>(&local), static_cast<Environment*>(&oneShot)}) {
    std::string out = RunText(tool, *env, R"({"command": "printenv"})");
    EXPECT_NE(out.find("LMSHELL_PLAIN=kept"), std::string::npos) << out;
    EXPECT_EQ(out.find("sk-lumect-key-42"), std::string::npos) << out;
    EXPECT_EQ(out.find("sk-from-file-77"), std::string::npos) << out;
  }
  EXPECT_TRUE(tool.Close());
}

TEST(ShellToolTest, CloseEndsEveryShell) {
  ShellScratch scratch;
  ShellTool tool;
  LocalEnvironment env;
  env.Dir = scratch.Work();
  RunText(tool, env, R"({"command": "echo $$ >a; sleep 60 &"})");
  RunText(tool, env, R"({"command": "echo $$ >b; sleep 60 &", "new": true})");
  long a = std::stol(testing::ReadText(scratch.Work() + "/a"));
  long b = std::stol(testing::ReadText(scratch.Work() + "/b"));
  // Makes sure the background sleep is alive first, otherwise the zero after Close would prove
  // nothing.
  EXPECT_GT(RunningInGroup(a), 0);
  EXPECT_TRUE(tool.Close());
  EXPECT_EQ(RunningInGroup(a), 0);
  EXPECT_EQ(RunningInGroup(b), 0);
  // The tool can still be used after Close. Session numbers are not handed out again, so the new
  // shell is shell-3.
  EXPECT_EQ(RunText(tool, env, R"({"command": "true"})"),
            "[cmd_id: 3]\n[session_id: shell-3]\n(no output)");
}

// The default session started ahead of the first command is the one that command and the later
// ones use; a start that failed leaves the first command to start it and number it as usual.
TEST(ShellToolTest, DefaultSessionStartedAhead) {
  ShellScratch scratch;
  ShellTool tool;
  LocalEnvironment env;
  env.Dir = scratch.Work();
  tool.StartDefaultSession(env);
  tool.StartDefaultSession(env);  // the second finds it running
  EXPECT_EQ(RunText(tool, env, R"({"command": "export X=1; echo \"$PWD\""})"),
            "[cmd_id: 1]\n[session_id: shell-1]\n" + scratch.Work() + "\n");
  EXPECT_EQ(RunText(tool, env, R"({"command": "echo $X"})"),
            "[cmd_id: 2]\n[session_id: shell-1]\n1\n");
  // A session of its own is still a new one.
  EXPECT_EQ(RunText(tool, env, R"({"command": "echo \"[$X]\"", "new": true})"),
            "[cmd_id: 3]\n[session_id: shell-2]\n[]\n");

  // The folder is not there yet when the shell would start; it is when the command comes.
  LocalEnvironment later;
  later.Dir = scratch.Work() + "/later";
  ShellTool fresh;
  // This start fails because the folder is missing. It uses up no session number, so the command
  // below still gets shell-1.
  fresh.StartDefaultSession(later);
  testing::fs::create_directories(scratch.Work() + "/later");
  EXPECT_EQ(RunText(fresh, later, R"({"command": "pwd"})"),
            "[cmd_id: 1]\n[session_id: shell-1]\n" + scratch.Work() + "/later\n");

  // Started ahead and never used, the shell still ends with the tool.
  ShellTool unused;
  LocalEnvironment idle;
  idle.Dir = scratch.Work();
  unused.StartDefaultSession(idle);
  EXPECT_TRUE(unused.Close());
  // Unlike a failed start, the unused shell did take number 1, so the first command runs in
  // shell-2.
  EXPECT_EQ(RunText(unused, idle, R"({"command": "true"})"),
            "[cmd_id: 1]\n[session_id: shell-2]\n(no output)");
}

// A cd out of the allowed paths moves the folder; the next call without cwd falls back to the
// session's folder with a notice, and the calls after it run there again.
TEST(ShellToolTest, CdOutsideAllowedPathsFallsBackToTheSessionFolder) {
  ShellScratch scratch;
  testing::fs::create_directories(scratch.Work() + "/sub");
  testing::fs::create_directories(scratch.Root() + "/outside");
  ShellTool tool;
  LocalEnvironment env;
  env.Dir = scratch.Work();
  env.AllowedPaths = {scratch.Work()};
  const std::string outside = scratch.Root() + "/outside";

  RunText(tool, env, R"({"command": "cd sub"})");
  EXPECT_EQ(env.Dir, scratch.Work() + "/sub");
  RunText(tool, env, R"({"command": "cd )" + outside + R"("})");
  EXPECT_EQ(env.Dir, outside);

  // The fallback is the work folder, where the session was opened, and not "sub", the last allowed
  // folder the shell had been in.
  EXPECT_EQ(RunText(tool, env, R"({"command": "pwd"})"),
            "[cmd_id: 3]\n[session_id: shell-1]\n[notice: working directory " + outside +
                " is outside the allowed paths; ran in the session's working directory " +
                scratch.Work() + "]\n" + scratch.Work() + "\n");
  // The fallback run also moves the environment's folder back, which is why the next call carries
  // no notice.
  EXPECT_EQ(env.Dir, scratch.Work());
  EXPECT_EQ(RunText(tool, env, R"({"command": "pwd"})"),
            "[cmd_id: 4]\n[session_id: shell-1]\n" + scratch.Work() + "\n");
  // A cwd the call names itself is still refused.
  EXPECT_EQ(RunText(tool, env, R"({"command": "pwd", "cwd": ")" + outside + R"("})"),
            "Error: shell cwd is outside allowed paths: " + outside);
}

// Behind a fence (a worktree session) a shell that went elsewhere, by a cd or by another
// folder's cwd, leaves the agent where it was, and the next call without a cwd runs there.
TEST(ShellToolTest, FencedShellLeavesTheAgentInItsFolder) {
  ShellScratch scratch;
  testing::fs::create_directories(scratch.Work() + "/sub");
  const std::string outside = scratch.Root() + "/outside";
  testing::fs::create_directories(outside);
  // Two ways to leave the fence: a cd inside the command, and a cwd given with the call. Each
  // round builds its own tool and environment, so the numbering starts at 1 both times.
  for (const std::string& away : {R"({"command": "cd )" + outside + R"("})",
                                  R"({"command": "true", "cwd": ")" + outside + R"("})"}) {
    SCOPED_TRACE(away);
    ShellTool tool;
    LocalEnvironment env;
    env.Dir = scratch.Work();
    // AllowedPaths stays empty, so the outside cwd is not refused and the fence alone decides what
    // happens to the agent's folder.
    env.ShellFence = scratch.Work();
    RunText(tool, env, R"({"command": "cd sub"})");
    EXPECT_EQ(env.Dir, scratch.Work() + "/sub");  // inside the fence the agent follows
    RunText(tool, env, away);
    EXPECT_EQ(env.Dir, scratch.Work() + "/sub");
    EXPECT_EQ(RunText(tool, env, R"({"command": "pwd"})"),
              "[cmd_id: 3]\n[session_id: shell-1]\n" + scratch.Work() + "/sub\n");
  }
}

}  // namespace
}  // namespace lumect::tools
