/*
 * Checks equation rendering and the cutting out and putting back of math spans by comparing whole
 * strings. Most cases go straight from protecting to restoring with no markdown renderer between,
 * so text that is not taken for math, or a formula the parser rejects, has to come back byte for
 * byte, delimiters included. The remaining tests look at the protected text and the stored spans,
 * or call the equation renderer and the line helper directly.
 */
#include "tui/markdown/math.h"

#include <gtest/gtest.h>

#include <string>

namespace lumect::tui::markdown {
namespace {

// The text as shown: protected, then restored.
std::string shown(std::string_view in) {
  // The spans are already rendered, or kept as source, when protectMath returns; restoring only
  // substitutes them for their placeholders.
  auto [text, spans] = protectMath(in);
  return spans.restore(text);
}

// A row whose two strings are equal is text left alone, or a formula given up as a whole because
// of one part, such as \foo. Grouping decides the parentheses: ab over c becomes (ab)/c, but x^2
// over 2 becomes x²/2. Matrix rows are joined by newlines in display math and by "; " inline.
TEST(MathTest, WorkedExamples) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"$x^2$", "x²"},
      {"$x_i$", "xᵢ"},
      {"$\\sum_{i=1}^{n} i$", "∑ᵢ₌₁ⁿ i"},
      {"$\\sqrt{x}$", "√x"},
      {"$\\sqrt[3]{x+1}$", "³√(x+1)"},
      {"$\\sqrt[k]{x}$", "^(k)√x"},
      {"$\\frac{1}{2}$", "1/2"},
      {"$\\frac{}{x}$", "()/x"},
      {"$\\hat{x}$", "x\u0302"},
      {"$\\hat{xy}$", "$\\hat{xy}$"},
      {"$\\mathbb{R}^n$", "ℝⁿ"},
      {"$\\mathbb{K}$", "$\\mathbb{K}$"},
      {"$\\foo$", "$\\foo$"},
      {"costs $5 and $10", "costs $5 and $10"},
      {"$$\\begin{pmatrix}a&b\\\\c&d\\end{pmatrix}$$", "( a  b )\n( c  d )"},
      {"$\\begin{pmatrix}a&b\\\\c&d\\end{pmatrix}$", "(a b; c d)"},
      {"$$\\begin{aligned} x &= 1 \\\\ y &= 2 \\end{aligned}$$", "x  = 1\ny  = 2"},
      // Further rules of the parser.
      {"$e^{i\\pi}$", "e^(iπ)"},
      {"$x_{ab}$", "x_(ab)"},
      {"$\\frac{a+b}{2}$", "(a+b)/2"},
      {"$\\frac{ab}{c}$", "(ab)/c"},
      {"$\\frac{x^2}{2}$", "x²/2"},
      {"$\\alpha x$", "αx"},
      {"$\\alpha + \\beta$", "α+ β"},
      {"$a \\cdot b$", "a · b"},
      {"$\\sin x$", "sin x"},
      {"$\\left( x \\right)$", "(x)"},
      {"$\\left\\{ x \\right.$", "{ x"},
      {"$a - b$", "a − b"},
      {"$\\text{ if } x$", "if x"},
      {"$x}$", "$x}$"},
      {"${x$", "${x$"},
      {"$a & b$", "$a & b$"},
      {"$$\\begin{bmatrix}1&22\\\\333&4\\end{bmatrix}$$", "[ 1    22 ]\n[ 333  4  ]"},
      {"$$\\begin{vmatrix}a\\end{vmatrix}$$", "│a│"},
      {"$\\begin{foo}a\\end{foo}$", "$\\begin{foo}a\\end{foo}$"},
      {"$\\begin{matrix}\\begin{matrix}a\\end{matrix}\\end{matrix}$",
       "$\\begin{matrix}\\begin{matrix}a\\end{matrix}\\end{matrix}$"},
      {"\\(x^2\\) and \\[y_1\\]", "x² and y₁"},
  };
  for (auto& c : cases) EXPECT_EQ(shown(c.in), c.out) << c.in;
}

// Each input goes past what the parser accepts: 40 nested braces, 18 matrix rows, 9 columns, 8193
// bytes. Only the refusal is checked here, not the exact limit.
TEST(MathTest, LimitsOfTheParser) {
  std::string deep = "$" + std::string(40, '{') + "x" + std::string(40, '}') + "$";
  EXPECT_EQ(shown(deep), deep);
  std::string rows = "$\\begin{matrix}";
  // Seventeen rows with a terminator plus the last one without make 18.
  for (int i = 0; i < 17; ++i) rows += "a\\\\";
  rows += "a\\end{matrix}$";
  EXPECT_EQ(shown(rows), rows);
  EXPECT_EQ(shown("$\\begin{matrix}a&a&a&a&a&a&a&a&a\\end{matrix}$"),
            "$\\begin{matrix}a&a&a&a&a&a&a&a&a\\end{matrix}$");
  EXPECT_FALSE(renderEquation(std::string(8193, 'x'), false).second);
  // An equation of blanks alone counts as not understood.
  EXPECT_FALSE(renderEquation("  ", false).second);
}

// A span wrongly taken for math would lose its dollar signs, $x$ becoming x, so equality with the
// input shows that nothing was taken.
TEST(MathTest, TextThatIsNotMath) {
  const char* cases[] = {
      "a `$x$` b",
      "```\n$x$\n```",
      "> ~~~\n> $x$\n> ~~~",
      "    $x$ indented",
      "\t$x$",
      "see https://example.com/$x$ there",
      "[link](https://example.com/$x$(a)b)",
      "a $x\ny$ b",
      "price \\$5$",
  };
  for (const char* c : cases) EXPECT_EQ(shown(c), c) << c;
  // The fence ends at its closing line; math after it is found again.
  EXPECT_EQ(shown("- ```\n$x$\n```\n$y^2$"), "- ```\n$x$\n```\ny²");
}

TEST(MathTest, PlaceholdersAndTokens) {
  auto [text, spans] = protectMath("a $x^2$ b $y$");
  EXPECT_EQ(text, "a LUMECTMATHTOKEN0END b LUMECTMATHTOKEN1END");
  ASSERT_EQ(spans.spans.size(), 2u);
  EXPECT_EQ(spans.spans[0], "x²");

  // The token grows until the text does not hold it.
  auto [grown, g] = protectMath("LUMECTMATHTOKEN and LUMECTMATHTOKENX $x$");
  // The text already holds the plain token and the one with a single X, so two are needed.
  EXPECT_EQ(g.token, "LUMECTMATHTOKENXX");
  EXPECT_EQ(g.restore(grown), "LUMECTMATHTOKEN and LUMECTMATHTOKENX x");

  // Restoring is one pass: a span holding a placeholder is not expanded again.
  mathSpans m{"TOK", {}};
  // The first span is itself the text of the second placeholder. It must come out literally, and
  // TOK9END stays because there is no span 9.
  std::string p0 = m.add("TOK1END");
  std::string p1 = m.add("b");
  EXPECT_EQ(m.restore(p0 + p1 + "TOK9END"), "TOK1ENDbTOK9END");
  EXPECT_EQ(mathSpans{}.restore("TOK0END"), "TOK0END");

  // Escape sequences and control characters never reach the output.
  mathSpans c{"T", {}};
  // The literal is split after \x07 because a hex escape takes in all hex digits that follow it,
  // and the "c" would become part of it.
  c.add(
      "a\x1b[31mb\x1b]8;;x\x07"
      "c\x01\x7f\n\td");
  EXPECT_EQ(c.spans[0], "abc\n\td");
}

TEST(MathTest, UnclosedOpeners) {
  // An unclosed inline opener is literal text and math later on its line or after it is found.
  EXPECT_EQ(shown("unclosed \\( rest $x$"), "unclosed \\( rest x");
  EXPECT_EQ(shown("a $ b"), "a $ b");
  // An unclosed display opener keeps the rest raw (a formula still streaming).
  auto [text, spans] = protectMath("a $$x^2 **b** $y$");
  // Everything from the opener on becomes one span, so the ** in it cannot reach the renderer as
  // emphasis.
  EXPECT_EQ(text, "a LUMECTMATHTOKEN0END");
  EXPECT_EQ(spans.spans[0], "$$x^2 **b** $y$");
  auto [t2, s2] = protectMath("a \\[x");
  EXPECT_EQ(s2.spans[0], "\\[x");
}

TEST(MathTest, DisplayMathInAQuoteLosesThePrefix) {
  // The first "> " stands before the opening $$ and so outside the span, which is why it stays.
  // The prefixes of the lines inside are removed before the matrix is parsed.
  EXPECT_EQ(shown("> $$\n> \\begin{pmatrix}a&b\\\\\n> c&d\\end{pmatrix}\n> $$"),
            "> ( a  b )\n( c  d )");
  EXPECT_EQ(shown("$$\nx^2\n$$"), "x²");
}

// "-x" stays whole because a list marker counts only with a space after it.
TEST(MathTest, LineContent) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"  > > - ```", "```"}, {"12. ~~~", "~~~"}, {"3) x", "x"}, {"-x", "-x"}, {" > * a", "a"}};
  for (auto& c : cases) EXPECT_EQ(mathFenceContent(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace lumect::tui::markdown
