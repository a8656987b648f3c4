/*
 * Table and single-value checks for the text helpers. They lean on the edges: empty input, bytes
 * next to the letter ranges, UTF-8 that must come through unchanged, and broken escapes.
 */
#include "base/strings.h"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace lumect::base {
namespace {

TEST(TrimSpace, CutsAsciiWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string_view in, want;
  };
  // The last row has a no-break space, 0xC2 0xA0, at each end; it is not ASCII white space and
  // stays.
  for (const auto& c : {Case{"", ""}, Case{" \t\n\v\f\r", ""}, Case{"  a b \r\n", "a b"},
                        Case{"x", "x"}, Case{"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"}}) {
    EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
  }
}

TEST(AsciiCase, ChangesOnlyAsciiLetters) {
  EXPECT_EQ(AsciiLower(""), "");
  EXPECT_EQ(AsciiLower("HTTPS://Example.COM:443/A_Z@[]"), "https://example.com:443/a_z@[]");
  // Bytes of other scripts are not touched, so UTF-8 stays valid.
  EXPECT_EQ(AsciiLower("\xc3\x89t\xc3\xa9 \xd0\x94"), "\xc3\x89t\xc3\xa9 \xd0\x94");
  // '`' and '{' lie just before 'a' and just after 'z', so an off-by-one in the range would change
  // them.
  EXPECT_EQ(AsciiUpper("my_key-1 az{}`"), "MY_KEY-1 AZ{}`");
  EXPECT_EQ(AsciiUpper("\xc3\xa9t\xc3\xa9"), "\xc3\xa9T\xc3\xa9");
}

TEST(SplitLines, KeepsEmptyLinesAndAFinalOne) {
  using V = std::vector<std::string_view>;
  // Empty text is still one line, an empty one.
  EXPECT_EQ(SplitLines(""), V{""});
  EXPECT_EQ(SplitLines("a\n\nb"), (V{"a", "", "b"}));
  EXPECT_EQ(SplitLines("a\n"), (V{"a", ""}));
}

TEST(AsciiEqualFold, IgnoresOnlyAsciiCase) {
  EXPECT_TRUE(AsciiEqualFold("", ""));
  EXPECT_TRUE(AsciiEqualFold("Ready", "rEADY"));
  EXPECT_FALSE(AsciiEqualFold("ready", "read"));
  EXPECT_FALSE(
      AsciiEqualFold("a[", "A{"));  // '[' and '{' differ by the case bit but are not letters
  // The two-byte forms of É and é differ in bit 0x20 of the second byte, which folding must not
  // touch.
  EXPECT_FALSE(AsciiEqualFold("\xc3\x89", "\xc3\xa9"));
}

TEST(PercentEncode, KeepsLettersDigitsAndTheGivenBytes) {
  struct Case {
    // keep is set per row: '/' stays in a path but would be escaped with the default set.
    std::string_view in, keep;
    bool plus;
    std::string_view want;
  } cases[] = {
      {"a-b_c.d~9", "-_.~", false, "a-b_c.d~9"},
      {"/tmp/a b/\xc3\xa9%", "-_.~/", false, "/tmp/a%20b/%C3%A9%25"},
      {"a b+c", "-_.~", true, "a+b%2Bc"},
      {"x@y:z", "-_.~$&+,;=:@", false, "x@y:z"},
      {std::string_view("\0/", 2), "-_.~/", false, "%00/"},
  };
  for (const auto& c : cases) EXPECT_EQ(PercentEncode(c.in, c.keep, c.plus), c.want) << c.in;
}

TEST(PercentDecode, TurnsEscapesBackIntoBytesAndRefusesABrokenOne) {
  struct Case {
    std::string_view in;
    // nullopt means refused, which differs from the empty string that "" decodes to.
    std::optional<std::string> want;
  } cases[] = {
      {"", ""},
      {"/tmp/a b", "/tmp/a b"},
      {"/tmp/a%20b/%C3%a9", "/tmp/a b/\xc3\xa9"},
      {"a+b", "a+b"},
      {"100%25", "100%"},
      {"%2541", "%41"},
      {"%00/", std::string("\0/", 2)},
      {"%", std::nullopt},
      {"a%4", std::nullopt},
      {"%4g", std::nullopt},
      {"%%41", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(PercentDecode(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace lumect::base
