/*
 * Checks how desktop settings are validated, written, read back and applied to conversations. The
 * tests save through one App or write the settings file by hand, then look at the file, at the
 * recorded events or at a newly built App. Building a new one matters because an App reads the
 * file once and picks its provider and model from it at the start. Order matters as well: a file
 * has to be in place before the App that should see it is made.
 */
#include "desktop/settings.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/agent_session.h"
#include "desktop/app.h"
#include "desktop/conversation_test_fixture.h"
#include "provider/endpoints.h"

namespace lumect::desktop {
namespace {

namespace fs = std::filesystem;
using testing::ConversationTest;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A missing file gives an empty string, since the stream then fails to open and yields no
// characters.
std::string settingsFileText() {
  std::ifstream in(SettingsPath(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The names in a folder that a writer left behind.
std::vector<std::string> leftoverTemps(const std::string& dir) {
  std::vector<std::string> out;
  // With an error code, a folder that cannot be opened gives an empty list instead of an
  // exception.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".settings-")) out.push_back(name);
  }
  return out;
}

// A record that SaveSettings accepts as it stands. A default-constructed one would be refused for
// its empty provider, so the tests start from here and change what they are about.
DesktopSettings validSettings() {
  DesktopSettings s;
  s.DefaultProvider = "latest";
  s.DefaultLocation = "latest";
  return s;
}

using SettingsTest = ConversationTest;

TEST_F(SettingsTest, SavingChecksEachSettingInTurnAndWritesNothingOnFailure) {
  auto app = Make();
  const std::string file = home_.Root() + "/plain-file";
  testsupport::TempHome::Write(file, "x");
  struct Case {
    const char* what;
    std::function<void(DesktopSettings&)> edit;
    const char* error;
  };
  // The cases with two bad values pin the order of the checks: a list limit of 31 together with
  // 10001 thinking turns has to report the list limit. A 0 is missing here because it counts as
  // unset and is accepted.
  const Case cases[] = {
      {"position", [](auto& s) { s.TerminalPosition = "left"; },
       "terminal position must be bottom or right"},
      {"list limit before thinking turns",
       [](auto& s) {
         s.SidebarListLimit = 31;
         s.ThinkingTurns = 10001;
       },
       "sidebar list limit must be between 1 and 30"},
      {"negative list limit", [](auto& s) { s.SidebarListLimit = -1; },
       "sidebar list limit must be between 1 and 30"},
      {"too many thinking turns", [](auto& s) { s.ThinkingTurns = 10001; },
       "thinking turns must be between 0 and 10000"},
      {"thinking turns before provider",
       [](auto& s) {
         s.ThinkingTurns = -1;
         s.DefaultProvider = "nope";
       },
       "thinking turns must be between 0 and 10000"},
      {"unknown provider", [](auto& s) { s.DefaultProvider = "nope"; }, "provider unavailable"},
      {"empty provider", [](auto& s) { s.DefaultProvider = ""; }, "provider unavailable"},
      {"provider before location",
       [](auto& s) {
         s.DefaultProvider = "";
         s.DefaultLocation = "relative";
       },
       "provider unavailable"},
      {"relative location", [](auto& s) { s.DefaultLocation = "some/dir"; },
       "choose an absolute folder path"},
      {"empty location", [](auto& s) { s.DefaultLocation = "  "; },
       "choose an absolute folder path"},
      {"missing folder", [](auto& s) { s.DefaultLocation = "/no/such/folder/here"; },
       "location must be an existing folder"},
      {"a file", [&](auto& s) { s.DefaultLocation = file; }, "location must be an existing folder"},
  };
  // One App goes through all the cases, so an edit that slipped through would still show in the
  // checks after the loop.
  for (const auto& c : cases) {
    DesktopSettings s = validSettings();
    c.edit(s);
    auto st = app->SaveSettings(s);
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().Text(), c.error) << c.what;
  }
  // A refusal must leave no trace in three places: no file, the defaults still in memory, and the
  // transition ended although most cases fail after it began.
  EXPECT_FALSE(fs::exists(SettingsPath()));
  EXPECT_EQ(app->KeptSettings(), DefaultDesktopSettings());
  EXPECT_FALSE(app->GetTurnState().Transitioning);
}

TEST_F(SettingsTest, SavedSettingsAreNormalisedAndStoredForTheOwnerOnly) {
  // The folder has to exist, as SaveSettings refuses a location that is not a directory.
  fs::create_directories(home_.Home() + "/proj");
  auto app = Make([](config::Config& cfg) { cfg.Style = "compact"; });
  DesktopSettings s;
  s.Style = "as sent";
  s.NotifyFinished = false;
  s.DefaultProvider = "openai";
  s.DefaultModel = "m2";
  // Tests the clean-up of a path: the outer blanks and the last slash go, "~" becomes the home
  // folder and ".." is resolved, leaving the home folder plus "/proj".
  s.DefaultLocation = " ~/proj/../proj/ ";
  // The highest count accepted; 10001 is refused in the test above.
  s.ThinkingTurns = 10000;
  // Both values have to vanish. Nothing has been remembered yet, so the file shows two empty
  // strings in their place.
  s.LatestProvider = "not the page's";
  s.LatestModel = "to set";
  ASSERT_TRUE(app->SaveSettings(s));

  // Compared byte for byte, so the order of keys, the indent and the missing line feed at the end
  // count too. The empty position became "bottom" and the list limit of 0 became 6, while
  // notifyAttention, being unset, and journeyOtherService, being off, are absent.
  EXPECT_EQ(settingsFileText(),
            "{\n"
            "  \"style\": \"as sent\",\n"
            "  \"terminalPosition\": \"bottom\",\n"
            "  \"terminalScreenReader\": false,\n"
            "  \"sidebarListLimit\": 6,\n"
            "  \"notifyFinished\": false,\n"
            "  \"defaultProvider\": \"openai\",\n"
            "  \"defaultModel\": \"m2\",\n"
            "  \"defaultLocation\": \"" +
                home_.Home() +
                "/proj\",\n"
                "  \"thinkingTurns\": 10000,\n"
                "  \"latestProvider\": \"\",\n"
                "  \"latestModel\": \"\"\n"
                "}");
  // The mask leaves the nine permission bits, which must come to 0600: read and write for the
  // owner, nothing for others.
  EXPECT_EQ(fs::status(SettingsPath()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_THAT(leftoverTemps(home_.ConfigDir()), IsEmpty());
  // Reads show the configuration's style, never the stored one.
  EXPECT_EQ(app->GetSettings().Style, "compact");
  EXPECT_EQ(app->KeptSettings().Style, "as sent");
}

TEST_F(SettingsTest, AStoredFileIsTakenWholeOrNotAtAll) {
  struct Case {
    const char* stored;
    DesktopSettings want;
  };
  // Its provider is empty, not "latest": a stored record replaces the defaults whole, so keys
  // missing from the file do not fall back to them.
  DesktopSettings partial;
  partial.TerminalPosition = "right";
  const Case cases[] = {
      // A negative thinking-turn count voids the whole file.
      {R"({"terminalPosition": "right", "thinkingTurns": -1})", DefaultDesktopSettings()},
      {"not json", DefaultDesktopSettings()},
      {"[1, 2]", DefaultDesktopSettings()},
      {R"({"sidebarListLimit": "many"})", DefaultDesktopSettings()},
      // Absent keys read as empty: no default provider, so no default model either.
      {R"({"terminalPosition": "right"})", partial},
  };
  for (const auto& c : cases) {
    testsupport::TempHome::Write(SettingsPath(), c.stored);
    // Built anew for each case and after the file was written, because an App reads it once.
    auto app = Make();
    EXPECT_EQ(app->KeptSettings(), c.want) << c.stored;
    // The configured model stays in use throughout, since neither an empty provider name nor
    // "latest" with nothing remembered leads to a known provider.
    EXPECT_EQ(app->GetProviderInfo().at("model"), "m") << c.stored;
  }
}

TEST_F(SettingsTest, NewConversationsTakeTheDefaultOrTheLatestProviderAndModel) {
  Script({testsupport::chat::TextAnswer({"ok"})});
  auto withProviders = [](config::Config& cfg) {
    // Both entries start as copies of the configured provider, so a prompt through "other" still
    // reaches the script. The OpenRouter entry gets another address and is merely inspected; no
    // prompt goes through it.
    provider::Config other = cfg.Provider;
    other.DisplayName = "other";
    other.ModelID = "x";
    cfg.SavedProviders["other"] = other;
    provider::Config router = cfg.Provider;
    router.BaseURL = std::string(provider::endpoints::kOpenRouter);
    router.ModelID = "free-one";
    cfg.SavedProviders["openrouter"] = router;
  };
  auto first = Make(withProviders);
  DesktopSettings s = validSettings();
  s.DefaultProvider = "other";
  s.DefaultModel = "y";
  ASSERT_TRUE(first->SaveSettings(s));

  // Made after the save, so it starts from the file that the first App wrote: provider "other",
  // and "y" in place of that entry's own model "x".
  auto second = Make(withProviders);
  EXPECT_EQ(second->GetProviderInfo(),
            (std::map<std::string, std::string>{{"provider", "other"}, {"model", "y"}}));
  // The first prompt of a new conversation remembers what it used.
  ASSERT_TRUE(second->SendPrompt("hi"));
  // The remembered values are read after the turn has ended, when the prompt has surely been dealt
  // with.
  ASSERT_TRUE(rec_->WaitFor("agent:done"));
  EXPECT_EQ(second->KeptSettings().LatestProvider, "other");
  EXPECT_EQ(second->KeptSettings().LatestModel, "y");
  EXPECT_THAT(settingsFileText(), HasSubstr("\"latestProvider\": \"other\""));

  // "latest" follows what was remembered, whatever the configuration's provider is.
  s.DefaultProvider = "latest";
  // Saved through the second App, whose record holds the remembered pair. The two fields are empty
  // in s, and SaveSettings fills them from that record, which is what the next App follows.
  ASSERT_TRUE(second->SaveSettings(s));
  EXPECT_EQ(Make(withProviders)->GetProviderInfo().at("model"), "y");

  // The free models of an OpenRouter provider carry a price cap of zero.
  s.DefaultProvider = "openrouter(free)";
  // Empty on purpose: the model then comes from the saved entry, "free-one".
  s.DefaultModel = "";
  ASSERT_TRUE(second->SaveSettings(s));
  auto free = Make(withProviders)->CopyLocalSetup().ProviderConfig;
  EXPECT_EQ(free.DisplayName, "openrouter(free)");
  EXPECT_EQ(free.ModelID, "free-one");
  EXPECT_EQ(free.ExtraBody.at("provider"),
            (base::Json{{"max_price", {{"prompt", 0}, {"completion", 0}}}}));

  // A provider that is gone from the configuration leaves the configured one.
  testsupport::TempHome::Write(SettingsPath(), R"({"defaultProvider": "other"})");
  // Made without the extra providers, so the lookup of "other" finds nothing.
  EXPECT_EQ(Make()->GetProviderInfo(),
            (std::map<std::string, std::string>{{"provider", "openai"}, {"model", "m"}}));
}

TEST_F(SettingsTest, ANewDefaultLocationMovesTheDraft) {
  const std::string elsewhere = home_.Root() + "/elsewhere";
  fs::create_directories(elsewhere);
  auto app = Make();
  // Drops the events of the start, so that the one counted below comes from the save.
  rec_->Clear();
  DesktopSettings s = validSettings();
  s.DefaultLocation = elsewhere;
  ASSERT_TRUE(app->SaveSettings(s));
  auto moved = rec_->Named("location:changed");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].value["path"], elsewhere);
  EXPECT_EQ(moved[0].value["sandbox"], false);
  EXPECT_EQ(moved[0].value["remote"], false);
  EXPECT_EQ(app->GetWorkingDirectory(), elsewhere);
  // The first message is the system message; it must name the new folder, or the model would go on
  // working with the old one.
  auto messages = app->AgentSessionHandle()->Messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_THAT(messages[0].Content, HasSubstr(std::string(kWorkingDirLine) + elsewhere));

  // The same location again moves nothing.
  rec_->Clear();
  // The stored default already equals this path, so the save succeeds without touching the draft.
  ASSERT_TRUE(app->SaveSettings(s));
  EXPECT_THAT(rec_->Named("location:changed"), IsEmpty());
}

}  // namespace
}  // namespace lumect::desktop
