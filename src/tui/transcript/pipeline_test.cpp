#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tui/transcript/render_item.h"
#include "tui/transcript/transcript_fixture.h"

namespace lumect::tui {
namespace {

using testing::call;
using testing::group;
using testing::item;
using testing::Transcript;

// Every index entry names an item or a checklist label, and every row of the text has one,
// except the lines after the last entry (the status line, the empty text after the last "\n").
void expectIndexCoversText(const Transcript& t) {
  for (int e : t.m.itemLines) {
    EXPECT_TRUE(e == -2 || (e >= 0 && e < static_cast<int>(t.m.items.size()))) << e;
  }
  EXPECT_LE(t.m.vpRawItemLines.size(), t.m.vpLines.size());
  // The viewport holds the same lines as the text, split at every line feed.
  std::string joined;
  for (size_t k = 0; k < t.m.viewport.LineCount(); ++k) {
    joined += (k ? "\n" : "") + t.m.viewport.Line(k);
  }
  EXPECT_EQ(joined, t.m.vpContent);
}

TEST(PipelineTest, EmptyTranscript) {
  Transcript t;
  t.m.updateViewport();
  EXPECT_EQ(t.m.vpContent, "");
  EXPECT_TRUE(t.m.itemLines.empty());
  EXPECT_TRUE(t.m.viewport.AtBottom());
}

// A finished item is drawn once, then copied from its own cache, then skipped as part of the
// settled prefix; an item still running is drawn on every pass.
TEST(PipelineTest, FinishedItemDrawnOnceThenCachedThenSettled) {
  Transcript t;
  t.add(item(itemUser, "hello"));
  const int b = t.add(item(itemSystem, "working", -1, false));
  const auto& st = t.m.renderStats;

  t.m.updateViewport();
  EXPECT_EQ(st.Drawn, 2u);
  t.m.updateViewport();  // the user item from its cache; it settles
  EXPECT_EQ(st.Drawn, 3u);
  EXPECT_EQ(st.CacheHits, 1u);
  EXPECT_EQ(t.m.settledIdx, 1);

  t.m.items[static_cast<size_t>(b)].Done = true;
  t.m.updateViewport();  // drawn afresh once more, now filling its cache
  EXPECT_EQ(st.Drawn, 4u);
  EXPECT_EQ(st.CacheHits, 1u);
  EXPECT_FALSE(t.m.items[static_cast<size_t>(b)].cachedRender.empty());

  t.m.updateViewport();  // from its cache
  EXPECT_EQ(st.Drawn, 4u);
  EXPECT_EQ(st.CacheHits, 2u);
  EXPECT_EQ(t.m.settledIdx, 2);

  const std::string before = t.m.vpContent;
  t.m.updateViewport();  // through the settled prefix: not touched at all
  EXPECT_EQ(st.Drawn, 4u);
  EXPECT_EQ(st.CacheHits, 2u);
  EXPECT_EQ(t.m.vpContent, before);
  expectIndexCoversText(t);

  // A new item voids the prefix; the finished ones come from their caches again.
  t.add(item(itemUser, "next"));
  t.m.updateViewport();
  EXPECT_EQ(st.Drawn, 5u);
  EXPECT_EQ(st.CacheHits, 4u);
}

// While the last item streams, the viewport shares the settled prefix's lines and takes the
// new ones after them; text, index and viewport lines stay in step.
TEST(PipelineTest, StreamingTailAfterTheSettledPrefix) {
  Transcript t(30);
  t.addCached("one\n");
  t.addCached(std::string(70, 'w') + "\ntwo\n");
  const int s = t.add(item(itemSystem, "streaming", -1, false));
  t.m.updateViewport();
  t.m.updateViewport();
  ASSERT_EQ(t.m.settledIdx, 2);
  const std::vector<viewport::LinePiece> prefix = t.m.settledPieces;
  ASSERT_EQ(prefix.size(), 2u);
  for (const char* text : {"streaming more", "streaming more\nand a second line"}) {
    t.m.items[static_cast<size_t>(s)].Text = text;
    t.m.updateViewport();
    EXPECT_EQ(t.m.settledPieces, prefix);  // shared, not split again
    EXPECT_EQ(t.m.viewport.lines().front(), "one");
    EXPECT_EQ(t.rowsOf(1), 4);  // 70 cells at width 30, and "two"
    expectIndexCoversText(t);
  }
}

TEST(PipelineTest, NarrowTerminalDrawsAtWidthTen) {
  for (auto [width, want] : {std::pair{5, 10}, {14, 10}, {15, 11}, {80, 76}}) {
    Transcript t(width);
    const int i = t.add(item(itemUser, "x"));
    t.m.updateViewport();
    EXPECT_EQ(t.m.items[static_cast<size_t>(i)].cachedRenderWidth, want) << width;
    EXPECT_EQ(t.m.settledWidth, 0);  // nothing settled after one pass
  }
}

TEST(PipelineTest, WideLinesTakeOneEntryPerScreenRow) {
  Transcript t(20);
  const int a = t.addCached(std::string(41, 'x') + "\n");                     // 2w + 1
  const int b = t.addCached(std::string(20, 'y') + "\n");                     // exactly w
  const int c = t.addCached("\x1b[1m" + std::string(18, 'z') + "\x1b[0m\n");  // long in bytes only
  const int d = t.addCached("日本語日本語日本語日本語\n");                    // 24 cells: two rows
  t.m.updateViewport();
  EXPECT_EQ(t.rowsOf(a), 3);
  EXPECT_EQ(t.rowsOf(b), 1);
  EXPECT_EQ(t.rowsOf(c), 1);
  EXPECT_EQ(t.rowsOf(d), 2);
  EXPECT_EQ(t.m.vpRawItemLines, (std::vector<int>{a, b, c, d}));
  EXPECT_EQ(t.m.itemLines.size(), 7u);

  // Width 0 skips the expansion.
  Transcript z(0);
  z.addCached(std::string(41, 'x') + "\n");
  z.m.updateViewport();
  EXPECT_EQ(z.m.itemLines.size(), 1u);
}

TEST(PipelineTest, UnchangedTextLeavesTheViewportAlone) {
  Transcript t(20);
  t.addCached(std::string(41, 'x') + "\n");
  t.m.updateViewport();
  const auto* lines = &t.m.viewport.lines();
  t.m.updateViewport();
  EXPECT_EQ(&t.m.viewport.lines(), lines);
  EXPECT_EQ(t.m.itemLines.size(), 3u);  // the expanded index, restored
}

// Old items of a resumed session show as placeholders, cached per width; one the user expanded
// is drawn in full, and a placeholder keeps the prefix from settling past it.
TEST(PipelineTest, ResumedSessionPlaceholders) {
  Transcript t;
  t.add(call("shell", "command=ls -la", "c0"));
  for (int i = 1; i < 31; ++i) t.add(item(i % 2 ? itemUser : itemAssistant, "turn"));
  t.m.deferredRenderEnd = static_cast<int>(t.m.items.size()) - 30;
  auto& first = t.m.items[0];

  t.m.updateViewport();
  t.m.updateViewport();
  EXPECT_FALSE(first.cachedCompact.empty());
  EXPECT_EQ(first.cachedCompactWidth, t.W());
  EXPECT_TRUE(first.cachedRender.empty());
  EXPECT_EQ(t.m.settledIdx, 0);
  EXPECT_EQ(t.rowsOf(0), 1);
  EXPECT_EQ(t.plain().rfind(ui::Strip(first.cachedCompact), 0), 0u) << t.plain();
  EXPECT_EQ(t.plain().find("Running"), std::string::npos);

  first.deferExempt = true;
  first.cachedRender.clear();
  t.m.invalidateSettled();
  const uint64_t drawn = t.m.renderStats.Drawn;
  t.m.updateViewport();
  EXPECT_EQ(t.m.renderStats.Drawn, drawn + 1);
  EXPECT_FALSE(first.cachedRender.empty());
  EXPECT_EQ(t.m.vpContent.rfind(first.cachedRender, 0), 0u);

  // Items inside the last 30 are never placeholders.
  Transcript u;
  u.add(call("shell", "command=ls", "c0"));
  u.m.deferredRenderEnd = 0;
  u.m.updateViewport();
  EXPECT_TRUE(u.m.items[0].cachedCompact.empty());
}

TEST(PipelineTest, PlaceholderTexts) {
  Transcript t(60);
  const int sys = t.add(item(itemSystem, "note\nsecond"));
  const int think = t.add(item(itemThinking, "first thought\nmore"));
  const int blank = t.add(item(itemThinking, ""));
  const int err = t.add(item(itemError, "boom"));
  const int user = t.add(item(itemUser, "hi"));
  const int g = t.add(group("G", 3));
  const int nested = t.add(call("grep", std::string(200, 'p'), "c1", g));
  const int W = t.W();
  const auto p = [&](int i) { return ui::Strip(t.m.deferredPlaceholder(i, W)); };
  EXPECT_EQ(p(sys), "⏺ note\nsecond\n\n");
  EXPECT_EQ(p(think), "⏺ Thinking — first thought\n");
  EXPECT_EQ(p(blank), "⏺ Thinking\n");
  EXPECT_EQ(p(err), "⏺ Error: boom\n\n");
  EXPECT_EQ(p(user), "");
  EXPECT_EQ(p(g), "");
  // A nested call is indented and its subject cut with "…" to the room left.
  const std::string line = p(nested);
  EXPECT_EQ(line.rfind("   ⏺ ", 0), 0u) << line;
  EXPECT_NE(line.find("…\n"), std::string::npos) << line;
  EXPECT_LT(line.size(), 80u);
}

// With the view scrolled up, the top row's item and the rows of it above the top stay put when
// items arrive below.
TEST(PipelineTest, AnchorHoldsWhileItemsArriveBelow) {
  Transcript t(80, 10);
  for (int i = 0; i < 40; ++i) t.addCached("a\nb\nc\n");
  t.m.updateViewport();
  t.m.userScrolled = true;
  t.m.viewport.SetYOffset(3 * 20 + 1);  // second row of item 20
  for (int i = 0; i < 5; ++i) t.addCached("new\n");
  t.m.updateViewport();
  EXPECT_EQ(t.m.viewport.YOffset(), 61);
  EXPECT_EQ(t.m.firstVisibleItemIdx(), 20);

  // Items above the anchor grow: the anchor follows its item.
  t.setCached(0, "a\nb\nc\nd\ne\n");
  t.m.invalidateSettled();
  t.m.updateViewport();
  EXPECT_EQ(t.m.viewport.YOffset(), 63);

  // Following the end when not scrolled.
  t.m.userScrolled = false;
  t.addCached("last\n");
  t.m.updateViewport();
  EXPECT_TRUE(t.m.viewport.AtBottom());
}

TEST(PipelineTest, ClickPinKeepsTheItemsFirstRow) {
  Transcript t(80, 10);
  for (int i = 0; i < 30; ++i) t.addCached("one\n");
  t.m.updateViewport();
  t.m.screen.clickPinActive = true;
  t.m.screen.clickPinItem = 20;
  t.m.screen.clickPinScreenY = 2;
  // The clicked item expands; one above it grows too.
  t.setCached(20, "one\ntwo\nthree\nfour\n");
  t.setCached(3, "x\ny\n");
  t.m.invalidateSettled();
  t.m.updateViewport();
  EXPECT_TRUE(t.m.userScrolled);
  EXPECT_EQ(t.firstRowOf(20), 21);
  EXPECT_EQ(t.m.viewport.YOffset(), 21 - 2);
}

TEST(PipelineTest, ResizeVoidsCachesAndKeepsTheTopItem) {
  Transcript t(80, 10);
  for (int i = 0; i < 40; ++i)
    t.add(item(i % 2 ? itemAssistant : itemUser, "line " + std::to_string(i)));
  t.add(call("shell", "command=ls", "c1"));
  t.m.deferredRenderEnd = 41;
  t.m.updateViewport();
  t.m.updateViewport();
  ASSERT_GT(t.m.settledIdx, 0);
  t.m.userScrolled = true;
  t.m.scrollToItem(12);
  ASSERT_EQ(t.m.firstVisibleItemIdx(), 12);

  t.m.width = 50;
  t.m.viewport.SetWidth(50);
  t.m.applyResizeRender();
  EXPECT_EQ(t.m.firstVisibleItemIdx(), 12);
  EXPECT_EQ(t.m.items[0].cachedRenderWidth, 46);
  EXPECT_EQ(t.m.items[40].cachedCompactWidth, 46);
  EXPECT_EQ(t.m.settledIdx, 0);  // everything was drawn afresh at the new width

  // At the bottom, a resize stays at the bottom.
  t.m.viewport.GotoBottom();
  t.m.width = 70;
  t.m.viewport.SetWidth(70);
  t.m.applyResizeRender();
  EXPECT_TRUE(t.m.viewport.AtBottom());
}

// Two groups running side by side, both expanded: a status line after each one's members; a
// group that runs alone gets none.
TEST(PipelineTest, RunningGroupStatusLines) {
  for (bool both : {true, false}) {
    Transcript t;
    t.m.busy = true;
    const int g1 = t.add(group("one", 3, -1, false));
    t.add(item(itemUser, "member of one", g1));
    const int g2 = t.add(group("two", 3, -1, !both));
    t.add(item(itemUser, "member of two", g2));
    t.m.updateViewport();
    const std::string text = t.plain();
    size_t lines = 0;
    for (size_t pos = 0; (pos = text.find("Cooking", pos)) != std::string::npos; ++pos) ++lines;
    EXPECT_EQ(lines, both ? 2u : 0u) << text;
    if (both) {
      // g1's line sits between its member and g2, and is indexed to g1.
      EXPECT_LT(text.find("Cooking"), text.find("two"));
      const int row = t.firstRowOf(g2);
      EXPECT_EQ(t.m.itemLines[static_cast<size_t>(row - 1)], g1);
      EXPECT_EQ(t.m.itemLines.back(), g2);
    }
  }
}

// While tasks exist, the task tools' items are drawn once, as the checklist, where their run ends.
TEST(PipelineTest, TaskToolItemsGatherIntoOneChecklist) {
  Transcript t;
  t.m.activeTasks = {{1, "Write the parser", "in_progress", ""}, {2, "Test it", "pending", ""}};
  t.m.taskCreatedAt[1] = 0;
  t.add(item(itemUser, "plan it"));
  const int c1 = t.add(call("task_create", "description=Write the parser", "t1"));
  conversationItem r1 = item(itemToolResult, "created 1");
  r1.ToolID = "t1";
  const int res1 = t.add(r1);
  const int c2 = t.add(call("task_create", "description=Test it", "t2"));
  const int after = t.add(item(itemUser, "go on"));
  const int c3 = t.add(call("task_update", "status=completed", "t3"));
  t.m.updateViewport();

  const std::string text = t.plain();
  EXPECT_EQ(text.find("□ Test it"), text.rfind("□ Test it")) << text;
  EXPECT_NE(text.find("■ Write the parser"), std::string::npos) << text;
  EXPECT_LT(text.find("■ Write the parser"), text.find("go on"));
  for (int i : {c1, res1, c2, c3}) EXPECT_EQ(t.rowsOf(i), 0) << i;
  EXPECT_GT(t.rowsOf(after), 0);
  EXPECT_EQ(t.rowsOf(-2), 2);
  EXPECT_TRUE(t.m.checklistRendered);

  // Without a creation record the checklist goes to the end of the transcript, unless a run of
  // task tools already drew it.
  for (bool toolRun : {false, true}) {
    Transcript e;
    e.m.activeTasks = {{1, "Only task", "pending", ""}};
    if (toolRun) e.add(call("task_list", "", "l1"));
    e.add(item(itemUser, "hi"));
    e.m.updateViewport();
    EXPECT_EQ(e.rowsOf(-2), 1) << toolRun;
    EXPECT_EQ(e.m.itemLines.back() == -2, !toolRun);
  }
}

TEST(PipelineTest, StreamStatusLine) {
  struct Case {
    int64_t chars, modelChars;
    const char* want;
  };
  for (const Case& c : {Case{0, 0, "Cooking…"}, Case{100, 10, "↓"}, Case{100, 60, "↑"}}) {
    Transcript t;
    t.add(item(itemUser, "q"));
    t.m.busy = true;
    t.m.turnChars = c.chars;
    t.m.turnModelChar = c.modelChars;
    t.m.turnStart = t.clock.WallNow() - std::chrono::seconds(5);
    t.m.updateViewport();
    const std::string text = t.plain();
    const size_t nl = text.rfind('\n', text.size() - 2);
    const std::string last = text.substr(nl + 1);
    EXPECT_NE(last.find(c.want), std::string::npos) << last;
    EXPECT_NE(last.find("Cooking"), std::string::npos) << last;
    // The status line takes no index entry.
    EXPECT_EQ(t.m.vpRawItemLines.size() + 2, t.m.vpLines.size());
  }
  Transcript idle;
  idle.add(item(itemUser, "q"));
  idle.m.updateViewport();
  EXPECT_EQ(idle.plain().find("Cooking"), std::string::npos);
}

// A parent index outside the list, and parents that name each other, still get the items drawn
// at top level instead of hiding them (a folded group in the loop would hide its partner).
TEST(PipelineTest, DamagedParentsAreDrawnAtTopLevel) {
  Transcript t;
  t.add(item(itemUser, "first"));
  const int lost = t.add(item(itemAssistant, "lost parent", 999));
  const int a = t.add(group("loop group", 0, 3));
  const int b = t.add(item(itemAssistant, "loop answer", a));
  const int self = t.add(item(itemSystem, "own parent", 4));
  const int below = t.add(item(itemAssistant, "under the loop", b));
  EXPECT_EQ(t.m.buildRenderOrder(), (std::vector<int>{0, lost, self, a, b, below}));
  t.m.updateViewport();
  for (int i : {lost, a, b, self, below}) EXPECT_GT(t.rowsOf(i), 0) << i;
  const std::string text = t.plain();
  for (const char* s :
       {"lost parent", "loop group", "loop answer", "own parent", "under the loop"}) {
    const size_t at = text.find(s);
    ASSERT_NE(at, std::string::npos) << s << "\n" << text;
    const size_t lineStart = text.rfind('\n', at) + 1;
    EXPECT_EQ(text.compare(lineStart, 3, "⏺"), 0) << s << " is indented:\n" << text;
  }
}

TEST(PipelineTest, RenderOrderPullsMembersUnderTheirGroup) {
  Transcript t;
  const int g = t.add(group("G", 3));
  const int u = t.add(item(itemUser, "top"));
  const int inner = t.add(group("H", 3, g));
  const int m1 = t.add(item(itemAssistant, "in G", g));
  const int m2 = t.add(item(itemAssistant, "in H", inner));
  EXPECT_EQ(t.m.buildRenderOrder(), (std::vector<int>{g, inner, m2, m1, u}));
}

TEST(PipelineTest, FirstVisibleItemAndScrollToItem) {
  Transcript t(80, 5);
  for (int i = 0; i < 10; ++i) t.addCached("a\nb\n");
  t.m.updateViewport();
  t.m.scrollToItem(4);
  EXPECT_EQ(t.m.viewport.YOffset(), 8);
  EXPECT_EQ(t.m.firstVisibleItemIdx(), 4);
  t.m.scrollToItem(99);  // no row: nothing moves
  EXPECT_EQ(t.m.viewport.YOffset(), 8);
}

}  // namespace
}  // namespace lumect::tui
