/*
 * Checks which executable a resume would start and which arguments it would get, without starting
 * a process. A table of cases drives resumeExecutable, and resumeExecArgs runs with a folder that
 * exists, one that does not and none at all.
 */
#include "cmd/lumect/resume_exec.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace lumect::cli {
namespace {

TEST(ResumeExecutableTest, ThePathOfTheRunningProgramElseArgvZeroMadeAbsolute) {
  struct Case {
    const char* name;
    const char* procExe;
    const char* argv0;
    const char* startDir;
    const char* want;
  };
  // The argv0 rows leave procExe empty, since a non-empty one is returned before argv0 is looked
  // at, as the first row shows.
  const Case cases[] = {
      {"system path", "/usr/bin/lumect", "lumect", "/home/u", "/usr/bin/lumect"},
      {"replaced by an update", "/usr/bin/lumect (deleted)", "", "/", "/usr/bin/lumect"},
      {"relative argv0", "", "./bin/lumect", "/home/u/src", "/home/u/src/bin/lumect"},
      {"start folder with a slash", "", "bin/lumect", "/home/u/", "/home/u/bin/lumect"},
      {"absolute argv0", "", "/opt/lumect", "/home/u", "/opt/lumect"},
      {"bare name looked up in PATH", "", "lumect", "/home/u", "lumect"},
      {"nothing known", "", "", "/home/u", "lumect"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resumeExecutable(c.procExe, c.argv0, c.startDir), c.want) << c.name;
  }
}

// A session resumed from the history runs in its own folder, when that still exists.
TEST(ResumeExecArgsTest, TheSessionsFolderWhenItExists) {
  ParsedCommand cmd;
  cmd.values = {{"model", "m"}};
  cmd.changed = {"model"};
  // The temporary folder serves as a session folder that is sure to exist.
  const std::string here = std::filesystem::temp_directory_path().string();
  EXPECT_EQ(resumeExecArgs(cmd, "ab12", here),
            (std::vector<std::string>{"--resume", "ab12", "--model", "m", "--cwd", here}));
  // For a missing folder both --cwd and its value must go, leaving the other arguments unchanged.
  EXPECT_EQ(resumeExecArgs(cmd, "ab12", here + "/no-such-folder-here"),
            (std::vector<std::string>{"--resume", "ab12", "--model", "m"}));
  EXPECT_EQ(resumeExecArgs(cmd, "ab12", ""),
            (std::vector<std::string>{"--resume", "ab12", "--model", "m"}));
}

}  // namespace
}  // namespace lumect::cli
