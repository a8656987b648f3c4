/*
 * Tests the viewport by what its public methods return. A table of cases builds a fresh model from
 * a size, a wrap mode and lines, runs a probe on it and compares the text the probe reports. The
 * tests after the table need several models, a terminal screen or a chain of checks: copies that
 * share the wrap index, content in pieces, a wide character at the wrap boundary, and highlights.
 */
#include "tui/viewport/viewport.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ui/key.h"
#include "ui/pty_harness.h"

namespace lumect::tui::viewport {
namespace {

// Text is filled in only for a character above the space and below kKeyBase with no modifier, so
// ctrl+u carries a code and a modifier but no text.
ui::Msg Key(char32_t code, uint16_t mod = 0) {
  ui::KeyPressMsg k;
  k.code = code;
  k.mod = mod;
  if (code < ui::kKeyBase && code > ' ' && mod == 0) k.text = std::string(1, char(code));
  return k;
}

ui::Msg Wheel(ui::MouseButton b, uint16_t mod = 0) {
  ui::MouseWheelMsg w;
  w.button = b;
  w.mod = mod;
  return w;
}

std::vector<std::string> Numbered(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(fmt::format("line {}", i));
  return out;
}

struct Case {
  const char* name;
  int width;
  int height;
  bool soft;
  // An empty list installs nothing and leaves the content to the probe; a list with one empty
  // string is installed, which the first case depends on.
  std::vector<std::string> content;
  // Acts on the model and reports what it observed.
  std::function<std::string(Model&)> probe;
  std::string want;
};

std::string Offsets(const Model& m) {
  return fmt::format("y={} x={}", m.YOffset(), m.XOffset());
}

TEST(ViewportTest, EdgeCases) {
  const std::string a25(25, 'a'), a10(10, 'a');
  const std::string wide = "中中中中";  // 12 bytes, 8 cells
  const Case cases[] = {
      // Row accounting.
      {"one empty line is no content",
       80,
       5,
       true,
       {""},
       [](Model& m) { return fmt::format("{} {}", m.lines().size(), m.TotalLineCount()); },
       "0 0"},
      {"one line of escapes only is no content",
       80,
       5,
       true,
       {"\x1b[31m\x1b[0m"},
       [](Model& m) { return fmt::format("{} {}", m.lines().size(), m.TotalLineCount()); },
       "0 0"},
      {"soft rows of 25, 10 and 0 cells at width 10",
       10,
       2,
       true,
       {a25, a10, ""},
       [](Model& m) {
         auto [l2, r2] = m.VisualToLine(2);
         auto [l3, r3] = m.VisualToLine(3);
         auto [l9, r9] = m.VisualToLine(9);
         return fmt::format("total={} l2v={} v2=({},{}) v3=({},{}) v9=({},{}) max={}",
                            m.TotalLineCount(), m.LineToVisual(2), l2, r2, l3, r3, l9, r9,
                            m.maxYOffset());
       },
       "total=5 l2v=4 v2=(0,2) v3=(1,0) v9=(3,0) max=3"},
      {"a line of exactly the width is one row; eight wide cells in twelve bytes too",
       10,
       5,
       true,
       {a10, wide},
       [](Model& m) { return fmt::format("{}", m.TotalLineCount()); },
       "2"},
      {"without soft wrap a line is a row",
       10,
       2,
       false,
       {a25, a10, ""},
       [](Model& m) {
         auto [l, r] = m.VisualToLine(1);
         return fmt::format("total={} v1=({},{}) l2v={}", m.TotalLineCount(), l, r,
                            m.LineToVisual(2));
       },
       "total=3 v1=(1,0) l2v=2"},

      // Content splitting.
      {"a trailing LF gives a last empty line",
       80,
       5,
       false,
       {},
       [](Model& m) {
         m.SetContent("a\nb\n");
         return fmt::format("{}", fmt::join(m.lines(), "|"));
       },
       "a|b|"},
      {"CR LF splits a line, a lone CR stays",
       80,
       5,
       false,
       {"x\r\ny", "z", "p\rq"},
       [](Model& m) { return fmt::format("{}", fmt::join(m.lines(), "|")); },
       "x|y|z|p\rq"},
      {"pieces go after their line, in order",
       80,
       5,
       false,
       {"a\nb\nc", "d\r\ne"},
       [](Model& m) { return fmt::format("{}", fmt::join(m.lines(), "|")); },
       "a|b|c|d|e"},

      // Offsets after content and size changes.
      {"fewer rows pull the offset back to the new bottom", 80, 5, false, Numbered(30),
       [](Model& m) {
         // Offset 24 fits 30 rows, whose maximum is 25. With 10 rows the maximum is 5, so
         // installing them moves the view there.
         m.SetYOffset(24);
         m.SetContentLines(Numbered(10));
         return Offsets(m);
       },
       "y=5 x=0"},
      {"more rows keep the offset", 80, 5, false, Numbered(30),
       [](Model& m) {
         m.SetYOffset(20);
         m.SetContentLines(Numbered(50));
         return Offsets(m);
       },
       "y=20 x=0"},
      {"a smaller height leaves the bottom, a larger one passes it", 80, 5, false, Numbered(10),
       [](Model& m) {
         // Ten rows at height 5 have their bottom at offset 5. Height 3 raises the maximum to 7,
         // so 5 is no longer the bottom; height 8 lowers it to 2, and the offset stays at 5 until
         // ScrollUp clamps 4 down to 2.
         m.GotoBottom();
         m.SetHeight(3);
         std::string out = fmt::format("{} ", m.AtBottom());
         m.SetHeight(8);
         out += fmt::format("{} {}", m.PastBottom(), m.YOffset());
         m.ScrollUp(1);
         return out + fmt::format(" {}", m.YOffset());
       },
       "false true 5 2"},

      // Movement.
      {"GotoTop at the top returns nothing", 80, 5, false, Numbered(10),
       [](Model& m) { return fmt::format("{} {}", m.GotoTop().size(), m.YOffset()); }, "0 0"},
      {"GotoTop elsewhere returns the rows", 80, 5, false, Numbered(10),
       [](Model& m) {
         m.SetYOffset(3);
         auto rows = m.GotoTop();
         return fmt::format("{} {} {}", rows.size(), rows.empty() ? "" : rows[0], m.YOffset());
       },
       "5 line 0 0"},
      {"scrolling at the ends, by nothing or without lines does nothing", 80, 5, false,
       Numbered(10),
       [](Model& m) {
         m.ScrollUp(1);
         m.ScrollDown(0);
         std::string out = Offsets(m);
         m.GotoBottom();
         m.ScrollDown(3);
         out += " " + Offsets(m);
         Model empty = New({WithWidth(80), WithHeight(5)});
         empty.ScrollDown(1);
         return out + " " + Offsets(empty);
       },
       "y=0 x=0 y=5 x=0 y=0 x=0"},
      {"half a page of height 1 is no step", 80, 1, false, Numbered(10),
       [](Model& m) {
         // 1 / 2 is 0 in integers, and ScrollDown ignores a step of 0.
         m.HalfPageDown();
         return Offsets(m);
       },
       "y=0 x=0"},
      {"a page is the whole height even inside a frame", 80, 5, false, Numbered(20),
       [](Model& m) {
         // The padding takes one row above and one below, so 3 of 5 rows are usable, yet the page
         // step stays 5.
         m.Style.Padding(1, 0);
         m.PageDown();
         return fmt::format("{} usable={}", Offsets(m), m.maxHeight());
       },
       "y=5 x=0 usable=3"},
      {"soft wrap has no horizontal scrolling",
       10,
       5,
       true,
       {a25},
       [](Model& m) {
         m.SetXOffset(3);
         m.ScrollRight(4);
         m.Update(Key(ui::KeyRight));
         // Shift sends the wheel sideways, so with soft wrap on not even the vertical offset may
         // change.
         m.Update(Wheel(ui::MouseButton::WheelDown, ui::ModShift));
         m.Update(Wheel(ui::MouseButton::WheelRight));
         return Offsets(m);
       },
       "y=0 x=0"},
      {"horizontal scrolling stops at the longest line",
       20,
       5,
       false,
       {std::string(50, 'x'), "0123456789012345678901234567890123456789abcdefghij"},
       [](Model& m) {
         // The longest line has 50 cells and the view 20, so 100 is clamped to 30. The second line
         // then shows cells 30 to 50, its last ten digits and the letters.
         m.ScrollRight(100);
         auto rows = m.visibleLines();
         return fmt::format("max={} {} {}", m.maxXOffset(), Offsets(m), rows[1]);
       },
       "max=30 y=0 x=30 0123456789abcdefghij"},

      // Keys and wheel.
      {"the key map", 80, 4, false, Numbered(20),
       [](Model& m) {
         std::vector<std::string> seen;
         for (auto k :
              {Key(ui::KeySpace), Key('f'), Key(ui::KeyPgDown), Key('b'), Key('u', ui::ModCtrl),
               Key('d'), Key('j'), Key(ui::KeyDown), Key('k'), Key('x'), Key('J')}) {
           m.Update(k);
           seen.push_back(std::to_string(m.YOffset()));
         }
         return fmt::format("{}", fmt::join(seen, " "));
       },
       "4 8 12 8 6 8 9 10 9 9 9"},
      {"the wheel scrolls by its delta; off, it does nothing", 80, 4, false, Numbered(20),
       [](Model& m) {
         m.Update(Wheel(ui::MouseButton::WheelDown));
         std::string out = Offsets(m);
         m.MouseWheelDelta = 1;
         m.Update(Wheel(ui::MouseButton::WheelUp));
         out += " " + Offsets(m);
         m.MouseWheelEnabled = false;
         m.Update(Wheel(ui::MouseButton::WheelDown));
         return out + " " + Offsets(m);
       },
       "y=3 x=0 y=2 x=0 y=2 x=0"},
      {"without soft wrap, shift and the horizontal wheel scroll sideways",
       10,
       4,
       false,
       {std::string(40, 'x')},
       [](Model& m) {
         // Each step is 6 cells: two steps to the right reach 12, well below the maximum of 40 -
         // 10 = 30, and two to the left return to 0.
         m.Update(Wheel(ui::MouseButton::WheelDown, ui::ModShift));
         std::string out = Offsets(m);
         m.Update(Wheel(ui::MouseButton::WheelRight));
         out += " " + Offsets(m);
         m.Update(Wheel(ui::MouseButton::WheelLeft));
         m.Update(Key('h'));
         return out + " " + Offsets(m);
       },
       "y=0 x=6 y=0 x=12 y=0 x=0"},

      // View.
      {"View of width 0 or height 0 is empty",
       0,
       5,
       false,
       {"a"},
       [](Model& m) {
         std::string out = fmt::format("[{}]", m.View());
         m.SetWidth(5);
         m.SetHeight(0);
         return out + fmt::format("[{}]", m.View());
       },
       "[][]"},
      {"View pads to the height and every row to the width",
       4,
       3,
       false,
       {"ab"},
       [](Model& m) { return m.View(); },
       "ab  \n    \n    "},
      {"View shows the rows below the offset within a wrapped line",
       4,
       2,
       true,
       {"abcdefghij"},
       [](Model& m) {
         // The line wraps into abcd, efgh and ij. Offset 1 skips the first row, and it is also the
         // largest offset, 3 - 2.
         m.SetYOffset(1);
         return m.View();
       },
       "efgh\nij  "},
      {"the gutter goes before every row, soft rows marked",
       6,
       3,
       true,
       {"abcdefgh", "x"},
       [](Model& m) {
         // The gutter takes one cell, which leaves 5 of 6 for the text, so abcdefgh breaks after
         // e. Only its second row gets the dot.
         m.LeftGutterFunc = [](const GutterContext& c) {
           return fmt::format("{}", c.Soft ? '.' : char('0' + c.Index));
         };
         return fmt::format("{}", fmt::join(m.visibleLines(), "|"));
       },
       "0abcde|.fgh|1x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Model m = New({WithWidth(c.width), WithHeight(c.height)});
    // Soft wrap is set before the content, so that installing the lines already counts rows in the
    // mode under test.
    m.SoftWrap = c.soft;
    if (!c.content.empty()) m.SetContentLines(c.content);
    EXPECT_EQ(c.probe(m), c.want);
  }
}

// Copies share the row index; whichever copy asks after a change of content or width gets the
// rows of its own lines, never those the index was last built for.
TEST(ViewportTest, SharedWrapIndexIsReusedAndRebuilt) {
  Model a = New({WithWidth(10), WithHeight(3)});
  a.SoftWrap = true;
  a.SetContentLines({std::string(25, 'a'), "b"});
  EXPECT_EQ(a.TotalLineCount(), 4);
  // Copied by value, because a rebuild changes the shared index in place.
  const std::vector<int> built = a.wrapCache()->cum;
  const uint64_t head = a.wrapCache()->head;

  Model b = a;
  EXPECT_EQ(b.wrapCache(), a.wrapCache());
  EXPECT_EQ(b.TotalLineCount(), 4);
  EXPECT_EQ(a.wrapCache()->head, head) << "same lines and width: the index is kept";
  EXPECT_EQ(a.wrapCache()->cum, built);

  // 35 cells make 4 rows, the same total as the lines of a, so the totals alone could not show a
  // mix-up. Row 3 can: it is the second line of a, but the fourth row of the only line of b.
  b.SetContentLines({std::string(35, 'b')});
  EXPECT_EQ(b.TotalLineCount(), 4);
  EXPECT_NE(b.wrapCache()->head, head);
  EXPECT_EQ(a.TotalLineCount(), 4);
  EXPECT_EQ(a.VisualToLine(3), (std::pair<int, int>{1, 0}));
  EXPECT_EQ(b.VisualToLine(3), (std::pair<int, int>{0, 3}));

  // At width 5 the first line takes 5 rows and the second one, 6 in all, so the old counts must
  // not be used.
  a.SetWidth(5);
  EXPECT_EQ(a.TotalLineCount(), 6);
  EXPECT_EQ(a.LineToVisual(1), 5);
  EXPECT_EQ(a.wrapCache()->width, 5);
}

// Lines handed over in shared pieces read, wrap and scroll as the same lines handed over whole.
TEST(ViewportTest, PiecesActAsTheirLines) {
  // At width 10 these lines take 1, 3, 1, 1 and 1 rows, 7 in all, so the largest offset at height
  // 3 is 4. The offsets below thus include one inside the wrapped line and the bottom.
  const std::vector<std::string> all = {"one", std::string(25, 'w'), "", "four", "five"};
  Model whole = New({WithWidth(10), WithHeight(3)});
  whole.SoftWrap = true;
  whole.SetContentLines(all);
  Model parts = New({WithWidth(10), WithHeight(3)});
  parts.SoftWrap = true;
  auto first = std::make_shared<const std::vector<std::string>>(all.begin(), all.begin() + 2);
  // An empty piece between two others must not shift the lines after it.
  auto none = std::make_shared<const std::vector<std::string>>();
  auto rest = std::make_shared<const std::vector<std::string>>(all.begin() + 2, all.end());
  parts.SetContentPieces({first, none, rest});
  EXPECT_EQ(parts.lines(), all);
  EXPECT_EQ(parts.LineCount(), all.size());
  EXPECT_EQ(parts.Line(3), "four");
  EXPECT_EQ(parts.longestLineWidth(), 25);
  for (int y : {0, 1, 2, 4}) {
    whole.SetYOffset(y);
    parts.SetYOffset(y);
    EXPECT_EQ(parts.View(), whole.View()) << y;
    EXPECT_EQ(parts.TotalLineCount(), whole.TotalLineCount());
  }
  EXPECT_EQ(parts.VisualToLine(3), whole.VisualToLine(3));
  // One empty line is no content, as with whole lines.
  parts.SetContentPieces({std::make_shared<const std::vector<std::string>>(1, "")});
  EXPECT_EQ(parts.LineCount(), 0u);
}

// The same content on a 10-column screen: a wide character that would straddle the wrap
// boundary is drawn once, at the start of the next row.
TEST(ViewportTest, WideCharacterAcrossTheWrapBoundaryOnScreen) {
  // Nine cells, a wide character of two and two more make 13 cells, so the first line takes two
  // rows and z the third.
  Model m = New({WithWidth(10), WithHeight(3)});
  m.SoftWrap = true;
  m.SetContentLines({"aaaaaaaaa中bb", "z"});
  EXPECT_EQ(m.TotalLineCount(), 3);
  std::string bytes;
  for (char ch : m.View()) {
    // On a terminal a line feed only moves down, so a carriage return is needed to start each row
    // at column 0.
    if (ch == '\n') bytes += '\r';
    bytes += ch;
  }
  ui::uitest::Screen screen(10, 3);
  screen.Feed(bytes);
  EXPECT_EQ(screen.Row(0), "aaaaaaaaa");
  EXPECT_EQ(screen.Row(1), "中bb");
  EXPECT_EQ(screen.Row(2), "z");
}

TEST(ViewportTest, HighlightsMarkCellsAcrossLinesAndScrollToTheCurrentOne) {
  Model m = New({WithWidth(20), WithHeight(2)});
  // The colour escapes must not count in the offsets: in the stripped text b is byte 1 and g is
  // byte 9.
  m.SetContentLines({"\x1b[31mab\x1b[0m", "cd", "ef", "gh"});
  // "ab\ncd\nef\ngh": the match "b\nc" and the match "gh".
  m.SetHighlights({{1, 4}, {9, 11}});
  ASSERT_EQ(m.highlights().size(), 2u);
  const auto& first = m.highlights()[0];
  EXPECT_EQ(first.lineStart, 0);
  EXPECT_EQ(first.lineEnd, 1);
  EXPECT_EQ(first.lines.at(0), (std::pair<int, int>{1, 3})) << "the LF's cell is included";
  EXPECT_EQ(first.lines.at(1), (std::pair<int, int>{0, 1}));
  EXPECT_EQ(m.hiIdx(), 0);
  m.HighlightNext();
  EXPECT_EQ(m.hiIdx(), 1);
  EXPECT_EQ(m.YOffset(), 2) << "the current match is scrolled into view";
  m.HighlightNext();
  EXPECT_EQ(m.hiIdx(), 0);
  m.HighlightPrevious();
  EXPECT_EQ(m.hiIdx(), 1);
  // The old matches name lines that are gone, so new content has to drop them and leave no current
  // match.
  m.SetContentLines({"x"});
  EXPECT_TRUE(m.highlights().empty());
  EXPECT_EQ(m.hiIdx(), -1);
}

}  // namespace
}  // namespace lumect::tui::viewport
