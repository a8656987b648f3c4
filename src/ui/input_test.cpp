/*
 * Runs one table of byte strings and expected messages along two paths: straight into a Decoder,
 * cut at each possible point, and through a pseudo terminal that a Program reads on its own
 * thread. Both compare the text Describe gives for each message. A further test drives Feed,
 * Waiting and Flush by hand to pin down what is held and what a time-out does with it.
 */
#include "ui/input.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "ui/program.h"
#include "ui/pty_harness.h"

namespace lumect::ui {
namespace {

using uitest::Describe;

// The decoder test joins the writes and ignores the pauses. want needs one entry for each message,
// since the terminal test waits for that many before it compares.
struct InputCase {
  std::string name;
  std::vector<std::string> writes;  // written one after the other, with a pause between
  std::vector<std::string> want;
};

// Each round adds 22 bytes of text mixed with CSI and OSC sequences, which would come out as
// messages of their own if the decoder looked inside a paste. The text must not contain ESC [ 201
// ~, which would end the paste early.
std::string longPaste() {
  // 600 bytes holding escape sequences, a CR LF and a lone CR (both become line feeds).
  std::string p;
  while (p.size() < 580) p += "ab\x1b[31mred\x1b[0m \x1b]8;;x\x07";
  p += "\r\nline\rend";
  p.resize(600, 'z');
  return p;
}

// Builds the expected paste text: "a\r\nb\rc" becomes "a\nb\nc", and a line feed with no CR before
// it is copied as it is.
std::string withLineFeeds(std::string s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out.push_back('\n');
      // Skips the LF of a CR LF pair, which would otherwise give a second line feed; the bounds
      // test covers a CR at the very end.
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::vector<InputCase> inputCases() {
  const std::string paste = longPaste();
  // In the CSI forms the modifier parameter is one more than a bit sum (shift 1, alt 2, ctrl 4,
  // super 8), so 5 is ctrl, 7 is ctrl+alt and 9 is super. Mouse reports count cells from 1, so
  // 10;5 is expected as 9,4. The literal "\x1b" "b" is split because b is a hex digit and would
  // join the escape.
  return {
      // Legacy keys and modifiers.
      {"letters", {"aA"}, {"press a [a]", "press A [A]"}},
      {"enter is CR", {"\r"}, {"press enter"}},
      {"DEL is backspace", {"\x7f"}, {"press backspace"}},
      {"BS is ctrl+h", {"\x08"}, {"press ctrl+h"}},
      {"control bytes", {"\x03\t\x1a"}, {"press ctrl+c", "press tab", "press ctrl+z"}},
      {"space", {" "}, {"press space [ ]"}},
      {"utf-8 text", {"é日"}, {"press é [é]", "press 日 [日]"}},
      {"arrows and modifier forms",
       {"\x1b[A\x1b[1;3D\x1b[1;5C\x1b[1;2B"},
       {"press up", "press alt+left", "press ctrl+right", "press shift+down"}},
      {"tilde keys",
       {"\x1b[3~\x1b[5;5~\x1b[6~\x1bOP\x1b[15~"},
       {"press delete", "press ctrl+pgup", "press pgdown", "press f1", "press f5"}},
      {"shift+tab", {"\x1b[Z"}, {"press shift+tab"}},
      {"ESC-prefixed alt",
       {"\x1b"
        "b\x1b\x7f\x1b\r\x1b\x1b[A"},
       {"press alt+b", "press alt+backspace", "press alt+enter", "press alt+up"}},
      // The keyboard protocol.
      {"CSI u press, repeat, release",
       {"\x1b[97u\x1b[97;1:2u\x1b[97;1:3u"},
       {"press a [a]", "repeat a [a]", "release a"}},
      {"CSI u modifiers",
       {"\x1b[97;5u\x1b[99;7u\x1b[9;2u\x1b[57399;1u"},
       {"press ctrl+a", "press ctrl+alt+c", "press shift+tab", "press kp0"}},
      {"ctrl+m is not enter under the protocol",
       {"\x1b[109;5u\x1b[13u\r"},
       {"press ctrl+m", "press enter", "press enter"}},
      {"bare left super press and release",
       {"\x1b[57444;9u\x1b[57444;9:3u"},
       {"press leftsuper", "release leftsuper"}},
      {"shifted key with its text",
       {"\x1b[97:65;2;65u\x1b[44:60;4u"},
       {"press A [A]", "press alt+<"}},
      {"super arrow", {"\x1b[1;9D"}, {"press super+left"}},
      // Mouse.
      {"SGR mouse with ctrl",
       {"\x1b[<16;10;5M\x1b[<0;10;5m"},
       {"click ctrl+left 9,4", "mouseup left 9,4"}},
      {"wheel and motion",
       {"\x1b[<64;3;4M\x1b[<65;3;4M\x1b[<35;20;10M"},
       {"wheel wheelup 2,3", "wheel wheeldown 2,3", "motion none 19,9"}},
      // Paste.
      {"empty paste", {"\x1b[200~\x1b[201~"}, {"paste "}},
      {"600-byte paste holding escapes",
       {"\x1b[200~" + paste + "\x1b[201~"},
       {"paste " + withLineFeeds(paste)}},
      // Focus.
      {"focus in and out", {"\x1b[I\x1b[O"}, {"focus", "blur"}},
      // Replies are never keys.
      {"OSC 11 reply", {"\x1b]11;rgb:1c1c/1c1c/1c1c\x1b\\"}, {"seq"}},
      {"device attributes and keyboard flags replies", {"\x1b[?62;22c\x1b[?15u"}, {"seq", "seq"}},
      // Split and lone.
      {"sequence split over two reads", {"\x1b[1;5", "A"}, {"press ctrl+up"}},
      {"UTF-8 split over two reads", {"\xe6\x97", "\xa5"}, {"press 日 [日]"}},
      {"lone ESC", {"\x1b"}, {"press esc"}},
  };
}

std::vector<std::string> describeAll(const std::vector<Msg>& msgs) {
  std::vector<std::string> out;
  for (const auto& m : msgs) out.push_back(Describe(m));
  return out;
}

// Every case decodes the same whatever way its bytes are cut into reads.
TEST(DecoderTest, EveryCutGivesTheSameMessages) {
  for (const auto& c : inputCases()) {
    std::string all;
    for (const auto& w : c.writes) all += w;
    // Runs up to all.size() itself, so the first and last rounds feed everything in one piece. No
    // Flush comes between the halves, so an ESC cut off from its b must still give alt+b.
    for (size_t cut = 0; cut <= all.size(); ++cut) {
      Decoder d;
      std::vector<Msg> got;
      d.Feed(std::string_view(all).substr(0, cut), got);
      d.Feed(std::string_view(all).substr(cut), got);
      if (d.Waiting()) d.Flush(got);
      EXPECT_EQ(describeAll(got), c.want) << c.name << " cut at " << cut;
    }
  }
}

TEST(DecoderTest, HeldBytesWaitForTheRestOrTheTimeout) {
  Decoder d;
  std::vector<Msg> got;
  d.Feed("\x1b", got);
  EXPECT_TRUE(got.empty());
  EXPECT_TRUE(d.Waiting());
  d.Feed("[", got);
  EXPECT_TRUE(got.empty());
  d.Flush(got);  // the time-out: ESC [ alone was alt+[
  EXPECT_EQ(describeAll(got), (std::vector<std::string>{"press alt+["}));

  // A reply cut short at the time-out is dropped, not typed.
  got.clear();
  d.Feed("\x1b]11;rgb:00", got);
  d.Flush(got);
  EXPECT_EQ(describeAll(got), (std::vector<std::string>{"seq"}));

  // A paste in progress never times out.
  got.clear();
  d.Feed("\x1b[200~abc\x1b[20", got);
  // The end marker is only half read here, yet Waiting is false because it requires that no paste
  // is open; the next two bytes complete ESC [ 201 ~.
  EXPECT_FALSE(d.Waiting());
  d.Feed("1~", got);
  EXPECT_EQ(describeAll(got), (std::vector<std::string>{"paste abc"}));
}

// The table again, typed into a real terminal that a running program reads.
TEST(ProgramInputTest, TableThroughAPseudoTerminal) {
  uitest::Pty pty(80, 24);
  ASSERT_TRUE(pty.Ok());
  uitest::Recorder model;
  ProgramOptions opts;
  opts.input = pty.Slave();
  opts.output = pty.Slave();
  opts.escapeTimeout = std::chrono::milliseconds(800);  // the split writes come well within it
  Program program(model, opts);
  base::Status status;
  std::thread loop([&] { status = program.Run(); });
  ASSERT_TRUE(model.WaitFor<WindowSizeMsg>());  // raw mode is on from here

  size_t seen = model.Count();
  for (const auto& c : inputCases()) {
    for (size_t i = 0; i < c.writes.size(); ++i) {
      // Gives the first write time to be read on its own, and stays far below the 800 ms after
      // which the held half would be flushed.
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(30));
      pty.Type(c.writes[i]);
    }
    ASSERT_TRUE(model.WaitCount(seen + c.want.size())) << c.name;
    auto msgs = model.Messages();
    std::vector<Msg> mine(msgs.begin() + static_cast<long>(seen), msgs.end());
    EXPECT_EQ(describeAll(mine), c.want) << c.name;
    seen = msgs.size();
  }

  // A new window size arrives after SIGWINCH.
  pty.Resize(100, 30);
  ::kill(::getpid(), SIGWINCH);
  ASSERT_TRUE(model.WaitCount(seen + 1));
  EXPECT_EQ(Describe(model.Messages()[seen]), "size 100x30");

  // Quit has to come before join, which waits for Run to return. The loop thread writes status, so
  // it is read only after the join.
  program.Quit();
  loop.join();
  EXPECT_TRUE(status.has_value());
}

}  // namespace
}  // namespace lumect::ui
