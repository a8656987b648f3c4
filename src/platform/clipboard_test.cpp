/*
 * Checks which programs and arguments are chosen for the clipboard and the opener, mostly by
 * comparing argv lists built from made-up paths, so nothing has to be installed. The image test
 * alone runs a program: a shell script that plays xclip and logs its arguments, which shows the
 * order of the reads as well as their result. The opener tests run nothing; they hold
 * OpenableTarget, OpenerCommand and FakeOpener to the same rule.
 */
#include "platform/clipboard.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "base/file.h"

namespace lumect::platform {
namespace {

TEST(ClipboardTest, CommandByEnvironment) {
  using V = std::vector<std::string>;
  // The made-up paths stand for programs that were found, "" for one that was not.
  EXPECT_EQ(ClipboardCommand(true, "/w", "/x", "/s"), V{"/w"});
  EXPECT_EQ(ClipboardCommand(false, "/w", "/x", "/s"), (V{"/x", "-selection", "clipboard"}));
  EXPECT_EQ(ClipboardCommand(true, "", "", "/s"), (V{"/s", "--clipboard", "--input"}));
  EXPECT_FALSE(ClipboardCommand(true, "", "", ""));
}

TEST(ClipboardTest, ImageCommandsByEnvironment) {
  using V = std::vector<std::string>;
  EXPECT_EQ(ClipboardListCommand(true, "/w", "/x"), (V{"/w", "--list-types"}));
  EXPECT_EQ(ClipboardReadCommand(true, "/w", "/x", "image/gif"),
            (V{"/w", "--no-newline", "--type", "image/gif"}));
  EXPECT_EQ(ClipboardListCommand(false, "/w", "/x"),
            (V{"/x", "-selection", "clipboard", "-t", "TARGETS", "-o"}));
  EXPECT_EQ(ClipboardReadCommand(true, "", "/x", "image/png"),
            (V{"/x", "-selection", "clipboard", "-t", "image/png", "-o"}));
  EXPECT_FALSE(ClipboardListCommand(false, "/w", ""));
  // Here wl-paste is there but Wayland is not, and xclip is absent, so the read ends before any
  // program is run.
  EXPECT_FALSE(ReadClipboardImageWith(false, "/w", ""));
}

// A stand-in xclip: the listing offers JPEG (which fails to read) and GIF, never PNG.
TEST(ClipboardTest, ReadsTheFirstOfferedTypeThatGivesData) {
  // mkdtemp replaces the XXXXXX in place, so it needs a writable string and not a literal.
  std::string tmpl = (std::filesystem::temp_directory_path() / "clipimg-XXXXXX").string();
  const std::string dir = ::mkdtemp(tmpl.data());
  const std::string xclip = dir + "/xclip";
  // The script appends each argument list to a ".calls" file next to itself, and exits with 1 on a
  // listing once a ".nolist" file exists there. Mode 0755 lets it be run as a program.
  ASSERT_TRUE(base::WriteFile(xclip,
                              "#!/bin/sh\n"
                              "echo \"$*\" >> \"$0.calls\"\n"
                              "case \"$*\" in\n"
                              "  *TARGETS*) [ -e \"$0.nolist\" ] && exit 1\n"
                              "    printf 'TARGETS\\nimage/jpeg\\nimage/gif\\nimage/png-x\\n' ;;\n"
                              "  *image/jpeg*) exit 1 ;;\n"
                              "  *image/gif*) printf 'GIF89a\\0rest' ;;\n"
                              "esac\n",
                              0755));
  auto img = ReadClipboardImageWith(false, "", xclip);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->mediaType, "image/gif");
  // The length is given because the data holds a zero byte: 6 for "GIF89a", 1 for the zero, 4 for
  // "rest". Without it the string would stop after 6, and a read that cuts at the zero would go
  // unnoticed.
  EXPECT_EQ(img->data, std::string("GIF89a\0rest", 11));
  // PNG was not offered (only a type that merely starts like it), so it was never read.
  EXPECT_EQ(base::ReadFile(xclip + ".calls").value_or(""),
            "-selection clipboard -t TARGETS -o\n"
            "-selection clipboard -t image/jpeg -o\n"
            "-selection clipboard -t image/gif -o\n");

  // A clipboard that cannot be listed holds no image for us.
  ASSERT_TRUE(base::WriteFile(xclip + ".nolist", ""));
  EXPECT_FALSE(ReadClipboardImageWith(false, "", xclip));
  std::filesystem::remove_all(dir);
}

// A "-" matters only as the first character, and a space is fine because the target travels as one
// argument with no shell between. The last case passes the scheme test and is refused for its
// newline.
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
    // With no browser given, a command must exist exactly for the targets that OpenableTarget
    // accepts.
    auto argv = OpenerCommand(c.target, "");
    EXPECT_EQ(argv.has_value(), c.ok) << c.target;
    if (argv) {
      EXPECT_EQ(*argv, (std::vector<std::string>{"xdg-open", c.target}));
    }
  }
}

TEST(OpenerTest, BrowserOnlyForWebAddresses) {
  using V = std::vector<std::string>;
  // Only the first program of the list is used, and only for http and https; a path or a file URL
  // goes to xdg-open even when a browser is set.
  EXPECT_EQ(OpenerCommand("https://a.b", "firefox:chromium"), (V{"firefox", "https://a.b"}));
  EXPECT_EQ(OpenerCommand("/tmp/x", "firefox"), (V{"xdg-open", "/tmp/x"}));
  EXPECT_EQ(OpenerCommand("file:///tmp/x", "firefox"), (V{"xdg-open", "file:///tmp/x"}));
}

TEST(OpenerTest, FakeRefusesWhatTheRealOneWould) {
  FakeOpener op;
  EXPECT_FALSE(op.Open("-n", false));
  EXPECT_TRUE(op.Open("/x", true));
  // The refused target must leave no trace in the fake's record, so a test can read opened as the
  // list of what was really let through.
  EXPECT_EQ(op.opened, std::vector<std::string>{"/x"});
}

}  // namespace
}  // namespace lumect::platform
