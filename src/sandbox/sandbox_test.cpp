/*
 * Checks the sandbox type from limit parsing to real confinement. The early tests cover sizes, the
 * folder's life cycle, read-only paths, export, the macOS profile text and the policy handed to a
 * backend; where a backend matters there, a fake one takes its place, so no confined command runs.
 * The last test installs the bubblewrap backend, builds argument lists with ShellArgv and runs
 * them through RunArgv, comparing what the command saw with what the host sees afterwards. It
 * skips itself where bubblewrap cannot run. Files live in TempDir folders, which vanish with their
 * scope.
 */
#include "sandbox/sandbox.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/file.h"
#include "base/process.h"

namespace lumect::sandbox {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  explicit TempDir(const std::string& parent = fs::temp_directory_path().string()) {
    // mkdtemp replaces the six X characters in place, so the template has to be a writable string
    // of its own and not a literal.
    std::string tmpl = parent + "/sandboxtest-XXXXXX";
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& Path() const { return path_; }
  // Returns a string, not an fs::path, so paths can be spliced into shell lines. Since / binds
  // tighter than +, "cat " + base / "ro/ref.txt" joins the path first and the text second.
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

TEST(MemoryLimitTest, Parse) {
  struct Case {
    std::string text;
    std::uint64_t bytes;  // 0: an error is expected
    std::string err;
  };
  const std::string use = " (use values such as 512M or 2G)";
  // The last two rows sit on either side of the 64-bit limit: 16777216 is 2^24 and T is 2^40, so
  // 16777216T is 2^64, one more than fits, while 16777215T still fits. The row of twenty nines is
  // already too long for 64 bits before any unit applies, and is reported as invalid rather than
  // too large.
  std::vector<Case> cases = {
      {"2g", 2147483648ull, ""},
      {"2G", 2147483648ull, ""},
      {"  2 GiB  ", 2147483648ull, ""},
      {"2147483648", 2147483648ull, ""},
      {"512M", 512ull << 20, ""},
      {"1k", 1024, ""},
      {"7b", 7, ""},
      {"3TiB", 3ull << 40, ""},
      {"", 0, "memory limit is empty"},
      {"   ", 0, "memory limit is empty"},
      {"512MB", 0, "invalid memory limit \"512MB\"" + use},  // "B" leaves "512M"
      {"0", 0, "invalid memory limit \"0\"" + use},
      {"-1", 0, "invalid memory limit \"-1\"" + use},
      {"1.5G", 0, "invalid memory limit \"1.5G\"" + use},
      {"G", 0, "invalid memory limit \"G\"" + use},
      {" 2x ", 0, "invalid memory limit \" 2x \"" + use},  // quoted as given
      {"99999999999999999999", 0, "invalid memory limit \"99999999999999999999\"" + use},
      {"16777216T", 0, "memory limit \"16777216T\" is too large"},
      {"16777215T", 16777215ull << 40, ""},
  };
  for (const auto& c : cases) {
    auto got = ParseMemoryLimit(c.text);
    // An empty err marks a row that must parse. The ASSERT forms end the test before a missing
    // value or error would be read.
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().Text();
      EXPECT_EQ(*got, c.bytes) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().Text(), c.err);
    }
  }
  // Validate puts "max memory: " in front of the parser's own message, so both texts have to
  // change together.
  Limits bad{.MaxMemory = "lots"};
  EXPECT_EQ(bad.Validate().error().Text(),
            "max memory: invalid memory limit \"lots\" (use values such as 512M or 2G)");
}

TEST(SandboxTest, SetupAndAttach) {
  // The test keeps its own pointer to the fake so that it can switch off the very backend that
  // Setup and CheckStatus consult further down.
  auto fake = std::make_shared<platform::FakeConfinement>();
  platform::ScopedConfinement scoped(fake);
  TempDir tmp;

  // The empty memory limit and the zero process count ask for the defaults, 2G and 256. Disk and
  // CPU are merely carried, so they must come back exactly as given.
  auto sb = sandbox::Setup(tmp.Path(), "abc123", "", 0, "10G", 4);
  ASSERT_TRUE(sb) << sb.error().Text();
  EXPECT_EQ(sb->Root, tmp / "abc123");
  EXPECT_TRUE(fs::is_directory(sb->Root));
  EXPECT_EQ(sb->Limits.MaxMemory, "2G");
  EXPECT_EQ(sb->Limits.MaxProcesses, 256);
  EXPECT_EQ(sb->Limits.MaxDisk, "10G");
  EXPECT_EQ(sb->Limits.MaxCPU, 4);
  EXPECT_TRUE(sb->ReadOnlyPaths.empty());
  EXPECT_TRUE(sb->IsEmpty());

  EXPECT_EQ(sandbox::Setup(tmp.Path(), "x", "1.5G", 0, "", 0).error().Text(),
            "max memory: invalid memory limit \"1.5G\" (use values such as 512M or 2G)");
  // A plain file where a parent folder is needed makes creation fail even for root, whom
  // permission bits would not stop.
  ASSERT_TRUE(base::WriteFile(tmp / "file", "x"));
  auto blocked = sandbox::Setup(tmp / "file", "x", "", 0, "", 0);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().Text().starts_with("creating sandbox directory: "))
      << blocked.error().Text();
  // Attach fails for the same reason but says "recreating", which tells the two callers apart in a
  // message.
  auto reblocked = Attach(tmp / "file/x", "", 0, "", 0);
  ASSERT_FALSE(reblocked);
  EXPECT_TRUE(reblocked.error().Text().starts_with("recreating sandbox directory: "));

  // Attach keeps what is there and recreates what is gone.
  ASSERT_TRUE(base::WriteFile(sb->Root + "/kept", "k"));
  // The new limits differ from those given to Setup; attaching takes limits from its arguments and
  // must leave the files alone.
  auto again = Attach(sb->Root, "512M", 10, "", 0);
  ASSERT_TRUE(again);
  EXPECT_TRUE(fs::exists(sb->Root + "/kept"));
  EXPECT_FALSE(again->IsEmpty());
  ASSERT_TRUE(again->Delete());
  EXPECT_FALSE(fs::exists(sb->Root));
  EXPECT_TRUE(again->Delete());  // already gone
  // A root that cannot be listed counts as empty, so this holds although the folder no longer
  // exists.
  EXPECT_TRUE(again->IsEmpty());
  ASSERT_TRUE(Attach(sb->Root, "", 0, "", 0));
  EXPECT_TRUE(fs::is_directory(sb->Root));

  fake->SetAvailable(false);
  EXPECT_EQ(sandbox::Setup(tmp.Path(), "y", "", 0, "", 0).error().Text(),
            "sandbox mode requires fake, which is unavailable");
  // The backend is checked before the folder is made, so a refused Setup leaves nothing behind to
  // clean up.
  EXPECT_FALSE(fs::exists(tmp / "y"));
  SandboxStatus st = CheckStatus();
  EXPECT_EQ(st.Backend, "fake");
  EXPECT_FALSE(st.Available);
  EXPECT_EQ(st.Message, "fake confinement switched off");
}

TEST(SandboxTest, SetReadOnlyPaths) {
  Sandbox sb;
  sb.Root = "/work/sb/";
  // Six entries shrink to two: "/data/ref/", "/data//ref" and "/data/ref" all clean to the same
  // path, which keeps its first position, while the empty entry and "." are dropped.
  ASSERT_TRUE(sb.SetReadOnlyPaths({"/data/ref/", "/data//ref", "", ".", "/opt/x", "/data/ref"}));
  EXPECT_EQ(sb.ReadOnlyPaths, (std::vector<std::string>{"/data/ref", "/opt/x"}));
  EXPECT_TRUE(sb.IsReadOnly("/data/ref/f"));
  EXPECT_TRUE(sb.CanRead("/opt/x"));
  // Matching goes by whole path components: "/data/refs" begins with the text "/data/ref" but does
  // not lie below it.
  EXPECT_FALSE(sb.IsReadOnly("/data/refs"));

  struct Case {
    std::string path;
    std::string cleaned;
  };
  // The four ways to overlap: the root itself, a folder inside it, its parent, and the top of the
  // file system. The root was set as "/work/sb/", yet the message shows it cleaned.
  for (const Case& c : std::vector<Case>{{"/work/sb", "/work/sb"},
                                         {"/work/sb/inner/", "/work/sb/inner"},
                                         {"/work", "/work"},
                                         {"/", "/"}}) {
    // "/fine" would be acceptable by itself. It comes first to show that one bad entry rejects the
    // whole list and the earlier list stays in force.
    auto st = sb.SetReadOnlyPaths({"/fine", c.path});
    ASSERT_FALSE(st) << c.path;
    EXPECT_EQ(st.error().Text(),
              "read-only path " + c.cleaned + " overlaps writable sandbox root /work/sb");
    EXPECT_EQ(sb.ReadOnlyPaths, (std::vector<std::string>{"/data/ref", "/opt/x"}));
  }
  EXPECT_TRUE(sb.SetReadOnlyPaths({"/work/sbx"}));  // a common prefix is no overlap
}

TEST(SandboxTest, ExportTo) {
  TempDir tmp;
  Sandbox sb;
  sb.Root = tmp / "root";
  ASSERT_TRUE(base::MkdirAll(sb.Root + "/a/deep"));
  ASSERT_TRUE(base::MkdirAll(sb.Root + "/b"));
  ASSERT_TRUE(base::MkdirAll(sb.Root + "/empty"));
  ASSERT_TRUE(base::WriteFile(sb.Root + "/a/deep/1.txt", "one"));
  ASSERT_TRUE(base::WriteFile(sb.Root + "/b/2.txt", "two"));
  ASSERT_EQ(::chmod((sb.Root + "/b/2.txt").c_str(), 0755), 0);
  // The target is relative, and the copy must hold the same text: the link is copied as a link,
  // not followed and not rewritten.
  ASSERT_EQ(::symlink("a/deep/1.txt", (sb.Root + "/link").c_str()), 0);

  auto n = sb.ExportTo(tmp / "out/nested");
  ASSERT_TRUE(n) << n.error().Text();
  // Counts 1.txt, 2.txt and the link; the folders, including the empty one, do not count.
  EXPECT_EQ(*n, 3);
  EXPECT_EQ(*base::ReadFile(tmp / "out/nested/a/deep/1.txt"), "one");
  EXPECT_EQ(fs::read_symlink(tmp / "out/nested/link"), "a/deep/1.txt");
  EXPECT_TRUE(fs::is_directory(tmp / "out/nested/empty"));
  // The source was given mode 0755 above, so a copy that carried only the contents would fail
  // here.
  EXPECT_NE(fs::status(tmp / "out/nested/b/2.txt").permissions() & fs::perms::owner_exec,
            fs::perms::none);

  // A file already under the same name stops the copy; what came before it stays.
  ASSERT_TRUE(base::MkdirAll(tmp / "clash/b"));
  ASSERT_TRUE(base::WriteFile(tmp / "clash/b/2.txt", "mine"));
  auto clash = sb.ExportTo(tmp / "clash");
  ASSERT_FALSE(clash);
  EXPECT_TRUE(clash.error().Text().starts_with("copying sandbox files: ")) << clash.error().Text();
  // The added prefix must not hide the kind of error, since callers can test for Exists.
  EXPECT_TRUE(base::Is(clash.error(), base::ErrorKind::Exists)) << clash.error().Text();
  // Holds only when a is copied before b, so this also fixes the order in which the tree is
  // walked.
  EXPECT_EQ(*base::ReadFile(tmp / "clash/a/deep/1.txt"), "one");
  EXPECT_EQ(*base::ReadFile(tmp / "clash/b/2.txt"), "mine");

  // Here the export folder itself cannot be made, because its parent is a plain file; the copy
  // never starts.
  ASSERT_TRUE(base::WriteFile(tmp / "plain", "x"));
  auto noFolder = sb.ExportTo(tmp / "plain/sub");
  ASSERT_FALSE(noFolder);
  EXPECT_TRUE(noFolder.error().Text().starts_with("creating export directory: "));
}

TEST(SandboxTest, DarwinProfileGolden) {
  // One path contains double quotes, so the golden text also settles how these are written in a
  // profile.
  std::string got = DarwinProfile("/a/b/c", {"/ro/path", "/usr", "/with \"quote\""});
  std::string path = std::string(LUMECT_TESTDATA) + "/profile.sb";
  // With UPDATE_GOLDEN set, the file is rewritten and then compared with itself, so the test
  // passes whatever the profile says. Read the changed file before keeping it.
  if (std::getenv("UPDATE_GOLDEN")) {
    ASSERT_TRUE(base::WriteFile(path, got));
  }
  auto want = base::ReadFile(path);
  ASSERT_TRUE(want) << "missing golden file " << path;
  EXPECT_EQ(got, *want);
}

TEST(SandboxTest, ShellReadable) {
  auto fake = std::make_shared<platform::FakeConfinement>();  // reads /usr and /etc
  platform::ScopedConfinement scoped(fake);
  TempDir tmp;
  Sandbox sb;
  sb.Root = tmp / "root";
  ASSERT_TRUE(base::MkdirAll(sb.Root));
  // Both links lie inside the root, so their own paths are readable; the answers differ because of
  // where they lead. /proc/version is outside the readable folders and /usr/bin is inside them.
  ASSERT_EQ(::symlink("/proc/version", (sb.Root + "/out").c_str()), 0);
  ASSERT_EQ(::symlink("/usr/bin", (sb.Root + "/bin").c_str()), 0);
  EXPECT_FALSE(sb.DarwinShellReadable(sb.Root + "/out"));
  EXPECT_TRUE(sb.DarwinShellReadable(sb.Root + "/bin"));
  // The path is within the root but cannot be resolved, which has to count as not readable.
  EXPECT_FALSE(sb.DarwinShellReadable(sb.Root + "/missing"));
  EXPECT_TRUE(sb.DarwinShellReadable("/usr/bin"));
  EXPECT_FALSE(sb.ShellReadable(sb.Root + "/out"));
  EXPECT_TRUE(sb.ShellReadable(sb.Root + "/bin"));
  EXPECT_FALSE(sb.ShellReadable("/proc/version"));

  // What the backend is told.
  ASSERT_TRUE(sb.SetReadOnlyPaths({"/etc", "/data"}));
  auto argv = sb.ShellArgv("echo hi");
  ASSERT_TRUE(argv);
  // The fake puts "env" where a real backend would put its program and options, so the rest shows
  // exactly what ShellArgv asked to run.
  EXPECT_EQ(*argv, (std::vector<std::string>{"env", "bash", "-c", "echo hi"}));
  auto policy = fake->LastPolicy();
  // "/etc" is both a system folder of the fake and a read-only path, yet appears once, at its
  // first place. The order is system folders, root, read-only paths.
  EXPECT_EQ(policy.ReadPaths, (std::vector<std::string>{"/usr", "/etc", sb.Root, "/data"}));
  EXPECT_EQ(policy.WritePaths, (std::vector<std::string>{sb.Root}));
  // A folder for the command's own files joins the writable ones.
  ASSERT_TRUE(sb.CommandArgv({"true"}, {"/var/out"}));
  EXPECT_EQ(fake->LastPolicy().WritePaths, (std::vector<std::string>{sb.Root, "/var/out"}));
}

// A listening socket on 127.0.0.1 with a port of the system's choice.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // An early return leaves port_ at 0, which the test using it rejects before relying on the
    // listener.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    // Nothing calls accept: the kernel completes connections into the backlog, which is enough for
    // a client to report success.
    if (::listen(fd_, 8) != 0) return;
    // The address was zeroed, so bind was asked for port 0 and the system chose one; getsockname
    // reads back which.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd_); }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A Unix socket listening at path.
class UnixListener {
 public:
  explicit UnixListener(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A path that fills the whole array would leave no room for the closing zero, so it is refused
    // and Bound stays false.
    if (path.size() >= sizeof addr.sun_path) return;
    path.copy(addr.sun_path, path.size());
    bound_ =
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 8) == 0;
  }
  // Closing does not remove the socket's file; the TempDir that holds it does.
  ~UnixListener() { ::close(fd_); }
  bool Bound() const { return bound_; }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// Runs a command for at most 30 seconds. A command that ends with a non-zero code must still come
// back as a result, since the tests read status.code; a failure to run it is recorded and yields
// an empty output, so the calling test goes on.
base::ProcessOutput RunArgv(std::vector<std::string> argv) {
  base::Command cmd;
  cmd.argv = std::move(argv);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  auto out = base::Output(ctx, std::move(cmd));
  cancel();
  EXPECT_TRUE(out) << out.error().Text();
  return out ? *out : base::ProcessOutput{};
}

TEST(BubblewrapSandboxTest, ConfinesWritesAndNetwork) {
  platform::ScopedConfinement scoped(std::make_shared<platform::BubblewrapBackend>());
  SandboxStatus status = CheckStatus();
  EXPECT_EQ(status.Platform, "linux");
  EXPECT_EQ(status.Backend, "bwrap");
  if (!status.Available) GTEST_SKIP() << "bubblewrap cannot run here: " << status.Message;

  // Away from the build folder, which may lie anywhere (a fresh clone under /tmp, say).
  std::string parent = "/var/tmp";
  if (!fs::is_directory(parent)) parent = std::getenv("HOME") ? std::getenv("HOME") : "/root";
  TempDir base(parent);
  ASSERT_TRUE(base::MkdirAll(base / "ro"));
  // Exists on the host but is neither in the root nor in the read-only paths, so a confined write
  // to it must fail.
  ASSERT_TRUE(base::MkdirAll(base / "hidden"));
  ASSERT_TRUE(base::WriteFile(base / "ro/ref.txt", "reference"));
  auto sb = sandbox::Setup(base.Path(), "sb", "", 0, "", 0);
  ASSERT_TRUE(sb) << sb.error().Text();
  ASSERT_TRUE(sb->SetReadOnlyPaths({base / "ro"}));

  auto run = [&](const std::string& script) {
    auto argv = sb->ShellArgv(script);
    EXPECT_TRUE(argv) << argv.error().Text();
    // Falls back to a command that does nothing but fail, so RunArgv still gets a program to
    // start.
    return RunArgv(argv ? *argv : std::vector<std::string>{"false"});
  };

  auto inside = run("echo made > " + sb->Root + "/f && cat " + sb->Root + "/f");
  EXPECT_EQ(inside.status.code, 0) << inside.stdErr;
  EXPECT_EQ(inside.stdOut, "made\n");
  // Read from the host side: the root inside is the real folder, not a copy that disappears with
  // the command.
  EXPECT_EQ(*base::ReadFile(sb->Root + "/f"), "made\n");

  auto readOnly = run("cat " + base / "ro/ref.txt" + " && echo x > " + base / "ro/new.txt");
  // The text proves that the read worked, so the non-zero code that follows comes from the write
  // after &&.
  EXPECT_EQ(readOnly.stdOut, "reference");
  EXPECT_NE(readOnly.status.code, 0);
  EXPECT_FALSE(fs::exists(base / "ro/new.txt"));

  auto hidden = run("echo x > " + base / "hidden/f");
  EXPECT_NE(hidden.status.code, 0);
  EXPECT_FALSE(fs::exists(base / "hidden/f"));

  Listener listener;
  ASSERT_GT(listener.Port(), 0);
  // bash opens /dev/tcp/host/port as a TCP connection by itself, so no network client has to be
  // installed or visible inside.
  std::string connect =
      "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(listener.Port()) + " && echo connected";
  // The same client reaches the port unconfined, so a failure inside is the confinement's.
  auto open = RunArgv({"bash", "-c", connect});
  EXPECT_EQ(open.stdOut, "connected\n") << open.stdErr;
  auto cut = run(connect);
  EXPECT_NE(cut.status.code, 0);
  EXPECT_EQ(cut.stdOut, "");

  // Nor does it reach the host's Unix sockets in /tmp: its /tmp is its own and starts empty.
  TempDir hostTmp("/tmp");
  UnixListener socket(hostTmp / "agent.sock");
  ASSERT_TRUE(socket.Bound());
  auto tmp = run("test -S " + hostTmp / "agent.sock" +
                 " && echo reachable; echo own > /tmp/f && cat /tmp/f");
  // The two parts are joined by a semicolon, so the second runs even though the socket test fails.
  // "own" alone means that the socket was not seen and that /tmp could be written.
  EXPECT_EQ(tmp.stdOut, "own\n") << tmp.stdErr;
  EXPECT_FALSE(fs::exists(hostTmp / "f"));

  // No capabilities, even for root, who could otherwise remount the read-only folder writable;
  // and a session of its own, away from the user's terminal (a process whose session leader
  // lies outside its process-id namespace sees the session as 0).
  auto caps =
      run("grep -E '^Cap(Inh|Prm|Eff|Amb):' /proc/self/status; cut -d' ' -f6 /proc/self/stat");
  // The output is four capability lines followed by the session number, field 6 of the stat line.
  // The loop eats the capability lines, each of which must end in sixteen zeros, and leaves the
  // session in rest.
  std::string_view rest = caps.stdOut;
  size_t capLines = 0;
  while (rest.starts_with("Cap")) {
    size_t nl = rest.find('\n');
    EXPECT_TRUE(rest.substr(0, nl).ends_with("\t0000000000000000")) << rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    ++capLines;
  }
  EXPECT_EQ(capLines, 4u) << caps.stdOut << caps.stdErr;
  EXPECT_NE(rest, "0\n") << "the command shares our session";
  EXPECT_NE(rest, "") << caps.stdErr;
  // Only root could hope to remount at all. The semicolon makes the write go ahead whatever mount
  // returned, so the exit code is that of the write.
  if (::geteuid() == 0) {
    auto remount =
        run("mount -o remount,bind,rw " + base / "ro" + "; echo x > " + base / "ro/new.txt");
    EXPECT_NE(remount.status.code, 0);
    EXPECT_FALSE(fs::exists(base / "ro/new.txt"));
  }
}

}  // namespace
}  // namespace lumect::sandbox
