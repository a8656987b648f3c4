/*
 * Drives the update offer and the settings dialog by sending check results and key presses through
 * the model, then looks at the model, the drawn text and the files written under a temporary home.
 * Results are built by hand, so no release feed is contacted, and returned commands are called
 * directly to look at the messages they produce. The cases depend on where the cursor starts: a
 * fresh offer stands on "Later", and the key sequences are counted from there. Files persist
 * within one test, so cases that look for a new record delete the old one first.
 */
#include "tui/pickers/update_dialogs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "config/paths.h"
#include "tests/support/temp_home.h"
#include "tui/model/messages.h"
#include "tui/model/model.h"
#include "tui/pickers/update_dialogs.h"
#include "tui/screen/layout.h"
#include "tui/screen/test_keys.h"
#include "tui/view.h"

namespace lumect::tui {
namespace {

namespace fs = std::filesystem;
using testkeys::key;

// A release newer than the running 1.0.0. The tag carries a "v" and the current version does not,
// and the expected texts below keep that difference.
update::CheckResult offered() {
  update::CheckResult r;
  r.Available = true;
  r.CurrentVer = "1.0.0";
  r.LatestTag = "v1.1.0";
  r.Release.TagName = "v1.1.0";
  return r;
}

// The temporary home is declared before the model, so it is set up first and removed last.
struct UpdateDialogTest : ::testing::Test {
  testsupport::TempHome home;
  model m;

  UpdateDialogTest() {
    m.version = "1.0.0";
    m.width = 80;
    m.height = 24;
    m.viewport.SetWidth(80);
    m.viewport.SetHeight(20);
    m.composer.input.Focus();
  }
  // Delivers a finished check as a message. Without a result the pointer is null, which together
  // with no error means that nothing newer was found.
  ui::Cmd checked(bool manual, bool withResult = true,
                  std::optional<base::Error> err = std::nullopt) {
    auto r = withResult ? std::make_shared<const update::CheckResult>(offered()) : nullptr;
    return m.Update(terminalUpdateCheckedMsg{r, manual, std::move(err)});
  }
  // A start-up offer, as if no key had been pressed yet.
  void open() {
    // Keys sent earlier in a test may have set this flag, and a set flag holds back a start-up
    // offer.
    m.pickers.updateInteracted = false;
    (void)checked(false);
    // A failed ASSERT leaves only this helper; the calling test carries on.
    ASSERT_TRUE(m.pickers.updateDialog);
  }
  // A missing file and an empty one both read as "", so a test that expects "" accepts either.
  std::string stateFile() const {
    return base::ReadFile(config::StateDir() + "/update_check.json").value_or("");
  }
  std::string configFile() const { return base::ReadFile(config::ConfigFilePath()).value_or(""); }
};

// Each case sets one reason to hold the offer back on a model of its own, so no other reason can
// hide a broken one.
TEST_F(UpdateDialogTest, StartupOfferNeverInterruptsTheUser) {
  struct Case {
    const char* name;
    void (*set)(model&);
  } cases[] = {
      {"a key was pressed", [](model& x) { x.pickers.updateInteracted = true; }},
      {"early typing waits", [](model& x) { x.pendingInput = "hel"; }},
      {"the composer holds text", [](model& x) { x.composer.input.SetValue("draft"); }},
      {"a turn runs", [](model& x) { x.busy = true; }},
  };
  for (const auto& c : cases) {
    model fresh;
    fresh.version = "1.0.0";
    c.set(fresh);
    // Set as if a check were under way: the flag has to be cleared even when the offer is held
    // back, or the model would go on believing that a check runs.
    fresh.pickers.updateChecking = true;
    (void)fresh.takeTerminalUpdateCheck(std::make_shared<const update::CheckResult>(offered()),
                                        false, std::nullopt);
    EXPECT_FALSE(fresh.pickers.updateDialog) << c.name;
    EXPECT_FALSE(fresh.pickers.updateChecking) << c.name;
    EXPECT_TRUE(fresh.items.empty()) << c.name;
  }
  // Errors and empty results at start are never shown.
  (void)checked(false, false, base::Error("offline"));
  (void)checked(false, false);
  EXPECT_TRUE(m.items.empty());
  EXPECT_FALSE(m.pickers.updateDialog);

  open();
  // Index 2 is "Later", so pressing Enter without moving neither installs nor skips anything.
  EXPECT_EQ(m.pickers.updateChoice, 2);
  // The notice is filled in together with the dialog and names the command to run by hand.
  EXPECT_EQ(m.pickers.updateNotice,
            "Update available: 1.0.0 → v1.1.0. Run `lumect update` to install.");
  EXPECT_EQ(renderUpdateChoice(m.pickers, m.version),
            "\n  Update available: 1.0.0 → v1.1.0\n\n"
            "    Yes — download latest and restart\n"
            "    No — skip this version\n"
            "  › Later — remind me next launch\n"
            "    Never — disable automatic checks\n"
            "\n  ↑/↓ select · Enter confirm · Esc later\n");
}

// A manual check has to answer in the transcript when it opens no dialog: with the error, with "up
// to date" for a null result, or with a request to stop the running turn.
TEST_F(UpdateDialogTest, ManualCheckReportsInTheTranscript) {
  struct Case {
    bool result;
    std::optional<base::Error> err;
    bool busy;
    const char* want;
  } cases[] = {
      {false, base::Error("dial tcp: refused"), false, "Update check failed: dial tcp: refused"},
      {false, std::nullopt, false, "Already up to date."},
      {true, std::nullopt, true, "Stop the current turn before installing an update."},
  };
  for (const auto& c : cases) {
    // Emptied so that the count of one below covers this case's answer alone.
    m.items.clear();
    m.busy = c.busy;
    (void)checked(true, c.result, c.err);
    ASSERT_EQ(m.items.size(), 1u) << c.want;
    EXPECT_EQ(m.items[0].Text, c.want);
    EXPECT_EQ(m.items[0].Kind, itemSystem);
    EXPECT_TRUE(m.items[0].Done);
    EXPECT_TRUE(m.items[0].Transient);
    EXPECT_FALSE(m.pickers.updateDialog);
  }
  // Asked for, an offer opens even though the user has typed.
  m.busy = false;
  // The same flag that held back the start-up offer above must not hold back one that was asked
  // for.
  m.pickers.updateInteracted = true;
  (void)checked(true);
  EXPECT_TRUE(m.pickers.updateDialog);
}

// Starting from index 2, two steps up reach 0 and a third wraps to 3; down from 3 wraps to 0. Tab
// and right move like down, left like up, while "x" and space change nothing.
TEST_F(UpdateDialogTest, OfferKeysMoveAndWrap) {
  open();
  const std::pair<const char*, int> steps[] = {
      {"up", 1},   {"up", 0}, {"up", 3},    {"down", 0}, {"tab", 1},  {"right", 2},
      {"left", 1}, {"x", 1},  {"space", 1}, {"down", 2}, {"down", 3}, {"down", 0},
  };
  for (const auto& [k, want] : steps) {
    EXPECT_FALSE(m.Update(key(k))) << k;
    EXPECT_EQ(m.pickers.updateChoice, want) << k;
    // A key without a meaning here must leave the dialog open, and the next step needs it open.
    ASSERT_TRUE(m.pickers.updateDialog) << k;
  }
  // The last step wrapped to index 0, so the marker now stands on the first option.
  EXPECT_NE(
      renderUpdateChoice(m.pickers, m.version).find("\n  › Yes — download latest and restart\n"),
      std::string::npos);
}

// Esc and "l" both defer, "n" skips the version, and "up" then Enter reaches the same skip through
// the cursor: from index 2 to 1, then confirm.
TEST_F(UpdateDialogTest, AnswersAreRecorded) {
  struct Case {
    std::vector<const char*> keys;
    const char* stateHas;  // text of update_check.json, or "" for no file
  } cases[] = {
      {{"esc"}, R"("deferred_from":"1.0.0")"},
      {{"l"}, R"("deferred_release")"},
      {{"n"}, R"("ignored_tag":"v1.1.0")"},
      {{"up", "enter"}, R"("ignored_tag":"v1.1.0")"},
  };
  for (const auto& c : cases) {
    // Without this the text could be left from the case before. Removing a file that does not
    // exist is no error for fs::remove.
    fs::remove(config::StateDir() + "/update_check.json");
    open();
    ui::Cmd cmd;
    // Only the last key's command is kept, since that key gives the answer.
    for (const char* k : c.keys) cmd = m.Update(key(k));
    EXPECT_FALSE(cmd) << c.keys[0];
    EXPECT_FALSE(m.pickers.updateDialog) << c.keys[0];
    EXPECT_NE(stateFile().find(c.stateHas), std::string::npos) << stateFile();
  }

  // "Never" turns the checks off in the configuration.
  open();
  // One step down from "Later" is "Never", index 3. This answer is looked for in the configuration
  // file, not in the state file.
  for (const char* k : {"down", "enter"}) (void)m.Update(key(k));
  EXPECT_NE(configFile().find("enable_updates: false"), std::string::npos) << configFile();

  // ctrl+c quits and records nothing.
  fs::remove(config::StateDir() + "/update_check.json");
  open();
  ui::Cmd quit = m.Update(key("ctrl+c"));
  ASSERT_TRUE(quit);
  // Quitting needs both signs: a command that yields the quit message and the model's own flag.
  EXPECT_TRUE(quit().Is<ui::QuitMsg>());
  EXPECT_TRUE(m.quitting);
  EXPECT_EQ(stateFile(), "");
}

TEST_F(UpdateDialogTest, YesRunsTheUpdateAndQuitsOnlyOnSuccess) {
  open();
  ui::Cmd run = m.Update(key("y"));
  EXPECT_FALSE(m.pickers.updateDialog);
  ASSERT_TRUE(run);
  // Calling the command only yields a message that describes the process to run; the updater
  // itself is not started here.
  ui::Msg msg = run();
  const auto* exec = msg.As<ui::ExecMsg>();
  ASSERT_TRUE(exec);
  // The program is the running executable, resolved through /proc, so an update acts on the binary
  // in use and not on whatever the search path finds first. In this test that is the test binary.
  EXPECT_EQ(exec->command.argv,
            (std::vector<std::string>{fs::read_symlink("/proc/self/exe").string(), "update"}));
  EXPECT_FALSE(stateFile().empty());  // recorded before the update starts

  (void)m.Update(exec->done(base::Fail(base::Error("exit status 1"))));
  // A failed update leaves the program running, with the error as the last transcript item.
  EXPECT_FALSE(m.quitting);
  ASSERT_FALSE(m.items.empty());
  EXPECT_EQ(m.items.back().Text, "exit status 1");
  EXPECT_EQ(m.items.back().Kind, itemError);

  // The same callback is called again with success, and only now does the model quit.
  ui::Cmd quit = m.Update(exec->done(base::Ok()));
  ASSERT_TRUE(quit);
  EXPECT_TRUE(m.quitting);
}

TEST_F(UpdateDialogTest, AnAnswerThatCannotBeSavedInstallsNothing) {
  fs::create_directories(home.Root() + "/state");
  // A plain file stands where the state folder belongs, so nothing can be written beneath it.
  // Unlike removed permissions, this also fails for root.
  ASSERT_TRUE(base::WriteFile(config::StateDir(), "not a folder"));
  open();
  // No command comes back, so an answer that was not recorded starts no installer, yet the dialog
  // still closes.
  EXPECT_FALSE(m.Update(key("y")));
  EXPECT_FALSE(m.pickers.updateDialog);
  ASSERT_EQ(m.items.size(), 1u);
  EXPECT_EQ(m.items[0].Kind, itemError);
  // Searching backwards from position 0 tests for a prefix; the rest of the text is the system's
  // error and is not fixed.
  EXPECT_EQ(m.items[0].Text.rfind("Could not save update preference: ", 0), 0u) << m.items[0].Text;
}

TEST_F(UpdateDialogTest, StartupPlanOffersCachedAndRefreshedResults) {
  // A cached result opens at once.
  update::StartupPlan cached;
  // The plan is sent with async on, which shows that the flag does not delay a result that is
  // already cached.
  cached.Result = offered();
  EXPECT_FALSE(
      m.Update(terminalUpdatePlanMsg{std::make_shared<update::StartupPlan>(cached), true}));
  EXPECT_TRUE(m.pickers.updateDialog);

  // A refresh runs in the background; its result is offered now only when not async.
  for (const bool async : {true, false}) {
    model fresh;
    fresh.version = "1.0.0";
    update::StartupPlan plan;
    // Stands in for the network: the refresh finds the newer release at once.
    plan.Refresh = [](const base::Context&) -> base::Result<std::optional<update::CheckResult>> {
      return offered();
    };
    ui::Cmd cmd =
        handleTerminalUpdatePlan(fresh, std::make_shared<update::StartupPlan>(plan), async);
    // The flag is up before the command has run, so a check in flight is already known.
    EXPECT_TRUE(fresh.pickers.updateChecking);
    ASSERT_TRUE(cmd);
    ui::Msg batch = cmd();
    ASSERT_TRUE(batch.Is<ui::BatchMsg>());
    // The batch is run by hand, one command after the other. Messages other than the finished
    // check are passed over.
    for (const auto& c : batch.As<ui::BatchMsg>()->cmds) {
      ui::Msg got = c();
      if (const auto* done = got.As<terminalUpdateCheckedMsg>()) {
        EXPECT_FALSE(done->manual);
        // In async mode the message still arrives, but with a null result: it ends the check
        // without opening an offer in this session.
        EXPECT_EQ(done->result != nullptr, !async);
        (void)fresh.takeTerminalUpdateCheck(done->result, done->manual, done->err);
      }
    }
    EXPECT_FALSE(fresh.pickers.updateChecking);
    EXPECT_EQ(fresh.pickers.updateDialog != nullptr, !async) << async;
  }
}

TEST_F(UpdateDialogTest, SettingsDialogTogglesAndSaves) {
  testsupport::TempHome::Write(config::ConfigFilePath(), "# mine\nenable_updates: false\n");
  (void)m.openUpdateSettings();
  ASSERT_TRUE(m.pickers.updateSettings);
  EXPECT_FALSE(m.pickers.updateSettings->enabled);
  // The file does not mention this setting, so it shows its default, which is on.
  EXPECT_TRUE(m.pickers.updateSettings->async);
  EXPECT_EQ(renderUpdateSettings(m.pickers.updateSettings.get()),
            "\n  Update settings\n\n"
            "  › [ ] Automatically check for updates when starting\n"
            "    [x] Always check for updates asynchronously\n"
            "\n  Checks are spaced 12–48 hours apart.\n"
            "  Async results are suggested next launch; otherwise this session.\n"
            "  Startup and input stay responsive in both modes.\n\n"
            "  ↑/↓ select · Space toggle · Enter save · Esc cancel\n\n  ");
  // The settings screen wins over an offer.
  m.pickers.updateDialog = std::make_shared<updateInfo>(updateInfo{offered()});
  EXPECT_EQ(tui::View(m).content, renderUpdateSettings(m.pickers.updateSettings.get()));
  // Taken away again so that the keys below meet the settings dialog alone.
  m.pickers.updateDialog.reset();

  // Space turns the first setting on, down and space turn the second off, up returns to 0, tab
  // goes to 1, and "x" does nothing. That leaves the cursor on 1.
  for (const char* k : {"space", "down", "space", "up", "tab", "x"}) (void)m.Update(key(k));
  ASSERT_TRUE(m.pickers.updateSettings);
  EXPECT_TRUE(m.pickers.updateSettings->enabled);
  EXPECT_FALSE(m.pickers.updateSettings->async);
  EXPECT_EQ(m.pickers.updateSettings->selected, 1);
  EXPECT_FALSE(m.Update(key("enter")));
  EXPECT_FALSE(m.pickers.updateSettings);
  const std::string saved = configFile();
  // Saving keeps what the user wrote in the file and changes the settings around it.
  EXPECT_NE(saved.find("# mine"), std::string::npos) << saved;
  EXPECT_NE(saved.find("enable_updates: true"), std::string::npos) << saved;
  EXPECT_NE(saved.find("async_updates: false"), std::string::npos) << saved;

  // esc and ctrl+c close without saving, and ctrl+c does not quit.
  for (const char* k : {"esc", "ctrl+c"}) {
    (void)m.openUpdateSettings();
    (void)m.Update(key("space"));
    EXPECT_FALSE(m.Update(key(k))) << k;
    EXPECT_FALSE(m.pickers.updateSettings) << k;
    EXPECT_FALSE(m.quitting) << k;
    // The space pressed before closing changed only the dialog's own copy, so the file is still as
    // saved.
    EXPECT_EQ(configFile(), saved) << k;
  }
}

TEST_F(UpdateDialogTest, SettingsSaveFailureStaysOpen) {
  fs::create_directories(home.Root() + "/config");
  ASSERT_TRUE(base::WriteFile(config::ConfigDir(), "not a folder"));
  (void)m.openUpdateSettings();
  ASSERT_TRUE(m.pickers.updateSettings);
  // Cleared so that an error seen after Enter can only come from the save.
  m.pickers.updateSettings->err.clear();
  (void)m.Update(key("enter"));
  // The dialog stays open when saving fails, so the choice is not lost and the reason can be shown
  // under it.
  ASSERT_TRUE(m.pickers.updateSettings);
  EXPECT_FALSE(m.pickers.updateSettings->err.empty());
  EXPECT_TRUE(renderUpdateSettings(m.pickers.updateSettings.get())
                  .ends_with("\n\n  " + m.pickers.updateSettings->err));
}

}  // namespace
}  // namespace lumect::tui
