#include "platform/confinement.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace lumect::platform {
namespace {

namespace fs = std::filesystem;

TEST(BubblewrapTest, ArgvFromPolicy) {
  std::string tmpl = (fs::temp_directory_path() / "confine-XXXXXX").string();
  std::string dir = ::mkdtemp(tmpl.data());
  fs::create_directories(dir + "/w/ro");
  fs::create_directories(dir + "/r/w");
  fs::create_symlink("r", dir + "/link");

  BubblewrapBackend bwrap("/usr/bin/bwrap");
  ConfinementPolicy policy;
  policy.ReadPaths = {"/dev",        dir + "/r",       dir + "/w/ro",
                      dir + "/link", dir + "/missing", dir + "/r/"};
  policy.WritePaths = {dir + "/w", dir + "/r/w"};
  auto argv = bwrap.Argv(policy, {"bash", "-c", "true"});
  ASSERT_TRUE(argv) << argv.error().Text();
  std::vector<std::string> want = {
      "/usr/bin/bwrap", "--die-with-parent", "--new-session", "--cap-drop", "ALL", "--unshare-net",
      "--unshare-pid", "--unshare-ipc", "--dev", "/dev", "--proc", "/proc",
      // Shallow before deep: each rule overrides its parent's; the private /tmp comes before
      // any folder of the policy that lies in it. Both private folders are bounded.
      "--size", "67108864", "--tmpfs", "/tmp", "--size", "67108864", "--tmpfs", "/var/tmp",
      "--ro-bind", dir + "/r", dir + "/r", "--symlink", "r", dir + "/link", "--bind", dir + "/w",
      dir + "/w", "--ro-bind", dir + "/w/ro", dir + "/w/ro", "--bind", dir + "/r/w", dir + "/r/w",
      "--", "bash", "-c", "true"};
  EXPECT_EQ(*argv, want);

  // The same path readable and writable is writable.
  policy = {.ReadPaths = {dir + "/w"}, .WritePaths = {dir + "/w"}};
  argv = bwrap.Argv(policy, {"true"});
  ASSERT_TRUE(argv);
  EXPECT_EQ(std::count(argv->begin(), argv->end(), "--bind"), 1);
  EXPECT_EQ(std::count(argv->begin(), argv->end(), "--ro-bind"), 0);

  // Naming the host's /tmp itself mounts it in place of the private one.
  for (const auto& named :
       std::vector<ConfinementPolicy>{{.ReadPaths = {"/tmp/"}}, {.WritePaths = {"/tmp"}}}) {
    argv = bwrap.Argv(named, {"true"});
    ASSERT_TRUE(argv);
    EXPECT_EQ(std::count(argv->begin(), argv->end(), "--tmpfs"), 1);  // /var/tmp's
    EXPECT_EQ(std::count(argv->begin(), argv->end(), "/tmp"), 2);
  }

  // A command on a terminal of its own keeps the session whose controlling terminal that is.
  argv = bwrap.Argv({.ReadPaths = {dir + "/r"}, .KeepSession = true}, {"true"});
  ASSERT_TRUE(argv);
  EXPECT_EQ(std::count(argv->begin(), argv->end(), "--new-session"), 0);
  EXPECT_EQ(std::count(argv->begin(), argv->end(), "--die-with-parent"), 1);

  EXPECT_EQ(bwrap.Argv({.ReadPaths = {"relative"}}, {"true"}).error().Text(),
            "confinement: path relative is not absolute");
  EXPECT_FALSE(bwrap.Argv(policy, {}).has_value());
  fs::remove_all(dir);
}

TEST(BubblewrapTest, MissingProgramIsReported) {
  BubblewrapBackend none("");
  EXPECT_FALSE(none.Available());
  EXPECT_EQ(none.UnavailableReason(), "bwrap not found (install the bubblewrap package)");
  EXPECT_FALSE(none.Argv({}, {"true"}).has_value());

  BubblewrapBackend broken("/bin/false");  // runs, but fails as bwrap would without namespaces
  EXPECT_FALSE(broken.Available());
  EXPECT_TRUE(broken.UnavailableReason().starts_with("bwrap cannot run: exit status 1"))
      << broken.UnavailableReason();
}

TEST(ConfinementTest, FakeRecordsAndInstalls) {
  auto fake = std::make_shared<FakeConfinement>();
  {
    ScopedConfinement scoped(fake);
    EXPECT_EQ(Confinement(), fake);
    auto argv = Confinement()->Argv({.ReadPaths = {"/r"}, .WritePaths = {"/w"}}, {"echo", "x"});
    ASSERT_TRUE(argv);
    EXPECT_EQ(*argv, (std::vector<std::string>{"env", "echo", "x"}));
    EXPECT_EQ(fake->LastPolicy().WritePaths, std::vector<std::string>{"/w"});
  }
  EXPECT_EQ(Confinement()->Name(), "bwrap");
}

}  // namespace
}  // namespace lumect::platform
