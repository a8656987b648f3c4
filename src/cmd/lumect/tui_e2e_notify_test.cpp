// End-to-end runs of the notifier, the pull-request footer and the update dialogs: notifications
// captured through LUMECT_VERIFY_NOTIFICATIONS, a fake gh first on PATH, and a release feed of
// the test's own over HTTPS that `lumect update` installs from.
#include <sys/stat.h>

#include "base/process.h"
#include "base/quote.h"
#include "base/timefmt.h"
#include "cmd/lumect/startup.h"
#include "cmd/lumect/tui_e2e_test_fixture.h"
#include "update/feed_test_util.h"
#include "update/startup.h"

namespace lumect {
namespace {

using namespace tui_e2e;

bool RunIn(const std::string& dir, std::vector<std::string> argv) {
  base::Command cmd;
  cmd.argv = std::move(argv);
  cmd.dir = dir;
  auto out = base::Output(base::Context::Background(), cmd);
  return out && out->Check();
}

// The records of the capture file: (kind, title, body).
std::vector<std::tuple<std::string, std::string, std::string>> CapturedRecords(
    const std::string& path) {
  std::vector<std::tuple<std::string, std::string, std::string>> out;
  // A missing file reads as empty text and gives no records, so a test can poll before the program
  // has written anything.
  std::istringstream lines(base::ReadFile(path).value_or(""));
  for (std::string line; std::getline(lines, line);) {
    auto rec = base::Parse(line);
    // A line that does not parse is passed over, which lets a poll meet a half-written last line;
    // a parsed one must hold all three fields as strings, or get throws.
    if (!rec) continue;
    out.emplace_back((*rec)["Kind"].get<std::string>(), (*rec)["Title"].get<std::string>(),
                     (*rec)["Body"].get<std::string>());
  }
  return out;
}

TEST_F(TuiRun, TurnEndAppendsTerminalRecordsAndOneDesktopRecord) {
  const std::string capture = home_.Root() + "/notifications.jsonl";
  extraEnv_ = {{"LUMECT_VERIFY_NOTIFICATIONS", capture}};
  ScriptChat({testsupport::chat::TextAnswer({"All finished here."})});
  Start({"--notify", "always"});
  ASSERT_TRUE(Await({"ready. Serving m"}).ok) << Diag(pane_->Capture());
  Submit("do the thing");
  auto screen = Await({"All finished here."});
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  // The answer can be on the screen before the turn's notifications are in the file, so the test
  // waits for the desktop record before it quits.
  ASSERT_TRUE(PollUntil([&] {
    for (const auto& [kind, title, body] : CapturedRecords(capture)) {
      if (kind == "desktop") return true;
    }
    return false;
  }));
  Quit();

  std::vector<std::string> terminal;
  int desktop = 0;
  // Read afresh after the program has quit, so that a late second desktop record would be counted
  // too.
  for (const auto& [kind, title, body] : CapturedRecords(capture)) {
    if (kind == "desktop") {
      ++desktop;
      EXPECT_EQ(title, "lumect: Turn complete");
      EXPECT_THAT(body, HasSubstr("work"));  // the summary, ending with the folder's name
    } else {
      EXPECT_EQ(kind, "terminal");
      EXPECT_EQ(title, "");
      terminal.push_back(body);
    }
  }
  EXPECT_EQ(desktop, 1);
  // The submit resets the title; the turn end sets it, with OSC 99, OSC 9 and the bell.
  auto has = [&](const std::string& want) {
    // Compares whole records: the bell "\a" must be a record of its own, although the title and
    // OSC sequences also end in that character.
    return std::find(terminal.begin(), terminal.end(), want) != terminal.end();
  };
  EXPECT_TRUE(has("\x1b]2;lumect\a"));
  EXPECT_TRUE(has("\x1b]2;\u26A1 lumect: waiting for input\a"));
  EXPECT_TRUE(
      has("\x1b]99;i=lumect;d=0;p=title;a=focus;lumect\a"
          "\x1b]99;i=lumect;d=1;p=body;waiting for input\a"));
  EXPECT_TRUE(has("\a"));
  // The summary in the middle varies, so only the fixed start and the folder name before the
  // closing bell are compared.
  const bool osc9 = std::any_of(terminal.begin(), terminal.end(), [](const std::string& t) {
    return t.starts_with("\x1b]9;Turn complete \u2014 ") && t.ends_with("work\a");
  });
  EXPECT_TRUE(osc9);
  // Title reset, title set, the OSC 99 pair as one record, OSC 9 and the bell make five; with each
  // found above, the count rules out extras and repeats.
  EXPECT_EQ(terminal.size(), 5u);
  for (const auto& t : terminal)
    std::fprintf(stderr, "captured terminal record: %s\n", base::Quote(t).c_str());
}

TEST_F(TuiRun, PullRequestNumberShowsInTheFooter) {
  const std::string work = home_.WorkDir();
  ASSERT_TRUE(RunIn(work, {"git", "init", "-q"}));
  // The identity is passed on the command line so the commit does not depend on the machine's git
  // settings; --allow-empty makes a commit without files.
  ASSERT_TRUE(RunIn(work, {"git", "-c", "user.name=t", "-c", "user.email=t@example.com", "commit",
                           "-q", "--allow-empty", "-m", "init"}));
  ASSERT_TRUE(RunIn(work, {"git", "checkout", "-q", "-b", "topic"}));
  const std::string bin = home_.Root() + "/bin";
  fs::create_directories(bin);
  // The script writes its arguments to gh.args, one per line, and prints a fixed open pull
  // request, whose number 4217 must appear in the footer as "PR #4217".
  ASSERT_TRUE(base::WriteFile(
      bin + "/gh",
      "#!/bin/sh\n"
      "printf '%s\\n' \"$@\" > \"" +
          home_.Root() +
          "/gh.args\"\n"
          "echo '{\"number\":4217,\"url\":\"https://example.com/pr/4217\",\"state\":\"OPEN\","
          "\"statusCheckRollup\":[{\"status\":\"COMPLETED\",\"conclusion\":\"SUCCESS\"}]}'\n"));
  ::chmod((bin + "/gh").c_str(), 0755);
  const char* path = std::getenv("PATH");
  // The script's folder comes first so that it is found before an installed gh; the rest of PATH
  // stays for other programs. getenv returns null when PATH is unset, hence the fallback.
  extraEnv_ = {{"PATH", bin + ":" + (path ? path : "/usr/bin:/bin")}};
  Start({});
  auto screen = Await({"PR #4217"});
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  std::fprintf(stderr, "footer screen:\n%s\n", screen.text.c_str());
  // Comparing the whole file fixes the order of the arguments and shows that the checked-out
  // branch, topic, was asked about.
  EXPECT_EQ(base::ReadFile(home_.Root() + "/gh.args").value_or(""),
            "pr\nview\ntopic\n--json\nnumber,url,state,statusCheckRollup\n");
  Quit();
}

// A copy of the program that `lumect update` may replace, a feed offering v1.0.0, and a cached
// offer in the state folder.
class TuiUpdateRun : public TuiRun {
 protected:
  void SetUp() override {
    TuiRun::SetUp();
    if (IsSkipped()) return;
    const std::string bin = home_.Root() + "/bin";
    fs::create_directories(bin);
    exe_ = bin + "/lumect";
    std::error_code ec;
    // A hard link avoids copying the binary but cannot cross file systems; ec takes that failure
    // and the copy steps in. The copy has no error code, so its own failure throws.
    fs::create_hard_link(LUMECT_BINARY, exe_, ec);
    if (ec) fs::copy_file(LUMECT_BINARY, exe_);
    binary_ = exe_;

    // The release archive holds the new program: a script that says what it is.
    const std::string stage = home_.Root() + "/stage";
    fs::create_directories(stage);
    ASSERT_TRUE(base::WriteFile(stage + "/lumect", "#!/bin/sh\necho replaced\n"));
    ::chmod((stage + "/lumect").c_str(), 0755);
    const std::string tgz = home_.Root() + "/release.tar.gz";
    ASSERT_TRUE(RunIn(stage, {"tar", "-czf", tgz, "lumect"}));
    // Built from the update code's own platform constants, so the archive name fits whichever
    // system the test is built for.
    const std::string name = fmt::format("lumect-1.0.0-{}-{}.tar.gz", update::kOS, update::kArch);
    // The archive is served first because the feed entry is made from the record that Serve
    // returns.
    const std::string rec = site_.Serve("v1.0.0", name, *base::ReadFile(tgz));
    site_.SetFeed("[" + update::FeedEntry("v1.0.0", "2026-03-01T00:00:00Z", rec) + "]");
    // Points the program at the test's own HTTPS site and names the CA file to go with it.
    extraEnv_ = {{std::string(update::kReleaseHostEnv), site_.Host()},
                 {std::string(update::kReleaseCaBundleEnv), site_.CaFile()}};

    // Checked a moment ago, so the start offers the cached release and checks nothing.
    update::StartupCache cache;
    cache.Current = std::string(cli::kVersion);
    cache.CheckedAt = base::Time::Now();
    // Twenty hours ahead, so no check falls due during the test: checked at 10:00, the next would
    // be at 06:00 the day after.
    cache.NextCheck = base::Time::InUTC(cache.CheckedAt.Point() + std::chrono::hours(20));
    cache.Release = update::Release{.TagName = "v1.0.0"};
    fs::create_directories(StateDir());
    ASSERT_TRUE(base::WriteFile(StateDir() + "/" + update::StartupCacheName(false),
                                base::Marshal(base::ToJson(cache))));
  }
  std::string exe_;
  update::FeedSite site_;
};

TEST_F(TuiUpdateRun, OfferAtStartLaterThenYesInstallsAndQuits) {
  const std::string offer =
      std::string("Update available: ") + std::string(cli::kVersion) + " \u2192 v1.0.0";
  Start({});
  // The marker has to stand on "Later", so the preselected answer is the one that installs
  // nothing.
  auto screen = Await({offer, "\u203A Later \u2014 remind me next launch"});
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  std::fprintf(stderr, "offer screen:\n%s\n", screen.text.c_str());
  ASSERT_TRUE(pane_->SendText("l"));
  screen = Await({"ready. Serving m"});
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  // The deferral is stored with the running version, yet the second start below must still make
  // the offer.
  EXPECT_THAT(base::ReadFile(StateDir() + "/update_check.json").value_or(""),
              HasSubstr("\"deferred_from\":\"" + std::string(cli::kVersion) + "\""));
  Quit();

  // "Later" offers it again at the next start; "y" hands the terminal to the update.
  Start({});
  screen = Await({offer});
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  ASSERT_TRUE(pane_->SendText("y"));
  // The program ends by itself after the update, so the test waits for that instead of calling
  // Quit.
  ASSERT_TRUE(WaitForEnd()) << Diag(pane_->Capture());
  EXPECT_EQ(OutFile("status"), "0\n") << Diag(pane_->Capture());
  // An exact match with the script packed in SetUp proves that the file at this path was replaced
  // by the one from the archive.
  EXPECT_EQ(base::ReadFile(exe_).value_or(""), "#!/bin/sh\necho replaced\n")
      << Diag(pane_->Capture());
  std::fprintf(stderr, "after the update:\n%s\n", pane_->Capture().c_str());
}

TEST_F(TuiRun, SettingsDialogTogglesAndSavesBothKeys) {
  Start({});
  ASSERT_TRUE(Await({"ready. Serving m"}).ok) << Diag(pane_->Capture());
  Submit("/settings");
  auto screen = Await({"Update settings", "\u203A [x] Automatically check for updates",
                       "[x] Always check for updates asynchronously"});
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  // Space flips the marked row and Down moves to the second, so both boxes go from [x] to [ ].
  ASSERT_TRUE(pane_->SendKeys({"Space", "Down", "Space"}));
  screen = Await({"[ ] Automatically check", "\u203A [ ] Always check"});
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  std::fprintf(stderr, "settings screen:\n%s\n", screen.text.c_str());
  ASSERT_TRUE(pane_->SendKeys({"Enter"}));
  ASSERT_TRUE(Await({"ready. Serving m"}).ok) << Diag(pane_->Capture());
  const std::string cfg = base::ReadFile(home_.Root() + "/config/lumect/config.yaml").value_or("");
  // Both keys must be written out as false, as the boxes were ticked without the test having set
  // either.
  EXPECT_THAT(cfg, HasSubstr("enable_updates: false"));
  EXPECT_THAT(cfg, HasSubstr("async_updates: false"));
  Quit();
}

}  // namespace
}  // namespace lumect
