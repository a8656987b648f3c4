// A reply streamed through the pipeline, with spinner ticks between its deltas, shows on a
// terminal exactly what the same reply drawn in one go shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tui/highlight/lexer.h"
#include "tui/markdown/markdown.h"
#include "tui/screen/layout.h"
#include "tui/screen/vterm_screen.h"
#include "tui/theme/theme.h"
#include "tui/transcript/transcript_fixture.h"
#include "tui/update.h"
#include "tui/view.h"
#include "ui/style.h"

namespace lumect::tui {
namespace {

using namespace std::chrono_literals;
using testing::cellScreen;
using testing::item;
using testing::Transcript;

// Code blocks, lists, tables, quotes and math, with blank lines inside a fence, a list that goes
// on after a blank line and a table without a leading bar.
const std::string kReply =
    "Here is the fix.\n\n"
    "## The parser\n\n"
    "It dropped the **last token**; see [the notes](https://example.com/notes) and `split`.\n\n"
    "```go\nfunc Parse(s string) []Token {\n\ttoks := split(s)\n\n\treturn append(toks, last(s))\n"
    "}\n```\n\n"
    "- first, long enough to wrap at the width of this screen, because it goes on and on\n"
    "- second\n  - nested with `code`\n\n- third, after a blank line\n\n"
    "1. build\n2. test\n\n3. ship\n\n"
    "| Name | Value |\n|---|---|\n| alpha | 1.5 |\n| beta | 2.5 |\n\n"
    "k | v\n--|--\na | 1\n\n"
    "> A quoted remark\n> on two lines.\n\n"
    "The cost is $O(n \\log n)$.\n\n"
    "```python\ndef f(x):\n    \"\"\"Twice.\"\"\"\n    return x * 2\n```\n\n"
    "That is all.";

void screen(model& m) {
  ui::SetColorProfile(ui::ColorProfile::TrueColor);
  m.theme = theme::DarkTheme(theme::BuiltinPalette());
  m.height = 30;
  m.composer.input.SetWidth(m.width - 2);
  m.composer.input.SetHeight(1);
  recalcViewportHeight(m);
}

// Every cell of the frame: its character and its colours.
std::vector<std::string> cells(const model& m) {
  const ui::View v = View(m);
  cellScreen s(m.width, m.height);
  s.feed(v.content);
  std::vector<std::string> out;
  for (int r = 0; r < m.height; ++r) {
    std::string row = s.row(r) + " |";
    for (int c = 0; c < m.width; ++c)
      row += " " + std::to_string(s.color(r, c)) + "/" + std::to_string(s.color(r, c, true));
    out.push_back(std::move(row));
  }
  return out;
}

struct streamed {
  Transcript t{64, 30};
  int tag = 0;
  streamed() {
    screen(t.m);
    t.add(item(itemUser, "Please fix the parser"));
  }
  void start() {
    t.add(item(itemAssistant, "", -1, false));
    t.m.busy = true;
    t.m.turnStart = t.clock.WallNow();
  }
  void delta(std::string_view d) {
    t.m.items.back().Text.append(d);
    t.m.turnChars += static_cast<int64_t>(d.size());
    t.m.updateViewport();
    (void)handleSpinnerTick(t.m, ui::SpinnerTickMsg{t.m.spinner.ID(), tag++, {}});
  }
  void finish() {
    t.m.items.back().Done = true;
    t.m.busy = false;
    t.m.updateViewport();
  }
};

TEST(StreamViewTest, StreamedReplyEndsAsTheOneShotFrame) {
  highlight::WarmUpLexer();
  streamed once;
  once.t.add(item(itemAssistant, kReply));
  once.t.m.updateViewport();
  const auto want = cells(once.t.m);
  // Deltas that cut fences, table rows, list items and lines anywhere; the clock moves by less
  // than the re-render throttle's window, and by more.
  for (size_t size : {size_t{13}, size_t{97}, size_t{4096}}) {
    for (auto step : {120ms, 700ms}) {
      SCOPED_TRACE(std::to_string(size) + " bytes every " + std::to_string(step.count()) + " ms");
      streamed s;
      s.start();
      for (size_t at = 0; at < kReply.size(); at += size) {
        s.t.clock.Advance(step);
        s.delta(std::string_view(kReply).substr(at, size));
      }
      s.finish();
      EXPECT_EQ(s.t.m.vpContent, once.t.m.vpContent);
      EXPECT_EQ(cells(s.t.m), want);
    }
  }
}

// With every delta past the throttle's window, each frame while streaming is the frame of a
// fresh transcript holding the reply as far as it has come.
TEST(StreamViewTest, EachFrameWhileStreamingIsDrawnAsAFreshOne) {
  highlight::WarmUpLexer();
  streamed s;
  s.start();
  for (size_t at = 0; at < kReply.size(); at += 211) {
    s.t.clock.Advance(700ms);
    s.delta(std::string_view(kReply).substr(at, 211));
    streamed fresh;
    fresh.t.m.clock = &s.t.clock;
    fresh.start();
    fresh.t.m.turnStart = s.t.m.turnStart;
    fresh.t.m.turnChars = s.t.m.turnChars;
    fresh.t.m.items.back().Text = s.t.m.items.back().Text;
    fresh.t.m.spinner.SetFrameIndex(s.t.m.spinner.FrameIndex());
    fresh.t.m.updateViewport();
    ASSERT_EQ(s.t.m.vpContent, fresh.t.m.vpContent) << "after " << at + 211 << " bytes";
    ASSERT_EQ(cells(s.t.m), cells(fresh.t.m));
  }
  EXPECT_GT(s.t.m.items.back().markdownStream->settledBytes(), 0u)
      << "the finished blocks were kept";
}

// A spinner tick changes the status row and nothing of the reply: its lines are the very ones
// the viewport had.
TEST(StreamViewTest, SpinnerTickKeepsTheReplysLines) {
  streamed s;
  s.start();
  s.t.clock.Advance(700ms);
  s.delta(kReply.substr(0, 600));
  const auto before = s.t.m.items.back().cachedDrawnPiece;
  ASSERT_TRUE(before);
  const std::string status = s.t.m.vpContent;
  (void)handleSpinnerTick(s.t.m, ui::SpinnerTickMsg{s.t.m.spinner.ID(), s.tag++, {}});
  EXPECT_EQ(s.t.m.items.back().cachedDrawnPiece, before);
  EXPECT_NE(s.t.m.vpContent, status) << "the spinner moved";
  const auto& pieces = s.t.m.vpLines.pieces();
  EXPECT_NE(std::find(pieces.begin(), pieces.end(), before), pieces.end());
}

}  // namespace
}  // namespace lumect::tui
