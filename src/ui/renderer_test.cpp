#include "ui/renderer.h"

#include <gtest/gtest.h>

#include "ui/pty_harness.h"
#include "ui/text.h"

namespace lumect::ui {
namespace {

// What the screen must show for a view: each line cut to the width, the last rows lines.
std::vector<std::string> expectedRows(std::string_view content, int cols, int rows) {
  std::vector<std::string> lines;
  for (size_t start = 0;;) {
    const size_t nl = content.find('\n', start);
    lines.emplace_back(content.substr(start, nl == content.npos ? content.npos : nl - start));
    if (nl == content.npos) break;
    start = nl + 1;
  }
  if (static_cast<int>(lines.size()) > rows) lines.erase(lines.begin(), lines.end() - rows);
  std::vector<std::string> out;
  for (int r = 0; r < rows; ++r) {
    std::string row = r < static_cast<int>(lines.size()) ? Strip(Cut(lines[r], 0, cols)) : "";
    while (!row.empty() && row.back() == ' ') row.pop_back();
    out.push_back(row);
  }
  return out;
}

struct Frame {
  std::string name;
  std::string content;
  int cols = 0;  // a resize before the frame when set
  int rows = 0;
  std::optional<Cursor> cursor;
};

class RendererScreenTest : public ::testing::TestWithParam<bool> {};

// One renderer and one screen go through the frames in order; after each the screen's cells
// equal the view.
TEST_P(RendererScreenTest, CellsEqualTheViews) {
  const bool alt = GetParam();
  const std::string wideEdge = std::string(19, 'a') + "日";  // would cross the edge: left out
  const std::string wideFull = std::string(18, 'b') + "日";  // ends on the last cell
  const std::string allWide = "日本語日本語日本語日本";      // twenty cells
  const std::vector<Frame> frames = {
      {"first", "hello\nworld\n\x1b[31mred\x1b[0m text\nfour"},
      {"one changed line", "hello\nWORLD\n\x1b[31mred\x1b[0m text\nfour"},
      {"a shorter frame", "hello\nbye"},
      {"wide characters at the edge", wideEdge + "\n" + wideFull + "\nnext\n" + allWide + "\nend"},
      {"over-long lines",
       std::string(50, 'x') + "\n\x1b[1m" + std::string(30, 'y') + "\x1b[0m tail\n1\n2\n3\n4\n5"},
      {"a taller frame keeps the last rows", "r1\nr2\nr3\nr4\nr5\nr6\nr7\nr8"},
      {"with a cursor", "abc\ndef", 0, 0, Cursor{2, 1}},
      {"a resize, larger", std::string(30, 'w') + "\nsecond\n" + std::string(35, 'z'), 30, 8},
      {"a resize, smaller", "one line that is too long\ntwo\nthree\nfour\nfive", 12, 4},
      {"same frame again", "one line that is too long\ntwo\nthree\nfour\nfive"},
      {"an empty frame", ""},
      {"drawn again after the empty one", "back"},
  };
  int cols = 20, rows = 6;
  uitest::Screen screen(cols, rows);
  Renderer r(cols, rows);
  std::string previous;
  for (const auto& f : frames) {
    if (f.cols > 0) {
      cols = f.cols;
      rows = f.rows;
      screen.Resize(cols, rows);
      r.Resize(cols, rows);
    }
    View v{.content = f.content, .cursor = f.cursor, .altScreen = alt};
    const std::string bytes = r.Render(v);
    screen.Feed(bytes);
    EXPECT_EQ(screen.Rows(), expectedRows(f.content, cols, rows)) << f.name;
    if (f.cursor) EXPECT_EQ(screen.CursorAt(), std::pair(f.cursor->x, f.cursor->y)) << f.name;
    if (f.name == "one changed line") {
      EXPECT_EQ(bytes.find("hello"), std::string::npos) << "unchanged lines are not redrawn";
      EXPECT_EQ(bytes.find("four"), std::string::npos);
      EXPECT_NE(bytes.find("WORLD"), std::string::npos);
    }
    if (f.name == "same frame again") EXPECT_EQ(bytes, "") << "nothing changed, nothing written";
    previous = f.content;
  }
}

INSTANTIATE_TEST_SUITE_P(Screens, RendererScreenTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Alternate" : "Main"; });

// Each mode is switched when a frame asks for it and off again when it no longer does or when
// the terminal is handed over.
TEST(RendererTest, ModesFollowTheView) {
  Renderer r(40, 10);
  View v{.content = "x",
         .cursor = Cursor{1, 0, CursorShape::Bar, true},
         .altScreen = true,
         .mouse = MouseMode::AllMotion,
         .reportFocus = true,
         .keyboard = KeyboardDisambiguate | KeyboardEventTypes};
  const std::string on = r.Render(v);
  for (const char* seq : {"\x1b[?1049h", "\x1b[?1003h", "\x1b[?1006h", "\x1b[?1004h", "\x1b[>3u",
                          "\x1b[?2004h", "\x1b[5 q", "\x1b[?25h"}) {
    EXPECT_NE(on.find(seq), std::string::npos) << testing::PrintToString(seq);
  }
  EXPECT_EQ(r.Render(v), "");  // nothing to switch or draw twice

  v.keyboard = KeyboardDisambiguate;
  v.mouse = MouseMode::Off;
  v.cursor.reset();
  const std::string changed = r.Render(v);
  EXPECT_NE(changed.find("\x1b[<u\x1b[>1u"), std::string::npos);  // popped, then pushed again
  EXPECT_NE(changed.find("\x1b[?1003l"), std::string::npos);
  EXPECT_NE(changed.find("\x1b[?25l"), std::string::npos);

  const std::string off = r.Suspend();
  for (const char* seq : {"\x1b[<u", "\x1b[?1004l", "\x1b[?2004l", "\x1b[?25h", "\x1b[?1049l"}) {
    EXPECT_NE(off.find(seq), std::string::npos) << testing::PrintToString(seq);
  }
  // After a suspend everything is set up and drawn again.
  const std::string again = r.Render(v);
  EXPECT_NE(again.find("\x1b[?1049h"), std::string::npos);
  EXPECT_NE(again.find('x'), std::string::npos);
}

}  // namespace
}  // namespace lumect::ui
