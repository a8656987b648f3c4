/*
 * Runs real child programs and checks what the process layer reports about them: exit statuses,
 * error kinds, captured streams, environment, signals and process groups. Most tests build a
 * Command, often a small shell script from Sh, and hand it either to Process::Start for
 * step-by-step control or to Output, which runs it to the end and collects its streams. The
 * fixture gives each test a fresh folder for scripts and files. ReadStat and LiveInGroup look at
 * /proc directly, so claims about killed or reaped processes don't rest on the code under test.
 */
#include "base/process.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lumect::base {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

class ProcessTest : public ::testing::Test {
 protected:
  // Writing to a pipe without a reader raises SIGPIPE, which would end the whole test program;
  // ignored, it leaves an error that StdinAndStdoutPipes can check.
  static void SetUpTestSuite() { IgnoreSigpipe(); }
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable
    // string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "proc-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // Symbolic links are resolved because WorkingFolder compares dir_ exactly with the path that
    // pwd prints.
    dir_ = std::filesystem::canonical(tmpl).string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The name is relative to dir_, and a subfolder in it must exist already. The mode is set by
  // chmod, so the umask doesn't alter it.
  std::string WriteFile(const std::string& name, const std::string& content, mode_t mode) {
    std::string path = dir_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the content is on file, and
    // no writer holds it open, before a child runs it.
    std::ofstream(path) << content;
    ::chmod(path.c_str(), mode);
    return path;
  }

  static Command Sh(std::string script) { return Command{.argv = {"sh", "-c", std::move(script)}}; }

  std::string dir_;
};

// The state letter of /proc/<pid>/stat, and its process group; nullopt when the pid is gone.
struct ProcStat {
  char state;
  pid_t pgrp;
};
// A pid that is gone has no stat file: the read gives empty text, no parenthesis is found and the
// result is nullopt.
std::optional<ProcStat> ReadStat(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');  // the command name may hold spaces and parentheses
  if (close == std::string::npos) return std::nullopt;
  // For "12 (a) b) S 1 12" the rest is " S 1 12": state S, parent 1, group 12.
  std::istringstream rest(text.substr(close + 1));
  ProcStat st{};
  pid_t ppid;
  rest >> st.state >> ppid >> st.pgrp;
  return st;
}

// Live (not zombie) processes in the group.
std::vector<pid_t> LiveInGroup(pid_t pgid) {
  std::vector<pid_t> live;
  // The listing is no snapshot: a process may end between being listed and being read, and
  // ReadStat's nullopt then skips it.
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Names such as "self" or "meminfo" are no pids, and stoi would throw on them.
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    auto st = ReadStat(std::stoi(name));
    // A killed process stays visible as a zombie until its parent reaps it; counting it would make
    // a dead group look alive.
    if (st && st->pgrp == pgid && st->state != 'Z' && st->state != 'X') {
      live.push_back(std::stoi(name));
    }
  }
  return live;
}

TEST_F(ProcessTest, ExitStatusTable) {
  struct Case {
    std::string script;
    // The code is -1 when a signal ended the child; the signal is 0 when it exited by itself.
    int code;
    int signal;
    std::string text;
  };
  const Case cases[] = {
      {"exit 0", 0, 0, "exit status 0"},
      {"exit 3", 3, 0, "exit status 3"},
      {"kill -TERM $$", -1, SIGTERM, "signal: terminated"},
      {"kill -KILL $$", -1, SIGKILL, "signal: killed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto proc = Process::Start(Sh(c.script));
    ASSERT_TRUE(proc) << proc.error().Text();
    EXPECT_GT(proc->Pid(), 0);
    auto st = proc->Wait();
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(st->code, c.code);
    EXPECT_EQ(st->signal, c.signal);
    EXPECT_EQ(st->Text(), c.text);
    // A second Wait gives the same answer; a signal after the reap reaches nobody.
    auto again = proc->Wait();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->code, c.code);
    auto sig = proc->Signal(SIGTERM);
    ASSERT_FALSE(sig);
    EXPECT_TRUE(Is(sig.error(), ErrorKind::NotFound));
  }
}

TEST_F(ProcessTest, StartFailuresAreErrors) {
  // Without any execute bit, running the file is refused even to root.
  std::string noExec = WriteFile("noexec", "#!/bin/sh\n", 0644);
  struct Case {
    std::string name;
    Command cmd;
    ErrorKind kind;
    std::string text;
  };
  // Each of these must fail in Start itself, not show up later as an exit status. A bare name is
  // searched in PATH and has its own message; a name with a slash is used as a path and gives the
  // system's error.
  const Case cases[] = {
      {"missing in PATH", Command{.argv = {"no-such-program-xyz"}}, ErrorKind::NotFound,
       "exec: \"no-such-program-xyz\": executable file not found in $PATH"},
      {"missing path", Command{.argv = {dir_ + "/absent"}}, ErrorKind::NotFound,
       "no such file or directory"},
      {"not executable", Command{.argv = {noExec}}, ErrorKind::Permission, "permission denied"},
      {"a folder", Command{.argv = {dir_}}, ErrorKind::Permission, "permission denied"},
      {"bad folder", Command{.argv = {"true"}, .dir = dir_ + "/nowhere"}, ErrorKind::NotFound,
       "chdir " + dir_ + "/nowhere: no such file or directory"},
      {"unopenable stdin", Command{.argv = {"true"}, .stdIn = Stdio::FromFile(dir_ + "/absent")},
       ErrorKind::NotFound, "open " + dir_ + "/absent"},
      {"empty argv", Command{}, ErrorKind::Invalid, "no command"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto proc = Process::Start(c.cmd);
    ASSERT_FALSE(proc);
    EXPECT_TRUE(Is(proc.error(), c.kind)) << proc.error().Text();
    EXPECT_THAT(proc.error().Text(), HasSubstr(c.text));
  }
}

TEST_F(ProcessTest, EnvironmentEdits) {
  ::setenv("PROC_TEST_KEEP", "kept", 1);
  ::setenv("PROC_TEST_REPLACE", "old", 1);
  ::setenv("PROC_TEST_REMOVE", "gone", 1);
  Command cmd{.argv = {"env"}};
  // For one name the last edit wins: PROC_TEST_BACK is removed, then set, and arrives as "again".
  cmd.Setenv("PROC_TEST_NEW", "a=b c")
      .Setenv("PROC_TEST_REPLACE", "new")
      .Unsetenv("PROC_TEST_REMOVE")
      .Unsetenv("PROC_TEST_BACK")
      .Setenv("PROC_TEST_BACK", "again");
  auto out = Output(Context::Background(), cmd);
  ASSERT_TRUE(out) << out.error().Text();
  ASSERT_TRUE(out->Check());
  const std::string& env = out->stdOut;
  // The newlines on both sides pin the whole line, so a longer name or value can't match; the
  // variable must therefore not be the first that env prints.
  EXPECT_THAT(env, HasSubstr("\nPROC_TEST_KEEP=kept\n"));
  EXPECT_THAT(env, HasSubstr("\nPROC_TEST_NEW=a=b c\n"));
  EXPECT_THAT(env, HasSubstr("\nPROC_TEST_REPLACE=new\n"));
  EXPECT_THAT(env, HasSubstr("\nPROC_TEST_BACK=again\n"));
  EXPECT_THAT(env, Not(HasSubstr("PROC_TEST_REMOVE")));
  EXPECT_THAT(env, Not(HasSubstr("PROC_TEST_REPLACE=old")));

  // An empty environment holds only the edits; the program is still found (default PATH).
  Command empty{.argv = {"env"}, .emptyEnv = true};
  empty.Setenv("ONLY", "1");
  out = Output(Context::Background(), empty);
  ASSERT_TRUE(out) << out.error().Text();
  // Exact equality shows that not even a PATH is added to the child's environment.
  EXPECT_EQ(out->stdOut, "ONLY=1\n");
  ::unsetenv("PROC_TEST_KEEP");
  ::unsetenv("PROC_TEST_REPLACE");
  ::unsetenv("PROC_TEST_REMOVE");
}

TEST_F(ProcessTest, ProgramFoundInTheChildsPath) {
  ::mkdir((dir_ + "/bin").c_str(), 0755);
  WriteFile("bin/proc-test-tool", "#!/bin/sh\necho tool ran\n", 0755);
  Command cmd{.argv = {"proc-test-tool"}};
  EXPECT_FALSE(Process::Start(cmd));  // not in our PATH
  cmd.Setenv("PATH", dir_ + "/bin:/usr/bin:/bin");
  auto out = Output(Context::Background(), cmd);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->stdOut, "tool ran\n");
}

TEST_F(ProcessTest, LookPath) {
  auto sh = LookPath("sh");
  ASSERT_TRUE(sh) << sh.error().Text();
  EXPECT_EQ(sh->front(), '/');

  ::mkdir((dir_ + "/bin").c_str(), 0755);
  ::mkdir((dir_ + "/bin/adir").c_str(), 0755);
  WriteFile("bin/plain", "", 0644);
  WriteFile("bin/tool", "", 0755);
  // A folder that doesn't exist is passed over and the search goes on with the next entry.
  EXPECT_EQ(LookPathIn("tool", "/nonexistent:" + dir_ + "/bin").value_or(""), dir_ + "/bin/tool");
  // Only executable regular files count.
  EXPECT_FALSE(LookPathIn("plain", dir_ + "/bin"));
  // A folder with mode 0755 has execute bits too, so a check of permissions alone would accept it.
  EXPECT_FALSE(LookPathIn("adir", dir_ + "/bin"));
  // Relative entries are never searched, whatever our folder holds.
  std::string cwd = std::filesystem::current_path().string();
  // The working folder belongs to the whole process; it is put back below before TearDown removes
  // this one.
  std::filesystem::current_path(dir_ + "/bin");
  // The text ".:" holds two entries, "." and an empty one, which by shell custom also means the
  // current folder.
  EXPECT_FALSE(LookPathIn("tool", std::string(".:")));
  std::filesystem::current_path(cwd);
  auto missing = LookPathIn("tool", "/nonexistent");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrorKind::NotFound));
}

TEST_F(ProcessTest, WorkingFolder) {
  auto out = Output(Context::Background(), Command{.argv = {"pwd"}, .dir = dir_});
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->stdOut, dir_ + "\n");
  // A relative program path is taken from the child's folder.
  WriteFile("here.sh", "#!/bin/sh\necho here\n", 0755);
  out = Output(Context::Background(), Command{.argv = {"./here.sh"}, .dir = dir_});
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->stdOut, "here\n");
}

TEST_F(ProcessTest, StdinAndStdoutPipes) {
  auto proc =
      Process::Start(Command{.argv = {"cat"}, .stdIn = Stdio::Pipe(), .stdOut = Stdio::Pipe()});
  ASSERT_TRUE(proc) << proc.error().Text();
  ASSERT_TRUE(proc->Stdin().Valid());
  EXPECT_FALSE(proc->Stderr().Valid());
  ASSERT_TRUE(proc->Stdin().Write("hello\nworld\n"));
  // cat ends only at the end of its input; with this end still open, ReadAll would wait forever.
  proc->Stdin().Close();
  auto text = proc->Stdout().ReadAll(1 << 20);
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(*text, "hello\nworld\n");
  EXPECT_EQ(proc->Wait().value().code, 0);

  // A child that no longer reads: the write is an error, not the death of the test.
  auto gone = Process::Start(Command{.argv = {"true"}, .stdIn = Stdio::Pipe()});
  ASSERT_TRUE(gone);
  // Waiting first makes sure that the reader is gone before the write.
  ASSERT_TRUE(gone->Wait());
  auto wr = gone->Stdin().Write(std::string(1 << 20, 'x'));
  ASSERT_FALSE(wr);
  EXPECT_TRUE(Is(wr.error(), ErrorKind::Closed));
}

TEST_F(ProcessTest, OutputFeedsInputAndReadsBothStreams) {
  // More than any pipe holds in each direction at once: this stalls unless all three are served
  // together.
  std::string input(3 << 20, 'a');
  // tee copies its input to both streams. If all the input were written first, tee would block on
  // a full output pipe, stop reading, and leave both sides waiting.
  auto out = Output(Context::Background(), Sh("tee /dev/stderr"), {.input = input});
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_TRUE(out->Check());
  EXPECT_EQ(out->stdOut.size(), input.size());
  EXPECT_EQ(out->stdErr.size(), input.size());
  EXPECT_FALSE(out->truncated);
}

TEST_F(ProcessTest, StdoutAndStderrMerged) {
  auto out = CombinedOutput(Context::Background(), Sh("echo out; echo err >&2; echo out2; exit 4"));
  ASSERT_TRUE(out) << out.error().Text();
  // This order holds only if both streams go into one pipe; two pipes would lose the order between
  // them.
  EXPECT_EQ(out->stdOut, "out\nerr\nout2\n");
  EXPECT_EQ(out->stdErr, "");
  EXPECT_EQ(out->status.code, 4);
  // A non-zero exit is no failure of the run itself: out holds a value, and Check turns the status
  // into an error.
  auto check = out->Check();
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().Text(), "exit status 4");

  out = Output(Context::Background(), Sh("echo out; echo err >&2"));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stdOut, "out\n");
  EXPECT_EQ(out->stdErr, "err\n");
}

TEST_F(ProcessTest, FilesAsStreams) {
  std::string log = dir_ + "/out.log";
  WriteFile("out.log", "old content that must go\n", 0644);
  Command cmd = Sh("echo one; echo two >&2");
  cmd.stdOut = Stdio::ToFile(log);
  // Both streams need one shared file position; with two separate opens, "two" would be written
  // over "one".
  cmd.stdErr = Stdio::SameAsStdout();
  ASSERT_EQ(Process::Start(cmd).value().Wait().value().code, 0);
  cmd.stdOut = Stdio::ToFile(log, /*append=*/true);
  cmd.stdErr = Stdio::Null();
  ASSERT_EQ(Process::Start(cmd).value().Wait().value().code, 0);
  std::ifstream f(log);
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The first run replaces the old content with two lines; the second appends only "one", as its
  // stderr is dropped.
  EXPECT_EQ(text, "one\ntwo\none\n");

  std::string in = WriteFile("in.txt", "from a file\n", 0644);
  auto out = Output(Context::Background(), Command{.argv = {"cat"}, .stdIn = Stdio::FromFile(in)});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stdOut, "from a file\n");
}

TEST_F(ProcessTest, DefaultStreamsAreNull) {
  // Nothing reaches our own output, and stdin reads as empty.
  auto out = Output(Context::Background(), Sh("ls -l /proc/self/fd/0 /proc/self/fd/2; cat"));
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_THAT(out->stdOut, HasSubstr("/proc/self/fd/0 -> /dev/null"));
  // Only the three streams reach the child: none of our own descriptors leak.
  out = Output(Context::Background(), Sh("ls /proc/self/fd"));
  ASSERT_TRUE(out);
  // 0, 1, 2 and the descriptor ls opens for the listing.
  EXPECT_EQ(std::count(out->stdOut.begin(), out->stdOut.end(), '\n'), 4) << out->stdOut;
}

TEST_F(ProcessTest, ChildGetsDefaultSigpipe) {
  // With SIGPIPE ignored, yes would complain about the broken pipe instead of dying quietly.
  auto out = Output(Context::Background(), Sh("yes | head -c 1 >/dev/null"));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stdErr, "");
  EXPECT_EQ(out->status.code, 0);
}

TEST_F(ProcessTest, CaptureIsCapped) {
  // The child writes 1000000 bytes against a cap of 1000. The line on stderr comes after them, so
  // it arrives only if the surplus was read and dropped.
  auto out = Output(Context::Background(), Sh("head -c 1000000 /dev/zero; echo tail >&2"),
                    {.maxBytes = 1000});
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_TRUE(out->truncated);
  EXPECT_EQ(out->stdOut.size(), 1000u);
  EXPECT_EQ(out->stdErr, "tail\n");
  EXPECT_EQ(out->status.code, 0);  // read to the end, so the child was never stalled
}

TEST_F(ProcessTest, GroupKilledWhenContextEnds) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The final wait keeps the shell alive, so the group has three members.
  Command cmd = Sh("sleep 300 & sleep 300 & wait");
  cmd.newProcessGroup = true;
  auto proc = Process::Start(ctx, cmd);
  ASSERT_TRUE(proc) << proc.error().Text();
  pid_t pgid = proc->Pgid();
  ASSERT_EQ(pgid, proc->Pid());
  ASSERT_EQ(ReadStat(pgid).value().pgrp, pgid);
  // The shell and both sleeps.
  auto until = std::chrono::steady_clock::now() + 5s;
  // Start can return before the shell has started its sleeps, so the count is polled for up to
  // five seconds.
  while (LiveInGroup(pgid).size() < 3 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(LiveInGroup(pgid).size(), 3u);

  auto start = std::chrono::steady_clock::now();
  cancel();
  auto st = proc->Wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, -1);
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_TRUE(proc->KilledByContext());
  // Wait covers only the shell; the sleeps are not our children, so their end has to be polled
  // for.
  std::vector<pid_t> live = LiveInGroup(pgid);
  while (!live.empty() && std::chrono::steady_clock::now() - start < 1s) {
    std::this_thread::sleep_for(5ms);
    live = LiveInGroup(pgid);
  }
  EXPECT_TRUE(live.empty()) << live.size() << " survived";
  // After a failure this keeps the sleeps from running on for minutes.
  for (pid_t p : live) ::kill(p, SIGKILL);
}

TEST_F(ProcessTest, OutputHonoursTheContext) {
  // The shell exits at once but its background child keeps the output pipe open; the end of the
  // context still ends the run, keeps what was written, and the group kill takes the straggler.
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::string ready = dir_ + "/ready";
  // Declared after ctx and ready, the thread is joined before either is destroyed.
  std::jthread canceller([&, cancel = cancel] {
    while (!std::filesystem::exists(ready)) std::this_thread::sleep_for(2ms);
    cancel();
  });
  // The file is touched after the echo, so "partial" is already in the pipe when the cancel comes.
  Command cmd = Sh("echo partial; sleep 300 & touch ready; exit 0");
  cmd.dir = dir_;
  cmd.newProcessGroup = true;
  auto start = std::chrono::steady_clock::now();
  auto out = Output(ctx, cmd);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(out->stdOut, "partial\n");
  ASSERT_TRUE(out->interrupted);
  EXPECT_TRUE(Is(*out->interrupted, ErrorKind::Cancelled));
  // The interruption counts as an error although the script itself ends with exit 0.
  auto check = out->Check();
  ASSERT_FALSE(check);
  EXPECT_TRUE(Is(check.error(), ErrorKind::Cancelled));

  // A context that has already ended starts nothing.
  auto [done, cancelDone] = WithCancel(Context::Background());
  cancelDone();
  auto proc = Process::Start(done, Sh("exit 0"));
  ASSERT_FALSE(proc);
  EXPECT_TRUE(Is(proc.error(), ErrorKind::Cancelled));
}

TEST_F(ProcessTest, SignalsAndDestruction) {
  Command cmd{.argv = {"sleep", "300"}};
  auto proc = Process::Start(cmd);
  ASSERT_TRUE(proc);
  // Without a group of its own the child shares ours, and a group signal would hit the test
  // program too.
  EXPECT_FALSE(proc->SignalGroup(SIGTERM));  // no own group
  ASSERT_TRUE(proc->Signal(SIGTERM));
  EXPECT_EQ(proc->Wait().value().signal, SIGTERM);

  cmd.newProcessGroup = true;
  proc = Process::Start(cmd);
  ASSERT_TRUE(proc);
  ASSERT_TRUE(proc->SignalGroup(SIGINT));
  EXPECT_EQ(proc->Wait().value().signal, SIGINT);

  // Dropping an unwaited process kills and reaps it: the pid is gone entirely, no zombie.
  pid_t pid;
  {
    auto dropped = Process::Start(cmd);
    ASSERT_TRUE(dropped);
    pid = dropped->Pid();
  }
  // A zombie would still have a stat file, so nullopt proves the reaping as well as the kill.
  EXPECT_FALSE(ReadStat(pid));
}

}  // namespace
}  // namespace lumect::base
