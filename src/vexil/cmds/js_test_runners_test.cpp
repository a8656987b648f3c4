/*
 * Checks the compressors for Vitest and Playwright output at two levels: whole formatted text,
 * partly against golden files, and the fields the parsers return. Parsed results carry a tier: the
 * tests expect Full for JSON reports, Degraded for a readable text summary and Passthrough when
 * nothing was recognised. PlaywrightReport builds small JSON reports, which the duration test
 * sends through the formatter and the failure test through the parser.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "vexil/cmds/fixtures_test.h"
#include "vexil/cmds/js.h"

namespace vexil::js {
namespace {

using parser::ParseTier;
using vexil::testing::CmdFixture;
using vexil::testing::ExpectCmdGolden;

TEST(JsTestRunnersTest, Goldens) {
  const struct {
    // Both formatters share this signature, so one table can drive them; each is run on a JSON
    // fixture and a plain text one.
    std::string (*fn)(std::string_view);
    const char* fixture;
    const char* golden;
  } cases[] = {
      {FormatVitestResult, "vitest_report.json", "vitest_report.golden"},
      {FormatVitestResult, "vitest_run.txt", "vitest_run.golden"},
      {FormatPlaywrightResult, "playwright_report.json", "playwright_report.golden"},
      {FormatPlaywrightResult, "playwright_list.txt", "playwright_list.golden"},
  };
  for (const auto& tc : cases) ExpectCmdGolden(tc.fn, tc.fixture, tc.golden);
}

TEST(JsTestRunnersTest, VitestTiers) {
  const std::string report = CmdFixture("vitest_report.json");
  auto full = ParseVitest(report);
  // An assertion rather than an expectation, because the lines below dereference the value and
  // must not run when it is empty.
  ASSERT_TRUE(full.value);
  EXPECT_EQ(full.tier, ParseTier::Full);
  EXPECT_EQ(full.value->Total, 5);
  EXPECT_EQ(full.value->Skipped, 1);
  ASSERT_EQ(full.value->Failures.size(), 2u);
  EXPECT_EQ(full.value->Failures[0].TestName, "sum adds big numbers");
  EXPECT_EQ(full.value->Failures[0].FilePath, "/tmp/h57-js/proj/src/sum.test.js");
  // The report carries no end time, so no duration.
  EXPECT_FALSE(full.value->DurationMs);

  // Log lines around the report.
  auto mixed = ParseVitest("npm run test\n> vitest run --reporter=json\n" + report + "done\n");
  EXPECT_EQ(mixed.tier, ParseTier::Full);
  ASSERT_TRUE(mixed.value);
  EXPECT_EQ(mixed.value->Failures.size(), 2u);

  // The duration is end minus start, 350 - 100 = 250 ms. Fields such as the failed count may be
  // absent.
  auto timed =
      ParseVitest(R"({"numTotalTests":1,"numPassedTests":1,"startTime":100,"endTime":350})");
  ASSERT_TRUE(timed.value);
  EXPECT_EQ(timed.value->DurationMs, 250u);

  // The text form gives seconds, so 1.50s must become 1500 ms. The total of 10 is both the
  // bracketed figure and 2 + 8.
  auto text = ParseVitest(" Tests  2 failed | 8 passed (10)\n   Duration  1.50s (transform 5ms)\n");
  EXPECT_EQ(text.tier, ParseTier::Degraded);
  ASSERT_TRUE(text.value);
  EXPECT_EQ(text.value->Total, 10);
  EXPECT_EQ(text.value->Passed, 8);
  EXPECT_EQ(text.value->Failed, 2);
  EXPECT_EQ(text.value->DurationMs, 1500u);

  // A failure opened by a FAIL line takes the indented lines after it.
  auto failures = ParseVitest(
      " FAIL  a.test.ts > adds\n  expected 1\n    to be 2\nnext\n"
      " Tests  1 failed | 0 passed\n");
  ASSERT_TRUE(failures.value);
  ASSERT_EQ(failures.value->Failures.size(), 1u);
  // The name keeps the FAIL line as it stands, leading space included, while the message lines
  // lose their indentation. The unindented "next" ends the message.
  EXPECT_EQ(failures.value->Failures[0].TestName, " FAIL  a.test.ts > adds");
  EXPECT_EQ(failures.value->Failures[0].ErrorMessage, "expected 1\nto be 2");
}

TEST(JsTestRunnersTest, UnrecognisedTextPassesThrough) {
  const std::string text = "Error: Cannot find module 'vitest'\n";
  for (auto fn : {FormatVitestResult, FormatPlaywrightResult}) {
    EXPECT_EQ(fn(text), text);
    // One character over the limit: the first 4000 are kept and the marker reports the input
    // length, 4001.
    EXPECT_EQ(fn(std::string(4001, 'x')),
              std::string(4000, 'x') +
                  "\n\n[PLOV:PASSTHROUGH] Output truncated (4001 chars → 4000 chars)");
  }
  // A report whose counts have another type is not read as a report.
  EXPECT_EQ(ParseVitest(R"({"numTotalTests":"5"})").tier, ParseTier::Passthrough);
}

// The suites text is pasted in unescaped, so it must be valid JSON itself. Doubled braces in the
// format string stand for literal ones.
std::string PlaywrightReport(double duration, std::string_view suites = "[]") {
  return fmt::format(
      R"({{"suites":{},"stats":{{"expected":2,"unexpected":0,"skipped":0,"duration":{}}}}})",
      suites, duration);
}

TEST(JsTestRunnersTest, PlaywrightDurations) {
  // The values sit around the unit changes: 999 stays in milliseconds, 1000 turns to seconds, and
  // 61000 is 1.02 minutes, printed as 1.0m. A fractional duration must be accepted too.
  const std::pair<double, const char*> cases[] = {
      {61000, " in 1.0m"}, {999, " in 999ms"}, {1000, " in 1.0s"}, {1500.7, " in 1.5s"}};
  for (const auto& [ms, want] : cases) {
    // Passed comes from the stats, but the total counts specs, and the default report has no
    // suites; hence 2 passed of 0.
    EXPECT_EQ(FormatPlaywrightResult(PlaywrightReport(ms)),
              fmt::format("Playwright\n═══════════════════════════════════════\n"
                          "2 passed (0 total){}",
                          want))
        << ms;
  }
}

TEST(JsTestRunnersTest, PlaywrightFailureMessages) {
  // A failed attempt without errors, a spec without an unexpected test, and nested suites
  // that take their own file name.
  const std::string suites = R"([{"title":"a.spec.ts","file":"a.spec.ts","specs":[
      {"title":"no errors","ok":false,"tests":[{"status":"unexpected","results":[
        {"status":"passed","errors":[{"message":"ignored"}]},{"status":"failed","errors":[]}]}]},
      {"title":"flaky only","ok":false,"tests":[{"status":"flaky","results":[]}]}],
    "suites":[{"title":"group","specs":[{"title":"times out","ok":false,"tests":[
      {"status":"unexpected","results":[{"status":"timedOut","errors":[{"message":"Timeout"}]}]}]},
      {"title":"fine","ok":true,"tests":[]}]}]}])";
  auto parsed = ParsePlaywrightJSON(PlaywrightReport(10, suites));
  ASSERT_EQ(parsed.tier, ParseTier::Full);
  ASSERT_TRUE(parsed.value);
  // Two specs in the outer suite and two in the nested one; the stats would only give 2.
  EXPECT_EQ(parsed.value->Total, 4);
  ASSERT_EQ(parsed.value->Failures.size(), 3u);
  // The message "ignored" belongs to a passed attempt and must not be used, so the fallback text
  // appears.
  EXPECT_EQ(parsed.value->Failures[0].ErrorMessage, "Test failed");
  // A spec with ok false is listed as a failure even though its only test is flaky.
  EXPECT_EQ(parsed.value->Failures[1].ErrorMessage, "Test failed");
  // The nested suite has no file field, so its title stands in, not the file of its parent.
  EXPECT_EQ(parsed.value->Failures[2].FilePath, "group");
  EXPECT_EQ(parsed.value->Failures[2].ErrorMessage, "Timeout");
}

}  // namespace
}  // namespace vexil::js
