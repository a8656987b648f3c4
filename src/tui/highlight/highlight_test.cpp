/*
 * Checks the colouring from the colour tables up to the finished SGR text, and the loading of the
 * lexer module beneath it. Role checks do not depend on a theme: roleAt tokenizes a sample, finds
 * the token over a word and maps its category through a palette whose colours are the role names.
 * Tests that compare coloured text set the active theme through ThemeGuard, since highlightCode
 * reads it from process-wide state. The module path and the default logger are process-wide too,
 * so the test that replaces them puts both back before it ends.
 */
#include "tui/highlight/highlight.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/log_sink.h"

namespace lumect::tui::highlight {
namespace {

// The text with every "ESC [ ... m" removed.
std::string stripSgr(std::string_view s) {
  // Whatever stands between the bracket and the next 'm' is dropped unchecked, so this suits only
  // samples that hold no escape sequences of their own.
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      const size_t m = s.find('m', i);
      if (m != std::string_view::npos) {
        // i stops on the 'm' itself; the loop's ++i then steps past it.
        i = m;
        continue;
      }
    }
    // An ESC without a bracket after it, or without any later 'm', ends up here and is kept as
    // text.
    out += s[i];
  }
  return out;
}

// A palette whose colours are the role names, so lookupPalette says which role a category has.
const palette kRoleNames{"base",     "keyword", "str",      "number",   "comment",
                         "function", "typ",     "variable", "operator", "tag"};

// An empty colour means the category has no role, and the colouring paints such tokens with base,
// so the tests name them that way too.
std::string roleOf(Category c) {
  std::string r = lookupPalette(c, kRoleNames);
  return r.empty() ? "base" : r;
}

// The role of the token that holds the first occurrence of word in code.
std::string roleAt(std::string_view language, std::string_view code, std::string_view word) {
  // Only the first occurrence counts, so a word in the tables must first appear at the place that
  // is meant, not inside an earlier word.
  const size_t at = code.find(word);
  // Failures come back as text in angle brackets, which matches no role name and so shows the
  // cause in the failed comparison.
  if (at == std::string_view::npos) return "<" + std::string(word) + " not in code>";
  auto tokens = Tokenize(language, code);
  if (!tokens) return "<no lexer>";
  for (const Token& t : *tokens) {
    // Token texts are views into code, so the distance between the two pointers is the token's
    // offset. This holds only while both refer to the same buffer.
    const size_t from = static_cast<size_t>(t.text.data() - code.data());
    // The token over the word's first byte decides; the word may run on into the next token, and
    // the token may be longer than the word.
    if (at >= from && at < from + t.text.size()) return roleOf(t.category);
  }
  return "<no token>";
}

// Sets the active theme for one scope and puts the former one back at its end, also when an ASSERT
// leaves the test early, so no theme leaks into the next test.
class ThemeGuard {
 public:
  // The old theme is read in the initializer list, before the body replaces it; the other way
  // round the destructor would restore the new one.
  explicit ThemeGuard(SyntaxTheme t) : old_(theme::activeSyntaxTheme()) {
    theme::setActiveSyntaxTheme(t);
  }
  ~ThemeGuard() { theme::setActiveSyntaxTheme(old_); }

 private:
  SyntaxTheme old_;
};

TEST(HighlightTest, ThemeNamesAndDiffPalettes) {
  // Blanks around the name and its letter case do not matter, and an empty name means Monokai.
  EXPECT_EQ(theme::ParseSyntaxTheme("  Solarized"), SyntaxTheme::Solarized);
  EXPECT_EQ(theme::ParseSyntaxTheme(" DRACULA\t"), SyntaxTheme::Dracula);
  EXPECT_EQ(theme::ParseSyntaxTheme(""), SyntaxTheme::Monokai);
  EXPECT_EQ(theme::String(static_cast<SyntaxTheme>(7)), "mariana");

  const themeSet& m = themeSetOf(SyntaxTheme::Monokai);
  EXPECT_EQ(m.darkDiff.base, "38;2;220;220;210");
  EXPECT_EQ(m.darkDiff.variable, "38;2;255;255;249");
  EXPECT_EQ(m.lightDiff.base, "38;2;50;50;45");
  EXPECT_EQ(m.lightDiff.comment, "38;2;130;126;110");
  // The comparison covers all ten colours, so darkDiff has to be the brightened dark palette as a
  // whole, not just in the fields spelled out above.
  EXPECT_EQ(m.darkDiff, brighten(m.dark));
  EXPECT_EQ(themeSetOf(SyntaxTheme::Breakers).light.tag, "38;2;190;55;55");
}

// The amount is added to or taken from each channel, and the result is held within 0 to 255.
TEST(HighlightTest, ColourArithmetic) {
  struct Case {
    std::string color;
    int amount;
    std::string brighter, darker, hex;
  };
  // In the first row 249 + 22 = 271 stops at 255, while 38 and 114 become 60 and 136; in the
  // second 5 - 10 stops at 0. The last four rows are not "38;2;R;G;B" (empty, another colour form,
  // a channel short, a stray letter): they come back unchanged, and as hex they give white.
  const Case cases[] = {
      {"38;2;249;38;114", 22, "38;2;255;60;136", "38;2;227;16;92", "#F92672"},
      {"38;2;5;0;250", 10, "38;2;15;10;255", "38;2;0;0;240", "#0500FA"},
      {"", 5, "", "", "#FFFFFF"},
      {"48;5;22", 5, "48;5;22", "48;5;22", "#FFFFFF"},
      {"38;2;1;2", 5, "38;2;1;2", "38;2;1;2", "#FFFFFF"},
      {"38;2;1;2;3x", 5, "38;2;1;2;3x", "38;2;1;2;3x", "#FFFFFF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.color);
    EXPECT_EQ(brightenAnsi(c.color, c.amount), c.brighter);
    EXPECT_EQ(darkenAnsi(c.color, c.amount), c.darker);
    EXPECT_EQ(paletteToHex(c.color), c.hex);
  }
}

TEST(HighlightTest, KeywordOnDiffBackground) {
  ThemeGuard g(SyntaxTheme::Monokai);
  // Foreground and background share one escape sequence, foreground first, and one reset closes
  // the token.
  EXPECT_EQ(highlightCodeWithBG("return", "go", true, "48;5;22"),
            "\x1b[38;2;255;60;136;48;5;22mreturn\x1b[0m");
  // No background is no background, not an empty parameter (which resets the colour).
  EXPECT_EQ(highlightCodeWithBG("return", "go", true, ""), "\x1b[38;2;255;60;136mreturn\x1b[0m");
  // With dark set to false and no background the plain light palette is used, not its diff
  // variant.
  EXPECT_EQ(highlightCode("return", "go", false), "\x1b[38;2;175;25;80mreturn\x1b[0m");
}

TEST(HighlightTest, UnknownLanguageIsShellAndBashIsShell) {
  ThemeGuard g(SyntaxTheme::Dracula);
  // The command mixes keywords, a string, a pipe, a number and a comment, so a different lexer
  // would hardly give the same colouring.
  const std::string cmd = "if [ -f x ]; then echo \"hi\" | grep -v 42; fi # done";
  const std::string coloured = highlightCode(cmd, "no-such-language", true);
  EXPECT_EQ(coloured, highlightCode(cmd, "bash", true));
  EXPECT_EQ(coloured, highlightBash(cmd, true));
  // Without a lexer all three calls would return the bare command and agree with each other, so
  // the colouring itself has to be shown as well.
  EXPECT_NE(coloured, cmd);
  EXPECT_EQ(roleAt("no-such-language", cmd, "then"), "keyword");
}

// The languages the program names and the usual fence names: the role of each kind of token.
TEST(HighlightTest, RolesByLanguage) {
  // One expectation: the role of the token over the first occurrence of word.
  struct Check {
    const char* word;
    const char* role;
  };
  struct Case {
    const char* language;
    const char* code;
    // The array behind the braces lives as long as the table, because aggregate initialization
    // extends it like a temporary bound to a reference. A copy of a Case that outlived the table
    // would point at dead storage.
    std::initializer_list<Check> roles;
  };
  // The values are spelled as in kRoleNames, since they are compared with what roleOf returns.
  const char *kw = "keyword", *str = "str", *num = "number", *com = "comment", *fn = "function",
             *typ = "typ", *op = "operator";
  // Operator takes the keyword role and Punctuation the operator role, which is why "+" is listed
  // as kw but "{" as op. Some languages differ for like words: int is a type in go and java but a
  // function in python. The gomod rows run through the scanner in lexer.cpp and need no module.
  const Case cases[] = {
      {"go",
       "func add(a int) string { return \"x\" + 42 } // c",
       {{"return", kw},
        {"\"x\"", str},
        {"42", num},
        {"// c", com},
        {"add", fn},
        {"int", typ},
        {"{", op},
        {"+", kw}}},
      {"python",
       "def add(a: int) -> str:\n    return 'x' + 42  # c",
       {{"def", kw}, {"'x'", str}, {"42", num}, {"# c", com}, {"add", fn}, {"int", fn}, {"(", op}}},
      {"py", "import os\nx = 0x1F", {{"import", kw}, {"0x1F", num}}},
      {"javascript",
       "function add(a) { return \"x\" + 42; } // c",
       {{"function", kw}, {"\"x\"", str}, {"42", num}, {"// c", com}, {"add", fn}, {";", op}}},
      {"js", "const m = new Map(); // c", {{"const", kw}, {"Map", fn}, {"// c", com}}},
      {"jsx", "const e = <div id=\"a\">{42}</div>;", {{"const", kw}, {"42", num}}},
      {"typescript",
       "function add(a: number): string { return \"x\" + 42; } // c",
       {{"return", kw},
        {"\"x\"", str},
        {"42", num},
        {"// c", com},
        {"add", fn},
        {"number", typ},
        {")", op}}},
      {"ts", "let n: number = 1;", {{"let", kw}, {"number", typ}, {"1", num}}},
      {"tsx", "const n: number = 1;", {{"const", kw}, {"number", typ}}},
      {"rust",
       "fn add(a: i32) -> String { return \"x\" + 42; } // c",
       {{"fn", kw},
        {"\"x\"", str},
        {"42", num},
        {"// c", com},
        {"add", fn},
        {"i32", typ},
        {";", op}}},
      {"rs", "let x: u8 = 1;", {{"let", kw}, {"u8", typ}}},
      {"ruby",
       "def add(a) \"x\" + 42 end # c",
       {{"def", kw}, {"\"x", str}, {"42", num}, {"# c", com}, {"add", fn}, {"(", op}}},
      {"rb", "puts 'x'", {{"'x'", str}}},
      {"java",
       "public int add(int a) { return \"x\" + 42; } // c",
       {{"return", kw},
        {"\"x\"", str},
        {"42", num},
        {"// c", com},
        {"add", fn},
        {"int", typ},
        {";", op}}},
      {"c",
       "#include <stdio.h>\nint add(int a) { return 'x' + 42; } /* c */",
       {{"#include", com},
        {"<stdio.h>", com},
        {"return", kw},
        {"'x'", str},
        {"42", num},
        {"/* c */", com},
        {"add", fn},
        {"int", typ},
        {";", op}}},
      {"cpp",
       "int main() { return 0x1F; } // c",
       {{"return", kw}, {"0x1F", num}, {"// c", com}, {"main", fn}, {"int", typ}, {"{", op}}},
      {"bash",
       "echo \"x\" 42 | grep -v foo; fi # c",
       {{"fi", kw}, {"\"x\"", str}, {"# c", com}, {"echo", fn}, {"grep", fn}}},
      {"sh", "for f in *; do ls; done", {{"for", kw}, {"done", kw}}},
      {"shell", "export A=1", {{"export", fn}}},
      {"zsh", "if true; then echo x; fi", {{"if", kw}, {"echo", fn}}},
      {"console", "ls -la # list", {{"# list", com}}},
      {"yaml",
       "key: \"v\" # c\nn: 42",
       {{"key", "tag"}, {"\"v\"", str}, {"# c", com}, {"42", num}}},
      {"yml", "a: 'b'", {{"a", "tag"}, {"'b'", str}}},
      {"json",
       "{\"k\": \"v\", \"n\": 4.2, \"b\": true}",
       {{"\"k\"", "tag"}, {"\"v\"", str}, {"4.2", num}, {"{", op}, {"true", kw}}},
      {"toml",
       "[sec]\nk = \"v\" # c\nn = 42",
       {{"sec", "tag"}, {"\"v\"", str}, {"# c", com}, {"42", num}, {"=", kw}}},
      {"sql",
       "SELECT COUNT(*) FROM t WHERE a = 'x' AND b > 42; -- c",
       {{"SELECT", kw}, {"'x'", str}, {"42", num}, {"-- c", com}, {"COUNT", fn}, {">", kw}}},
      {"html", "<div class=\"a\">x</div><!-- c -->", {{"\"a\"", str}, {"<!-- c -->", com}}},
      {"css", "a { color: #fff; width: 10px; } /* c */", {{"/* c */", com}, {"10px", num}}},
      {"lua",
       "local function add(a) return \"x\" .. 42 end -- c",
       {{"local", kw}, {"\"x\"", str}, {"42", num}, {"-- c", com}, {"add", fn}}},
      {"swift",
       "func add(a: Int) -> String { return \"x\" + 42 } // c",
       {{"func", kw},
        {"\"x\"", str},
        {"42", num},
        {"// c", com},
        {"add", fn},
        {"Int", typ},
        {"{", op}}},
      {"kotlin",
       "fun add(a: Int): String { return \"x\" + 42 } // c",
       {{"fun", kw},
        {"\"x\"", str},
        {"42", num},
        {"// c", com},
        {"add", fn},
        {"Int", typ},
        {"{", op}}},
      {"kt", "val x = 1", {{"val", kw}, {"1", num}}},
      {"dockerfile", "FROM debian:12\nRUN make # c", {{"FROM", kw}, {"# c", com}}},
      {"makefile", "all: x.o\n\t$(CC) -o $@ # c", {{"# c", com}}},
      {"md",
       "# Title\n## Sub\nSome `code` and **strong**",
       {{"# Title", com}, {"## Sub", com}, {"`code`", str}}},
      {"gomod",
       "module example.com/m\n\ngo 1.21\n\nrequire (\n\tgolang.org/x/text v0.3.0 // indirect\n)\n"
       "replace a => ../a\n",
       {{"module", kw},
        {"1.21", num},
        {"require", kw},
        {"v0.3.0", num},
        {"// indirect", com},
        {"(", op},
        {"=>", kw},
        {"example.com/m", "base"}}},
      {"gomod",
       "golang.org/x/text v0.3.0/go.mod h1:NqM8EUOU14njkJ3fqMW+pc6Ldnwhi/IjpwHt7yyuwOQ=",
       {{"v0.3.0/go.mod", num}, {"h1:", str}}},
  };
  // A language the module does not know is split as shell, so it shows up here as wrong roles
  // rather than as a missing lexer. EXPECT lets the remaining rows run after a failure.
  for (const auto& c : cases) {
    for (const Check& k : c.roles) {
      EXPECT_EQ(roleAt(c.language, c.code, k.word), k.role) << c.language << ": " << k.word;
    }
  }
}

TEST(HighlightTest, DiffLinesTakeTheirRoles) {
  const std::string diff =
      "diff --git a/x b/x\n--- a/x\n+++ b/x\n@@ -1,2 +1,2 @@\n-old line\n+new line\n same\n";
  // Both names have to lead to the same roles.
  for (const char* lang : {"diff", "patch"}) {
    SCOPED_TRACE(lang);
    EXPECT_EQ(roleAt(lang, diff, "+new line"), "function");  // inserted
    EXPECT_EQ(roleAt(lang, diff, "-old line"), "keyword");   // deleted
    EXPECT_EQ(roleAt(lang, diff, "@@ -1"), "comment");       // heading
    EXPECT_EQ(roleAt(lang, diff, "--- a/x"), "comment");
    EXPECT_EQ(roleAt(lang, diff, " same"), "base");
  }
  // Several categories share one role: the hunk heading and the "---" line both come out as
  // comment. The categories are therefore checked here directly.
  auto tokens = Tokenize("diff", diff);
  // ASSERT, because the loop dereferences the optional.
  ASSERT_TRUE(tokens);
  bool sub = false, ins = false;
  for (const auto& t : *tokens) {
    sub |= t.category == Category::GenericSubheading && t.text.starts_with("@@");
    // Equality, not a prefix: the inserted token ends before the newline, so the line break is not
    // part of it.
    ins |= t.category == Category::GenericInserted && t.text == "+new line";
  }
  EXPECT_TRUE(sub);
  EXPECT_TRUE(ins);
}

TEST(HighlightTest, CategoriesWithoutRoleTakeBase) {
  // The list is exact in both directions: a category that loses its role and one that gains a role
  // both fail the comparison below.
  const std::vector<Category> none = {Category::Text,
                                      Category::Whitespace,
                                      Category::Error,
                                      Category::Other,
                                      Category::LiteralOther,
                                      Category::LiteralStringAtom,
                                      Category::LiteralStringBoolean,
                                      Category::LiteralStringName,
                                      Category::NameKeyword,
                                      Category::NameOperator,
                                      Category::NamePseudo,
                                      Category::NameVariableAnonymous,
                                      Category::NameVariableMagic,
                                      Category::LiteralNumberByte,
                                      Category::Generic,
                                      Category::GenericError,
                                      Category::GenericOutput,
                                      Category::GenericPrompt,
                                      Category::GenericStrong,
                                      Category::GenericTraceback};
  std::vector<Category> empty;
  // Walks each category value from 0 up, so a newly added category without a role fails until it
  // is listed above.
  for (int i = 0; i < LUMECT_SYNTAX_CATEGORY_COUNT; ++i) {
    if (lookupPalette(static_cast<Category>(i), kRoleNames).empty())
      empty.push_back(static_cast<Category>(i));
  }
  std::vector<Category> want = none;
  // The loop collected its values in ascending order, so the expected list has to be sorted the
  // same way before the two are compared.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(empty, want);
  // These four have roles, and three of them are not what the name suggests: an escape inside a
  // string is coloured as a number, an operator as a keyword, and punctuation as an operator.
  EXPECT_EQ(roleOf(Category::LiteralNumberOct), "number");
  EXPECT_EQ(roleOf(Category::LiteralStringEscape), "number");
  EXPECT_EQ(roleOf(Category::Operator), "keyword");
  EXPECT_EQ(roleOf(Category::Punctuation), "operator");

  // highlightCode takes the active theme, so it has to be the one whose palette supplies the
  // expected colour.
  ThemeGuard g(SyntaxTheme::Github);
  const palette& p = themeSetOf(SyntaxTheme::Github).dark;
  // Plain text is one token of no role: it is still coloured, with base.
  EXPECT_EQ(highlightCode("just words\nand more", "text", true),
            "\x1b[" + p.base + "mjust words\nand more\x1b[0m");
}

TEST(HighlightTest, ColouredTokensConcatenateToTheInput) {
  // Awkward inputs: CRLF, multi-byte characters, bytes that are not valid UTF-8, a missing final
  // newline, empty text, nothing but newlines, and a go.mod string whose only later quote is
  // escaped. None contains an escape byte, which stripSgr could take for colouring.
  const std::pair<std::string, std::string> cases[] = {
      {"cpp", "#include <x>\nint main() {\r\n  return 0; // é ✓ 😀\n}\n"},
      {"python", "s = '''multi\nline''' \\\n  + \"\\n\"\n\n"},
      {"go", "x := \"\xff\xfe broken \xc3\" + `raw\nstring`"},
      {"markdown", "# T\n\n```cpp\nint x;\n```\n- a\n"},
      {"diff", "-a\n+b"},
      {"json", ""},
      {"bash", "\n\n"},
      {"gomod", "go 1.21 // x\n\"q\\\"\n"},
  };
  ThemeGuard g(SyntaxTheme::Catppuccin);
  for (const auto& [lang, code] : cases) {
    SCOPED_TRACE(lang);
    EXPECT_EQ(stripSgr(highlightCode(code, lang, true)), code);
    // The second pass takes the light diff palette and a background, so both colouring functions
    // are held to the same rule.
    EXPECT_EQ(stripSgr(highlightCodeWithBG(code, lang, false, "48;2;20;60;20")), code);
    auto tokens = Tokenize(lang, code);
    ASSERT_TRUE(tokens);
    // Neighbours must differ in category, otherwise one run of text would carry needless escape
    // sequences. push merges such runs for go.mod; moduleTokens does not, so the module itself has
    // to deliver them merged. Starting at 1 also covers the empty list.
    for (size_t i = 1; i < tokens->size(); ++i)
      EXPECT_NE((*tokens)[i - 1].category, (*tokens)[i].category);
  }
}

TEST(HighlightTest, MarkdownCodeScheme) {
  const palette& dark = themeSetOf(SyntaxTheme::Solarized).dark;
  const CodeScheme s = markdownCodeScheme(SyntaxTheme::Solarized, true);
  // A fixed count, so an added or dropped entry is noticed even if no check below names it.
  EXPECT_EQ(s.size(), 30u);
  // The fields are colour, background, bold and italic: types are italic, and class names on the
  // next line are bold.
  EXPECT_EQ(s.at(Category::KeywordType), (CodeStyle{paletteToHex(dark.typ), "", false, true}));
  EXPECT_EQ(s.at(Category::NameClass), (CodeStyle{paletteToHex(dark.function), "", true, false}));
  // Unlike the entries around it, an error has a background of its own, and that one differs
  // between dark and light.
  EXPECT_EQ(s.at(Category::Error), (CodeStyle{"#CB4B16", "#3C1321", false, false}));
  // Strong text sets only the weight and names no colour.
  EXPECT_EQ(s.at(Category::GenericStrong), (CodeStyle{"", "", true, false}));
  EXPECT_EQ(s.at(Category::Text).Color, "#93A1A1");
  // The palette has a variable colour, yet the scheme leaves this category to the renderer.
  EXPECT_FALSE(s.contains(Category::NameVariable));
  const CodeScheme l = markdownCodeScheme(SyntaxTheme::Solarized, false);
  EXPECT_EQ(l.at(Category::Error).Background, "#FFDDE5");
  EXPECT_EQ(l.at(Category::Comment).Color, "#93A1A1");
}

TEST(HighlightTest, WarmUpLoadsTheModule) {
  EXPECT_TRUE(WarmUpLexer());
  StartLexerWarmUp();
  // The second call finds the started flag set and returns without starting another warm-up.
  StartLexerWarmUp();
  EXPECT_TRUE(Tokenize("cpp", "int x;"));
  // The module brings no toolkit along: no GUI, GL or window-system library is mapped.
  std::ifstream maps("/proc/self/maps");
  std::string line;
  // Shows that the module itself was seen in the list. Without it, the checks for absent libraries
  // would also pass on a file that could not be read.
  bool module = false;
  while (std::getline(maps, line)) {
    module |= line.find("lumect_syntax") != std::string::npos;
    for (const char* lib : {"libQt5", "libKF5", "libGL", "libX11", "libxcb"})
      EXPECT_EQ(line.find(lib), std::string::npos) << line;
  }
  EXPECT_TRUE(module);
}

// Covers the path on which no lexer can be had: the text must come through intact, and repeated
// use must not repeat the warning.
TEST(HighlightTest, MissingModuleLeavesTextUncolouredAndWarnsOnce) {
  auto sink = std::make_shared<testsupport::MemoryLogSink>();
  const base::Logger old = base::DefaultLogger();
  base::SetDefaultLogger(base::Logger(sink));
  // A path set here is the only one tried, and setting it clears the loader's tried flag, so the
  // next use loads again instead of keeping a module found earlier.
  SetLexerModulePath("/nonexistent/liblumect_syntax.so");
  const std::string code = "int main() { return 1; }";
  EXPECT_EQ(highlightCode(code, "cpp", true), code);
  EXPECT_EQ(highlightBash("ls -la", false), "ls -la");
  EXPECT_EQ(highlightCodeWithBG(code, "cpp", true, "48;5;52"), "\x1b[48;5;52m" + code + "\x1b[0m");
  // Once a load has failed the result is remembered, so this call fails without a new attempt or a
  // second log line.
  EXPECT_FALSE(WarmUpLexer());
  // Go module files have a lexer of their own and stay coloured.
  EXPECT_NE(highlightCode("go 1.21", "gomod", true), "go 1.21");
  // The empty path brings back the usual places and makes the next use load again. A failed EXPECT
  // above does not end the test, so path and logger are still restored.
  SetLexerModulePath("");
  base::SetDefaultLogger(old);
  // Four calls above needed the module, but only the first of them tried to load it and logged.
  EXPECT_EQ(sink->Count("level=WARN"), 1u);
  EXPECT_EQ(sink->Count("syntax module"), 1u);
  // Colouring works again in the same process, so a failed load is not final once the path is set
  // anew.
  EXPECT_NE(highlightCode(code, "cpp", true), code);
}

}  // namespace
}  // namespace lumect::tui::highlight
