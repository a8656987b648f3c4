/*
 * Covers the grep tool in three layers: the argument lists built for rg and for plain grep, the
 * paging of output by limit and offset, and real searches over a small temporary tree. The
 * argument and paging tests start no process. The real searches need rg on the PATH, except where
 * PathWithoutRg hides it to force the fallback to grep. PATH and RIPGREP_CONFIG_PATH belong to the
 * whole process, so the tests that change them put them back before the next test runs.
 */
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "base/process.h"
#include "tools/environment.h"
#include "tools/file_test_support.h"
#include "tools/grep_tool.h"

namespace lumect::tools {
namespace {

namespace fs = std::filesystem;
using testing::ErrorText;
using testing::MakeArgs;
using testing::TempDir;
using testing::TextOfResult;
using testing::WriteText;

using Argv = std::vector<std::string>;

TEST(GrepArgsTest, RipgrepArguments) {
  struct Case {
    std::string args;
    Argv want;
  };
  // Options count only with the right JSON type: the string "false" leaves line numbers on, and
  // "yes", 5 or an empty glob add nothing. Context numbers are cut to whole ones (1.9 becomes 1),
  // 0 is passed on and a negative one is dropped. An unknown output mode is treated as content.
  const std::vector<Case> cases = {
      {R"({})", {"-l", "-e", "p", "/w"}},
      {R"({"output_mode": "count", "context": 3, "line_numbers": true})", {"-c", "-e", "p", "/w"}},
      {R"({"output_mode": "content", "context": 2})",
       {"-n", "--no-heading", "-C", "2", "-e", "p", "/w"}},
      {R"({"output_mode": "content", "line_numbers": false})", {"--no-heading", "-e", "p", "/w"}},
      {R"({"output_mode": "content", "line_numbers": "false"})",
       {"-n", "--no-heading", "-e", "p", "/w"}},
      {R"({"output_mode": "content", "after_context": 0, "before_context": -1, "context": 1.9})",
       {"-n", "--no-heading", "-A", "0", "-C", "1", "-e", "p", "/w"}},
      {R"({"output_mode": "other", "before_context": 4})",
       {"-n", "--no-heading", "-B", "4", "-e", "p", "/w"}},
      {R"({"multiline": true, "glob": "*.{ts,tsx}", "type": "rust", "case_insensitive": true})",
       {"-l", "-U", "--multiline-dotall", "--glob", "*.{ts,tsx}", "--type", "rust", "-i", "-e", "p",
        "/w"}},
      {R"({"case_insensitive": "true", "glob": "", "type": 5, "multiline": "yes"})",
       {"-l", "-e", "p", "/w"}},
  };
  for (const auto& c : cases) EXPECT_EQ(buildRgArgs("p", "/w", MakeArgs(c.args)), c.want) << c.args;
  // The pattern follows -e, so one that starts with a dash is not read as options.
  EXPECT_EQ(buildRgArgs("-rf", "/w", {}), (Argv{"-l", "-e", "-rf", "/w"}));
}

TEST(GrepArgsTest, FallbackArguments) {
  struct Case {
    std::string args;
    Argv want;
  };
  // The same options in grep's spelling: the mode joins the -r flag, and the glob becomes
  // --include. Unlike for rg, an unknown mode such as "lines" prints matches but ignores the
  // context.
  const std::vector<Case> cases = {
      {R"({})", {"-rl", "-e", "p", "/w"}},
      {R"({"output_mode": "count", "after_context": 1})", {"-rc", "-e", "p", "/w"}},
      {R"({"output_mode": "content", "line_numbers": false, "case_insensitive": true,
           "glob": "*.go", "after_context": 1, "context": 0})",
       {"-r", "-i", "--include=*.go", "-A", "1", "-C", "0", "-e", "p", "/w"}},
      // Context options only for the content mode proper.
      {R"({"output_mode": "lines", "context": 2})", {"-rn", "-e", "p", "/w"}},
  };
  for (const auto& c : cases) {
    // This builder returns a result, since some requests have no form in plain grep; the two below
    // are refused with a hint to install rg.
    EXPECT_EQ(buildGrepArgs("p", "/w", MakeArgs(c.args)).value(), c.want) << c.args;
  }
  EXPECT_EQ(buildGrepArgs("p", "/w", MakeArgs(R"({"type": "go"})")).error().Text(),
            R"(type filter requires ripgrep (rg); install ripgrep to use type="go")");
  EXPECT_EQ(buildGrepArgs("p", "/w", MakeArgs(R"({"multiline": true})")).error().Text(),
            "multiline mode requires ripgrep (rg); install ripgrep to use multiline searches");
}

// Builds "l1\nl2\n" and so on. The expected texts pass false for finalFeed, because paged output
// ends without a line feed.
std::string NumberedLines(int first, int last, bool finalFeed) {
  std::string out;
  for (int i = first; i <= last; ++i) out += fmt::format("l{}\n", i);
  if (!finalFeed && !out.empty()) out.pop_back();
  return out;
}

TEST(HeadOffsetTest, Paging) {
  struct Case {
    std::string text;
    std::int64_t limit;
    std::int64_t offset;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", 250, 0, ""},
      {"\n", 250, 0, ""},
      {NumberedLines(1, 300, true), 250, 0, NumberedLines(1, 250, false) + "\n... (50 more lines)"},
      {NumberedLines(1, 300, true), 0, 0, NumberedLines(1, 300, false)},
      {NumberedLines(1, 20, true), 5, 20, ""},
      {NumberedLines(1, 20, true), 5, 10, NumberedLines(11, 15, false) + "\n... (5 more lines)"},
      {NumberedLines(1, 5, true), 5, 0, NumberedLines(1, 5, false)},
      {"a\n\nb\n\n", 0, 1, "\nb\n"},
      {"a\nb", -1, -3, "a\nb"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(applyHeadOffset(c.text, c.limit, c.offset), c.want)
        << c.limit << "/" << c.offset << " " << c.text.substr(0, 20);
    // Fed a byte at a time, as a pipe may deliver it, the pager agrees.
    HeadOffsetPager pager(c.limit, c.offset);
    // The view points at the loop's own variable and is valid only during the call.
    for (char ch : c.text) pager.Add(std::string_view(&ch, 1));
    EXPECT_EQ(pager.Finish(), c.want);
  }
}

class GrepRunTest : public ::testing::Test {
 protected:
  GrepRunTest() {
    env_.Dir = dir_.Path();
    WriteText(dir_ / "src/main.go", "package main\nfunc Main() {}\n// TODO later\n");
    WriteText(dir_ / "src/util.go", "package main\nfunc helper() {}\n");
    WriteText(dir_ / "README.md", "Read me\nTODO: docs\n");
  }

  base::Result<ResultPtr> Grep(std::string_view json) {
    return tool_.Run(base::Context::Background(), env_, MakeArgs(json));
  }

  // The lines of a result, sorted (the searches run in parallel, so file order varies).
  std::vector<std::string> SortedLines(std::string_view json) {
    std::string text = TextOfResult(Grep(json));
    std::vector<std::string> lines;
    size_t i = 0;
    // The bound includes text.size(), so empty text gives one empty line and a stray final line
    // feed shows up as an extra empty entry: "a\n" gives "a" and "".
    while (i <= text.size()) {
      size_t j = text.find('\n', i);
      if (j == std::string::npos) j = text.size();
      lines.push_back(text.substr(i, j - i));
      i = j + 1;
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  TempDir dir_;
  LocalEnvironment env_;
  GrepTool tool_;
};

// Runs with PATH pointing at a folder that holds only grep, so rg cannot be found.
class PathWithoutRg {
 public:
  // The old PATH is copied and grep is looked up before PATH changes; afterwards the lookup would
  // see only the new folder.
  PathWithoutRg() {
    if (const char* p = std::getenv("PATH")) old_ = p;
    auto grep = base::LookPath("grep");
    EXPECT_TRUE(grep.has_value());
    fs::create_symlink(grep.value_or("/usr/bin/grep"), bin_ / "grep");
    ::setenv("PATH", bin_.Path().c_str(), 1);
  }
  // An unset PATH is unset again rather than made empty. This body runs before bin_ is destroyed,
  // so PATH no longer names that folder by then.
  ~PathWithoutRg() {
    if (old_) {
      ::setenv("PATH", old_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }

 private:
  TempDir bin_;
  std::optional<std::string> old_;
};

TEST_F(GrepRunTest, RipgrepModes) {
  EXPECT_EQ(SortedLines(R"({"pattern": "TODO"})"),
            (std::vector<std::string>{dir_ / "README.md", dir_ / "src/main.go"}));
  // Counts over a folder carry the file name, while the single-file search below prints only line
  // numbers: "2-" marks a context line and "3:" a match.
  EXPECT_EQ(SortedLines(R"({"pattern": "func", "path": "src", "output_mode": "count"})"),
            (std::vector<std::string>{dir_ / "src/main.go:1", dir_ / "src/util.go:1"}));
  EXPECT_EQ(TextOfResult(Grep(R"({"pattern": "todo", "path": "src/main.go",
                                  "output_mode": "content", "case_insensitive": true,
                                  "before_context": 1})")),
            "2-func Main() {}\n3:// TODO later");
  // The file has " later" but not "-later", so finding nothing shows that the dash was searched
  // for as text.
  EXPECT_EQ(TextOfResult(Grep(R"({"pattern": "-later", "path": "src", "output_mode": "content"})")),
            "No matches found");
  EXPECT_EQ(TextOfResult(Grep(R"({"pattern": "func", "type": "go", "head_limit": 1,
                                  "output_mode": "content", "line_numbers": false,
                                  "path": "src/util.go"})")),
            "func helper() {}");
  // Each mode turns an empty result into the same sentence; count mode lists no zeros.
  for (const char* mode : {"content", "files_with_matches", "count"}) {
    EXPECT_EQ(
        TextOfResult(Grep(fmt::format(R"({{"pattern": "absent", "output_mode": "{}"}})", mode))),
        "No matches found")
        << mode;
  }
  // An unclosed group is an invalid expression, which must come back as an error and not as an
  // empty result.
  auto bad = Grep(R"({"pattern": "("})");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("grep error: ")) << bad.error().Text();
}

TEST_F(GrepRunTest, RefusalsStartNothing) {
  EXPECT_EQ(ErrorText(Grep(R"({"pattern": ""})")), "pattern is required");
  EXPECT_EQ(ErrorText(Grep(R"({"path": "src"})")), "pattern is required");
  env_.AllowedPaths = {dir_ / "src"};
  EXPECT_EQ(ErrorText(Grep(R"({"pattern": "x", "path": "/etc"})")), "path not allowed: /etc");
  // The path is resolved before the check: "src/.." is the tree's root, outside the allowed src,
  // and the message names the resolved folder.
  EXPECT_EQ(ErrorText(Grep(R"({"pattern": "x", "path": "src/.."})")),
            "path not allowed: " + dir_.Path());
}

TEST_F(GrepRunTest, PartialFailureKeepsTheMatches) {
  // A configuration that makes rg follow links turns a dangling one into a search error
  // (exit status 2) next to real matches.
  fs::create_symlink(dir_ / "gone", dir_ / "src/dangling.go");
  // The configuration lies outside src, so the search does not read it as one of its files.
  WriteText(dir_ / "rgconfig", "--follow\n");
  ::setenv("RIPGREP_CONFIG_PATH", (dir_ / "rgconfig").c_str(), 1);
  auto result = Grep(R"({"pattern": "helper", "path": "src"})");
  ::unsetenv("RIPGREP_CONFIG_PATH");
  const std::string text = TextOfResult(result);
  // The match comes first, then a blank line and the note with rg's complaint.
  EXPECT_TRUE(text.starts_with(dir_ / "src/util.go" + "\n\n(some files could not be searched:\n"))
      << text;
  EXPECT_NE(text.find("dangling.go"), std::string::npos) << text;
}

TEST_F(GrepRunTest, FallbackWithoutRipgrep) {
  // Lives to the end of the test, so PATH is restored even when an assertion leaves early.
  PathWithoutRg noRg;
  EXPECT_EQ(SortedLines(R"({"pattern": "TODO"})"),
            (std::vector<std::string>{dir_ / "README.md", dir_ / "src/main.go"}));
  // Here the file name is printed although just one file passes the glob, because grep searches
  // the folder recursively.
  EXPECT_EQ(TextOfResult(Grep(R"({"pattern": "func", "path": "src", "output_mode": "content",
                                  "glob": "util*"})")),
            dir_ / "src/util.go" + ":2:func helper() {}");
  EXPECT_EQ(TextOfResult(Grep(R"({"pattern": "absent"})")), "No matches found");
  EXPECT_EQ(ErrorText(Grep(R"({"pattern": "x", "type": "go"})")),
            R"(type filter requires ripgrep (rg); install ripgrep to use type="go")");
  EXPECT_EQ(ErrorText(Grep(R"({"pattern": "x", "multiline": true})")),
            "multiline mode requires ripgrep (rg); install ripgrep to use multiline searches");
  // A missing folder is an error of the fallback, distinct from a search without matches.
  EXPECT_TRUE(ErrorText(Grep(R"({"pattern": "x", "path": "missing"})"))
                  .starts_with("grep fallback error: "));
}

}  // namespace
}  // namespace lumect::tools
