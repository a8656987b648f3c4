#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/confinement.h"
#include "sandbox/sandbox.h"
#include "tools/shell_session.h"
#include "tools/shell_testing.h"
#include "tools/shell_tool.h"

namespace lumect::tools {
namespace {

using testing::RunText;
using testing::ShellScratch;

TEST(ShellConfineTest, PolicyLists) {
  ShellScratch scratch;
  platform::FakeConfinement fake;
  LocalEnvironment env;
  env.Dir = scratch.Work();
  env.AllowedPaths = {"~/proj", "rel/../lib", "/usr", scratch.Work() + "/", "~/proj"};
  const std::string home = scratch.Root() + "/home";
  auto policy = ShellConfinementPolicy(env, scratch.Work(), scratch.Tmp() + "/out", fake);
  // No /tmp of the host: the shell's own is private.
  EXPECT_EQ(policy.ReadPaths, (std::vector<std::string>{"/usr", "/etc", scratch.Work(),
                                                        home + "/proj", scratch.Work() + "/lib"}));
  EXPECT_EQ(policy.WritePaths,
            (std::vector<std::string>{scratch.Work(), home + "/proj", scratch.Work() + "/lib",
                                      "/usr", scratch.Tmp() + "/out"}));
}

bool BubblewrapUsable() {
  return platform::Confinement()->Available();
}

// A listening socket on 127.0.0.1; its port.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::listen(fd_, 8) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~Listener() { ::close(fd_); }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A Unix socket listening in a fresh folder of the host's /tmp (or another shared folder).
class HostTmpSocket {
 public:
  explicit HostTmpSocket(const std::string& base = "/tmp") {
    std::string tmpl = base + "/lumect-confine-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    dir_ = tmpl;
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    Path().copy(addr.sun_path, sizeof addr.sun_path - 1);
    bound_ =
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 8) == 0;
  }
  ~HostTmpSocket() {
    ::close(fd_);
    std::error_code ec;
    if (!dir_.empty()) testing::fs::remove_all(dir_, ec);
  }
  bool Bound() const { return bound_; }
  const std::string& Dir() const { return dir_; }
  std::string Path() const { return dir_ + "/agent.sock"; }

 private:
  std::string dir_;
  int fd_ = -1;
  bool bound_ = false;
};

TEST(ShellConfineTest, ConfinedShellKeepsToItsFolderAndHasNoNetwork) {
  if (!BubblewrapUsable()) GTEST_SKIP() << platform::Confinement()->UnavailableReason();
  ShellScratch scratch;
  const std::string outside = scratch.Root() + "/outside";
  testing::fs::create_directories(outside);
  Listener listener;
  ASSERT_NE(listener.Port(), 0);
  const std::string connect = fmt::format(
      R"({{"command": "exec 3<>/dev/tcp/127.0.0.1/{} && echo connected"}})", listener.Port());

  ShellTool tool;
  LocalEnvironment plain;
  plain.Dir = scratch.Work();
  EXPECT_EQ(RunText(tool, plain, connect), "[cmd_id: 1]\n[session_id: shell-1]\nconnected\n");

  LocalEnvironment env;
  env.Dir = scratch.Work();
  env.ShellSandbox = true;
  // Its own folder is writable, and the output files in /tmp reach it and come back.
  EXPECT_EQ(RunText(tool, env, R"({"command": "echo inside >f; cat f; export K=v"})"),
            "[cmd_id: 1]\n[session_id: shell-2]\ninside\n");
  EXPECT_EQ(testing::ReadText(scratch.Work() + "/f"), "inside\n");

  std::string denied =
      RunText(tool, env, fmt::format(R"({{"command": "echo x >{}/f && echo wrote"}})", outside));
  EXPECT_EQ(denied.find("wrote"), std::string::npos) << denied;
  EXPECT_NE(denied.find("Exit code: 1"), std::string::npos) << denied;
  EXPECT_FALSE(testing::fs::exists(outside + "/f"));

  std::string offline = RunText(tool, env, connect);
  EXPECT_EQ(offline.find("connected\n"), std::string::npos) << offline;
  EXPECT_NE(offline.find("Exit code: 1"), std::string::npos) << offline;
  // Still the same confined session.
  EXPECT_EQ(RunText(tool, env, R"({"command": "echo $K"})"),
            "[cmd_id: 4]\n[session_id: shell-2]\nv\n");

  // The host's /tmp, with the sockets of terminal multiplexers and key agents, is out of sight;
  // the shell writes a /tmp of its own.
  HostTmpSocket socket;
  ASSERT_TRUE(socket.Bound());
  EXPECT_EQ(
      RunText(tool, env,
              fmt::format(
                  R"({{"command": "test -S {} && echo reachable; echo own >/tmp/f; cat /tmp/f"}})",
                  socket.Path())),
      "[cmd_id: 5]\n[session_id: shell-2]\nown\n");
  EXPECT_FALSE(testing::fs::exists(socket.Dir() + "/f"));

  // The folder that took the session's output files goes with the session.
  EXPECT_EQ(testing::CountWithPrefix(scratch.Tmp(), "lumect-shell-"), 1);
  tool.CloseEnvironment(env);
  EXPECT_EQ(testing::CountWithPrefix(scratch.Tmp(), "lumect-shell-"), 0);
}

// A confined command cannot make the unconfined side read a host file for it by swapping its
// output files for links; the private /tmp is bounded, and /var/tmp is private too.
TEST(ShellConfineTest, OutputFilesAndSharedFoldersStayOutOfReach) {
  if (!BubblewrapUsable()) GTEST_SKIP() << platform::Confinement()->UnavailableReason();
  ShellScratch scratch;
  const std::string secret = scratch.Root() + "/outside/secret";
  testing::fs::create_directories(scratch.Root() + "/outside");
  { std::ofstream(secret) << "api_key: TOPSECRET\n"; }
  ShellTool tool;
  LocalEnvironment env;
  env.Dir = scratch.Work();
  env.ShellSandbox = true;
  // The command learns its output files from its own descriptors and replaces them, and the
  // folder's pwd file too.
  std::string swap = fmt::format(
      R"({{"command": "for f in 1 2; do p=$(readlink /proc/$$/fd/$f); rm -f \"$p\"; ln -s {} \"$p\"; done; d=$(dirname \"$p\"); for p in \"$d\"/lumect-shell-*-pwd-*; do rm -f \"$p\"; ln -s {} \"$p\"; done; echo swapped"}})",
      secret, secret);
  std::string out = RunText(tool, env, swap);
  EXPECT_EQ(out.find("TOPSECRET"), std::string::npos) << out;
  EXPECT_NE(out.find("swapped"), std::string::npos) << out;
  // The session goes on in its folder.
  EXPECT_EQ(RunText(tool, env, R"({"command": "pwd"})"),
            "[cmd_id: 2]\n[session_id: shell-1]\n" + scratch.Work() + "\n");

  HostTmpSocket socket("/var/tmp");
  ASSERT_TRUE(socket.Bound());
  std::string full = RunText(
      tool, env,
      fmt::format(
          R"({{"command": "test -S {} && echo reachable; head -c 80000000 /dev/zero >/tmp/big || echo full; head -c 80000000 /dev/zero >/var/tmp/big || echo full"}})",
          socket.Path()));
  EXPECT_EQ(full.find("reachable"), std::string::npos) << full;
  size_t fulls = 0;
  for (size_t at = full.find("full\n"); at != std::string::npos; at = full.find("full\n", at + 1)) {
    ++fulls;
  }
  EXPECT_EQ(fulls, 2u) << full;
  tool.CloseEnvironment(env);
}

// The sandbox dies with the thread that started it: a confined shell started ahead of its first
// command by a thread that then ends (as the start-up does) is still there for the command.
TEST(ShellConfineTest, ASessionOutlivesTheThreadThatStartedIt) {
  if (!BubblewrapUsable()) GTEST_SKIP() << platform::Confinement()->UnavailableReason();
  ShellScratch scratch;
  ShellTool tool;
  LocalEnvironment env;
  env.Dir = scratch.Work();
  env.ShellSandbox = true;
  std::thread([&] { tool.StartDefaultSession(env); }).join();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // for the signal to arrive
  EXPECT_EQ(RunText(tool, env, R"({"command": "echo alive"})"),
            "[cmd_id: 1]\n[session_id: shell-1]\nalive\n");
  tool.CloseEnvironment(env);
}

TEST(ShellConfineTest, MemoryLimitKillsTheGroup) {
  if (!BubblewrapUsable()) GTEST_SKIP() << platform::Confinement()->UnavailableReason();
  ShellScratch scratch;
  auto box = sandbox::Setup(scratch.Root(), "box", "64M", 0, "", 0);
  ASSERT_TRUE(box) << box.error().Text();
  LocalEnvironment env;
  env.Dir = box->Root;
  env.Sandbox = std::make_shared<sandbox::Sandbox>(*box);

  ShellTool tool;
  EXPECT_EQ(RunText(tool, env, R"({"command": "echo \"$HOME\""})"),
            "[cmd_id: 1]\n[session_id: shell-1]\n" + box->Root + "\n");
  // tail keeps everything it read; the pipe to sleep keeps it from ever finishing.
  std::string out =
      RunText(tool, env, R"({"command": "head -c 400M /dev/zero | tail -c 400M | sleep 60"})");
  EXPECT_TRUE(
      out.starts_with("[cmd_id: 2]\n[session_id: shell-1]\nSTDERR: "
                      "sandbox memory limit exceeded: used "))
      << out;
  EXPECT_TRUE(out.ends_with(" MiB, limit 64M\nExit code: 137")) << out;
  EXPECT_EQ(RunText(tool, env, R"({"command": "echo next"})"),
            "[cmd_id: 3]\n[session_id: shell-2]\nnext\n");
}

}  // namespace
}  // namespace lumect::tools
