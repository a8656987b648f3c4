#include "tui/markdown/markdown.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "tui/markdown/tables.h"

namespace lumect::tui::markdown {
namespace {

// ESC shown as "␛" and BEL as "␇", so goldens and failures are readable.
std::string visible(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\x1b')
      out += "␛";
    else if (c == '\a')
      out += "␇";
    else
      out += c;
  }
  return out;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const theme::ColorPalette& noPalette() {
  static const theme::ColorPalette p;
  return p;
}

TEST(MarkdownTest, Goldens) {
  bool update = std::getenv("LUMECT_UPDATE_GOLDENS") != nullptr;
  for (const char* name : {"blocks", "code", "links"}) {
    std::string src = readFile(std::string(LUMECT_TESTDATA) + "/" + name + ".md");
    ASSERT_FALSE(src.empty()) << name;
    for (bool dark : {true, false}) {
      std::string path =
          std::string(LUMECT_TESTDATA) + "/" + name + (dark ? ".dark" : ".light") + ".txt";
      std::string got = visible(renderMarkdown(src, 10000, dark, noPalette())) + "\n";
      if (update) {
        std::ofstream(path, std::ios::binary) << got;
        continue;
      }
      EXPECT_EQ(got, readFile(path)) << path;
    }
  }
}

TEST(MarkdownTest, RendererProperties) {
  // Placeholder words pass through whole inside lists, quotes and emphasis.
  std::string out =
      renderMarkdown("- *LUMECTMATHTOKENX0END*\n\n> **A1B2END**", 0, true, noPalette());
  EXPECT_NE(out.find("LUMECTMATHTOKENX0END"), std::string::npos);
  EXPECT_NE(out.find("A1B2END"), std::string::npos);
  // Math is rendered and put back; soft breaks stay line breaks; nothing wraps at 10000.
  std::string long_line(3000, 'a');
  out = plainText(renderMarkdown("area $\\pi r^2$\nnext " + long_line, 10000, true, noPalette()));
  EXPECT_EQ(out, "area πr²\nnext " + long_line);
  // The renderer's own tables get borders.
  out = plainText(renderMarkdown("a | b\n--- | ---\n1 | 2", 0, true, noPalette()));
  EXPECT_EQ(out, "┌──┬──┐\n│a │ b│\n├──┼──┤\n│1 │ 2│\n└──┴──┘");
  EXPECT_EQ(renderMarkdown("", 80, true, noPalette()), "");
  // Escape sequences in the source are shown, not obeyed.
  EXPECT_EQ(renderMarkdown("a\x1b]0;title\x07", 0, true, noPalette()).find("\x1b]0"),
            std::string::npos);
}

TEST(MarkdownTest, Links) {
  setenv("HOME", "/home/tester", 1);
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"[word](https://x.io/a) after", "␛]8;;https://x.io/a␇␛[38;5;45mword␛]8;;␇␛[39m after"},
      {"[notes](~/n.md)", "␛]8;;file:///home/tester/n.md␇␛[38;5;45mnotes␛]8;;␇"},
      {"[f](/tmp/f)", "␛]8;;file:///tmp/f␇␛[38;5;45mf␛]8;;␇"},
      {"see https://x.io/a).", "see ␛]8;;https://x.io/a␇␛[38;5;30mhttps://x.io/a␛[0m␛]8;;␇)."},
      {"www.x.io", "␛]8;;https://www.x.io␇␛[38;5;30mwww.x.io␛[0m␛]8;;␇"},
      {"https://x.io https://x.io", "␛]8;;https://x.io␇␛[38;5;30mhttps://x.io␛[0m␛]8;;␇"},
      // The same link twice, and a target that begins like the one before it: each link takes
      // its own place.
      {"[a](https://x.io/12) [a](https://x.io/1) [a](https://x.io/1)",
       "␛]8;;https://x.io/12␇␛[38;5;45ma␛]8;;␇␛[39m ␛]8;;https://x.io/1␇␛[38;5;45ma␛]8;;␇␛[39m "
       "␛]8;;https://x.io/1␇␛[38;5;45ma␛]8;;␇"},
  };
  for (auto& c : cases) {
    std::string got = visible(renderMarkdown(c.in, 0, true, noPalette()));
    EXPECT_NE(got.find(c.out), std::string::npos) << c.in << "\n" << got;
  }
  EXPECT_EQ(trimURLTail("https://x.io/(a)"), "https://x.io/(a)");
  EXPECT_EQ(trimURLTail("https://x.io/a)!?"), "https://x.io/a");
  struct {
    std::string in, out;
  } bare[] = {
      {"xhttp://a.b y", "x␛]8;;http://a.b␇␛[38;5;30mhttp://a.b␛[0m␛]8;;␇ y"},
      {"http:// a and https://", "http:// a and https://"},
      {"https://é.io/ü? then", "␛]8;;https://é.io/ü␇␛[38;5;30mhttps://é.io/ü␛[0m␛]8;;␇? then"},
      {"www.a.io\"b", "␛]8;;https://www.a.io␇␛[38;5;30mwww.a.io␛[0m␛]8;;␇\"b"},
      // A malformed UTF-8 byte ends an address.
      {"www.a.io\xffz", "␛]8;;https://www.a.io␇␛[38;5;30mwww.a.io␛[0m␛]8;;␇\xffz"},
  };
  for (auto& c : bare) EXPECT_EQ(visible(colorizeURLs(c.in)), c.out) << c.in;
  struct {
    std::string in, out;
  } dup[] = {
      {"https://a.io \t https://a.io and https://a.io", "https://a.io and https://a.io"},
      {"x https://a.io https://a.io https://a.io", "x https://a.io"},
      {"x https://a.io https://a.io https://a.io.", "x https://a.io https://a.io."},
      {"\x1b[1mhttps://a.io\x1b[0m https://a.io", "\x1b[1mhttps://a.io"},
  };
  for (auto& c : dup) EXPECT_EQ(visible(deduplicateURLs(c.in)), visible(c.out)) << c.in;
  // A URL already inside a hyperlink is not linked again.
  std::string linked =
      std::string(linkOpen("https://a.b")) + "https://a.b" + std::string(kLinkClose);
  EXPECT_EQ(colorizeURLs(linked), linked);
}

TEST(MarkdownTest, Wrapping) {
  struct {
    const char* in;
    int width;
    const char* out;
  } cases[] = {
      {"    aaaa bbbb cccc dddd", 14, "    aaaa bbbb\n    cccc dddd"},
      {"abcdefghij", 4, "abcd\nefgh\nij"},
      {"\x1b[1maaaa bbbb\x1b[0m", 6, "\x1b[1maaaa\nbbbb\x1b[0m"},
      // The short-word retry: "cc" would end the first line at 12, at 11 it does not.
      {"aaaa bbbb cc dddd", 12, "aaaa bbbb\ncc dddd"},
      {"short", 0, "short"},
      // Box-drawing characters and bullets are one cell each.
      {"──────────", 10, "──────────"},
      {"──────────", 9, "─────────\n─"},
      {"\x1b[1m• aaaa bbbb\x1b[0m", 11, "\x1b[1m• aaaa bbbb\x1b[0m"},
      {"\x1b[1m• aaaa bbbb\x1b[0m", 10, "\x1b[1m• aaaa\n  bbbb\x1b[0m"},
      // A heart with its presentation selector is one cluster of two cells, a joined emoji too.
      {"\u2764\uFE0F\u2764\uFE0F\u2764\uFE0F", 4, "\u2764\uFE0F\u2764\uFE0F\n\u2764\uFE0F"},
      {"\U0001F468\u200D\U0001F469\u200D\U0001F467\U0001F468\u200D\U0001F469\u200D\U0001F467ab", 4,
       "\U0001F468\u200D\U0001F469\u200D\U0001F467\U0001F468\u200D\U0001F469\u200D\U0001F467\nab"},
  };
  for (auto& c : cases) EXPECT_EQ(visible(ansiWordWrap(c.in, c.width)), visible(c.out)) << c.in;
  struct {
    const char* in;
    const char* out;
  } trail[] = {{"a \x1b[0m\x1b[31m \t", "a"}, {"a\x1b[1;31m", "a"}, {"x\nb  \x1b[0m", "x\nb"}};
  for (auto& c : trail) EXPECT_EQ(stripTrailingLineWhitespace(c.in), c.out) << c.in;
}

// Wrapped lines of a list item hang under the item's text, and a quote's lines keep its bar.
TEST(MarkdownTest, WrappedBlocksKeepTheirPrefix) {
  const struct {
    const char* md;
    int width;
    const char* want;
  } rows[] = {
      {"- alpha bravo charlie delta", 14, "• alpha bravo\n  charlie\n  delta"},
      {"10. alpha bravo charlie delta", 16, "10. alpha bravo\n    charlie\n    delta"},
      {"- [ ] alpha bravo charlie", 16, "• [ ] alpha\n      bravo\n      charlie"},
      {"- outer\n  - alpha bravo charlie", 16, "• outer\n  • alpha bravo\n    charlie"},
      {"> alpha bravo charlie delta", 14, "│ alpha bravo\n│ charlie\n│ delta"},
      {"> - alpha bravo charlie delta", 16, "│ • alpha bravo\n│   charlie\n│   delta"},
      {"> > alpha bravo charlie", 16, "│ │ alpha bravo\n│ │ charlie"},
      // A word longer than the line is cut after the bar, not before it.
      {"> abcdefghijklmnop", 10, "│ abcdefgh\n│ ijklmnop"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(plainText(renderMarkdown(row.md, row.width, true, noPalette())), row.want) << row.md;
  // The bar's own styles end in a reset: bold text that goes on past the break is bold again
  // after the bar.
  const std::string out = renderMarkdown("> **alpha bravo charlie**", 14, true, noPalette());
  const size_t nl = out.find('\n');
  ASSERT_NE(nl, std::string::npos) << visible(out);
  const std::string second = out.substr(nl + 1);
  const size_t bold = second.rfind("\x1b[1m", second.find("charlie"));
  const size_t reset = second.find("\x1b[0m");
  EXPECT_TRUE(bold != std::string::npos && reset != std::string::npos && reset < bold)
      << visible(second);
}

TEST(MarkdownTest, PipeTablesAtWidths) {
  std::string src = "| Column | Amount |\n|---|---|\n| apples | 12 |\n| pears | 7 |";
  std::string wide = plainText(renderMarkdown(src, 80, true, noPalette()));
  EXPECT_NE(wide.find("┌───────┬───────┐"), std::string::npos) << wide;
  std::string none = plainText(renderMarkdown(src, 0, true, noPalette()));
  EXPECT_NE(none.find("┌"), std::string::npos);
  std::string cards = plainText(renderMarkdown(src, 18, true, noPalette()));
  EXPECT_EQ(cards.find("┌"), std::string::npos) << cards;
  EXPECT_NE(cards.find("Column: apples"), std::string::npos) << cards;
  // Several tables each take their own place.
  std::string two = plainText(renderMarkdown(
      "| first table |\n|---|\n\nbetween\n\n| second table |\n|---|", 0, true, noPalette()));
  size_t a = two.find("first table"), b = two.find("between"), c = two.find("second table");
  EXPECT_TRUE(a < b && b < c && c != std::string::npos) << two;
  EXPECT_EQ(two.find("TABLE_PLACEHOLDER"), std::string::npos);
  // Code that starts with "|" stays code.
  std::string code = plainText(renderMarkdown("```elixir\nx\n|> f()\n```", 0, true, noPalette()));
  EXPECT_NE(code.find("|> f()"), std::string::npos) << code;
}

// The inline-code colour comes from a palette file: what is no colour is dropped, never
// written out and never a crash.
TEST(MarkdownTest, InlineCodeColourFromThePalette) {
  const struct {
    const char* color;
    const char* want;  // in the output before the code span; empty: only the default colour
  } rows[] = {
      {"#ff8000", "\x1b[38;2;255;128;0m"},
      {"#zzzzzz", ""},
      {"\x1b]0;pwned\x07", ""},
      {"38;5;203", "\x1b[38;5;203m"},
  };
  for (const auto& row : rows) {
    theme::ColorPalette p;
    p.Colors.Primary = row.color;
    p.MarkdownCode = "primary";
    const std::string out = renderMarkdown("use `x` here", 0, true, p);
    EXPECT_NE(plainText(out).find("use x here"), std::string::npos) << row.color << out;
    EXPECT_EQ(out.find("zzz"), std::string::npos) << out;
    EXPECT_EQ(out.find("pwned"), std::string::npos) << out;
    if (*row.want) EXPECT_NE(out.find(row.want), std::string::npos) << row.color << out;
  }
}

TEST(MarkdownTest, RendererCache) {
  clearRendererCache();
  int before = renderersBuilt();
  renderMarkdown("a", 80, true, noPalette());
  renderMarkdown("b", 40, true, noPalette());
  EXPECT_EQ(renderersBuilt(), before + 1);
  renderMarkdown("c", 40, false, noPalette());
  EXPECT_EQ(renderersBuilt(), before + 2);
  clearRendererCache();
  renderMarkdown("d", 40, true, noPalette());
  EXPECT_EQ(renderersBuilt(), before + 3);
}

}  // namespace
}  // namespace lumect::tui::markdown
