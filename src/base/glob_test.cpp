/*
 * Runs GlobMatch over two tables: patterns with their expected answer, and malformed patterns that
 * must fail. The second table pairs bad patterns with names that fail to match early, since the
 * error must not depend on the name.
 */
#include "base/glob.h"

#include <gtest/gtest.h>

namespace lumect::base {
namespace {

TEST(GlobMatch, MatchesLikeGoFilepathMatch) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"abc", "abc", true},
      {"*", "abc", true},
      {"*", "", true},
      {"*c", "abc", true},
      {"a*", "a", true},
      {"a*", "abc", true},
      {"a*", "ab/c", false},
      {"a*/b", "abc/b", true},
      {"a*/b", "a/c/b", false},
      {"/home/*/x", "/home/u/x", true},
      {"a*b*c*d*e*/f", "axbxcxdxe/f", true},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/f", true},
      {"a*b*c*d*e*/f", "axbxcxdxe/xxx/f", false},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/fff", false},
      {"a*b?c*x", "abxbbxdbxebxczzx", true},
      {"a*b?c*x", "abxbbxdbxebxczzy", false},
      {"ab[c]", "abc", true},
      {"ab[b-d]", "abc", true},
      {"ab[e-g]", "abc", false},
      {"ab[^c]", "abc", false},
      {"ab[^b-d]", "abc", false},
      {"ab[^e-g]", "abc", true},
      {"a\\*b", "a*b", true},
      {"a\\*b", "ab", false},
      {"a?b", "a\u263Ab", true},
      {"a[^a]b", "a\u263Ab", true},
      {"a???b", "a\u263Ab", false},
      {"[a-\u03B6]*", "\u03B1", true},
      {"*[a-\u03B6]", "A", false},
      {"a?b", "a/b", false},
      {"a*b", "a/b", false},
      {"[\\]a]", "]", true},
      {"[\\-]", "-", true},
      {"[x\\-]", "-", true},
      {"[x\\-]", "z", false},
      {"*.go", "main.go", true},
      {"*.go", ".go", true},
      {"*.go", "main.goo", false},
      {"*x", "xxx", true},
  };
  for (const auto& c : cases) {
    auto m = GlobMatch(c.pattern, c.name);
    ASSERT_TRUE(m) << c.pattern;
    EXPECT_EQ(*m, c.match) << c.pattern << " " << c.name;
  }
}

// In "*x[" against "yyy" the 'x' already fails, but the chunk is read on to the unclosed '[' and
// reported.
TEST(GlobMatch, MalformedPatternIsAnErrorWhateverTheName) {
  struct Case {
    const char* pattern;
    const char* name;
  } cases[] = {
      {"[]a]", "]"},    {"[-]", "-"},  {"[x-]", "x"}, {"[-x]", "x"},  {"\\", "a"}, {"a\\", "a"},
      {"[a-b-c]", "a"}, {"[", "a"},    {"[^", "a"},   {"[^bc", "a"},  {"a[", "a"}, {"a[", "ab"},
      {"a[", "x"},      {"a/b[", "x"}, {"[a-", "a"},  {"*x[", "yyy"}, {"[]", ""},
  };
  for (const auto& c : cases) {
    auto m = GlobMatch(c.pattern, c.name);
    ASSERT_FALSE(m) << c.pattern << " " << c.name;
    EXPECT_EQ(m.error().Text(), "syntax error in pattern");
    EXPECT_TRUE(Is(m.error(), ErrorKind::Invalid));
    EXPECT_FALSE(m.value_or(false));
  }
}

}  // namespace
}  // namespace lumect::base
