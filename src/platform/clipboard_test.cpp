#include "platform/clipboard.h"

#include <gtest/gtest.h>

namespace lumect::platform {
namespace {

TEST(ClipboardTest, CommandByEnvironment) {
  using V = std::vector<std::string>;
  EXPECT_EQ(ClipboardCommand(true, "/w", "/x", "/s"), V{"/w"});
  EXPECT_EQ(ClipboardCommand(false, "/w", "/x", "/s"), (V{"/x", "-selection", "clipboard"}));
  EXPECT_EQ(ClipboardCommand(true, "", "", "/s"), (V{"/s", "--clipboard", "--input"}));
  EXPECT_FALSE(ClipboardCommand(true, "", "", ""));
}

TEST(OpenerTest, OnlyFullURLsAndAbsolutePaths) {
  struct Case {
    std::string target;
    bool ok;
  } cases[] = {
      {"https://x.org/a?b=-c", true},
      {"HTTP://x.org", true},
      {"file:///etc/hosts", true},
      {"/tmp/a b", true},
      {"-x", false},
      {"--help", false},
      {"", false},
      {"rel/path.go", false},
      {"javascript:alert(1)", false},
      {"file://host/x", false},
      {"ftp://x.org", false},
      {"https://x\n-y", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OpenableTarget(c.target), c.ok) << c.target;
    auto argv = OpenerCommand(c.target, "");
    EXPECT_EQ(argv.has_value(), c.ok) << c.target;
    if (argv) {
      EXPECT_EQ(*argv, (std::vector<std::string>{"xdg-open", c.target}));
    }
  }
}

TEST(OpenerTest, BrowserOnlyForWebAddresses) {
  using V = std::vector<std::string>;
  EXPECT_EQ(OpenerCommand("https://a.b", "firefox:chromium"), (V{"firefox", "https://a.b"}));
  EXPECT_EQ(OpenerCommand("/tmp/x", "firefox"), (V{"xdg-open", "/tmp/x"}));
  EXPECT_EQ(OpenerCommand("file:///tmp/x", "firefox"), (V{"xdg-open", "file:///tmp/x"}));
}

TEST(OpenerTest, FakeRefusesWhatTheRealOneWould) {
  FakeOpener op;
  EXPECT_FALSE(op.Open("-n", false));
  EXPECT_TRUE(op.Open("/x", true));
  EXPECT_EQ(op.opened, std::vector<std::string>{"/x"});
}

}  // namespace
}  // namespace lumect::platform
