/*
 * Pins the text that the mypy and ruff filters return, mostly as exact strings and for real mypy
 * output through golden files. The inputs are small reports aimed at one rule each: grouping,
 * ordering, list limits, shortening, or the handling of text that is no report. Expected strings
 * have no final newline where the filter trims its result.
 */
#include "vexil/cmds/mypy_ruff.h"

#include <gtest/gtest.h>

#include "vexil/cmds/golden_fixtures.h"
#include "vexil/cmds/text.h"
#include "vexil/cmds/text_util.h"

namespace vexil::cmds {
namespace {

TEST(MypyTest, RealOutputGolden) {
  for (const char* fixture :
       {"mypy_errors.txt", "mypy_context.txt", "mypy_clean.txt", "mypy_usage.txt"})
    fixtures::ExpectGolden(fixture, FilterMypyOutput(fixtures::Read(fixture)));
}

TEST(MypyTest, EdgeCases) {
  EXPECT_EQ(FilterMypyOutput(""), "mypy: No issues found");
  EXPECT_EQ(FilterMypyOutput("Success: no issues found in 12 source files\n"),
            "mypy: No issues found");
  // The note names the same file and follows the error, so it is indented below it. With a single
  // code there is no line of top codes.
  EXPECT_EQ(FilterMypyOutput("app/models.py:12: error: Missing return statement  [return]\n"
                             "app/models.py:12: note: See the documentation\n"),
            "mypy: 1 errors in 1 files\n" + txt::kSeparator +
                "app/models.py (1 errors)\n  L12: [return] Missing return statement\n"
                "    See the documentation");
  // The note concerns another file, so it is not attached to the error but printed whole above the
  // header, with a blank line between.
  EXPECT_EQ(FilterMypyOutput("a.py:1: error: x  [c]\nb.py:2: note: elsewhere\n"),
            "b.py:2: note: elsewhere\n\nmypy: 1 errors in 1 files\n" + txt::kSeparator +
                "a.py (1 errors)\n  L1: [c] x");
  // There is no file and line number here, so the line is kept as it stands and no header is
  // added.
  EXPECT_EQ(FilterMypyOutput("mypy: error: unrecognized arguments\n"),
            "mypy: error: unrecognized arguments");
  const std::string got = FilterMypyOutput("a.py:1: error: " + std::string(130, 'q') + "\n");
  // A message of 130 characters is cut to 120: 117 of its own and three dots.
  EXPECT_TRUE(got.ends_with(std::string(117, 'q') + "...")) << got;

  // Equal counts are listed by file name; the code tally shows when there are several codes.
  const std::string two = FilterMypyOutput(
      "z.py:1: error: a  [x]\nb.py:1: error: a  [y]\nz.py:2: error: b  [x]\n"
      "b.py:2: error: b  [y]\nz.py:3: error: c  [x]\nb.py:3: error: c  [y]\n");
  // Both codes and both files have three errors. The input starts with z.py, so b.py coming first
  // shows that ties follow the name and not the input.
  EXPECT_NE(two.find("Top codes: x (3x), y (3x)\n\nb.py (3 errors)"), std::string::npos) << two;
  EXPECT_LT(two.find("b.py (3 errors)"), two.find("z.py (3 errors)"));
}

TEST(RuffTest, CheckJSON) {
  EXPECT_EQ(FilterRuffCheckJSON("[]"), "Ruff: No issues found");
  EXPECT_EQ(FilterRuffCheckJSON("null"), "Ruff: No issues found");
  // Empty text is a parse failure, unlike an empty array or null.
  EXPECT_TRUE(FilterRuffCheckJSON("").starts_with("Ruff check (JSON parse failed: "));
  const std::string bad = FilterRuffCheckJSON("error: no such file\n");
  EXPECT_TRUE(bad.starts_with("Ruff check (JSON parse failed: ")) << bad;
  // On this path the input is appended untrimmed, so its final newline remains.
  EXPECT_TRUE(bad.ends_with(")\nerror: no such file\n")) << bad;
  // The echoed text is limited to 4000 characters, 3997 plus the dots.
  EXPECT_TRUE(FilterRuffCheckJSON(std::string(5000, 'z'))
                  .ends_with(")\n" + std::string(3997, 'z') + "..."));

  // The first two fixes are objects, one of them empty, and both count; the null one does not,
  // which gives 2 fixable of 3. The paths are shown from src/ and tests/ on.
  const std::string three = R"([
    {"code": "F401", "message": "unused", "filename": "/p/src/app/a.py",
     "location": {"row": 1, "column": 1}, "fix": {"applicability": "safe"}},
    {"code": "F401", "message": "unused", "filename": "/p/src/app/a.py",
     "location": {"row": 2, "column": 1}, "fix": {}},
    {"code": "E501", "message": "long", "filename": "/p/tests/test_a.py",
     "location": {"row": 3, "column": 1}, "fix": null}])";
  EXPECT_EQ(
      FilterRuffCheckJSON(three),
      "Ruff: 3 issues in 2 files (2 fixable)\n" + txt::kSeparator +
          "Top rules:\n  F401 (2x)\n  E501 (1x)\n\nTop files:\n"
          "  src/app/a.py (2 issues)\n    F401 (2)\n  tests/test_a.py (1 issues)\n    E501 (1)\n\n"
          "[hint] Run `ruff check --fix` to auto-fix 2 issues");

  // Twelve files with one issue each pass the limit of ten, leaving 2 for the last line. Every fix
  // is null, so no hint follows and the text can be checked at its end.
  std::string twelve = "[";
  for (int i = 0; i < 12; ++i)
    twelve += std::string(i ? "," : "") + R"({"code":"E1","filename":"f)" + std::to_string(i) +
              R"(.py","fix":null})";
  twelve += "]";
  const std::string got = FilterRuffCheckJSON(twelve);
  EXPECT_TRUE(got.ends_with("\n\n... +2 more files")) << got;
}

TEST(RuffTest, Format) {
  EXPECT_EQ(FilterRuffFormat(""), "");
  EXPECT_EQ(FilterRuffFormat("3 files left unchanged\n"),
            "Ruff format: All files formatted correctly");
  EXPECT_EQ(FilterRuffFormat("Would reformat: /home/u/proj/src/app/main.py\n"
                             "1 file would be reformatted, 4 files already formatted\n"),
            "Ruff format: 1 files need formatting\n" + txt::kSeparator +
                "1. src/app/main.py\n\n[hint] Run `ruff format` to format these files");
  // The count comes from the "left unchanged" line. The path has none of the known folders, so
  // only its base name is shown.
  EXPECT_NE(FilterRuffFormat("Would reformat: app/main.py\n2 files left unchanged\n")
                .find("1. main.py\n\n2 files already formatted\n"),
            std::string::npos);
  // Text that mentions neither reformatting nor unchanged files comes back with only its outer
  // blanks removed.
  EXPECT_EQ(FilterRuffFormat("  error: Failed to parse x.py  \n"), "error: Failed to parse x.py");
}

TEST(RuffTest, CompactPath) {
  // The cases cover a known folder, backslashes, plain base names, and a path with both lib and
  // src, where src wins.
  const std::pair<const char*, const char*> cases[] = {
      {"/home/u/proj/src/pkg/mod.py", "src/pkg/mod.py"},
      {"C:\\proj\\tests\\test_a.py", "tests/test_a.py"},
      {"/home/u/proj/setup.py", "setup.py"},
      {"/a/lib/x/src/y.py", "src/y.py"},
      {"app/main.py", "main.py"},
      {"main.py", "main.py"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CompactPath(in), want) << in;
}

}  // namespace
}  // namespace vexil::cmds
