// End-to-end run of file mentions: the list and the ghost text while "@path" is typed, Tab
// completing it, and the file's contents reaching the model before the prompt.
#include "cmd/lumect/tui_e2e_test_fixture.h"

namespace lumect {
namespace {

using namespace tui_e2e;

class MentionsRun : public TuiRun {
 protected:
  // The text of the last user message of a chat request.
  static std::string LastUserText(const std::string& body) {
    const auto texts = UserTexts(body);
    return texts.empty() ? std::string() : texts.back();
  }
};

TEST_F(MentionsRun, AtPathListsFilesTabCompletesAndTheFileGoesFirst) {
  TempHome::Write(home_.WorkDir() + "/src/main.go", "package main\n// mention marker\n");
  TempHome::Write(home_.WorkDir() + "/src/manual.md", "# manual\n");
  TempHome::Write(home_.WorkDir() + "/README.md", "readme\n");
  ScriptChat({testsupport::chat::TextAnswer({"read the file"})});
  Start({});
  ASSERT_TRUE(Await({"ready. Serving m"}).ok) << Diag(pane_->Capture());

  ASSERT_TRUE(pane_->SendText("explain @src/ma"));
  // The shortest match is highlighted and its rest is shown after the cursor.
  auto listed = Await({"explain @src/main.go", "  ❯ src/main.go\n", "    src/manual.md\n"});
  ASSERT_TRUE(listed.ok) << Diag(listed.text);
  EXPECT_THAT(listed.text, Not(HasSubstr("README.md")));
  const std::string colours = pane_->Capture(true);
  EXPECT_THAT(colours, HasSubstr("src/ma\x1b[38;5;243min.go")) << "the rest is ghost text";

  ASSERT_TRUE(pane_->SendKeys({"Tab"}));
  auto accepted = AwaitFor([](const std::string& t) {
    return t.find("src/manual.md") == std::string::npos &&
           t.find("explain @src/main.go") != std::string::npos;
  });
  ASSERT_TRUE(accepted.ok) << Diag(accepted.text);
  EXPECT_TRUE(ChatBodies().empty()) << "Tab completes without sending";

  ASSERT_TRUE(pane_->SendKeys({"Enter"}));
  auto answered = Await({"read the file"});
  ASSERT_TRUE(answered.ok) << Diag(answered.text);
  EXPECT_THAT(answered.text, HasSubstr("explain @src/main.go"));
  EXPECT_THAT(answered.text, Not(HasSubstr("file_context")))
      << "the transcript shows the typed text";
  const auto bodies = ChatBodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(LastUserText(bodies[0]),
            "<file_context path=\"src/main.go\">\npackage main\n// mention marker\n\n"
            "</file_context>\n\nexplain @src/main.go");
  Quit();
}

}  // namespace
}  // namespace lumect
