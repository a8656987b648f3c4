/*
 * Checks colour reduction, line rendering and the detection of a dark terminal background. The
 * style tests compare exact bytes, so a change in the order of SGR parameters or in the place of a
 * reset shows up here. The background tests start with parsing alone and then run the whole query
 * against a pseudo-terminal, with a second thread playing the terminal.
 */
#include "ui/style.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/scoped_env.h"
#include "ui/background.h"
#include "ui/pty_harness.h"
#include "ui/text.h"

namespace lumect::ui {
namespace {

using namespace std::chrono_literals;

// The expected codes follow from the reduction: #ff8700 is exactly cube entry 16 + 36 * 5 + 6 * 2
// = 208, #2c2c2c is nearer to a gray, and 196 falls to bright red, 91.
TEST(StyleTest, ColoursPerProfile) {
  using P = ColorProfile;
  const struct {
    std::string color;
    bool bg;
    P profile;
    std::string want;
  } cases[] = {
      {"#ff8700", false, P::TrueColor, "38;2;255;135;0"},
      {"#ff8700", false, P::Ansi256, "38;5;208"},
      {"#2c2c2c", true, P::Ansi256, "48;5;236"},
      {"241", true, P::TrueColor, "48;5;241"},
      {"196", false, P::Ansi, "91"},
      {"#000000", true, P::Ansi, "40"},
      {"2", false, P::Ansi, "32"},
      {"12", false, P::Ansi, "94"},
      {"#ff0000", false, P::NoColor, ""},
      {"not a colour", false, P::TrueColor, ""},
      {"256", false, P::TrueColor, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ColorSgr(c.color, c.bg, c.profile), c.want) << c.color;
  }

  const struct {
    std::string colorterm, term;
    P want;
  } profiles[] = {
      {"truecolor", "xterm", P::TrueColor},
      {"24bit", "", P::TrueColor},
      {"", "xterm-256color", P::Ansi256},
      {"", "xterm-direct", P::TrueColor},
      {"", "xterm", P::Ansi},
      {"", "dumb", P::NoColor},
      {"", "", P::NoColor},
  };
  for (const auto& c : profiles) {
    EXPECT_EQ(ColorProfileFor(c.colorterm, c.term), c.want) << c.colorterm << "/" << c.term;
  }
}

TEST(StyleTest, RendersLineByLineEachPieceReset) {
  const auto p = ColorProfile::Ansi256;
  EXPECT_EQ(Style().Bold().Foreground("241").Render("hi", p), "\x1b[1;38;5;241mhi\x1b[0m");
  EXPECT_EQ(Style().Render("as is", p), "as is");
  // Every line carries its own style and reset.
  EXPECT_EQ(Style().Italic().Render("a\nbb", p), "\x1b[3ma \x1b[0m\n\x1b[3mbb\x1b[0m");
  // A reset inside the text does not end the outer style.
  EXPECT_EQ(Style().Background("236").Render("x\x1b[0my", p),
            "\x1b[48;5;236mx\x1b[0m\x1b[48;5;236my\x1b[0m");

  // Width 10 less two border and two padding cells leaves 6 for text, so the long line is cut to
  // "this i". Height 4 less two border rows is already met by the two lines.
  const std::string box = Style()
                              .SetBorder(RoundedBorder())
                              .Padding(0, 1)
                              .Width(10)
                              .Height(4)
                              .Render("hello\nthis is too long", ColorProfile::NoColor);
  EXPECT_EQ(box,
            "╭────────╮\n"
            "│ hello  │\n"
            "│ this i │\n"
            "╰────────╯");
  // The two rows added to reach the height are filled to the text's width of 1 and keep the
  // underline.
  const std::string tall = Style().Height(3).Underline().Render("x", p);
  EXPECT_EQ(tall, "\x1b[4mx\x1b[0m\n\x1b[4m \x1b[0m\n\x1b[4m \x1b[0m");
  EXPECT_EQ(Style().SetBorder(RoundedBorder()).Padding(1, 2).HorizontalFrameSize(), 6);
  EXPECT_EQ(Style().SetBorder(RoundedBorder()).Padding(1, 2).VerticalFrameSize(), 4);
}

// Channels are expected to scale by their digit count: 8080 gives 128, but a single 8 gives 136.
// Replies numbered 10 and channels of five digits are refused.
TEST(BackgroundTest, RepliesAndFallbacks) {
  EXPECT_EQ(ParseColorReply("\x1b]11;rgb:0000/0000/0000\x07"), (Rgb{0, 0, 0}));
  EXPECT_EQ(ParseColorReply("\x1b]11;rgb:ffff/8080/0000\x1b\\"), (Rgb{255, 128, 0}));
  EXPECT_EQ(ParseColorReply("\x1b]11;rgb:f/8/0\x07"), (Rgb{255, 136, 0}));
  EXPECT_EQ(ParseColorReply("\x1b]11;rgba:ffff/ffff/ffff/ffff\x07"), (Rgb{255, 255, 255}));
  EXPECT_FALSE(ParseColorReply("\x1b]10;rgb:0/0/0\x07"));
  EXPECT_FALSE(ParseColorReply("\x1b]11;rgb:00000/0/0\x07"));
  EXPECT_TRUE(IsDark({30, 30, 30}));
  EXPECT_FALSE(IsDark({250, 250, 250}));
  EXPECT_EQ(DarkFromColorFgBg("15;0"), true);
  EXPECT_EQ(DarkFromColorFgBg("0;15"), false);
  // The last field is the background, also when there are three.
  EXPECT_EQ(DarkFromColorFgBg("0;default;7"), false);
  EXPECT_EQ(DarkFromColorFgBg("garbage"), std::nullopt);
}

// A terminal that answers the query dark, light, only the device attributes, or not at all.
TEST(BackgroundTest, QueryOverAPseudoTerminal) {
  // COLORFGBG contradicts the first two replies, so those cases pass only if the reply is
  // preferred. Where no colour comes back the variable decides, and with neither the result is
  // dark.
  const struct {
    std::string name;
    std::string reply;  // empty: no answer
    std::optional<std::string> colorfgbg;
    bool dark;
  } cases[] = {
      {"dark answer", "\x1b]11;rgb:1c1c/1c1c/1c1c\x1b\\\x1b[?62;22c", "0;15", true},
      {"light answer", "\x1b]11;rgb:fafa/fafa/fafa\x07\x1b[?62;22c", "15;0", false},
      {"no colour report", "\x1b[?62;22c", "0;15", false},
      {"no answer, COLORFGBG dark", "", "15;0", true},
      {"no answer, COLORFGBG light", "", "0;15", false},
      {"no answer at all", "", std::nullopt, true},
  };
  for (const auto& c : cases) {
    uitest::Pty pty;
    // This check stands before the thread starts: a failed ASSERT returns from the test, and
    // destroying a joinable std::thread ends the process.
    ASSERT_TRUE(pty.Ok());
    testsupport::ScopedEnv env("COLORFGBG", c.colorfgbg);
    std::thread answer([&] {
      if (c.reply.empty()) return;
      if (pty.WaitOutput("\x1b]11;?\x07\x1b[c")) pty.Type("k" + c.reply);  // a key typed first
    });
    std::string unread;
    const auto started = std::chrono::steady_clock::now();
    // An answering terminal ends the wait with its device attributes, so its time-out can be long.
    const auto timeout = c.reply.empty() ? 200ms : 5000ms;
    const bool dark = HasDarkBackground({pty.Slave(), pty.Slave(), timeout}, &unread);
    // The thread uses pty and c by reference, so it is joined before this round ends.
    answer.join();
    EXPECT_EQ(dark, c.dark) << c.name;
    if (!c.reply.empty()) {
      EXPECT_EQ(unread, "k") << c.name << ": typed keys are kept, replies are not";
      EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << c.name << ": not waited out";
    }
  }
}

}  // namespace
}  // namespace lumect::ui
