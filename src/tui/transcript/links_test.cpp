/*
 * Checks link recognition on screen text: resolving a word to a path, testing that the path
 * exists, removing escape sequences, and matching the four patterns. Each test walks a table of
 * inputs and expected results with non-fatal checks that print the input, so one bad row doesn't
 * hide the others. HOME is set explicitly wherever "~/" is resolved, which keeps results
 * independent of the machine. Only the existence test creates files.
 */
#include "tui/transcript/links.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "base/file.h"
#include "tests/support/scoped_env.h"

namespace lumect::tui {
namespace {

namespace fs = std::filesystem;
using testsupport::ScopedEnv;

// Just one ":number" suffix goes, so "a.go:12:5" keeps ":12", and ":x" stays whole. "..." is
// trimmed to nothing and gives an empty path. An absolute "/a//b" comes back as written, while the
// joined "./src/../x.txt" is normalized.
TEST(LinksTest, ResolvePath) {
  ScopedEnv home("HOME", "/home/dev");
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"~/notes/todo.md,", "/home/dev/notes/todo.md"},
      {"main.go:12", "/work/proj/main.go"},
      {"a.go:12:5", "/work/proj/a.go:12"},
      {"/etc/hosts).", "/etc/hosts"},
      {"/a//b", "/a//b"},
      {"./src/../x.txt", "/work/proj/x.txt"},
      {":x", "/work/proj/:x"},
      {"", ""},
      {"...", ""},
      {"~", "/work/proj/~"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolvePath("/work/proj", c.text), c.want) << c.text;

  // Without a home folder "~/" must not fall back to the working folder: "/" exists, yet the word
  // is still invalid.
  ScopedEnv noHome("HOME", nullptr);
  EXPECT_EQ(resolvePath("/work/proj", "~/x"), "");
  EXPECT_FALSE(isValidPath("/", "~/"));
}

TEST(LinksTest, IsValidPath) {
  // mkdtemp overwrites the X's in place, so the template has to be a writable string.
  std::string tmpl = (fs::temp_directory_path() / "links-XXXXXX").string();
  const fs::path root = ::mkdtemp(tmpl.data());
  fs::create_directories(root / "sub");
  fs::create_directories(root / "home");
  ASSERT_TRUE(base::WriteFile((root / "f.txt").string(), "x").has_value());
  ASSERT_TRUE(base::WriteFile((root / "home" / "h.md").string(), "x").has_value());
  ScopedEnv home("HOME", (root / "home").string());
  const std::string wd = root.string();
  // The table stores a bare pointer into this string, so it must outlive the loop.
  const std::string absolute = (root / "f.txt").string();
  const struct {
    const char* text;
    bool want;
  } cases[] = {
      {"f.txt:3", true},  {"sub", true}, {"sub/", true},     {"~/h.md,", true},
      {"missing", false}, {"", false},   {"f.txt/x", false}, {absolute.c_str(), true},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidPath(wd, c.text), c.want) << c.text;
  fs::remove_all(root);
}

// An OSC sequence ends at BEL or at ESC and a backslash; an unfinished CSI or OSC swallows the
// rest of the text.
TEST(LinksTest, StripAnsi) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"\x1b[31mred\x1b[0m", "red"},
      {"end\x1b", "end\x1b"},
      {"\x1b]8;;https://a.b\x07link\x1b]8;;\x07", "link"},
      {"\x1b]0;title\x1b\\after", "after"},
      {"\x1b"
       "Mx",
       "x"},
      {"a\x1b[12", "a"},
      {"a\x1b]unterminated", "a"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(stripAnsi(c.in), c.want) << c.in;
}

// The first match of each pattern in a line, or "-" for none.
std::string FirstMatch(const re2::RE2& re, const std::string& text) {
  re2::StringPiece m;
  // One submatch means the whole match, not group 1, so the hyperlink row expects its escape
  // sequences too.
  if (!re.Match(text, 0, text.size(), re2::RE2::UNANCHORED, &m, 1)) return "-";
  return std::string(m);
}

TEST(LinksTest, Patterns) {
  // A pattern that failed to compile would match nothing and let the "-" rows pass.
  for (const auto* re : {&urlPattern(), &pathPattern(), &bareNamePattern(), &osc8Pattern()}) {
    ASSERT_TRUE(re->ok()) << re->pattern() << ": " << re->error();
  }
  const struct {
    const re2::RE2& re;
    std::string text, want;
  } cases[] = {
      {urlPattern(), "see https://example.com/a?b=1 now", "https://example.com/a?b=1"},
      {urlPattern(), "<http://x.io/p>", "http://x.io/p"},
      {urlPattern(), "\"https://q.dev/'x", "https://q.dev/"},
      {urlPattern(), "ftp://x.io", "-"},
      {pathPattern(), "open ~/notes/todo.md, please", "~/notes/todo.md"},
      {pathPattern(), "at /usr/lib/x(1)", "/usr/lib/x"},
      {pathPattern(), "edit src/main.cpp:12 now", "src/main.cpp:12"},
      {pathPattern(), "in main.go:42 there", "main.go:42"},
      {pathPattern(), "/1abc", "-"},
      {pathPattern(), "nothing here", "-"},
      {bareNamePattern(), "a", "-"},
      {bareNamePattern(), "  Makefile ", "Makefile"},
      {bareNamePattern(), ".env", ".env"},
      {osc8Pattern(),
       "x\x1b]8;;https://a.b\x07"
       "click\x1b]8;;\x07 and \x1b]8;;c\x07"
       "d\x1b]8;;\x07",
       "\x1b]8;;https://a.b\x07"
       "click\x1b]8;;\x07"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FirstMatch(c.re, c.text), c.want) << c.re.pattern() << " in " << c.text;
  }
  std::string target, text;
  // Here the groups are read separately; the visible text may span a line feed.
  ASSERT_TRUE(re2::RE2::PartialMatch("\x1b]8;;file:///a b\x07see\nmore\x1b]8;;\x07", osc8Pattern(),
                                     &target, &text));
  EXPECT_EQ(target, "file:///a b");
  EXPECT_EQ(text, "see\nmore");
}

}  // namespace
}  // namespace lumect::tui
