/*
 * Holds the path functions to exact results, mostly through tables of inputs and wanted texts
 * whose failure messages name the row. Most cases depend on the text alone. Abs also depends on
 * the working folder and ExpandHome on HOME, so the first is checked by properties of its result
 * and the second runs in a fixture that restores the variable.
 */
#include "base/path.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace lumect::base {
namespace {

// Besides plain clean-up, the rows cover ".." running out of elements: it stays in front of a
// relative path ("abc/def/../../.." gives "..") but vanishes at the root. Names that merely
// contain dots, such as "..." and "..a", are ordinary elements.
TEST(Path, Clean) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"abc", "abc"},
      {"a/b/c", "a/b/c"},
      {".", "."},
      {"..", ".."},
      {"../../abc", "../../abc"},
      {"/", "/"},
      {"", "."},
      {"abc/", "abc"},
      {"./", "."},
      {"../../", "../.."},
      {"/abc/", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc", "/abc"},
      {"//abc//", "/abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/../abc", "/abc"},
      {"abc/./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {".../..a/...", ".../..a/..."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Clean(c.in), c.out) << c.in;
  }
}

TEST(Path, Join) {
  EXPECT_EQ(Join("a", "b", "c"), "a/b/c");
  EXPECT_EQ(Join("a", "", "c"), "a/c");
  EXPECT_EQ(Join("", "b"), "b");
  EXPECT_EQ(Join("", ""), "");
  // With no arguments Join still builds an array of one empty view, since an array can't have size
  // zero, but passes a count of 0.
  EXPECT_EQ(Join(), "");
  EXPECT_EQ(Join("/", "a"), "/a");
  EXPECT_EQ(Join("a/", "/b/"), "a/b");
  // Cleaning happens after joining, so ".." can climb out of the first part; Join doesn't keep the
  // result below it. IsWithin answers that question.
  EXPECT_EQ(Join("/root", "../etc"), "/etc");
  std::string dir = "/x";
  EXPECT_EQ(Join(dir, std::string_view("y"), "z"), "/x/y/z");
  EXPECT_EQ(JoinPaths(std::vector<std::string>{"", "a", "b/"}), "a/b");
}

// The "ab/cd" rows make sure that elements are compared whole and not by shared letters. The rows
// starting from ".." fail because the folder it would have to come back down into has no known
// name, while "../../a/b" works since the target shares those leading elements.
TEST(Path, Rel) {
  struct Case {
    const char* base;
    const char* target;
    const char* want;  // nullptr: an error
  } cases[] = {
      {"a/b", "a/b", "."},
      {"a/b/.", "a/b", "."},
      {"./a/b", "a/b", "."},
      {"ab/cd", "ab/cde", "../cde"},
      {"ab/cd", "ab/c", "../c"},
      {"a/b", "a/b/c/d", "c/d"},
      {"a/b", "a/b/../c", "../c"},
      {"a/b/../c", "a/b", "../b"},
      {"a/b/c", "a/c/d", "../../c/d"},
      {"a/b", "c/d", "../../c/d"},
      {"a/b/c/d/", "a/b", "../.."},
      {"../../a/b", "../../a/b/c/d", "c/d"},
      {"/a/b", "/a/b/c/d", "c/d"},
      {"/a/b/c", "/a/c/d", "../../c/d"},
      {"/a/b", "/c/d", "../../c/d"},
      {"/", "/a", "a"},
      {"/a", "/", ".."},
      {"/../../a/b", "/../../a/b/c/d", "c/d"},
      {".", "a/b", "a/b"},
      {".", "..", ".."},
      {"..", ".", nullptr},
      {"..", "a", nullptr},
      {"../..", "..", nullptr},
      {"a", "/a", nullptr},
      {"/a", "a", nullptr},
  };
  for (const auto& c : cases) {
    auto r = Rel(c.base, c.target);
    if (c.want == nullptr) {
      // Fatal checks in both branches, as reading the value or the error of the wrong kind of
      // result must not happen.
      ASSERT_FALSE(r) << c.base << " " << c.target;
    } else {
      ASSERT_TRUE(r) << c.base << " " << c.target << ": " << r.error().Text();
      EXPECT_EQ(*r, c.want) << c.base << " " << c.target;
    }
  }
  // The target is named first and keeps its "./", showing that the message uses the uncleaned
  // arguments.
  EXPECT_EQ(Rel("/a", "./b/c").error().Text(), "Rel: can't make ./b/c relative to /a");
}

TEST(Path, BaseDirSplitExt) {
  // For "a/b/" the functions part ways: Base skips the trailing slash and gives "b", Dir cuts at
  // that slash and gives "a/b", so joining the two doesn't rebuild the path. Only Split promises
  // that, and it is checked separately below.
  struct Case {
    const char* path;
    const char* base;
    const char* dir;
    const char* ext;
  } cases[] = {
      {"", ".", ".", ""},
      {"/", "/", "/", ""},
      {"///", "/", "/", ""},
      {"a", "a", ".", ""},
      {"a/b", "b", "a", ""},
      {"a/b/", "b", "a/b", ""},
      {"/a", "a", "/", ""},
      {"/a/b.tar.gz", "b.tar.gz", "/a", ".gz"},
      {"a.d/b", "b", "a.d", ""},
      {".bashrc", ".bashrc", ".", ".bashrc"},
      {"a//b//c.txt", "c.txt", "a/b", ".txt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base(c.path), c.base) << c.path;
    EXPECT_EQ(Dir(c.path), c.dir) << c.path;
    EXPECT_EQ(Ext(c.path), c.ext) << c.path;
    auto [dir, file] = Split(c.path);
    // Split doesn't clean, so the two halves must add up to the input byte for byte, doubled
    // slashes included.
    EXPECT_EQ(dir + file, c.path);
    EXPECT_EQ(file.find('/'), std::string::npos);
  }
  EXPECT_TRUE(IsAbs("/a"));
  EXPECT_FALSE(IsAbs("a/b"));
  EXPECT_FALSE(IsAbs(""));
}

TEST(Path, AbsUsesTheWorkingFolder) {
  // The working folder differs from run to run, so only what holds in each is checked: the result
  // is absolute and "x/.." has gone, leaving "y" as the last element.
  auto abs = Abs("x/../y");
  ASSERT_TRUE(abs);
  EXPECT_TRUE(IsAbs(*abs));
  EXPECT_EQ(Base(*abs), "y");
  EXPECT_EQ(*Abs("/a/./b/"), "/a/b");
}

// HOME belongs to the whole process, so each test using this fixture may set or unset it freely
// and the old state comes back afterwards.
class PathHome : public testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string, because the pointer from getenv may no longer be valid after setenv.
    if (const char* h = std::getenv("HOME")) old_ = h;
  }
  void TearDown() override {
    // An unset HOME is kept apart from an empty one, so that it is unset again and not left as "".
    if (old_) {
      setenv("HOME", old_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }
  std::optional<std::string> old_;
};

TEST_F(PathHome, ExpandHome) {
  setenv("HOME", "/tmp/fakehome", 1);
  EXPECT_EQ(ExpandHome("~"), "/tmp/fakehome");
  // Nothing is left after "~/", and the cleaning in Join removes the trailing slash.
  EXPECT_EQ(ExpandHome("~/"), "/tmp/fakehome");
  EXPECT_EQ(ExpandHome("~/a/b"), "/tmp/fakehome/a/b");
  EXPECT_EQ(ExpandHome("~user/a"), "~user/a");
  EXPECT_EQ(ExpandHome("a/~/b"), "a/~/b");
  EXPECT_EQ(ExpandHome("/abs"), "/abs");
  EXPECT_EQ(ExpandHome(""), "");
  unsetenv("HOME");
  EXPECT_EQ(ExpandHome("~/a"), "~/a");
}

// Both sides are cleaned before comparing: "/a/b/../c" is really "/a/c" and falls outside "/a/b",
// while "/a/b/c/../../b/d" leaves and comes back as "/a/b/d". "/a/bc" shares the letters of "/a/b"
// but not the element.
TEST(Path, IsWithin) {
  struct Case {
    const char* root;
    const char* path;
    bool within;
  } cases[] = {
      {"/a/b", "/a/b", true},       {"/a/b", "/a/b/", true},
      {"/a/b", "/a/b/c/d", true},   {"/a/b/", "/a/b/c", true},
      {"/a/b", "/a/bc", false},     {"/a/b", "/a", false},
      {"/a/b", "/a/b/../c", false}, {"/a/b", "/a/b/c/../../b/d", true},
      {"/", "/anything", true},     {"/a", "a", false},
      {"a", "/a", false},           {".", "x/y", true},
      {".", "../x", false},         {"src", "src/x", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsWithin(c.root, c.path), c.within) << c.root << " " << c.path;
  }
}

}  // namespace
}  // namespace lumect::base
