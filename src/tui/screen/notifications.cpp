/*
 * Tells the user that a turn has ended or an approval is needed, through escape sequences, the
 * bell and the desktop. The notify functions first ask whether to notify at all, then build a
 * batch of commands that write to the notifier's sink when they are run. What the terminal can do
 * is detected once per notifier, on first need, and steers both that decision and the choice of
 * channels. Text placed in a sequence is stripped of control characters first, and inside tmux the
 * notification sequences are wrapped to reach the outer terminal.
 */
#include "tui/screen/notifications.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "notifycapture/notifycapture.h"
#include "platform/desktop_notify.h"
#include "tui/model/model.h"
#include "tui/screen/notifications.h"

namespace lumect::tui {

namespace {

using namespace std::chrono_literals;

// Applies between turn notices only; approval requests neither check nor restart it.
constexpr auto kTurnNotifyGap = 500ms;
constexpr auto kTmuxQueryLimit = 2s;

// native marks terminals that are left to show the notice from an escape sequence, which makes the
// desktop channel unnecessary.
struct notifyTerminalInfo {
  const char* name;
  const char* bundleID;
  bool native;
};
// Names are compared exactly, so a terminal known under two spellings needs two rows.
// detectOuterTerminal itself returns "iTerm.app" and "ghostty".
constexpr notifyTerminalInfo kNotifyTerminals[] = {
    {"iTerm2", "com.googlecode.iterm2", true},  {"iTerm.app", "com.googlecode.iterm2", true},
    {"vscode", "com.microsoft.VSCode", false},  {"Ghostty", "com.mitchellh.ghostty", true},
    {"ghostty", "com.mitchellh.ghostty", true}, {"WezTerm", "com.github.wez.wezterm", false},
};

std::string notifyProcessEnv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// Control characters (C0, DEL, C1) dropped and invalid bytes replaced: what goes inside an
// escape sequence must not end it or open another.
std::string notifyInertText(std::string_view text) {
  // Repairing comes before decoding: a stray 0x9B byte turns into U+FFFD and stays, while a
  // properly encoded U+009B is a C1 control and is dropped below. "a", ESC, "]b" comes out as
  // "a]b".
  const std::string valid = base::ToValidUTF8(text, "\uFFFD");
  std::string out;
  out.reserve(valid.size());
  std::string_view rest(valid);
  while (!rest.empty()) {
    const base::DecodedRune r = base::DecodeRune(rest);
    const bool control = r.rune < 0x20 || (r.rune >= 0x7F && r.rune <= 0x9F);
    if (!control) out.append(rest.substr(0, static_cast<size_t>(r.size)));
    rest.remove_prefix(static_cast<size_t>(r.size));
  }
  return out;
}

std::string notifyPassthrough(bool inTmux, std::string seq) {
  return inTmux ? tmuxPassthroughWrap(seq) : seq;
}

// The four channels of one notification, run together.
ui::Cmd notifyChannels(notifier& n, const std::string& titleText, const std::string& osc9Text,
                       const std::string& desktopTitle, const std::string& message) {
  // The commands run later, so they hold the sink by shared pointer and copies of the texts and
  // flags, not a reference to the notifier.
  std::shared_ptr<notifySink> sink = getSink(n);
  const bool tmux = n.env.inTmux;
  std::vector<ui::Cmd> cmds;
  cmds.push_back([sink, tmux, titleText]() -> ui::Msg {
    // The title is the outer terminal's business only when tmux shows it; it is never wrapped.
    sink->WriteTTY(titleSequence(titleText));
    // Shares a command with the title so that the two are written in this order; separate commands
    // of a batch have no fixed order.
    sink->WriteTTY(notifyPassthrough(tmux, osc99Sequence(titleText)));
    return {};
  });
  cmds.push_back([sink, tmux, osc9Text]() -> ui::Msg {
    sink->WriteTTY(notifyPassthrough(tmux, osc9Sequence(osc9Text)));
    return {};
  });
  // Decided now, while the batch is built; a later change of mode does not affect commands already
  // handed out.
  if (shouldSendBell(n)) {
    cmds.push_back([sink]() -> ui::Msg {
      sink->WriteTTY("\a");
      return {};
    });
  }
  if (shouldSendDesktopNotify(n)) {
    cmds.push_back([sink, desktopTitle, message, bundle = n.env.bundleID,
                    sound = n.config.IsSoundEnabled()]() -> ui::Msg {
      sink->DesktopNotify(desktopTitle, message, bundle, sound);
      return {};
    });
  }
  return ui::Batch(std::move(cmds));
}

}  // namespace

void realNotifySink::WriteTTY(const std::string& text) {
  // A true result means the text was captured, and nothing reaches the terminal.
  if (notifycapture::Record("terminal", "", text)) return;
  writeTTY(text);
}

void realNotifySink::DesktopNotify(const std::string& title, const std::string& message,
                                   const std::string&, bool) {
  if (notifycapture::Record("desktop", title, message)) return;
  // Linux desktops take neither an application to activate nor a sound name.
  platform::DesktopNotify(title, message);
}

// Sets the folder only. The terminal is examined at the first initNotifier call, so creating a
// notifier starts no tmux process.
std::shared_ptr<notifier> newNotifier(std::string directory) {
  auto n = std::make_shared<notifier>();
  n->directory = std::move(directory);
  return n;
}

// Inside tmux TERM_PROGRAM usually names tmux itself, so the outer terminal is sought in
// LC_TERMINAL and then in the bundle identifier. "tmux" is the answer when neither helps.
std::string detectOuterTerminal(bool inTmux, const envLookup& env) {
  std::string program = env("TERM_PROGRAM");
  if (!inTmux || program != "tmux") return program;
  if (std::string lc = env("LC_TERMINAL"); !lc.empty()) return lc;
  const std::string bundle = env("__CFBundleIdentifier");
  if (bundle == "com.googlecode.iterm2") return "iTerm.app";
  if (bundle == "com.mitchellh.ghostty") return "ghostty";
  return "tmux";
}

terminalEnv detectTerminalEnv(const envLookup& env, const std::function<bool()>& tmuxPassthrough) {
  terminalEnv t;
  t.inTmux = !env("TMUX").empty();
  t.outerTerminal = detectOuterTerminal(t.inTmux, env);
  // The fallback for programs the table does not list.
  t.bundleID = "com.apple.Terminal";
  for (const auto& k : kNotifyTerminals) {
    if (t.outerTerminal == k.name) {
      t.bundleID = k.bundleID;
      t.hasNativeNotify = k.native;
    }
  }
  // tmux is queried only when the answer matters. Without passthrough the outer terminal would not
  // get the sequence, so the native route is given up and the desktop channel takes over.
  if (t.inTmux && t.hasNativeNotify) {
    t.passthroughReady = tmuxPassthrough();
    t.hasNativeNotify = t.passthroughReady;
  }
  return t;
}

// A missing tmux, an error exit or a reply later than the limit all count as no passthrough. -gv
// prints the bare value of the global option.
bool checkTmuxPassthrough() {
  base::Command cmd;
  cmd.argv = {"tmux", "show-options", "-gv", "allow-passthrough"};
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kTmuxQueryLimit);
  auto out = base::Output(ctx, cmd);
  cancel();
  if (!out || !out->Check()) return false;
  const std::string_view v = base::TrimSpace(out->stdOut);
  return v == "on" || v == "all";
}

// call_once makes the first environment final for this notifier. A caller with its own lookup has
// to come before anything that calls initNotifier, such as shouldNotify; later calls change
// nothing.
void initNotifierWith(notifier& n, const envLookup& env,
                      const std::function<bool()>& tmuxPassthrough) {
  std::call_once(n.once, [&] {
    n.env = detectTerminalEnv(env, tmuxPassthrough);
    // No frontmost check exists here: the terminal stays "not frontmost" and focus decides.
    n.terminalFrontmost.store(false);
  });
}

void initNotifier(notifier& n) {
  initNotifierWith(n, notifyProcessEnv, checkTmuxPassthrough);
}

void initNotifier(model& m) {
  if (m.notifier) initNotifier(*m.notifier);
}

// The order matters: NotifyAlways is tested before focus and so notifies even in a focused
// terminal. The last line is true as long as terminalFrontmost keeps the false that
// initNotifierWith stored.
bool shouldNotify(notifier& n) {
  initNotifier(n);
  if (n.mode == NotifyOff) return false;
  if (n.mode == NotifyAlways) return true;
  if (n.focused) return false;
  return n.env.inTmux || n.env.hasNativeNotify || !n.terminalFrontmost.load();
}

// NotifyAlways sends to the desktop even where the terminal shows the notice natively; in other
// modes a native terminal rules it out, to avoid showing it twice.
bool shouldSendDesktopNotify(notifier& n) {
  initNotifier(n);
  if (n.mode == NotifyAlways) return true;
  if (n.env.hasNativeNotify) return false;
  return !(n.env.inTmux && n.terminalFrontmost.load());
}

// Unlike the desktop channel, a native terminal turns the bell on, and the mode is not consulted.
bool shouldSendBell(notifier& n) {
  initNotifier(n);
  if (n.env.hasNativeNotify) return true;
  return !(n.env.inTmux && n.terminalFrontmost.load());
}

// "/work/proj" gives "proj"; a path without a slash is used whole, and one ending in a slash gives
// "".
std::string contextLine(const notifier& n) {
  const size_t slash = n.directory.rfind('/');
  return slash == std::string::npos ? n.directory : n.directory.substr(slash + 1);
}

std::string approvalTitleText(std::string_view subject) {
  std::string text = "approval: " + std::string(subject);
  // The prefix takes 10 bytes, so a subject of up to 20 stays whole. Longer text is cut to at most
  // 27 bytes, without splitting a character, and the dots bring it to 30.
  if (text.size() > 30) text = std::string(base::TruncateUTF8(text, 27)) + "...";
  return text;
}

std::string titleSequence(std::string_view text) {
  return "\x1b]2;\u26A1 lumect: " + notifyInertText(text) + "\a";
}
std::string titleResetSequence() {
  return "\x1b]2;lumect\a";
}
// Two parts of one notification joined by the same i value: d=0 announces more to come, d=1
// completes it with the text as body.
std::string osc99Sequence(std::string_view text) {
  return "\x1b]99;i=lumect;d=0;p=title;a=focus;lumect\a\x1b]99;i=lumect;d=1;p=body;" +
         notifyInertText(text) + "\a";
}
std::string osc9Sequence(std::string_view text) {
  return "\x1b]9;" + notifyInertText(text) + "\a";
}
std::string tmuxPassthroughWrap(std::string_view seq) {
  std::string out = "\x1bPtmux;";
  for (char c : seq) {
    out += c;
    if (c == '\x1b') out += c;
  }
  return out + "\x1b\\";
}

void writeTTY(std::string_view text) {
  // Opens the controlling terminal directly, so the sequences arrive there even when standard
  // output is redirected.
  const int fd = ::open("/dev/tty", O_WRONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    base::LogWarn("writeTTY: " + base::Error::FromErrno(errno, "open", "/dev/tty").Text());
    return;
  }
  size_t off = 0;
  while (off < text.size()) {
    // A write may take only part of the text; off moves on by what was accepted. An interrupted
    // call is repeated, other failures drop the rest without a message.
    const ssize_t w = ::write(fd, text.data() + off, text.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    off += static_cast<size_t>(w);
  }
  ::close(fd);
}

// A sink set on the notifier wins, which lets a caller observe the output; the other notifiers
// share one real sink.
std::shared_ptr<notifySink> getSink(notifier& n) {
  if (n.sink) return n.sink;
  static const auto real = std::make_shared<realNotifySink>();
  return real;
}

void clearTerminalUrgent(notifier& n) {
  if (n.mode == NotifyOff) return;
  getSink(n)->WriteTTY(titleResetSequence());
}

ui::Cmd notifyTurnComplete(notifier& n, const std::string& summary) {
  if (!shouldNotify(n) || !n.config.IsTurnCompleteEnabled()) return nullptr;
  const base::TimePoint now = n.clock->Now();
  // The time is stored only for a notice that goes out. With notices at 0 and 300 ms the second is
  // dropped and the gap still counts from 0, so one at 500 ms passes.
  if (n.lastNotifyTime && now - *n.lastNotifyTime < kTurnNotifyGap) return nullptr;
  n.lastNotifyTime = now;
  const std::string body = summary.empty() ? contextLine(n) : summary;
  return notifyChannels(n, "waiting for input", "Turn complete \u2014 " + body,
                        "lumect: Turn complete", body);
}

// A null command means there is nothing to send. The title gets the shortened subject, the other
// texts the full one.
ui::Cmd notifyPermissionRequest(notifier& n, const std::string& subject) {
  if (!shouldNotify(n) || !n.config.IsPermissionRequestEnabled()) return nullptr;
  return notifyChannels(n, approvalTitleText(subject), "Approval needed: " + subject,
                        "lumect: Approval needed", subject);
}

int notifierMode(const notifier& n) {
  return n.mode;
}

// Without a notifier this is false, and so is terminalFocused: "not off" does not prove that a
// notifier exists.
bool model::notificationsOff() const {
  return notifier && notifier->mode == NotifyOff;
}
bool model::terminalFocused() const {
  return notifier && notifier->focused;
}
void model::setTerminalFocused(bool focused) {
  if (notifier) notifier->focused = focused;
}
void model::clearTerminalUrgent() {
  // The tui:: prefix is needed, since the member of the same name hides the free function here.
  if (notifier) tui::clearTerminalUrgent(*notifier);
}

}  // namespace lumect::tui
