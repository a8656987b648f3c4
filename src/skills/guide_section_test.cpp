/*
 * Checks the tool that hands out sections of the reference guide by name. Read runs it once and
 * keeps the result or error; Section is for calls that must succeed and returns the text. The
 * tests fix the set of sections and the way a name is normalised before the lookup.
 */
#include "guide/guide.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tools/environment.h"

namespace lumect::guide {
namespace {

base::Result<tools::ResultPtr> Read(const tools::Args& args) {
  GuideSectionTool tool;
  tools::LocalEnvironment env;
  return tool.Run(base::Context::Background(), env, args);
}

std::string Section(const tools::Args& args) {
  auto r = Read(args);
  EXPECT_TRUE(r) << r.error().Text();
  return r ? (*r)->String() : "";
}

TEST(GuideSection, TheSetHoldsTheTenSections) {
  // The order is checked too: the names must come sorted.
  EXPECT_THAT(available(), ::testing::ElementsAre("codex", "configuration", "features", "index",
                                                  "mcp", "overview", "sandbox", "skills-reference",
                                                  "style-ui", "troubleshooting"));
  EXPECT_THAT(GuideSectionTool().Description(),
              ::testing::EndsWith("Available sections: " +
                                  fmt::format("{}", fmt::join(available(), ", "))));
}

TEST(GuideSection, NamesAreNormalised) {
  const std::string index = Section({{"section", "index"}});
  EXPECT_THAT(index, ::testing::StartsWith("# lumect reference guide"));
  const std::string mcp = Section({{"section", "mcp"}});
  const std::string overview = Section({{"section", "overview"}});
  struct Case {
    tools::Args args;
    // Refers to the three texts read above, which outlive the table.
    const std::string& want;
  };
  // Case, outer white space and a final ".md" do not matter. A missing, empty or non-string name
  // gives the index, and so does ".md", which is empty once the ending is cut.
  const Case cases[] = {
      {{{"section", "MCP.md"}}, mcp},
      {{{"section", "  Overview \n"}}, overview},
      {{}, index},
      {{{"section", ""}}, index},
      {{{"section", ".md"}}, index},
      {{{"section", 3}}, index},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::Marshal(base::Json(c.args)));
    EXPECT_EQ(Section(c.args), c.want);
  }
  // Names are not resolved as paths: even "/index" is refused although "index" exists.
  for (std::string_view bad : {"../index", "text/index.md", "/index", "nope"}) {
    SCOPED_TRACE(bad);
    auto r = Read({{"section", std::string(bad)}});
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Text(),
                ::testing::EndsWith("not found. Available: " +
                                    fmt::format("{}", fmt::join(available(), ", "))));
  }
  auto r = Read({{"section", "Nope.MD"}});
  ASSERT_FALSE(r);
  // The error quotes the normalised name: "Nope.MD" becomes "nope".
  EXPECT_THAT(r.error().Text(), ::testing::StartsWith("section \"nope\" not found."));
}

}  // namespace
}  // namespace lumect::guide
