/*
 * Checks the notifier from the outside, by comparing the exact bytes and records that reach its
 * sink. Most tests build a notifyRig, which uses up the one-time detection and then puts a chosen
 * terminal, mode, sink and clock into the notifier. The commands that the notify functions return
 * run at once on the test's own thread, so the recording is complete when the checks read it.
 * Detection has its own table over made-up environments, and the last test leaves the sink empty
 * so that the real one writes its capture file.
 */
#include "tui/screen/notifications.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "tests/support/scoped_env.h"
#include "tui/model/model.h"

namespace lumect::tui {
namespace {

using namespace std::chrono_literals;

struct desktopCall {
  std::string title, message, bundleID;
  bool sound = false;
};

// Keeps what would have been shown, in call order. Terminal writes and desktop calls go to
// separate lists, so the order between the two channels is not recorded here; the capture test
// covers that. The lock honours the sink's contract that several tasks may call at once, while the
// tests read the lists without it once their commands have returned.
class recordingNotifySink : public notifySink {
 public:
  void DesktopNotify(const std::string& title, const std::string& message,
                     const std::string& bundleID, bool sound) override {
    std::lock_guard lock(mu);
    desktop.push_back({title, message, bundleID, sound});
  }
  void WriteTTY(const std::string& text) override {
    std::lock_guard lock(mu);
    tty.push_back(text);
  }
  std::mutex mu;
  std::vector<std::string> tty;
  std::vector<desktopCall> desktop;
};

// Runs the command and every command of a batch it holds, in order.
void runNotifyCmd(const ui::Cmd& c) {
  // The recursion passes through this check too, so an empty command inside a batch is skipped
  // like an empty one at the top.
  if (!c) return;
  ui::Msg msg = c();
  if (const auto* b = msg.As<ui::BatchMsg>()) {
    // Depth first: a nested batch finishes before its next sibling starts. This fixed order is
    // what lets the tests name terminal writes by index.
    for (const auto& x : b->cmds) runNotifyCmd(x);
  }
}

// The returned lookup owns its map, so it stays valid after the caller's argument is gone. A
// missing name gives an empty string, as envLookup requires, which makes it look the same as a
// variable set to nothing.
envLookup envFrom(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

// A notifier whose detection already ran over the given terminal.
struct notifyRig {
  // Declared before the notifier, which holds only a plain pointer to it: members are destroyed in
  // reverse order, so the clock outlives the rig's reference to the notifier.
  base::FakeClock clock;
  std::shared_ptr<recordingNotifySink> sink = std::make_shared<recordingNotifySink>();
  std::shared_ptr<notifier> n = newNotifier("/work/proj");

  explicit notifyRig(terminalEnv env = {}, NotifyMode mode = NotifyOn) {
    // This must come before env is assigned. It uses up the once flag, so no later initialisation
    // can replace the terminal the test chose.
    initNotifierWith(*n, envFrom({}), [] { return false; });
    n->env = std::move(env);
    n->mode = mode;
    n->sink = sink;
    n->clock = &clock;
  }
  void turn(const std::string& summary) { runNotifyCmd(notifyTurnComplete(*n, summary)); }
  void approval(const std::string& subject) { runNotifyCmd(notifyPermissionRequest(*n, subject)); }
};

TEST(NotifierDetectTest, OuterTerminalBundleAndTmuxPassthrough) {
  // The field asked tells whether tmux had to be queried at all. The rows expect that only inside
  // tmux, and only when the outer terminal is one that could show notifications itself; native is
  // then true only if tmux lets sequences through. Outside tmux, iTerm.app counts as native
  // without a query.
  struct Case {
    std::map<std::string, std::string> env;
    bool passthrough;
    std::string outer, bundle;
    bool native, asked;
  } cases[] = {
      {{{"TERM_PROGRAM", "iTerm.app"}}, false, "iTerm.app", "com.googlecode.iterm2", true, false},
      {{{"TERM_PROGRAM", "vscode"}}, false, "vscode", "com.microsoft.VSCode", false, false},
      {{{"TERM_PROGRAM", "WezTerm"}}, false, "WezTerm", "com.github.wez.wezterm", false, false},
      {{{"TERM_PROGRAM", "Apple_Terminal"}},
       false,
       "Apple_Terminal",
       "com.apple.Terminal",
       false,
       false},
      {{}, false, "", "com.apple.Terminal", false, false},
      // Outside tmux a "tmux" value is taken as it is.
      {{{"TERM_PROGRAM", "tmux"}, {"LC_TERMINAL", "iTerm2"}},
       false,
       "tmux",
       "com.apple.Terminal",
       false,
       false},
      {{{"TMUX", "/tmp/t,1,0"}, {"TERM_PROGRAM", "tmux"}, {"LC_TERMINAL", "iTerm2"}},
       true,
       "iTerm2",
       "com.googlecode.iterm2",
       true,
       true},
      {{{"TMUX", "/tmp/t,1,0"},
        {"TERM_PROGRAM", "tmux"},
        {"__CFBundleIdentifier", "com.mitchellh.ghostty"}},
       false,
       "ghostty",
       "com.mitchellh.ghostty",
       false,
       true},
      {{{"TMUX", "/tmp/t,1,0"},
        {"TERM_PROGRAM", "tmux"},
        {"__CFBundleIdentifier", "com.googlecode.iterm2"}},
       true,
       "iTerm.app",
       "com.googlecode.iterm2",
       true,
       true},
      {{{"TMUX", "/tmp/t,1,0"}, {"TERM_PROGRAM", "tmux"}},
       true,
       "tmux",
       "com.apple.Terminal",
       false,
       false},
      {{{"TMUX", "/tmp/t,1,0"}, {"TERM_PROGRAM", "Ghostty"}},
       true,
       "Ghostty",
       "com.mitchellh.ghostty",
       true,
       true},
  };
  for (const auto& c : cases) {
    bool asked = false;
    const terminalEnv t = detectTerminalEnv(envFrom(c.env), [&] {
      asked = true;
      return c.passthrough;
    });
    // Two rows share the outer name "tmux", so the suffix tells them apart in a failure message.
    const std::string label = c.outer + (c.env.count("TMUX") ? " in tmux" : "");
    EXPECT_EQ(t.inTmux, c.env.count("TMUX") == 1) << label;
    EXPECT_EQ(t.outerTerminal, c.outer) << label;
    EXPECT_EQ(t.bundleID, c.bundle) << label;
    EXPECT_EQ(t.hasNativeNotify, c.native) << label;
    EXPECT_EQ(asked, c.asked) << label;
    // The answer counts only if it was asked for: the row with TMUX set and no other hint offers
    // true, is never queried, and so must stay false.
    EXPECT_EQ(t.passthroughReady, c.asked && c.passthrough) << label;
  }

  // Detection runs once: a later environment changes nothing.
  notifier n;
  initNotifierWith(n, envFrom({{"TERM_PROGRAM", "iTerm2"}}), [] { return false; });
  initNotifierWith(n, envFrom({{"TERM_PROGRAM", "vscode"}}), [] { return false; });
  EXPECT_EQ(n.env.outerTerminal, "iTerm2");
  EXPECT_FALSE(n.terminalFrontmost.load());
}

// The three decisions are checked independently. In the "off" row the desktop and bell answers are
// still true, so neither may be used without asking shouldNotify first. NotifyAlways overrides
// focus, a frontmost terminal and native support alike.
TEST(NotifierDecisionTest, ModeTmuxNativeNotificationsAndFocus) {
  struct Case {
    const char* name;
    NotifyMode mode;
    bool tmux, native, frontmost, focused;
    bool notify, desktop, bell;
  } cases[] = {
      {"off", NotifyOff, false, false, false, false, false, true, true},
      {"always, focused, native", NotifyAlways, false, true, true, true, true, true, true},
      {"on, native, unfocused", NotifyOn, false, true, false, false, true, false, true},
      {"on, focused", NotifyOn, false, false, false, true, false, true, true},
      {"on, plain terminal frontmost", NotifyOn, false, false, true, false, false, true, true},
      {"on, plain terminal, the Linux default", NotifyOn, false, false, false, false, true, true,
       true},
      {"on, tmux frontmost", NotifyOn, true, false, true, false, true, false, false},
      {"on, tmux not frontmost", NotifyOn, true, false, false, false, true, true, true},
      {"on, tmux with native passthrough", NotifyOn, true, true, true, false, true, false, true},
  };
  for (const auto& c : cases) {
    // The fields not named keep their defaults, so passthroughReady is false even in the row
    // called native passthrough: hasNativeNotify alone decides there.
    notifyRig r(terminalEnv{.inTmux = c.tmux, .hasNativeNotify = c.native}, c.mode);
    r.n->terminalFrontmost = c.frontmost;
    r.n->focused = c.focused;
    EXPECT_EQ(shouldNotify(*r.n), c.notify) << c.name;
    EXPECT_EQ(shouldSendDesktopNotify(*r.n), c.desktop) << c.name;
    EXPECT_EQ(shouldSendBell(*r.n), c.bell) << c.name;
    // A decision against notifying sends nothing at all.
    r.turn("s");
    r.approval("bash");
    // The "on, tmux frontmost" row expects terminal output although its desktop and bell answers
    // are both false, so the other sequences do not hang on those two.
    EXPECT_EQ(r.sink->tty.empty(), !c.notify) << c.name;
  }
}

TEST(NotifierOutputTest, TurnCompleteSequencesWrappedForTmuxTitleNot) {
  notifyRig plain(terminalEnv{.bundleID = "com.apple.Terminal"}, NotifyAlways);
  plain.turn("1s · 3 tool calls");
  // The order is part of the check: title, OSC 99, OSC 9, bell. Both halves of the OSC 99
  // notification, title and body, travel in a single write.
  EXPECT_EQ(plain.sink->tty, (std::vector<std::string>{
                                 "\x1b]2;\u26A1 lumect: waiting for input\a",
                                 "\x1b]99;i=lumect;d=0;p=title;a=focus;lumect\a"
                                 "\x1b]99;i=lumect;d=1;p=body;waiting for input\a",
                                 "\x1b]9;Turn complete \u2014 1s · 3 tool calls\a",
                                 "\a",
                             }));
  ASSERT_EQ(plain.sink->desktop.size(), 1u);
  EXPECT_EQ(plain.sink->desktop[0].title, "lumect: Turn complete");
  EXPECT_EQ(plain.sink->desktop[0].message, "1s · 3 tool calls");
  EXPECT_EQ(plain.sink->desktop[0].bundleID, "com.apple.Terminal");
  EXPECT_TRUE(plain.sink->desktop[0].sound);

  notifyRig tmux(terminalEnv{.inTmux = true}, NotifyAlways);
  tmux.turn("s");
  ASSERT_EQ(tmux.sink->tty.size(), 4u);
  // tmux handles the title and the bell itself, so both go out exactly as in a plain terminal.
  EXPECT_EQ(tmux.sink->tty[0], "\x1b]2;\u26A1 lumect: waiting for input\a");
  // One wrapper holds both halves. The ESC that starts each half is doubled, the inner BEL bytes
  // stay single, and the last ESC with its backslash closes the wrapper.
  EXPECT_EQ(tmux.sink->tty[1],
            "\x1bPtmux;\x1b\x1b]99;i=lumect;d=0;p=title;a=focus;lumect\a"
            "\x1b\x1b]99;i=lumect;d=1;p=body;waiting for input\a\x1b\\");
  EXPECT_EQ(tmux.sink->tty[2], "\x1bPtmux;\x1b\x1b]9;Turn complete \u2014 s\a\x1b\\");
  EXPECT_EQ(tmux.sink->tty[3], "\a");

  // An empty summary names the working folder.
  notifyRig empty(terminalEnv{}, NotifyAlways);
  empty.turn("");
  EXPECT_EQ(empty.sink->tty[2], "\x1b]9;Turn complete \u2014 proj\a");
  EXPECT_EQ(empty.sink->desktop.at(0).message, "proj");
}

// The limit counts bytes. With 16 letters the prefix ends at byte 26 and "é" takes the next two,
// so a cut at 27 would keep half of it; the cut moves back to 26 and the result is 29 bytes long.
TEST(NotifierOutputTest, ApprovalTitleCutAndInertTexts) {
  // "approval: " is 10 bytes: 20 more fit, 21 are cut to 27 bytes and "...".
  EXPECT_EQ(approvalTitleText(std::string(20, 'a')), "approval: " + std::string(20, 'a'));
  EXPECT_EQ(approvalTitleText(std::string(21, 'a')), "approval: " + std::string(17, 'a') + "...");
  // The cut never splits a character: "é" would straddle byte 27.
  EXPECT_EQ(approvalTitleText(std::string(16, 'a') + "\u00e9zzzz"),
            "approval: " + std::string(16, 'a') + "...");

  notifyRig r(terminalEnv{}, NotifyOn);
  r.approval("ask_user");
  ASSERT_EQ(r.sink->tty.size(), 4u);
  EXPECT_EQ(r.sink->tty[0], "\x1b]2;\u26A1 lumect: approval: ask_user\a");
  EXPECT_EQ(r.sink->tty[2], "\x1b]9;Approval needed: ask_user\a");
  ASSERT_EQ(r.sink->desktop.size(), 1u);
  EXPECT_EQ(r.sink->desktop[0].title, "lumect: Approval needed");
  EXPECT_EQ(r.sink->desktop[0].message, "ask_user");

  // A subject with control characters cannot end the sequence or start another.
  r.sink->tty.clear();
  // ESC, BEL and U+009B, the one-character form of ESC [, are dropped while the printable
  // characters around them stay. The subject is short enough that the title's length limit plays
  // no part.
  r.approval("x\x1b]2;evil\a\u009b2J");
  ASSERT_EQ(r.sink->tty.size(), 4u);
  EXPECT_EQ(r.sink->tty[0], "\x1b]2;\u26A1 lumect: approval: x]2;evil2J\a");
  EXPECT_EQ(r.sink->tty[2], "\x1b]9;Approval needed: x]2;evil2J\a");
}

TEST(NotifierOutputTest, TurnDebounceAndSwitches) {
  notifyRig r(terminalEnv{}, NotifyOn);
  r.turn("one");
  r.clock.Advance(300ms);
  r.turn("two");  // too soon after the first
  EXPECT_EQ(r.sink->desktop.size(), 1u);
  r.approval("bash");  // approvals have no minimum gap
  EXPECT_EQ(r.sink->desktop.size(), 2u);
  // The clock now stands 500 ms after "one" but only 200 ms after "two". That "three" gets through
  // shows that neither a suppressed turn nor an approval restarts the gap.
  r.clock.Advance(200ms);
  r.turn("three");
  ASSERT_EQ(r.sink->desktop.size(), 3u);
  EXPECT_EQ(r.sink->desktop[2].message, "three");

  // A switch set for one kind wins over Enabled: with Enabled false and TurnComplete true, turns
  // still notify and approvals do not.
  struct Case {
    const char* name;
    config::NotificationConfig cfg;
    bool turn, approval, sound;
  } cases[] = {
      {"defaults", {}, true, true, true},
      {"all off", {.Enabled = false}, false, false, true},
      {"all off but turns", {.Enabled = false, .TurnComplete = true}, true, false, true},
      {"no approvals", {.PermissionRequest = false}, true, false, true},
      {"no turns", {.TurnComplete = false}, false, true, true},
      {"silent", {.Sound = false}, true, true, false},
  };
  for (const auto& c : cases) {
    // A fresh rig for each case starts with no last notification time, so the turn gap cannot hide
    // a result.
    notifyRig s(terminalEnv{}, NotifyOn);
    s.n->config = c.cfg;
    s.turn("t");
    EXPECT_EQ(s.sink->desktop.size(), c.turn ? 1u : 0u) << c.name;
    s.approval("bash");
    // The count is cumulative, since the turn's notification is still in the list: "no turns"
    // expects 0 and then 1.
    EXPECT_EQ(s.sink->desktop.size(), (c.turn ? 1u : 0u) + (c.approval ? 1u : 0u)) << c.name;
    // With everything off there is no call to look at, so the sound value in that row is not
    // checked.
    if (!s.sink->desktop.empty()) {
      EXPECT_EQ(s.sink->desktop[0].sound, c.sound) << c.name;
    }
  }
}

TEST(NotifierOutputTest, ClearTerminalUrgentResetsTheTitleUnlessOff) {
  for (const NotifyMode mode : {NotifyOn, NotifyAlways, NotifyOff}) {
    // Run as if inside tmux, to show that the title reset is not wrapped either.
    notifyRig r(terminalEnv{.inTmux = true}, mode);
    clearTerminalUrgent(*r.n);
    EXPECT_EQ(r.sink->tty, mode == NotifyOff ? std::vector<std::string>{}
                                             : std::vector<std::string>{"\x1b]2;lumect\a"});
  }
}

TEST(NotifierCaptureTest, RealSinkAppendsRecordsInsteadOfShowing) {
  // mkdtemp writes the generated name over the X characters, so it needs a modifiable string.
  std::string tmpl = (std::filesystem::temp_directory_path() / "lumect-notify-XXXXXX").string();
  const std::string dir = mkdtemp(tmpl.data());
  const std::string file = dir + "/captured.jsonl";
  {
    testsupport::ScopedEnv capture("LUMECT_VERIFY_NOTIFICATIONS", file);
    notifier n;
    initNotifierWith(n, envFrom({}), [] { return false; });
    n.mode = NotifyAlways;  // no sink: the real one
    runNotifyCmd(notifyTurnComplete(n, "done"));
  }
  // A file that was never written reads as empty text; the loop is then skipped and the comparison
  // of kinds reports the failure.
  const std::string text = base::ReadFile(file).value_or("");
  std::vector<std::string> kinds, bodies;
  size_t at = 0;
  while (at < text.size()) {
    const size_t nl = text.find('\n', at);
    auto rec = base::Parse(text.substr(at, nl - at));
    ASSERT_TRUE(rec) << text;
    kinds.push_back((*rec)["Kind"].get<std::string>());
    bodies.push_back((*rec)["Body"].get<std::string>());
    if (kinds.back() == "desktop") {
      EXPECT_EQ((*rec)["Title"], "lumect: Turn complete");
    } else {
      // Terminal records carry the raw sequence in Body and leave Title empty.
      EXPECT_EQ((*rec)["Title"], "");
    }
    at = nl + 1;
  }
  // Both channels append to the same file, so this also fixes the order between them: the four
  // terminal writes come before the desktop notification.
  EXPECT_EQ(kinds,
            (std::vector<std::string>{"terminal", "terminal", "terminal", "terminal", "desktop"}));
  ASSERT_EQ(bodies.size(), 5u);
  // The control bytes must survive being written as JSON and parsed back.
  EXPECT_EQ(bodies[0], "\x1b]2;\u26A1 lumect: waiting for input\a");
  EXPECT_EQ(bodies[2], "\x1b]9;Turn complete \u2014 done\a");
  EXPECT_EQ(bodies[3], "\a");
  EXPECT_EQ(bodies[4], "done");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace lumect::tui
