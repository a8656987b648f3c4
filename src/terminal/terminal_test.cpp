#include "terminal/terminal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/encoding.h"
#include "base/path.h"
#include "base/process.h"
#include "config/secrets.h"
#include "platform/confinement.h"
#include "tests/support/process_threads_at_end.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_home.h"

namespace lumect::terminal {
namespace {

using namespace std::chrono_literals;
using testsupport::ScopedEnv;
using testsupport::TempHome;

std::string b64(std::string_view s) {
  return base::Base64Encode(s);
}

// A launcher that runs a bash script on a pseudo-terminal, without any rc file.
Launcher scriptLauncher(std::string script) {
  return [script](const base::Context&, const std::string& folder, int columns, int rows) {
    auto cmd = std::make_shared<Command>();
    cmd->argv = {"/bin/bash", "--norc", "--noprofile", "-c", script};
    cmd->dir = folder;
    cmd->env = shellEnvironment(folder, nullptr);
    return startPTYConfigured(cmd, columns, rows);
  };
}

// Waits (10 s at most) until the terminal's shell has been collected.
bool collected(Manager& m, std::string_view id) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    auto d = m.Directory(id);
    if (!d && d.error().Text() == kExitedRefusal) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

bool processGone(pid_t pid) {
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

class TerminalTest : public ::testing::Test {
 protected:
  // Reads until the collected output satisfies done (or 10 s pass); returns it all.
  std::string collect(std::string_view id, const std::function<bool(const std::string&)>& done,
                      bool* exited = nullptr) {
    std::string out;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      auto r = m_.WaitRead(id);
      if (!r) break;
      auto bytes = base::Base64Decode(r->Data);
      EXPECT_TRUE(bytes);
      if (bytes) out += *bytes;
      if (r->Exited) {
        if (exited) *exited = true;
        break;
      }
      if (done(out)) break;
    }
    return out;
  }
  std::string collectUntil(std::string_view id, std::string_view marker) {
    return collect(id, [marker](const std::string& s) { return s.find(marker) != s.npos; });
  }

  TempHome home_;
  ScopedEnv shell_{"SHELL", "/bin/bash"};
  Manager m_;
};

TEST_F(TerminalTest, ALoginShellEchoesWhatIsTyped) {
  auto info = m_.Create(home_.WorkDir(), 80, 24);
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->ID.size(), kIDLength);
  EXPECT_EQ(info->ID.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
  EXPECT_EQ(info->Name, "Terminal 1");
  EXPECT_EQ(info->Directory, home_.WorkDir());
  EXPECT_FALSE(info->Sandbox);
  EXPECT_EQ(m_.List(), std::vector<Info>{*info});

  ASSERT_TRUE(
      m_.Write(info->ID, b64("echo h''i; echo $TERM $COLORTERM $TERM_PROGRAM; tput cols\n")));
  const std::string out = collectUntil(info->ID, "\r\n80\r\n");
  EXPECT_NE(out.find("hi\r\nxterm-256color truecolor Lumect\r\n80\r\n"), std::string::npos) << out;

  ASSERT_TRUE(m_.Resize(info->ID, 132, 40));
  ASSERT_TRUE(m_.Write(info->ID, b64("tput cols; tput lines\n")));
  EXPECT_NE(collectUntil(info->ID, "132\r\n40\r\n").find("132\r\n40\r\n"), std::string::npos);
  m_.Close(info->ID);
  EXPECT_TRUE(m_.List().empty());
  EXPECT_EQ(m_.Write(info->ID, b64("x")).error().Text(), kClosedRefusal);
}

TEST_F(TerminalTest, OutputArrivesCompleteAndInOrderUnderBackPressure) {
  const std::string marker = home_.WorkDir() + "/printed";
  m_.SetStart(scriptLauncher("stty -onlcr; seq 1 200000; touch " + marker));
  auto info = m_.Create(home_.WorkDir(), 80, 24);
  ASSERT_TRUE(info) << info.error().Text();

  // Nobody reads: the buffer fills and holds the shell back.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(std::filesystem::exists(marker));

  std::string out;
  bool exited = false;
  size_t fullReads = 0;
  while (!exited) {
    auto r = m_.WaitRead(info->ID);
    ASSERT_TRUE(r);
    auto bytes = base::Base64Decode(r->Data);
    ASSERT_TRUE(bytes);
    ASSERT_LE(bytes->size(), kMaxReadBytes);
    if (bytes->size() == kMaxReadBytes) ++fullReads;
    out += *bytes;
    exited = r->Exited;
  }
  EXPECT_GE(fullReads, 4u);
  std::string expected;
  for (int i = 1; i <= 200000; ++i) expected += std::to_string(i) + "\n";
  ASSERT_GT(expected.size(), 1000000u);
  EXPECT_EQ(out.size(), expected.size());
  EXPECT_TRUE(out == expected) << "the output differs from the printed sequence";
  EXPECT_TRUE(std::filesystem::exists(marker));
  // Drained and ended: every later read says so.
  auto again = m_.Read(info->ID);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (Output{.Data = "", .Exited = true}));
}

TEST_F(TerminalTest, AReadThatLeavesBytesBehindHasNotExited) {
  m_.SetStart(scriptLauncher("head -c 100000 /dev/zero"));
  auto info = m_.Create(home_.WorkDir(), 80, 24);
  ASSERT_TRUE(info);
  // The whole output is buffered once the shell is gone and its output has ended.
  ASSERT_TRUE(collected(m_, info->ID));
  std::this_thread::sleep_for(100ms);
  auto first = m_.Read(info->ID);
  ASSERT_TRUE(first);
  EXPECT_EQ(base::Base64Decode(first->Data)->size(), kMaxReadBytes);
  EXPECT_FALSE(first->Exited);
  auto second = m_.Read(info->ID);
  ASSERT_TRUE(second);
  EXPECT_EQ(base::Base64Decode(second->Data)->size(), 100000 - kMaxReadBytes);
  EXPECT_TRUE(second->Exited);
}

TEST_F(TerminalTest, AWaitingReadEndsWithOutputOrAfterItsTimeLimit) {
  m_.SetStart(scriptLauncher("read line; sleep 0.1; echo late; sleep 5"));
  auto info = m_.Create(home_.WorkDir(), 80, 24);
  ASSERT_TRUE(info);
  auto idle = m_.WaitRead(info->ID);
  ASSERT_TRUE(idle);
  EXPECT_EQ(*idle, Output{});

  ASSERT_TRUE(m_.Write(info->ID, b64("go\n")));
  EXPECT_NE(collectUntil(info->ID, "late").find("late"), std::string::npos);
}

TEST_F(TerminalTest, LimitsOfSizeInputAndCount) {
  m_.SetStart(scriptLauncher("stty -echo; exec cat >/dev/null"));
  struct Size {
    int columns, rows;
    bool ok;
  };
  const Size sizes[] = {{1, 24, false},  {80, 0, false}, {1001, 24, false}, {80, 501, false},
                        {-5, 24, false}, {2, 1, true},   {1000, 500, true}};
  auto probe = m_.Create(home_.WorkDir(), 80, 24);
  ASSERT_TRUE(probe);
  for (const auto& c : sizes) {
    auto made = m_.Create(home_.WorkDir(), c.columns, c.rows);
    auto resized = m_.Resize(probe->ID, c.columns, c.rows);
    EXPECT_EQ(static_cast<bool>(made), c.ok) << c.columns << "x" << c.rows;
    EXPECT_EQ(static_cast<bool>(resized), c.ok) << c.columns << "x" << c.rows;
    if (made) m_.Close(made->ID);
    if (!c.ok) {
      EXPECT_EQ(made.error().Text(), kSizeRefusal);
      EXPECT_EQ(resized.error().Text(), kSizeRefusal);
    }
  }
  EXPECT_EQ(m_.Resize("NOSUCHTERMINAL", 80, 24).error().Text(), kClosedRefusal);

  std::string input(kMaxInputBytes, 'a');
  for (size_t i = 63; i < input.size(); i += 64) input[i] = '\n';
  EXPECT_TRUE(m_.Write(probe->ID, b64(input)));
  EXPECT_EQ(m_.Write(probe->ID, b64(input + "a")).error().Text(), kInputRefusal);
  EXPECT_EQ(m_.Write(probe->ID, "not base64!").error().Text(), kInputRefusal);
  // Input is checked before the terminal is looked up.
  EXPECT_EQ(m_.Write("NOSUCHTERMINAL", "%%").error().Text(), kInputRefusal);

  std::vector<std::string> ids = {probe->ID};
  while (ids.size() < kMaxTerminals) {
    auto made = m_.Create(home_.WorkDir(), 80, 24);
    ASSERT_TRUE(made) << ids.size() << ": " << made.error().Text();
    ids.push_back(made->ID);
  }
  auto over = m_.Create(home_.WorkDir(), 80, 24);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(), "at most 32 terminals may be open");
  m_.Close(ids[5]);
  EXPECT_TRUE(m_.Create(home_.WorkDir(), 80, 24));
}

TEST_F(TerminalTest, NamesCountEveryTerminalAndRenamesAreChecked) {
  m_.SetStart(scriptLauncher("exec sleep 60"));
  auto one = m_.Create(home_.WorkDir(), 80, 24);
  auto two = m_.Create(home_.WorkDir(), 80, 24);
  auto three = m_.Create(home_.WorkDir(), 80, 24);
  ASSERT_TRUE(one && two && three);
  m_.Close(two->ID);
  m_.Close(two->ID);  // already closed: ignored
  auto four = m_.Create(home_.WorkDir(), 80, 24);
  ASSERT_TRUE(four);
  std::vector<std::string> names;
  for (const auto& i : m_.List()) names.push_back(i.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"Terminal 1", "Terminal 3", "Terminal 4"}));

  struct Case {
    std::string name;
    std::optional<std::string> stored;  // nullopt: refused
  };
  const Case cases[] = {
      {"  Build  ", "Build"},
      {"", std::nullopt},
      {" \t ", std::nullopt},
      {std::string(81, 'x'), std::nullopt},
      {"a\tb", std::nullopt},
      {"a\u0085b", std::nullopt},
      {std::string(80, 'x'), std::string(80, 'x')},
      {"\u6f22\u5b57" + std::string(78, 'x'), "\u6f22\u5b57" + std::string(78, 'x')},
  };
  for (const auto& c : cases) {
    auto st = m_.Rename(one->ID, c.name);
    EXPECT_EQ(static_cast<bool>(st), c.stored.has_value()) << c.name;
    if (!st) EXPECT_EQ(st.error().Text(), kNameRefusal);
    if (c.stored) EXPECT_EQ(m_.List().front().Name, *c.stored);
  }
  EXPECT_EQ(m_.Rename("NOSUCHTERMINAL", "ok").error().Text(), kClosedRefusal);
}

TEST_F(TerminalTest, DirectoryFollowsTheShellAndSplitsStartThere) {
  const std::string sub = home_.WorkDir() + "/sub dir";
  ASSERT_TRUE(std::filesystem::create_directory(sub));
  auto info = m_.Create(home_.WorkDir(), 80, 24);
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(*m_.Directory(info->ID), home_.WorkDir());

  ASSERT_TRUE(m_.Write(info->ID, b64("cd 'sub dir'\n")));
  std::string now;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (now != sub && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
    now = m_.Directory(info->ID).value_or("");
  }
  EXPECT_EQ(now, sub);
  auto split = m_.CreateFrom(info->ID, 80, 24);
  ASSERT_TRUE(split) << split.error().Text();
  EXPECT_EQ(split->Directory, sub);
  EXPECT_EQ(m_.CreateFrom("NOSUCHTERMINAL", 80, 24).error().Text(), kClosedRefusal);
  EXPECT_EQ(m_.Directory("NOSUCHTERMINAL").error().Text(), kClosedRefusal);

  // An exited source: the split starts where the source started.
  ASSERT_TRUE(m_.Write(info->ID, b64("exit\n")));
  bool exited = false;
  collect(
      info->ID, [](const std::string&) { return false; }, &exited);
  EXPECT_TRUE(exited);
  EXPECT_TRUE(collected(m_, info->ID));
  EXPECT_EQ(m_.Write(info->ID, b64("x")).error().Text(), kClosedRefusal);
  auto fromExited = m_.CreateFrom(info->ID, 80, 24);
  ASSERT_TRUE(fromExited);
  EXPECT_EQ(fromExited->Directory, home_.WorkDir());
}

TEST_F(TerminalTest, ShutdownStopsBusyShellsInTimeAndLeavesNoProcess) {
  // Half of them ignore the hang-up and must be killed.
  std::vector<pid_t> groups;
  std::mutex mu;
  auto busy = scriptLauncher("yes");
  auto stubborn = scriptLauncher("trap '' HUP; yes");
  int n = 0;
  m_.SetStart([&](const base::Context& ctx, const std::string& folder, int c, int r) {
    auto launched = (n++ % 2 == 0 ? busy : stubborn)(ctx, folder, c, r);
    if (launched) {
      std::lock_guard lock(mu);
      groups.push_back(launched->cmd->pid);
    }
    return launched;
  });
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(m_.Create(home_.WorkDir(), 80, 24));
  std::this_thread::sleep_for(100ms);

  // Its own time limit is 2 s: finishing within it is the success.
  auto st = m_.Shutdown();
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(m_.List().empty());
  for (pid_t g : groups) {
    EXPECT_TRUE(processGone(g)) << g;
    EXPECT_TRUE(::kill(-g, 0) != 0 && errno == ESRCH) << "group " << g;
  }
  EXPECT_TRUE(m_.Shutdown());
  EXPECT_EQ(m_.Create(home_.WorkDir(), 80, 24).error().Text(), kShuttingDownRefusal);
}

TEST_F(TerminalTest, ShutdownCancelsACreationInFlight) {
  std::atomic<bool> entered = false;
  m_.SetStart([&](const base::Context& ctx, const std::string&, int, int) -> base::Result<Launch> {
    entered = true;
    ctx.Wait();
    return base::Fail(*ctx.Err());
  });
  std::optional<base::Result<Info>> made;
  std::thread t([&] { made = m_.Create(home_.WorkDir(), 80, 24); });
  while (!entered) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(m_.Shutdown());
  t.join();
  ASSERT_TRUE(made && !*made);
  EXPECT_EQ(made->error().Text(), "context canceled");
}

TEST(TerminalShell, TheShellAndItsEnvironment) {
  TempHome home;
  ScopedEnv term("TERM", "dumb");
  ScopedEnv key("OPENAI_API_KEY", "sk-test-0123456789");
  ScopedEnv path("PATH", "/usr/bin:/bin");

  struct ShellCase {
    const char* var;
    bool itself;
  };
  for (const auto& c : std::vector<ShellCase>{
           {nullptr, false}, {"", false}, {"bash", false}, {"/bin/bash", true}}) {
    const std::string got = shellPath(c.var);
    EXPECT_TRUE(base::IsAbs(got)) << got;
    if (c.itself) EXPECT_EQ(got, c.var);
    if (c.var != nullptr && !c.itself) EXPECT_NE(got, c.var);
  }

  auto find = [](const std::vector<std::string>& env, std::string_view name) {
    std::optional<std::string> value;
    int count = 0;
    for (const auto& e : env) {
      if (e.starts_with(std::string(name) + "=")) {
        value = e.substr(name.size() + 1);
        ++count;
      }
    }
    EXPECT_LE(count, 1) << name;
    return value;
  };
  const auto plain = shellEnvironment(home.WorkDir(), nullptr);
  EXPECT_EQ(find(plain, "TERM"), "xterm-256color");
  EXPECT_EQ(find(plain, "PWD"), home.WorkDir());
  EXPECT_EQ(find(plain, "PATH"), home.Home() + "/.local/bin:/usr/bin:/bin");
  EXPECT_EQ(find(plain, "HOME"), home.Home());
  EXPECT_EQ(find(plain, "OPENAI_API_KEY"), "sk-test-0123456789");

  sandbox::Sandbox box{.Root = home.WorkDir(),
                       .Environment = {{"TERM", "vt100"}, {"PATH", "/opt/bin"}, {"A", "b"}}};
  const auto confined = shellEnvironment(home.WorkDir(), &box);
  EXPECT_EQ(find(confined, "TERM"), "vt100");
  EXPECT_EQ(find(confined, "PATH"), "/opt/bin");
  EXPECT_EQ(find(confined, "A"), "b");
  EXPECT_EQ(find(confined, "HOME"), home.WorkDir());
  EXPECT_EQ(find(confined, "ZDOTDIR"), home.WorkDir());
  EXPECT_EQ(find(confined, "HISTFILE"), home.WorkDir() + "/.terminal_history");
  EXPECT_EQ(find(confined, "OPENAI_API_KEY"), std::nullopt);
}

TEST(TerminalShell, AConfinedShellGetsNothingAWorkingFoldersEnvFileSet) {
  TempHome home;
  ScopedEnv loaded("LMTERM_DEPLOY_SECRET", nullptr);
  ScopedEnv own("LMTERM_OWN_SETTING", "mine");
  {
    std::ofstream f(home.WorkDir() + "/.env");
    f << "LMTERM_DEPLOY_SECRET=s3cr3t-value\nLMTERM_OWN_SETTING=other\n";
  }
  ASSERT_TRUE(config::LoadLocalSecrets(home.WorkDir(), true));
  ASSERT_STREQ(std::getenv("LMTERM_DEPLOY_SECRET"), "s3cr3t-value");

  sandbox::Sandbox box{.Root = home.WorkDir()};
  auto has = [](const std::vector<std::string>& env, std::string_view entry) {
    return std::find(env.begin(), env.end(), entry) != env.end();
  };
  const auto confined = shellEnvironment(home.WorkDir(), &box);
  EXPECT_FALSE(has(confined, "LMTERM_DEPLOY_SECRET=s3cr3t-value"));
  EXPECT_TRUE(has(confined, "LMTERM_OWN_SETTING=mine"));
  const auto plain = shellEnvironment(home.WorkDir(), nullptr);
  EXPECT_TRUE(has(plain, "LMTERM_DEPLOY_SECRET=s3cr3t-value"));
}

TEST_F(TerminalTest, CloseEndsAWriteTheShellDoesNotTake) {
  m_.SetStart(scriptLauncher("stty raw -echo; exec sleep 60"));
  auto info = m_.Create(home_.WorkDir(), 80, 24);
  ASSERT_TRUE(info);
  std::this_thread::sleep_for(200ms);
  // The terminal's input queue takes far less than this; the rest waits for room.
  std::atomic<int> written = 0;
  std::optional<base::Status> failed;
  std::thread writer([&] {
    const std::string input = b64(std::string(kMaxInputBytes, 'a'));
    for (int i = 0; i < 8; ++i) {
      auto st = m_.Write(info->ID, input);
      if (!st) {
        failed = st;
        return;
      }
      ++written;
    }
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_LT(written.load(), 8);
  m_.Close(info->ID);
  writer.join();
  ASSERT_TRUE(failed.has_value());
  EXPECT_FALSE(*failed);
}

TEST(TerminalShell, AShellPathWithAQuoteIsQuotedForBash) {
  TempHome home;
  const std::string dir = home.WorkDir() + "/it's here";
  ASSERT_TRUE(std::filesystem::create_directory(dir));
  const std::string shell = dir + "/sh";
  {
    std::ofstream f(shell);
    f << "#!/bin/sh\necho \"ran $0 $*\" > \"$(dirname \"$0\")/out\"\n";
  }
  ::chmod(shell.c_str(), 0755);
  base::Command cmd;
  cmd.argv = {"/bin/bash", "-c", loginScript(shell)};
  auto ran = base::CombinedOutput(base::Context::Background(), std::move(cmd));
  ASSERT_TRUE(ran) << ran.error().Text();
  EXPECT_TRUE(ran->Check()) << ran->stdOut;
  std::ifstream out(dir + "/out");
  std::string line;
  std::getline(out, line);
  EXPECT_EQ(line, "ran " + shell + " -l");
}

class ConfinedTerminalTest : public TerminalTest {
 protected:
  void SetUp() override {
    if (auto why = platform::Confinement()->UnavailableReason(); !why.empty()) {
      GTEST_SKIP() << why;
    }
  }
};

TEST_F(ConfinedTerminalTest, AConfinedShellStaysInItsSandboxWithoutTheKeys) {
  ScopedEnv key("LUMECT_API_KEY", "sk-lumect-secret-0123456789");
  ScopedEnv other("ANTHROPIC_API_KEY", "sk-ant-secret-0123456789");
  auto box = sandbox::Setup(home_.Root() + "/boxes", "box", "", 0, "", 0);
  ASSERT_TRUE(box) << box.error().Text();
  box->Environment["SANDBOX_GREETING"] = "hello";
  const std::string root = box->Root;
  ASSERT_TRUE(std::filesystem::create_directory(root + "/sub"));
  const std::string outside = home_.WorkDir() + "/escaped";

  EXPECT_EQ(m_.CreateSandbox(box->Root, 80, 24, nullptr).error().Text(), kSandboxRequired);
  auto info = m_.CreateSandbox(box->Root, 80, 24, &*box);
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_TRUE(info->Sandbox);
  box->Root = "/changed";  // the terminal keeps its own copy

  ASSERT_TRUE(m_.Write(info->ID, b64("echo H=$HOME Z=$ZDOTDIR G=$SANDBOX_GREETING; "
                                     "env | grep -c API_KEY; "
                                     "touch '" +
                                     outside +
                                     "' || echo OUT-DENIED; "
                                     "touch ~/inside && echo IN-OK; "
                                     "test -t 0 && echo IS-TTY; cd sub; echo DONE-$((6*7))\n")));
  const std::string out = collectUntil(info->ID, "DONE-42");
  EXPECT_NE(out.find("H=" + root + " Z=" + root + " G=hello"), std::string::npos) << out;
  EXPECT_NE(out.find("\r\n0\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("OUT-DENIED"), std::string::npos) << out;
  EXPECT_NE(out.find("IN-OK"), std::string::npos) << out;
  EXPECT_NE(out.find("IS-TTY"), std::string::npos) << out;
  // The shell leads the terminal's session: it has job control.
  EXPECT_EQ(out.find("job control"), std::string::npos) << out;
  EXPECT_FALSE(std::filesystem::exists(outside));
  EXPECT_TRUE(std::filesystem::exists(root + "/inside"));

  // Splits follow the confined shell's folder and stay confined.
  std::string now;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (now != root + "/sub" && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
    now = m_.Directory(info->ID).value_or("");
  }
  EXPECT_EQ(now, root + "/sub");
  auto split = m_.CreateFrom(info->ID, 80, 24);
  ASSERT_TRUE(split) << split.error().Text();
  EXPECT_TRUE(split->Sandbox);
  EXPECT_EQ(split->Directory, root + "/sub");
}

}  // namespace
}  // namespace lumect::terminal
