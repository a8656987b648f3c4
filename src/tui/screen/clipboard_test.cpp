/*
 * Exercises copying and link opening with fake clipboards and openers that record what they
 * receive. The copy tests force a failure to see the escape sequence take over, and the command
 * tests run each built command by hand. The target tests use real files in a temporary folder,
 * because a path is accepted only if it exists.
 */
#include "tui/screen/clipboard.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/clipboard.h"
#include "tui/model/model.h"

namespace lumect::tui {
namespace {

namespace fs = std::filesystem;

TEST(CopyToClipboardTest, SystemClipboardElseOSC52ThroughTheWriter) {
  EXPECT_EQ(osc52Sequence("hi"), "\x1b]52;c;aGk=\x1b\\");
  platform::FakeClipboard cb;
  std::vector<std::string> raw;
  auto writer = [&](std::string s) { raw.push_back(std::move(s)); };
  copyToClipboard(&cb, writer, "hi");
  EXPECT_EQ(cb.copies, std::vector<std::string>{"hi"});
  // A successful copy must not send the escape sequence as well.
  EXPECT_TRUE(raw.empty());
  cb.fail = true;
  copyToClipboard(&cb, writer, "hi");
  EXPECT_EQ(raw, std::vector<std::string>{"\x1b]52;c;aGk=\x1b\\"});
}

TEST(CopyToClipboardTest, CommandsCarryTheModelsClipboardAndOpener) {
  model m;
  auto cb = std::make_shared<platform::FakeClipboard>();
  auto op = std::make_shared<platform::FakeOpener>();
  m.screen.clipboard = cb;
  m.screen.opener = op;
  m.workingDir = "/nonexistent-dir";
  EXPECT_FALSE(copyCmd(m.screen, ""));
  // Building the command copies nothing; the second pair of parentheses runs it.
  copyCmd(m.screen, "sel")();
  EXPECT_EQ(cb->copies, std::vector<std::string>{"sel"});
  openCmd(m.screen, m.workingDir, "https://x.org", true)();
  // Refused while being built, so there is nothing to run and the opener's record below still
  // holds just the web address.
  EXPECT_FALSE(openCmd(m.screen, m.workingDir, "javascript:alert(1)", false));
  EXPECT_EQ(op->opened, std::vector<std::string>{"https://x.org"});
}

// Links come from text the model or a tool wrote: only web and file URLs and existing files get
// through, and always as something the opener cannot read as an option.
TEST(OpenTargetTest, OnlySafeFullTargets) {
  // The process id in the name keeps test runs going on at the same time out of each other's
  // folder.
  const fs::path dir = fs::temp_directory_path() / ("opentarget-" + std::to_string(::getpid()));
  fs::create_directories(dir / "sub");
  std::ofstream(dir / "file.go") << "x";
  std::ofstream(dir / "-rf") << "x";
  std::ofstream(dir / "sub" / "a.txt") << "x";
  const std::string wd = dir.string();
  struct Case {
    std::string text, want;
  } cases[] = {
      {"https://example.com/a", "https://example.com/a"},
      {"HTTP://example.com", "HTTP://example.com"},
      {"file:///etc/hosts", "file:///etc/hosts"},
      {"file.go", wd + "/file.go"},
      {"file.go:12", wd + "/file.go"},
      {"sub/a.txt", wd + "/sub/a.txt"},
      {wd + "/file.go", wd + "/file.go"},
      {"-rf", wd + "/-rf"},  // an existing file named like an option opens as a full path
      {"--help", ""},
      {"missing.go", ""},
      {"javascript:alert(1)", ""},
      {"data:text/html,x", ""},
      {"ftp://example.com", ""},
      {"", ""},
  };
  // "-rf" and "--help" both look like options, but only the first exists as a file, so it comes
  // back as a full path and the other as an empty string.
  for (const auto& c : cases) EXPECT_EQ(openTarget(wd, c.text), c.want) << c.text;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace lumect::tui
