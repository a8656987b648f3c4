/*
 * Checks the random helpers by length, alphabet and distinctness, since their values can't be
 * predicted, and IsUUID by a table of accepted and refused texts.
 */
#include "base/random.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace lumect::base {
namespace {

TEST(RandomTest, BytesAndHex) {
  EXPECT_EQ(RandomBytes(0), "");
  EXPECT_EQ(RandomBytes(1000).size(), 1000u);
  // Two random draws of 32 bytes are equal with a chance of 1 in 2^256, so a match means the bytes
  // are not random.
  EXPECT_NE(RandomBytes(32), RandomBytes(32));
  const std::string hex = RandomHex(16);
  ASSERT_EQ(hex.size(), 32u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(RandomTest, NewUUIDIsVersion4AndUnique) {
  std::set<std::string> seen;
  for (int i = 0; i < 5000; ++i) {
    const std::string id = NewUUID();
    ASSERT_TRUE(IsUUID(id)) << id;
    ASSERT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
    // Index 14 opens the third group and index 19 the fourth; they show the high halves of bytes 6
    // and 8, which NewUUID overwrites.
    ASSERT_EQ(id[14], '4') << id;                                               // version
    ASSERT_NE(std::string_view("89ab").find(id[19]), std::string::npos) << id;  // variant 10xx
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 5000u);
}

TEST(RandomTest, IsUUID) {
  struct Case {
    std::string_view text;
    bool want;
  };
  // One refused row keeps 36 characters but has its first hyphen at index 7, so the length check
  // alone would let it through.
  const Case cases[] = {
      {"123e4567-e89b-42d3-a456-426614174000", true},
      {"123E4567-E89B-42D3-A456-426614174000", true},
      {"00000000-0000-0000-0000-000000000000", true},
      {"", false},
      {"123e4567e89b42d3a456426614174000", false},
      {"123e4567-e89b-42d3-a456-42661417400", false},
      {"123e4567-e89b-42d3-a456-4266141740000", false},
      {"123e4567-e89b-42d3-a456_426614174000", false},
      {"123e456-7e89b-42d3-a456-426614174000", false},
      {"123e4567-e89b-42d3-a456-42661417400g", false},
      {"{123e4567-e89b-42d3-a456-426614174000}", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsUUID(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace lumect::base
