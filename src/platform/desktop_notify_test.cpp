#include "platform/desktop_notify.h"

#include <gtest/gtest.h>

namespace lumect::platform {
namespace {

TEST(DesktopNotifyTest, CommandForEachSystem) {
  // notify-send first, with the texts never read as options.
  auto c =
      desktopNotifyCommand(false, "/usr/bin/notify-send", "", "lumect: Turn complete", "-rf done");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->argv, (std::vector<std::string>{"/usr/bin/notify-send", "--",
                                               "lumect: Turn complete", "-rf done"}));
  EXPECT_TRUE(c->wait);
  c = desktopNotifyCommand(true, "/usr/bin/notify-send", "/mnt/c/powershell.exe", "t", "m");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->argv.front(), "/usr/bin/notify-send");

  // Under Windows without it: a message box, quotes doubled, not waited for.
  c = desktopNotifyCommand(true, "", "/mnt/c/powershell.exe", "it's", "don't");
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->wait);
  EXPECT_EQ(c->argv, (std::vector<std::string>{
                         "/mnt/c/powershell.exe", "-Command",
                         "Add-Type -AssemblyName System.Windows.Forms; "
                         "[System.Windows.Forms.MessageBox]::Show('don''t','it''s')"}));

  EXPECT_FALSE(desktopNotifyCommand(false, "", "/mnt/c/powershell.exe", "t", "m"));
  EXPECT_FALSE(desktopNotifyCommand(true, "", "", "t", "m"));
}

}  // namespace
}  // namespace lumect::platform
