// curl bodies and psql listings: the shapes, cuts and caps.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vexil/cmds/compressors.h"

namespace vexil::cmds {
namespace {

std::string Numbered(const char* fmtText, int from, int to, const char* sep = "\n") {
  std::string out;
  for (int i = from; i <= to; ++i) {
    if (i > from) out += sep;
    out += fmt::format(fmt::runtime(fmtText), i);
  }
  return out;
}

TEST(CurlTest, Bodies) {
  // A large body keeps every value and loses only its layout.
  const std::string big = "{\n  \"url\": \"http://x/" + std::string(1100, 'a') +
                          "\",\n  \"n\": 2.5,\n  \"tags\": [\"<a>\", null]\n}\n";
  EXPECT_EQ(FilterCurlOutput(big),
            R"({"url":"http://x/)" + std::string(1100, 'a') + R"(","n":2.5,"tags":["<a>",null]})");
  // Small JSON passes as it came, values and white space included.
  EXPECT_EQ(FilterCurlOutput(" {\"id\": 42}\n"), " {\"id\": 42}\n");
  // Already compact: every key and value stays, however long the line.
  const std::string wide = "{" + Numbered("\"{:0>60}\":1", 1, 16, ",") + "}";
  ASSERT_GT(wide.size(), 1024u);
  EXPECT_EQ(FilterCurlOutput(wide), wide);
  // Begins like JSON, ends like JSON, does not parse: text.
  const std::string broken = "{" + std::string(1100, 'x') + "]";
  EXPECT_EQ(FilterCurlOutput(broken), broken.substr(0, 197) + "...");

  const std::string page = Numbered("<p>{}</p>", 1, 45);
  EXPECT_EQ(FilterCurlOutput(page + "\n\n"),
            Numbered("<p>{}</p>", 1, 30) + fmt::format("\n\n... (15 more lines, {} bytes "
                                                       "total)",
                                                       page.size()));
  const std::string longLine(250, 'z');
  EXPECT_EQ(FilterCurlOutput("a\n" + longLine + "\nb"), "a\n" + std::string(197, 'z') + "...\nb");
  // Code points, not bytes.
  const std::string accents = [] {
    std::string s;
    for (int i = 0; i < 201; ++i) s += "\u00e9";
    return s;
  }();
  EXPECT_EQ(FilterCurlOutput(accents).size(), 197u * 2 + 3);
}

TEST(PsqlTest, Listings) {
  const std::string table35 =
      " id | name \n----+------\n" + Numbered("  {0} | n{0}", 1, 35) + "\n(35 rows)\n";
  EXPECT_EQ(FilterPsqlOutput(table35),
            "id\tname\n" + Numbered("{0}\tn{0}", 1, 30) + "\n... +5 more rows");
  EXPECT_EQ(FilterPsqlOutput(" id | name \n----+------\n(0 rows)\n"), "id\tname");

  std::string expanded;
  for (int i = 1; i <= 25; ++i) {
    expanded += fmt::format("-[ RECORD {0} ]-----\nid   | {0}\nname | {1}\n", i,
                            std::string(1, static_cast<char>('a' + i - 1)));
  }
  const std::string got = FilterPsqlOutput(expanded);
  EXPECT_TRUE(got.starts_with("[1] id=1 name=a\n[2] id=2 name=b\n")) << got;
  EXPECT_TRUE(got.ends_with("[20] id=20 name=t\n... +5 more records")) << got;
  // A header without fields, and a header without the padding dashes.
  EXPECT_EQ(FilterPsqlOutput("-[ RECORD 1 ]\n-[ RECORD 2 ]\nid | 2\n"), "[1] \n[2] id=2");
  EXPECT_EQ(FilterPsqlOutput("INSERT 0 1\n"), "INSERT 0 1\n");
  EXPECT_EQ(FilterPsqlOutput(" \n \n"), "");
  // One column: no "+" in the rule, so not taken for a table.
  EXPECT_EQ(FilterPsqlOutput(" id \n----\n  1\n(1 row)\n"), " id \n----\n  1\n(1 row)\n");
}

}  // namespace
}  // namespace vexil::cmds
