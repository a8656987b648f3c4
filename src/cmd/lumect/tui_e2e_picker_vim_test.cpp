// End-to-end runs of the command and skill picker under the composer and of vim-style editing.
#include "cmd/lumect/tui_e2e_test_fixture.h"

namespace lumect {
namespace {

using namespace tui_e2e;

class PickerVimRun : public TuiRun {
 protected:
  // A skill folder of the working folder, under the given skills root.
  void AddProjectSkill(const std::string& root, const std::string& name,
                       const std::string& description) {
    TempHome::Write(home_.WorkDir() + "/" + root + "/" + name + "/SKILL.md",
                    "---\nname: " + name + "\ndescription: " + description + "\n---\nDo it.\n");
  }
  // The screen's last row that begins with the composer's prompt mark.
  static std::string PickerVimComposerRow(const std::string& screen) {
    std::istringstream in(screen);
    std::string found;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("❯", 0) == 0 && line.find("  ") == std::string::npos) found = line;
    }
    return found;
  }
};

// "/" lists the commands first; a longer word narrows the list to skills of every origin, each
// with its tag, and a project skill named like a command is not offered.
TEST_F(PickerVimRun, SlashShowsCommandsAndSkillsWithTheirSources) {
  AddProjectSkill(".lumect/skills", "review-notes", "Notes of the project");
  AddProjectSkill(".claude/skills", "revamp", "A skill of the claude folder");
  AddProjectSkill(".lumect/skills", "cost", "A project skill named like a command");
  Start({});
  ASSERT_TRUE(Await({"ready. Serving m"}).ok) << Diag(pane_->Capture());

  ASSERT_TRUE(pane_->SendText("/"));
  auto screen = Await({"❯ /btw  Add context without triggering a response", "… "});
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  std::cout << "picker on \"/\":\n" << screen.text << "\n";

  ASSERT_TRUE(pane_->SendText("rev"));
  screen = Await({"/revise-pr", "(built-in)", "/review-notes  Notes of the project (skill)",
                  "/revamp  A skill of the claude folder (claude)"});
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  std::cout << "picker on \"/rev\":\n" << screen.text << "\n";
  EXPECT_THAT(screen.text, Not(HasSubstr("/btw")));

  ASSERT_TRUE(pane_->SendKeys({"BSpace", "BSpace", "BSpace", "c", "o", "s"}));
  screen = Await({"❯ /cost  Show session cost breakdown"});
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  EXPECT_THAT(screen.text, Not(HasSubstr("named like a command")));

  // Down then Tab takes the highlighted name with a blank after it, so what is typed next
  // stays apart from the name.
  ASSERT_TRUE(pane_->SendKeys({"BSpace", "BSpace", "BSpace", "r", "e", "v", "Down", "Tab"}));
  screen = AwaitFor([](const std::string& t) {
    return PickerVimComposerRow(t) == "❯ /revamp" && t.find("(built-in)") == std::string::npos;
  });
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  ASSERT_TRUE(pane_->SendText("x"));
  ASSERT_TRUE(Await({"❯ /revamp x"}).ok) << Diag(pane_->Capture());
  ASSERT_TRUE(pane_->SendKeys({"C-c"}));  // empties the composer; the next one quits
  ASSERT_TRUE(AwaitFor([](const std::string& t) { return PickerVimComposerRow(t) == "❯"; }).ok)
      << Diag(pane_->Capture());
  Quit();
}

// "/vim" switches to NORMAL mode, where "dd" clears the composer's only line.
TEST_F(PickerVimRun, VimNormalModeDeletesTheLine) {
  Start({});
  ASSERT_TRUE(Await({"ready. Serving m"}).ok) << Diag(pane_->Capture());
  Submit("/vim");
  auto screen = Await({"Vim mode ON", "NORMAL"});
  ASSERT_TRUE(screen.ok) << Diag(screen.text);

  ASSERT_TRUE(pane_->SendText("ihello vim world"));
  screen = Await({"❯ hello vim world", "INSERT"});
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  ASSERT_TRUE(pane_->SendKeys({"Escape"}));
  ASSERT_TRUE(Await({"NORMAL"}).ok) << Diag(pane_->Capture());
  // "0dw" first: NORMAL keys edit rather than type.
  ASSERT_TRUE(pane_->SendText("0dw"));
  screen = Await({"❯ vim world"});
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  ASSERT_TRUE(pane_->SendText("dd"));
  screen = AwaitFor([](const std::string& t) {
    return t.find("vim world") == std::string::npos && t.find("NORMAL") != std::string::npos;
  });
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  std::cout << "after dd:\n" << screen.text << "\n";
  EXPECT_EQ(ChatBodies().size(), 0u);  // nothing was sent on the way
  Quit();
}

}  // namespace
}  // namespace lumect
