// End-to-end runs of the composer aids: a "!" shell command, the external editor on ctrl+g and a
// pasted image path.
#include "base/encoding.h"
#include "cmd/lumect/tui_e2e_test_fixture.h"

namespace lumect {
namespace {

using namespace tui_e2e;

class AidsRun : public TuiRun {
 protected:
  // The screen once the answer is shown and its turn has ended with its summary line.
  TmuxDriver::Screen AwaitTurnEnd(const std::string& answer) const {
    return AwaitFor([&](const std::string& t) {
      return t.find(answer) != std::string::npos &&
             std::regex_search(t, std::regex(R"( for (<1s|\d+s|\d+m \d+s) · )"));
    });
  }
  // The text of the user messages of a chat request, one after another.
  static std::string UserText(const std::string& body) {
    std::string out;
    for (const auto& t : UserTexts(body)) out += t + "\n---\n";
    return out;
  }
};

TEST_F(AidsRun, ShellPrefixOutputIsShownAndReachesTheNextRequest) {
  ScriptChat({testsupport::chat::TextAnswer({"seen it"})});
  Start({});
  ASSERT_TRUE(Await({"ready. Serving m"}).ok) << Diag(pane_->Capture());
  Submit("!echo hi; echo there >&2");
  auto shown = Await({"❯ ! echo hi; echo there >&2\n", "⏺ hi\n  STDERR: there\n"});
  ASSERT_TRUE(shown.ok) << Diag(shown.text);
  EXPECT_TRUE(ChatBodies().empty()) << "a shell command is not sent to the model";

  Submit("what did it print");
  auto answered = AwaitTurnEnd("seen it");
  ASSERT_TRUE(answered.ok) << Diag(answered.text);
  const auto bodies = ChatBodies();
  ASSERT_EQ(bodies.size(), 1u);
  const std::string user = UserText(bodies[0]);
  EXPECT_THAT(user, HasSubstr("[user shell command] echo hi; echo there >&2\nOutput:\n"
                              "hi\nSTDERR: there"));
  EXPECT_THAT(user, HasSubstr("what did it print"));
  Quit();
}

TEST_F(AidsRun, CtrlGEditsTheComposerInTheEditor) {
  const std::string editor = home_.Root() + "/editor.sh";
  ASSERT_TRUE(
      base::WriteFile(editor, "#!/bin/sh\nprintf '\\nadded by the editor\\n' >> \"$1\"\n", 0755));
  const std::string tmp = home_.Root() + "/tmp";
  fs::create_directories(tmp);
  extraEnv_.emplace_back("EDITOR", editor);
  extraEnv_.emplace_back("TMPDIR", tmp);
  ScriptChat({testsupport::chat::TextAnswer({"edited prompt received"})});
  Start({});
  ASSERT_TRUE(Await({"ready. Serving m"}).ok) << Diag(pane_->Capture());
  ASSERT_TRUE(pane_->SendText("draft words"));
  ASSERT_TRUE(Await({"draft words"}).ok) << Diag(pane_->Capture());
  ASSERT_TRUE(pane_->SendKeys({"C-g"}));
  auto edited = Await({"❯ draft words\n", "  added by the editor\n"});
  ASSERT_TRUE(edited.ok) << Diag(edited.text);
  EXPECT_TRUE(ChatBodies().empty()) << "the edited text waits in the composer";

  ASSERT_TRUE(pane_->SendKeys({"Enter"}));
  auto answered = AwaitTurnEnd("edited prompt received");
  ASSERT_TRUE(answered.ok) << Diag(answered.text);
  const auto bodies = ChatBodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_THAT(UserText(bodies[0]), HasSubstr("draft words\nadded by the editor"));
  // The prompt file went with the exchange.
  for (const auto& e : fs::directory_iterator(tmp)) {
    EXPECT_FALSE(e.path().filename().string().starts_with("lumect-prompt-")) << e.path();
  }
  Quit();
}

TEST_F(AidsRun, APastedImagePathIsSentAsAnImagePart) {
  // Nothing decodes the image on the way: a PNG signature and a few bytes do.
  const std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + "pixels";
  const std::string path = home_.WorkDir() + "/shot.png";
  ASSERT_TRUE(base::WriteFile(path, png));
  ScriptChat({testsupport::chat::TextAnswer({"a tiny picture"})});
  Start({});
  ASSERT_TRUE(Await({"ready. Serving m"}).ok) << Diag(pane_->Capture());
  // A bracketed paste, as the terminal sends it.
  ASSERT_TRUE(pane_->SendBytes("\x1b[200~ " + path + " \x1b[201~"));
  auto placed = Await({"❯ [Image #1]"});
  ASSERT_TRUE(placed.ok) << Diag(placed.text);
  EXPECT_THAT(placed.text, Not(HasSubstr("shot.png")));
  ASSERT_TRUE(pane_->SendText(" what is this"));
  ASSERT_TRUE(Await({"[Image #1] what is this"}).ok) << Diag(pane_->Capture());
  ASSERT_TRUE(pane_->SendKeys({"Enter"}));
  auto answered = AwaitTurnEnd("a tiny picture");
  ASSERT_TRUE(answered.ok) << Diag(answered.text);
  const auto bodies = ChatBodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_THAT(bodies[0], HasSubstr("data:image/png;base64," + base::Base64Encode(png)));
  EXPECT_THAT(bodies[0], HasSubstr(" what is this"));
  Quit();
}

}  // namespace
}  // namespace lumect
