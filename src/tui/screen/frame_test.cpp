/*
 * Checks click regions both by calling the region builder directly and by drawing whole screens.
 * The fixture fills a transcript, compose() lays it out and draws it through View, and the tests
 * then read the published frame state or send cells to DispatchPointer. Item fields and pull
 * request data have to be set before drawing, since regions are fixed at that point.
 */
#include "tui/screen/frame.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/clipboard.h"
#include "tui/screen/clipboard.h"
#include "tui/screen/footer.h"
#include "tui/screen/layout.h"
#include "tui/transcript/transcript_fixture.h"
#include "tui/view.h"

namespace lumect::tui {
namespace {

namespace fs = std::filesystem;

// A transcript of cached items on a 60 by 20 screen, composed with a frame state.
class FrameTest : public ::testing::Test {
 protected:
  // Path matching runs against a real folder holding just notes.txt, and a fake opener records
  // what would be opened.
  void SetUp() override {
    m.height = 20;
    m.composer.input.SetWidth(50);
    m.composer.input.SetHeight(1);
    // The process id keeps test processes running at the same time out of each other's folder.
    dir = fs::temp_directory_path() / ("frame-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "notes.txt") << "x";
    m.workingDir = dir.string();
    m.screen.frameState = std::make_shared<RenderedFrameState>();
    m.screen.opener = opener;
  }
  void TearDown() override { fs::remove_all(dir); }
  // The bounds are measured from the record, so they are updated after it is filled in; call this
  // before compose().
  void withPR() {
    m.screen.gitInfo = std::make_shared<gitStatusInfo>();
    m.screen.gitInfo->PR = std::make_shared<gitPRInfo>();
    m.screen.gitInfo->PR->Number = 7;
    m.screen.gitInfo->PR->URL = "https://example.com/pr/7";
    updatePRLinkBounds(m);
  }
  // The offset is set after both layout calls, so the drawing starts at the first line whatever
  // they did to it.
  void compose() {
    recalcViewportHeight(m);
    m.updateViewport();
    m.viewport.SetYOffset(0);
    (void)View(m);
  }
  // The screen row of an item's k-th line.
  int rowOf(int item, int k = 0) const { return t.firstRowOf(item) + k - m.viewport.YOffset() + 1; }

  // The reference below binds into this object, so it has to be declared first.
  testing::Transcript t{60, 20};
  model& m = t.m;
  fs::path dir;
  std::shared_ptr<platform::FakeOpener> opener = std::make_shared<platform::FakeOpener>();
};

// Column 6 falls inside the URLs, which start at column 4, and column 1 falls on the word before
// them. Together they show which layer answers with link mode on and off.
TEST_F(FrameTest, StackingOrderAndLinkMode) {
  const int answer = t.addCached("see https://a.example/x now\n", itemAssistant);
  const int result = t.addCached("got https://b.example/y\n", itemToolResult);
  const int hyper = t.addCached(
      "\x1b]8;;javascript:alert(1)\x07"
      "click\x1b]8;;\x07 here\n",
      itemToolResult);
  withPR();
  compose();
  const int ya = rowOf(answer), yr = rowOf(result), yh = rowOf(hyper);

  struct Case {
    int y, x;
    bool linkMode;
    bool hit;
    UIActionKind kind;
    TargetID target;
  } cases[] = {
      {ya, 6, false, false, UIActionNone, {}},  // assistant lines are not actionable
      {ya, 6, true, true, UIActionLink, {answer, "https://a.example/x"}},
      {yr, 6, false, true, UIActionItem, {result, ""}},
      {yr, 6, true, true, UIActionLink, {result, "https://b.example/y"}},
      {yr, 1, true, true, UIActionItem, {result, ""}},
      {yh, 1, true, true, UIActionLink, {hyper, "javascript:alert(1)"}},
      {m.height - 2,
       m.screen.prLinkX0,
       false,
       true,
       UIActionLink,
       {-1, "https://example.com/pr/7"}},
  };
  for (const auto& c : cases) {
    // Link mode is read at dispatch time, so switching it needs no new drawing.
    m.screen.linkMode = c.linkMode;
    auto [a, ok] = DispatchPointer(m, {c.x, c.y});
    EXPECT_EQ(ok, c.hit) << c.y << "," << c.x;
    EXPECT_EQ(a.Kind, c.kind) << c.y << "," << c.x;
    EXPECT_EQ(a.Target, c.target) << c.y << "," << c.x;
  }
  // What a hyperlink points at still has to pass the opener's gate.
  EXPECT_FALSE(openCmd(m.screen, m.workingDir, "javascript:alert(1)", false));
  EXPECT_TRUE(opener->opened.empty());
}

TEST_F(FrameTest, BareNamesOnlyForExistingFiles) {
  const int out = t.addCached("edit notes.txt:12 and other.txt\n", itemToolResult);
  compose();
  std::vector<std::string> links;
  // Both links have the same Z, so their order here is the order in which they were built.
  for (const auto& r : m.screen.frameState->byRow[rowOf(out)]) {
    if (r.Action.Kind == UIActionLink) links.push_back(r.Target.Value);
  }
  // The path form with its line number and the bare name inside it; nothing for the missing file.
  EXPECT_EQ(links, (std::vector<std::string>{"notes.txt:12", "notes.txt"}));
  // The opener gets the resolved absolute path, never the text as matched.
  openCmd(m.screen, m.workingDir, "notes.txt:12", false)();
  EXPECT_EQ(opener->opened, std::vector<std::string>{(dir / "notes.txt").string()});
}

TEST_F(FrameTest, ExpandedItemsReactOnFirstAndLastTwoLines) {
  const int th = t.addCached("a\nb\nc\nd\ne\n", itemThinking);
  // The level decides which rows get regions, so it is raised before the screen is drawn.
  m.items[static_cast<size_t>(th)].DisplayLevel = 4;
  compose();
  for (int k = 0; k < 5; ++k) {
    auto [a, ok] = DispatchPointer(m, {0, rowOf(th, k)});
    // The item has five lines, so its last two are 3 and 4.
    const bool edge = k == 0 || k >= 3;
    EXPECT_EQ(ok && a.Kind == UIActionItem, edge) << k;
  }
}

TEST_F(FrameTest, PlaceholderAcrossRows) {
  const std::vector<std::string> lines = {"", "see [Pasted", "text #1] ok", "x"};
  auto regs = regionsForTextAcrossLines({1, 2}, lines, "[Pasted text #1]", 100, UIActionToggle,
                                        {0, "[Pasted text #1]"}, 0, 0);
  // An assertion, because the lines below index both elements.
  ASSERT_EQ(regs.size(), 2u);
  // "see " takes four cells and "[Pasted" seven, so the first part spans 4 to 11; "text #1]" fills
  // 0 to 8 on the next row.
  EXPECT_EQ(regs[0].Rect.X0, 4);
  EXPECT_EQ(regs[0].Rect.X1, 11);
  EXPECT_EQ(regs[0].Rect.Y0, 1);
  EXPECT_EQ(regs[1].Rect.X0, 0);
  EXPECT_EQ(regs[1].Rect.X1, 8);
  EXPECT_EQ(regs[1].Rect.Y0, 2);
  EXPECT_TRUE(regionsForTextAcrossLines({1}, lines, "", 100, UIActionToggle, {}, 0, 0).empty());
  // Row 3 holds a single character, so a three-character needle has no position to start from.
  EXPECT_TRUE(regionsForTextAcrossLines({3}, lines, "xyz", 100, UIActionToggle, {}, 0, 0).empty());

  // In a user item drawn over two rows, and none once its first line is above the viewport.
  auto user = testing::item(itemUser, "u");
  user.PastedTexts["[Pasted text #1]"] = "body";
  const int u = t.add(user);
  // The line break sits inside the placeholder, as if wrapping had split it there.
  t.setCached(u, "see [Pasted\ntext #1] ok\n");
  // Thirty more lines overfill the 20-row screen, so an offset of 1 is not clamped back to 0.
  for (int i = 0; i < 30; ++i) t.addCached("filler\n", itemAssistant);
  compose();
  int toggles = 0;
  for (const auto& r : m.screen.frameState->frame.Regions)
    toggles += r.Action.Kind == UIActionToggle;
  // One placeholder over two rows gives two regions.
  EXPECT_EQ(toggles, 2);
  // Draws through View directly, since compose() would set the offset back to 0.
  m.viewport.SetYOffset(1);
  (void)View(m);
  toggles = 0;
  for (const auto& r : m.screen.frameState->frame.Regions)
    toggles += r.Action.Kind == UIActionToggle;
  EXPECT_EQ(toggles, 0);
}

TEST_F(FrameTest, FirstDispatchComposesTheScreen) {
  const int r = t.addCached("out\n", itemToolResult);
  recalcViewportHeight(m);
  m.updateViewport();
  // Without a frame state DispatchPointer has to draw the screen itself, so compose() is not used.
  // The layout calls above are still needed to give it lines to draw.
  m.screen.frameState.reset();
  // Row 1 is the first transcript row.
  auto [a, ok] = DispatchPointer(m, {0, 1});
  EXPECT_TRUE(ok);
  EXPECT_EQ(a.Target.Item, r);
}

}  // namespace
}  // namespace lumect::tui
