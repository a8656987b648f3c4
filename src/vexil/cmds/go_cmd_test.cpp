/*
 * Runs the go command compressors on recorded fixtures and on small inputs built in place, and
 * compares the results with golden files or literal strings. Streams are put together from single
 * events by Ev and lint reports by Report, so a case spells out just the fields it depends on.
 * Short results are compared whole; long ones by their start, their end or a fragment, with the
 * full result or its size printed on failure.
 */
#include "vexil/cmds/go_cmd.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/json.h"
#include "vexil/cmds/fixtures_test.h"

namespace vexil::gocmd {
namespace {

using vexil::testing::ExpectCmdGolden;

// One line of the `go test -json` stream; an empty test or output leaves the key out.
std::string Ev(std::string_view action, std::string_view pkg, std::string_view test = "",
               std::string_view output = "") {
  // Doubled braces are fmt's escape for one literal brace. The object stays open here until the
  // return closes it. Action, package and test name go in unescaped, so callers must pass them
  // without quotes or backslashes.
  std::string line = fmt::format(R"({{"Action":"{}","Package":"{}")", action, pkg);
  if (!test.empty()) line += fmt::format(R"(,"Test":"{}")", test);
  // Output lines end in a newline, which JSON allows in a string only in escaped form, so this
  // value goes through the marshaller; it also brings its own quotes.
  if (!output.empty()) line += ",\"Output\":" + lumect::base::MarshalString(output);
  return line + "}\n";
}

// The compressors share one signature, so a row can hold a plain function pointer, and a new case
// needs a row and its two fixture files.
TEST(GoCmdTest, Goldens) {
  const struct {
    std::string (*fn)(std::string_view);
    const char* fixture;
    const char* golden;
  } cases[] = {
      {FilterGoTestJSON, "go_test_fail.jsonl", "go_test_fail.golden"},
      {FilterGoTestJSON, "go_test_pass.jsonl", "go_test_pass.golden"},
      {FilterGoTestJSON, "go_test_build_fail.jsonl", "go_test_build_fail.golden"},
      {FilterGoTestJSON, "go_test_build_fail_plain.jsonl", "go_test_build_fail_plain.golden"},
      {FilterGoBuild, "go_build_errors.txt", "go_build_errors.golden"},
      {FilterGoVet, "go_vet_issues.txt", "go_vet_issues.golden"},
      {FilterGolangciJSON, "golangci_report.json", "golangci_report.golden"},
  };
  for (const auto& tc : cases) ExpectCmdGolden(tc.fn, tc.fixture, tc.golden);
}

// Pins the headline at its edges: input without a single event reports no tests, and a package
// that did not build counts both as a failure and as a package, so one pass beside it gives 1
// passed, 1 failed in 2 packages. An extra word before "[build failed]" stops that line from being
// recognised.
TEST(GoCmdTest, TestStreamCounts) {
  std::string many;
  // Both packages get 21 passes under the same test name, so a total of 42 shows that events are
  // counted and not distinct names.
  for (int i = 0; i < 42; ++i) many += Ev("pass", i % 2 ? "demoapp/a" : "demoapp/b", "TestN");
  // The headline expected for a run without failures leaves this skip out; a run with a failure
  // does name its skips, as the next test shows.
  many += Ev("skip", "demoapp/a", "TestS");
  many += Ev("pass", "demoapp/c");  // a package without tests still counts
  const struct {
    std::string text;
    const char* want;
  } cases[] = {
      {"", "Go test: No tests found"},
      {"ok  \tdemoapp\t0.01s\nnot json {\n", "Go test: No tests found"},
      // The plain line of a package that did not build, as Go before 1.24 prints it.
      {"FAIL\tdemoapp/broken [build failed]\n" + Ev("pass", "demoapp/a", "TestA"),
       "Go test: 1 passed, 1 failed in 2 packages\n═══════════════════════════════════════\n\n"
       "broken [build failed]"},
      {"FAIL\tdemoapp/broken extra [build failed]\n", "Go test: No tests found"},
      {many, "Go test: 42 passed in 3 packages"},
      // Plain text between the events and an event of another shape are skipped.
      {"PASS\n" + Ev("pass", "demoapp/a", "TestA") + R"({"Action":"pass","Test":7})" + "\n",
       "Go test: 1 passed in 1 packages"},
  };
  for (const auto& tc : cases) EXPECT_EQ(FilterGoTestJSON(tc.text), tc.want) << tc.text;
}

TEST(GoCmdTest, FailedTestKeepsTellingLines) {
  std::string one =
      Ev("output", "demoapp/parser", "TestParse", "=== RUN   TestParse\n") +
      Ev("output", "demoapp/parser", "TestParse", "    parser_test.go:12: expected 3, got 4\n") +
      Ev("output", "demoapp/parser", "TestParse", "--- FAIL: TestParse (0.00s)\n") +
      Ev("fail", "demoapp/parser", "TestParse") + Ev("fail", "demoapp/parser");
  // The RUN and FAIL framing lines are gone and the telling line keeps its own four blanks behind
  // an indent of five. The package's own fail event must not add to the count, or this would read
  // 2 failed.
  EXPECT_EQ(FilterGoTestJSON(one),
            "Go test: 0 passed, 1 failed in 1 packages\n"
            "═══════════════════════════════════════\n\n"
            "parser (0 passed, 1 failed)\n"
            "  [FAIL] TestParse\n"
            "         parser_test.go:12: expected 3, got 4");

  std::string eight = Ev("skip", "demoapp/x", "TestSkipped");
  for (int i = 1; i <= 8; ++i) {
    eight += Ev("output", "demoapp/x", "TestMany", fmt::format("    x_test.go:{}: got {}\n", i, i));
  }
  eight += Ev("output", "demoapp/x", "TestMany", "    x_test.go:9: " + std::string(130, 'e'));
  eight += Ev("fail", "demoapp/x", "TestMany");
  std::string got = FilterGoTestJSON(eight);
  EXPECT_TRUE(got.starts_with("Go test: 0 passed, 1 failed, 1 skipped in 1 packages\n")) << got;
  // Nine telling lines go in and five are kept, so the fifth must be there and the sixth must not.
  EXPECT_NE(got.find("x_test.go:5: got 5"), std::string::npos) << got;
  EXPECT_EQ(got.find("x_test.go:6:"), std::string::npos) << got;

  // A kept test line is cut to 100 characters: 97 and "...".
  const std::string line = "error: " + std::string(123, 'y');
  got = FilterGoTestJSON(Ev("output", "demoapp/x", "TestLong", line) +
                         Ev("fail", "demoapp/x", "TestLong"));
  // The input is 130 characters long, 7 for the prefix and 123 of filler. Matching at the end also
  // proves that nothing follows the last kept line.
  EXPECT_TRUE(got.ends_with("  [FAIL] TestLong\n     " + line.substr(0, 97) + "...")) << got;
}

TEST(GoCmdTest, BuildAndVet) {
  // The package header is no error of its own, so the count below stays at 25. In the table
  // further down a header that holds the word "error" does count.
  std::string many = "# demoapp\n";
  for (int i = 1; i <= 25; ++i) many += fmt::format("main.go:{}:2: undefined: x{}\n", i, i);
  std::string got = FilterGoBuild(many);
  EXPECT_TRUE(got.starts_with("Go build: 25 errors\n═")) << got;
  // The newline in front ties the number to the start of a line. Twenty errors are listed, and the
  // other five appear only in the closing note.
  EXPECT_NE(got.find("\n20. main.go:20:2: undefined: x20\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("21. "), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("\n\n... +5 more errors")) << got;

  // 13 characters of position and 117 of filler make 130; the expected line keeps 117 and adds
  // "...", which is 120 in all.
  const std::string longError = "main.go:1:1: " + std::string(117, 'z');
  const struct {
    std::string (*fn)(std::string_view);
    std::string text;
    std::string want;
  } cases[] = {
      {FilterGoBuild, "# demoapp\n", "Go build: Success"},
      {FilterGoBuild, "", "Go build: Success"},
      {FilterGoBuild, "# demoapp error\n",
       "Go build: 1 errors\n═══════════════════════════════════════\n1. # demoapp error"},
      {FilterGoBuild, longError,
       "Go build: 1 errors\n═══════════════════════════════════════\n1. " +
           longError.substr(0, 117) + "..."},
      {FilterGoVet, "# demoapp\nvet: no findings\n", "Go vet: No issues found"},
      {FilterGoVet, "# demoapp\n  a.go:3:1: unreachable code\n",
       "Go vet: 1 issues\n═══════════════════════════════════════\n1. a.go:3:1: unreachable code"},
  };
  for (const auto& tc : cases) EXPECT_EQ(tc.fn(tc.text), tc.want) << tc.text;
}

// A report with one finding per (linter, file) pair.
std::string Report(const std::vector<std::pair<std::string, std::string>>& issues) {
  // An empty list gives {"Issues":[]}. Linter and file names are not escaped, so they must hold no
  // quotes or backslashes.
  std::string out = R"({"Issues":[)";
  for (size_t i = 0; i < issues.size(); ++i) {
    if (i > 0) out += ",";
    // The four closing braces print as two, one for Pos and one for the finding.
    out += fmt::format(R"({{"FromLinter":"{}","Text":"t","Pos":{{"Filename":"{}","Line":1}}}})",
                       issues[i].first, issues[i].second);
  }
  return out + "]}";
}

TEST(GoCmdTest, GolangciReport) {
  // A missing Issues member and an empty list both mean no findings, and a member the decoder does
  // not know does no harm.
  EXPECT_EQ(FilterGolangciJSON("{}"), "golangci-lint: No issues found");
  EXPECT_EQ(FilterGolangciJSON(R"({"Issues":[],"Report":{}})"), "golangci-lint: No issues found");

  // Ties between linters go by name; a file's linters are capped at three.
  std::vector<std::pair<std::string, std::string>> tie;
  // zlint goes in before alint but is expected after it, so the order cannot come from the input.
  for (int i = 0; i < 5; ++i) tie.push_back({"zlint", "/p/internal/a.go"});
  for (int i = 0; i < 5; ++i) tie.push_back({"alint", "/p/internal/b.go"});
  // c.go also reaches five findings, a three-way tie between files. Its path sorts last, which
  // puts its block at the end where ends_with can check it.
  for (const char* l : {"l1", "l2", "l3", "l4", "l5"}) tie.push_back({l, "/p/pkg/c.go"});
  std::string got = FilterGolangciJSON(Report(tie));
  EXPECT_TRUE(got.starts_with("golangci-lint: 15 issues in 3 files\n")) << got;
  EXPECT_NE(got.find("Top linters:\n  alint (5x)\n  zlint (5x)\n  l1 (1x)\n"), std::string::npos)
      << got;
  EXPECT_TRUE(got.ends_with("  pkg/c.go (5 issues)\n    l1 (1)\n    l2 (1)\n    l3 (1)")) << got;

  // Padding to two digits makes name order equal number order: f00 to f09 are listed, f10 and f11
  // are left to the note.
  std::vector<std::pair<std::string, std::string>> twelve;
  for (int i = 0; i < 12; ++i) twelve.push_back({"errcheck", fmt::format("f{:02}.go", i)});
  got = FilterGolangciJSON(Report(twelve));
  EXPECT_NE(got.find("  f09.go (1 issues)"), std::string::npos) << got;
  EXPECT_EQ(got.find("f10.go"), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("\n\n... +2 more files")) << got;
}

TEST(GoCmdTest, GolangciNotAReport) {
  const std::string plain = "internal/a.go:3:1: exported func F should have comment (revive)\n";
  std::string got = FilterGolangciJSON(plain);
  EXPECT_TRUE(got.starts_with("golangci-lint (JSON parse failed: ")) << got;
  EXPECT_TRUE(got.ends_with(")\n" + plain)) << got;

  // A member of another type than the report's is a failed parse too.
  got = FilterGolangciJSON(R"({"Issues":[{"FromLinter":"x","Pos":{"Line":"three"}}]})");
  EXPECT_TRUE(got.starts_with("golangci-lint (JSON parse failed: ")) << got;
  // The complaint has to name the offending member, although line numbers never show in the
  // summary.
  EXPECT_NE(got.find("Line"), std::string::npos) << got;

  // The echoed input is cut to 2000 characters.
  const std::string big(2500, 'x');
  got = FilterGolangciJSON(big);
  EXPECT_TRUE(got.ends_with("\n" + std::string(1997, 'x') + "...")) << got.size();
}

// Covers backslashes turned into slashes, the last of two equal markers winning, and the base name
// where no marker occurs.
TEST(GoCmdTest, CompactPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"/home/u/proj/internal/store/db.go", "internal/store/db.go"},
      {"C:\\work\\proj\\pkg\\api\\h.go", "pkg/api/h.go"},
      {"main.go", "main.go"},
      {"/a/pkg/b/pkg/c.go", "pkg/c.go"},
      {"/srv/app/cmd/tool/main.go", "cmd/tool/main.go"},
      {"/srv/app/web/server.go", "server.go"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CompactPath(in), want) << in;
}

}  // namespace
}  // namespace vexil::gocmd
