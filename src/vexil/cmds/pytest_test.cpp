/*
 * Checks the pytest filter on recorded reports and on small ones written inline. The fixtures
 * compare the normal, quiet and report-all forms with one another, while the inline reports
 * isolate the headline and the merging of blocks with summary lines. Where only the counts matter,
 * just the first output line is compared.
 */
#include "vexil/cmds/pytest.h"

#include <gtest/gtest.h>

#include "vexil/cmds/golden_fixtures.h"
#include "vexil/cmds/text.h"
#include "vexil/cmds/text_util.h"

namespace vexil::cmds {
namespace {

// Five report forms go through the same filter, each handed to the golden helper under its
// fixture's name.
TEST(PytestTest, RealOutputGolden) {
  for (const char* fixture : {"pytest_failing.txt", "pytest_quiet.txt", "pytest_report_all.txt",
                              "pytest_collect_error.txt", "pytest_collect_error_quiet.txt"})
    fixtures::ExpectGolden(fixture, FilterPytestOutput(fixtures::Read(fixture)));
}

// The quiet form prints its counts without the "=" frame, and a collection error reports errors
// alone: neither is a run without tests.
TEST(PytestTest, QuietSummariesAndErrorsAreCounted) {
  const std::string normal = FilterPytestOutput(fixtures::Read("pytest_failing.txt"));
  EXPECT_TRUE(normal.starts_with("Pytest: 1 passed, 2 failed, 1 skipped\n")) << normal;
  // The quiet report must give exactly the same text, so its unframed counts line has to be
  // recognised without the "=" signs.
  EXPECT_EQ(FilterPytestOutput(fixtures::Read("pytest_quiet.txt")), normal);
  // -rA adds the captured output of passed tests, which is no failure.
  const std::string all = FilterPytestOutput(fixtures::Read("pytest_report_all.txt"));
  EXPECT_EQ(all.find("test_add\n"), std::string::npos) << all;
  EXPECT_EQ(all.find("[FAIL] test_add "), std::string::npos) << all;

  for (const char* fixture : {"pytest_collect_error.txt", "pytest_collect_error_quiet.txt"}) {
    const std::string got = FilterPytestOutput(fixtures::Read(fixture));
    // Both zero counts are printed because a run with errors alone must not fall into the short
    // "passed" form or the "no tests" answer.
    EXPECT_TRUE(got.starts_with("Pytest: 0 passed, 0 failed, 1 errors\n")) << got;
    EXPECT_NE(got.find("[ERROR] test_broken.py"), std::string::npos) << got;
  }

  // Covers the three headline shapes: no tests, passes alone and the full counts. Warnings are not
  // counted, and skipped tests vanish when nothing failed.
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"", "Pytest: No tests collected"},
      {"===== no tests ran in 0.01s =====", "Pytest: No tests collected"},
      {"2 passed in 0.01s", "Pytest: 2 passed"},
      {"..\n2 passed, 1 warning in 0.01s\n", "Pytest: 2 passed"},
      {"===== 5 passed in 0.12s =====", "Pytest: 5 passed"},
      {"===== 3 passed, 2 skipped in 0.10s =====", "Pytest: 3 passed"},
      {"===== 2 errors in 0.30s =====", "Pytest: 0 passed, 0 failed, 2 errors"},
      {"==== 1 xfailed in 0.01s ====", "Pytest: 0 passed, 1 failed"},
  };
  for (const auto& tc : cases) {
    // A one-line result has no newline; find then gives npos and substr returns the whole string.
    const std::string got = FilterPytestOutput(tc.text);
    EXPECT_EQ(got.substr(0, got.find('\n')), tc.want) << tc.text;
  }
}

// Follows one failure that appears twice in the report, as a block headed "test_two" and as a
// summary line with the full id. The two must merge into one entry, and the block's lines replace
// the summary's message.
TEST(PytestTest, FailureEntries) {
  const std::string report =
      "===== test session starts =====\ncollected 3 items\n\ntest_x.py .F.\n"
      "===== FAILURES =====\n"
      "___ test_two ___\n\ndef test_two():\n>       assert 1 == 2\nE       assert 1 == 2\n\n"
      "test_x.py:5: AssertionError\n"
      "===== short test summary info =====\n"
      "FAILED test_x.py::test_two - assert 1 == 2\n"
      "===== 1 failed, 2 passed, 1 skipped in 0.20s =====\n";
  // Each failing test once, under its full id, with its error lines and where it failed.
  EXPECT_EQ(FilterPytestOutput(report),
            "Pytest: 2 passed, 1 failed, 1 skipped\n" + txt::kSeparator +
                "\nFailures:\n1. [FAIL] test_x.py::test_two\n     E       assert 1 == 2\n"
                "     test_x.py:5: AssertionError");
  // A block without a summary line (-rN) keeps its own heading.
  std::string noSummary = report.substr(0, report.find("===== short"));
  // The cut removes the counts line too, so all counts are zero; the block alone must keep the
  // report from reading as a run without tests.
  EXPECT_NE(FilterPytestOutput(noSummary).find("1. [FAIL] test_two\n     E       assert 1 == 2"),
            std::string::npos);

  // Every failure is named.
  std::string seven = "===== short test summary info =====\n";
  // Seven lines without " - " give entries with an id and no message, one line each.
  for (int i = 1; i <= 7; ++i) seven += "FAILED t.py::t" + std::to_string(i) + "\n";
  seven += "===== 7 failed in 0.2s =====\n";
  const std::string got = FilterPytestOutput(seven);
  EXPECT_TRUE(got.ends_with("6. [FAIL] t.py::t6\n7. [FAIL] t.py::t7")) << got;

  // The message comes from the summary line because there is no block, and at 150 characters it
  // must arrive uncut.
  const std::string longMsg(150, 'm');
  const std::string whole =
      FilterPytestOutput("=== short test summary info ===\nFAILED t.py::a - " + longMsg +
                         "\n=== 1 failed in 0.1s ===\n");
  EXPECT_TRUE(whole.ends_with("1. [FAIL] t.py::a\n     " + longMsg)) << whole;
}

}  // namespace
}  // namespace vexil::cmds
