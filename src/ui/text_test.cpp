#include "ui/text.h"

#include <gtest/gtest.h>

namespace lumect::ui {
namespace {

const std::string kLink = "\x1b]8;;http://x.test\x07";
const std::string kLinkEnd = "\x1b]8;;\x07";

TEST(TextTest, Width) {
  const struct {
    std::string text;
    int width;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"日本", 4},                        // CJK: two cells each
      {"e\u0301", 1},                     // a combining mark joins its base
      {"\u1100\u1161", 2},                // Hangul jamo cluster
      {"\U0001F469\u200D\U0001F4BB", 2},  // ZWJ emoji sequence: one cluster
      {"\u2764\uFE0F", 2},                // emoji presentation selector widens
      {"\U0001F1E9\U0001F1EA", 2},        // a flag
      {"\x1b[1;31mred\x1b[0m", 3},        // SGR takes no cells
      {kLink + "link" + kLinkEnd, 4},     // neither does OSC 8
      {"a\tb\x07", 2},                    // controls take none
      {"\xff", 1},                        // an invalid byte shows as one replacement cell
  };
  for (const auto& c : cases) EXPECT_EQ(Width(c.text), c.width) << c.text;
}

TEST(TextTest, Cut) {
  const struct {
    std::string text;
    int left, right;
    std::string want;
  } cases[] = {
      {"hello world", 0, 5, "hello"},
      {"hello world", 6, 11, "world"},
      {"hello", 3, 99, "lo"},
      {"日本語", 0, 3, "日"},    // a wide character across the right edge is left out
      {"日本語", 1, 4, "日本"},  // one across the left edge is kept whole
      {"e\u0301x", 0, 1, "e\u0301"},
      {"a\U0001F469\u200D\U0001F4BBb", 1, 3, "\U0001F469\u200D\U0001F4BB"},
      {"\x1b[31mred\x1b[0m text", 0, 2, "\x1b[31mre\x1b[0m"},  // escapes stay in place
      {"\x1b[31mred\x1b[0m text", 4, 8, "\x1b[31m\x1b[0mtext"},
      {kLink + "link" + kLinkEnd + " after", 2, 6, kLink + "nk" + kLinkEnd + " a"},
      {"abc", 2, 2, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Cut(c.text, c.left, c.right), c.want)
        << c.text << " [" << c.left << "," << c.right << ")";
  }
}

TEST(TextTest, TruncateAndStrip) {
  const struct {
    std::string text;
    int width;
    std::string want;
  } truncs[] = {
      {"hello world", 5, "hell\u2026"},
      {"hi", 5, "hi"},
      {"日本語", 5, "日本\u2026"},
      {"日本語", 4, "日\u2026"},  // the tail does not fit after a second wide one
      {"\x1b[1mbold text\x1b[0m", 6, "\x1b[1mbold \u2026\x1b[0m"},  // the reset stays
  };
  for (const auto& c : truncs) EXPECT_EQ(Truncate(c.text, c.width), c.want) << c.text;

  const struct {
    std::string text;
    std::string want;
  } strips[] = {
      {"\x1b[31mred\x1b[0m", "red"},
      {kLink + "link" + kLinkEnd, "link"},
      {"\x1bPq#0\x1b\\after", "after"},
      {"\x1b"
       "7saved\x1b"
       "8",
       "saved"},
      {"日本 e\u0301", "日本 e\u0301"},
  };
  for (const auto& c : strips) EXPECT_EQ(Strip(c.text), c.want) << c.text;
}

TEST(TextTest, SanitizeKeepsColoursAndDisarmsEverythingElse) {
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"plain 日本 e\u0301 \U0001F469\u200D\U0001F4BB",
       "plain 日本 e\u0301 \U0001F469\u200D\U0001F4BB"},
      {"\x1b[1;38;5;196mred\x1b[0m", "\x1b[1;38;5;196mred\x1b[0m"},
      {kLink + "link" + kLinkEnd, "\u241b]8;;http://x.test\u2407link\u241b]8;;\u2407"},
      {"\x1b]52;c;Zm9v\x07", "\u241b]52;c;Zm9v\u2407"},  // no clipboard writes
      {"\x1b[2J\x1b[H", "\u241b[2J\u241b[H"},            // no screen clears or moves
      {"a\rb", "a\u240db"},
      {"a\r\nb\tc", "a\nb   c"},
      // tabs reach the next multiple of four cells of their own line, wide characters counted
      {"\tgo\n\x1b[1m日\x1b[0m\tx\tyz\t", "    go\n\x1b[1m日\x1b[0m  x   yz  "},
      {"abcd\t|", "abcd    |"},
      {"del\x7f", "del\u2421"},
      {"\xc2\x9b"
       "31m",
       "\uFFFD31m"},  // a C1 control sequence introducer
      {"bad \xff byte", "bad \uFFFD byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(Sanitize(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace lumect::ui
