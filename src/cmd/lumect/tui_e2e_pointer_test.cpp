// End-to-end runs of the mouse on the full-screen mode: SGR mouse reports and keyboard-protocol
// key events sent as raw bytes, as a terminal would send them.
#include <sys/stat.h>

#include "cmd/lumect/tui_e2e_test_fixture.h"

namespace lumect {
namespace {

using namespace tui_e2e;

// An SGR mouse report; x and y from 0 as on the screen, final 'M' for a press or motion, 'm' for
// a release.
std::string SgrMouse(int button, int x, int y, char final) {
  return "\x1b[<" + std::to_string(button) + ";" + std::to_string(x + 1) + ";" +
         std::to_string(y + 1) + final;
}

std::vector<std::string> ScreenRows(const std::string& screen) {
  std::vector<std::string> rows;
  std::istringstream in(screen);
  for (std::string line; std::getline(in, line);) rows.push_back(line);
  return rows;
}

// Row and column of the first cell showing text; the screen holds no wide characters here.
std::optional<std::pair<int, int>> Find(const std::string& screen, const std::string& text) {
  const auto rows = ScreenRows(screen);
  for (size_t r = 0; r < rows.size(); ++r) {
    const size_t at = rows[r].find(text);
    if (at == std::string::npos) continue;
    int col = 0;
    for (size_t i = 0; i < at; ++i) col += (static_cast<unsigned char>(rows[r][i]) & 0xC0) != 0x80;
    return std::make_pair(static_cast<int>(r), col);
  }
  return std::nullopt;
}

std::string Trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  size_t a = 0;
  while (a < s.size() && s[a] == ' ') ++a;
  return s.substr(a);
}

class TuiPointerRun : public TuiRun {
 protected:
  // A recording xdg-open first on PATH: each call appends its argument count and arguments.
  std::string InstallRecordingOpener() {
    const std::string bin = home_.Root() + "/bin";
    fs::create_directories(bin);
    const std::string log = home_.Root() + "/opened";
    EXPECT_TRUE(base::WriteFile(bin + "/xdg-open",
                                "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" >> '" + log + "'\n"));
    ::chmod((bin + "/xdg-open").c_str(), 0755);
    const char* path = std::getenv("PATH");
    extraEnv_.emplace_back("PATH", bin + ":" + (path ? path : "/usr/bin:/bin"));
    return log;
  }
};

// A drag across the footer copies its text; without a clipboard program the copy goes out as
// OSC 52, which tmux turns into a paste buffer.
TEST_F(TuiPointerRun, FooterDragReachesTheTerminalClipboard) {
  constexpr int kHeight = 30;
  Start({}, 100, kHeight);
  ASSERT_TRUE(Await({"ready. Serving m"}).ok) << Diag(pane_->Capture());
  ASSERT_TRUE(pane_->Tmux({"set-option", "-s", "set-clipboard", "on"}));
  const auto rows = ScreenRows(pane_->Capture());
  ASSERT_GT(rows.size(), static_cast<size_t>(kHeight - 2)) << Diag(pane_->Capture());
  const std::string footer = rows[kHeight - 2];
  const std::string want = Trimmed(footer);
  ASSERT_FALSE(want.empty()) << Diag(pane_->Capture());
  const int end = static_cast<int>(footer.size()) + 1;

  ASSERT_TRUE(
      pane_->SendBytes(SgrMouse(0, 0, kHeight - 2, 'M') + SgrMouse(32, end / 2, kHeight - 2, 'M') +
                       SgrMouse(32, end, kHeight - 2, 'M') + SgrMouse(0, end, kHeight - 2, 'm')));
  std::string buffer;
  const bool copied = PollUntil([&] {
    buffer = pane_->Tmux({"show-buffer"}).value_or("");
    return buffer == want;
  });
  EXPECT_TRUE(copied) << "buffer: [" << buffer << "] want: [" << want << "]\n"
                      << Diag(pane_->Capture());
  Quit();
}

// A bare left Ctrl press in the keyboard protocol turns link mode on: the URL under the pointer
// is underlined, and a click on it (Ctrl still held) hands it to xdg-open as one argument.
TEST_F(TuiPointerRun, LinkModeClickOpensTheURLWithXdgOpen) {
  const std::string log = InstallRecordingOpener();
  const std::string url = "https://example.com/docs/page?a=1&b=2";
  ScriptChat({testsupport::chat::TextAnswer({"Docs are at " + url + " today."})});
  Start({});
  ASSERT_TRUE(Await({"ready. Serving m"}).ok) << Diag(pane_->Capture());
  Submit("where are the docs");
  auto screen = Await({url + " today.", "Cooked for"});
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  const auto at = Find(screen.text, url);
  ASSERT_TRUE(at) << Diag(screen.text);
  const int x = at->second + 5, y = at->first;

  // The pointer comes to rest on the link with no modifier, then Ctrl goes down on its own.
  ASSERT_TRUE(pane_->SendBytes(SgrMouse(35, x, y, 'M')));
  ASSERT_TRUE(pane_->SendBytes("\x1b[57442;5u"));
  auto underlined = pane_->WaitFor(
      [&](const std::string& t) {
        return std::regex_search(t, std::regex("\x1b\\[[0-9;]*\\b4[;m][^\n]*https://example"));
      },
      kPaneWait, true);
  EXPECT_TRUE(underlined.ok) << underlined.text;
  EXPECT_FALSE(fs::exists(log));

  ASSERT_TRUE(pane_->SendBytes(SgrMouse(16, x, y, 'M') + SgrMouse(16, x, y, 'm')));
  ASSERT_TRUE(pane_->SendBytes("\x1b[57442;5:3u"));
  std::string opened;
  const bool ran = PollUntil([&] {
    opened = base::ReadFile(log).value_or("");
    return !opened.empty();
  });
  EXPECT_TRUE(ran) << Diag(pane_->Capture());
  EXPECT_EQ(opened, "1\n" + url + "\n");
  Quit();
}

// At the bottom of an answer longer than the screen, the link mode's underline and a drag's copy
// land on the row under the pointer, not on the one below it.
TEST_F(TuiPointerRun, AtTheBottomOfALongAnswerThePointerActsOnItsOwnRow) {
  std::string answer;
  for (int i = 10; i < 70; ++i) {
    answer += "- row " + std::to_string(i) + " https://example.com/p" + std::to_string(i) + "\n";
  }
  ScriptChat({testsupport::chat::TextAnswer({answer})});
  Start({});
  ASSERT_TRUE(Await({"ready. Serving m"}).ok) << Diag(pane_->Capture());
  ASSERT_TRUE(pane_->Tmux({"set-option", "-s", "set-clipboard", "on"}));
  Submit("list the rows");
  auto screen = Await({"row 69 https://example.com/p69", "Cooked for"});
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  // A row a few above the answer's end, and its last row.
  for (const char* row : {"row 64 ", "row 69 "}) {
    const auto at = Find(pane_->Capture(), row);
    ASSERT_TRUE(at) << Diag(pane_->Capture());
    const std::string number = std::string(row).substr(4, 2);
    const int x = at->second, y = at->first;

    // Ctrl goes down with the pointer resting on the row's link.
    ASSERT_TRUE(pane_->SendBytes(SgrMouse(35, x + 12, y, 'M')));
    ASSERT_TRUE(pane_->SendBytes("\x1b[57442;5u"));
    const std::regex underlined("\x1b\\[4[;m][^\n]*https://example\\.com/p([0-9]+)");
    auto shown = pane_->WaitFor(
        [&](const std::string& t) { return std::regex_search(t, underlined); }, kPaneWait, true);
    ASSERT_TRUE(shown.ok) << shown.text;
    std::smatch hit;
    std::regex_search(shown.text, hit, underlined);
    EXPECT_EQ(hit[1].str(), number) << shown.text;
    ASSERT_TRUE(pane_->SendBytes("\x1b[57442;5:3u"));
    ASSERT_TRUE(
        pane_
            ->WaitFor([&](const std::string& t) { return !std::regex_search(t, underlined); },
                      kPaneWait, true)
            .ok);

    // A drag over "row NN" copies exactly that.
    ASSERT_TRUE(pane_->SendBytes(SgrMouse(0, x, y, 'M') + SgrMouse(32, x + 3, y, 'M') +
                                 SgrMouse(32, x + 6, y, 'M') + SgrMouse(0, x + 6, y, 'm')));
    std::string buffer;
    const bool copied = PollUntil([&] {
      buffer = pane_->Tmux({"show-buffer"}).value_or("");
      return buffer == "row " + number;
    });
    EXPECT_TRUE(copied) << "buffer: [" << buffer << "] want row " << number << "\n"
                        << Diag(pane_->Capture());
  }
  Quit();
}

// A click on a long paste's placeholder in the composer puts the pasted text in its place, and
// the prompt then sends it as it now stands.
TEST_F(TuiPointerRun, ClickExpandsAPastePlaceholder) {
  ScriptChat({testsupport::chat::TextAnswer({"Read it."})});
  Start({});
  ASSERT_TRUE(Await({"ready. Serving m"}).ok) << Diag(pane_->Capture());
  std::string text;
  for (int i = 0; text.size() < 600; ++i) text += "pw" + std::to_string(i) + " ";
  ASSERT_TRUE(pane_->Paste(text));
  auto screen = Await({"❯ [Pasted #1]"});
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  const auto at = Find(screen.text, "[Pasted #1]");
  ASSERT_TRUE(at) << Diag(screen.text);
  // A plain press and release on its "P".
  ASSERT_TRUE(pane_->SendBytes(SgrMouse(0, at->second + 1, at->first, 'M') +
                               SgrMouse(0, at->second + 1, at->first, 'm')));
  screen = AwaitFor([](const std::string& t) {
    return t.find("pw0 pw1 pw2") != std::string::npos && t.find("[Pasted") == std::string::npos;
  });
  EXPECT_TRUE(screen.ok) << Diag(screen.text);
  ASSERT_TRUE(pane_->SendKeys({"Enter"}));
  ASSERT_TRUE(Await({"Read it.", "Cooked for"}).ok) << Diag(pane_->Capture());
  const auto bodies = ChatBodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_THAT(bodies[0], HasSubstr("pw0 pw1 pw2"));
  EXPECT_THAT(bodies[0], Not(HasSubstr("[Pasted")));
  Quit();
}

}  // namespace
}  // namespace lumect
