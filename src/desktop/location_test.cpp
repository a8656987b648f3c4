/*
 * Checks where a conversation works by driving the backend through its own calls, with a scripted
 * model service and a temporary home. Tests that need a remembered place write gui-location.json
 * or store records before Make, because the App restores its location once and keeps it. Results
 * are read from the reported location, the recorded events, the stored record and the tool
 * environment. The sandbox settings are tested with a fake confinement, while the last test runs a
 * real shell and is skipped where bubblewrap cannot run. The path rules at the top need no App at
 * all.
 */
#include "desktop/location.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "desktop/location_test_fixture.h"
#include "platform/confinement.h"
#include "sandbox/sandbox.h"

namespace lumect::desktop::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testsupport::chat;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::RecordedRequest;
using testsupport::ScriptedResponse;

// Counts from one fixed instant, so the small argument alone sets the order: At(1) is older than
// At(2), and two calls of At(5) are equal.
base::Time At(int seconds) {
  return base::Time::InUTC(base::Time::TimePoint(std::chrono::seconds(1'800'000'000 + seconds)));
}

// The text of the last user message and whether the request answers a tool call.
struct Turn {
  std::string user;
  bool answersTool = false;
};
// Each message overwrites what the one before it set. The user text is therefore the last one, and
// answersTool speaks only of the final message: user, assistant, tool gives true, and a further
// user message makes it false again.
Turn TurnOf(const RecordedRequest& r) {
  Turn t;
  for (const auto& m : Body(r)["messages"]) {
    if (m.value("role", "") == "user") t.user = ContentText(m);
    t.answersTool = m.value("role", "") == "tool";
  }
  return t;
}

// The output the shell tool gave the model for the last tool call.
std::string LastToolOutput(const std::vector<RecordedRequest>& requests) {
  // Runs through all requests in order and keeps the latest tool message, so after several prompts
  // it is the newest shell output that remains. It is empty if no tool has run.
  std::string out;
  for (const auto& r : requests) {
    for (const auto& m : Body(r)["messages"]) {
      if (m.value("role", "") == "tool") out = ContentText(m);
    }
  }
  return out;
}

TEST(ExpandLocationTest, TakesAbsoluteAndHomePathsOnly) {
  testsupport::TempHome home;
  struct Case {
    std::string in;
    std::string want;  // empty: refused
  };
  // In the first case trimming leaves "/srv//data/./x/../y/"; cleaning then folds the double
  // slash, drops "." and "x/..", and cuts the last slash, which gives "/srv/data/y". The case with
  // "notes/.." shows that cleaning comes after the home folder is put in front.
  const Case cases[] = {
      {"  /srv//data/./x/../y/  ", "/srv/data/y"},
      {"/", "/"},
      {"~", home.Home()},
      {"~/", home.Home()},
      {" ~/notes/../work ", home.Home() + "/work"},
      {"~other/x", ""},
      {"work/x", ""},
      {"./x", ""},
      {"   ", ""},
  };
  for (const auto& c : cases) {
    auto got = expandLocation(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().Text(), "choose an absolute folder path") << c.in;
    } else {
      ASSERT_TRUE(got) << c.in << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
}

// --- where a new conversation works ----------------------------------------------------------

TEST_F(LocationTest, WithNothingStoredANewConversationWorksInASandbox) {
  // A conversation without a user message says nothing about where the user works.
  auto empty = session::New("openai", "m", home_.WorkDir());
  // Were this record counted, the result would be its folder and LastPath would name it. It is
  // skipped as empty, so the built-in default, a sandbox, remains.
  ASSERT_TRUE(session::Store::Default().SaveWithSuffix(empty, ""));
  auto app = Make();
  auto loc = app->GetSessionLocation();
  EXPECT_TRUE(loc.Sandbox);
  EXPECT_THAT(loc.Path, StartsWith(SandboxesDir() + "/"));
  EXPECT_EQ(loc.LastPath, "");
  EXPECT_EQ(app->GetWorkingDirectory(), loc.Path);
  // Made when the sandbox is first built.
  EXPECT_FALSE(fs::exists(loc.Path));
}

TEST_F(LocationTest, AnUnusableLocationFileLeavesTheChoiceToTheStoredConversations) {
  const std::string older = home_.Root() + "/older", newer = home_.Root() + "/newer";
  fs::create_directories(older);
  fs::create_directories(newer);
  // A relative path in the file is not a place.
  testsupport::TempHome::Write(LocationFile(), R"({"sandbox":false,"path":"work"})");
  // The sandbox at 3 is the newest conversation asked and decides the kind of place. The newest
  // folder, at 2, is in the office list and becomes LastPath, which shows that both lists are
  // read. The claw record at 4 would win on both counts if it were included.
  StoreRecord("aaaa0001", older, false, At(1));
  StoreRecord("aaaa0002", newer, false, At(2), session::kSuffixOffice);
  StoreRecord("aaaa0003", home_.Root() + "/box", true, At(3));
  // The claw mode's conversations are not asked.
  StoreRecord("aaaa0004", home_.Root() + "/claw", false, At(4), session::kSuffixClaw);

  auto app = Make();
  auto loc = app->GetSessionLocation();
  EXPECT_TRUE(loc.Sandbox);
  EXPECT_EQ(loc.LastPath, newer);
  auto startup = app->GetStartupItems();
  ASSERT_FALSE(startup.empty());
  EXPECT_THAT(startup[0].Text, HasSubstr("at directory Sandbox (created on first send)"));
}

TEST_F(LocationTest, OfTwoConversationsMadeAtOneInstantTheOneListedFirstDecides) {
  const std::string a = home_.Root() + "/a", b = home_.Root() + "/b";
  fs::create_directories(a);
  fs::create_directories(b);
  StoreRecord("bbbb0001", a, false, At(5));
  StoreRecord("bbbb0002", b, false, At(5));  // saved later, so listed first
  auto app = Make();
  auto loc = app->GetSessionLocation();
  EXPECT_FALSE(loc.Sandbox);
  // Both records carry the same time. The one listed first sets the maximum, and the second is not
  // greater, so it changes neither Path nor LastPath.
  EXPECT_EQ(loc.Path, b);
  EXPECT_EQ(loc.LastPath, b);
  EXPECT_EQ(app->GetWorkingDirectory(), b);
}

TEST_F(LocationTest, TheDefaultLocationPreferenceWinsOverTheRememberedOne) {
  // The file names a folder, so only the preference written next can turn the result into a
  // sandbox.
  UseFolder(home_.WorkDir());
  testsupport::TempHome::Write(home_.ConfigDir() + "/gui-settings.json",
                               R"({"defaultLocation":"sandbox"})");
  auto app = Make();
  auto loc = app->GetSessionLocation();
  EXPECT_TRUE(loc.Sandbox);
  EXPECT_THAT(loc.Path, StartsWith(SandboxesDir() + "/"));
}

// --- changing it -----------------------------------------------------------------------------

TEST_F(LocationTest, ChoosingAFolderChecksItAndChangesNothingWhenItIsTheCurrentOne) {
  UseFolder(home_.WorkDir());
  auto app = Make();
  testsupport::TempHome::Write(home_.Root() + "/file.txt", "x");
  struct Case {
    std::string path;
    std::string error;
  };
  // Each case stops at a different step of SetSessionLocation: expanding the path, the test for a
  // folder, and the stat call.
  const Case cases[] = {
      {"relative/folder", "choose an absolute folder path"},
      {home_.Root() + "/file.txt", "choose a folder, not a file"},
      {home_.Root() + "/missing", "stat " + home_.Root() + "/missing: no such file or directory"},
  };
  for (const auto& c : cases) {
    auto st = app->SetSessionLocation(false, c.path);
    ASSERT_FALSE(st) << c.path;
    EXPECT_EQ(st.error().Text(), c.error);
  }
  // The folder in use, written another way: no change, no event.
  ASSERT_TRUE(app->SetSessionLocation(false, " " + home_.WorkDir() + "/./ "));
  // Cleaned, the path equals the record's folder, so the call returns before it makes a record or
  // emits anything. Make cleared the recorder, so an empty list covers everything since then.
  EXPECT_TRUE(rec_->Events().empty());
  // The early return must end the transition too.
  EXPECT_FALSE(app->GetTurnState().Transitioning);
}

TEST_F(LocationTest, MovingASavedConversationOpensANewDraftAtThePlace) {
  UseFolder(home_.WorkDir());
  server_.On("POST", kChatPath, [](const RecordedRequest&) { return TextAnswer({"ok"}); });
  auto app = Make();
  // A finished prompt saves the conversation. Without it the move below would reuse the draft and
  // send no "session:loaded".
  ASSERT_TRUE(app->SendPrompt("first"));
  ASSERT_TRUE(rec_->WaitFor("agent:done"));
  const std::string saved = app->GetCurrentSession();
  ASSERT_FALSE(saved.empty());
  // Remembered once saved, compact.
  EXPECT_EQ(ReadText(LocationFile()), R"({"sandbox":false,"path":")" + home_.WorkDir() +
                                          R"(","lastPath":")" + home_.WorkDir() +
                                          R"(","remote":false})");

  const std::string other = home_.Root() + "/other";
  fs::create_directories(other);
  rec_->Clear();
  ASSERT_TRUE(app->SetSessionLocation(false, other));
  EXPECT_THAT(rec_->Names(true), ElementsAre("session:loaded", "location:changed"));
  EXPECT_EQ(rec_->Named("session:loaded")[0].value,
            (base::Json{{"id", ""}, {"items", base::Json::array()}}));
  // lastPath still names the old folder: choosing a place sets only the path, and LastPath follows
  // once a conversation is saved there.
  EXPECT_EQ(
      rec_->Named("location:changed")[0].value,
      (base::Json{
          {"sandbox", false}, {"path", other}, {"lastPath", home_.WorkDir()}, {"remote", false}}));
  EXPECT_EQ(app->GetCurrentSession(), "");
  EXPECT_EQ(app->GetWorkingDirectory(), other);
  // The saved conversation stays in the store.
  EXPECT_TRUE(session::Store::Default().LoadWithSuffix(saved, ""));

  // A draft moves in place: no new record.
  rec_->Clear();
  // The path plays no part for a sandbox, so an empty one is fine.
  ASSERT_TRUE(app->SetSessionLocation(true, ""));
  EXPECT_THAT(rec_->Names(true), ElementsAre("location:changed"));
  auto loc = app->GetSessionLocation();
  EXPECT_TRUE(loc.Sandbox);
  EXPECT_THAT(loc.Path, StartsWith(SandboxesDir() + "/"));
  EXPECT_EQ(loc.LastPath, home_.WorkDir());
}

TEST_F(LocationTest, AFolderThatWentAwayStopsThePrompt) {
  const std::string dir = home_.Root() + "/gone";
  fs::create_directories(dir);
  UseFolder(dir);
  auto app = Make();
  // Removed only after Make, so the place was good when restored and the check made before the
  // prompt is what finds it gone.
  fs::remove(dir);
  auto st = app->SendPrompt("hello");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "working folder unavailable: stat " + dir + ": no such file or directory");
  // Now the stat succeeds and the test for a folder refuses, hence the other message.
  testsupport::TempHome::Write(dir, "now a file");
  st = app->SendPrompt("hello");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "working location is not a folder");
  // The refused prompts leave an unsaved draft, which has no ID to report, and no turn running.
  EXPECT_EQ(app->GetCurrentSession(), "");
  EXPECT_FALSE(app->GetTurnState().Busy);
}

// --- building the sandbox --------------------------------------------------------------------

TEST_F(LocationTest, TheSandboxTakesTheConfiguredPathsAndEnvironment) {
  platform::ScopedConfinement fake(std::make_shared<platform::FakeConfinement>());
  server_.On("POST", kChatPath, [](const RecordedRequest&) { return TextAnswer({"ok"}); });
  const std::string shared = home_.Home() + "/shared";
  fs::create_directories(shared);
  auto app = Make([&](config::Config& cfg) {
    cfg.Sandbox.Directory = home_.Root() + "/boxes";
    // The blank entry is dropped. The other one must exist once it is expanded, which is why the
    // folder is made above.
    cfg.Sandbox.ReadOnlyPaths = {"  ", "~/shared"};
    // One value begins with "~/" and is expanded; "~x" is no home path and must come through as it
    // is.
    cfg.Sandbox.Environment = {{"TOOLS", "~/bin"}, {"PLAIN", "~x"}};
    cfg.Sandbox.MaxMemory = "1G";
  });
  ASSERT_TRUE(app->SendPrompt("hello"));
  ASSERT_TRUE(rec_->WaitFor("agent:done"));
  const std::string id = app->GetCurrentSession();
  const std::string root = home_.Root() + "/boxes/" + id;
  // The folder that was absent while the conversation was a draft exists once the sandbox is
  // built.
  EXPECT_TRUE(fs::is_directory(root));
  auto record = session::Store::Default().LoadWithSuffix(id, "");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Directory, root);
  ASSERT_TRUE(record->Sandbox);
  EXPECT_EQ(*record->Sandbox, (session::SandboxRef{.Root = root, .MaxMemory = "1G"}));
  auto loc = base::Parse(ReadText(LocationFile()));
  ASSERT_TRUE(loc);
  EXPECT_EQ((*loc)["sandbox"], true);
  EXPECT_EQ((*loc)["path"], root);

  // The tool environment the agent works with.
  auto box = AgentSandbox();
  ASSERT_TRUE(box);
  EXPECT_EQ(box->Root, root);
  EXPECT_EQ(box->Limits.MaxMemory, "1G");
  // A single entry is left of the two configured, in its expanded form.
  EXPECT_THAT(box->ReadOnlyPaths, ElementsAre(shared));
  EXPECT_EQ(box->Environment, (std::map<std::string, std::string>{
                                  {"PLAIN", "~x"}, {"TOOLS", home_.Home() + "/bin"}}));
}

TEST_F(LocationTest, AnUnusableSandboxSettingStopsThePrompt) {
  platform::ScopedConfinement fake(std::make_shared<platform::FakeConfinement>());
  struct Case {
    std::function<void(config::Config&)> tweak;
    std::string error;
  };
  const std::string missing = home_.Root() + "/nowhere";
  const Case cases[] = {
      {[&](config::Config& c) { c.Sandbox.ReadOnlyPaths = {missing}; },
       "sandbox read-only path unavailable: \"" + missing + "\""},
      {[&](config::Config& c) { c.Sandbox.ReadOnlyPaths = {"relative"}; },
       "choose an absolute folder path"},
      {[&](config::Config& c) {
         c.Sandbox.Environment = {{"1ST", "x"}};
       },
       "invalid sandbox environment variable \"1ST\""},
      {[&](config::Config& c) { c.Sandbox.MaxMemory = "lots"; }, "max memory: "},
  };
  for (const auto& c : cases) {
    // Make replaces app_, and TearDown shuts down only the last one, so the App of the previous
    // case has to be stopped here.
    if (app_) app_->Shutdown(base::Context::Background());
    auto app = Make(c.tweak);
    const std::string before = app->GetWorkingDirectory();
    auto st = app->SendPrompt("hello");
    ASSERT_FALSE(st) << c.error;
    // Only the beginning is compared, as the memory case gives just the start of its message.
    EXPECT_THAT(st.error().Text(), StartsWith(c.error));
    EXPECT_EQ(app->GetCurrentSession(), "");
    // A build that fails must leave the record's folder and the tool environment as they were.
    EXPECT_EQ(app->GetWorkingDirectory(), before);
    EXPECT_FALSE(AgentSandbox());
  }
  // Without the facility the sandbox cannot be made at all.
  auto off = std::make_shared<platform::FakeConfinement>();
  // This confinement takes the place of the first for the rest of the test, and the App made next
  // has no faulty setting, so the refusal can only come from the missing facility.
  off->SetAvailable(false);
  platform::ScopedConfinement none(off);
  if (app_) app_->Shutdown(base::Context::Background());
  auto app = Make();
  auto st = app->SendPrompt("hello");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "sandbox mode requires fake, which is unavailable");
}

// With real bubblewrap: a conversation that started in a folder and ran a shell there moves to a
// sandbox; its shell then works in the sandbox folder and cannot write outside it.
TEST_F(LocationTest, AShellInTheSandboxCannotWriteOutsideIt) {
  auto status = sandbox::CheckStatus();
  if (!status.Available) GTEST_SKIP() << "bubblewrap cannot run here: " << status.Message;
  UseFolder(home_.WorkDir());
  const std::string outside = home_.WorkDir() + "/escaped";
  // The scripted model chooses by the last message. A tool result gets the closing answer; without
  // that branch it would ask for the shell again after each result and the turn would not end.
  server_.On("POST", kChatPath, [outside](const RecordedRequest& r) {
    auto t = TurnOf(r);
    if (t.answersTool) return TextAnswer({"done"});
    if (t.user == "in the folder") {
      return ToolAnswer({{"shell", base::Json{{"command", "pwd"}}}});
    }
    // The commands are joined with ";" so that the echo still runs after the touch has failed.
    return ToolAnswer({{"shell", base::Json{{"command", "echo kept > inside.txt; touch " + outside +
                                                            "; echo \"[$TOOLS]\" $(pwd)"}}}});
  });
  auto app = Make([](config::Config& c) { c.Sandbox.Environment = {{"TOOLS", "~/bin"}}; });
  ASSERT_TRUE(app->SendPrompt("in the folder"));
  ASSERT_TRUE(rec_->WaitFor("agent:done"));
  EXPECT_THAT(LastToolOutput(server_.Requests()), HasSubstr(home_.WorkDir()));

  // The first conversation is saved, so this opens a new draft. The shell started in the folder
  // belongs to another place and must be closed before the next prompt uses one.
  ASSERT_TRUE(app->SetSessionLocation(true, ""));
  rec_->Clear();
  ASSERT_TRUE(app->SendPrompt("in the sandbox"));
  ASSERT_TRUE(rec_->WaitFor("agent:done"));
  const std::string root = app->GetSessionLocation().Path;
  EXPECT_THAT(root, StartsWith(SandboxesDir() + "/"));
  // Proves that the command did run, so the missing file outside is not just a sign that nothing
  // happened.
  EXPECT_EQ(ReadText(root + "/inside.txt"), "kept\n");
  EXPECT_FALSE(fs::exists(outside));
  // The output ends with the expanded variable and the shell's own folder, so one line checks both
  // the environment and the place.
  EXPECT_THAT(LastToolOutput(server_.Requests()), HasSubstr("[" + home_.Home() + "/bin] " + root));
}

}  // namespace
}  // namespace lumect::desktop::testing
