#include "base/file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

namespace lumect::base {
namespace {

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "lumect-file-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(std::string_view name) const { return dir_ + "/" + std::string(name); }

  // Everything in the folder other than the given names: left-over temporary files.
  std::vector<std::string> Strays(std::initializer_list<std::string_view> expected) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      const std::string name = e.path().filename().string();
      if (std::find(expected.begin(), expected.end(), name) == expected.end()) out.push_back(name);
    }
    return out;
  }

  static mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  std::string dir_;
};

TEST_F(FileTest, WriteFileAtomicSetsOrKeepsMode) {
  const std::string p = Path("f");
  ASSERT_TRUE(WriteFileAtomic(p, "one", {.newFileMode = 0600}));
  EXPECT_EQ(ReadFile(p).value(), "one");
  EXPECT_EQ(ModeOf(p), 0600u);  // exact, whatever the umask

  ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
  ASSERT_TRUE(WriteFileAtomic(p, "two"));  // the default new-file mode does not apply
  EXPECT_EQ(ReadFile(p).value(), "two");
  EXPECT_EQ(ModeOf(p), 0640u);

  ASSERT_TRUE(WriteFileAtomic(p, "", {.mode = 0755, .syncDir = true}));
  EXPECT_EQ(ReadFile(p).value(), "");
  EXPECT_EQ(ModeOf(p), 0755u);

  ASSERT_TRUE(WriteFileAtomic(Path("g"), "x"));
  EXPECT_EQ(ModeOf(Path("g")), 0644u);
  EXPECT_TRUE(Strays({"f", "g"}).empty());
}

TEST_F(FileTest, WriteFileAtomicReplacesSymlinkNotItsTarget) {
  const std::string real = Path("real"), link = Path("link");
  ASSERT_TRUE(WriteFile(real, "old"));
  ASSERT_EQ(::chmod(real.c_str(), 0600), 0);
  ASSERT_EQ(::symlink("real", link.c_str()), 0);
  ASSERT_TRUE(WriteFileAtomic(link, "new"));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(link)));
  EXPECT_EQ(ModeOf(link), 0600u);  // mode taken from the content it replaced
  EXPECT_EQ(ReadFile(link).value(), "new");
  EXPECT_EQ(ReadFile(real).value(), "old");
  EXPECT_TRUE(Strays({"real", "link"}).empty());
}

// Written through, the link stays and the file it leads to (through a chain, relative or
// absolute, even into another folder) is replaced there, atomically.
TEST_F(FileTest, WriteFileAtomicFollowsLinksWhenAsked) {
  ASSERT_TRUE(MkdirAll(Path("elsewhere")));
  const std::string real = Path("elsewhere/real");
  ASSERT_TRUE(WriteFile(real, "old"));
  ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
  ASSERT_EQ(::symlink("elsewhere/real", Path("hop").c_str()), 0);
  ASSERT_EQ(::symlink(Path("hop").c_str(), Path("link").c_str()), 0);
  ASSERT_EQ(FollowLinks(Path("link")).value(), real);
  ASSERT_TRUE(WriteFileAtomic(Path("link"), "new", {.followSymlinks = true}));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(Path("link"))));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(Path("hop"))));
  EXPECT_EQ(ReadFile(real).value(), "new");
  EXPECT_EQ(ModeOf(real), 0640u);
  EXPECT_TRUE(Strays({"elsewhere", "hop", "link"}).empty());
  for (const auto& e : fs::directory_iterator(Path("elsewhere"))) {
    EXPECT_EQ(e.path().filename(), "real");  // no temporary file left beside it
  }

  // A link to a file not made yet creates it where the link points.
  ASSERT_EQ(::symlink("elsewhere/later", Path("dangling").c_str()), 0);
  ASSERT_TRUE(
      WriteFileAtomic(Path("dangling"), "made", {.newFileMode = 0600, .followSymlinks = true}));
  EXPECT_EQ(ReadFile(Path("elsewhere/later")).value(), "made");
  EXPECT_EQ(ModeOf(Path("elsewhere/later")), 0600u);
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(Path("dangling"))));

  // A plain file is just a plain file; a loop of links is an error that writes nothing.
  EXPECT_EQ(FollowLinks(real).value(), real);
  ASSERT_EQ(::symlink("loop-b", Path("loop-a").c_str()), 0);
  ASSERT_EQ(::symlink("loop-a", Path("loop-b").c_str()), 0);
  auto loop = WriteFileAtomic(Path("loop-a"), "x", {.followSymlinks = true});
  ASSERT_FALSE(loop);
  EXPECT_NE(loop.error().Text().find("too many levels of symbolic links"), std::string::npos)
      << loop.error().Text();
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(Path("loop-a"))));
}

TEST_F(FileTest, WriteFileAtomicFailuresLeaveNothingBehind) {
  // A missing folder.
  auto s = WriteFileAtomic(Path("missing/f"), "x");
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrorKind::NotFound));
  EXPECT_NE(s.error().Text().find(Path("missing/")), std::string::npos) << s.error().Text();

  // A folder at the target.
  ASSERT_TRUE(MkdirAll(Path("d")));
  s = WriteFileAtomic(Path("d"), "x");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "write " + Path("d") + ": is a directory");
  EXPECT_TRUE(fs::is_directory(Path("d")));
  EXPECT_TRUE(Strays({"d"}).empty());
}

// A write that fails half way (file size limit) must remove the temporary file and keep the old
// content. Run in a child so the limit does not touch the test process.
TEST_F(FileTest, WriteFileAtomicFailedWriteKeepsTarget) {
  const std::string p = Path("f");
  ASSERT_TRUE(WriteFile(p, "old"));
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {
      4096, 4096
    };
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto r = WriteFileAtomic(p, std::string(1 << 20, 'x'));
    const bool named = !r && r.error().Text().starts_with("write " + p + ": ");
    ::_exit(r ? 1 : named ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: write succeeded, 2: error did not name write and path";
  EXPECT_EQ(ReadFile(p).value(), "old");
  EXPECT_TRUE(Strays({"f"}).empty());
}

// A writer killed at any moment leaves the target with one whole version, never a mix.
TEST_F(FileTest, WriteFileAtomicSurvivesSigkill) {
  const std::string p = Path("target");
  const size_t sizeA = 4 << 20, sizeB = 3 << 20;  // different sizes show a truncation too
  const std::string a(sizeA, 'A'), b(sizeB, 'B');
  ASSERT_TRUE(WriteFileAtomic(p, a));
  std::mt19937 rng(std::random_device{}());
  int sawA = 0, sawB = 0;
  for (int round = 0; round < 30; ++round) {
    int pipeFd[2];
    ASSERT_EQ(::pipe(pipeFd), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(pipeFd[0]);
      for (uint64_t i = 0;; ++i) {
        if (!WriteFileAtomic(p, i % 2 ? a : b)) ::_exit(3);
        (void)::write(pipeFd[1], "w", 1);  // tells the parent writes are going on
      }
    }
    ::close(pipeFd[1]);
    char c;
    const bool wrote = ::read(pipeFd[0], &c, 1) == 1;
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(pipeFd[0]);
    ASSERT_TRUE(wrote) << "writer failed before its first write";
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer exited with " << WEXITSTATUS(status);

    auto got = ReadFile(p);
    ASSERT_TRUE(got) << got.error().Text();
    if (*got == a) {
      ++sawA;
    } else if (*got == b) {
      ++sawB;
    } else {
      FAIL() << "round " << round << ": target holds " << got->size() << " bytes, not one version";
    }
    // Whatever temporary file the kill left is the dead writer's, and the next start's sweep
    // takes it away.
    RemoveAbandonedTempFiles(dir_);
    ASSERT_TRUE(Strays({"target"}).empty()) << Strays({"target"})[0];
  }
  EXPECT_EQ(sawA + sawB, 30);
}

// Names follow on from one another; one that someone else took is passed over.
TEST_F(FileTest, CreateTempFileTakesAnotherNameWhenOneIsTaken) {
  auto first = CreateTempFile(Path(".t.tmp-"));
  ASSERT_TRUE(first) << first.error().Text();
  ::close(first->fd);
  // The name that would come next, made by another writer.
  const std::string hex = first->path.substr(first->path.size() - 16);
  char next[17];
  std::snprintf(next, sizeof next, "%016llx",
                static_cast<unsigned long long>(std::stoull(hex, nullptr, 16) + 1));
  const std::string taken = first->path.substr(0, first->path.size() - 16) + next;
  ASSERT_TRUE(WriteFile(taken, "other"));

  std::set<std::string> names{first->path, taken};
  for (int i = 0; i < 3; ++i) {
    auto t = CreateTempFile(Path(".t.tmp-"));
    ASSERT_TRUE(t) << t.error().Text();
    ::close(t->fd);
    EXPECT_TRUE(names.insert(t->path).second) << t->path;
  }
  auto text = ReadFile(taken);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "other");
}

// A temporary file goes only when its writer is gone: neither a live writer's, nor one whose
// lock is held (a writer whose process id means another process here), nor a name of another
// form is touched.
TEST_F(FileTest, RemoveAbandonedTempFilesSparesLiveWriters) {
  // No process has an id above the kernel's highest limit.
  const std::string dead = std::to_string(4194304 + 1);
  const std::string random = "-0123456789abcdef";

  auto made = CreateTempFile(Path(".f.tmp-"));
  ASSERT_TRUE(made) << made.error().Text();
  const std::string head = Path(".f.tmp-" + std::to_string(::getpid()) + "-");
  EXPECT_TRUE(made->path.starts_with(head)) << made->path;
  EXPECT_EQ(made->path.size(), head.size() + 16) << made->path;
  EXPECT_EQ(ModeOf(made->path), 0600u);
  const std::string mine = fs::path(made->path).filename().string();

  // A writer in another process, alive until killed.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    auto t = CreateTempFile(Path(".tmp-run-"));
    std::string name = t ? fs::path(t->path).filename().string() : "";
    (void)::write(ready[1], name.data(), name.size());
    ::close(ready[1]);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char buf[256] = {};
  const ssize_t n = ::read(ready[0], buf, sizeof buf);
  ::close(ready[0]);
  ASSERT_GT(n, 0);
  const std::string childs(buf, static_cast<size_t>(n));

  // A dead process id, but the lock held, as by a live writer of another process-id namespace.
  const std::string lockedName = ".locked.json.tmp-" + dead + random;
  ASSERT_TRUE(WriteFile(Path(lockedName), "x"));
  int lockFd = ::open(Path(lockedName).c_str(), O_RDONLY);
  ASSERT_GE(lockFd, 0);
  ASSERT_EQ(::flock(lockFd, LOCK_EX), 0);

  const std::string abandoned = ".s.json.tmp-" + dead + random;
  const std::string abandonedRun = ".tmp-events-" + dead + "-fedcba9876543210";
  const std::vector<std::string> otherForms = {
      "s.json",
      ".s.json.tmp-0123456789abcdef",         // no process id
      ".s.json.tmp-" + dead + "-0123456789",  // not the random part
      "s.json.tmp-" + dead + random,          // not hidden
      ".s.json.bak-" + dead + random,         // not a temporary file
  };
  ASSERT_TRUE(WriteFile(Path(abandoned), "x"));
  ASSERT_TRUE(WriteFile(Path(abandonedRun), "x"));
  for (const auto& name : otherForms) ASSERT_TRUE(WriteFile(Path(name), "x"));
  const std::string linkName = ".l.tmp-" + dead + random;
  ASSERT_EQ(::symlink("s.json", Path(linkName).c_str()), 0);
  const std::string dirName = ".d.tmp-" + dead + random;
  ASSERT_TRUE(MkdirAll(Path(dirName)));

  EXPECT_EQ(RemoveAbandonedTempFiles(dir_), 2u);
  EXPECT_FALSE(fs::exists(Path(abandoned)));
  EXPECT_FALSE(fs::exists(Path(abandonedRun)));
  for (const auto& name : {mine, childs, lockedName, linkName, dirName}) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(Path(name)))) << name;
  }
  for (const auto& name : otherForms) EXPECT_TRUE(fs::exists(Path(name))) << name;

  // The writers go: the killed one's file and the one whose lock is given up go with them.
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  ::close(lockFd);
  EXPECT_EQ(RemoveAbandonedTempFiles(dir_), 2u);
  EXPECT_FALSE(fs::exists(Path(childs)));
  EXPECT_FALSE(fs::exists(Path(lockedName)));
  EXPECT_TRUE(fs::exists(made->path));  // this process still lives
  ::close(made->fd);
  EXPECT_EQ(RemoveAbandonedTempFiles(Path("missing")), 0u);
}

TEST_F(FileTest, ReadFileLimited) {
  const std::string p = Path("f");
  ASSERT_TRUE(WriteFile(p, std::string(100, 'x')));
  EXPECT_EQ(ReadFileLimited(p, 100).value().size(), 100u);
  EXPECT_EQ(ReadFileLimited(p, 1000).value().size(), 100u);
  auto r = ReadFileLimited(p, 99);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrorKind::TooLarge));
  EXPECT_EQ(r.error().Text(), "read " + p + ": file is larger than 99 bytes");

  ASSERT_TRUE(WriteFile(Path("empty"), ""));
  EXPECT_EQ(ReadFileLimited(Path("empty"), 0).value(), "");
  EXPECT_FALSE(ReadFileLimited(p, 0));

  // Files whose size stat cannot tell: the limit holds on what is read.
  r = ReadFileLimited("/proc/self/status", 10);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrorKind::TooLarge));
  EXPECT_GT(ReadFile("/proc/self/status").value().size(), 10u);
}

// Opening a FIFO for reading waits for a writer: only regular files are opened, without waiting.
TEST_F(FileTest, ReadRegularFileRefusesOtherKinds) {
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(Path("fifo").c_str(), Path("link").c_str()), 0);
  struct Case {
    std::string path;
    std::string kind;
  };
  for (const auto& c : {Case{Path("fifo"), "a named pipe"}, Case{Path("link"), "a named pipe"},
                        Case{dir_, "a directory"}, Case{"/dev/null", "a device"}}) {
    auto r = ReadRegularFile(c.path, 1024);
    ASSERT_FALSE(r) << c.path;
    EXPECT_TRUE(Is(r.error(), ErrorKind::Invalid));
    EXPECT_EQ(r.error().Text(), "read " + c.path + ": not a regular file (" + c.kind + ")");
  }
  ASSERT_TRUE(WriteFile(Path("f"), "data"));
  EXPECT_EQ(ReadRegularFile(Path("f"), 4).value(), "data");
  EXPECT_TRUE(Is(ReadRegularFile(Path("f"), 3).error(), ErrorKind::TooLarge));
  EXPECT_TRUE(Is(ReadRegularFile(Path("nope"), 3).error(), ErrorKind::NotFound));
}

TEST_F(FileTest, ReadAndWriteErrorsNameOperationAndPath) {
  auto r = ReadFile(Path("nope"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrorKind::NotFound));
  EXPECT_EQ(r.error().Text(), "open " + Path("nope") + ": no such file or directory");

  r = ReadFile(dir_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "read " + dir_ + ": is a directory");

  auto s = WriteFile(Path("nope/f"), "x");
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrorKind::NotFound));
}

TEST_F(FileTest, WriteFileTruncatesAndUsesMode) {
  const std::string p = Path("f");
  ASSERT_TRUE(WriteFile(p, "a long first text", 0600));
  ASSERT_TRUE(WriteFile(p, "short"));
  EXPECT_EQ(ReadFile(p).value(), "short");
  EXPECT_EQ(ModeOf(p), 0600u);  // an existing file keeps its mode
}

TEST_F(FileTest, FileExistsAndMkdirAll) {
  EXPECT_TRUE(FileExists(dir_));
  EXPECT_FALSE(FileExists(Path("a")));

  ASSERT_TRUE(MkdirAll(Path("a/b/c/"), 0700));
  EXPECT_TRUE(fs::is_directory(Path("a/b/c")));
  EXPECT_EQ(ModeOf(Path("a/b")) & 0700, 0700u);
  EXPECT_TRUE(MkdirAll(Path("a/b")));  // already there

  ASSERT_TRUE(WriteFile(Path("a/file"), "x"));
  EXPECT_TRUE(FileExists(Path("a/file")));
  for (const char* bad : {"a/file", "a/file/sub"}) {
    auto s = MkdirAll(Path(bad));
    ASSERT_FALSE(s) << bad;
    EXPECT_NE(s.error().Text().find("not a directory"), std::string::npos) << s.error().Text();
  }
}

}  // namespace
}  // namespace lumect::base
