/*
 * Checks the printed mode names, which tools a mode permits, and the refusal text for a call,
 * where an empty string means nothing is refused. The shell cases reach a verdict on the command
 * text as well as on the tool name.
 */
#include "agent/permission.h"

#include <gtest/gtest.h>

namespace lumect::agent {
namespace {

TEST(PermissionTools, ModeNamesAndRefusals) {
  EXPECT_EQ(String(PermissionMode::Standard), "standard");
  EXPECT_EQ(String(PermissionMode::ReadOnly), "read-only");
  EXPECT_EQ(String(PermissionMode::FullAuto), "full-auto");
  // A value outside the enum gets the name of the standard mode.
  EXPECT_EQ(String(static_cast<PermissionMode>(-1)), "standard");

  EXPECT_TRUE(IsToolAllowed(PermissionMode::ReadOnly, "grep"));
  EXPECT_FALSE(IsToolAllowed(PermissionMode::ReadOnly, "write_file"));
  EXPECT_TRUE(IsToolAllowed(PermissionMode::Standard, "write_file"));

  tools::Args none;
  EXPECT_EQ(PermissionRefusal(PermissionMode::ReadOnly, "write_file", none, nullptr),
            "Tool \"write_file\" unavailable in read-only permission mode.");
  EXPECT_EQ(PermissionRefusal(PermissionMode::FullAuto, "write_file", none, nullptr), "");

  tools::Args rm{{"command", "rm -rf build"}, {"run_in_background", true}};
  EXPECT_EQ(PermissionRefusal(PermissionMode::ReadOnly, "shell", rm, nullptr),
            "Command blocked (read-only): command not in read-only allowlist");
  // Standard mode skips the read-only allowlist, and the relative target build matches no
  // destructive pattern and no system path.
  EXPECT_EQ(PermissionRefusal(PermissionMode::Standard, "shell", rm, nullptr), "");
  tools::Args ls{{"command", "ls"}};
  EXPECT_EQ(PermissionRefusal(PermissionMode::ReadOnly, "shell", ls, nullptr), "");
  tools::Args notText{{"command", 5}};
  EXPECT_EQ(PermissionRefusal(PermissionMode::ReadOnly, "shell", notText, nullptr), "");
}

}  // namespace
}  // namespace lumect::agent
