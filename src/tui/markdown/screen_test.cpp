// A fixture answer drawn on a virtual terminal at three widths.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tui/markdown/markdown.h"
#include "ui/pty_harness.h"
#include "ui/text.h"

namespace lumect::tui::markdown {
namespace {

// The parts answer to the checks below: a formula and a link in running text, a table of 52 cells
// including its borders, a display formula, and an indented line of 81 characters.
constexpr const char* kAnswer =
    "The fit uses $\\alpha x^2$ and [the guide](https://example.com/guide).\n"
    "\n"
    "| Model | Error rate | Notes |\n"
    "|---|---|---|\n"
    "| linear | 0.25 | fast and simple to explain |\n"
    "| cubic | 0.05 | slower but much closer |\n"
    "\n"
    "$$\\frac{a+b}{2}$$\n"
    "\n"
    "    an indented line that is long enough to wrap at the narrower widths of this check\n";

// The raw output is handed back through bytes as well, since a hyperlink's target is control data
// that does not appear in the screen's rows.
std::vector<std::string> drawn(int width, std::string* bytes) {
  theme::ColorPalette palette;
  *bytes = renderMarkdown(kAnswer, width, true, palette);
  std::string fed;
  // A bare line feed moves the terminal's cursor down without taking it back to the first column,
  // so each one is sent as CR LF.
  for (char c : *bytes) fed += c == '\n' ? std::string("\r\n") : std::string(1, c);
  ui::uitest::Screen screen(width, 40);
  screen.Feed(fed);
  return screen.Rows();
}

bool anyRowHas(const std::vector<std::string>& rows, std::string_view s) {
  for (auto& r : rows)
    if (r.find(s) != std::string::npos) return true;
  return false;
}

TEST(MarkdownScreenTest, FixtureAtThreeWidths) {
  for (int width : {100, 60, 30}) {
    std::string bytes;
    auto rows = drawn(width, &bytes);
    SCOPED_TRACE(width);
    EXPECT_TRUE(anyRowHas(rows, "αx²")) << "inline math";
    EXPECT_TRUE(anyRowHas(rows, "(a+b)/2")) << "display math";
    EXPECT_TRUE(anyRowHas(rows, "guide"));
    EXPECT_FALSE(anyRowHas(rows, "https://example.com/guide")) << "link shown as its text";
    EXPECT_NE(bytes.find("\x1b]8;;https://example.com/guide\x07"), std::string::npos);
    EXPECT_EQ(bytes.find("\x1b\\"), std::string::npos) << "hyperlinks end with BEL";
    bool box = anyRowHas(rows, "┌");
    // The table's 52 cells fit into 60 and 100 columns but not into 30, where it is shown as
    // "label: value" lines instead of a box.
    EXPECT_EQ(box, width != 30);
    if (!box) EXPECT_TRUE(anyRowHas(rows, "Model: linear"));
    // Every line fits, and the wrapped indented line continues at its indent.
    size_t at = rows.size();
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_LE(ui::Width(rows[i]), width) << rows[i];
      if (rows[i].starts_with("  an indented line")) at = i;
    }
    ASSERT_LT(at, rows.size());
    int indented = 0;
    // Continuation rows run up to the next empty row; each must start with exactly two spaces.
    for (size_t i = at + 1; i < rows.size() && !rows[i].empty(); ++i) {
      EXPECT_TRUE(rows[i].starts_with("  ") && rows[i][2] != ' ') << rows[i];
      ++indented;
    }
    // With the indent of two the line takes 83 cells. It fits into 100, needs two rows at 60, and
    // at 30 breaks before "long", "narrower" and "check", which gives three continuation rows.
    EXPECT_EQ(indented, width == 100 ? 0 : width == 60 ? 1 : 3);
  }
}

}  // namespace
}  // namespace lumect::tui::markdown
