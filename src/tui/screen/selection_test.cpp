#include "tui/screen/selection.h"

#include <gtest/gtest.h>

#include "platform/clipboard.h"
#include "tui/screen/footer.h"
#include "tui/screen/layout.h"
#include "tui/transcript/transcript_fixture.h"
#include "tui/view.h"

namespace lumect::tui {
namespace {

using namespace std::chrono_literals;

class SelectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m.height = 12;
    m.composer.input.SetWidth(40);
    m.composer.input.SetHeight(1);
    m.screen.clipboard = clipboard;
    m.screen.writeRaw = [this](std::string s) { raw.push_back(std::move(s)); };
    std::string text;
    for (int i = 0; i < 30; ++i)
      text += "word_1 two.. https://x.org/a-b row" + std::to_string(i) + "\n";
    t.addCached(text);
    recalcViewportHeight(m);
    m.updateViewport();
    m.viewport.SetYOffset(10);
    m.userScrolled = true;
  }
  std::pair<int, int> sel() const {
    return {m.screen.selection.startX, m.screen.selection.currentX};
  }

  testing::Transcript t{40, 12};
  model& m = t.m;
  std::shared_ptr<platform::FakeClipboard> clipboard = std::make_shared<platform::FakeClipboard>();
  std::vector<std::string> raw;
};

TEST_F(SelectionTest, MultiClicksWithinFourHundredMilliseconds) {
  struct Case {
    std::chrono::milliseconds gap;
    int x;
    int count;
    std::pair<int, int> range;
  } cases[] = {
      {0ms, 2, 1, {2, 2}},     // first press
      {399ms, 2, 2, {0, 6}},   // word of letters, digits and "_"
      {399ms, 2, 3, {0, 36}},  // the line
      {100ms, 2, 1, {2, 2}},   // the fourth starts over
      {400ms, 2, 1, {2, 2}},   // too slow for a double click
      {10ms, 2, 2, {0, 6}},
  };
  for (const auto& c : cases) {
    t.clock.Advance(c.gap);
    handleMouseDown(m, c.x, 1, kMouseLeft, 0);
    EXPECT_EQ(m.screen.selection.clickCount, c.count) << c.gap.count();
    EXPECT_EQ(sel(), c.range) << c.gap.count();
  }
  // Words by class: blanks, a run of punctuation, a whole URL.
  const int line = mouseToContent(m, 1, 0).first;
  struct Word {
    int col;
    std::pair<int, int> want;
  } words[] = {{6, {6, 7}}, {10, {10, 12}}, {16, {13, 30}}};
  for (const auto& w : words) {
    selectWordAt(m, line, w.col);
    EXPECT_EQ(sel(), w.want) << w.col;
  }
}

TEST_F(SelectionTest, DragScrollsAtBothEdges) {
  const int vh = m.viewport.Height();
  handleMouseDown(m, 0, 3, kMouseLeft, 0);
  handleMouseMotion(m, 0, 0, kMouseLeft, 0);
  EXPECT_EQ(m.viewport.YOffset(), 7);  // at least 3 lines up
  handleMouseMotion(m, 0, vh + 2, kMouseLeft, 0);
  EXPECT_EQ(m.viewport.YOffset(), 9);  // two rows below: two down
  EXPECT_TRUE(m.screen.selection.hasRange);
  // A drag that started in the bottom section never scrolls.
  handleMouseDown(m, 0, vh + 3, kMouseLeft, 0);
  handleMouseMotion(m, 0, 0, kMouseLeft, 0);
  EXPECT_EQ(m.viewport.YOffset(), 9);
}

TEST_F(SelectionTest, TwoLineSelectionCopiesToTheClipboardElseOSC52) {
  handleMouseDown(m, 30, 1, kMouseLeft, 0);
  handleMouseMotion(m, 5, 2, kMouseLeft, 0);
  EXPECT_EQ(extractSelectedText(m), "row10\nword_");  // trimmed at both ends
  ui::Cmd copy = handleMouseUp(m, 0);
  ASSERT_TRUE(copy);
  copy();
  EXPECT_EQ(clipboard->copies, std::vector<std::string>{"row10\nword_"});
  clipboard->fail = true;
  handleMouseUp(m, 0);  // already released: nothing
  m.screen.selection.active = true;
  handleMouseUp(m, 0)();
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_EQ(raw[0].substr(0, 7), "\x1b]52;c;");
}

// Columns are cells: over wide characters a drag copies and highlights what it covers, not twice
// as many characters; a double click takes the word under the cell.
TEST(SelectionCellsTest, WideCharactersCountTwoCells) {
  testing::Transcript t{40, 12};
  model& m = t.m;
  m.height = 12;
  m.composer.input.SetWidth(40);
  m.composer.input.SetHeight(1);
  m.theme.Dark = false;
  t.addCached("日本語のテキスト end\n");
  recalcViewportHeight(m);
  m.updateViewport();
  const int y = 1;
  handleMouseDown(m, 0, y, kMouseLeft, 0);
  handleMouseMotion(m, 6, y, kMouseLeft, 0);
  EXPECT_EQ(extractSelectedText(m), "日本語");
  EXPECT_EQ(highlightScreen(m, "\n日本語abc"),
            "\n\x1b[48;5;153m\x1b[38;5;16m日本語\x1b[49m\x1b[39mabc");

  const int line = mouseToContent(m, y, 0).first;
  selectWordAt(m, line, 18);  // on "end", after the eight wide characters and a space
  EXPECT_EQ(m.screen.selection.startX, 17);
  EXPECT_EQ(m.screen.selection.currentX, 20);
  EXPECT_EQ(extractSelectedText(m), "end");
  selectLineAt(m, line);
  EXPECT_EQ(m.screen.selection.currentX, 20);
}

TEST_F(SelectionTest, HighlightSequencesByTheme) {
  handleMouseDown(m, 2, 1, kMouseLeft, 0);
  handleMouseMotion(m, 6, 1, kMouseLeft, 0);
  m.theme.Dark = true;
  // A style change inside the selection does not end the highlight.
  EXPECT_EQ(
      highlightScreen(m, "\nabc\x1b[1mdefgh"),
      "\nab\x1b[48;5;238m\x1b[38;5;255mc\x1b[1m\x1b[48;5;238m\x1b[38;5;255mdef\x1b[49m\x1b[39mgh");
  m.theme.Dark = false;
  EXPECT_EQ(highlightScreen(m, "\nabcdefgh"),
            "\nab\x1b[48;5;153m\x1b[38;5;16mcdef\x1b[49m\x1b[39mgh");
}

TEST_F(SelectionTest, HoverInLinkModeUnderlinesAndSetsThePointer) {
  m.screen.linkMode = true;
  handleMouseMotion(m, 15, 1, 0, kModCtrl);
  EXPECT_EQ(m.screen.hoveredURL, "https://x.org/a-b");
  ASSERT_FALSE(raw.empty());
  EXPECT_EQ(raw.back(), "\x1b]22;pointer\x07");
  const std::string vp = m.viewport.View();
  const std::string under = underlineLink(m, vp);
  EXPECT_NE(under.find("\x1b[4mhttps://x.org/a-b\x1b[24m"), std::string::npos);
  m.screen.linkMode = false;
  handleMouseMotion(m, 16, 1, 0, 0);
  EXPECT_EQ(m.screen.hoveredURL, "");
  EXPECT_EQ(raw.back(), "\x1b]22;\x07");
}

TEST_F(SelectionTest, FooterSelectionCopiesItsPlainText) {
  m.providerName = "acme";
  m.modelID = "m1";
  updatePRLinkBounds(m);
  handleMouseDown(m, 0, m.height - 2, kMouseLeft, 0);
  handleMouseMotion(m, 9, m.height - 2, kMouseLeft, 0);
  handleMouseUp(m, 0)();
  EXPECT_EQ(clipboard->copies, std::vector<std::string>{"acme/m1"});
}

}  // namespace
}  // namespace lumect::tui
