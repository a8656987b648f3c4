// End-to-end runs of the composer's aids: the folder's prompt history, slash-command ghost
// completion, long pastes shown as placeholders, and the composer growing with its text.
#include "cmd/lumect/tui_e2e_test_fixture.h"

#include <sys/stat.h>

namespace lumect {
namespace {

using namespace tui_e2e;

// The composer's first row, the one after the prompt mark.
std::string ComposerFirstRowText(const std::string& screen) {
  std::istringstream in(screen);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("❯ ", 0) == 0) return line.substr(std::string("❯ ").size());
  }
  return {};
}

// Rows of the screen that show one of the numbered lines "r001" .. "r100".
int ComposerNumberedRows(const std::string& screen) {
  static const std::regex row(R"(^(  |❯ )r\d\d\d$)");
  std::istringstream in(screen);
  int n = 0;
  for (std::string line; std::getline(in, line);) n += std::regex_search(line, row) ? 1 : 0;
  return n;
}

// Up and Down walk the prompts stored for the working folder and come back to the draft; a new
// prompt is added to the file, which stays private to the user.
TEST_F(TuiRun, UpAndDownWalkTheFolderHistory) {
  std::string name = home_.WorkDir();
  std::replace(name.begin(), name.end(), '/', '-');
  const std::string file = StateDir() + "/history/" + name + ".json";
  TempHome::Write(file, R"([{"text":"older prompt"},{"text":"newest prompt"}])");
  Start({});
  ASSERT_TRUE(Await({"ready. Serving m"}).ok) << Diag(pane_->Capture());
  ASSERT_TRUE(pane_->SendText("my draft"));
  ASSERT_TRUE(Await({"❯ my draft"}).ok) << Diag(pane_->Capture());

  const auto composerShows = [&](const std::string& want) {
    return AwaitFor([&](const std::string& t) { return ComposerFirstRowText(t) == want; });
  };
  ASSERT_TRUE(pane_->SendKeys({"Up", "Up"}));  // to the start, then the newest entry
  auto screen = composerShows("newest prompt");
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  ASSERT_TRUE(pane_->SendKeys({"Up"}));
  screen = composerShows("older prompt");
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  ASSERT_TRUE(pane_->SendKeys({"End", "Down"}));
  screen = composerShows("newest prompt");
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  ASSERT_TRUE(pane_->SendKeys({"Down"}));
  screen = composerShows("my draft");
  ASSERT_TRUE(screen.ok) << Diag(screen.text);

  ASSERT_TRUE(pane_->SendKeys({"Enter"}));
  ASSERT_TRUE(PollUntil([&] {
    return base::ReadFile(file).value_or("").find(R"("text":"my draft")") != std::string::npos;
  })) << base::ReadFile(file).value_or("");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// "/co" shows the rest of the likeliest command dimmed after the cursor; Right makes it text
// (Tab takes the command picker's highlighted entry instead).
TEST_F(TuiRun, SlashGhostCompletionIsAcceptedWithRight) {
  Start({});
  ASSERT_TRUE(Await({"ready. Serving m"}).ok) << Diag(pane_->Capture());
  ASSERT_TRUE(pane_->SendText("/co"));
  auto ghost = pane_->WaitFor(
      [](const std::string& t) { return t.find("❯ /co\x1b[38;5;243mst") != std::string::npos; },
      testsupport::kPaneWait, true);
  ASSERT_TRUE(ghost.ok) << Diag(ghost.text);
  ASSERT_TRUE(pane_->SendKeys({"Right"}));
  auto accepted = pane_->WaitFor(
      [](const std::string& t) {
        return t.find("❯ /cost") != std::string::npos && t.find("243mst") == std::string::npos;
      },
      testsupport::kPaneWait, true);
  ASSERT_TRUE(accepted.ok) << Diag(accepted.text);
  // The picker still offers "/cost": the first Enter takes it, the second sends it.
  ASSERT_TRUE(pane_->SendKeys({"Enter", "Enter"}));
  auto report = Await({"Session cost:"});
  EXPECT_TRUE(report.ok) << Diag(report.text);
}

// A paste of more than 512 bytes shows as a placeholder; the server receives the whole text.
TEST_F(TuiRun, LongPasteShowsAPlaceholderAndIsSentWhole) {
  ScriptChat({testsupport::chat::TextAnswer({"Got it."})});
  Start({});
  ASSERT_TRUE(Await({"ready. Serving m"}).ok) << Diag(pane_->Capture());
  std::string pasted;
  for (int line = 0; line < 3; ++line) {
    if (line > 0) pasted += '\n';
    for (int w = 0; w < 20; ++w)
      pasted += "p" + std::to_string(line) + "w" + std::to_string(w) + "x ";
  }
  while (pasted.size() < 600) pasted += 'z';
  ASSERT_EQ(pasted.size(), 600u);
  ASSERT_TRUE(pane_->SendText("check "));
  ASSERT_TRUE(pane_->Paste(pasted));
  auto screen = Await({"❯ check [Pasted #1 +2 lines]"});
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  EXPECT_THAT(screen.text, Not(HasSubstr("p1w3x")));
  ASSERT_TRUE(pane_->SendKeys({"Enter"}));
  ASSERT_TRUE(Await({"Got it."}).ok) << Diag(pane_->Capture());
  const auto bodies = ChatBodies();
  ASSERT_EQ(bodies.size(), 1u);
  // The body carries the text as a JSON string.
  const std::string quoted = base::MarshalString("check " + pasted);
  EXPECT_THAT(bodies[0], HasSubstr(quoted.substr(1, quoted.size() - 2)));
}

// A hundred lines grow the composer to the window's height less nine rows.
TEST_F(TuiRun, ManyLinesGrowTheComposerToTheWindowLessNine) {
  Start({}, 100, 30);
  ASSERT_TRUE(Await({"ready. Serving m"}).ok) << Diag(pane_->Capture());
  std::string lines;
  for (int i = 1; i <= 100; ++i) {
    char row[16];
    std::snprintf(row, sizeof row, "%sr%03d", i == 1 ? "" : "\n", i);
    lines += row;
  }
  ASSERT_LE(lines.size(), 512u);  // goes in as it is, not as a placeholder
  ASSERT_TRUE(pane_->Paste(lines));
  auto screen = AwaitFor([](const std::string& t) { return t.find("r100") != std::string::npos; });
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  EXPECT_EQ(ComposerNumberedRows(screen.text), 30 - 9) << Diag(screen.text);
  EXPECT_THAT(screen.text, Not(HasSubstr("[Pasted")));
}

}  // namespace
}  // namespace lumect
