#include "tests/support/tmux_driver.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/context.h"
#include "base/process.h"
#include "base/quote.h"

namespace lumect::testsupport {

namespace {

namespace fs = std::filesystem;

constexpr auto kPollInterval = std::chrono::milliseconds(25);
// A capture starts a tmux client, about 10 ms of CPU: a wait captures again only once the program
// wrote something (the pane's output is copied to a file whose size is cheap to read), or after
// this long without output, for changes tmux makes on its own (a dead pane's notice).
constexpr auto kQuietRecapture = std::chrono::milliseconds(250);
// How long a screen that holds must go without output to count as settled, and how often a
// wait looks again before it takes what it has.
constexpr auto kSettle = std::chrono::milliseconds(20);
constexpr int kSettleTries = 4;
// One tmux command; a hung one fails the call instead of the whole test.
constexpr auto kCommandTimeout = std::chrono::seconds(15);
constexpr const char* kSession = "main";

// The pane outlives its command so its last screen stays readable; no status line, so the pane
// has the whole window; no wait after an escape byte.
constexpr const char* kConfig =
    "set -g remain-on-exit on\n"
    "set -g status off\n"
    "set -g escape-time 0\n";

std::string makeDir() {
  // A short name: the socket path must fit in a sockaddr_un.
  std::string tmpl = (fs::temp_directory_path() / "lmtmux-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  return tmpl;
}

}  // namespace

bool PollUntil(const std::function<bool()>& holds, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (holds()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
}

bool TmuxDriver::Available() {
  base::Command cmd;
  cmd.argv = {"tmux", "-V"};
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kCommandTimeout);
  auto out = base::Output(ctx, std::move(cmd));
  cancel();
  return out && out->status.Success();
}

TmuxDriver::TmuxDriver(TmuxPaneOptions options) {
  dir_ = makeDir();
  if (dir_.empty()) {
    error_ = "cannot make a temporary folder";
    return;
  }
  socket_ = dir_ + "/tmux.sock";
  {
    std::ofstream conf(dir_ + "/tmux.conf");
    conf << kConfig;
  }
  if (options.argv.empty()) {
    error_ = "no command for the pane";
    return;
  }
  // The command gets exactly the given environment, whatever the server inherited.
  std::vector<std::string> args = {"new-session", "-d",
                                   "-s",          kSession,
                                   "-x",          std::to_string(options.width),
                                   "-y",          std::to_string(options.height),
                                   "-c",          options.dir.empty() ? dir_ : options.dir,
                                   "--",          "/usr/bin/env",
                                   "-i"};
  bool hasTerm = false;
  for (const auto& [name, value] : options.env) {
    hasTerm = hasTerm || name == "TERM";
    args.push_back(name + "=" + value);
  }
  if (!hasTerm) args.push_back("TERM=tmux-256color");
  // tmux does not always learn the exit status of a pane's process (it may see the end of the
  // output first and never record it), so a shell of the driver's own writes it to a file.
  args.insert(args.end(), {"/bin/sh", "-c", "\"$@\"; echo $? > \"$0.tmp\"; mv \"$0.tmp\" \"$0\"",
                           dir_ + "/exit-status"});
  args.insert(args.end(), options.argv.begin(), options.argv.end());
  if (!Tmux(std::move(args))) {
    error_ = "tmux new-session failed";
    return;
  }
  // Without the copy every wait still works, only by capturing at every poll.
  (void)Tmux({"pipe-pane", "-o", "-t", kSession, "cat >> " + base::ShellQuote(outputPath())});
}

TmuxDriver::~TmuxDriver() {
  if (!socket_.empty()) (void)Tmux({"kill-server"});
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

std::optional<std::string> TmuxDriver::Tmux(std::vector<std::string> args) const {
  base::Command cmd;
  // -u: the client takes the screen as UTF-8, so captures keep non-ASCII text.
  cmd.argv = {"tmux", "-u", "-S", socket_, "-f", dir_ + "/tmux.conf"};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.emptyEnv = true;
  if (const char* path = std::getenv("PATH")) cmd.Setenv("PATH", path);
  cmd.Setenv("LANG", "C.UTF-8");
  cmd.Setenv("TERM", "xterm-256color");
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kCommandTimeout);
  auto out = base::Output(ctx, std::move(cmd));
  cancel();
  if (!out || !out->status.Success()) return std::nullopt;
  return std::move(out->stdOut);
}

bool TmuxDriver::SendText(std::string_view text) const {
  return Tmux({"send-keys", "-t", kSession, "-l", "--", std::string(text)}).has_value();
}

bool TmuxDriver::SendBytes(std::string_view bytes) const {
  std::vector<std::string> args = {"send-keys", "-t", kSession, "-H"};
  for (unsigned char c : bytes) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", c);
    args.emplace_back(hex);
  }
  return Tmux(std::move(args)).has_value();
}

bool TmuxDriver::SendKeys(const std::vector<std::string>& names) const {
  std::vector<std::string> args = {"send-keys", "-t", kSession};
  args.insert(args.end(), names.begin(), names.end());
  return Tmux(std::move(args)).has_value();
}

bool TmuxDriver::Paste(std::string_view text) const {
  return Tmux({"set-buffer", "-b", "lumect-paste", "--", std::string(text)}).has_value() &&
         Tmux({"paste-buffer", "-p", "-d", "-b", "lumect-paste", "-t", kSession}).has_value();
}

std::string TmuxDriver::Capture(bool escapes) const {
  std::vector<std::string> args = {"capture-pane", "-p", "-t", kSession};
  if (escapes) args.emplace_back("-e");
  return Tmux(std::move(args)).value_or("");
}

std::string TmuxDriver::outputPath() const {
  return dir_ + "/pane-output";
}

TmuxDriver::Screen TmuxDriver::WaitFor(const std::function<bool(const std::string&)>& holds,
                                       std::chrono::milliseconds deadline, bool escapes) const {
  Screen s;
  bool captured = false;
  std::uintmax_t seenSize = 0;
  auto capturedAt = std::chrono::steady_clock::now();
  s.ok = PollUntil(
      [&] {
        std::error_code ec;
        const std::uintmax_t size = fs::file_size(outputPath(), ec);
        const auto now = std::chrono::steady_clock::now();
        // The size is read before the capture, so output that arrives during it counts as new.
        if (captured && !ec && size == seenSize && now - capturedAt < kQuietRecapture) {
          return false;
        }
        captured = true;
        seenSize = ec ? 0 : size;
        capturedAt = now;
        s.text = Capture(escapes);
        return holds(s.text);
      },
      deadline);
  // tmux takes a large frame in several reads, and a capture between them shows the new frame's
  // upper rows over the old one's lower rows. Prefer a screen after which no output came; a
  // later capture that no longer holds leaves the one that did.
  for (int i = 0; s.ok && i < kSettleTries; ++i) {
    std::this_thread::sleep_for(kSettle);
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(outputPath(), ec);
    if (ec || size == seenSize) break;
    seenSize = size;
    std::string again = Capture(escapes);
    if (!holds(again)) break;
    s.text = std::move(again);
  }
  return s;
}

TmuxDriver::Screen TmuxDriver::WaitForText(const std::vector<std::string>& texts,
                                           std::chrono::milliseconds deadline) const {
  return WaitFor(
      [&](const std::string& screen) {
        return std::all_of(texts.begin(), texts.end(), [&](const std::string& t) {
          return screen.find(t) != std::string::npos;
        });
      },
      deadline);
}

bool TmuxDriver::Resize(int width, int height) const {
  if (!Tmux({"resize-window", "-t", kSession, "-x", std::to_string(width), "-y",
             std::to_string(height)})) {
    return false;
  }
  // tmux hands the size to the terminal a little later, on its own loop; wait until the program
  // can see it, so that what the test sends next meets the new size.
  auto tty = Tmux({"display-message", "-p", "-t", kSession, "#{pane_tty}"});
  if (!tty) return false;
  while (!tty->empty() && (tty->back() == '\n' || tty->back() == '\r')) tty->pop_back();
  return PollUntil([&] {
    const int fd = ::open(tty->c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    winsize ws{};
    const bool ok = ::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col == width && ws.ws_row == height;
    ::close(fd);
    return ok;
  });
}

std::optional<int> TmuxDriver::PanePid() const {
  auto out = Tmux({"display-message", "-p", "-t", kSession, "#{pane_pid}"});
  if (!out) return std::nullopt;
  try {
    return std::stoi(*out);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<int> TmuxDriver::CommandPid() const {
  std::optional<int> found;
  PollUntil(
      [&] {
        auto shell = PanePid();
        if (!shell) return false;
        auto children = ChildPids(*shell);
        if (children.size() == 1) found = children.front();
        return found.has_value();
      },
      std::chrono::seconds(5));
  return found;
}

bool TmuxDriver::Signal(int sig) const {
  auto pid = CommandPid();
  return pid && *pid > 0 && ::kill(*pid, sig) == 0;
}

std::optional<int> TmuxDriver::WaitExit(std::chrono::milliseconds deadline) const {
  std::optional<int> status;
  const std::string path = dir_ + "/exit-status";
  PollUntil(
      [&] {
        std::ifstream in(path);
        int code = 0;
        if (!(in >> code)) return false;
        status = code;
        return true;
      },
      deadline);
  return status;
}

std::vector<int> TmuxDriver::ChildPids(int pid) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    // "pid (comm) state ppid ...": comm may hold blanks and parentheses, so read after the last.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    int ppid = 0;
    if (rest >> state >> ppid && ppid == pid) out.push_back(std::stoi(name));
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace lumect::testsupport
