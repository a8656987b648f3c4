/*
 * Pins the exact text that the five cargo compressors return, both for captured runs and for short
 * snippets written in place. Captures come from the fixtures helpers and are either compared with
 * golden results or checked by their opening words. The edge-case tests, one for each compressor,
 * fix what happens on empty input, at the caps and for text of no known shape. Each call turns
 * text into text and the tests share no state, so they can run in any order.
 */
#include "vexil/cmds/cargo.h"

#include <gtest/gtest.h>

#include "vexil/cmds/golden_fixtures.h"
#include "vexil/cmds/text.h"
#include "vexil/cmds/text_util.h"

namespace vexil::cmds {
namespace {

using Filter = std::string (*)(std::string_view);

TEST(CargoTest, RealOutputGolden) {
  const struct {
    const char* fixture;
    // Output of cargo check goes through the build compressor, so two commands share one filter
    // here.
    Filter filter;
  } cases[] = {
      {"cargo_build_warning.txt", FilterCargoBuild},
      {"cargo_check_warning.txt", FilterCargoBuild},
      {"cargo_build_error.txt", FilterCargoBuild},
      {"cargo_test_failing.txt", FilterCargoTest},
      {"cargo_test_suites.txt", FilterCargoTest},
      {"cargo_test_compile_error.txt", FilterCargoTest},
      {"cargo_clippy_warnings.txt", FilterCargoClippy},
      {"cargo_install_first.txt", FilterCargoInstall},
      {"cargo_install_again.txt", FilterCargoInstall},
      {"cargo_install_error.txt", FilterCargoInstall},
      {"cargo_nextest_failing.txt", FilterCargoNextest},
  };
  for (const auto& tc : cases)
    fixtures::ExpectGolden(tc.fixture, tc.filter(fixtures::Read(tc.fixture)));
}

// cargo writes its diagnostics to the error stream and exits 0 when there are only warnings:
// whichever way the streams reach the compressor, the warnings are counted.
TEST(CargoTest, WarningsOnTheErrorStreamAreCounted) {
  const std::string clippy = fixtures::Read("cargo_clippy_warnings.txt");
  EXPECT_TRUE(FilterCargoClippy(clippy).starts_with("cargo clippy: 0 errors, 3 warnings\n"));
  // A newline in front is what joining an empty standard output with the error stream gives; it
  // must not hide the first warning.
  EXPECT_TRUE(FilterCargoClippy("\n" + clippy).starts_with("cargo clippy: 0 errors, 3 warnings"));
  // Empty input counts as a clean run, while unknown text, tested further down, must not.
  EXPECT_EQ(FilterCargoClippy(""), "cargo clippy: No issues found");

  // The test compressor reads the same from standard output alone, from both streams joined,
  // and from the interleaved capture.
  const std::string out = fixtures::Read("cargo_test_failing.stdout");
  const std::string err = fixtures::Read("cargo_test_failing.stderr");
  const std::string want = FilterCargoTest(out);
  // Checked before the comparisons, so that they can't hold merely because all three results are
  // empty or a fallback.
  EXPECT_TRUE(want.starts_with("FAILURES (1):")) << want;
  // Equality in both orders means that the lines of the error stream add nothing to the report and
  // don't end the failure block early.
  EXPECT_EQ(FilterCargoTest(out + "\n" + err), want);
  EXPECT_EQ(FilterCargoTest(err + "\n" + out), want);
}

TEST(CargoTest, BuildEdgeCases) {
  EXPECT_EQ(FilterCargoBuild(""), "cargo build (0 crates compiled)");
  // Compiling and Checking lines both count as crates, here 2 + 1 = 3, and the Finished line is
  // kept without its indent.
  EXPECT_EQ(FilterCargoBuild("   Compiling a\n   Compiling b\n    Checking c\n"
                             "    Finished release [optimized] target(s) in 1.2s\n"),
            "cargo build (3 crates compiled)\nFinished release [optimized] target(s) in 1.2s");
  // Only cargo's closing lines, without the diagnostics: no clean build is claimed.
  const std::string closing =
      "warning: demo (lib) generated 3 warnings\n"
      "error: could not compile demo (lib) due to 2 previous errors\n";
  // The text comes back byte for byte, final newline included, because closing lines alone hold no
  // diagnostic to count.
  EXPECT_EQ(FilterCargoBuild(closing), closing);
  EXPECT_TRUE(FilterCargoBuild("    Checking demo\nerror[E0308]: mismatched types\n")
                  .starts_with("cargo build: 1 errors, 0 warnings (1 crates)\n"));

  // A block keeps blank lines while it holds at most three lines, and ends at a blank after four.
  EXPECT_EQ(FilterCargoBuild("warning: a\n\nx\ny\n\nignored\nwarning: b\n"),
            "cargo build: 0 errors, 2 warnings (0 crates)\n" + txt::kSeparator +
                "warning: a\n\nx\ny\n\nwarning: b");
  std::string many;
  for (int i = 1; i <= 17; ++i) many += "error: e" + std::to_string(i) + "\n";
  // The separators show the cap: blocks up to e15 are set apart by a blank line, while e16 and e17
  // follow as single lines.
  const std::string got = FilterCargoBuild(many);
  // Past fifteen, each issue keeps its message (and where it is).
  EXPECT_TRUE(got.ends_with("error: e14\n\nerror: e15\n\nerror: e16\nerror: e17")) << got;
}

TEST(CargoTest, TestEdgeCases) {
  // Nothing in gives nothing out, unlike the build and install compressors, which still write a
  // summary.
  EXPECT_EQ(FilterCargoTest(""), "");
  const std::string ok1 =
      "test result: ok. 3 passed; 0 failed; 1 ignored; 0 measured; 0 filtered out; finished in "
      "0.01s\n";
  const std::string ok2 =
      "test result: ok. 2 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; finished in "
      "0.20s\n";
  const std::string ok3 =
      "test result: ok. 0 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; finished in "
      "0.00s\n";
  // The three suites add up to 3 + 2 + 0 passed and 0.01 + 0.20 + 0.00 seconds; counts that stay
  // at zero, such as failed and measured, are left out.
  EXPECT_EQ(FilterCargoTest(ok1 + ok2 + ok3), "cargo test: 5 passed, 1 ignored (3 suites, 0.21s)");
  // The second line has no time, so the total shows none at all rather than the 0.01s of the first
  // suite alone.
  EXPECT_EQ(FilterCargoTest(ok1 + "test result: ok. 2 passed; 0 failed; 0 ignored; 0 measured; 4 "
                                  "filtered out\n"),
            "cargo test: 5 passed, 1 ignored, 4 filtered out (2 suites)");
  // The counts are well formed, yet the line is refused because its verdict isn't ok; a failed
  // suite therefore yields no record to add to the compact line.
  EXPECT_FALSE(AggregatedTestResult::ParseLine(
      "test result: FAILED. 1 passed; 1 failed; 0 ignored; 0 measured; 0 filtered out"));

  // A failure keeps its lines whole (an assertion's values can be long), and loses its stack
  // trace.
  const std::string longLine(250, 'x');
  // The input has two "failures:" sections: the first holds the captured output, the second only
  // lists names. Just the first gives a numbered entry, so the count below is 1.
  const std::string got = FilterCargoTest(
      "failures:\n\n---- t stdout ----\n\nthread 't' panicked at src/a.rs:1:1:\n" + longLine +
      "\nstack backtrace:\n   0: std::panicking::begin_panic\n             at "
      "/rustc/x/panicking.rs:1:1\n"
      "note: Some details are omitted, run with `RUST_BACKTRACE=full` for a verbose backtrace.\n\n"
      "\nfailures:\n    t\n\ntest result: FAILED. 0 passed; 1 failed; 0 ignored; 0 measured; 0 "
      "filtered out\n");
  // The blank line after the entry's header, the backtrace with its note and the closing list of
  // names are gone, while the result line stays whole at the end.
  EXPECT_EQ(got, "FAILURES (1):\n" + txt::kSeparator +
                     "1. ---- t stdout ----\nthread 't' panicked at src/a.rs:1:1:\n" + longLine +
                     "\n\ntest result: FAILED. 0 passed; 1 failed; 0 ignored; 0 measured; 0 "
                     "filtered out");

  // A stop at a compile error reads as the build's report under the test's name.
  EXPECT_TRUE(FilterCargoTest(fixtures::Read("cargo_test_compile_error.txt"))
                  .starts_with("cargo test: 1 errors, 0 warnings (1 crates)"));
  // Output of no known shape: the last five non-blank lines that are not "Compiling".
  EXPECT_EQ(FilterCargoTest("a\nb\n   Compiling x\nc\n\nd\ne\nf\n"), "b\nc\nd\ne\nf");
}

TEST(CargoTest, ClippyEdgeCases) {
  // The first error has two locations, and only it has a code, so this input shows both ways of
  // naming a group: by code, or by the message when there is none.
  const std::string got = FilterCargoClippy(
      "error[E0308]: mismatched types\n --> src/a.rs:1:1\n --> src/b.rs:2:2\n"
      "warning: this is slow\n   --> src/c.rs:3:3\n"
      "warning: writing `&Vec` instead of `&[_]` involves a new object\n --> src/d.rs:4:4\n");
  // The heading counts diagnostics but a group counts locations, which is why one error stands
  // beside "E0308 (2x)".
  EXPECT_EQ(got,
            "cargo clippy: 1 errors, 2 warnings\n" + txt::kSeparator +
                "\nError details:\n  1. error[E0308]: mismatched types\n\n"
                "  E0308 (2x)\n    src/a.rs:1:1\n    src/b.rs:2:2\n"
                "  this is slow (1x)\n    src/c.rs:3:3\n"
                "  writing `&Vec` instead of `&[_]` involves a new object (1x)\n    src/d.rs:4:4");

  std::string seven;
  for (int i = 1; i <= 7; ++i) seven += "error: e" + std::to_string(i) + "\n";
  // Every error, whole.
  EXPECT_TRUE(FilterCargoClippy(seven).ends_with("  6. error: e6\n  7. error: e7"))
      << FilterCargoClippy(seven);
  // The message is 200 characters long with its "error: " prefix (7 + 193) and must appear uncut.
  const std::string longError = "error: " + std::string(193, 'y');
  EXPECT_NE(FilterCargoClippy(longError).find("  1. " + longError), std::string::npos);
  // Text that is not cargo's report is no clean run.
  EXPECT_EQ(FilterCargoClippy("error: no such command: `clippy`\n").find("No issues"),
            std::string::npos);
  // Unknown text is returned unchanged, down to its final newline.
  EXPECT_EQ(FilterCargoClippy("something else\n"), "something else\n");
}

TEST(CargoTest, InstallEdgeCases) {
  // Without an Installing line the word "package" stands where the name and version would be.
  EXPECT_EQ(FilterCargoInstall(""), "cargo install (package, 0 deps compiled)");
  // Name and version are taken from between the backquotes, and this one line decides the whole
  // result.
  EXPECT_EQ(FilterCargoInstall("    Ignored package `ripgrep 14.1.0` is already installed, use "
                               "--force to override\n"),
            "cargo install: ripgrep 14.1.0 already installed");
  std::string clean = "  Installing ripgrep 14.1.0\n";
  for (int i = 0; i < 40; ++i) clean += "   Compiling dep" + std::to_string(i) + "\n";
  // This second Installing line holds a path, and it must not take the place of the package name
  // found in the first; of these two lines only Replacing is kept.
  clean += "  Installing /home/u/.cargo/bin/rg\n   Replacing /home/u/.cargo/bin/rg\n";
  EXPECT_EQ(FilterCargoInstall(clean),
            "cargo install (ripgrep 14.1.0, 40 deps compiled)\n  Replacing /home/u/.cargo/bin/rg");
  std::string failed;
  for (int i = 0; i < 12; ++i) failed += "   Compiling dep" + std::to_string(i) + "\n";
  failed += "error[E0425]: cannot find value\n";
  // Unlike the build summary, this one uses the singular for a single error.
  EXPECT_TRUE(FilterCargoInstall(failed).starts_with("cargo install: 1 error, 12 deps compiled\n"));
  // With no crate compiled, the part about dependencies is left out instead of reading "0 deps
  // compiled".
  EXPECT_TRUE(FilterCargoInstall("error: x\n").starts_with("cargo install: 1 error\n"));
}

TEST(CargoTest, NextestEdgeCases) {
  EXPECT_EQ(FilterCargoNextest(""), "");
  // The binary count comes from the Starting line, the rest from the Summary line; the 12 tests
  // announced are the 10 run plus the 2 skipped.
  EXPECT_EQ(FilterCargoNextest("    Starting 12 tests across 1 binary\n"
                               "     Summary [   1.500s] 10 tests run: 10 passed, 2 skipped\n"),
            "cargo nextest: 10 passed, 2 skipped (1 binary, 1.500s)");
  // With no Summary line there are no totals to report, so the failure and its output stand alone.
  EXPECT_EQ(FilterCargoNextest("FAIL [ 0.1s] a::b\nsome output\n"),
            "FAIL [ 0.1s] a::b\nsome output");
}

}  // namespace
}  // namespace vexil::cmds
