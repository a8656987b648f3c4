#include "tui/markdown/tables.h"

#include <gtest/gtest.h>

#include <string>

#include "ui/text.h"

namespace lumect::tui::markdown {
namespace {

std::string rep(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(TablesTest, BoxAndCards) {
  auto rows = parseTableRows("| Column | Amount |\n|---|---:|\n| apples | 12 |");
  ASSERT_EQ(rows.size(), 2u);
  std::string box = renderPlainTableRows(rows, 80);
  std::string r7 = rep("─", 7);
  EXPECT_EQ(box, "  ┌" + r7 + "┬" + r7 +
                     "┐\x1b[0m\n"
                     "  │\x1b[0m\x1b[1mColumn\x1b[0m │ \x1b[0m\x1b[1mAmount\x1b[0m│\x1b[0m\n"
                     "  ├" +
                     r7 + "┼" + r7 +
                     "┤\x1b[0m\n"
                     "  │\x1b[0mapples │ \x1b[0m12    │\x1b[0m\n"
                     "  └" +
                     r7 + "┴" + r7 + "┘\x1b[0m\n");

  // A table that fits stays a box, narrow columns and all; cards only when it cannot fit.
  auto small = parseTableRows("| a | b |\n|---|---|\n| 1 | 2 |\n| 3 | 4 |");
  EXPECT_EQ(renderPlainTableRows(small, 80).substr(0, 5), "  ┌");
  EXPECT_EQ(renderPlainTableRows(small, 8), "  \x1b[1ma: \x1b[0m1\n  \x1b[1mb: \x1b[0m2\n  " +
                                                rep("─", 6) +
                                                "\n  \x1b[1ma: \x1b[0m3\n  \x1b[1mb: \x1b[0m4\n");
  // No limit: boxed. A header-only table is boxed at any width.
  EXPECT_EQ(renderPlainTableRows(small, 0).substr(0, 5), "  ┌");
  EXPECT_EQ(renderPlainTableRows(parseTableRows("| a | b |"), 80).substr(0, 5), "  ┌");
  EXPECT_EQ(renderPlainTableRows({}, 80), "");
  // Card rules are at least six wide.
  EXPECT_NE(renderPlainTableRows(small, 3).find("  " + rep("─", 6) + "\n"), std::string::npos);
  // A cell that wraps to six lines selects cards.
  auto tall = parseTableRows("| Header | Other |\n|---|---|\n| " + rep("word ", 12) + "| x |");
  EXPECT_EQ(renderPlainTableRows(tall, 30).find("┌"), std::string::npos);
}

// A typical answer's table (an id column, a name, a description) stays a box at 120 columns;
// as cards at a narrow width, a value that does not fit beside a long label goes under it
// rather than in shreds.
TEST(TablesTest, RealTablesStayBoxesAndNarrowCardsKeepWords) {
  auto rows = parseTableRows(
      "| # | Name | Description |\n|---|---|---|\n"
      "| 1 | parser | Reads the token stream and builds the syntax tree for the checker |\n"
      "| 2 | lexer | Splits the source text into tokens |");
  EXPECT_EQ(renderPlainTableRows(rows, 120).substr(0, 5), "  ┌");
  auto labelled = parseTableRows(
      "| Configuration setting name | Effect |\n|---|---|\n"
      "| the retry budget of every request | how often a failed request is sent again before "
      "the whole call is given up and reported |");
  const std::string cards = renderPlainTableRows(labelled, 30);
  EXPECT_EQ(cards.find("┌"), std::string::npos) << cards;
  const std::string plain = plainText(cards);
  EXPECT_NE(plain.find("  Configuration setting name:\n    the retry budget of\n"),
            std::string::npos)
      << plain;
  for (size_t at = 0, nl; (nl = plain.find('\n', at)) != std::string::npos; at = nl + 1) {
    EXPECT_LE(ui::Width(plain.substr(at, nl - at)), 30) << plain;
  }
}

TEST(TablesTest, Shrink) {
  // Widths 40 and 4 in 30 cells: the narrow one is fixed at 3, so cards are drawn.
  std::string wide = rep("x", 40);
  tableRows rows = {{"h" + rep("a", 39), "head"}, {wide, "data"}};
  std::string out = renderPlainTableRows(rows, 30);
  EXPECT_EQ(out.find("┌"), std::string::npos);
  // Two 29-cell columns in 50 cells share the 43 cells left: 21 each, still boxed and wrapped.
  std::string words = "word word word word word word";
  tableRows even = {{words, words}, {words, words}};
  std::string box = renderPlainTableRows(even, 50);
  EXPECT_EQ(box.substr(0, box.find('\n')), "  ┌" + rep("─", 22) + "┬" + rep("─", 22) + "┐\x1b[0m");
  EXPECT_NE(box.find("│\x1b[0m\x1b[1mword word word word\x1b[0m   │ "), std::string::npos);
  // Without the width limit the natural widths are used.
  EXPECT_NE(renderPlainTableRows(rows, 0).find(rep("─", 40) + "─┬─" + rep("─", 4)),
            std::string::npos);
}

TEST(TablesTest, MarkupInCells) {
  auto rows = parseTableRows("| Name | Link |\n|---|---|\n| **bold** | [site](https://x.io) |");
  std::string box = renderPlainTableRows(rows, 0);
  EXPECT_NE(box.find("bold"), std::string::npos);
  EXPECT_EQ(box.find("**"), std::string::npos);
  EXPECT_EQ(box.find("\x1b]8"), std::string::npos);
  EXPECT_EQ(stripMarkdownInline("[a](b) **c** __d__ ~~e~~ `f`"), "a c d e f");
  EXPECT_EQ(renderMarkdownInline("[a](http://b) **c** **d"),
            "\x1b]8;;http://b\x07\x1b[36ma\x1b[0m\x1b]8;;\x07 \x1b[1mc\x1b[0m **d");
  // A link target cannot end its sequence and start another.
  EXPECT_EQ(renderMarkdownInline("[a](x\x07\x1b]0;t)"),
            "\x1b]8;;x]0;t\x07\x1b[36ma\x1b[0m\x1b]8;;\x07");
}

TEST(TablesTest, Extraction) {
  auto [text, blocks] = extractTables("intro\n| a | b |\n|---|---|\n| 1 | 2 |\nafter\n  |x|");
  EXPECT_EQ(text, "intro\nTABLE_PLACEHOLDER_0\nafter\nTABLE_PLACEHOLDER_1");
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0], "| a | b |\n|---|---|\n| 1 | 2 |");
  EXPECT_EQ(blocks[1], "  |x|");
  // Code is not a table, fenced or indented.
  const char* code[] = {"```elixir\nx\n|> f()\n```", "> ~~~\n> | a |\n> ~~~",
                        "text\n\n    cat f\n    | grep x"};
  for (const char* c : code) {
    auto [t, b] = extractTables(c);
    EXPECT_EQ(t, c);
    EXPECT_TRUE(b.empty()) << c;
  }
  auto [t2, b2] = extractTables("```\ncode\n```\n| a |");
  EXPECT_EQ(t2, "```\ncode\n```\nTABLE_PLACEHOLDER_0");
}

TEST(TablesTest, Parsing) {
  struct {
    const char* in;
    tableRows out;
  } cases[] = {
      {"|a|b|", {{"a", "b"}}}, {"| a | | c |", {{"a", "", "c"}}},  {"| :--- | ---: |", {}},
      {"|-|-|", {{"-", "-"}}}, {"|a\n|b|c|", {{"a"}, {"b", "c"}}}, {"||", {{""}}},
  };
  for (auto& c : cases) EXPECT_EQ(parseTableRows(c.in), c.out) << c.in;
}

TEST(TablesTest, WordWrap) {
  struct {
    const char* in;
    int width;
    std::vector<std::string> out;
  } cases[] = {
      {"a b c", 0, {"a b c"}},
      {"a b c", 5, {"a b c"}},
      {"aa bb cc", 5, {"aa bb", "cc"}},
      {"abcdefg", 3, {"abc", "def", "g"}},
      {"x abcdefg y", 3, {"x", "abc", "def", "g", "y"}},
      {"       ", 3, {""}},
      {"日本語", 4, {"日本", "語"}},
  };
  for (auto& c : cases) EXPECT_EQ(wrapWordLine(c.in, c.width), c.out) << c.in;
}

TEST(TablesTest, PositionsInStyledText) {
  std::string s =
      "\x1b[1mab\x1b[0m\x1b]8;;u\x07"
      "c\x1b]8;;u\x1b\\d";
  struct {
    size_t n, pos;
  } cases[] = {{0, 0}, {1, 5}, {2, 6}, {3, 18}, {4, s.size()}, {9, s.size()}};
  for (auto& c : cases) EXPECT_EQ(plainToAnsiPos(s, c.n), c.pos) << c.n;
  EXPECT_EQ(plainText(s), "abcd");
}

TEST(TablesTest, PlainTextRemovesOnlyWholeSequences) {
  struct {
    std::string in, out;
  } cases[] = {
      {"a\x1b[12;3Hb", "ab"},
      // Not a sequence of the escape pattern: the bytes stay.
      {"a\x1b[?25hb", "a\x1b[?25hb"},
      {"a\x1b", "a\x1b"},
      {"a\x1b]0;t", "a\x1b]0;t"},
      // An OSC runs to BEL when there is one, past an ST before it.
      {"a\x1b]8;;u\x1b\\b\x07"
       "c",
       "ac"},
      {"a\x1b]0;t\x1b\\b", "ab"},
      {"\x1b]8;;h\xc3\xa9\x07x", "x"},
      // A malformed UTF-8 byte inside is no part of a sequence.
      {"a\x1b]8;;\xff\x07"
       "b",
       "a\x1b]8;;\xff\x07"
       "b"},
  };
  for (auto& c : cases) EXPECT_EQ(plainText(c.in), c.out) << c.in;
}

TEST(TablesTest, RendererDrawnTables) {
  std::string in =
      "before\n"
      "Name │ Site\n"
      "─────┼──────────\n"
      "docs │ guide [1]\n"
      "arr  │ a[0]\n"
      "\n"
      "[1]: guide https://example.com/g\n"
      "after";
  std::string out = addTableRowSeparators(in);
  std::string b = "─────┼──────────";
  EXPECT_EQ(out,
            "before\n"
            "\x1b[0m┌─────┬──────────┐\n"
            "│Name │ Site     │\n"
            "├" +
                b +
                "┤\n"
                "│docs │ \x1b]8;;https://example.com/g\x07guide\x1b]8;;\x07    │\n"
                "├" +
                b +
                "┤\n"
                "│arr  │ a[0]     │\n"
                "└─────┴──────────┘\n"
                "after");
  // A row wider than the rule is cut.
  std::string cut = addTableRowSeparators("a │ b\n──┼\nlong │ row");
  EXPECT_EQ(cut, "\x1b[0m┌──┬┐\n│a │\x1b[0m│\n├──┼┤\n│lon\x1b[0m│\n└──┴┘");
}

TEST(TablesTest, Footnotes) {
  auto f = parseFootnote("  \x1b[2m[12]: label https://a.b/c\x1b[0m ");
  EXPECT_EQ(f.number, "12");
  EXPECT_EQ(f.label, "label");
  EXPECT_EQ(f.url, "https://a.b/c");
  EXPECT_TRUE(parseFootnote("[1]: label ftp://x").number.empty());
  EXPECT_EQ(injectTableHyperlink("x [1] label", "label", "u", "1"), "x [1] label");
  EXPECT_EQ(injectTableHyperlink("\x1b[1mlabel\x1b[0m [1]", "label", "u\x1b", "1"),
            "\x1b]8;;u\x07\x1b[1mlabel\x1b]8;;\x07\x1b[0m    ");
}

}  // namespace
}  // namespace lumect::tui::markdown
