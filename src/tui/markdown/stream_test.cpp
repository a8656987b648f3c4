// A reply drawn block by block while it grows is, at every length, the one-shot drawing.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "tui/highlight/lexer.h"
#include "tui/markdown/markdown.h"

namespace lumect::tui::markdown {
namespace {

// The name labels failures, and reuses is compared with whether settledBytes() is above zero after
// the last delta.
struct streamCase {
  const char* name;
  std::string text;
  int reuses;  // whether finished blocks are kept by the end: 1 yes, 0 no, -1 as it comes
};

std::string repeated(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Many of these texts have blank lines inside a fence, display math, a loose list, a pre block or
// a comment, where a blank line does not end the block. The reference link is defined after its
// use, so text drawn earlier can still change, and nothing may be kept. The list is built once and
// returned by reference.
const std::vector<streamCase>& cases() {
  static const std::vector<streamCase> all = {
      {"blocks",
       "# Plan\n\nFirst a paragraph with `code`, **bold** and [a link](https://example.com/a).\n\n"
       "```go\nfunc f(x int) int {\n\n\treturn x * 2 // twice\n}\n```\n\nAfter the code.\n\n"
       "- one\n- two\n  - nested\n\n- three, loose\n\nText after the list.\n\n"
       "1. first\n2. second\n\n3. third goes on\n\nDone.\n\n"
       "| a | b |\n|---|---|\n| 1 | 2 |\n\n> quoted\n> lines\n\n> another quote\n\n"
       "a | b\n--|--\nc | d\n\n---\n\nSetext\n===\n\nThe end.",
       1},
      {"math and spans",
       "Cost $O(n)$ here.\n\n$$\n\\sum_{i=1}^{n} i\n\n= x\n$$\n\nAn unclosed `tick here\n\n"
       "and more text\n\nthe `close` later.\n\n\\[ a + b \\]\n\nend",
       -1},
      {"open constructs",
       "A [label that\n\nspans](https://example.com/x) blocks.\n\n[open](https://example.com/"
       "(paren\n\nstill) open\n\n~~~\ntilde fence\n\n~~~~\n\n    indented\n\n    code\n\nplain\n\n"
       "- ```\n  in a list\n\n  ```\n\nafter the list fence\n\n``` a`b\nnot a fence\n```\n\nend",
       -1},
      {"html",
       "<pre>\nkept\n\nas is\n</pre>\n\npara\n\n<!-- a\n\ncomment -->\n\n<div>\nx\n</div>\n\nend",
       -1},
      {"repeated links",
       "See the notes https://example.com/n as text.\n\nThen [the notes](https://example.com/n)."
       "\n\nAnd [the notes](https://example.com/n) again.\n\nhttps://example.com/u\n\n"
       "https://example.com/u\n\nfin",
       -1},
      {"reference links", "Use [the guide][g].\n\nMore text.\n\n[g]: https://example.com/g\n\nend",
       0},
      {"long",
       repeated("## Step\n\nSome words that wrap when the width is narrow enough.\n\n"
                "```python\ndef f(x):\n    return x\n```\n\n| k | v |\n|---|---|\n| a | 1 |"
                "\n\n> note\n\n",
                12),
       1},
  };
  return all;
}

// The expected value is a fresh one-shot drawing of the same prefix with the same arguments, so
// the comparison holds for half-arrived constructs too and not only for the finished text.
TEST(MarkdownStreamTest, EveryLengthDrawsAsTheWholeText) {
  highlight::WarmUpLexer();
  theme::ColorPalette palette;
  for (const auto& c : cases()) {
    // Deltas range from single bytes to 4096, which is longer than each text here, so with that
    // step the whole text arrives in one call. Even then the cases marked 1 must report settled
    // bytes.
    for (size_t step : {size_t{1}, size_t{7}, size_t{64}, size_t{4096}}) {
      // Each step draws the whole prefix again, so the cost of single-byte deltas grows with the
      // square of the length. The "long" text, 12 times 141 bytes, is left out for this step.
      if (step == 1 && c.text.size() > 1200) continue;
      SCOPED_TRACE(std::string(c.name) + " in deltas of " + std::to_string(step));
      // Each step size gets its own renderer, so no blocks kept from the previous round can hide a
      // difference.
      streamRenderer s;
      // The loop has no condition of its own: n is clamped to the text's length, and the break
      // comes after the full text was compared. A text of 10 bytes in deltas of 7 is drawn at 7
      // and at 10.
      for (size_t n = std::min(step, c.text.size());; n = std::min(n + step, c.text.size())) {
        const std::string_view prefix = std::string_view(c.text).substr(0, n);
        ASSERT_EQ(s.render(prefix, 60, true, palette), renderMarkdown(prefix, 60, true, palette))
            << "after " << n << " bytes";
        if (n == c.text.size()) break;
      }
      if (c.reuses >= 0) EXPECT_EQ(s.settledBytes() > 0, c.reuses == 1);
    }
  }
}

// One renderer is used throughout, so each call meets the state left by the one before: first
// another width, then another flag, then a text that differs from its first byte and is not a
// continuation, and finally an empty one.
TEST(MarkdownStreamTest, StartsOverOnAnotherWidthOrText) {
  theme::ColorPalette palette;
  const std::string a = "one\n\ntwo\n\nthree\n\nfour";
  streamRenderer s;
  EXPECT_EQ(s.render(a, 60, true, palette), renderMarkdown(a, 60, true, palette));
  // Without settled blocks at this point the calls below would have nothing to discard and would
  // prove little.
  EXPECT_GT(s.settledBytes(), 0u);
  EXPECT_EQ(s.render(a, 4, true, palette), renderMarkdown(a, 4, true, palette));
  EXPECT_EQ(s.render(a, 4, false, palette), renderMarkdown(a, 4, false, palette));
  const std::string b = "ONE\n\ntwo\n\nthree\n\nfour and more";
  EXPECT_EQ(s.render(b, 4, false, palette), renderMarkdown(b, 4, false, palette));
  EXPECT_EQ(s.render("", 4, false, palette), "");
}

}  // namespace
}  // namespace lumect::tui::markdown
