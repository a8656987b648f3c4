/*
 * Checks the footer by layout fields, by plain text and by feeding the drawn line to a terminal
 * emulator that reports each cell's text and colour. The fixture gives every test an 80-column
 * dark model with a short name and folder, so column positions can be worked out by hand. Tests
 * that look at the link or a drag call updatePRLinkBounds first, because rendering reads the
 * stored columns and plain line.
 */
#include "tui/screen/footer.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "tui/screen/notifications.h"
#include "tui/screen/vterm_screen.h"
#include "tui/transcript/test_items.h"
#include "tui/transcript/toolfmt.h"
#include "ui/text.h"

namespace lumect::tui {
namespace {

using namespace std::chrono_literals;
using testing::cellScreen;

class FooterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Full colour output lets the tests compare exact hex colours with what reaches the terminal
    // cells.
    ui::SetColorProfile(ui::ColorProfile::TrueColor);
    m.clock = &clock;
    m.theme.Dark = true;
    m.width = 80;
    m.providerName = "acme";
    m.modelID = "m1";
    m.workingDir = "/work/proj";
  }
  // Replaces the whole git state, so a second call in the same test leaves nothing of the earlier
  // pull request behind.
  void withPR(int number, int status = 0, std::string state = "OPEN") {
    m.screen.gitInfo = std::make_shared<gitStatusInfo>();
    m.screen.gitInfo->PR = std::make_shared<gitPRInfo>();
    m.screen.gitInfo->PR->Number = number;
    m.screen.gitInfo->PR->URL = "https://example.com/pr/" + std::to_string(number);
    m.screen.gitInfo->PR->Status = status;
    m.screen.gitInfo->PR->State = std::move(state);
  }
  base::FakeClock clock;
  model m;
};

TEST_F(FooterTest, LeftPartForms) {
  struct Case {
    bool busy;
    double cost;
    int busyAgents;
    std::string queued;
    int queuedCount;
    std::string want;
  } cases[] = {
      {false, 0, 0, "", 0, " acme/m1"},
      {false, 0.004, 0, "", 0, " acme/m1"},
      {false, 0.005, 0, "", 0, " acme/m1 · $0.01"},
      {false, 0, 1, "", 0, " acme/m1 · 1 agent · Ctrl+D to stop"},
      {false, 0, 2, "", 0, " acme/m1 · 2 agents · Ctrl+D to stop"},
      {true, 1.5, 1, "", 0, " Esc to interrupt · 1 agent · $1.50"},
      {true, 0, 0, "next", 0, " 1 queued · Esc to interrupt"},
      {true, 0, 0, "next", 3, " 3 queued · Esc to interrupt"},
  };
  for (const auto& c : cases) {
    m.busy = c.busy;
    m.sessionCostUSD = c.cost;
    m.composer.queuedPrompt = c.queued;
    m.composer.queuedCount = c.queuedCount;
    // The model is shared by all cases, so agents from the previous one have to go.
    m.subagentStreamState.clear();
    for (int i = 0; i < c.busyAgents; ++i) {
      auto st = std::make_shared<streamState>();
      st->Busy = true;
      m.subagentStreamState["a" + std::to_string(i)] = st;
    }
    EXPECT_EQ(computeFooterLayout(m).left, c.want);
  }
  m.busy = false;
  m.subagentStreamState.clear();
  m.planMode = m.exploreMode = m.composer.vim.enabled = true;
  m.composer.vim.mode = vimMode::Visual;
  EXPECT_EQ(computeFooterLayout(m).left, " acme/m1 · plan · explore · VISUAL");
  // Switched off again so that the sub-agent checks below see just the name and the model.
  m.planMode = m.exploreMode = m.composer.vim.enabled = false;
  m.composer.queuedPrompt.clear();

  // While a sub-agent's conversation is shown, the line names it.
  conversationItem group;
  group.Kind = itemTaskGroup;
  group.Text = "1. Surveyor";
  group.ToolID = "sub-1";
  m.mainItems = {group};
  m.items = {group};
  m.subAgentGroups["sub-1"] = 0;
  m.subAgentNumbers["sub-1"] = "1";
  m.activeConversation = "sub-1";
  EXPECT_EQ(computeFooterLayout(m).left, " viewing 1. Surveyor · acme/m1");
  m.busy = true;
  EXPECT_EQ(computeFooterLayout(m).left, " viewing 1. Surveyor · Esc to interrupt");
}

TEST_F(FooterTest, FitsWithTheGapAndTrailingSpace) {
  const footerLayout f = computeFooterLayout(m);
  const std::string plain = f.plainText();
  // The left text takes 8 columns and the folder 10, so the padding is 80 - 4 - 18 = 58. With the
  // trailing space that makes 8 + 58 + 10 + 1 = 77.
  EXPECT_EQ(ui::Width(plain), m.width - 3);
  EXPECT_EQ(plain.substr(plain.size() - std::string("/work/proj ").size()), "/work/proj ");
  EXPECT_EQ(f.padLeft, m.width - 4 - ui::Width(f.left) - ui::Width(f.right));
  // On the terminal the last three columns stay empty and the line is grey.
  cellScreen s(80, 2);
  s.feed(renderInfoLine(m));
  EXPECT_EQ(s.row(0), plain.substr(0, plain.size() - 1));
  EXPECT_EQ(s.color(0, 1), 245);
  // A narrow terminal cuts the folder, never the whole line past the edge.
  m.width = 20;
  m.workingDir = "/a/very/long/folder/name/here";
  EXPECT_LE(ui::Width(renderInfoLine(m)), 20);
}

TEST_F(FooterTest, PillHalvesPutTheOddColumnRight) {
  m.subAgentGroups["s1"] = 0;  // a pill needs a sub-agent group
  m.items.push_back(testitems::itemBuilder(itemTaskGroup, "worker").id("s1").v);
  footerLayout f = computeFooterLayout(m);
  ASSERT_FALSE(f.pill.empty());
  const int h = ui::Width(f.left) + ui::Width(f.right) + ui::Width(f.pill);
  // Takes off the gap of 4 and the one column that each side of the pill gets before the rest is
  // halved.
  const int m2 = m.width - h - 4 - 2;
  EXPECT_EQ(f.padLeft, 1 + m2 / 2);
  EXPECT_EQ(f.padRight, m2 - m2 / 2 + 1);
  // An odd remainder makes the right side one column wider; an even one leaves both equal.
  EXPECT_GE(f.padRight, f.padLeft);
}

// The label rows cover both sides of the switch to whole numbers: 9960 of 100000 is 9.96 and keeps
// a decimal, while 457 of 1000 is 45.7 and loses it. A stored 45 percent with no tokens used and
// no maximum gives no label.
TEST_F(FooterTest, ContextLabelAndColourBands) {
  struct Label {
    int64_t used, max, percent;
    bool estimated;
    std::string want;
  } labels[] = {
      {9960, 100000, 0, false, "10.0%"},
      {10000, 100000, 0, false, "10%"},
      {0, 0, 45, true, ""},
      {457, 1000, 0, true, "~45%"},
      {0, 1000, 0, false, "0.0%"},
      {500, 0, 33, false, "33%"},
  };
  for (const auto& c : labels) {
    m.contextUsedTokens = c.used;
    m.contextMaxTokens = c.max;
    m.contextPercent = c.percent;
    m.contextEstimated = c.estimated;
    EXPECT_EQ(contextPercentLabel(m), c.want) << c.used << "/" << c.max;
  }
  m.contextUsedTokens = m.contextMaxTokens = 0;
  EXPECT_EQ(computeFooterLayout(m).right, "/work/proj");  // no label, no separator

  // Above 100000 used tokens the built-in threshold is 70 with saveData off. So 70 gets the
  // strongest colour, 69 the middle one, and 60, exactly ten below, stays grey.
  m.contextUsedTokens = 120000;
  struct Band {
    int64_t percent;
    std::string want;
  } bands[] = {{69, "#D4A843"}, {70, "#D06060"}, {60, "245"}};
  for (const auto& b : bands) {
    m.contextPercent = b.percent;
    EXPECT_EQ(contextPercentStyle(m).GetForeground(), b.want) << b.percent;
  }
  m.theme.Dark = false;
  m.contextPercent = 70;
  EXPECT_EQ(contextPercentStyle(m).GetForeground(), "#B91C1C");
}

TEST_F(FooterTest, PullRequestLinkColumns) {
  withPR(42, 3);
  updatePRLinkBounds(m);
  ASSERT_EQ(m.screen.prLinkURL, "https://example.com/pr/42");
  // Indexing bytes with a column number works here because everything in front of the label is
  // ASCII.
  EXPECT_EQ(m.screen.footerPlain.substr(static_cast<size_t>(m.screen.prLinkX0), 3), "#42");
  EXPECT_EQ(m.screen.prLinkX1 - m.screen.prLinkX0, 3);
  cellScreen s(80, 2);
  s.feed(renderInfoLine(m));
  EXPECT_EQ(s.row(0).substr(static_cast<size_t>(m.screen.prLinkX0 - 3), 6), "PR #42");
  EXPECT_EQ(s.color(0, m.screen.prLinkX0 - 3), cellScreen::rgb(0x5EC66A));
  EXPECT_TRUE(s.cell(0, m.screen.prLinkX0).attrs.underline);
  // prLinkX1 is the first column after the number, so the underline must already have ended there.
  EXPECT_FALSE(s.cell(0, m.screen.prLinkX1).attrs.underline);

  // A number that does not fit in the right part: no label, no link.
  m.width = 14;
  // The left text and the gap use 12 of the 14 columns, so the right part is cut to "PR" and the
  // number is lost. The columns stored for #42 above must be reset as well.
  m.workingDir = "/w";
  withPR(123456789);
  updatePRLinkBounds(m);
  EXPECT_EQ(computeFooterLayout(m).prLabel, "");
  EXPECT_EQ(m.screen.prLinkX0, 0);
  EXPECT_EQ(m.screen.prLinkX1, 0);
  EXPECT_EQ(m.screen.prLinkURL, "");
}

TEST_F(FooterTest, DragHighlightsTheColumnsBetweenItsEnds) {
  // Stores the plain line that the highlighted drawing is built from; without it there would be no
  // characters to mark.
  updatePRLinkBounds(m);
  m.screen.footerDragActive = true;
  m.screen.footerDragX = 10;
  m.screen.footerDragCurrentX = 4;
  cellScreen s(80, 2);
  s.feed(renderInfoLine(m));
  // The drag runs from 10 back to 4. The loop starts and ends two columns outside that range to
  // catch a highlight that spreads too far.
  for (int x = 2; x < 12; ++x) {
    EXPECT_EQ(s.color(0, x, true), x >= 4 && x < 10 ? cellScreen::rgb(0x404050) : -1) << x;
  }
}

// Four calls are added but one lies before the user item, so three are expected. The result
// without an error adds to neither count.
TEST_F(FooterTest, TurnSummaryCountsToolsBackToTheUserItem) {
  m.turnStart = clock.WallNow();
  // The clock moves after turnStart is taken, which makes the duration exactly three seconds.
  clock.Advance(3s);
  m.turnChars = 4000;
  auto add = [&](itemKind k, bool err = false) {
    auto it = testitems::itemBuilder(k, "x").v;
    it.IsError = err;
    m.items.push_back(it);
  };
  add(itemToolCall);  // an earlier turn
  add(itemUser);
  for (int i = 0; i < 3; ++i) add(itemToolCall);
  add(itemToolResult, true);
  add(itemToolResult);
  const std::string want =
      formatDuration(3s) + " · " + formatTokens(4000) + " · 3 tool calls · 1 error";
  EXPECT_EQ(turnSummary(m), want);
  // The working folder's name closes the summary.
  m.notifier = newNotifier("/work/proj");
  EXPECT_EQ(turnSummary(m), want + " · proj");
}

}  // namespace
}  // namespace lumect::tui
