/*
 * Runs Install and ensurePath against temporary home folders and checks the resulting links,
 * backups, profiles and error texts. InstallTest builds a complete fake installation of small ELF
 * files and passes its own folder as systemOpt, so the real /opt plays no part. The install tests
 * change that state step by step, so the order of statements within each matters. EnsurePathTest
 * instead starts from a new home for each table row.
 */
#include "desktopcli/desktopcli.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/file.h"
#include "desktopcli/build_identity.h"
#include "desktopcli/elf_test_util.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_home.h"

namespace lumect::desktopcli {
namespace {

namespace fs = std::filesystem;

class InstallTest : public ::testing::Test {
 protected:
  // Both executables exist from the start, but nothing is at link_ yet, so each test decides what
  // Install finds there.
  InstallTest() {
    opt_ = home_.Root() + "/opt";
    app_ = opt_ + "/Lumect";
    WriteFakeElf(app_ + "/Lumect", kDesktopMainPackage);
    WriteFakeElf(app_ + "/lumect-cli", kTerminalMainPackage);
    link_ = home_.Home() + "/.local/bin/lumect";
  }
  // Turns the status into text, so one comparison covers both success and the exact error message.
  std::string install(const std::string& exe) {
    auto st = Install(exe, home_.Home(), opt_);
    return st ? "ok" : st.error().Text();
  }
  std::string install() { return install(app_ + "/Lumect"); }
  std::string profile(const std::string& name) const {
    auto got = base::ReadFile(home_.Home() + "/" + name);
    return got ? *got : "<missing>";
  }
  // Gives an empty string when link_ is absent or is not a symbolic link, since the error code is
  // dropped.
  std::string target() const {
    std::error_code ec;
    return fs::read_symlink(link_, ec).string();
  }

  testsupport::TempHome home_;
  testsupport::ScopedEnv shell_{"SHELL", "/usr/bin/zsh"};
  std::string opt_, app_, link_;
};

TEST_F(InstallTest, LinksTheCommandAndAddsThePathBlockOnce) {
  ASSERT_EQ(install(), "ok");
  EXPECT_EQ(target(), app_ + "/lumect-cli");
  EXPECT_EQ(kPathBlock.size(), 141u);
  EXPECT_EQ(profile(".zprofile"), kPathBlock);
  EXPECT_EQ(profile(".zshrc"), kPathBlock);
  // The profile did not exist before, so its mode comes from the creation in appendBlock.
  EXPECT_EQ(fs::status(home_.Home() + "/.zshrc").permissions() & fs::perms::all, fs::perms(0600));
  // The next start finds everything in place and changes nothing.
  ASSERT_EQ(install(), "ok");
  EXPECT_EQ(profile(".zprofile"), kPathBlock);
  EXPECT_EQ(profile(".zshrc"), kPathBlock);
  // A backup here would mean the second start had treated its own link as an older copy.
  EXPECT_FALSE(fs::exists(link_ + ".before-app"));

  // The user-wide folder is accepted too; an existing profile keeps its content.
  std::ofstream(home_.Home() + "/.zshrc", std::ios::trunc) << "alias ll='ls -l'\n";
  // The link now points into app_, so this start sees a different target that still carries the
  // terminal program's identity, and takes the replacement path.
  std::string own = home_.Home() + "/.local/opt/Lumect";
  WriteFakeElf(own + "/Lumect", kDesktopMainPackage);
  WriteFakeElf(own + "/lumect-cli", kTerminalMainPackage);
  ASSERT_EQ(install(own + "/Lumect"), "ok");
  EXPECT_EQ(target(), own + "/lumect-cli");
  EXPECT_EQ(profile(".zshrc"), "alias ll='ls -l'\n" + std::string(kPathBlock));
  // The replaced link was our own program: it is the backup now.
  EXPECT_EQ(fs::read_symlink(link_ + ".before-app"), app_ + "/lumect-cli");
}

// Each path breaks one condition: a folder not named "Lumect", an executable not named "Lumect",
// another folder under opt_, and a "Lumect" folder in the wrong place. The last two files are
// never created, which works because Install returns before examining the disk.
TEST_F(InstallTest, OnlyFromAnInstalledFolder) {
  WriteFakeElf(home_.Root() + "/build/Lumect", kDesktopMainPackage);
  WriteFakeElf(home_.Root() + "/build/lumect-cli", kTerminalMainPackage);
  for (const std::string& exe : {home_.Root() + "/build/Lumect", app_ + "/lumect-cli",
                                 opt_ + "/Other/Lumect", home_.Root() + "/Lumect/Lumect"}) {
    EXPECT_EQ(install(exe), "ok") << exe;
  }
  // Not even .local may appear, which shows that the return comes before the bin folder is made.
  EXPECT_FALSE(fs::exists(home_.Home() + "/.local"));
  EXPECT_EQ(profile(".zshrc"), "<missing>");

  // First the bundled program loses its execute bits, then a directory takes its place; the
  // directory fails the regular-file test whatever its permissions.
  fs::permissions(app_ + "/lumect-cli", fs::perms(0644));
  EXPECT_EQ(install(), "bundled command-line executable unavailable");
  fs::remove(app_ + "/lumect-cli");
  fs::create_directories(app_ + "/lumect-cli");
  EXPECT_EQ(install(), "bundled command-line executable unavailable");
}

TEST_F(InstallTest, ReplacesOnlyOurOwnCommand) {
  fs::create_directories(fs::path(link_).parent_path());
  const std::string refusal =
      "not replacing unrelated command " + link_ + "; install the bundled CLI manually";
  // Each make puts an obstacle at link_ and want is the expected error. The "another program" row
  // ends in "/cmd/lumect" like ours, so it passes only if the whole package path is compared.
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string want;
  } cases[] = {
      {"a script", [&] { std::ofstream(link_) << "#!/bin/sh\n"; }, refusal},
      {"another program", [&] { WriteFakeElf(link_, "example.com/tool/cmd/lumect"); }, refusal},
      {"the desktop program", [&] { WriteFakeElf(link_, kDesktopMainPackage); }, refusal},
      {"a dangling link", [&] { fs::create_symlink(home_.Root() + "/gone", link_); }, refusal},
      {"an older copy, with a backup already there",
       [&] {
         WriteFakeElf(link_, kTerminalMainPackage);
         std::ofstream(link_ + ".before-app") << "x";
       },
       "CLI backup already exists at " + link_ + ".before-app"},
  };
  for (const auto& c : cases) {
    c.make();
    // A dangling link reads as "<unreadable>" both before and after, so the comparison works for
    // that row too.
    auto content = [&] { return base::ReadFile(link_).value_or("<unreadable>"); };
    const std::string before = content();
    EXPECT_EQ(install(), c.want) << c.name;
    EXPECT_EQ(content(), before) << c.name;
    // Both paths are cleared because a leftover command or backup would change the outcome of the
    // next row.
    fs::remove(link_);
    fs::remove(link_ + ".before-app");
  }
  // The refusals return before ensurePath, so no profile was written.
  EXPECT_EQ(profile(".zshrc"), "<missing>");

  // An older copy of the terminal program, a file or a link into another folder, is kept aside.
  WriteFakeElf(home_.Root() + "/old/lumect-cli", kTerminalMainPackage);
  fs::create_symlink(home_.Root() + "/old/lumect-cli", link_);
  ASSERT_EQ(install(), "ok");
  EXPECT_EQ(target(), app_ + "/lumect-cli");
  // Renaming moves the link itself, so the backup still points to the old folder.
  EXPECT_EQ(fs::read_symlink(link_ + ".before-app"), home_.Root() + "/old/lumect-cli");
  // The backup has to go as well, or the next install would be refused.
  fs::remove(link_);
  fs::remove(link_ + ".before-app");
  WriteFakeElf(link_, kTerminalMainPackage);
  ASSERT_EQ(install(), "ok");
  EXPECT_EQ(target(), app_ + "/lumect-cli");
  EXPECT_EQ(*base::ReadFile(link_ + ".before-app"), FakeElf(kTerminalMainPackage));
}

// The existing files are created first and written names those that must gain the block. With
// .bash_login and .profile present, only .bash_login changes; fish and a null shell get the same
// files as zsh.
TEST(EnsurePathTest, ChoosesTheShellsProfiles) {
  struct Case {
    const char* shell;
    std::vector<std::string> existing;
    std::vector<std::string> written;
  } cases[] = {
      {"/bin/bash", {}, {".profile"}},
      {"/usr/local/bin/bash", {".bash_login", ".profile"}, {".bash_login"}},
      {"bash", {".bash_profile", ".bash_login"}, {".bash_profile"}},
      {"/usr/bin/zsh", {}, {".zprofile", ".zshrc"}},
      {"/usr/bin/fish", {}, {".zprofile", ".zshrc"}},
      {nullptr, {}, {".zprofile", ".zshrc"}},
  };
  for (const auto& c : cases) {
    testsupport::TempHome home;
    testsupport::ScopedEnv shell("SHELL", c.shell);
    for (const auto& name : c.existing) std::ofstream(home.Home() + "/" + name) << "# mine\n";
    ASSERT_TRUE(ensurePath(home.Home()));
    // The second call must add nothing, since want below contains the block only once.
    ASSERT_TRUE(ensurePath(home.Home()));
    for (const auto& name : {".profile", ".bash_profile", ".bash_login", ".zprofile", ".zshrc"}) {
      auto got = base::ReadFile(home.Home() + "/" + name);
      bool written = std::find(c.written.begin(), c.written.end(), name) != c.written.end();
      bool existed = std::find(c.existing.begin(), c.existing.end(), name) != c.existing.end();
      // The expected text is built from both lists: an existing, chosen file holds "# mine" and
      // then the block, an existing one not chosen keeps "# mine" alone, and a file in neither
      // list must not exist.
      std::string want = existed ? "# mine\n" : "";
      if (written) want += kPathBlock;
      if (!written && !existed) {
        EXPECT_FALSE(got) << (c.shell ? c.shell : "(none)") << " " << name;
      } else {
        EXPECT_EQ(got.value_or("<missing>"), want) << (c.shell ? c.shell : "(none)") << " " << name;
      }
    }
  }
}

}  // namespace
}  // namespace lumect::desktopcli
