/*
 * Checks the path rules, link resolving, working folder and command history, mostly by calling a
 * LocalEnvironment directly. Made-up paths such as "/srv/a" exercise the rules on text, while the
 * link tests build real folders and symbolic links in a temporary folder, because the code asks
 * the file system. HOME is replaced where a result depends on "~" and put back afterwards. One
 * test runs a writer thread against a reader, and a tiny second Environment covers the case
 * without a separate write rule.
 */
#include "tools/environment.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.h"

namespace lumect::tools {
namespace {

namespace fs = std::filesystem;

// The variable belongs to the whole process, so the destructor puts it back even when a failed
// ASSERT leaves the test early.
class HomeGuard {
 public:
  explicit HomeGuard(const std::string& home) {
    if (const char* h = std::getenv("HOME")) old_ = h;
    ::setenv("HOME", home.c_str(), 1);
  }
  ~HomeGuard() {
    if (old_) {
      ::setenv("HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

 private:
  // Without a value HOME was not set at all, which differs from being set to an empty string; the
  // destructor then removes the variable.
  std::optional<std::string> old_;
};

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "envtest-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters in tmpl and returns a pointer into that
    // buffer, so path_ takes a copy before tmpl goes away.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& Path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

struct PathCase {
  std::string path;
  bool allowed;
};

void ExpectAllowed(const LocalEnvironment& env, const std::vector<PathCase>& cases) {
  for (const auto& c : cases) {
    // The path goes into the message because every case fails on this same line.
    EXPECT_EQ(env.IsPathAllowed(c.path), c.allowed) << "path " << c.path;
  }
}

TEST(EnvironmentTest, AllowedPathsWithoutSandbox) {
  HomeGuard home("/Users/a");
  {
    LocalEnvironment env;
    // An empty path stands for the working folder, so it is refused below just as "/Users/a/work"
    // is. "../code/z" becomes "/Users/a/code/z", which the expanded entry covers.
    env.Dir = "/Users/a/work";
    env.AllowedPaths = {"~/code"};
    ExpectAllowed(env, {
                           {"/Users/a/code", true},
                           {"/Users/a/code/x/y", true},
                           {"/Users/a/codex", false},  // a common prefix is not enough
                           {"/Users/a/work", false},   // the working folder is not implied
                           {"", false},
                           {"../code/z", true},  // relative to the working folder
                           {"/Users/a/code/../secret", false},
                       });
  }
  {
    LocalEnvironment env;
    env.Dir = "/p/q";
    env.AllowedPaths = {"/srv/*", "../x", "~", "~bob/y", "/bad/["};
    ExpectAllowed(env, {
                           {"/srv/a", true},
                           {"/srv/a/b", false},  // "*" stays within one element
                           {"../x/f", true},     // the relative entry is /p/x
                           {"/p/x", true},
                           {"/p/q", false},
                           {"", false},
                           {"/Users/a/anything", true},  // "~" alone is the home folder
                           {"/p/q/~bob/y/z", true},      // "~bob" is not expanded
                           {"/bad/[", true},             // equal to the entry
                           {"/bad/x", false},            // a malformed pattern matches nothing
                       });
  }
  {
    // With neither a sandbox nor entries the answer comes before the path is made absolute, so
    // even the empty path passes.
    LocalEnvironment env;
    env.Dir = "/p/q";
    ExpectAllowed(env, {{"/anything", true}, {"", true}});
  }
}

TEST(EnvironmentTest, SandboxRoots) {
  auto sb = std::make_shared<sandbox::Sandbox>();
  // The folder need not exist: a missing entry resolves to its own name, which leaves the
  // comparison of text to decide.
  sb->Root = "/s";
  // The trailing slash has to be cleaned off before comparing. Left in place, "/ro/" would cover
  // neither "/ro" nor "/ro/f", since the character after the root must be a slash.
  sb->ReadOnlyPaths = {"/ro/"};
  LocalEnvironment env;
  env.Dir = "/s";
  env.AllowedPaths = {"/elsewhere"};  // ignored with a sandbox
  env.Sandbox = sb;
  struct Case {
    std::string path;
    bool allowed;
    bool writable;
  };
  std::vector<Case> cases = {
      {"/s", true, true},
      {"/s/a", true, true},
      {"a/b", true, true},
      {"/tmp/x", true, true},
      {"/private/tmp/x", true, true},
      {"/sx", false, false},
      {"/ro/f", true, false},
      {"/ro", true, false},
      {"/elsewhere", false, false},
      {"/etc/passwd", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(env.IsPathAllowed(c.path), c.allowed) << c.path;
    EXPECT_EQ(env.IsPathWritable(c.path), c.writable) << c.path;
    // The free function receives the same object as a plain Environment and finds its write rule
    // by dynamic_cast, so both calls must agree.
    EXPECT_EQ(IsPathWritable(env, c.path), c.writable) << c.path;
  }
}

TEST(EnvironmentTest, SymbolicLinkComponentInSandbox) {
  TempDir tmp;
  std::string root = tmp / "s";
  ASSERT_TRUE(base::MkdirAll(root + "/real"));
  ASSERT_TRUE(base::MkdirAll(tmp / "outside"));
  // When the temporary folder lies under "/tmp", the link's target is itself in an allowed place,
  // and the refusals below then come from HasSymlinkComponent rather than from IsPathAllowed.
  ASSERT_EQ(::symlink((tmp / "outside").c_str(), (root + "/link").c_str()), 0);
  auto sb = std::make_shared<sandbox::Sandbox>();
  sb->Root = root;
  LocalEnvironment env;
  env.Dir = root;
  env.Sandbox = sb;
  EXPECT_FALSE(env.IsPathWritable(root + "/link/f"));
  EXPECT_FALSE(env.IsPathWritable(root + "/link"));
  EXPECT_TRUE(env.IsPathWritable(root + "/new/f"));  // nothing there yet
  EXPECT_TRUE(env.IsPathWritable(root + "/real/f"));
  EXPECT_TRUE(env.IsPathWritable("real/f"));

  EXPECT_TRUE(HasSymlinkComponent("/nowhere/x", {root}));  // outside every root
  // Relative to itself the root is ".", an element the walk skips, so nothing is examined.
  EXPECT_FALSE(HasSymlinkComponent(root, {root}));
  EXPECT_TRUE(HasSymlinkComponent(root + "/link/f", {"/unrelated", root}));
}

TEST(EnvironmentTest, LinkInsideAllowedFolderCannotLeadOutside) {
  TempDir tmp;
  std::string allowed = tmp / "allowed";
  std::string outside = tmp / "outside";
  ASSERT_TRUE(base::MkdirAll(allowed + "/ok"));
  ASSERT_TRUE(base::MkdirAll(outside));
  ASSERT_TRUE(base::WriteFile(outside + "/secret", "s"));
  ASSERT_EQ(::symlink(outside.c_str(), (allowed + "/out").c_str()), 0);
  // The target does not exist, so resolving stops there and returns the path in the outside
  // folder, which the entry does not cover.
  ASSERT_EQ(::symlink((outside + "/new").c_str(), (allowed + "/dangling").c_str()), 0);
  ASSERT_EQ(::symlink("ok", (allowed + "/inner").c_str()), 0);
  ASSERT_EQ(::symlink(allowed.c_str(), (tmp / "alias").c_str()), 0);
  // The link names itself, so resolving gives up after 40 links and the path is refused.
  ASSERT_EQ(::symlink((allowed + "/loop").c_str(), (allowed + "/loop").c_str()), 0);

  LocalEnvironment env;
  env.Dir = allowed;
  env.AllowedPaths = {allowed};
  ExpectAllowed(env, {
                         {allowed + "/ok/file", true},
                         {allowed + "/inner/file", true},  // a link that stays inside
                         {allowed + "/out/secret", false},
                         {allowed + "/out", false},
                         {"out/secret", false},
                         {allowed + "/dangling", false},  // would create a file outside
                         {allowed + "/loop", false},
                         {allowed + "/missing/deeper", true},
                     });

  // An allowed entry reached through a link covers the folder it names.
  LocalEnvironment viaAlias;
  viaAlias.Dir = tmp.Path();
  // "alias/ok/file" resolves to a path in the allowed folder, which this entry does not cover as
  // written. It passes because ResolveEntry turns the alias into that same folder.
  viaAlias.AllowedPaths = {tmp / "alias"};
  ExpectAllowed(viaAlias, {
                              {tmp / "alias/ok/file", true},
                              {tmp / "alias/out/secret", false},
                              {allowed + "/ok/file", false},  // not covered as written
                          });

  // A glob entry: the fixed part before the pattern is resolved too.
  LocalEnvironment glob;
  glob.Dir = tmp.Path();
  // Only "alias" is resolved and the "*" is kept, so the entry also covers the direct children of
  // the allowed folder. "alias/out" leads to the outside folder and matches neither form.
  glob.AllowedPaths = {tmp / "alias/*"};
  ExpectAllowed(glob, {
                          {tmp / "alias/ok", true},
                          {tmp / "alias/out", false},
                      });
}

TEST(EnvironmentTest, ResolveExistingPart) {
  TempDir tmp;
  ASSERT_TRUE(base::MkdirAll(tmp / "a/b"));
  ASSERT_EQ(::symlink("a/b", (tmp / "l").c_str()), 0);
  // The temporary folder may itself lie behind a link, as it commonly does on macOS, so the
  // expected values start from its canonical path.
  std::string real = fs::canonical(tmp.Path()).string();
  // "l" is replaced by "a/b"; "c" is missing there, so "c/d" is appended as it stands.
  EXPECT_EQ(ResolveExistingPart(tmp / "l/c/d"), real + "/a/b/c/d");
  EXPECT_EQ(ResolveExistingPart(tmp / "a/b"), real + "/a/b");
  EXPECT_EQ(ResolveExistingPart("relative"), std::nullopt);
}

TEST(EnvironmentTest, ExpandTilde) {
  HomeGuard home("/home/u");
  EXPECT_EQ(ExpandTilde("~"), "/home/u");
  EXPECT_EQ(ExpandTilde("~/x/y"), "/home/u/x/y");
  EXPECT_EQ(ExpandTilde("~bob/x"), "~bob/x");
  EXPECT_EQ(ExpandTilde("a/~"), "a/~");
}

// A cd moves where tools work but not the folder the owner set; a clone keeps both, and readers
// on other threads see one whole folder or the other.
TEST(EnvironmentTest, WorkingFolderFollowsTheShellAndKeepsTheOwnersFolder) {
  LocalEnvironment env;
  env.SetWorkingDir("/w");
  // No ShellFence is set, so any folder is followed, including the made-up names the writer thread
  // uses further down.
  env.FollowShellDir("/w/sub");
  EXPECT_EQ(env.WorkingDir(), "/w/sub");
  EXPECT_EQ(env.Dir.Home(), "/w");
  auto clone = env.Clone();
  EXPECT_EQ(clone->WorkingDir(), "/w/sub");
  EXPECT_EQ(clone->Dir.Home(), "/w");
  // Assigning a string moves both folders at once. The clone has a WorkingFolder of its own and
  // stays where it was.
  env.Dir = "/v";
  EXPECT_EQ(env.Dir.Home(), "/v");
  EXPECT_EQ(clone->Dir, "/w/sub");

  // In the common standard libraries 64 characters do not fit inside the string object, so each
  // change touches heap memory and a read without the lock could meet mixed or freed text.
  const std::string a(64, 'a'), b(64, 'b');
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) env.FollowShellDir(i % 2 ? a : b);
  });
  for (int i = 0; i < 2000; ++i) {
    std::string seen = env.WorkingDir();
    // "/v" is accepted too, since the reader may run before the writer's first change.
    EXPECT_TRUE(seen == a || seen == b || seen == "/v") << seen;
  }
  // The flag must be set before the join, or the writer would loop forever.
  stop = true;
  writer.join();
}

TEST(EnvironmentTest, ReadSetHistoryAndClone) {
  LocalEnvironment env;
  env.Dir = "/w";
  env.AllowedPaths = {"/w"};
  env.ShellSandbox = true;
  env.SaveTokens = true;
  // Its fields keep their defaults, because this test checks no path and later compares just the
  // pointer.
  env.Sandbox = std::make_shared<sandbox::Sandbox>();
  EXPECT_FALSE(env.HasReadFile("/w/a"));
  env.MarkFileRead("/w/a");
  EXPECT_TRUE(env.HasReadFile("/w/a"));

  EXPECT_EQ(env.RecordCommand("ls"), 1);
  EXPECT_EQ(env.RecordCommand("ls"), 2);  // re-runs get numbers too
  EXPECT_EQ(env.LookupCommand(1), "ls");
  EXPECT_EQ(env.LookupCommand(3), std::nullopt);

  auto clone = env.Clone();
  EXPECT_EQ(clone->Dir, "/w");
  EXPECT_EQ(clone->AllowedPaths, env.AllowedPaths);
  EXPECT_TRUE(clone->ShellSandbox);
  EXPECT_TRUE(clone->SaveTokens);
  EXPECT_FALSE(clone->CompressCommands);
  EXPECT_EQ(clone->Sandbox, env.Sandbox);  // shared, not copied
  EXPECT_TRUE(clone->HasReadFile("/w/a"));

  // Both go on from the same number, independently.
  EXPECT_EQ(env.RecordCommand("parent"), 3);
  // Each side has its own counter, copied at 2, so the number 3 is given out twice and names a
  // different command in each history.
  EXPECT_EQ(clone->RecordCommand("child"), 3);
  EXPECT_EQ(env.LookupCommand(3), "parent");
  EXPECT_EQ(clone->LookupCommand(3), "child");
  clone->MarkFileRead("/w/b");
  clone->SetWorkingDir("/elsewhere");
  clone->AllowedPaths.push_back("/more");
  EXPECT_FALSE(env.HasReadFile("/w/b"));
  EXPECT_EQ(env.WorkingDir(), "/w");
  EXPECT_EQ(env.AllowedPaths.size(), 1u);
}

// It does not derive from PathWritableEnvironment, so the dynamic_cast in IsPathWritable gives
// null and the answer comes from IsPathAllowed.
class MinimalEnv : public Environment {
 public:
  bool IsPathAllowed(std::string_view path) const override { return path == "/ok"; }
  std::string WorkingDir() const override { return "/"; }
};

TEST(EnvironmentTest, WritableFallsBackToAllowed) {
  MinimalEnv env;
  EXPECT_TRUE(IsPathWritable(env, "/ok"));
  EXPECT_FALSE(IsPathWritable(env, "/no"));
}

}  // namespace
}  // namespace lumect::tools
