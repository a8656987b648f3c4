#include "vexil/parser/test_result.h"

#include <gtest/gtest.h>

namespace vexil::parser {
namespace {

TEST(TestResultTest, FormatCompact) {
  TestResult r;
  r.Total = 4;
  r.Passed = 3;
  r.Failed = 1;
  r.DurationMs = 1500;
  r.Failures.push_back({"sum adds", "a.test.js", "expected 3\nreceived 4", std::nullopt});
  EXPECT_EQ(FormatCompact(r),
            "PASS (3) FAIL (1)\n\n1. sum adds\n   expected 3\n   received 4\n\nTime: 1500ms");

  TestResult seven;
  seven.Failed = 7;
  for (int i = 1; i <= 7; ++i) {
    seven.Failures.push_back({"t" + std::to_string(i), "", i == 1 ? "" : "m", std::nullopt});
  }
  EXPECT_EQ(FormatCompact(seven),
            "PASS (0) FAIL (7)\n\n1. t1\n   \n2. t2\n   m\n3. t3\n   m\n4. t4\n   m\n5. t5\n   m"
            "\n\n... +2 more failures");

  EXPECT_EQ(FormatCompact(TestResult{}), "PASS (0) FAIL (0)");
}

TEST(TestResultTest, TruncateOutput) {
  const std::string exact(4000, 'a');
  EXPECT_EQ(TruncateOutput(exact, 4000), exact);
  EXPECT_EQ(TruncateOutput(exact + "b", 4000),
            exact + "\n\n[PLOV:PASSTHROUGH] Output truncated (4001 chars → 4000 chars)");
  // Characters, not bytes: five two-byte letters fit a limit of five.
  EXPECT_EQ(TruncateOutput("ééééé", 5), "ééééé");
  EXPECT_EQ(TruncateOutput("éééééé", 5),
            "ééééé\n\n[PLOV:PASSTHROUGH] Output truncated (6 chars → 5 chars)");
}

TEST(TestResultTest, ExtractJSONObject) {
  const struct {
    const char* text;
    std::optional<std::string> want;
  } cases[] = {
      {"log line\n{\"numTotalTests\":1,\"x\":{\"y\":2}}\ntrailing",
       R"({"numTotalTests":1,"x":{"y":2}})"},
      // Braces and quotes inside strings, and text beyond ASCII, do not end the object early.
      {"> run\n  {\"a\":\"}{\\\"}\",\"b\":\"ü}\"} tail}", R"({"a":"}{\"}","b":"ü}"})"},
      // The report's key finds the object even when it does not start a line.
      {"progress {\"numTotalTests\":2} done", R"({"numTotalTests":2})"},
      {"no object here\n[1,2]\n", std::nullopt},
      {"start\n{\"a\":{\"b\":1}\n", std::nullopt},
  };
  for (const auto& tc : cases) EXPECT_EQ(ExtractJSONObject(tc.text), tc.want) << tc.text;
}

}  // namespace
}  // namespace vexil::parser
