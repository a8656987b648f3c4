// End-to-end runs of what a new user meets first in the full-screen mode: slash commands and
// "/help", "/clear" on a saved conversation, and the notice about ignored project settings.
#include "cmd/lumect/tui_e2e_test_fixture.h"

namespace lumect {
namespace {

using namespace tui_e2e;

class FirstStepsRun : public TuiRun {
 protected:
  // The saved sessions' texts by id.
  std::map<std::string, std::string> StoredSessions() const {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(StateDir() + "/sessions", ec)) {
      if (e.path().extension() != ".json") continue;
      out[e.path().stem().string()] = base::ReadFile(e.path().string()).value_or("");
    }
    return out;
  }
};

// One Enter runs a command typed out in full, "/help" lists the keys and the way out, and an
// unknown "/word" goes to the model as a prompt.
TEST_F(FirstStepsRun, SlashCommandsRunOnOneEnterAndUnknownOnesArePrompts) {
  ScriptChat({testsupport::chat::TextAnswer({"a prompt after all"})});
  Start({}, 120, 50);
  ASSERT_TRUE(Await({"ready. Serving m"}).ok) << Diag(pane_->Capture());

  ASSERT_TRUE(pane_->SendText("/help"));
  ASSERT_TRUE(Await({"❯ /help"}).ok) << Diag(pane_->Capture());
  ASSERT_TRUE(pane_->SendKeys({"Enter"}));
  auto screen = Await({"Available commands:", "/exit — Quit", "Esc ", "Shift+Tab", "Ctrl+G"});
  EXPECT_TRUE(screen.ok) << Diag(screen.text);

  Submit("/plover-dance");
  screen = Await({"a prompt after all"});
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  auto bodies = ChatBodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(UserTexts(bodies[0]).back(), "/plover-dance");
  Quit();
}

// "/clear" keeps the cleared conversation as a session of its own, and what follows is saved as
// a new one: the old one can still be resumed with what the model had.
TEST_F(FirstStepsRun, ClearStartsANewSessionAndKeepsTheOldOne) {
  ScriptChat({testsupport::chat::TextAnswer({"noted plover"}),
              testsupport::chat::TextAnswer({"fresh start"})});
  Start({});
  ASSERT_TRUE(Await({"ready. Serving m"}).ok) << Diag(pane_->Capture());
  Submit("remember plover");
  ASSERT_TRUE(Await({"noted plover"}).ok) << Diag(pane_->Capture());
  ASSERT_TRUE(AwaitIdle()) << Diag(pane_->Capture());
  std::string oldID;
  ASSERT_TRUE(PollUntil([&] {
    for (const auto& [id, text] : StoredSessions()) {
      if (text.find("noted plover") != std::string::npos) oldID = id;
    }
    return !oldID.empty();
  }));

  Submit("/clear");
  auto screen = Await({"Started a new session", "lumect --resume " + oldID});
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  Submit("something else");
  ASSERT_TRUE(Await({"fresh start"}).ok) << Diag(pane_->Capture());
  ASSERT_TRUE(AwaitIdle()) << Diag(pane_->Capture());

  std::string newID;
  ASSERT_TRUE(PollUntil([&] {
    for (const auto& [id, text] : StoredSessions()) {
      if (id != oldID && text.find("fresh start") != std::string::npos) newID = id;
    }
    return !newID.empty();
  })) << "the conversation after /clear is saved as a new session";
  auto stored = StoredSessions();
  EXPECT_THAT(stored[oldID], HasSubstr("remember plover"));
  EXPECT_THAT(stored[oldID], HasSubstr("noted plover"));
  EXPECT_THAT(stored[oldID], Not(HasSubstr("something else")));
  EXPECT_THAT(stored[newID], Not(HasSubstr("remember plover")));
  // The request after the clear carried none of the old conversation.
  auto bodies = ChatBodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(UserTexts(bodies[1]), std::vector<std::string>{"something else"});
  Quit();
}

// Project settings that an untrusted folder may not set are named on the screen, with the command
// that allows them.
TEST_F(FirstStepsRun, IgnoredProjectSettingsAreNamedOnTheScreen) {
  TempHome::Write(home_.WorkDir() + "/.lumect/config.yaml", "tools:\n  auto_approve: [shell]\n");
  Start({}, 160, 30);
  auto screen =
      Await({"untrusted project settings ignored: .lumect/config.yaml: tools.auto_approve",
             "lumect trust"});
  EXPECT_TRUE(screen.ok) << Diag(screen.text);
  Quit();
}

}  // namespace
}  // namespace lumect
