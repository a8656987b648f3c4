// End-to-end runs of typing in the lists and the composer: a space in the history browser's
// search, an "@" mention completed in another case than the file's name, and a long model list
// walked with the cursor in view.
#include "cmd/lumect/tui_e2e_test_fixture.h"

namespace lumect {
namespace {

using namespace tui_e2e;

TEST_F(TuiRun, HistorySearchTakesSpaces) {
  session::Store store(StateDir() + "/sessions", StateDir() + "/forks");
  for (const auto& [title, text] :
       {std::pair{"alpha one", "first question"}, std::pair{"alpha two", "second question"}}) {
    session::Session s = SaveSession({Msg("user", text), Msg("assistant", "ok")}, std::nullopt);
    ASSERT_TRUE(store.Rename(s.ID, title).has_value());
  }
  Start({}, 100, 30);
  ASSERT_TRUE(Await({"ready. Serving m"}).ok) << Diag(pane_->Capture());
  Submit("/history");
  ASSERT_TRUE(Await({"search:", "alpha one", "alpha two"}).ok) << Diag(pane_->Capture());
  ASSERT_TRUE(pane_->SendText("a t"));
  auto screen = AwaitFor([](const std::string& t) {
    return t.find("search: a t") != std::string::npos && t.find("alpha two") != std::string::npos &&
           t.find("alpha one") == std::string::npos;
  });
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  std::cout << "history search:\n" << screen.text << "\n";
  ASSERT_TRUE(pane_->SendKeys({"Escape"}));
  ASSERT_TRUE(
      AwaitFor([](const std::string& t) { return t.find("search:") == std::string::npos; }).ok)
      << Diag(pane_->Capture());
  Quit();
}

TEST_F(TuiRun, MentionInAnotherCaseSendsTheFile) {
  ASSERT_TRUE(base::WriteFile(home_.WorkDir() + "/README.md", "readme body marker\n"));
  ScriptChat({testsupport::chat::TextAnswer({"Read it."})});
  Start({}, 100, 30);
  ASSERT_TRUE(Await({"ready. Serving m"}).ok) << Diag(pane_->Capture());
  ASSERT_TRUE(pane_->SendText("explain @readme"));
  ASSERT_TRUE(Await({"README.md"}).ok) << Diag(pane_->Capture());
  ASSERT_TRUE(pane_->SendKeys({"Tab"}));
  auto screen = Await({"explain @README.md"});
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  ASSERT_TRUE(pane_->SendKeys({"Enter"}));
  ASSERT_TRUE(Await({"Read it."}).ok) << Diag(pane_->Capture());
  bool sent = false;
  for (const auto& body : ChatBodies()) {
    for (const auto& text : UserTexts(body)) {
      if (text.find("readme body marker") != std::string::npos) sent = true;
    }
  }
  EXPECT_TRUE(sent) << "the file's contents went with the prompt";
  Quit();
}

// The model list of a service with many models fits the screen: moving down the list keeps the
// cursor's row in view.
TEST_F(TuiRun, ModelListKeepsTheCursorOnTheScreen) {
  std::string data;
  for (int i = 0; i < 40; ++i) {
    data += std::string(i ? "," : "") + R"({"id":"model-)" + std::to_string(i) + R"("})";
  }
  server_.On("GET", "/v1/models", [data](const testsupport::RecordedRequest&) {
    return ScriptedResponse::Json(200, R"({"data":[)" + data + "]}");
  });
  Start({}, 80, 20);
  ASSERT_TRUE(Await({"ready. Serving m"}).ok) << Diag(pane_->Capture());
  ASSERT_TRUE(pane_->SendKeys({"M-m"}));
  ASSERT_TRUE(Await({"Select provider", "(current)"}).ok) << Diag(pane_->Capture());
  ASSERT_TRUE(pane_->SendKeys({"Enter"}));
  ASSERT_TRUE(Await({"model-0", "models"}).ok) << Diag(pane_->Capture());
  for (int step = 1; step <= 12; ++step) {
    ASSERT_TRUE(pane_->SendKeys({"Down"}));
    const auto screen =
        AwaitFor([](const std::string& t) { return t.find("❯ ") != std::string::npos; });
    ASSERT_TRUE(screen.ok) << "after " << step << " steps:\n" << Diag(screen.text);
  }
  const auto screen = pane_->Capture();
  std::cout << "model list:\n" << screen << "\n";
  EXPECT_THAT(screen, HasSubstr("↑/↓ navigate"));
  // Esc goes back to the providers, a second one closes the picker; each is awaited, so no
  // Esc is left to join the Ctrl+C that quits.
  ASSERT_TRUE(pane_->SendKeys({"Escape"}));
  ASSERT_TRUE(AwaitFor([](const std::string& t) {
                return t.find("Select provider") != std::string::npos;
              }).ok)
      << Diag(pane_->Capture());
  ASSERT_TRUE(pane_->SendKeys({"Escape"}));
  ASSERT_TRUE(AwaitFor([](const std::string& t) {
                return t.find("Select provider") == std::string::npos;
              }).ok)
      << Diag(pane_->Capture());
  Quit();
}

}  // namespace
}  // namespace lumect
