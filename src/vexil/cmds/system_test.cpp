// The generic summariser, the listing, count and JSON-shape compressors and xcodebuild's, on
// small inputs that show each rule.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vexil/cmds/compressors.h"

namespace vexil::cmds {
namespace {

// A row for the filters that take nothing but text: want must equal the whole result, and name is
// printed when it does not.
struct TextCase {
  const char* name;
  std::string in;
  std::string want;
};

// Each want is the complete digest, so the header, the blank row and the lack of a final line
// break are checked too. In "failures are listed", "FAIL a_test.go" has no number and is just
// quoted, while "1 failed" sets the count and is quoted as well: one failure, two bullets. The
// label "cc" does not point to a build; "Compiling" in the output does.
TEST(SummarizeOutputTest, Digests) {
  const struct {
    const char* name;
    std::string output, label;
    bool success;
    std::string want;
  } cases[] = {
      {"empty output is a list of nothing", "", "git status", true,
       "[ok] Command: git status\n   1 lines of output\n\nList (0 items):"},
      {"counts in a line replace the tally; 0 failed is no failure", "5 passed, 0 failed", "run",
       false, "[FAIL] Command: run\n   1 lines of output\n\nTest Results:\n   [ok] 5 passed"},
      {"ok lines count one each", "ok\nok\nok", "unit test", true,
       "[ok] Command: unit test\n   3 lines of output\n\nTest Results:\n   [ok] 3 passed"},
      {"failures are listed", "3 passed\nFAIL a_test.go\n1 failed\n2 skipped", "go test", false,
       "[FAIL] Command: go test\n   4 lines of output\n\nTest Results:\n   [ok] 3 passed\n"
       "   [FAIL] 1 failed\n   skip 2 skipped\n\n   Failures:\n   \u2022 FAIL a_test.go\n"
       "   \u2022 1 failed"},
      {"0 errors is a clean build", "0 errors", "make build", true,
       "[ok] Command: make build\n   1 lines of output\n\nBuild Summary:\n"
       "   [ok] Build successful"},
      {"build errors are kept", "Compiling a\nerror: bad\nwarning: meh", "cc", false,
       "[FAIL] Command: cc\n   3 lines of output\n\nBuild Summary:\n   1 crates/files compiled\n"
       "   [error] 1 errors\n   [warn] 1 warnings\n\n   Errors:\n   \u2022 error: bad"},
      {"log levels", "x error: a\nWARN: b\n[info] c\nplain", "app", true,
       "[ok] Command: app\n   4 lines of output\n\nLog Summary:\n   [error] 1 errors\n"
       "   [warn] 1 warnings\n   [info] 1 info"},
      {"every brace of an array counts", R"([{"a":{"b":1}},{"c":2}])", "api", true,
       "[ok] Command: api\n   1 lines of output\n\nJSON Output:\n   Array with ~3 items"},
      {"object size", R"( {"a":1} )", "api", true,
       "[ok] Command: api\n   1 lines of output\n\nJSON Output:\n   Object (7 bytes)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SummarizeOutput(c.output, c.label, c.success), c.want) << c.name;
  }
}

TEST(SummarizeOutputTest, ShapesAndCuts) {
  // "[ok] Command: " takes 14 characters, so 74 covers it and a label of 60, the longest that
  // passes uncut.
  const std::string label60(60, 'x');
  EXPECT_EQ(SummarizeOutput("a", label60, true).substr(0, 74), "[ok] Command: " + label60);
  // One character more and the label is cut to 57 characters plus "...", which is 60 again.
  const std::string label61(61, 'y');
  EXPECT_EQ(SummarizeOutput("a", label61, true).substr(0, 74),
            "[ok] Command: " + std::string(57, 'y') + "...");

  // Ten w's and a number make eleven fields, enough for the generic shape. The last line gets no
  // line break, since that would add an empty line to the count.
  std::string eleven, ten;
  for (int i = 1; i <= 11; ++i)
    eleven += "w w w w w w w w w w " + std::to_string(i) + (i < 11 ? "\n" : "");
  EXPECT_EQ(SummarizeOutput(eleven, "x", true),
            "[ok] Command: x\n   11 lines of output\n\nOutput:\n   w w w w w w w w w w 1\n"
            "   w w w w w w w w w w 2\n   w w w w w w w w w w 3\n   w w w w w w w w w w 4\n"
            "   w w w w w w w w w w 5\n   ...\n   w w w w w w w w w w 9\n"
            "   w w w w w w w w w w 10\n   w w w w w w w w w w 11");
  // Here the tab picks the generic shape. Ten lines are not yet enough for a tail, so the last
  // five are left out with no "..." row.
  for (int i = 1; i <= 10; ++i) ten += "a\tb " + std::to_string(i) + (i < 10 ? "\n" : "");
  EXPECT_EQ(SummarizeOutput(ten, "x", true),
            "[ok] Command: x\n   10 lines of output\n\nOutput:\n   a\tb 1\n   a\tb 2\n   a\tb 3\n"
            "   a\tb 4\n   a\tb 5");

  std::string twelve;
  // The final line break makes a thirteenth, empty line. The header counts it but the list does
  // not, so 12 - 10 leaves "+2 more".
  for (int i = 1; i <= 12; ++i) twelve += "item" + std::to_string(i) + "\n";
  EXPECT_EQ(SummarizeOutput(twelve, "x", true),
            "[ok] Command: x\n   13 lines of output\n\nList (12 items):\n   \u2022 item1\n"
            "   \u2022 item2\n   \u2022 item3\n   \u2022 item4\n   \u2022 item5\n   \u2022 item6\n"
            "   \u2022 item7\n   \u2022 item8\n   \u2022 item9\n   \u2022 item10\n   ... +2 more");

  // With one field and no tab, length alone decides: 200 bytes is the first size that counts as a
  // long line.
  EXPECT_EQ(detectOutputType(std::string(200, 'a'), "x"), OutputType::Generic);
  EXPECT_EQ(detectOutputType(std::string(199, 'a'), "x"), OutputType::List);
  // The 3 is followed by "s" and not by the word, so it is passed over; the 12 is read across two
  // blanks.
  EXPECT_EQ(extractNumber("took 3s, 12  passed", "passed"), 12);
  EXPECT_EQ(extractNumber("passed", "passed"), 0);
}

// The unit follows the exact byte count and not the rounded figure: 1048575 is one byte short of
// 1M, so it stays in K and rounds up to 1024.0K.
TEST(ListingTest, HumanSize) {
  EXPECT_EQ(HumanSize(1023), "1023B");
  EXPECT_EQ(HumanSize(1024), "1.0K");
  EXPECT_EQ(HumanSize(1048575), "1024.0K");
  EXPECT_EQ(HumanSize(1048576), "1.0M");
  // The ull suffix makes the shift 64 bits wide, since 5 << 30 does not fit a 32-bit int. The
  // result stays in M: 5 * 1024 = 5120.
  EXPECT_EQ(HumanSize(5ull << 30), "5120.0M");
}

// Folders come before files even when the input has them the other way round, and the "total" line
// is dropped. With showAll the entry "." still stays out, while .git and node_modules appear.
// Sizes already in human form are read and printed again, so "12M" becomes "12.0M" and "1,5K"
// becomes "1.5K". Text that is not a long listing must come back unchanged.
TEST(ListingTest, CompactLS) {
  // Holds a long-format row up to the name, size included.
  const std::string dir = "drwxr-xr-x 2 u g 4096 Jan  1 10:00 ";
  // Stops before the size column, so each case can supply its own size.
  const std::string file = "-rw-r--r-- 1 u g ";
  const struct {
    const char* name;
    std::string in;
    bool showAll;
    std::string want;
  } cases[] = {
      {"folders first", "total 8\n" + file + "1536 Jan  1 10:00 notes.md\n" + dir + "src\n", false,
       "src/\nnotes.md  1.5K\n"},
      {"hidden build folders", "total 8\n" + dir + ".git\n" + dir + "node_modules\n", false,
       "(empty)\n"},
      {"shown with showAll", "total 8\n" + dir + ".\n" + dir + ".git\n" + dir + "node_modules\n",
       true, ".git/\nnode_modules/\n"},
      {"an empty folder", "total 0\n", false, "(empty)\n"},
      {"names with blanks and links",
       file + "10 Jan  1 10:00 my file.txt\nlrwxrwxrwx 1 u g 7 Jan  1 10:00 cur -> target\n", false,
       "my file.txt  10B\ncur -> target  7B\n"},
      {"devices and pipes are left out",
       "crw-rw-rw- 1 root root 1, 3 Jan  1 10:00 null\nprw-r--r-- 1 u g 0 Jan  1 10:00 fifo\n",
       false, "(empty)\n"},
      {"human-readable sizes are read",
       "total 8\n" + file + "4.0K Jan  1 10:00 a\n" + file + "12M Jan  1 10:00 b\n" + file +
           "900 Jan  1 10:00 c\n" + file + "1,5K Jan  1 10:00 d\n",
       false, "a  4.0K\nb  12.0M\nc  900B\nd  1.5K\n"},
      {"a size that is no count stays as printed", file + "?? Jan  1 10:00 odd\n", false,
       "odd  ??\n"},
      {"plain ls passes unchanged", "Makefile\nsrc\nnode_modules\n", false,
       "Makefile\nsrc\nnode_modules\n"},
      {"a plain name of nine words is no long line", "a b c d e f g h i\n", false,
       "a b c d e f g h i\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(CompactLS(c.in, c.showAll), c.want) << c.name;
}

// Blank lines go from both ends but the one between two entries stays. The count line must be
// recognised in the singular "1 file" as well, and input of blank lines alone leaves a single line
// break.
TEST(ListingTest, FilterTreeOutput) {
  const TextCase cases[] = {
      {"count line and blanks go", "\n.\n├── a\n\n└── b\n\n3 directories, 10 files\n\n",
       ".\n├── a\n\n└── b\n"},
      {"singular count", ".\n└── a\n\n0 directories, 1 file\n", ".\n└── a\n"},
      {"nothing left", "\n\n", "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(FilterTreeOutput(c.in), c.want) << c.name;
}

// Letters are counted, not arguments, so "-lw" and "-l -c" both give two and mean Mixed. "-L" is
// none of the four letters and falls back to Full, as does a bare file name. In "--lines" just the
// l counts, which gives Lines.
TEST(WcTest, DetectWcMode) {
  using Args = std::vector<std::string>;
  EXPECT_EQ(DetectWcMode(Args{"-l", "f"}), WcMode::Lines);
  EXPECT_EQ(DetectWcMode(Args{"-lw"}), WcMode::Mixed);
  EXPECT_EQ(DetectWcMode(Args{"-l", "-c"}), WcMode::Mixed);
  EXPECT_EQ(DetectWcMode(Args{"-L"}), WcMode::Full);
  EXPECT_EQ(DetectWcMode(Args{"f"}), WcMode::Full);
  EXPECT_EQ(DetectWcMode(Args{"-m"}), WcMode::Chars);
  EXPECT_EQ(DetectWcMode(Args{"--lines"}), WcMode::Lines);
}

// Several rows lose the folder they share, and the total row gets a sigma in place of its word. A
// single row loses its file name altogether: " 3 40 notes.txt" gives "3 40". Blank output must
// give an empty string and not an empty row.
TEST(WcTest, FilterWcOutput) {
  const struct {
    const char* name;
    std::string in;
    WcMode mode;
    std::string want;
  } cases[] = {
      {"lines with a shared folder", "  10 src/a.txt\n  20 src/b.txt\n  30 total\n", WcMode::Lines,
       "10 a.txt\n20 b.txt\n\u03a3 30"},
      {"full single line", "  3  5  40 notes.txt\n", WcMode::Full, "3L 5W 40B"},
      {"single count from stdin", "42\n", WcMode::Lines, "42"},
      {"mixed single line drops the name", " 3 40 notes.txt", WcMode::Mixed, "3 40"},
      {"full multi line", " 1 2 3 d/x\n 4 5 6 d/y\n 5 7 9 total", WcMode::Full,
       "1L 2W 3B x\n4L 5W 6B y\n\u03a3 5L 7W 9B"},
      {"mixed multi line", " 1 3 d/x\n 2 4 d/y\n 3 7 total", WcMode::Mixed,
       "1 3 x\n2 4 y\n\u03a3 3 7"},
      {"blank output", "  \n", WcMode::Full, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FilterWcOutput(c.in, c.mode), c.want) << c.name;
  // "a/b/" is tried first and fails on the second path, then "a/" fits both.
  EXPECT_EQ(FindCommonPrefix({"a/b/x", "a/c/y"}), "a/");
  EXPECT_EQ(FindCommonPrefix({"x", "y"}), "");
  EXPECT_EQ(FindCommonPrefix({"/p/q/a", "/p/q/b"}), "/p/q/");
  // A lone path has nothing to share a folder with, so no prefix is taken from it.
  EXPECT_EQ(FindCommonPrefix({"/p/q/a"}), "");
}

// Keys come out sorted, so n precedes url although the input has them reversed. A number is typed
// by its value: 2.0 is an int, 2.5 a float. A nested value starts on the line after its key and
// has no comma behind it. At depth 0 the outer object is still opened, but the one inside shrinks
// to "...".
TEST(JsonSchemaTest, Shapes) {
  const struct {
    const char* name;
    std::string in;
    int depth;
    std::string want;
  } cases[] = {
      {"sorted keys, no comma after the last", R"({"url":"https://x","n":2.5})", 5,
       "{\n  n: float,\n  url: url\n}"},
      {"whole floats are ints", R"({"a":2.0,"b":true,"c":null})", 5,
       "{\n  a: int,\n  b: bool,\n  c: null\n}"},
      {"array of one object is a block", R"([{"a":1}])", 5, "[\n  {\n    a: int\n  }\n]"},
      {"array of numbers", "[1,2,3]", 5, "[int] (3)"},
      {"long string", "\"" + std::string(51, 's') + "\"", 5, "string[51]"},
      {"date-like string", R"("2024-01-31")", 5, "date?"},
      {"depth cut", R"({"a":{"b":1}})", 0, "{\n  a:\n  ...\n}"},
      {"empty containers", R"({"a":[],"b":{}})", 5, "{\n  a:\n  []\n  b:\n  {}\n}"},
  };
  for (const auto& c : cases) {
    auto got = FilterJSONSchema(c.in, c.depth);
    // ASSERT leaves the test at once, which keeps the next line from dereferencing a result that
    // holds an error.
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
  std::string many = "{";
  // Keys run from k00 to k17, padded to two digits so that sorting as text keeps them in number
  // order. k15 is the sixteenth and last one shown, which leaves 18 - 16 = 2.
  for (int i = 0; i < 18; ++i) many += fmt::format("{}\"k{:02}\":{}", i ? "," : "", i, i);
  auto cut = FilterJSONSchema(many + "}", 5);
  ASSERT_TRUE(cut);
  EXPECT_NE(cut->find("  k15: int,\n  ... +2 more keys\n}"), std::string::npos) << *cut;
  auto bad = FilterJSONSchema("{nope", 5);
  ASSERT_FALSE(bad);
  // Just the start of the message is fixed here; what follows may change without breaking the
  // test.
  EXPECT_TRUE(bad.error().Text().starts_with("failed to parse JSON: ")) << bad.error().Text();
}

// When no line is worth keeping, the result is "xcodebuild: ok" and not an empty text. Two Swift
// files are merged into a count, while a single one is named. The verdict is set off by a blank
// line when steps come before it, and the kept issue and test lines stay in their input order.
TEST(XcodebuildTest, Summaries) {
  const TextCase cases[] = {
      {"only skipped steps", "CompileC a.o a.c\nMkDir /x\n\nnote: Using new build system\n",
       "xcodebuild: ok"},
      {"empty", "  \n", "xcodebuild: ok"},
      {"compiled, linked, verdict",
       "Ld /Build/Products/Debug/App.app/App normal\n"
       "CompileSwift normal x86_64 /src/A.swift\nCompileSwift normal x86_64 /src/B.swift\n"
       "** BUILD SUCCEEDED **\n",
       "Compiled 2 Swift files\nLinking App\n\n** BUILD SUCCEEDED **"},
      {"one file", "CompileSwift normal arm64 /src/Main.swift", "Compiling Main.swift"},
      {"issues kept, shell noise dropped",
       "    cd /project\n    export PATH=/x\n/src/a.swift:3:5: error: cannot find 'x' in scope\n"
       "Test Suite 'All' started\nExecuted 3 tests, with 0 failures\nrandom chatter\n",
       "/src/a.swift:3:5: error: cannot find 'x' in scope\nTest Suite 'All' started\n"
       "Executed 3 tests, with 0 failures"},
      {"signing", "CodeSign /Build/Products/Debug/App.app\nSigning Identity: \"-\"\n",
       "Signed App.app"},
  };
  for (const auto& c : cases) EXPECT_EQ(FilterXcodebuildOutput(c.in), c.want) << c.name;
}

}  // namespace
}  // namespace vexil::cmds
