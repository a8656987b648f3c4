/*
 * Runs the read tool and its helpers against small files made in a temporary folder and compares
 * whole result texts, so a change in wording, numbering or footers shows up as a failure. Most
 * checks go through the tool with JSON arguments, as a caller would; readPDF, parsePDFPageRange
 * and readNotebook are also called directly where a test needs its own budget or page count. A
 * second thread is the environment's record of files read: after a success or a refusal the tests
 * ask whether the path was marked.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "tools/environment.h"
#include "tools/file_test_support.h"
#include "tools/read_file.h"

namespace lumect::tools {
namespace {

using testing::MakeArgs;
using testing::TempDir;
using testing::TextOfResult;
using testing::WriteText;

// The page tests rely on this fixture having 15 pages whose text is "Page N of the fixture".
const std::string kPdf = std::string(LUMECT_TESTDATA) + "/files/pages.pdf";

std::string Lines(int count) {
  std::string out;
  for (int i = 1; i <= count; ++i) out += fmt::format("line {}\n", i);
  // A final line feed would count as one more, empty line: "a\nb\n" is read as three lines in the
  // first case below.
  out.pop_back();
  return out;
}

// "n\tline n\n" for each n in [first, last].
std::string Numbered(int first, int last) {
  std::string out;
  for (int i = first; i <= last; ++i) out += fmt::format("{}\tline {}\n", i, i);
  return out;
}

// Starts with a line feed of its own, which leaves a blank line after the numbered text, itself
// ending in a line feed.
std::string MoreFooter(int total, int first, int last) {
  return fmt::format("\n({} lines total. Showing {}-{}. Use offset and limit to read more.)\n",
                     total, first, last);
}

std::string SizeFooter(int total, size_t bytes, int first, int last) {
  return fmt::format(
      "\n({} lines total, {} bytes. Showing lines {}-{} — hit size limit. Use offset and limit "
      "to read specific sections.)\n",
      total, bytes, first, last);
}

// Googletest builds a new fixture for each test, so each one starts with an empty folder and an
// environment in which nothing has been read.
class ReadFileTest : public ::testing::Test {
 protected:
  ReadFileTest() { env_.Dir = dir_.Path(); }

  base::Result<ResultPtr> Read(std::string_view json) {
    return tool_.Run(base::Context::Background(), env_, MakeArgs(json));
  }

  TempDir dir_;
  LocalEnvironment env_;
  ReadTool tool_;
};

TEST_F(ReadFileTest, TextBudgetsAndFooters) {
  // With its number, tab and line feed, one such line takes 40003 bytes. Two make 80006 and are
  // shown; a third would bring the total to 120009 and is held back.
  const std::string wide(40000, 'x');
  struct Case {
    std::string name;
    std::string content;
    std::string args;  // besides the path
    // Lowers the default line budget from 2000 to 1000. An explicit limit replaces that default
    // and also drops the footer, even with 2000 of 3000 lines left out.
    bool saveTokens;
    std::string want;
    bool marked;
  };
  const std::vector<Case> cases = {
      {"final line feed leaves an empty third line", "a\nb\n", "", false, "1\ta\n2\tb\n3\t\n",
       true},
      {"carriage returns stay", "a\r\nb", "", false, "1\ta\r\n2\tb\n", true},
      {"save-tokens line budget", Lines(3000), "", true,
       Numbered(1, 1000) + MoreFooter(3000, 1, 1000), true},
      {"default line budget", Lines(3000), "", false, Numbered(1, 2000) + MoreFooter(3000, 1, 2000),
       true},
      {"explicit limit has no footer", Lines(3000), R"("limit": 1000)", true, Numbered(1, 1000),
       true},
      {"offset and limit", Lines(20), R"("offset": 5, "limit": 3)", false, Numbered(5, 7), true},
      {"offset with the rest shown", Lines(20), R"("offset": 18)", false, Numbered(18, 20), true},
      {"offset zero starts at one", Lines(3), R"("offset": 0)", false, Numbered(1, 3), true},
      {"negative offset starts at one", Lines(3), R"("offset": -4)", false, Numbered(1, 3), true},
      {"fractional offset below one", Lines(3), R"("offset": 0.5)", false, Numbered(1, 3), true},
      {"fractional offset is cut", Lines(3), R"("offset": 2.7)", false, Numbered(2, 3), true},
      {"offset one past the end", Lines(3), R"("offset": 4)", false, "(offset beyond end of file)",
       false},
      {"limit below one shows nothing", Lines(3), R"("limit": 0.5)", false, "", true},
      {"byte budget stops before the line that passes it", wide + "\n" + wide + "\n" + wide, "",
       false, "1\t" + wide + "\n2\t" + wide + "\n" + SizeFooter(3, 3 * wide.size() + 2, 1, 2),
       true},
      {"first line over the budget", std::string(100000, 'y'), R"("offset": 1)", false,
       SizeFooter(1, 100000, 1, 0), true},
      {"empty file", "", "", false, "(empty file)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new environment for each case, since all cases write the same f.txt and a mark left by an
    // earlier one would hide a missing mark here.
    LocalEnvironment env;
    env.Dir = dir_.Path();
    env.SaveTokens = c.saveTokens;
    const std::string path = dir_ / "f.txt";
    WriteText(path, c.content);
    std::string json = R"({"path": "f.txt")";
    // The comma is added only with further arguments, since JSON allows none before the closing
    // brace: "limit": 1000 gives {"path": "f.txt", "limit": 1000}.
    if (!c.args.empty()) json += ", " + c.args;
    json += "}";
    auto result = tool_.Run(base::Context::Background(), env, MakeArgs(json));
    // A failure comes back as text starting with "error: ", so these expectations also prove
    // success. An offset past the end is thus an ordinary result, not an error.
    EXPECT_EQ(TextOfResult(result), c.want);
    // Showing nothing because of the limit or the byte budget still marks the file; an offset past
    // the end does not.
    EXPECT_EQ(env.HasReadFile(path), c.marked);
  }
}

TEST_F(ReadFileTest, BinarySniffLooksAtTheFirst8000Bytes) {
  std::string early(9000, 'a');
  // Index 7999 is the 8000th byte, the last one examined. Moving the zero byte one place on, to
  // index 8000 below, makes the same kind of file pass as text.
  early[7999] = '\0';
  WriteText(dir_ / "early.dat", early);
  auto result = Read(R"({"path": "early.dat"})");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), "binary file detected: " + (dir_ / "early.dat") +
                                       ". Use a specific tool for this file type");
  EXPECT_FALSE(env_.HasReadFile(dir_ / "early.dat"));

  std::string late(9000, 'a');
  late[8000] = '\0';
  WriteText(dir_ / "late.dat", late);
  EXPECT_TRUE(Read(R"({"path": "late.dat"})"));
  // The explicit length is needed: built from the literal alone, the string would end at the zero
  // byte and hold just "ab".
  EXPECT_TRUE(isBinaryData(std::string("ab\0c", 4)));
  EXPECT_FALSE(isBinaryData("abc"));
}

TEST_F(ReadFileTest, ImageByExtensionInAnyCase) {
  // The length of 16 keeps the zero bytes, at which a plain literal would be cut. The extension
  // alone picks the image path; the upper-case name shows that case is ignored.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  WriteText(dir_ / "shot.PNG", png);
  auto result = Read(R"({"path": "shot.PNG"})");
  ASSERT_TRUE(result) << result.error().Text();
  // The result is held through a base type, so the cast both proves that an image came back and
  // gives access to its fields.
  const auto* image = dynamic_cast<const ImageResult*>(result->get());
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->MediaType, "image/png");
  EXPECT_EQ(image->FilePath, dir_ / "shot.PNG");
  EXPECT_EQ(image->Base64, base::Base64Encode(png));
  EXPECT_TRUE(env_.HasReadFile(dir_ / "shot.PNG"));
}

TEST_F(ReadFileTest, ImageOverTheSizeLimitIsRefused) {
  const std::string path = dir_ / "huge.jpg";
  WriteText(path, "");
  // Growing the empty file to one byte over the limit sets its size without writing the data,
  // which keeps the test fast.
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(kMaxImageBytes) + 1), 0);
  auto result = Read(R"({"path": "huge.jpg"})");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(),
            fmt::format("reading image {}: image is {} bytes, over the limit of {} bytes", path,
                        kMaxImageBytes + 1, kMaxImageBytes));
  // A refused image must stay unmarked, or a later overwrite would be let through for content that
  // was not shown.
  EXPECT_FALSE(env_.HasReadFile(path));
}

TEST_F(ReadFileTest, OnlyRegularFilesAreRead) {
  // Opening a FIFO for reading would wait for a writer forever.
  ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
  // The extension sends this one down the image path, which has to make the same check; its error
  // starts with "reading image" instead of "reading".
  ASSERT_EQ(::mkfifo((dir_ / "pipe.png").c_str(), 0600), 0);
  std::filesystem::create_directory(dir_ / "folder");
  struct Case {
    std::string arg;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"pipe", "reading {0}/pipe: open {0}/pipe: not a regular file"},
           {"pipe.png", "reading image {0}/pipe.png: open {0}/pipe.png: not a regular file"},
           {"folder", "reading {0}/folder: open {0}/folder: not a regular file"},
       }) {
    // Doubled braces come out as single ones, so "pipe" becomes {"path": "pipe"}.
    auto result = Read(fmt::format(R"({{"path": "{}"}})", c.arg));
    ASSERT_FALSE(result) << c.arg;
    // The pattern is known only at run time, so fmt::runtime skips the compile-time check. Each
    // {0} takes the temporary folder.
    EXPECT_EQ(result.error().Text(), fmt::format(fmt::runtime(c.want), dir_.Path()));
  }
}

TEST_F(ReadFileTest, PathRules) {
  EXPECT_EQ(testing::ErrorText(Read(R"({"path": ""})")), "path is required");
  // A value of the wrong type counts as missing, so the number 7 gives the same error as an empty
  // path.
  EXPECT_EQ(testing::ErrorText(Read(R"({"path": 7})")), "path is required");
  env_.AllowedPaths = {dir_ / "allowed"};
  WriteText(dir_ / "secret.txt", "s");
  // The path starts inside the allowed folder but resolves to its neighbour. The error shows the
  // resolved form, so the check is made after the ".." is worked out.
  EXPECT_EQ(testing::ErrorText(Read(R"({"path": "allowed/../secret.txt"})")),
            "path not allowed: " + (dir_ / "secret.txt"));

  // Absolute paths come back untouched, repeated slashes and ".." included. Relative ones are
  // joined to the working folder and cleaned, and "~" is an ordinary name, not the home folder.
  EXPECT_EQ(resolvePath("/a//b/../c", "/w"), "/a//b/../c");
  EXPECT_EQ(resolvePath("x/../y//z", "/w"), "/w/y/z");
  EXPECT_EQ(resolvePath("~/f", "/w"), "/w/~/f");
}

// Builds the text expected for an inclusive page range, in which each page has a header, its text
// and two line feeds.
std::string PageText(int first, int last) {
  std::string out;
  for (int p = first; p <= last; ++p) {
    out += fmt::format("--- Page {} ---\nPage {} of the fixture", p, p);
    // The text extractor ends each page's text with a line break of its own.
    out += "\n\n";
  }
  return out;
}

TEST(ReadPdfTest, PageRangesAndFooters) {
  struct Case {
    std::string pages;
    int budget;
    std::string want;
  };
  // Without a range the first 10 of 15 pages are shown, even with a budget of 20, and no cap is
  // mentioned. "2-100" is cut to 2-15, which is 14 pages, and then to a budget of 10, giving 2-11.
  // Spaces around the numbers are accepted.
  const std::vector<Case> cases = {
      {"", 20,
       PageText(1, 10) + "\n(15 pages total. Showing pages 1-10. Use the pages parameter "
                         "to read more.)\n"},
      {"2-100", 10,
       PageText(2, 11) + "\n(15 pages total. Showing pages 2-11 — capped at 10 pages per request. "
                         "Use the pages parameter to read more.)\n"},
      {" 14 - 15 ", 20, PageText(14, 15) + "\n(15 pages total.)\n"},
      {"3", 20,
       PageText(3, 3) + "\n(15 pages total. Showing pages 3-3. Use the pages parameter "
                        "to read more.)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pages);
    auto result = readPDF(kPdf, c.pages, c.budget);
    ASSERT_TRUE(result) << result.error().Text();
    EXPECT_EQ((*result)->String(), c.want);
  }
}

TEST(ReadPdfTest, PageRangeErrors) {
  struct Case {
    std::string pages;
    std::string want;
  };
  // A range's end is cut to the page count before the order is checked: "20-30" becomes 20-15,
  // hence the complaint about the start. A single page is not adjusted, so 0 and 16 are errors.
  const std::vector<Case> cases = {
      {"a-3", R"(invalid page range "a-3": expected format like "1-5")"},
      {"-3", R"(invalid page range "-3": expected format like "1-5")"},
      {"5-2", R"(invalid page range "5-2": start page exceeds end page)"},
      {"20-30", R"(invalid page range "20-30": start page exceeds end page)"},
      {"two", R"(invalid pages parameter "two": expected a number or range like "1-5")"},
      {"0", "page 0 out of range (PDF has 15 pages)"},
      {"16", "page 16 out of range (PDF has 15 pages)"},
  };
  for (const auto& c : cases) {
    auto range = parsePDFPageRange(c.pages, 15);
    ASSERT_FALSE(range) << c.pages;
    EXPECT_EQ(range.error().Text(), c.want);
  }
  // The start of a range is raised to 1, unlike a single page 0. An empty text means the whole
  // document here; the ten-page default seen above is not applied by this parser.
  EXPECT_EQ(parsePDFPageRange("0-4", 15).value(), std::pair(1, 4));
  EXPECT_EQ(parsePDFPageRange("", 3).value(), std::pair(1, 3));
}

TEST_F(ReadFileTest, PdfBudgetFollowsSaveTokensAndMarksRead) {
  std::filesystem::copy_file(kPdf, dir_ / "doc.PDF");
  // All 15 pages pass in one request without save-tokens, while the same request is capped at 10
  // once the flag is set. The upper-case extension is recognised too.
  auto full = Read(R"({"path": "doc.PDF", "pages": "1-15"})");
  ASSERT_TRUE(full) << full.error().Text();
  EXPECT_TRUE((*full)->String().ends_with("\n(15 pages total.)\n"));
  EXPECT_TRUE(env_.HasReadFile(dir_ / "doc.PDF"));

  env_.SaveTokens = true;
  auto capped = Read(R"({"path": "doc.PDF", "pages": "1-15"})");
  ASSERT_TRUE(capped);
  EXPECT_NE((*capped)->String().find("capped at 10 pages per request"), std::string::npos);

  WriteText(dir_ / "broken.pdf", "not a pdf at all");
  auto broken = Read(R"({"path": "broken.pdf"})");
  ASSERT_FALSE(broken);
  // Just the start of the message is compared, which leaves the wording of the underlying parse
  // error open.
  EXPECT_TRUE(broken.error().Text().starts_with("opening PDF " + (dir_ / "broken.pdf") + ": "));
  EXPECT_FALSE(env_.HasReadFile(dir_ / "broken.pdf"));
}

TEST_F(ReadFileTest, Notebook) {
  // Covers the shapes a source or output text can take: a string, a list of strings to be joined,
  // and a number, which yields an empty cell. The output holding just an image has no text and is
  // left out of the result.
  WriteText(dir_ / "nb.ipynb", R"json({
    "cells": [
      {"cell_type": "markdown", "source": "# Title"},
      {"cell_type": "code", "source": ["x = 1\n", "print(x)"],
       "outputs": [
         {"output_type": "stream", "text": ["1\n"]},
         {"output_type": "display_data", "data": {"image/png": "AAAA"}},
         {"output_type": "execute_result", "text": "done"}
       ]},
      {"cell_type": "raw", "source": 42}
    ],
    "metadata": {}
})json");
  auto result = Read(R"({"path": "nb.ipynb"})");
  EXPECT_EQ(TextOfResult(result),
            "--- Cell 1 [markdown] ---\n# Title\n"
            "\n--- Cell 2 [code] ---\nx = 1\nprint(x)\n"
            "\n[Output: stream]\n1\n"
            "\n[Output: execute_result]\ndone\n"
            "\n--- Cell 3 [raw] ---\n"
            "\n(3 cells total.)\n");
  EXPECT_TRUE(env_.HasReadFile(dir_ / "nb.ipynb"));

  // The cut moves back to the start of the two-byte "é" that straddles the budget.
  WriteText(dir_ / "cut.ipynb", R"({"cells": [{"cell_type": "code", "source": "abcé"}]})");
  // The header with its line feed takes 22 bytes and "abc" three more, so "é" fills bytes 26 and
  // 27. A cut at 26 would split it, and the text therefore ends at 25.
  auto cut = readNotebook(dir_ / "cut.ipynb", 26);
  EXPECT_EQ(TextOfResult(cut),
            "--- Cell 1 [code] ---\nabc\n\n(1 cells total. Output truncated at "
            "26 bytes.)\n");

  WriteText(dir_ / "none.ipynb", R"({"cells": []})");
  EXPECT_EQ(TextOfResult(Read(R"({"path": "none.ipynb"})")), "(empty notebook — no cells)");
  // An empty cell list is a valid notebook with a result of its own, but cells of the wrong type
  // are a parse error and leave the file unmarked.
  WriteText(dir_ / "bad.ipynb", R"({"cells": "nope"})");
  auto bad = Read(R"({"path": "bad.ipynb"})");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("parsing notebook " + (dir_ / "bad.ipynb") + ": "));
  EXPECT_FALSE(env_.HasReadFile(dir_ / "bad.ipynb"));
}

}  // namespace
}  // namespace lumect::tools
