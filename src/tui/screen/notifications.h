// The notifier: when a turn ends or the agent waits for an approval or an answer, it tells a user
// who may be looking elsewhere, through the channels that fit the terminal: the window title,
// the terminal's own notification sequences (OSC 99 and OSC 9), the bell and a desktop
// notification. The terminal is detected once (also from inside tmux). Output goes through a
// sink, so tests can capture it; with LUMECT_VERIFY_NOTIFICATIONS set, the real sink appends every
// notification to that file instead of showing it.
//
// Linux has no portable way to ask which application is frontmost, so no poller runs and the
// terminal counts as not frontmost: the terminal's focus reports decide.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "config/config.h"
#include "tui/model/messages.h"
#include "tui/model/model.h"
#include "ui/key.h"
#include "ui/program.h"

namespace lumect::tui {

// When notifications go out: only while the interface has no focus, always, or never.
enum NotifyMode : int { NotifyOn = 0, NotifyAlways = 1, NotifyOff = 2 };

// The terminal the program runs in, detected once.
struct terminalEnv {
  bool inTmux = false;
  std::string outerTerminal;
  std::string bundleID;
  bool hasNativeNotify = false;  // the terminal shows notifications itself
  bool passthroughReady = false;
};

// Where notifications go. Commands call it from background tasks, several at once.
class notifySink {
 public:
  virtual ~notifySink() = default;
  virtual void DesktopNotify(const std::string& title, const std::string& message,
                             const std::string& bundleID, bool sound) = 0;
  virtual void WriteTTY(const std::string& text) = 0;
};

// The terminal device and the desktop, or the capture file when capture is on.
class realNotifySink final : public notifySink {
 public:
  void DesktopNotify(const std::string& title, const std::string& message,
                     const std::string& bundleID, bool sound) override;
  void WriteTTY(const std::string& text) override;
};

struct notifier {
  NotifyMode mode = NotifyOn;
  std::string directory;  // the folder the model was built for
  bool focused = false;   // the terminal reported focus
  config::NotificationConfig config;
  std::shared_ptr<notifySink> sink;  // empty: the real one
  terminalEnv env;
  std::once_flag once;
  std::optional<base::TimePoint> lastNotifyTime;  // the last turn-complete notification
  std::atomic<bool> terminalFrontmost{false};
  base::Clock* clock = &base::RealClock();  // measures the gap between turn notifications
};
std::shared_ptr<notifier> newNotifier(std::string directory);

// The value of an environment variable, empty when unset.
using envLookup = std::function<std::string(const char*)>;
std::string detectOuterTerminal(bool inTmux, const envLookup& env);
// tmuxPassthrough asks tmux whether it lets escape sequences through.
terminalEnv detectTerminalEnv(const envLookup& env, const std::function<bool()>& tmuxPassthrough);
// tmux show-options -gv allow-passthrough is "on" or "all"; false on any failure.
bool checkTmuxPassthrough();

// The one-time detection, from the process environment (or the given one, for tests). Only the
// first call of either has an effect.
void initNotifier(notifier& n);
void initNotifierWith(notifier& n, const envLookup& env,
                      const std::function<bool()>& tmuxPassthrough);

bool shouldNotify(notifier& n);
bool shouldSendDesktopNotify(notifier& n);
bool shouldSendBell(notifier& n);

// The last element of the notifier's folder.
std::string contextLine(const notifier& n);
// "approval: " and the subject, cut to 27 bytes and "..." past 30, on a character boundary.
std::string approvalTitleText(std::string_view subject);

// The escape sequences; texts are made inert first, so no control character ends a sequence
// early or starts one of its own.
std::string titleSequence(std::string_view text);
std::string titleResetSequence();
std::string osc99Sequence(std::string_view text);
std::string osc9Sequence(std::string_view text);
// ESC "Ptmux;" with every ESC doubled, ESC "\".
std::string tmuxPassthroughWrap(std::string_view seq);

// Writes to /dev/tty; a failure is logged.
void writeTTY(std::string_view text);
std::shared_ptr<notifySink> getSink(notifier& n);
// The title reset, unless notifications are off.
void clearTerminalUrgent(notifier& n);

// The notifier's one-time detection of the terminal it runs in.
void initNotifier(model& m);

}  // namespace lumect::tui
