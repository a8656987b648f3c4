/*
 * Exercises writing and editing from the tools down to the functions that touch the disk, first in
 * a plain environment and then in a sandboxed one. The tests follow three rules: an existing file
 * must have been read before it is overwritten, a sandboxed write stays inside the writable roots
 * without following links, and a failed write leaves the old content whole. Read, glob and grep
 * tools join in where links lead out of the sandbox. After refusals the tests mostly look at the
 * disk too, because an error text alone would not prove that nothing changed.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <set>

#include <gtest/gtest.h>

#include "tools/environment.h"
#include "tools/file_access.h"
#include "tools/file_test_support.h"
#include "tools/glob_tool.h"
#include "tools/grep_tool.h"
#include "tools/read_file.h"
#include "tools/write_file.h"

namespace lumect::tools {
namespace {

namespace fs = std::filesystem;
using testing::ErrorText;
using testing::MakeArgs;
using testing::ReadText;
using testing::TempDir;
using testing::TextOfResult;
using testing::WriteText;

// Returns the permission bits together with set-user-ID, set-group-ID and sticky. Links are
// followed, so a link reports its target's mode. If stat fails, the test is marked as failed and
// the result is 0.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Files in the folder other than the ones named.
std::vector<std::string> Leftovers(const std::string& dir, const std::set<std::string>& known) {
  // Full paths are returned so that a failed comparison names the stray files. Subfolders are
  // listed as entries but not searched.
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (!known.contains(e.path().filename().string())) out.push_back(e.path().string());
  }
  return out;
}

// The three tools share one environment because the record of files read lives there: a read
// through one tool is what permits a later overwrite through another.
class WriteEditTest : public ::testing::Test {
 protected:
  WriteEditTest() { env_.Dir = dir_.Path(); }

  // Takes the base type, so one helper serves all three tools with the same environment.
  base::Result<ResultPtr> Call(Tool& tool, std::string_view json) {
    return tool.Run(base::Context::Background(), env_, MakeArgs(json));
  }

  TempDir dir_;
  LocalEnvironment env_;
  ReadTool read_;
  WriteTool write_;
  EditTool edit_;
};

TEST_F(WriteEditTest, OverwriteNeedsARead) {
  const std::string path = dir_ / "new/deeper/f.txt";
  // "héllo" has five characters but six bytes, as "é" takes two in UTF-8; the message counts
  // bytes. Both missing folders are created on the way.
  EXPECT_EQ(TextOfResult(Call(write_, R"({"path": "new/deeper/f.txt", "content": "héllo"})")),
            "Wrote 6 bytes to " + path);
  EXPECT_EQ(ReadText(path), "héllo");
  // Only the owner's bits are compared, since the process's umask may remove those of group and
  // others.
  EXPECT_EQ(ModeOf(dir_ / "new/deeper") & 0700, 0700);
  // Writing a file does not count as reading it, which is why the second write below is refused
  // even though the same session created the file.
  EXPECT_FALSE(env_.HasReadFile(path));

  auto again = Call(write_, R"({"path": "new/deeper/f.txt", "content": "x"})");
  EXPECT_EQ(ErrorText(again),
            "file already exists but hasn't been read in this session — read it first to confirm "
            "you want to overwrite, or use edit_file for targeted changes");
  EXPECT_EQ(ReadText(path), "héllo");

  ASSERT_TRUE(Call(read_, R"({"path": "new/deeper/f.txt"})"));
  // Empty content is a valid value that empties the file; it is not treated as a missing argument.
  EXPECT_TRUE(Call(write_, R"({"path": "new/deeper/f.txt", "content": ""})"));
  EXPECT_EQ(ReadText(path), "");

  EXPECT_EQ(ErrorText(Call(write_, R"({"content": "x"})")), "path is required");
  EXPECT_EQ(write_.ApprovalMessage(MakeArgs(R"({"path": "a/b"})")), "Write to file: a/b");
  EXPECT_TRUE(write_.NeedsApproval({}));
  // A path of the wrong type is shown as empty text, so the approval message can still be built
  // from bad arguments.
  EXPECT_EQ(edit_.ApprovalMessage(MakeArgs(R"({"path": 3})")), "Edit file: ");
}

TEST_F(WriteEditTest, EditUniquenessAndReplaceAll) {
  const std::string path = dir_ / "e.txt";
  WriteText(path, "alpha\nbeta\nalpha\n");
  ::chmod(path.c_str(), 0640);

  // An ambiguous edit is refused with the number of matches. This and the two failures after it
  // must leave the file as it was, which is checked once for all three.
  EXPECT_EQ(
      ErrorText(Call(edit_, R"({"path": "e.txt", "old_string": "alpha", "new_string": "x"})")),
      fmt::format("editing {0}: old_string found 2 times in {0} — must be unique", path));
  EXPECT_EQ(ErrorText(Call(edit_, R"({"path": "e.txt", "old_string": "gamma", "new_string": ""})")),
            fmt::format("editing {0}: old_string not found in {0}", path));
  EXPECT_EQ(ErrorText(Call(edit_, R"({"path": "e.txt", "new_string": "x"})")),
            "path and old_string are required");
  EXPECT_EQ(ReadText(path), "alpha\nbeta\nalpha\n");

  auto all = Call(edit_, R"({"path": "e.txt", "old_string": "alpha", "new_string": "omega",
                             "replace_all": true})");
  EXPECT_EQ(TextOfResult(all),
            "Updated(e.txt)\n  Added 3 lines, removed 3 lines\n"
            "1 -alpha\n2 -beta\n3 -alpha\n1 +omega\n2 +beta\n3 +omega\n4  \n");
  EXPECT_EQ(ReadText(path), "omega\nbeta\nomega\n");
  // The edit keeps the file's own mode; 0640 was set beforehand because a default mode such as
  // 0644 would differ from it.
  EXPECT_EQ(ModeOf(path), 0640u);

  // A string flag is not a boolean: replace_all stays off.
  EXPECT_FALSE(Call(edit_, R"({"path": "e.txt", "old_string": "omega", "new_string": "o",
                              "replace_all": "true"})"));
  // An empty new_string deletes the match. With the line feed included in old_string, no blank
  // line stays behind.
  EXPECT_TRUE(Call(edit_, R"({"path": "e.txt", "old_string": "beta\n", "new_string": ""})"));
  EXPECT_EQ(ReadText(path), "omega\nomega\n");

  auto missing = Call(edit_, R"({"path": "gone.txt", "old_string": "a", "new_string": "b"})");
  EXPECT_EQ(ErrorText(missing),
            fmt::format("editing {0}: open {0}: no such file or directory", dir_ / "gone.txt"));
}

TEST(EditDiffTest, Golden) {
  struct Case {
    std::string name;
    std::string before;
    std::string after;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"one line changed in the middle", "1\n2\n3\n4\n5\n6\n7\n8\n9",
       "1\n2\n3\n4\nFIVE\n6\n7\n8\n9",
       "Updated(f.go)\n  Added 1 lines, removed 1 lines\n"
       "2  2\n3  3\n4  4\n5 -5\n5 +FIVE\n6  6\n7  7\n8  8\n"},
      {"insertion shows the next line again", "a\nb", "a\nnew\nb",
       "Updated(f.go)\n  Added 2 lines, removed 1 lines\n1  a\n2 -b\n2 +new\n3 +b\n"},
      {"no change", "a\nb\nc\nd", "a\nb\nc\nd",
       "Updated(f.go)\n  Added 0 lines, removed 0 lines\n2  b\n3  c\n4  d\n"},
      {"trailing context numbered in the new text", "a\nold\nb\nc", "a\nx\ny\nb\nc",
       "Updated(f.go)\n  Added 2 lines, removed 1 lines\n1  a\n2 -old\n2 +x\n3 +y\n4  b\n5  c\n"},
      {"removal at the end", "a\nb\nc", "a",
       "Updated(f.go)\n  Added 0 lines, removed 2 lines\n1  a\n2 -b\n3 -c\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(generateEditDiff(c.before, c.after, "/src/pkg/f.go"), c.want) << c.name;
  }
}

// Sets up a sandbox whose root is one temporary folder, with a second folder as the target for
// links. Sandboxes may write under the temporary folder, so a refusal to reach outside_ through a
// link is due to the link and not to the place.
class SandboxWriteTest : public ::testing::Test {
 protected:
  SandboxWriteTest() {
    auto sb = std::make_shared<sandbox::Sandbox>();
    sb->Root = root_.Path();
    env_.Sandbox = sb;
    // The working folder is the root itself, so relative paths in the tools' arguments resolve
    // inside the sandbox.
    env_.Dir = root_.Path();
  }

  TempDir root_;
  TempDir outside_;
  LocalEnvironment env_;
};

TEST_F(SandboxWriteTest, CreatesMissingFoldersInsideTheRoot) {
  const std::string path = root_ / "a/b/f.txt";
  ASSERT_TRUE(writeFileSafely(env_, path, "data", 0644));
  EXPECT_EQ(ReadText(path), "data");
  // The new folder must have at least mode 0755, which holds as long as the umask does not take
  // away more than write permission for group and others.
  EXPECT_EQ(ModeOf(root_ / "a") & 0755, 0755u);

  WriteTool write;
  // The same through the tool, whose own path check has to accept a path whose parent folders do
  // not exist yet.
  EXPECT_TRUE(write.Run(base::Context::Background(), env_,
                        MakeArgs(R"({"path": "c/d/g.txt", "content": "g"})")));
  EXPECT_EQ(ReadText(root_ / "c/d/g.txt"), "g");
}

TEST_F(SandboxWriteTest, SymbolicLinksAreRefused) {
  // Links that point back inside the root are refused too: the walk never follows one.
  fs::create_directory(root_ / "real");
  WriteText(root_ / "real/target.txt", "keep");
  fs::create_directory_symlink(root_ / "real", root_ / "linkdir");
  fs::create_symlink(root_ / "real/target.txt", root_ / "linkfile");
  fs::create_directory_symlink(outside_.Path(), root_ / "escape");

  // The three paths place the link differently: as a parent folder pointing inside the root, as
  // the file itself, and as a parent folder pointing outside.
  for (const std::string& path :
       {root_ / "linkdir/target.txt", root_ / "linkfile", root_ / "escape/planted.txt"}) {
    SCOPED_TRACE(path);
    // What a link planted after the tools' own checks meets.
    auto written = writeFileSafely(env_, path, "evil", 0644);
    ASSERT_FALSE(written);
    // Which text appears depends on how the open fails: refusing to follow a link is reported as
    // too many symbolic links, while demanding a folder and meeting a link can give "not a
    // directory".
    EXPECT_TRUE(written.error().Text().find("symbolic links") != std::string::npos ||
                written.error().Text().find("not a directory") != std::string::npos)
        << written.error().Text();
    // The change function receives the file's content, so its being called at all would mean that
    // the link had been followed and the target read.
    auto updated = updateFileSafely(env_, path, [](const std::string&) {
      ADD_FAILURE() << "change called";
      return base::Result<std::string>("evil");
    });
    EXPECT_FALSE(updated);
    // The tools refuse before they get there.
    WriteTool write;
    auto viaTool = write.Run(base::Context::Background(), env_,
                             MakeArgs(fmt::format(R"({{"path": "{}", "content": "x"}})", path)));
    EXPECT_EQ(ErrorText(viaTool), "path not writable: " + path);
  }
  // The target and the outside folder are checked after all attempts, since an error could also be
  // returned after data had already been written.
  EXPECT_EQ(ReadText(root_ / "real/target.txt"), "keep");
  EXPECT_TRUE(fs::is_empty(outside_.Path()));
  // Opening just for reading refuses the link as well, even though it points to a file inside the
  // root.
  EXPECT_FALSE(openSandboxFile(env_, root_ / "linkfile", O_RDONLY, 0, false));
}

// No file tool follows a link out of the sandbox: not to read, list, search, write or edit.
// Links that stay inside still lead where they point for reading.
TEST_F(SandboxWriteTest, NoFileToolFollowsALinkOut) {
  fs::create_directory(root_ / "real");
  WriteText(root_ / "real/target.txt", "keep");
  fs::create_symlink(root_ / "real/target.txt", root_ / "alias");
  fs::create_symlink("/etc/passwd", root_ / "passwd");
  fs::create_directory_symlink("/etc", root_ / "etc");
  ReadTool read;
  GlobTool glob;
  GrepTool grep;
  WriteTool write;
  EditTool edit;
  struct Case {
    // Points at the tool objects above, which outlive the list of cases.
    Tool* tool;
    std::string args;
    std::string want;
  };
  const std::string passwd = root_ / "passwd";
  // Links are tried both as the last part of a path and as a folder on the way, as in
  // "etc/passwd". Listing the root leaves out "passwd" and "etc", whose targets lie outside, but
  // keeps "alias", which points to a file inside.
  const std::vector<Case> cases = {
      {&read, R"({"path": "passwd"})", "error: path not allowed: " + passwd},
      {&read, R"({"path": "etc/passwd"})", "error: path not allowed: " + root_ / "etc/passwd"},
      {&glob, R"({"pattern": "*", "sort": "name"})", "alias\nreal\n"},
      {&glob, R"({"pattern": "*", "path": "etc"})", "error: path not allowed: " + root_ / "etc"},
      {&grep, R"({"pattern": "root", "path": "passwd"})", "error: path not allowed: " + passwd},
      {&grep, R"({"pattern": "root", "path": "etc"})", "error: path not allowed: " + root_ / "etc"},
      {&write, R"({"path": "passwd", "content": "x"})", "error: path not writable: " + passwd},
      {&edit, R"({"path": "passwd", "old_string": "root", "new_string": "x"})",
       "error: path not writable: " + passwd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool->Name() + " " + c.args);
    EXPECT_EQ(TextOfResult(c.tool->Run(base::Context::Background(), env_, MakeArgs(c.args))),
              c.want);
  }
  // The counterpart to the refusals: a link whose target is inside the root can still be read.
  auto inside = read.Run(base::Context::Background(), env_, MakeArgs(R"({"path": "alias"})"));
  EXPECT_NE(TextOfResult(inside).find("keep"), std::string::npos) << TextOfResult(inside);
}

TEST_F(SandboxWriteTest, RootsAndEscapes) {
  // The path is cleaned before it is matched with a root, so "x/../y" becomes "y" although no "x"
  // exists. The result splits it into the root and the part below it.
  auto inRoot = sandboxWritableRoot(env_, root_ / "x/../y");
  ASSERT_TRUE(inRoot);
  EXPECT_EQ(inRoot->root, root_.Path());
  EXPECT_EQ(inRoot->rel, "y");
  // Two steps up from a folder such as /tmp/filetools-ab lead to /etc/passwd, outside the root. A
  // relative path is refused as well, as it cannot be placed under a root.
  EXPECT_FALSE(sandboxWritableRoot(env_, root_ / "../../etc/passwd"));
  EXPECT_FALSE(sandboxWritableRoot(env_, "relative/file"));

  EXPECT_EQ(writeFileSafely(env_, root_ / "../../../etc/lumect-never", "x", 0644).error().Text(),
            "path is outside writable sandbox roots");
  EXPECT_EQ(writeFileSafely(env_, "/root/lumect-never", "x", 0644).error().Text(),
            "path is outside writable sandbox roots");
  // The root lies within the permitted area but leaves no file name to write, so it gets an error
  // of its own.
  EXPECT_EQ(writeFileSafely(env_, root_.Path(), "x", 0644).error().Text(),
            "path does not name a file");
  // An environment without a sandbox has no roots to open from, so this function refuses it,
  // whereas writeFileSafely accepts one, as the plain tests below show.
  LocalEnvironment plain;
  EXPECT_EQ(openSandboxFile(plain, root_ / "f", O_RDONLY, 0, false).error().Text(),
            "sandbox environment required");

  // Any file under the temporary folder is writable from a sandbox.
  TempDir other;
  ASSERT_TRUE(writeFileSafely(env_, other / "t.txt", "tmp", 0644));
  EXPECT_EQ(ReadText(other / "t.txt"), "tmp");

  // Shows that a missing file is reported before the change function runs; an update does not
  // create the file or start from empty text.
  bool called = false;
  auto missing = updateFileSafely(env_, root_ / "missing.txt", [&](const std::string& s) {
    called = true;
    return base::Result<std::string>(s);
  });
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), base::ErrorKind::NotFound));
  EXPECT_FALSE(called);
}

TEST(PlainWriteTest, WritesThroughALinkToItsTarget) {
  TempDir dir;
  WriteText(dir / "target.txt", "old");
  ::chmod((dir / "target.txt").c_str(), 0600);
  fs::create_symlink(dir / "target.txt", dir / "link.txt");
  LocalEnvironment env;
  // Without a sandbox the link is followed: it stays a link, its target gets the new content, and
  // the target keeps its mode 0600 instead of taking the 0644 passed here.
  ASSERT_TRUE(writeFileSafely(env, dir / "link.txt", "new", 0644));
  EXPECT_TRUE(fs::is_symlink(dir / "link.txt"));
  EXPECT_EQ(ReadText(dir / "target.txt"), "new");
  EXPECT_EQ(ModeOf(dir / "target.txt"), 0600u);
}

TEST(PlainWriteTest, ReadOnlyFileStaysRefused) {
  if (::geteuid() == 0) GTEST_SKIP() << "file modes do not bind the superuser";
  TempDir dir;
  WriteText(dir / "ro.txt", "keep");
  ::chmod((dir / "ro.txt").c_str(), 0444);
  LocalEnvironment env;
  auto written = writeFileSafely(env, dir / "ro.txt", "new", 0644);
  ASSERT_FALSE(written);
  // Replacing a file by renaming another over it needs write permission on the folder alone, so
  // the file's own mode has to be honoured for this refusal to occur.
  EXPECT_TRUE(base::Is(written.error(), base::ErrorKind::Permission)) << written.error().Text();
  EXPECT_EQ(ReadText(dir / "ro.txt"), "keep");
}

// Makes every write past limit bytes of a file fail (EFBIG) while alive.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t limit) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    // By default this signal ends the process when the limit is passed. Ignoring it lets the write
    // return EFBIG, which the code under test can report.
    oldHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit next = old_;
    // Only the soft limit is lowered. An ordinary process may raise it again up to the hard limit,
    // which the destructor depends on.
    next.rlim_cur = limit;
    ::setrlimit(RLIMIT_FSIZE, &next);
  }
  // Restores the limit first and the signal handler second, so the default handler is not active
  // while the low limit still applies.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, oldHandler_);
  }

 private:
  rlimit old_{};
  sighandler_t oldHandler_ = SIG_DFL;
};

TEST(HalfWayFailureTest, OriginalStaysWhole) {
  // Both sizes exceed the 4096-byte limit used below, so neither the old nor the new content could
  // be written in full while it is in force.
  const std::string original(10000, 'o');
  const std::string bigger(50000, 'n');
  for (bool sandboxed : {false, true}) {
    SCOPED_TRACE(sandboxed ? "sandbox" : "plain");
    TempDir dir;
    LocalEnvironment env;
    env.Dir = dir.Path();
    if (sandboxed) {
      auto sb = std::make_shared<sandbox::Sandbox>();
      sb->Root = dir.Path();
      env.Sandbox = sb;
    }
    const std::string path = dir / "f.txt";
    WriteText(path, original);
    // The file was created behind the tools' backs. Without this mark the write tool would refuse
    // to overwrite it, and the failure under test would not be reached.
    env.MarkFileRead(path);
    WriteTool write;
    EditTool edit;
    // Declared outside the inner block so the results outlive the limit and are examined once
    // normal file sizes are possible again.
    base::Result<ResultPtr> wrote, edited;
    {
      FileSizeLimit limit(4096);
      wrote = write.Run(base::Context::Background(), env,
                        MakeArgs(fmt::format(R"({{"path": "f.txt", "content": "{}"}})", bigger)));
      // Runs after the failed write and searches for the whole original text. Had that write
      // damaged the file, this would report that old_string was not found instead of the size
      // error.
      edited = edit.Run(base::Context::Background(), env,
                        MakeArgs(fmt::format(R"({{"path": "f.txt", "old_string": "{}",
                                                   "new_string": "{}"}})",
                                             original, bigger)));
    }
    EXPECT_EQ(ErrorText(wrote), fmt::format("writing {0}: write {0}: file too large", path));
    EXPECT_EQ(ErrorText(edited), fmt::format("editing {0}: write {0}: file too large", path));
    EXPECT_EQ(ReadText(path), original);
    // Any partly written helper file must be gone as well, leaving f.txt alone in the folder.
    EXPECT_EQ(Leftovers(dir.Path(), {"f.txt"}), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace lumect::tools
