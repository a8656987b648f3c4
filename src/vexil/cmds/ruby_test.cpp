/*
 * Pins the exact condensed text for the RSpec, Minitest and RuboCop filters. One test runs
 * recorded tool output through the filters and compares it with golden files; the others feed
 * small handwritten reports and spell out the expected result, so that a change in wording,
 * spacing or limits shows up at once. The handwritten cases concentrate on the borders: blank
 * input, noise around a report, caps on listed failures, and summaries that look like success but
 * aren't.
 */
#include "vexil/cmds/ruby.h"

#include <gtest/gtest.h>

#include "vexil/cmds/golden_fixtures.h"
#include "vexil/cmds/text.h"
#include "vexil/cmds/text_util.h"

namespace vexil::cmds {
namespace {

using Filter = std::string (*)(std::string_view);

// Each fixture is paired with the filter a caller would use for it. The failing RSpec run appears
// as text and as JSON, so both routes through FilterRspecOutput are covered.
TEST(RubyTest, RealOutputGolden) {
  const struct {
    const char* fixture;
    Filter filter;
  } cases[] = {
      {"ruby_examples_failing.txt", FilterRspecOutput},
      {"ruby_examples_failing.json", FilterRspecOutput},
      {"rake_test_failing.txt", FilterMinitestOutput},
      {"rake_test_passing.txt", FilterMinitestOutput},
      {"rubocop_clean.txt", FilterRubocopText},
      {"rubocop_offenses.txt", FilterRubocopText},
      {"rubocop_autocorrect_some.txt", FilterRubocopText},
      {"rubocop_autocorrect_all.txt", FilterRubocopText},
      {"rubocop_load_error.txt", FilterRubocopText},
  };
  for (const auto& tc : cases)
    fixtures::ExpectGolden(tc.fixture, tc.filter(fixtures::Read(tc.fixture)));
}

// Builds a report with a fixed duration of 1.234, which the filters print as "1.23s". The doubled
// braces are literal braces to fmt. The list is pasted unchecked between the brackets and must be
// valid JSON; the counts are independent of it, so a report can claim failures without listing
// one.
std::string rspecJSON(int examples, int failures, int pending, int outside, const char* list = "") {
  return fmt::format(
      R"({{"examples":[{}],"summary":{{"duration":1.234,"example_count":{},"failure_count":{},)"
      R"("pending_count":{},"errors_outside_of_examples_count":{}}}}})",
      list, examples, failures, pending, outside);
}

TEST(RspecTest, JSONReports) {
  // Blank input is answered before any decoding, so it differs from a valid report with zero
  // examples.
  EXPECT_EQ(FilterRspecOutput(""), "RSpec: No output");
  EXPECT_EQ(FilterRspecOutput(" \n\t"), "RSpec: No output");
  EXPECT_EQ(FilterRspecOutput(rspecJSON(0, 0, 0, 0)), "RSpec: No examples found");
  // Two failures are counted but none is listed, so the output stops after the rule: 10 - 2 - 1 =
  // 7 passed. The expected rule is trimmed because the filter trims its whole result.
  EXPECT_EQ(FilterRspecOutput(rspecJSON(10, 2, 1, 0)),
            "RSpec: 7 passed, 2 failed, 1 pending (1.23s)\n" + txt::TrimmedString(txt::kSeparator));
  EXPECT_EQ(FilterRspecOutput(rspecJSON(4, 0, 1, 0)), "\u2713 RSpec: 3 passed, 1 pending (1.23s)");
  EXPECT_EQ(FilterRspecOutput(rspecJSON(0, 0, 0, 1)),
            "RSpec: 1 errors outside of examples (1.23s)");

  // The first backtrace line lies in a gem and must be skipped, the second is the one shown, and
  // the third proves that only one is printed. The message has two lines, of which only the first
  // may appear.
  const char* failed =
      R"({"full_description":"User validates name","status":"failed","file_path":"./spec/models/user_spec.rb",)"
      R"("line_number":12,"exception":{"class":"RSpec::Expectations::ExpectationNotMetError",)"
      R"("message":"expected true\n     got false","backtrace":["/gems/rspec-3/lib/x.rb:1",)"
      R"("./spec/models/user_spec.rb:12:in `block'","./spec/other.rb:1"]}})";
  // The preloader line in front makes the first decoding fail. StripNoise then removes it, the
  // coverage line opens a section that also swallows "Line Coverage", and the JSON line left over
  // decodes on the second attempt.
  const std::string report = "Running via Spring preloader in process 123\n" +
                             rspecJSON(3, 1, 0, 0, failed) +
                             "\nCoverage report generated for RSpec to /app/coverage.\n"
                             "Line Coverage: 91.2% (100 / 110)\n";
  EXPECT_EQ(FilterRspecOutput(report),
            "RSpec: 2 passed, 1 failed (1.23s)\n" + txt::kSeparator +
                "\nFailures:\n1. \u274C User validates name\n   ./spec/models/user_spec.rb:12\n"
                "   ExpectationNotMetError: expected true\n"
                "   ./spec/models/user_spec.rb:12:in `block'");
}

TEST(RspecTest, TextReports) {
  // The number appears twice, as "1. " from the list and "1) " from RSpec's own heading, which is
  // kept. The "# ./spec/" line loses its "# " and moves to the end of the entry.
  EXPECT_EQ(FilterRspecOutput("Failures:\n\n  1) User validates name\n"
                              "     Failure/Error: expect(user).to be_valid\n"
                              "       expected valid? to be truthy\n"
                              "     # ./spec/models/user_spec.rb:5\n\n3 examples, 1 failure\n"),
            "RSpec: 3 examples, 1 failure\n" + txt::kSeparator +
                "\n1. \u274C 1) User validates name\n   Failure/Error: expect(user).to be_valid\n"
                "   expected valid? to be truthy\n   ./spec/models/user_spec.rb:5");
  // Seven failures exceed the cap of five: the fifth is the last one shown and 7 - 5 gives "+2
  // more failures".
  std::string seven = "Failures:\n";
  for (int i = 1; i <= 7; ++i) seven += fmt::format("  {}) t{}\n     boom\n", i, i);
  seven += "7 examples, 7 failures\n";
  EXPECT_TRUE(
      FilterRspecOutput(seven).ends_with("5. \u274C 5) t5\n   boom\n\n... +2 more failures"));
  // Neither text has the usual "examples, failures" line. The first is found by the looser search
  // from the bottom; the second has no verdict at all, so its last five lines stand in.
  EXPECT_EQ(FilterRspecOutput("noise\n1 example pending\nmore\n"), "RSpec: 1 example pending");
  EXPECT_EQ(FilterRspecOutput("a\nb\nc\nd\ne\nf\ng"), "c\nd\ne\nf\ng");
  EXPECT_EQ(StripNoise("x\n  saved screenshot to /tmp/shot.png \ny"),
            "x\n[screenshot: /tmp/shot.png]\ny");
}

TEST(MinitestTest, Reports) {
  // Ends before the summary line so that each case can append its own counts. Its "Finished in"
  // line mentions runs and assertions per second and must not be read as the summary.
  const std::string passing =
      "Run options: --seed 1234\n\n# Running:\n\n.\n\n"
      "Finished in 0.001s, 1000.0 runs/s, 1000.0 assertions/s.\n\n";
  EXPECT_EQ(FilterMinitestOutput(passing + "1 runs, 1 assertions, 0 failures, 0 errors, 0 skips\n"),
            "ok rake test: 1 runs, 0 failures");
  EXPECT_EQ(FilterMinitestOutput(passing + "1 runs, 1 assertions, 0 failures, 0 errors, 2 skips\n"),
            "ok rake test: 1 runs, 0 failures, 2 skips");
  EXPECT_EQ(FilterMinitestOutput(""), "rake test: no tests ran");
  // A task other than the tests: what it printed is the news.
  EXPECT_EQ(FilterMinitestOutput("== 20240101 CreateUsers: migrated\n"),
            "== 20240101 CreateUsers: migrated\n");
  // The coloured "F" belongs to the progress output and must vanish. The entry ends at the blank
  // line, and its lines are trimmed before they get the list's own indentation.
  EXPECT_EQ(FilterMinitestOutput("# Running:\n\x1b[31mF\x1b[0m\nFinished in 0.1s\n\n"
                                 "  1) Failure:\nTestUser#test_name [test/user_test.rb:5]:\n"
                                 "Expected: 1\n  Actual: 2\n\n"
                                 "1 runs, 1 assertions, 1 failures, 0 errors, 0 skips\n"),
            "rake test: 1 runs, 1 failures, 0 errors\n\n1. 1) Failure:\n"
            "   TestUser#test_name [test/user_test.rb:5]:\n   Expected: 1\n   Actual: 2");
  // Lines before "Finished in" never join an entry.
  EXPECT_EQ(FilterMinitestOutput("1) Failure:\nx\nFinished in 1s\n"
                                 "1 runs, 1 assertions, 1 failures, 0 errors, 0 skips\n"),
            "rake test: 1 runs, 1 failures, 0 errors");
  // Twelve entries exceed RSpec's cap of five on purpose: Minitest entries are cut by lines, never
  // by number. The blank line after each one closes it.
  std::string twelve = "Finished in 1s\n";
  for (int i = 1; i <= 12; ++i) twelve += fmt::format("  {}) Error:\nT#t{}\n\n", i, i);
  twelve += "12 runs, 0 assertions, 0 failures, 12 errors, 0 skips\n";
  // Every failure is listed.
  EXPECT_TRUE(FilterMinitestOutput(twelve).ends_with(
      "11. 11) Error:\n   T#t11\n\n12. 12) Error:\n   T#t12"));
}

// The table sets look-alike summaries side by side. Five of five corrected is a success, but zero
// of five, seven of nine and one of two are not, and those keep the summary line as it was
// printed.
TEST(RubocopTest, Verdicts) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"3 files inspected, no offenses detected", "ok \u2713 rubocop (3 files)"},
      {"3 files inspected, 5 offenses detected", "RuboCop: 3 files inspected, 5 offenses detected"},
      {"3 files inspected, 5 offenses detected, 5 offenses autocorrected",
       "ok \u2713 rubocop -A (3 files, 5 autocorrected)"},
      {"3 files inspected, 5 offenses detected, 0 offenses autocorrected",
       "RuboCop: 3 files inspected, 5 offenses detected, 0 offenses autocorrected"},
      // Offenses left after -A are no success.
      {"1 file inspected, 9 offenses detected, 7 offenses corrected",
       "RuboCop: 1 file inspected, 9 offenses detected, 7 offenses corrected"},
      {"1 file inspected, 2 offenses detected, 1 offense corrected, 1 more offense can be "
       "corrected with `rubocop -A`",
       "RuboCop: 1 file inspected, 2 offenses detected, 1 offense corrected, 1 more offense can be "
       "corrected with `rubocop -A`"},
  };
  for (const auto& tc : cases) EXPECT_EQ(FilterRubocopText(tc.text), tc.want) << tc.text;

  EXPECT_EQ(FilterRubocopText(""), "");
  // Six lines without a verdict come back whole, where the RSpec filter would keep only the last
  // five.
  EXPECT_EQ(FilterRubocopText("a\nb\nc\nd\ne\nf"), "a\nb\nc\nd\ne\nf");
  // Each offence keeps its place and message; its source line and caret go.
  EXPECT_EQ(FilterRubocopText("Inspecting 2 files\nC.\n\nOffenses:\n\n"
                              "app.rb:3:5: C: Style/StringLiterals: Prefer single quotes.\n"
                              "    x = \"a\"\n        ^^^\n"
                              "lib/b.rb:1:1: W: Lint/UselessAssignment: Useless assignment.\n"
                              "y = 1\n^\n\n2 files inspected, 2 offenses detected\n"),
            "RuboCop: 2 files inspected, 2 offenses detected\n"
            "  app.rb:3:5: C: Style/StringLiterals: Prefer single quotes.\n"
            "  lib/b.rb:1:1: W: Lint/UselessAssignment: Useless assignment.");
  std::string load = "cannot load such file -- rubocop-rails\n";
  for (int i = 2; i <= 25; ++i) load += fmt::format("line {}\n", i);
  const std::string got = FilterRubocopText(load);
  EXPECT_TRUE(got.starts_with("RuboCop error:\ncannot load such file -- rubocop-rails\nline 2\n"));
  EXPECT_TRUE(got.ends_with("line 20\n... (5 more lines)")) << got;
}

}  // namespace
}  // namespace vexil::cmds
