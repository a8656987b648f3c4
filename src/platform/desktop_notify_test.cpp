#include "platform/desktop_notify.h"

#include <gtest/gtest.h>

#include "base/encoding.h"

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

  // Under Windows without it: a message box, not waited for. The texts reach the script as
  // base64, so no quotation mark of theirs (a typographic one PowerShell also ends a string
  // with, a double quote the command line would take) can end the string and run code.
  c = desktopNotifyCommand(true, "", "/mnt/c/powershell.exe", "it's",
                           "don\u2019t'; Remove-Item C:\\x; \"");
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->wait);
  ASSERT_EQ(c->argv.size(), 3u);
  EXPECT_EQ(c->argv[1], "-Command");
  const auto b64 = [](std::string_view s) {
    return "[Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('" + base::Base64Encode(s) +
           "'))";
  };
  EXPECT_EQ(c->argv[2],
            "Add-Type -AssemblyName System.Windows.Forms; "
            "[System.Windows.Forms.MessageBox]::Show(" +
                b64("don\u2019t'; Remove-Item C:\\x; \"") + "," + b64("it's") + ")");
  EXPECT_EQ(c->argv[2].find("Remove-Item"), std::string::npos);
  EXPECT_EQ(c->argv[2].find('"'), std::string::npos);

  EXPECT_FALSE(desktopNotifyCommand(false, "", "/mnt/c/powershell.exe", "t", "m"));
  EXPECT_FALSE(desktopNotifyCommand(true, "", "", "t", "m"));
}

}  // namespace
}  // namespace lumect::platform
