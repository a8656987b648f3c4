/*
 * Runs the updater against a local release site and a temporary home, then looks at its output,
 * the installed file and what is left in the folder. Most cases call runUpdate in the test process
 * through the fixture, while the last one starts the built program. Each test publishes a release
 * first, because the updater learns of it through the feed. The progress writer is tested alone,
 * with a clock the test sets by hand.
 */
#include "update/command.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "base/context.h"
#include "base/file.h"
#include "base/process.h"
#include "desktopcli/build_identity.h"
#include "desktopcli/elf_test_util.h"
#include "tests/support/temp_home.h"
#include "update/archive_test_util.h"
#include "update/desktop.h"
#include "update/feed_test_util.h"

namespace lumect::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Four writes of half a megabyte fill a 2 MB total, each placed at a chosen time to reach a
// different branch of the redraw rule.
TEST(ProgressTest, RedrawsAtMostEveryFifthOfASecondAndNeverDividesByZero) {
  testsupport::TempHome home;
  std::string path = home.Root() + "/dl";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  auto t0 = std::chrono::steady_clock::time_point{};
  auto now = t0;
  std::ostringstream out;
  // The clock captures now by reference, so assigning to now moves time for the writer.
  terminalDownloadProgress p(out, fd, 2 * 1048576, [&] { return now; });
  // The first write comes in the same instant as the start.
  ASSERT_TRUE(p.Write(std::string(1048576 / 2, 'x')));
  // No time has passed, so rate and remaining time fall back to 0 where a division would give inf
  // or nan.
  EXPECT_EQ(out.str(), "\r25% · 0.5 / 2.0 MB · 0.0 MB/s · ~0s remaining");
  now = t0 + 100ms;
  ASSERT_TRUE(p.Write(std::string(1048576 / 2, 'x')));
  // 100 ms after the first drawing is under the 200 ms limit: the bytes are written but the output
  // does not grow.
  EXPECT_EQ(out.str().size(),
            std::string("\r25% · 0.5 / 2.0 MB · 0.0 MB/s · ~0s remaining").size());
  now = t0 + 1s;
  ASSERT_TRUE(p.Write(std::string(1048576 / 2, 'x')));
  // 1.5 MB in one second makes 1.5 MB/s, and the 0.5 MB left takes a third of a second, rounded to
  // 0.
  EXPECT_NE(out.str().find("\r75% · 1.5 / 2.0 MB · 1.5 MB/s · ~0s remaining"), std::string::npos)
      << out.str();
  // Just 50 ms after the last drawing, yet the total is reached, which overrides the limit.
  now = t0 + 1050ms;  // the last bytes always report
  ASSERT_TRUE(p.Write(std::string(1048576 / 2, 'x')));
  EXPECT_NE(out.str().find("\r100% · 2.0 / 2.0 MB"), std::string::npos);
  EXPECT_EQ(out.str().find("inf"), std::string::npos);
  EXPECT_EQ(out.str().find("nan"), std::string::npos);
  ::close(fd);
  EXPECT_EQ(fs::file_size(path), 2u * 1048576);

  std::ostringstream closedOut;
  // Descriptor -1 makes the write fail, and the error must come back from Write.
  terminalDownloadProgress broken(closedOut, -1, 10, [&] { return now; });
  EXPECT_FALSE(broken.Write("abc"));
}

// Holds a stand-alone folder with a placeholder executable and a feed site. Tests publish a
// release, call run, and compare the text it returns and the files on disk.
class UpdateTest : public ::testing::Test {
 protected:
  UpdateTest() {
    dir_ = home_.Root() + "/bin";
    fs::create_directories(dir_);
    exe_ = dir_ + "/lumect";
    WriteBytes(exe_, "#!old");
  }
  // Must follow the naming that FindAsset looks for, or the updater finds no asset for this
  // platform.
  static std::string terminalName(std::string_view v) {
    return fmt::format("lumect-{}-{}-{}.tar.gz", v, kOS, kArch);
  }
  // A release v1.0.0 whose terminal archive holds newBinary; returns the archive's bytes.
  std::string publish(const std::string& newBinary, std::string_view record = {}) {
    // Built outside dir_, so that leftovers() does not count it.
    std::string tgz = home_.Root() + "/release.tar.gz";
    EXPECT_TRUE(WriteTestArchive(tgz, {{"lumect", newBinary, AE_IFREG, 0755}}, true));
    std::string data = *base::ReadFile(tgz);
    std::string rec = site_.Serve("v1.0.0", terminalName("1.0.0"), data);
    // Replaces the whole feed with this one release. A given record stands in for the true one,
    // which lets a test announce a digest that the served bytes do not have.
    site_.SetFeed(
        "[" +
        FeedEntry("v1.0.0", "2026-03-01T00:00:00Z", record.empty() ? rec : std::string(record)) +
        "]");
    return data;
  }
  // Returns everything printed, followed by "error: " and the message if the update failed, so one
  // string shows both the progress and the outcome.
  std::string run(bool check, std::string name = "lumect") {
    UpdateOptions opts;
    opts.version = "0.5.0-rc.16";
    opts.commandName = std::move(name);
    opts.check = check;
    opts.executable = exe_;
    std::ostringstream out;
    auto st = runUpdate(opts, out);
    return out.str() + (st ? "" : "error: " + st.error().Text());
  }
  // What the executable's folder holds besides the executable.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path() != exe_) names.push_back(e.path().filename().string());
    }
    return names;
  }

  // Declared first because the constructor derives the other paths from it, and destroyed last,
  // after the site.
  testsupport::TempHome home_;
  FeedSite site_;
  std::string dir_;
  std::string exe_;
};

TEST_F(UpdateTest, ChecksAndInstalls) {
  const std::string header = "Current version: 0.5.0-rc.16\nBinary path:     " + exe_ + "\n";
  // The feed offers the very version that run() claims to be, so there is nothing newer.
  site_.SetFeed(
      "[" +
      FeedEntry("v0.5.0-rc.16", "2026-01-01T00:00:00Z", FileRecord(terminalName("0.5.0-rc.16"))) +
      "]");
  EXPECT_EQ(run(false), header + "Already up to date.\n");

  publish("#!new");
  // The braces are filled in per case below, as the command name in the hint is the one part that
  // varies.
  const std::string offer = header +
                            "Latest release:  v1.0.0\n\nUpdate available: 0.5.0-rc.16 → v1.0.0\n"
                            "Run `{} update` to install.\n";
  EXPECT_EQ(run(true), fmt::format(fmt::runtime(offer), "lumect"));
  EXPECT_EQ(run(true, "lmdev"), fmt::format(fmt::runtime(offer), "lmdev"));
  EXPECT_EQ(run(true, "lumect-cli"), fmt::format(fmt::runtime(offer), "lumect"));
  // Three checks have run by now and none may have changed the executable.
  EXPECT_EQ(*base::ReadFile(exe_), "#!old");

  std::string out = run(false);
  // rfind with position 0 matches at the start only, making this a prefix test. The closing \r is
  // the start of the progress line.
  EXPECT_EQ(out.rfind(header + "Latest release:  v1.0.0\n\nDownloading " + terminalName("1.0.0") +
                          "...\n\r",
                      0),
            0u)
      << out;
  EXPECT_TRUE(out.ends_with("\nUpdated to v1.0.0 successfully.\n")) << out;
  EXPECT_EQ(*base::ReadFile(exe_), "#!new");
  // The download was created with mode 0600, so this shows that the chmod took effect before the
  // rename.
  EXPECT_EQ(fs::status(exe_).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(UpdateTest, RefusedDownloadsLeaveTheBinary) {
  std::string data = publish("#!new");
  // The size is right and the digest belongs to other bytes, so the refusal must come from the
  // hash and not from the length.
  std::string wrong = fmt::format(R"({{"name":"{}","sha256":"{}","size":{}}})",
                                  terminalName("1.0.0"), base::Sha256Hex(data + "x"), data.size());
  publish("#!new", wrong);
  std::string out = run(false);
  EXPECT_TRUE(out.ends_with("error: downloading update: download SHA-256 mismatch")) << out;
  EXPECT_EQ(*base::ReadFile(exe_), "#!old");
  EXPECT_TRUE(leftovers().empty());

  publish("#!new");
  // Takes over the path of the published archive and answers with a redirect to /plain, which the
  // downloader must refuse.
  site_.Http().On("GET", "/releases/v1.0.0/" + terminalName("1.0.0"), [this](const auto&) {
    return testsupport::ScriptedResponse::Redirect(site_.Http().Url("/plain"));
  });
  out = run(false);
  EXPECT_TRUE(out.ends_with("error: downloading update: invalid asset redirect")) << out;
  EXPECT_EQ(*base::ReadFile(exe_), "#!old");
  EXPECT_TRUE(leftovers().empty());

  // An archive without the program.
  std::string tgz = home_.Root() + "/empty.tar.gz";
  // Digest and size are correct here, so the download succeeds and the failure comes from
  // extraction. The downloaded archive must still be removed.
  ASSERT_TRUE(WriteTestArchive(tgz, {{"README", "hi"}}, true));
  std::string rec = site_.Serve("v1.0.0", terminalName("1.0.0"), *base::ReadFile(tgz));
  site_.SetFeed("[" + FeedEntry("v1.0.0", "2026-03-01T00:00:00Z", rec) + "]");
  out = run(false);
  EXPECT_TRUE(out.ends_with("error: extracting binary: binary 'lumect' not found in archive"))
      << out;
  EXPECT_TRUE(leftovers().empty());

  if (::geteuid() != 0) {  // root may write anywhere
    publish("#!new");
    // Counted after publishing, so the difference below covers the update's own requests.
    std::size_t before = site_.Http().RequestCount();
    // Without write permission the temporary file cannot be created, and that happens before the
    // download begins.
    fs::permissions(dir_, fs::perms(0555));
    out = run(false);
    // Restored before the checks, so the folder can be cleaned up even when one of them fails.
    fs::permissions(dir_, fs::perms(0755));
    EXPECT_NE(out.find("error: creating temp file: "), std::string::npos) << out;
    EXPECT_EQ(site_.Http().RequestCount(), before + 1);  // the feed only, no download
  }
}

TEST_F(UpdateTest, UpdatesTheWholeDesktopBundle) {
  // The program runs through a link to the terminal program inside an installed folder.
  fs::path apps = fs::path(home_.Root()) / "opt";
  fs::path installed = apps / "Lumect";
  fs::create_directories(installed);
  WriteBytes((installed / "Lumect").string(), "old app");
  WriteBytes((installed / "lumect-cli").string(), "old cli");
  fs::remove(exe_);
  // exe_ is now a link. The updater has to resolve it to find the bundle, and the path it prints
  // below is the resolved one.
  fs::create_symlink(installed / "lumect-cli", exe_);

  std::string archiveName = DesktopArchiveName("v1.0.0", kArch);
  // Serves an archive with both programs. The feed also lists a terminal archive, so the updater
  // has to choose the combined one because of where it runs.
  auto publishApp = [&](const std::string& app, const std::string& cli) {
    std::string tgz = home_.Root() + "/app.tar.gz";
    EXPECT_TRUE(WriteTestArchive(
        tgz, {{"Lumect/Lumect", app, AE_IFREG, 0755}, {"Lumect/lumect-cli", cli, AE_IFREG, 0755}},
        true));
    std::string rec = site_.Serve("v1.0.0", archiveName, *base::ReadFile(tgz));
    site_.SetFeed(
        "[" +
        FeedEntry("v1.0.0", "2026-03-01T00:00:00Z", rec + "," + FileRecord(terminalName("1.0.0"))) +
        "]");
  };

  // Executables without our build identity are refused: nothing changes, nothing stays behind.
  publishApp(desktopcli::FakeElf(""), desktopcli::FakeElf(desktopcli::kTerminalMainPackage));
  std::string out = run(false);
  EXPECT_TRUE(out.ends_with("error: unexpected app identity: Lumect")) << out;
  EXPECT_EQ(*base::ReadFile((installed / "lumect-cli").string()), "old cli");
  // Nothing was moved aside in the refused run, so the staging folder must be gone and the bundle
  // alone remains.
  std::vector<std::string> staged;
  for (const auto& e : fs::directory_iterator(apps)) staged.push_back(e.path().filename());
  EXPECT_EQ(staged, std::vector<std::string>{"Lumect"});

  // Each program now carries the identity expected at its place in the archive, so validation
  // passes.
  const std::string newApp = desktopcli::FakeElf(desktopcli::kDesktopMainPackage);
  const std::string newCli = desktopcli::FakeElf(desktopcli::kTerminalMainPackage);
  publishApp(newApp, newCli);
  out = run(false);
  EXPECT_NE(out.find("Binary path:     " + (installed / "lumect-cli").string() + "\n"),
            std::string::npos);
  EXPECT_NE(out.find("Downloading app and TUI: " + archiveName + "\n"), std::string::npos) << out;
  EXPECT_TRUE(
      out.ends_with("\nApp and TUI updated to v1.0.0. Restart any running Lumect app or "
                    "TUI to load the new version.\n"))
      << out;
  EXPECT_EQ(*base::ReadFile((installed / "lumect-cli").string()), newCli);
  EXPECT_EQ(*base::ReadFile((installed / "Lumect").string()), newApp);
  // The staging folder stays with the old program in it.
  int kept = 0;
  // Besides the bundle there must be exactly one folder: the staging folder of the successful run,
  // kept because it holds the old bundle under previous.disabled.
  for (const auto& e : fs::directory_iterator(apps)) {
    if (e.path().filename() == "Lumect") continue;
    ++kept;
    EXPECT_TRUE(e.path().filename().string().ends_with(".noindex"));
    EXPECT_EQ(*base::ReadFile((e.path() / "previous.disabled/lumect-cli").string()), "old cli");
  }
  EXPECT_EQ(kept, 1);
}

// The program itself, on a second name of its binary.
TEST_F(UpdateTest, TheProgramReplacesItsOwnBinary) {
  // The placeholder gives way to the real binary under the name exe_. Renaming over that name
  // leaves the build's own file alone, which the last check confirms.
  fs::remove(exe_);
  std::error_code ec;
  fs::create_hard_link(LUMECT_BINARY, exe_, ec);
  // A hard link cannot cross file systems, so a copy serves when linking fails.
  if (ec) fs::copy_file(LUMECT_BINARY, exe_);
  publish("#!/bin/sh\necho replaced\n");
  // Points the child process at the test site and its certificate through the environment, since
  // no options can be handed to it directly. Both output streams are joined, so errors show up in
  // the checks.
  auto runProgram = [&](std::vector<std::string> args) {
    base::Command cmd;
    cmd.argv = {exe_};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.Setenv(std::string(kReleaseHostEnv), site_.Host());
    cmd.Setenv(std::string(kReleaseCaBundleEnv), site_.CaFile());
    auto r = base::Output(base::Context::Background(), cmd);
    EXPECT_TRUE(r);
    return r ? r->stdOut + r->stdErr : std::string();
  };
  std::string out = runProgram({"update", "--check"});
  // The old version comes from the built binary itself here, so this text has to change whenever
  // that version does.
  EXPECT_NE(out.find("Latest release:  v1.0.0\n\nUpdate available: 0.5.0-rc.16 → v1.0.0\nRun "
                     "`lumect update` to install.\n"),
            std::string::npos)
      << out;
  EXPECT_NE(
      runProgram({"update", "--help"}).find("--check   Only check for updates, don't install"),
      std::string::npos);
  out = runProgram({"update"});
  EXPECT_TRUE(out.ends_with("Updated to v1.0.0 successfully.\n")) << out;
  // The program was running from this path while it was replaced; the published script's bytes
  // must now be there.
  EXPECT_EQ(*base::ReadFile(exe_), "#!/bin/sh\necho replaced\n");
  EXPECT_TRUE(fs::exists(LUMECT_BINARY));
}

}  // namespace
}  // namespace lumect::update
