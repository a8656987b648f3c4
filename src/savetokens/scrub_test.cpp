#include "savetokens/scrub.h"

#include <gtest/gtest.h>

#include "vexil/core/utils.h"

namespace lumect::savetokens {
namespace {

// The footer keeps its figures and the pointer to the raw output, which the model can use.
TEST(ScrubTest, FooterShrinksToItsFiguresAndRawPointer) {
  const std::string footer = vexil::core::FormatSavingsFooter(1000, 100, {"git", "add", ".", "x"});
  const std::string kept =
      "[saved 1000 \u2192 100 chars (90%); raw output: `lumect save-tokens raw`]";
  EXPECT_EQ(ScrubOutput("M a.go\n" + footer), "M a.go\n" + kept);
  EXPECT_EQ(ScrubOutput("  STDERR: " + footer + "  "), "STDERR: " + kept);
  // An older footer, cut at its first sentence.
  EXPECT_EQ(ScrubOutput("[saved 9 \u2192 3 chars (67%). Run `vexil raw` for raw output]"),
            "[saved 9 \u2192 3 chars (67%)]");
}

TEST(ScrubTest, Lines) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"ok\n[vexil] warning: x\nSTDERR: vexil: warning: y\nvexil: warnings found\n",
       "ok\nvexil: warnings found"},
      {"WARN  hash file exists but hook is missing\ndone", "done"},
      {"[saved 5 chars]", "[saved 5 chars]"},  // not a footer: no pointer to the raw output
      {"[saved 9 → 3 chars (67%) see vexil raw]", "[saved 9 → 3 chars (67%) see vexil raw]"},
      {"\n\n  a  \n\n", "a"},
  };
  for (const auto& tc : cases) EXPECT_EQ(ScrubOutput(tc.in), tc.want) << tc.in;
  EXPECT_TRUE(isBackendFooter("STDERR:   [saved 1 → 0 chars (100%). Run `vexil raw`"));
  EXPECT_FALSE(isBackendWarning("[vexil]x"));
}

}  // namespace
}  // namespace lumect::savetokens
