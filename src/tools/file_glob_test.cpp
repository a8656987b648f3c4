/*
 * Runs the glob tool over a small temporary tree and checks result order, relative names, pattern
 * errors, allowed paths and symbolic links. The fixture builds the tree and gives the Go files
 * fixed modification times, so that each sort setting has its own expected order. Two further
 * groups test brace expansion as a plain function and the think tool, which need no files.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "tools/environment.h"
#include "tools/file_test_support.h"
#include "tools/glob_tool.h"
#include "tools/think_tool.h"

namespace lumect::tools {
namespace {

namespace fs = std::filesystem;
using testing::ErrorText;
using testing::MakeArgs;
using testing::TempDir;
using testing::TextOfResult;
using testing::WriteText;

// Sets access and modification time alike. AT_SYMLINK_NOFOLLOW stamps a link itself, not its
// target. A failed ASSERT here leaves only this helper, so the calling test goes on.
void SetMtime(const std::string& path, time_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class GlobTest : public ::testing::Test {
 protected:
  GlobTest() {
    env_.Dir = dir_.Path();
    WriteText(dir_ / "a.go", "");
    WriteText(dir_ / "z.go", "");
    WriteText(dir_ / "sub/b.go", "");
    WriteText(dir_ / "sub/deep/c.go", "");
    WriteText(dir_ / "sub/notes.txt", "");
    WriteText(dir_ / "web/app.ts", "");
    WriteText(dir_ / "web/view.tsx", "");
    WriteText(dir_ / "web/style.css", "");
    SetMtime(dir_ / "a.go", 1000);
    SetMtime(dir_ / "z.go", 3000);
    SetMtime(dir_ / "sub/b.go", 2000);
    SetMtime(dir_ / "sub/deep/c.go", 4000);
  }

  std::string Glob(std::string_view json) {
    return TextOfResult(tool_.Run(base::Context::Background(), env_, MakeArgs(json)));
  }

  TempDir dir_;
  LocalEnvironment env_;
  GlobTool tool_;
};

TEST_F(GlobTest, OrderAndRelativePaths) {
  // The args hold only the members of the JSON object; the loop below adds the braces.
  struct Case {
    std::string args;
    std::string want;
  };
  // Names are relative to the folder searched, not to the environment's. "**" also matches no
  // folder at all, so it lists the start folder itself as ".".
  const std::vector<Case> cases = {
      {R"("pattern": "**/*.go")", "sub/deep/c.go\nz.go\nsub/b.go\na.go\n"},
      {R"("pattern": "**/*.go", "sort": "mtime")", "sub/deep/c.go\nz.go\nsub/b.go\na.go\n"},
      {R"("pattern": "**/*.go", "sort": "name")", "a.go\nsub/b.go\nsub/deep/c.go\nz.go\n"},
      // Any other order is the walk's: a folder's own matches before those below it.
      {R"("pattern": "**/*.go", "sort": "size")", "a.go\nz.go\nsub/b.go\nsub/deep/c.go\n"},
      {R"("pattern": "*.go", "path": "sub", "sort": "name")", "b.go\n"},
      {R"("pattern": "**", "path": "sub", "sort": "name")",
       ".\nb.go\ndeep\ndeep/c.go\nnotes.txt\n"},
      {R"("pattern": "web/*.{ts,tsx}", "sort": "name")", "web/app.ts\nweb/view.tsx\n"},
      {R"("pattern": "{web/*.{css,ts},sub/deep/*}", "sort": "x")",
       "web/style.css\nweb/app.ts\nsub/deep/c.go\n"},
      {R"("pattern": "s?b/[a-c].go", "sort": "name")", "sub/b.go\n"},
      {R"("pattern": "*.rs")", "No matches found"},
  };
  for (const auto& c : cases) EXPECT_EQ(Glob("{" + c.args + "}"), c.want) << c.args;
}

TEST_F(GlobTest, Errors) {
  EXPECT_EQ(ErrorText(tool_.Run(base::Context::Background(), env_, MakeArgs("{}"))),
            "pattern is required");
  // An open class, an open brace group and a class that ends inside a range share one error text.
  for (const char* bad : {"[", "*.{go", "a/[z-"}) {
    auto result = tool_.Run(base::Context::Background(), env_,
                            MakeArgs(fmt::format(R"({{"pattern": "{}"}})", bad)));
    EXPECT_EQ(ErrorText(result), "glob: syntax error in pattern") << bad;
  }
}

TEST_F(GlobTest, AllowedPathsBoundTheSearch) {
  // With no path given, the search starts in env_.Dir, which lies above the allowed folder and is
  // refused by name.
  env_.AllowedPaths = {dir_ / "sub"};
  EXPECT_EQ(
      ErrorText(tool_.Run(base::Context::Background(), env_, MakeArgs(R"({"pattern": "*.go"})"))),
      "path not allowed: " + dir_.Path());
  // Climbing out of the allowed folder finds nothing from outside it.
  EXPECT_EQ(Glob(R"({"pattern": "../*.go", "path": "sub", "sort": "name"})"), "No matches found");
  // This pattern climbs out but comes back into the allowed folder, and the result is named
  // "b.go", without the detour.
  EXPECT_EQ(Glob(R"({"pattern": "../sub/*.go", "path": "sub"})"), "b.go\n");
}

TEST_F(GlobTest, LinksAreListedNotFollowedByDoubleStar) {
  // The link points back at the tree's root, so a "**" that followed it would list the Go files
  // again below sub/loop.
  fs::create_directory_symlink(dir_.Path(), dir_ / "sub/loop");
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling.go");
  // The dangling link has no status to sort by: it comes after the others.
  EXPECT_EQ(Glob(R"({"pattern": "**/*.go"})"),
            "sub/deep/c.go\nz.go\nsub/b.go\na.go\ndangling.go\n");
  // A link named in the pattern itself is entered.
  EXPECT_EQ(Glob(R"({"pattern": "sub/loop/*.go", "sort": "name"})"),
            "sub/loop/a.go\nsub/loop/dangling.go\nsub/loop/z.go\n");
}

TEST(BraceTest, Expansion) {
  // Groups multiply out from left to right, inner ones in place: "c{d,e}" gives "cd" and "ce"
  // between "a" and "f".
  EXPECT_EQ(ExpandBraces("a{b,c{d,e}}f").value(),
            (std::vector<std::string>{"abf", "acdf", "acef"}));
  // A brace after a backslash or inside a class is literal, so the pattern comes back whole,
  // escapes included.
  EXPECT_EQ(ExpandBraces("x\\{a,b}[{]").value(), (std::vector<std::string>{"x\\{a,b}[{]"}));
  EXPECT_EQ(ExpandBraces("{,a}").value(), (std::vector<std::string>{"", "a"}));
  EXPECT_FALSE(ExpandBraces("{a,b"));
}

TEST(ThinkTest, EchoesTheThought) {
  ThinkTool think;
  LocalEnvironment env;
  EXPECT_EQ(TextOfResult(think.Run(base::Context::Background(), env,
                                   MakeArgs(R"({"thought": "step 1\nstep 2"})"))),
            "step 1\nstep 2");
  // A thought that is not a string gives empty text, not an error.
  EXPECT_EQ(
      TextOfResult(think.Run(base::Context::Background(), env, MakeArgs(R"({"thought": 3})"))), "");
}

}  // namespace
}  // namespace lumect::tools
