#include "tui/screen/pointer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/clipboard.h"
#include "tests/support/temp_home.h"
#include "tui/composer/composer_size.h"
#include "tui/screen/frame.h"
#include "tui/screen/layout.h"
#include "tui/screen/selection.h"
#include "tui/transcript/links.h"
#include "tui/transcript/transcript_fixture.h"
#include "tui/transcript/transcript_text.h"
#include "tui/view.h"

namespace lumect::tui {
namespace {

template <typename T>
T pointerMsg(int x, int y, ui::MouseButton b = ui::MouseButton::Left, uint16_t mod = 0) {
  T msg;
  msg.x = x;
  msg.y = y;
  msg.button = b;
  msg.mod = mod;
  return msg;
}

template <typename T>
T pointerKey(char32_t code) {
  T k;
  k.code = code;
  return k;
}

class PointerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m.height = 24;
    m.composer.input.SetWidth(78);
    m.composer.input.SetHeight(1);
    m.screen.frameState = std::make_shared<RenderedFrameState>();
    m.screen.clipboard = clipboard;
    m.screen.opener = opener;
    m.screen.writeRaw = [this](std::string s) { raw.push_back(std::move(s)); };
    std::string text;
    for (int i = 0; i < 40; ++i)
      text += "line " + std::to_string(i) + " https://x.org/p" + std::to_string(i) + " end\n";
    t.addCached(text);
    recalcViewportHeight(m);
    m.updateViewport();
    // Scrolled up: the whole screen below the top row is transcript.
    m.viewport.SetYOffset(10);
    m.userScrolled = true;
    frame();
  }
  // Composes the screen so the hit regions match the state, as each frame does.
  void frame() { (void)m.View(); }
  ui::Cmd click(int x, int y, uint16_t mod = 0, ui::MouseButton b = ui::MouseButton::Left) {
    return m.Update(pointerMsg<ui::MouseClickMsg>(x, y, b, mod));
  }
  ui::Cmd release(int x, int y, uint16_t mod = 0) {
    return m.Update(pointerMsg<ui::MouseReleaseMsg>(x, y, ui::MouseButton::Left, mod));
  }
  void move(int x, int y, uint16_t mod = 0) {
    (void)m.Update(pointerMsg<ui::MouseMotionMsg>(x, y, ui::MouseButton::None, mod));
  }
  ui::Cmd wheel(ui::MouseButton b) { return m.Update(pointerMsg<ui::MouseWheelMsg>(5, 5, b)); }
  // The URL the screen row shows, from "line N https://x.org/pN end".
  std::string urlOnRow(int row) const {
    const std::string& plain = m.screen.frameState->frame.Lines[static_cast<size_t>(row)];
    const size_t a = plain.find("https://");
    return plain.substr(a, plain.find(' ', a) - a);
  }
  static void run(const ui::Cmd& c) {
    ASSERT_TRUE(c);
    (void)c();
  }

  testing::Transcript t{80, 20};
  model& m = t.m;
  std::shared_ptr<platform::FakeClipboard> clipboard = std::make_shared<platform::FakeClipboard>();
  std::shared_ptr<platform::FakeOpener> opener = std::make_shared<platform::FakeOpener>();
  std::vector<std::string> raw;
};

TEST_F(PointerTest, LinkModeKeysToggleItAndReevaluateTheHover) {
  struct Case {
    char32_t code;
    bool switches;
  } cases[] = {
      {ui::KeyLeftCtrl, true},   {ui::KeyRightCtrl, true},   {ui::KeyLeftSuper, true},
      {ui::KeyRightSuper, true}, {ui::KeyLeftMeta, true},    {ui::KeyRightMeta, true},
      {ui::KeyLeftShift, false}, {ui::KeyRightShift, false}, {ui::KeyLeftAlt, false},
  };
  // The pointer rests on a URL with no modifier held: nothing hovered yet.
  move(12, 3);
  ASSERT_TRUE(m.screen.hoveredURL.empty());
  const std::string url = urlOnRow(3);
  for (const auto& c : cases) {
    (void)m.Update(pointerKey<ui::KeyPressMsg>(c.code));
    EXPECT_EQ(m.screen.linkMode, c.switches) << static_cast<uint32_t>(c.code);
    EXPECT_EQ(m.screen.hoveredURL, c.switches ? url : "") << static_cast<uint32_t>(c.code);
    if (c.switches) {
      EXPECT_EQ(raw.back(), "\x1b]22;pointer\x07");
    }
    (void)m.Update(pointerKey<ui::KeyReleaseMsg>(c.code));
    EXPECT_FALSE(m.screen.linkMode);
    EXPECT_TRUE(m.screen.hoveredURL.empty());
  }
  // Pressed while the pointer's place is unknown, it only switches the mode.
  m.screen.lastHoverX = -1;
  (void)m.Update(pointerKey<ui::KeyPressMsg>(ui::KeyLeftCtrl));
  EXPECT_TRUE(m.screen.linkMode);
  EXPECT_TRUE(m.screen.hoveredURL.empty());
}

TEST_F(PointerTest, ModifierBitsOfMotionAndClicksSetLinkMode) {
  move(12, 3);
  // Ctrl held on the very same cell: link mode on and the hover looked at again.
  move(12, 3, ui::ModCtrl);
  EXPECT_TRUE(m.screen.linkMode);
  EXPECT_EQ(m.screen.hoveredURL, urlOnRow(3));
  frame();
  EXPECT_NE(m.screen.frameState->frame.Text.find("\x1b[4mhttps://x.org/"), std::string::npos);
  move(12, 3);
  EXPECT_FALSE(m.screen.linkMode);
  EXPECT_TRUE(m.screen.hoveredURL.empty());
  move(12, 4, ui::ModSuper);
  EXPECT_TRUE(m.screen.linkMode);

  // A click without the modifier takes link mode away: the URL is not opened.
  frame();
  (void)click(12, 4);
  (void)release(12, 4);
  EXPECT_FALSE(m.screen.linkMode);
  EXPECT_TRUE(opener->opened.empty());
  // With Ctrl, the link under the click opens, without waiting.
  frame();
  run(click(12, 5, ui::ModCtrl));
  EXPECT_EQ(opener->opened, std::vector<std::string>{urlOnRow(5)});
  EXPECT_EQ(opener->waited, std::vector<bool>{false});
}

TEST_F(PointerTest, OnlyWebURLsReachTheOpener) {
  struct Case {
    const char* url;
    bool web;
  } cases[] = {
      {"https://x.org/a?b=c", true}, {"HTTP://X.ORG", true},        {"http://", false},
      {"file:///etc/passwd", false}, {"/etc/passwd", false},        {"javascript:alert(1)", false},
      {"-https://x.org", false},     {"https://x.org/\nrm", false}, {"ftp://x.org", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isWebURL(c.url), c.web) << c.url;
    EXPECT_EQ(static_cast<bool>(openWebURLCmd(m.screen, c.url)), c.web) << c.url;
  }
}

// A path marked as a link opens through the opener, as its absolute path in the working folder.
TEST_F(PointerTest, AMarkedPathOpensTheFile) {
  testsupport::TempHome home;
  testsupport::TempHome::Write(home.WorkDir() + "/notes.txt", "n");
  m.workingDir = home.WorkDir();
  t.addCached("see notes.txt here\n");
  m.viewport.GotoBottom();
  m.userScrolled = false;
  m.updateViewport();
  frame();
  int row = -1;
  for (int r = 0; r < static_cast<int>(m.screen.frameState->frame.Lines.size()); ++r) {
    if (m.screen.frameState->frame.Lines[static_cast<size_t>(r)].find("see notes.txt") !=
        std::string::npos)
      row = r;
  }
  ASSERT_GE(row, 0);
  move(6, row, ui::ModCtrl);
  EXPECT_EQ(m.screen.hoveredURL, "notes.txt");
  run(click(6, row, ui::ModCtrl));
  ASSERT_EQ(opener->opened.size(), 1u);
  EXPECT_EQ(opener->opened[0], home.WorkDir() + "/notes.txt");
  EXPECT_EQ(raw.back(), "\x1b]22;pointer\x07");
}

TEST_F(PointerTest, FooterDragCopiesTheTrimmedCharactersBetweenItsColumns) {
  const int row = m.height - 2;
  // Multi-byte characters count as one column each.
  m.screen.footerPlain = " ab·é  xy   ·  z";
  struct Case {
    int from, to;
    std::vector<std::string> copies;
  } cases[] = {
      {10, 4, {"é  xy"}},  // backwards: columns 4 to 9, trimmed
      {1, 5, {"ab·é"}},    // across the multi-byte characters
      {7, 7, {}},          // released on the start column
      {9, 12, {}},         // only blanks
      {14, 99, {"z"}},     // clamped to the text
      {-3, 2, {"a"}},
  };
  for (const auto& c : cases) {
    clipboard->copies.clear();
    EXPECT_FALSE(click(c.from, row));
    EXPECT_TRUE(m.screen.footerDragActive);
    move(c.to, row);
    EXPECT_EQ(m.screen.footerDragCurrentX, c.to);
    ui::Cmd copy = release(c.to, row);
    EXPECT_FALSE(m.screen.footerDragActive);
    if (copy) (void)copy();
    EXPECT_EQ(clipboard->copies, c.copies) << c.from << ".." << c.to;
  }
  // A click elsewhere ends a drag; the next release then copies nothing of the footer.
  (void)click(3, row);
  (void)click(3, 2);
  EXPECT_FALSE(m.screen.footerDragActive);
  clipboard->copies.clear();
  if (ui::Cmd c = release(3, 2)) (void)c();
  EXPECT_TRUE(clipboard->copies.empty());
}

TEST_F(PointerTest, ThePullRequestLinkOpensFromTheFooterWithoutADrag) {
  m.screen.footerPlain = " main  #12";
  m.screen.prLinkURL = "https://git.example/o/r/pull/12";
  m.screen.prLinkX0 = 7;
  m.screen.prLinkX1 = 10;
  frame();
  const int row = m.height - 2;
  EXPECT_FALSE(click(6, row));  // beside it: a drag starts
  EXPECT_TRUE(m.screen.footerDragActive);
  (void)release(6, row);
  for (int x : {7, 9}) {
    run(click(x, row));
    EXPECT_FALSE(m.screen.footerDragActive);
  }
  // Outside link mode too; the frame's region and the footer rule agree.
  EXPECT_EQ(opener->opened, (std::vector<std::string>{m.screen.prLinkURL, m.screen.prLinkURL}));
  // The same without a frame region for it (a frame from before the link was known).
  m.screen.frameState->byRow.clear();
  run(click(8, row));
  EXPECT_EQ(opener->opened.size(), 3u);
  // A link that is not a web address is refused.
  m.screen.prLinkURL = "javascript:alert(1)";
  m.screen.frameState->byRow.clear();
  EXPECT_FALSE(click(8, row));
  EXPECT_EQ(opener->opened.size(), 3u);
}

TEST_F(PointerTest, WheelScrollsUnlessThePickerShowsMatches) {
  m.viewport.MouseWheelDelta = 1;  // as every window size sets it
  m.screen.clickPinActive = true;
  m.screen.clickPinItem = 99;  // pinned to nothing on screen: the pin itself moves nothing
  m.userScrolled = false;
  t.clock.Advance(std::chrono::seconds(5));
  EXPECT_TRUE(wheel(ui::MouseButton::WheelUp));  // the scrollbar's hide timer
  EXPECT_EQ(m.viewport.YOffset(), 9);
  EXPECT_TRUE(m.userScrolled);
  EXPECT_FALSE(m.screen.clickPinActive);
  EXPECT_TRUE(m.screen.scrollbarVisible);
  EXPECT_EQ(m.screen.lastScrollTime, t.clock.WallNow());

  m.composer.skillSelector.Active = true;
  m.composer.skillSelector.Matches.push_back({.Name = "compact"});
  m.screen.scrollbarVisible = false;
  EXPECT_FALSE(wheel(ui::MouseButton::WheelDown));
  EXPECT_EQ(m.viewport.YOffset(), 9);
  EXPECT_FALSE(m.screen.scrollbarVisible);

  // Open with nothing matching, the transcript scrolls; reaching the bottom clears the flag.
  m.composer.skillSelector.Matches.clear();
  m.viewport.SetYOffset(m.viewport.maxYOffset() - 1);
  (void)wheel(ui::MouseButton::WheelDown);
  EXPECT_EQ(m.viewport.YOffset(), m.viewport.maxYOffset());
  EXPECT_FALSE(m.userScrolled);
}

// At the bottom the view lays out its own transcript height, which can differ from the
// model's stored one; the pointer must act on what is drawn under it.
TEST_F(PointerTest, AtTheBottomThePointerActsOnTheRowDrawnUnderIt) {
  m.viewport.GotoBottom();
  m.userScrolled = false;
  frame();
  const auto& lines = m.screen.frameState->frame.Lines;
  int shown = 0;
  for (int row = 1; row < static_cast<int>(lines.size()); ++row) {
    const std::string drawn = lines[static_cast<size_t>(row)];
    if (drawn.rfind("line ", 0) != 0) continue;
    ++shown;
    EXPECT_EQ(stripAnsi(m.vpLines[static_cast<size_t>(mouseToContent(m, row, 0).first)]),
              drawn.substr(0, drawn.find_last_not_of(' ') + 1))
        << row;
    // Hovered in link mode: the row's own URL, underlined on that row.
    move(12, row, ui::ModCtrl);
    EXPECT_EQ(m.screen.hoveredURL, urlOnRow(row)) << row;
    frame();
    EXPECT_NE(
        transcript::splitLines(m.screen.frameState->frame.Text)[static_cast<size_t>(row)].find(
            "\x1b[4mhttps://"),
        std::string::npos)
        << row;
    move(12, row);
    // A drag along the row copies its own text and highlights that row.
    clipboard->copies.clear();
    (void)click(0, row);
    move(7, row);
    frame();
    EXPECT_NE(
        transcript::splitLines(m.screen.frameState->frame.Text)[static_cast<size_t>(row)].find(
            selectionOnSequence(m)),
        std::string::npos)
        << row;
    run(release(7, row));
    EXPECT_EQ(clipboard->copies, std::vector<std::string>{drawn.substr(0, 7)}) << row;
    frame();
  }
  EXPECT_GT(shown, 10);
  // Dragged onto the top row, the transcript scrolls three rows up from where it was drawn.
  const int top = mouseToContent(m, 1, 0).first;
  (void)click(0, 5);
  move(0, 1);
  frame();
  EXPECT_EQ(m.screen.frameState->frame.Lines[1].rfind(stripAnsi(m.vpLines[top - 3]), 0), 0u)
      << m.screen.frameState->frame.Lines[1];
  (void)release(0, 1);
}

TEST_F(PointerTest, AtTheBottomAClickTogglesTheItemDrawnUnderItAndKeepsItThere) {
  m.items.clear();
  std::vector<int> results;
  for (int i = 0; i < 30; ++i) {
    results.push_back(t.add(testing::item(itemToolResult, "one\ntwo\nthree")));
    t.setCached(results.back(), "  result " + std::to_string(i) + "\n");
  }
  m.invalidateSettled();
  m.updateViewport();
  m.viewport.GotoBottom();
  m.userScrolled = false;
  frame();
  // Rows near the end of the transcript, the very last one included.
  for (int i : {29, 27, 22}) {
    const std::string want = "  result " + std::to_string(i);
    const auto& lines = m.screen.frameState->frame.Lines;
    int row = -1;
    for (size_t r = 1; r < lines.size() && row < 0; ++r) {
      if (lines[r].substr(0, lines[r].find_last_not_of(' ') + 1) == want) {
        row = static_cast<int>(r);
      }
    }
    ASSERT_GE(row, 0) << i << "\n" << m.screen.frameState->frame.Text;
    const auto [action, hit] = DispatchPointer(m, {3, row});
    ASSERT_TRUE(hit) << i;
    EXPECT_EQ(action.Target.Item, results[static_cast<size_t>(i)]) << i;
    (void)click(3, row);
    (void)release(3, row);
    for (int k = 0; k < 30; ++k) {
      EXPECT_EQ(m.items[static_cast<size_t>(results[static_cast<size_t>(k)])].DisplayLevel != 0,
                k == i)
          << "clicked " << i << ", item " << k;
    }
    // Expanded in place: its first line is still drawn on the clicked row.
    frame();
    const auto [after, again] = DispatchPointer(m, {3, row});
    ASSERT_TRUE(again) << i;
    EXPECT_EQ(after.Target.Item, results[static_cast<size_t>(i)]) << i;
    EXPECT_EQ(after.VisualLine, t.firstRowOf(results[static_cast<size_t>(i)])) << i;
    // Folded again for the next case.
    m.items[static_cast<size_t>(results[static_cast<size_t>(i)])].DisplayLevel = 0;
    t.setCached(results[static_cast<size_t>(i)], want + "\n");
    m.invalidateSettled();
    m.screen.clickPinActive = false;
    m.userScrolled = false;
    m.updateViewport();
    m.viewport.GotoBottom();
    frame();
  }
}

TEST_F(PointerTest, ItemClicksPassTheWrappedContentColumn) {
  // One long line that wraps onto a second row, drawn by a tool result.
  m.items.clear();
  t.addCached(std::string(100, 'x') + "\n", itemToolResult);
  m.invalidateSettled();
  m.updateViewport();
  m.viewport.GotoTop();
  frame();
  (void)click(7, 2);
  EXPECT_EQ(m.screen.selection.startY, 0);
  EXPECT_EQ(m.screen.selection.startX, 80 + 7);
  EXPECT_EQ(m.screen.selection.currentX, 80 + 7);
  EXPECT_EQ(m.screen.selection.startScreen, 2);
  // Handled on the press: the release selects and copies nothing.
  EXPECT_FALSE(release(7, 2));
  EXPECT_TRUE(clipboard->copies.empty());
}

TEST_F(PointerTest, UserItemToggleShowsAndFoldsItsPastes) {
  m.items.clear();
  conversationItem u = testing::item(itemUser, "look at [Pasted #1 +2 lines] please");
  u.PastedTexts["[Pasted #1 +2 lines]"] = "alpha\nbeta\ngamma";
  const int i = t.add(std::move(u));
  m.invalidateSettled();
  m.updateViewport();
  m.viewport.GotoTop();
  frame();
  int row = -1, col = -1;
  const auto& lines = m.screen.frameState->frame.Lines;
  for (size_t r = 0; r < lines.size() && row < 0; ++r) {
    if (const size_t at = lines[r].find("[Pasted #1"); at != std::string::npos) {
      row = static_cast<int>(r);
      col = static_cast<int>(at) + 3;
    }
  }
  ASSERT_GE(row, 0) << m.screen.frameState->frame.Text;
  EXPECT_FALSE(click(col, row));
  EXPECT_EQ(m.items[static_cast<size_t>(i)].DisplayLevel, 4);
  EXPECT_TRUE(m.items[static_cast<size_t>(i)].deferExempt);
  EXPECT_NE(t.plain().find("gamma"), std::string::npos);
  frame();
  // Expanded, the toggle is on the item's first row.
  (void)click(0, row);
  EXPECT_EQ(m.items[static_cast<size_t>(i)].DisplayLevel, 0);
}

TEST_F(PointerTest, ClicksInTheComposerPlaceItsCursor) {
  // The transcript ends with a folded tool result that a click on it would unfold.
  const int result = t.add(testing::item(itemToolResult, "one\ntwo\nthree"));
  t.setCached(result, "  result of three lines\n");
  m.invalidateSettled();
  m.composer.input.SetValue("first line\nsecond line");
  m.autoResizeInput();
  m.updateViewport();
  m.viewport.GotoBottom();
  frame();
  const int top = composerScreenRow(m);
  ASSERT_GT(top, m.viewport.Height());
  // The row shows the composer's first line behind its prompt.
  EXPECT_NE(m.screen.frameState->frame.Lines[static_cast<size_t>(top)].find("first line"),
            std::string::npos);
  const int prompt = m.composer.input.PromptWidth();
  (void)click(prompt + 3, top + 1);
  EXPECT_EQ(m.composer.input.Line(), 1);
  EXPECT_EQ(m.composer.input.Column(), 3);
  // A press there starts no transcript selection that a release could copy.
  (void)release(prompt + 3, top + 1);
  EXPECT_TRUE(clipboard->copies.empty());
  EXPECT_EQ(m.items[static_cast<size_t>(result)].DisplayLevel, 0);
  // Scrolled far up, the bottom section slides away and the composer with it.
  m.viewport.GotoTop();
  EXPECT_EQ(composerScreenRow(m), -1);
}

TEST_F(PointerTest, ClickOnAComposerPlaceholderExpandsIt) {
  // Through the frame's region, and, with no region under the press, through the cursor the
  // press placed.
  for (bool regions : {true, false}) {
    m.composer.input.SetValue("see ");
    insertPastePlaceholder(m.composer, std::string(600, 'q'));
    m.composer.input.InsertString(" now");
    m.autoResizeInput();
    m.updateViewport();
    m.viewport.GotoBottom();
    frame();
    if (!regions) m.screen.frameState->byRow.clear();
    const int top = composerScreenRow(m);
    ASSERT_GE(top, 0);
    const std::string& row = m.screen.frameState->frame.Lines[static_cast<size_t>(top)];
    const size_t at = row.find("[Pasted #");
    ASSERT_NE(at, std::string::npos) << row;
    // Just after the closing bracket the text stays as it is.
    const int end = static_cast<int>(row.find(']', at)) + 1;
    (void)click(end, top);
    (void)release(end, top);
    EXPECT_EQ(m.composer.pastedTexts.size(), 1u) << regions;
    frame();
    if (!regions) m.screen.frameState->byRow.clear();
    (void)click(static_cast<int>(at) + 2, top);
    EXPECT_EQ(m.composer.input.Value(), "see " + std::string(600, 'q') + " now") << regions;
    EXPECT_TRUE(m.composer.pastedTexts.empty()) << regions;
    (void)release(static_cast<int>(at) + 2, top);
    EXPECT_TRUE(clipboard->copies.empty());
  }
}

}  // namespace
}  // namespace lumect::tui
