/*
 * Runs bundle detection, validation, the swap and the cleanup against real folders in a temporary
 * home. Most tests build their bundles from small fake ELF files through makeBundle, then damage
 * or move one thing and compare the error text or what is left on disk. One test reads the
 * identity of the built program instead, which ties the fakes to what the build produces.
 */
#include "update/desktop.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/context.h"
#include "base/file.h"
#include "desktopcli/build_identity.h"
#include "desktopcli/desktopcli.h"
#include "desktopcli/elf_test_util.h"
#include "tests/support/temp_home.h"
#include "update/release.h"

namespace lumect::update {
namespace {

namespace fs = std::filesystem;

// An installed folder with both executables (fakes carrying our build identity); returns its
// path.
std::string makeBundle(const fs::path& at, bool cliExecutable = true, bool desktopExe = true) {
  // With the default flags the result passes ValidateDesktop; each flag set to false takes away
  // one thing a complete bundle needs.
  desktopcli::WriteFakeElf((at / "lumect-cli").string(), desktopcli::kTerminalMainPackage);
  if (!cliExecutable) fs::permissions(at / "lumect-cli", fs::perms(0644));
  if (desktopExe) {
    desktopcli::WriteFakeElf((at / "Lumect").string(), desktopcli::kDesktopMainPackage);
  }
  return at.string();
}

// An empty string from Bundle means "not inside a bundle". The cases vary the program asked about,
// the folder's name and what stands at the desktop executable's place.
TEST(BundleTest, OnlyTheTerminalProgramInsideARealDesktopBundle) {
  testsupport::TempHome home;
  fs::path root(home.Root());
  std::string app = makeBundle(root / "Lumect");
  EXPECT_EQ(desktopcli::Bundle(app + "/lumect-cli"), app);
  EXPECT_EQ(desktopcli::Bundle(app + "/Lumect"), "");
  EXPECT_EQ(desktopcli::Bundle(makeBundle(root / "Other") + "/lumect-cli"), "");
  EXPECT_EQ(desktopcli::Bundle(makeBundle(root / "a" / "Lumect", true, false) + "/lumect-cli"), "");
  std::string dirApp = makeBundle(root / "b" / "Lumect", true, false);
  // A folder called "Lumect" inside the bundle must not pass for the desktop executable.
  fs::create_directories(dirApp + "/Lumect");
  EXPECT_EQ(desktopcli::Bundle(dirApp + "/lumect-cli"), "");
  // The desktop executable may be a link to a regular file.
  std::string linked = makeBundle(root / "c" / "Lumect", true, false);
  fs::create_symlink(app + "/Lumect", linked + "/Lumect");
  EXPECT_EQ(desktopcli::Bundle(linked + "/lumect-cli"), linked);
}

TEST(ValidateTest, BothExecutablesMustBeOursForThisMachine) {
  testsupport::TempHome home;
  const std::string app = makeBundle(fs::path(home.Root()) / "stage" / "Lumect");
  // Returns the whole error text, so the expectations cover the refusal and the wrapped cause
  // together.
  auto validate = [&](std::string_view arch = kArch) {
    auto st = ValidateDesktop(base::Context::Background(), app, arch);
    return st ? "ok" : st.error().Text();
  };
  EXPECT_EQ(validate(), "ok");
  // Asking for the other architecture makes valid files fail, and the message names the
  // architecture asked for, not the one found.
  const std::string other = kArch == "amd64" ? "arm64" : "amd64";
  EXPECT_EQ(validate(other), "app does not support this machine: not built for " + other);

  const uint16_t foreign = desktopcli::ElfMachine(other);
  struct Case {
    std::string file;
    std::string content;  // empty: a fake of that package for the foreign machine
    std::string_view package;
    std::string want;
  } cases[] = {
      {"Lumect", "#!/bin/sh\n", {}, "app does not support this machine: not an ELF file"},
      // Cut before its section headers.
      {"Lumect",
       desktopcli::FakeElf(desktopcli::kDesktopMainPackage).substr(0, 80),
       {},
       "app does not support this machine: malformed ELF file"},
      {"Lumect", desktopcli::FakeElf(""), {}, "unexpected app identity: Lumect"},
      {"Lumect",
       desktopcli::FakeElf(desktopcli::kTerminalMainPackage),
       {},
       "unexpected app identity: Lumect"},
      {"Lumect", "", desktopcli::kDesktopMainPackage,
       "app does not support this machine: not built for " + std::string(kArch)},
      {"lumect-cli",
       desktopcli::FakeElf("example.com/other/cmd/lumect"),
       {},
       "unexpected app identity: lumect-cli"},
      {"lumect-cli", "", desktopcli::kTerminalMainPackage,
       "bundled TUI does not support this machine: not built for " + std::string(kArch)},
  };
  for (const auto& c : cases) {
    const std::string path = app + "/" + c.file;
    // The valid bytes are written back after each case, so just one file is wrong at a time.
    // Truncating an existing file keeps its mode, so the execute bits survive and the mode check
    // does not hide the expected error.
    const std::string keep = *base::ReadFile(path);
    std::string content = c.content.empty() ? desktopcli::FakeElf(c.package, foreign) : c.content;
    std::ofstream(path, std::ios::trunc | std::ios::binary) << content;
    EXPECT_EQ(validate(), c.want) << c.file << " " << c.want;
    std::ofstream(path, std::ios::trunc | std::ios::binary) << keep;
  }
  // Passing again proves that the loop restored both files; the next failure can then come only
  // from the changed mode.
  EXPECT_EQ(validate(), "ok");
  fs::permissions(app + "/lumect-cli", fs::perms(0644));
  EXPECT_EQ(validate(), "app is missing its bundled command-line executable");
}

// Uses the same reader as ValidateDesktop on a real program, so a build without the identity note
// fails here even though the fakes still pass.
TEST(ValidateTest, TheBuiltProgramsCarryTheirIdentity) {
  auto id = desktopcli::ReadElfIdentity(LUMECT_BINARY);
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(id->mainPackage, desktopcli::kTerminalMainPackage);
  EXPECT_EQ(id->machine, desktopcli::ElfMachine(kArch));
}

TEST(CleanupTest, RemovesOnlyWhatAnInstalledUpdateLeft) {
  testsupport::TempHome home;
  fs::path root(home.Root());
  std::string installed = makeBundle(root / "Lumect");
  // Builds one staging folder beside the installed app: files become regular files with dummy
  // content, and previous adds the backup that marks a finished swap.
  auto staging = [&](const std::string& name, std::initializer_list<std::string> files,
                     bool previous) {
    fs::path dir = root / (".lumect-update-" + name + ".noindex");
    fs::create_directories(dir);
    for (const auto& f : files) std::ofstream(dir / f) << "x";
    if (previous) makeBundle(dir / "previous.disabled");
    return dir;
  };
  // Only done and bare may go. The others each break a condition: archiveOnly and unpacked have no
  // backup, extra holds a foreign file, linked has a link as its archive, and otherName lacks the
  // suffix.
  fs::path done = staging("done", {"download.tar.gz"}, true);
  fs::path bare = staging("bare", {}, true);
  fs::path archiveOnly = staging("archive", {"download.tar.gz"}, false);
  fs::path unpacked = staging("unpacked", {"download.tar.gz"}, false);
  makeBundle(unpacked / "Lumect");
  fs::path extra = staging("extra", {"download.tar.gz", "notes.txt"}, true);
  fs::path linked = staging("linked", {}, true);
  // The link's target does not exist; the entry still has to be recognised as a link and keep the
  // folder.
  fs::create_symlink(root / "elsewhere", linked / "download.tar.gz");
  fs::path otherName = root / ".lumect-update-x";
  fs::create_directories(otherName / "previous.disabled");

  // Not an installed folder: nothing happens.
  update::CleanupDesktopUpdates((root / "Other").string());
  // This folder is removed by the next call, so its survival here comes from the refused folder
  // name alone.
  EXPECT_TRUE(fs::exists(done));
  update::CleanupDesktopUpdates(installed);
  EXPECT_FALSE(fs::exists(done));
  EXPECT_FALSE(fs::exists(bare));
  for (const auto& kept : {archiveOnly, unpacked, extra, linked, otherName}) {
    EXPECT_TRUE(fs::exists(kept)) << kept;
  }
  EXPECT_TRUE(fs::exists(installed + "/Lumect"));
}

TEST(InstallTest, SwapsWithABackup) {
  testsupport::TempHome home;
  fs::path root(home.Root());
  std::string installed = makeBundle(root / "opt" / "Lumect");
  // The marker files "old" and "new" show later which of the two bundles stands at which path.
  std::ofstream(installed + "/old") << "old";
  fs::path stage = root / "opt" / ".lumect-update-x.noindex";
  std::string fresh = makeBundle(stage / "Lumect");
  std::ofstream(fresh + "/new") << "new";

  ASSERT_TRUE(InstallDesktop(fresh, installed));
  EXPECT_TRUE(fs::exists(installed + "/new"));
  EXPECT_TRUE(fs::exists(stage / "previous.disabled" / "old"));

  // A leftover backup stops the installation before anything moves.
  std::string again = makeBundle(stage / "Lumect");
  // The backup of the first swap is still in the staging folder, so both bundles must stay where
  // they are.
  auto st = InstallDesktop(again, installed);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "update backup already exists");
  EXPECT_TRUE(fs::exists(installed + "/new"));
  EXPECT_TRUE(fs::exists(again));

  // The new bundle cannot be moved in: the old one is put back.
  fs::remove_all(stage / "previous.disabled");
  // With the backup gone the first rename succeeds, and with the new bundle gone the second one
  // fails, which leads into the restoring branch.
  fs::remove_all(again);
  st = InstallDesktop(again, installed);
  ASSERT_FALSE(st);
  // rfind with position 0 tests for a prefix; the rest of the text comes from the system error and
  // is not compared.
  EXPECT_EQ(st.error().Text().rfind("install failed; previous app restored: ", 0), 0u);
  EXPECT_TRUE(fs::exists(installed + "/new"));
  // Restoring is a rename too, so no backup stays behind to block the next attempt.
  EXPECT_FALSE(fs::exists(stage / "previous.disabled"));

  // Nothing to move aside.
  std::string other = makeBundle(stage / "Lumect");
  // The installed path does not exist, so the very first rename fails and nothing has to be
  // restored.
  st = InstallDesktop(other, (root / "missing" / "Lumect").string());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text().rfind("move old app: ", 0), 0u);
}

}  // namespace
}  // namespace lumect::update
