/*
 * Checks the UTF-8 helpers on valid text of each width and on broken byte sequences. Most cases
 * compare fixed inputs with fixed results; the truncation test instead derives the expected cuts
 * from DecodeRune, so it holds the two functions to the same character boundaries.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

namespace lumect::base {
namespace {

TEST(UTF8, DecodeRuneFollowsGoRules) {
  struct Case {
    std::string_view in;
    char32_t rune;
    int size;
  } cases[] = {
      {"", kRuneError, 0},
      {"a", 'a', 1},
      {"\u00e9x", 0xE9, 2},
      {"\u20ac", 0x20AC, 3},
      {"\U0001F600", 0x1F600, 4},
      {"\xef\xbf\xbd", kRuneError, 3},  // a real U+FFFD is three bytes wide
      {"\x80", kRuneError, 1},
      {"\xc0\xaf", kRuneError, 1},          // overlong '/'
      {"\xe0\x80\xaf", kRuneError, 1},      // overlong
      {"\xed\xa0\x80", kRuneError, 1},      // surrogate
      {"\xf4\x90\x80\x80", kRuneError, 1},  // above U+10FFFF
      {"\xe2\x82", kRuneError, 1},          // cut off
      {"\xe2\x28\xa1", kRuneError, 1},
  };
  for (const auto& c : cases) {
    DecodedRune r = DecodeRune(c.in);
    EXPECT_EQ(r.rune, c.rune) << testing::PrintToString(c.in);
    EXPECT_EQ(r.size, c.size) << testing::PrintToString(c.in);
  }
  // A cut-off rune or a long run of continuation bytes gives size 1: looking back never joins
  // invalid bytes into one rune.
  EXPECT_EQ(DecodeLastRune("a\U0001F600").rune, 0x1F600u);
  EXPECT_EQ(DecodeLastRune("a\U0001F600").size, 4);
  EXPECT_EQ(DecodeLastRune("a\xf0\x9f\x98").size, 1);
  EXPECT_EQ(DecodeLastRune("\x80\x80\x80\x80\x80").size, 1);
}

TEST(UTF8, ValidAndRuneCount) {
  EXPECT_TRUE(ValidUTF8(""));
  EXPECT_TRUE(ValidUTF8("h\u00e9llo \U0001F600"));
  EXPECT_FALSE(ValidUTF8("h\xc3llo"));
  EXPECT_FALSE(ValidUTF8("\xed\xa0\x80"));
  EXPECT_EQ(RuneCount("h\u00e9llo \U0001F600"), 7u);
  // The literal is split because a hex escape takes every hex digit after it, and "b" would become
  // part of \xfe.
  EXPECT_EQ(RuneCount("a\xff\xfe"
                      "b"),
            4u);  // each invalid byte counts once
  EXPECT_EQ(RuneCount("\xe2\x82"), 2u);
}

TEST(UTF8, AppendRuneRoundTrips) {
  // One rune for each encoded length from one to four bytes, and the highest valid one.
  for (char32_t r :
       {char32_t{'A'}, char32_t{0xE9}, char32_t{0x20AC}, char32_t{0x1F600}, char32_t{0x10FFFF}}) {
    std::string s;
    AppendRune(s, r);
    DecodedRune d = DecodeRune(s);
    EXPECT_EQ(d.rune, r);
    EXPECT_EQ(static_cast<std::size_t>(d.size), s.size());
  }
  // A surrogate and a value just past the maximum each append one U+FFFD.
  std::string bad;
  AppendRune(bad, 0xD800);
  AppendRune(bad, 0x110000);
  EXPECT_EQ(bad, "\uFFFD\uFFFD");
}

TEST(UTF8, TruncateNeverSplitsACharacter) {
  // Mixed widths, and invalid bytes which count as characters of their own.
  const std::string text = "a\u00e9\u20ac\U0001F600b\xff\xe2\x82z\U0001F600\x80\u00e9";
  // The boundaries of the forward decoding.
  std::vector<std::size_t> bounds = {0};
  for (std::string_view rest = text; !rest.empty();) {
    const auto size = static_cast<std::size_t>(DecodeRune(rest).size);
    rest.remove_prefix(size);
    bounds.push_back(bounds.back() + size);
  }
  // The limits run past the end of text to cover the case where nothing is cut.
  for (std::size_t limit = 0; limit <= text.size() + 2; ++limit) {
    std::string_view cut = TruncateUTF8(text, limit);
    std::size_t want = 0;
    // The expected size is the last boundary within the limit: at limit 2, inside the é that fills
    // bytes 1 and 2, it stays 1.
    for (std::size_t b : bounds) {
      if (b <= limit) want = b;
    }
    EXPECT_EQ(cut.size(), want) << "limit " << limit;
    EXPECT_EQ(cut.data(), text.data());
  }
  // A valid text stays valid at every limit.
  const std::string valid = "\u65e5\u672c\u8a9e \U0001F600\u00e9!";
  for (std::size_t limit = 0; limit <= valid.size(); ++limit) {
    EXPECT_TRUE(ValidUTF8(TruncateUTF8(valid, limit))) << "limit " << limit;
  }
}

TEST(UTF8, ToValidReplacesEachRunOnce) {
  EXPECT_EQ(ToValidUTF8("ok \u00e9", "?"), "ok \u00e9");
  EXPECT_EQ(ToValidUTF8("a\xff\xfe"
                        "b\x80",
                        "\uFFFD"),
            "a\uFFFDb\uFFFD");
  // With an empty replacement the invalid bytes are simply dropped.
  EXPECT_EQ(ToValidUTF8("\xe2\x82z", ""), "z");
  EXPECT_EQ(ToValidUTF8("\xef\xbf\xbd", "?"), "\uFFFD");  // a real U+FFFD is kept
}

}  // namespace
}  // namespace lumect::base
