/*
 * Exercises path normalising, the building of the root list and the containment check against real
 * folders and links on disk. Each test gets a fresh temporary tree from the fixture, which removes
 * it afterwards. Expected paths are built from the tree's root, so the tests do not depend on
 * where the temporary folder lies.
 */
#include "remote/workspace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "tests/support/scoped_env.h"

namespace lumect::remote {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class WorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X's in place, so the template has to be a writable string.
    std::string tmpl = (fs::temp_directory_path() / "lumect-ws-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // canonical removes any links in the temporary folder's own path, so the only links below
    // root_ are those a test creates.
    root_ = fs::canonical(tmpl).string();
    for (const char* d : {"/a", "/a/sub", "/ab", "/b", "/home"}) fs::create_directories(root_ + d);
  }
  void TearDown() override {
    // The error_code overload reports a failed removal through ec instead of throwing out of the
    // teardown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string root_;
};

TEST_F(WorkspaceTest, TildeAndNormalising) {
  testsupport::ScopedEnv home("HOME", root_ + "/home");
  EXPECT_EQ(expandTildePath("~"), root_ + "/home");
  EXPECT_EQ(expandTildePath("~/x/y"), root_ + "/home/x/y");
  // Only a bare "~" or a leading "~/" is expanded, so a "~name" form comes back unchanged.
  EXPECT_EQ(expandTildePath("~other/x"), "~other/x");
  EXPECT_EQ(*normalizeWorkspacePath(""), "");
  // "z" is pushed and then popped by "..", and the doubled and trailing slashes yield empty parts
  // that are dropped.
  EXPECT_EQ(*normalizeWorkspacePath("/x//y/./z/../w/"), "/x/y/w");
  EXPECT_EQ(*normalizeWorkspacePath("~/p/.."), root_ + "/home");
  EXPECT_EQ(*normalizeWorkspacePath("rel"), fs::current_path().string() + "/rel");
}

TEST_F(WorkspaceTest, PolicyFromSettings) {
  config::Config cfg;
  auto fallbackOnly = workspacePolicy(root_ + "/a", cfg);
  ASSERT_TRUE(fallbackOnly);
  EXPECT_EQ(fallbackOnly->DefaultRoot, root_ + "/a");
  EXPECT_EQ(fallbackOnly->Roots, std::vector<std::string>{root_ + "/a"});

  cfg.Session.DefaultWorkspaceRoot = root_ + "/b/";
  // The empty entry is skipped, "/b" repeats the default root, and "/a/." cleans to "/a", which is
  // already listed; two roots remain, the default first.
  cfg.Session.WorkspaceRoots = {"", root_ + "/a", root_ + "/b", root_ + "/a/."};
  auto pol = workspacePolicy(root_ + "/ignored", cfg);
  ASSERT_TRUE(pol);
  EXPECT_EQ(pol->DefaultRoot, root_ + "/b");
  EXPECT_EQ(pol->Roots, (std::vector<std::string>{root_ + "/b", root_ + "/a"}));
}

TEST_F(WorkspaceTest, WithinRootsAfterLinks) {
  std::vector<std::string> roots = {root_ + "/a"};
  fs::create_directory_symlink(root_ + "/b", root_ + "/a/out");
  // The two links cross the root's border in opposite directions, so a check on the text alone
  // would get both wrong.
  fs::create_directory_symlink(root_ + "/a/sub", root_ + "/b/in");
  struct Case {
    std::string path;
    bool within;
  };
  const Case cases[] = {
      {root_ + "/a", true},
      {root_ + "/a/sub", true},
      {root_ + "/a/sub/not-yet/made", true},
      {root_ + "/ab", false},  // a sibling whose name begins with the root's
      {root_ + "/a/../b", false},
      {root_ + "/a/out", false},  // a link inside the root that leads out of it
      {root_ + "/a/out/new", false},
      {root_ + "/b/in", true},  // a link outside that leads in
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isWithinWorkspaceRoot(c.path, roots), c.within) << c.path;
}

TEST_F(WorkspaceTest, ResolveRefusesWhatIsNotAnAllowedFolder) {
  std::vector<std::string> roots = {root_ + "/a"};
  EXPECT_EQ(*resolveWorkspaceDir("", root_ + "/a", roots), root_ + "/a");
  EXPECT_EQ(*resolveWorkspaceDir(root_ + "/a/sub", root_ + "/a", roots), root_ + "/a/sub");
  auto outside = resolveWorkspaceDir(root_ + "/b", root_ + "/a", roots);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().Text(), "workspace \"" + root_ + "/b\" is outside allowed roots");
  auto missing = resolveWorkspaceDir(root_ + "/a/none", root_ + "/a", roots);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Text(), HasSubstr("does not exist"));
  { std::ofstream(root_ + "/a/file") << "x"; }
  // The file lies inside the root and exists, so only the final directory test can refuse it.
  EXPECT_FALSE(resolveWorkspaceDir(root_ + "/a/file", root_ + "/a", roots));
  // With both the request and the default empty, the refusal comes before the roots are looked at.
  EXPECT_EQ(resolveWorkspaceDir("", "", roots).error().Text(), "workspace directory is empty");
  // Without roots nothing is allowed.
  EXPECT_FALSE(resolveWorkspaceDir(root_ + "/a", root_ + "/a", {}));
}

}  // namespace
}  // namespace lumect::remote
