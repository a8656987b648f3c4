#include "base/strings.h"

#include <gtest/gtest.h>

namespace lumect::base {
namespace {

TEST(TrimSpace, CutsAsciiWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string_view in, want;
  };
  for (const auto& c : {Case{"", ""}, Case{" \t\n\v\f\r", ""}, Case{"  a b \r\n", "a b"},
                        Case{"x", "x"}, Case{"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"}}) {
    EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace lumect::base
