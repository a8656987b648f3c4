/*
 * Checks the lock against real files in a fresh temporary folder: exclusion between two locks of
 * one process, exclusion between processes, and the error for a missing folder. The process test
 * uses two pipes to fix the order of events, so it needs no sleeps.
 */
#include "base/file_lock.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace lumect::base {
namespace {

class FileLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "lumect-lock-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

// Two locks of one process on one path exclude each other, and the lock outlives no holder.
TEST_F(FileLockTest, ExcludesWithinOneProcess) {
  const std::string path = dir_ + "/f.lock";
  auto first = FileLock::Acquire(path);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(first->Held());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto busy = FileLock::TryAcquire(path);
  ASSERT_TRUE(busy) << busy.error().Text();
  EXPECT_FALSE(busy->has_value());

  // The lock moves with the descriptor: the source no longer holds it, yet the path stays locked
  // until the new owner releases it.
  FileLock moved = std::move(*first);
  EXPECT_FALSE(first->Held());
  EXPECT_FALSE(FileLock::TryAcquire(path).value().has_value());
  moved.Release();
  auto free = FileLock::TryAcquire(path);
  ASSERT_TRUE(free && free->has_value());
  EXPECT_TRUE((*free)->Held());
}

// A lock held by another process keeps us out until that process lets go.
TEST_F(FileLockTest, ExcludesAnotherProcess) {
  const std::string path = dir_ + "/f.lock";
  int held[2], release[2];
  ASSERT_EQ(::pipe(held), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Taken after the fork, so the open file belongs to the child alone and its exit is enough to
    // free the lock.
    auto lock = FileLock::Acquire(path);
    (void)::write(held[1], lock ? "y" : "n", 1);
    char c;
    (void)::read(release[0], &c, 1);
    ::_exit(0);  // the lock goes with the process
  }
  ::close(held[1]);
  ::close(release[0]);
  char c = 0;
  // Waits for the child's report; trying the path earlier could find it still free.
  ASSERT_EQ(::read(held[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_FALSE(FileLock::TryAcquire(path).value().has_value());

  (void)::write(release[1], "x", 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(held[0]);
  ::close(release[1]);
  auto lock = FileLock::Acquire(path);
  ASSERT_TRUE(lock) << lock.error().Text();
  EXPECT_TRUE(lock->Held());
}

TEST_F(FileLockTest, MissingFolderIsAnError) {
  auto lock = FileLock::Acquire(dir_ + "/missing/f.lock");
  ASSERT_FALSE(lock);
  EXPECT_TRUE(Is(lock.error(), ErrorKind::NotFound)) << lock.error().Text();
  // O_CREAT makes the file but not its folder, so the failure comes from open and not from the
  // locking step.
  EXPECT_NE(lock.error().Text().find("open "), std::string::npos);
}

}  // namespace
}  // namespace lumect::base
