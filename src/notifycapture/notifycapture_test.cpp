/*
 * Runs the capture functions against a temporary folder, with capture off, on, and pointed at a
 * path that cannot be opened.
 */
#include "notifycapture/notifycapture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "base/file.h"

namespace lumect::notifycapture {
namespace {

// Saves and restores the capture variable around each case.
class NotifyCapture : public testing::Test {
 protected:
  // The variable is cleared so that each test starts with capture off, whatever the surrounding
  // environment says.
  void SetUp() override {
    if (const char* v = std::getenv(kEnvVar)) old_ = v;
    ::unsetenv(kEnvVar);
    char tmpl[] = "/tmp/lumect-notify-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (old_) {
      ::setenv(kEnvVar, old_->c_str(), 1);
    } else {
      ::unsetenv(kEnvVar);
    }
    std::filesystem::remove_all(dir_);
  }
  std::optional<std::string> old_;
  std::string dir_;
};

TEST_F(NotifyCapture, OffDoesNothing) {
  EXPECT_FALSE(Enabled());
  EXPECT_FALSE(Record("desktop", "t", "b"));
  ::setenv(kEnvVar, "", 1);
  // A variable that is set but empty must count as off, just like an unset one.
  EXPECT_FALSE(Enabled());
  EXPECT_FALSE(Record("desktop", "t", "b"));
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

TEST_F(NotifyCapture, AppendsOneJsonLinePerNotification) {
  const std::string path = dir_ + "/capture.jsonl";
  ::setenv(kEnvVar, path.c_str(), 1);
  EXPECT_TRUE(Enabled());
  EXPECT_TRUE(Record("desktop", "Done <1>", "a & b"));
  EXPECT_TRUE(Record("terminal", "", "line\n\"two\""));
  auto text = base::ReadFile(path);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\"Kind\":\"desktop\",\"Title\":\"Done \\u003c1\\u003e\",\"Body\":\"a \\u0026 b\"}\n"
            "{\"Kind\":\"terminal\",\"Title\":\"\",\"Body\":\"line\\n\\\"two\\\"\"}\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(NotifyCapture, UnwritableFileStillCountsAsCaptured) {
  ::setenv(kEnvVar, (dir_ + "/missing/capture.jsonl").c_str(), 1);
  // Opening fails because the parent folder is missing, yet the result must stay true.
  EXPECT_TRUE(Record("desktop", "t", "b"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/missing"));
}

}  // namespace
}  // namespace lumect::notifycapture
