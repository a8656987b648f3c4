#include "tui/view.h"
#include "tui/screen/layout.h"

#include <gtest/gtest.h>

#include "tui/screen/vterm_screen.h"
#include "tui/transcript/transcript_fixture.h"
#include "tui/transcript/transcript_text.h"
#include "ui/text.h"

namespace lumect::tui {
namespace {

using testing::cellScreen;

// A composed normal screen over a transcript of numbered lines "line N".
class ViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ui::SetColorProfile(ui::ColorProfile::TrueColor);
    m.theme.Dark = true;
    m.height = 20;
    m.providerName = "acme";
    m.modelID = "m1";
    m.workingDir = "/w";
    m.composer.input.SetWidth(36);  // the composer leaves room for ghost text
    m.composer.input.SetHeight(1);
    m.composer.input.SetPrompt("❯  ");
    m.composer.input.Focus();
  }
  void lines(int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += "line " + std::to_string(i) + "\n";
    t.addCached(text);
    recalcViewportHeight(m);
    m.updateViewport();
  }
  // The screen as a terminal of the model's size would show it (taller frames grow the screen).
  std::vector<std::string> rows(const ui::View& v, int rowsShown = 0) {
    const int n = rowsShown
                      ? rowsShown
                      : static_cast<int>(std::count(v.content.begin(), v.content.end(), '\n')) + 1;
    cellScreen s(m.width, n);
    s.feed(v.content);
    std::vector<std::string> out;
    for (int r = 0; r < n; ++r) out.push_back(s.row(r));
    return out;
  }
  testing::Transcript t{40, 20};
  model& m = t.m;
};

TEST_F(ViewTest, BottomSectionScrollsAwayWithTheTranscript) {
  lines(40);  // 41 transcript lines with the closing blank one
  const std::string sep = "────────────────────────────────────────";
  // At the bottom (dist 0) all five bottom lines show under a 14-row viewport.
  ui::View v = View(m);
  std::vector<std::string> r = rows(v);
  ASSERT_EQ(static_cast<int>(r.size()), 20);
  EXPECT_EQ(r[0], "");
  EXPECT_EQ(r[15], sep);
  EXPECT_EQ(r[17], sep);
  EXPECT_EQ(r[19], "");  // the last line holds a single space
  EXPECT_EQ(r[13], "line 39");
  EXPECT_EQ(r[14], "");
  EXPECT_TRUE(v.altScreen && v.reportFocus);
  EXPECT_EQ(v.mouse, ui::MouseMode::AllMotion);

  // dist 2: the last two bottom lines go and the viewport gets two more rows.
  const int v0 = 20 - 5 - 1;
  m.viewport.SetYOffset(41 - v0 - 2);
  r = rows(View(m));
  ASSERT_EQ(static_cast<int>(r.size()), 20);
  EXPECT_EQ(r[17], sep);
  EXPECT_EQ(r[19], sep);  // the info line and the last line are gone
  EXPECT_EQ(r[1], "line 25");
  EXPECT_EQ(r[15], "line 39");

  // Scrolled up past the section's height: only the transcript below the empty top row.
  m.viewport.SetYOffset(0);
  r = rows(View(m));
  ASSERT_EQ(static_cast<int>(r.size()), 20);
  EXPECT_EQ(r[1], "line 0");
  EXPECT_EQ(r[19], "line 18");
}

// A tab the terminal would move to its own tab stop, past the cells the frame counted, wraps
// rows and overwrites the composer: every drawn tab is spaces, so a tab-indented Go block shows
// as the same block indented by spaces, and the bottom rows stay where they are.
TEST_F(ViewTest, TabIndentedCodeLeavesTheComposerRowsIntact) {
  const auto screen = [&](const std::string& answer, const std::string& output,
                          const std::string& streaming) {
    testing::Transcript tr{40, 20};
    model& mm = tr.m;
    mm.theme = m.theme;
    mm.height = m.height;
    mm.providerName = m.providerName;
    mm.modelID = m.modelID;
    mm.workingDir = m.workingDir;
    mm.composer.input = m.composer.input;
    tr.add(testing::item(itemAssistant, answer));
    tr.add(testing::call("read_file", R"({"path":"main.go"})", "c1"));
    tr.add(testitems::itemBuilder(itemToolResult, output).tool("read_file", "c1").done().v);
    tr.add(testing::item(itemAssistant, streaming, -1, false));
    recalcViewportHeight(mm);
    mm.updateViewport();
    const ui::View v = View(mm);
    cellScreen s(40, 20);
    s.feed(v.content);
    std::vector<std::string> out;
    for (int r = 0; r < 20; ++r) out.push_back(s.row(r));
    return out;
  };
  const std::string sep = "────────────────────────────────────────";
  const auto tabbed = screen(
      "Run it:\n\n```go\nfunc main() {\n\tfor i := 0; i < 3; i++ {\n\t\tfmt.Println(i)\n\t}"
      "\n}\n```\n",
      "     1\tpackage main\n     2\tfunc main() {\n     3\t\treturn\n",
      "```go\nx :=\t1\n\tgo run()");
  const auto spaced = screen(
      "Run it:\n\n```go\nfunc main() {\n    for i := 0; i < 3; i++ {\n        fmt.Println(i)\n"
      "    }\n}\n```\n",
      "     1    package main\n     2    func main() {\n     3        return\n",
      "```go\nx :=    1\n    go run()");
  EXPECT_EQ(tabbed, spaced);
  EXPECT_EQ(tabbed[15], sep);
  EXPECT_EQ(tabbed[17], sep);
  EXPECT_TRUE(tabbed[16].starts_with("❯")) << tabbed[16];
  bool shown = false;
  for (const auto& row : tabbed)
    shown = shown || row.find("        fmt.Println(i)") != std::string::npos;
  EXPECT_TRUE(shown);
}

TEST_F(ViewTest, ViewportKeepsThreeRowsOnATinyTerminal) {
  m.height = 4;
  lines(2);
  const std::vector<std::string> r = rows(View(m));
  EXPECT_EQ(static_cast<int>(r.size()), 1 + 3 + 3);  // taller than the terminal
  EXPECT_EQ(r[1], "line 0");
}

TEST_F(ViewTest, CursorSitsOnTheComposerAndGhostTextFollowsTheTypedText) {
  lines(3);
  m.composer.input.SetValue("/he");
  m.composer.slashSuggestion = "lp";
  ui::View v = View(m);
  ASSERT_TRUE(v.cursor);
  const int n = static_cast<int>(std::count(v.content.begin(), v.content.end(), '\n')) + 1;
  cellScreen s(40, n);
  s.feed(v.content);
  // Composer row: the second bottom line.
  const int row = n - 4;
  EXPECT_EQ(v.cursor->y, row);
  EXPECT_EQ(s.row(row).substr(0, std::string("❯  /help").size()), "❯  /help");
  EXPECT_EQ(s.color(row, 6), 243);  // the ghost
  EXPECT_NE(s.color(row, 5), 243);  // the typed text keeps its own colour
}

TEST_F(ViewTest, QueuedBlockAndApprovalStates) {
  lines(1);
  struct Case {
    int count;
    std::string header;
  } cases[] = {{0, "  queued (1, ↑ to edit):"},
               {1, "  queued (1, ↑ to edit):"},
               {3, "  queued (3, ↑ to edit):"}};
  m.composer.queuedPrompt = "again";
  for (const auto& c : cases) {
    m.composer.queuedCount = c.count;
    EXPECT_EQ(ui::Strip(renderQueuedPrompt(m)), c.header + "\n    again\n");
  }
  m.width = 20;
  m.composer.queuedPrompt = std::string(30, 'x');
  EXPECT_EQ(ui::Strip(renderQueuedPrompt(m)), "  queued (3, ↑ to edit):\n    " +
                                                  std::string(20, 'x') + "\n    " +
                                                  std::string(10, 'x') + "\n");
  m.width = 40;
  m.composer.queuedPrompt.clear();

  m.pendingApproval = std::make_shared<agent::ApprovalRequest>();
  m.pendingApproval->ToolCall.Name = "shell";
  m.pendingApproval->ToolCall.Args = base::Json::object({{"command", "ls"}});
  m.pendingApproval->ToolCall.SubAgentID = "sub-1";
  const bottomSection b = renderBottomSection(m);
  const std::string plain = ui::Strip(b.text);
  EXPECT_EQ(b.inputRow, -1);
  EXPECT_NE(plain.find("\n  [sub-agent] \n  Allow "), std::string::npos) << plain;
  EXPECT_NE(
      plain.find(
          "  ❯ Yes, allow\n    Always allow\n    No, deny\n  esc to cancel · tab to explain\n"),
      std::string::npos)
      << plain;
  EXPECT_FALSE(View(m).cursor);
}

// The model's question is drawn inert (no title change, no erase, no clipboard write) and
// wrapped to the screen, and the viewport leaves room for every row of it.
TEST_F(ViewTest, QuestionIsSanitisedAndWrapped) {
  lines(1);
  m.pendingQuestion = std::make_shared<agent::UserQuestionRequest>();
  m.pendingQuestion->Question =
      "Pick\x1b]0;pwned\x07 one\x1b[2J\x1b]52;c;aGk=\x07 of the three options that are listed "
      "below for the parser rewrite";
  recalcViewportHeight(m);
  const std::string text = renderBottomSection(m).text;
  EXPECT_EQ(text.find("\x1b]"), std::string::npos);
  EXPECT_EQ(text.find("\x1b[2J"), std::string::npos);
  const auto shown = questionLines(m);
  ASSERT_GE(shown.size(), 3u);
  for (const auto& line : shown) EXPECT_LE(ui::Width(line), m.width) << line;
  EXPECT_EQ(m.screen.bottomHeight,
            std::max(m.composer.input.Height(), 1) + 3 + static_cast<int>(shown.size()));
  const auto screen = rows(View(m), m.height);
  std::string all;
  for (const auto& r : screen) all += r + "\n";
  EXPECT_NE(all.find("parser"), std::string::npos) << all;
  EXPECT_NE(all.find("line 0"), std::string::npos) << all;
}

TEST_F(ViewTest, ScrollbarThumb) {
  m.screen.scrollbarVisible = true;
  std::string vp;
  for (int i = 0; i < 20; ++i) vp += (i ? "\n" : "") + std::string("row ");
  cellScreen s(40, 20);
  s.feed(overlayScrollbar(m, vp, 20, 100, 40));
  for (int i = 0; i < 20; ++i) {
    const bool thumb = i >= 8 && i <= 11;
    EXPECT_EQ(s.row(i).ends_with("█"), thumb) << i;
  }
  EXPECT_EQ(s.color(8, 3), 241);
  // A full row of wide characters gives up its last one whole for the thumb.
  std::string wide;
  for (int i = 0; i < 20; ++i)
    wide += (i ? "\n" : "") + std::string("日本語日本語日本語日本語日本語日本語日本");
  const std::string over = overlayScrollbar(m, wide, 20, 100, 40);
  cellScreen w(40, 20);
  w.feed(over);
  EXPECT_TRUE(w.row(8).ends_with("日 █")) << w.row(8);
  EXPECT_TRUE(w.row(7).ends_with("日本")) << "rows without the thumb stay whole";
  EXPECT_EQ(ui::Width(transcript::splitLines(over)[8]), 40);
  m.width = 19;
  EXPECT_EQ(overlayScrollbar(m, vp, 20, 100, 40), vp);
  m.width = 40;
  m.screen.lastScrollTime = t.clock.WallNow();
  t.clock.Advance(std::chrono::milliseconds(1600));
  EXPECT_EQ(overlayScrollbar(m, vp, 20, 100, 40), vp);
}

TEST_F(ViewTest, QuittingAndSeamScreens) {
  m.quitting = true;
  ui::View v = View(m);
  EXPECT_EQ(v.content, "");
  EXPECT_FALSE(v.altScreen);
  m.quitting = false;
  m.pickers.modelSelector.Active = true;
  v = View(m);
  EXPECT_TRUE(v.altScreen);
  EXPECT_TRUE(v.reportFocus);
  EXPECT_EQ(v.mouse, ui::MouseMode::AllMotion);
  m.width = 0;
  m.pickers.modelSelector.Active = false;
  EXPECT_EQ(renderBottomSection(m).text, "");
}

}  // namespace
}  // namespace lumect::tui
