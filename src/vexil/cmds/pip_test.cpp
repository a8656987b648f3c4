/*
 * Checks the pip and cProfile filters against stored fixtures and small inline reports. The inline
 * cases pin exact text where layout matters and a prefix, suffix or fragment where the rest
 * depends on the JSON decoder's wording or on long row lists. The profile cases are built so that
 * the number of rows decides which of the three sections appear.
 */
#include "vexil/cmds/pip.h"

#include <gtest/gtest.h>

#include "vexil/cmds/golden_fixtures.h"
#include "vexil/cmds/text.h"
#include "vexil/cmds/text_util.h"

namespace vexil::cmds {
namespace {

// Runs a pip listing and a profile report from fixture files through the filters and hands the
// results to the golden helper under the fixture's own name.
TEST(PipTest, RealOutputGolden) {
  fixtures::ExpectGolden("pip_list.json", FilterPipList(fixtures::Read("pip_list.json")));
  fixtures::ExpectGolden("cprofile.txt", FilterCProfileOutput(fixtures::Read("cprofile.txt")));
}

// pip prints a column table unless asked for JSON: the table is read into the same listing.
TEST(PipTest, DefaultTableIsRead) {
  // Both fixtures must describe the same packages in the same order, since the listing keeps input
  // order within a letter.
  EXPECT_EQ(FilterPipList(fixtures::Read("pip_list_table.txt")),
            FilterPipList(fixtures::Read("pip_list.json")));
  // The third column is filled for one package and empty for the other, which shows that only the
  // first two fields of a row are read.
  EXPECT_EQ(
      FilterPipList("Package    Version Editable project location\n"
                    "---------- ------- -------------------------\n"
                    "attrs      22.2.0\nmypkg      0.1     /home/u/mypkg\n"),
      "pip list: 2 packages\n" + txt::kSeparator + "\n[A]\n  attrs==22.2.0\n\n[M]\n  mypkg==0.1");
  // The freeze form lists the same packages.
  EXPECT_EQ(FilterPipList("attrs==22.2.0\nmypkg @ file:///home/u/mypkg\n"),
            "pip list: 2 packages\n" + txt::kSeparator +
                "\n[A]\n  attrs==22.2.0\n\n[M]\n  mypkg==file:///home/u/mypkg");
}

TEST(PipTest, ListEdgeCases) {
  // Empty text fails all three parsers and is blank after trimming, so it gets the JSON message.
  // Only the prefix is compared because the decoder supplies the rest.
  EXPECT_TRUE(FilterPipList("").starts_with("pip list (JSON parse failed: "));
  // pip's own complaint is handed on; only a JSON report that does not decode is said so.
  EXPECT_EQ(FilterPipList("ERROR: unknown option\n"), "ERROR: unknown option\n");
  // The opening bracket marks this as an attempt at JSON, so it is reported as a failure rather
  // than handed back like the pip error above.
  EXPECT_TRUE(FilterPipList("[{\"name\": ").starts_with("pip list (JSON parse failed: "));
  EXPECT_EQ(FilterPipList("[]"), "pip list: No packages installed");
  // A null document is taken as an empty array.
  EXPECT_EQ(FilterPipList("null"), "pip list: No packages installed");
  // Covers grouping: the nameless package goes under "?", which sorts before the letters, and
  // "Django" shares a group with "django-environ" despite its capital. Within D the input order
  // holds.
  EXPECT_EQ(FilterPipList(R"([{"name":"Django","version":"4"},{"name":"attrs","version":"1"},
                              {"name":"django-environ","version":"2"},{"name":"","version":"0"}])"),
            "pip list: 4 packages\n" + txt::kSeparator +
                "\n[?]\n  ==0\n\n[A]\n  attrs==1\n\n[D]\n  Django==4\n  django-environ==2");
  // Builds p0 to p12, all under one letter, so the check on the last two rows would fail if a
  // group were cut short.
  std::string thirteen = "[";
  for (int i = 0; i < 13; ++i)
    thirteen +=
        std::string(i ? "," : "") + R"({"name":"p)" + std::to_string(i) + R"(","version":"1"})";
  // Every package is listed.
  EXPECT_TRUE(FilterPipList(thirteen + "]").ends_with("  p11==1\n  p12==1"));
}

TEST(PipTest, Outdated) {
  EXPECT_TRUE(FilterPipOutdated("").starts_with("pip outdated (JSON parse failed: "));
  EXPECT_EQ(FilterPipOutdated("[]"), "pip outdated: All packages up to date");
  // The second package has no latest_version, which must print as "unknown" and not drop the row.
  EXPECT_EQ(FilterPipOutdated(
                R"([{"name":"a","version":"1","latest_version":"2"},{"name":"b","version":"3"}])"),
            "pip outdated: 2 packages\n" + txt::kSeparator +
                "1. a (1 \u2192 2)\n2. b (3 \u2192 unknown)\n\n"
                "[hint] Run `pip install --upgrade <package>` to update");
  // 25 packages against a limit of 20 rows: row 20 is the last one printed, and the remainder line
  // says 5.
  std::string many = "[";
  for (int i = 0; i < 25; ++i)
    many += std::string(i ? "," : "") + R"({"name":"p","version":"1","latest_version":"2"})";
  const std::string got = FilterPipOutdated(many + "]");
  EXPECT_NE(got.find("20. p (1 \u2192 2)\n\n... +5 more packages\n\n[hint]"), std::string::npos)
      << got;
}

TEST(CProfileTest, EdgeCases) {
  EXPECT_EQ(FilterCProfileOutput(""), "");
  EXPECT_EQ(FilterCProfileOutput("no rows here\n"), "no rows here\n");
  // The heading row is included to show that it is not read as an entry. The counts cover a plain
  // number, two recursive forms and one in the millions.
  const std::string rows =
      "   ncalls  tottime  percall  cumtime  percall filename:lineno(function)\n"
      "      999    0.010    0.000    0.500    0.001 a.py:1(f)\n"
      "    130/4    0.020    0.000    0.400    0.100 a.py:2(g)\n"
      "  1234/56    0.030    0.000    0.300    0.005 a.py:3(h)\n"
      "  2500000    0.040    0.000    0.200    0.000 a.py:4(k)\n";
  const std::string withTotal =
      "         2500 function calls (2400 primitive calls) in 0.120 seconds\n\n" + rows;
  const std::string got = FilterCProfileOutput(withTotal);
  // The total before the word "function" is used, 2500, and not the 2400 primitive calls. With
  // four rows the section title says 4 instead of 10.
  EXPECT_TRUE(got.starts_with("cProfile: 2500 calls in 0.120s\n\nBy cumulative time (top 4):\n"))
      << got;
  EXPECT_NE(got.find(fmt::format("  {:<50} cum=0.400s  self=0.020s  calls=130/4\n", "a.py:2(g)")),
            std::string::npos);
  // Every name is shown by cumulative time already, so the other two sections stay out.
  EXPECT_EQ(got.find("By self time"), std::string::npos);
  // The cumulative section prints the call count as it stood in the report, so 2500000 is not
  // shortened to 2.5M here.
  EXPECT_TRUE(got.ends_with("calls=2500000\n"));
  // Without a total line the headline is left out and the output begins with the section's blank
  // line.
  EXPECT_TRUE(FilterCProfileOutput(rows).starts_with("\nBy cumulative time (top 4):\n"));

  // Twelve rows: two more by self time, none left for the call count.
  std::string twelve;
  // Self time rises with i while cumulative time falls from 20 to 9, so f0 to f9 fill the first
  // section. That leaves f11 at 0.011 and f10 at 0.010 for the self-time section, in that order.
  for (int i = 0; i < 12; ++i)
    twelve += fmt::format("  {}    0.{:03}    0.000    {}.000    0.000 f{}\n",
                          i == 11   ? "2500000"
                          : i == 10 ? "1234/56"
                                    : "999",
                          i, 20 - i, i);
  const std::string more = FilterCProfileOutput(twelve + "\n\n");
  EXPECT_NE(more.find("\nBy self time (top 2, excluding above):\n  f11"), std::string::npos)
      << more;
  EXPECT_EQ(more.find("By call count"), std::string::npos);
  // f10 is the last row printed, and the self-time section shows its count unshortened.
  EXPECT_TRUE(more.ends_with("calls=1234/56\n")) << more;

  // The call count section formats large counts.
  std::string calls;
  // All times are zero, so ties keep report order: f0 to f9 go to the first section and f10 to f19
  // to the second. The ten left for the call count are led by f29 and f28.
  for (int i = 0; i < 30; ++i)
    calls += fmt::format("  {}    0.000    0.000    0.000    0.000 f{}\n",
                         i == 29   ? "2500000"
                         : i == 28 ? "1234/56"
                                   : "999",
                         i);
  const std::string byCalls = FilterCProfileOutput(calls);
  EXPECT_NE(byCalls.find("By call count (top 10, excluding above):\n  f29"), std::string::npos)
      << byCalls;
  EXPECT_NE(byCalls.find(fmt::format("  {:<50} calls=2.5M  ", "f29")), std::string::npos)
      << byCalls;
  // 1234/56 is ranked and shortened by its first number, 1234.
  EXPECT_NE(byCalls.find(fmt::format("  {:<50} calls=1.2K  ", "f28")), std::string::npos)
      << byCalls;
}

}  // namespace
}  // namespace vexil::cmds
