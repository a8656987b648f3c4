#include "update/desktop.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/context.h"
#include "base/file.h"
#include "desktopcli/desktopcli.h"
#include "platform/bundle_inspector.h"
#include "tests/support/temp_home.h"

namespace lumect::update {
namespace {

namespace fs = std::filesystem;

// A bundle folder with both executables; returns its path.
std::string makeBundle(const fs::path& at, bool cliExecutable = true, bool desktopExe = true) {
  fs::path macos = at / "Contents" / "MacOS";
  fs::create_directories(macos);
  std::ofstream(at / "Contents" / "Info.plist") << "<plist/>";
  std::ofstream(macos / "lumect-cli") << "cli";
  fs::permissions(macos / "lumect-cli", cliExecutable ? fs::perms(0755) : fs::perms(0644));
  if (desktopExe) {
    std::ofstream(macos / "Lumect") << "app";
    fs::permissions(macos / "Lumect", fs::perms(0755));
  }
  return at.string();
}

TEST(BundleTest, OnlyTheTerminalProgramInsideARealDesktopBundle) {
  testsupport::TempHome home;
  fs::path root(home.Root());
  std::string app = makeBundle(root / "Lumect.app");
  EXPECT_EQ(desktopcli::Bundle(app + "/Contents/MacOS/lumect-cli"), app);
  EXPECT_EQ(desktopcli::Bundle(app + "/Contents/MacOS/Lumect"), "");
  EXPECT_EQ(desktopcli::Bundle(makeBundle(root / "Other.app") + "/Contents/MacOS/lumect-cli"), "");
  EXPECT_EQ(desktopcli::Bundle(makeBundle(root / "a" / "Lumect.app", true, false) +
                               "/Contents/MacOS/lumect-cli"),
            "");
  std::string dirApp = makeBundle(root / "b" / "Lumect.app", true, false);
  fs::create_directories(dirApp + "/Contents/MacOS/Lumect");
  EXPECT_EQ(desktopcli::Bundle(dirApp + "/Contents/MacOS/lumect-cli"), "");
  // The desktop executable may be a link to a regular file.
  std::string linked = makeBundle(root / "c" / "Lumect.app", true, false);
  fs::create_symlink(app + "/Contents/MacOS/Lumect", linked + "/Contents/MacOS/Lumect");
  EXPECT_EQ(desktopcli::Bundle(linked + "/Contents/MacOS/lumect-cli"), linked);
}

class ValidateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = makeBundle(fs::path(home_.Root()) / "stage" / "Lumect.app");
    fake_.plist = {{"CFBundleIdentifier", std::string(kDesktopBundleID)},
                   {"CFBundleExecutable", "Lumect"},
                   {"LSMinimumSystemVersion", "13.0"}};
    fake_.systemVersion = "14.2.1";
    fake_.archs = {{"Lumect", {"arm64", "x86_64"}}, {"lumect-cli", {"arm64", "x86_64"}}};
  }
  std::string validate(std::string_view arch = "arm64") {
    auto st = ValidateDesktop(base::Context::Background(), app_, arch, fake_);
    return st ? "ok" : st.error().Text();
  }
  testsupport::TempHome home_;
  std::string app_;
  platform::FakeBundleInspector fake_;
};

TEST_F(ValidateTest, StepsInOrder) {
  EXPECT_EQ(validate(), "ok");
  EXPECT_EQ(validate("amd64"), "ok");
  auto calls = fake_.Calls();
  EXPECT_EQ(calls.back(), "arch lumect-cli x86_64");

  fake_.plist["CFBundleExecutable"] = "Lumect \n";  // trimmed
  EXPECT_EQ(validate(), "ok");
  fake_.plist["LSMinimumSystemVersion"] = "14.0";
  fake_.systemVersion = "14";
  EXPECT_EQ(validate(), "ok");
  fake_.systemVersion = "13.6";
  EXPECT_EQ(validate(), "app requires macOS 14.0 or newer");
  fake_.systemVersion = "";
  EXPECT_EQ(validate(), "app requires macOS 14.0 or newer");
  fake_.systemVersion = "14.1";

  fake_.archs["lumect-cli"] = {"x86_64"};
  EXPECT_EQ(validate(),
            "bundled TUI does not support this Mac: does not contain the specified "
            "architecture arm64");
  fake_.archs["Lumect"] = {"x86_64"};
  EXPECT_EQ(validate().rfind("app does not support this Mac: ", 0), 0u);

  fake_.plist.erase("LSMinimumSystemVersion");
  EXPECT_EQ(validate(), "app does not declare a minimum macOS version");
  fake_.plist["CFBundleIdentifier"] = "com.example.other";
  EXPECT_EQ(validate(), "unexpected app identity: CFBundleIdentifier");
  fake_.signatureValid = false;
  EXPECT_EQ(validate().rfind("app signature verification failed: ", 0), 0u);
  fs::permissions(app_ + "/Contents/MacOS/lumect-cli", fs::perms(0644));
  EXPECT_EQ(validate(), "app is missing its bundled command-line executable");
}

TEST_F(ValidateTest, LinuxInspectorRefusesBundles) {
  auto st = ValidateDesktop(base::Context::Background(), app_, "arm64",
                            platform::SystemBundleInspector());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "app signature verification failed: " + std::string(platform::kBundlesUnsupported));
}

TEST(InstallTest, SwapsWithABackup) {
  testsupport::TempHome home;
  fs::path root(home.Root());
  std::string installed = makeBundle(root / "Applications" / "Lumect.app");
  std::ofstream(installed + "/old") << "old";
  fs::path stage = root / "Applications" / ".lumect-update-x.noindex";
  std::string fresh = makeBundle(stage / "Lumect.app");
  std::ofstream(fresh + "/new") << "new";

  ASSERT_TRUE(InstallDesktop(fresh, installed));
  EXPECT_TRUE(fs::exists(installed + "/new"));
  EXPECT_TRUE(fs::exists(stage / "previous.disabled" / "old"));

  // A leftover backup stops the installation before anything moves.
  std::string again = makeBundle(stage / "Lumect.app");
  auto st = InstallDesktop(again, installed);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "update backup already exists");
  EXPECT_TRUE(fs::exists(installed + "/new"));
  EXPECT_TRUE(fs::exists(again));

  // The new bundle cannot be moved in: the old one is put back.
  fs::remove_all(stage / "previous.disabled");
  fs::remove_all(again);
  st = InstallDesktop(again, installed);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text().rfind("install failed; previous app restored: ", 0), 0u);
  EXPECT_TRUE(fs::exists(installed + "/new"));
  EXPECT_FALSE(fs::exists(stage / "previous.disabled"));

  // Nothing to move aside.
  std::string other = makeBundle(stage / "Lumect.app");
  st = InstallDesktop(other, (root / "missing" / "Lumect.app").string());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text().rfind("move old app: ", 0), 0u);
}

}  // namespace
}  // namespace lumect::update
