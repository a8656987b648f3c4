/*
 * Pins down how the lint, type-check, formatting and Next.js build filters shrink tool output into
 * a short report. One table test runs stored fixtures through the filters and compares the results
 * with golden files. The other tests pass inline text and compare either the whole report or its
 * beginning and end. Each filter takes text and returns a string, so the tests are independent and
 * need no order.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "vexil/cmds/fixtures_test.h"
#include "vexil/cmds/js.h"

namespace vexil::js {
namespace {

using vexil::testing::ExpectCmdGolden;

// The rule under a report's headline. It carries its own newline, so the wanted strings put the
// next text directly behind its placeholder. It is spelled out here, so a change to the rule that
// the filters print fails these tests.
constexpr std::string_view kSep = "═══════════════════════════════════════\n";

TEST(JsLintTest, Goldens) {
  const struct {
    std::string (*fn)(std::string_view);
    const char* fixture;
    const char* golden;
  } cases[] = {
      {FilterGenericLint, "eslint_issues.txt", "eslint_issues.golden"},
      {FilterTscOutput, "tsc_errors.txt", "tsc_errors.golden"},
      {FilterPrettierOutput, "prettier_list_different.txt", "prettier_list_different.golden"},
      {FilterPrettierOutput, "prettier_check_all.txt", "prettier_check_all.golden"},
      {FilterPrettierOutput, "prettier_check_stdout.txt", "prettier_check_stdout.golden"},
      {FilterPrettierOutput, "prettier_write.txt", "prettier_write.golden"},
      {FilterNextBuild, "next_build.txt", "next_build.golden"},
  };
  for (const auto& tc : cases) ExpectCmdGolden(tc.fn, tc.fixture, tc.golden);
}

TEST(JsLintTest, Lint) {
  // The counts come from this summary line, which is also repeated in the report. The headline's
  // wording is fixed, so one warning still reads "1 warnings".
  const std::string summary = "✖ 3 problems (2 errors, 1 warning)";
  EXPECT_EQ(FilterGenericLint(summary),
            fmt::format("Lint: 2 errors, 1 warnings\n{}{}", kSep, summary));
  EXPECT_EQ(FilterGenericLint("0 errors\n"), "Lint: No issues found");
  EXPECT_EQ(FilterGenericLint(""), "Lint: No issues found");
  // A form not known here is handed on, not called clean.
  EXPECT_EQ(FilterGenericLint("Oops! Something went wrong! :(\n"),
            "Oops! Something went wrong! :(\n");

  // Without a summary line the problems are counted from the rows: 22 generated ones and a last
  // one with a 120-character message make 23 errors.
  std::string many;
  for (int i = 1; i <= 22; ++i) many += fmt::format("  {}:1  error  bad  rule\n", i);
  std::string got = FilterGenericLint(many + "  23:1  error  " + std::string(120, 'w') + "\n");
  EXPECT_TRUE(got.starts_with("Lint: 23 errors, 0 warnings\n")) << got;
  // The last rows must still be there and the long message uncut. The gaps before and after the
  // severity shrink to one space, while the gap between message and rule stays as it was.
  EXPECT_TRUE(got.ends_with("  22:1 error bad  rule\n  23:1 error " + std::string(120, 'w')))
      << got;
}

TEST(JsLintTest, Tsc) {
  // The position (3,5) becomes L3, without the column. The indented follow-up line is kept one
  // level deeper, the closing "Found 1 error." is left out, and a single code gets no "Top codes"
  // line.
  EXPECT_EQ(FilterTscOutput("src/a.ts(3,5): error TS2322: Type 'string' is not assignable to type "
                            "'number'.\n  The expected type comes from here.\nFound 1 error.\n"),
            fmt::format("TypeScript: 1 errors in 1 files\n{}src/a.ts (1 errors)\n"
                        "  L3: TS2322 Type 'string' is not assignable to type 'number'.\n"
                        "    The expected type comes from here.",
                        kSep));
  // An explicit zero count is reported as no errors, while empty text gets the more neutral
  // wording below.
  EXPECT_EQ(FilterTscOutput("Found 0 errors. Watching for file changes.\n"),
            "TypeScript: No errors found");
  EXPECT_EQ(FilterTscOutput(""), "TypeScript compilation completed");

  // Files by their number of errors; codes by count, the first five only.
  std::string text = "b.ts(1,1): warning TS6133: 'x' is declared but never read.\n";
  // With the TS6133 warning of b.ts this makes eight entries and seven distinct codes. TS6 leads
  // with two, ties keep the order of first appearance, and TS4 and TS5 fall outside the first
  // five.
  const char* codes[] = {"TS1", "TS2", "TS3", "TS4", "TS5", "TS6", "TS6"};
  for (const char* c : codes) text += fmt::format("a.ts(2,1): error {}: m\n", c);
  std::string got = FilterTscOutput(text);
  // The warning counts towards the 8 errors. Though b.ts comes first in the text, a.ts stands
  // first in the report because it has 7 entries against 1.
  EXPECT_TRUE(got.starts_with(fmt::format(
      "TypeScript: 8 errors in 2 files\n{}Top codes: TS6 (2x), TS6133 (1x), TS1 (1x), TS2 (1x), "
      "TS3 (1x)\n\na.ts (7 errors)\n",
      kSep)))
      << got;
  EXPECT_TRUE(got.ends_with("\n\nb.ts (1 errors)\n  L1: TS6133 'x' is declared but never read."))
      << got;
}

TEST(JsLintTest, Prettier) {
  std::string twelve;
  for (int i = 1; i <= 12; ++i) twelve += fmt::format("src/f{}.ts\n", i);
  // Each want is a prefix of the report, so a case can stop after the headline and the first file.
  // Bare paths mean files that need formatting, unless a closing "formatted 2 files" line turns
  // the same list into a success.
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"", "Error: prettier produced no output"},
      // A failing check names its files; it is never summarised as formatted.
      {"[warn] src/a.ts\n[warn] Code style issues found in the above file. Run Prettier with "
       "--write to fix.\n",
       fmt::format("Prettier: 1 files need formatting\n{}1. src/a.ts", kSep)},
      {"[error] No files matching the pattern were found: \"x\".\n",
       "[error] No files matching the pattern were found: \"x\".\n"},
      {"src/a.ts\n", fmt::format("Prettier: 1 files need formatting\n{}1. src/a.ts", kSep)},
      {"src/a.ts 45ms (unchanged)\n", "Prettier: All files formatted correctly"},
      {"Checking formatting...\nAll matched files use Prettier code style!\n",
       "Prettier: All files formatted correctly"},
      {"src/a.ts\nsrc/b.css\nformatted 2 files\n", "Prettier: 2 files formatted"},
      {twelve, fmt::format("Prettier: 12 files need formatting\n{}1. src/f1.ts", kSep)},
  };
  for (const auto& tc : cases) {
    std::string got = FilterPrettierOutput(tc.text);
    EXPECT_TRUE(got.starts_with(tc.want)) << tc.text << "\n" << got;
  }
  // A list of twelve is printed to its end, which the prefix check above can't show.
  EXPECT_TRUE(FilterPrettierOutput(twelve).ends_with("11. src/f11.ts\n12. src/f12.ts"));
}

TEST(JsLintTest, NextBuild) {
  // The percentage is the growth from the first size to the second: (90 - 1.2) / 1.2 = 74, printed
  // as +7400%. In the next case (80 - 5) / 5 = 15 gives +1500%, and the ● row counts as a route
  // but as neither static nor dynamic.
  EXPECT_EQ(FilterNextBuild("○ /about  1.2 kB  90 kB\n"),
            fmt::format("Next.js Build\n{}1 routes (1 static, 0 dynamic)\n\nBundles:\n"
                        "  /about                             90 kB [warn] (+7400%)\n\n"
                        "Errors: 0 | Warnings: 0",
                        kSep));

  // The tree drawn in front of the rows, and the legend under them.
  EXPECT_EQ(FilterNextBuild("\x1b[1m✓ Compiled successfully in 4.2s\x1b[0m\n"
                            "┌ ○ /                     5 kB   80 kB\n"
                            "├ ● /blog/[slug]\n"
                            "└ λ /api/hello           0 B    0 B\n"
                            "○  (Static)  prerendered as static content\n"
                            "λ  (Server)  server-side renders at runtime\n"),
            fmt::format("Next.js Build\n{}3 routes (1 static, 1 dynamic)\n\nBundles:\n"
                        "  /                                  80 kB [warn] (+1500%)\n"
                        "  /api/hello                          0 kB\n\n"
                        "Time: 4.2s | Errors: 0 | Warnings: 0",
                        kSep));

  // Twelve routes whose second size grows from 101 to 112 kB, so the order of the input is the
  // reverse of the order wanted in the report.
  std::string rows;
  for (int i = 1; i <= 12; ++i) rows += fmt::format("λ /r{}  1 kB  {} kB\n", i, 100 + i);
  std::string got = FilterNextBuild(rows);
  // The largest route comes first and ten are listed, so /r2 with 102 kB drops out and the
  // remainder line says 12 - 10 = 2.
  EXPECT_NE(got.find("Bundles:\n  /r12 "), std::string::npos) << got;
  EXPECT_EQ(got.find("/r2 "), std::string::npos) << got;
  EXPECT_NE(got.find("\n\n  ... +2 more routes\n\n"), std::string::npos) << got;

  // With no route rows the cache notice takes the place of the route counts, and the bundle
  // section is left out.
  EXPECT_EQ(
      FilterNextBuild("Using Cache\n▲ Next.js\n"),
      fmt::format("Next.js Build\n{}Already built (using cache)\n\nErrors: 0 | Warnings: 0", kSep));
  // A page that reads 0 B beside a larger first load.
  EXPECT_NE(FilterNextBuild("○ /zero  0 B  20 kB\n").find("20 kB [warn] (+inf%)"),
            std::string::npos);
}

}  // namespace
}  // namespace vexil::js
