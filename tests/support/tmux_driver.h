// Drives a full-screen program in a real terminal for end-to-end tests: a tmux server of the
// test's own (its socket and configuration in a temporary folder, so a user's tmux is never
// touched) with one window of a fixed size running one command in an environment given whole.
//
// Keys go in as literal text, raw bytes or key names; the screen comes back as text (with the
// colour escapes when asked). Waits poll the pane until a condition holds or a deadline passes;
// nothing sleeps for a fixed time. The pane and its last screen stay after the command ends, and
// the command's exit status is kept. The destructor ends the server and removes the folder.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumect::testsupport {

// Generous: an unoptimised sanitizer build among a full parallel test run, where a sequence of
// sub-agent turns that takes 2 s alone was seen to take over 20 s.
inline constexpr std::chrono::milliseconds kPaneWait{60000};

struct TmuxPaneOptions {
  // The command run in the pane, argv[0] first (looked up in the environment's PATH).
  std::vector<std::string> argv;
  // The command's whole environment; TERM is tmux-256color unless given.
  std::vector<std::pair<std::string, std::string>> env;
  // Working folder of the command; empty: the driver's own temporary folder.
  std::string dir;
  int width = 80;
  int height = 24;
};

class TmuxDriver {
 public:
  // Starts the server and the command. Ok() tells whether that worked and Error() why not.
  explicit TmuxDriver(TmuxPaneOptions options);
  ~TmuxDriver();
  TmuxDriver(const TmuxDriver&) = delete;
  TmuxDriver& operator=(const TmuxDriver&) = delete;

  // Whether a tmux program can be run at all.
  static bool Available();

  bool Ok() const { return error_.empty(); }
  const std::string& Error() const { return error_; }
  // The driver's temporary folder (removed by the destructor); a place for the test's own files.
  const std::string& Dir() const { return dir_; }

  // Types the text as it stands (send-keys -l): no key names are looked up in it.
  bool SendText(std::string_view text) const;
  // Writes raw bytes to the program (send-keys -H), e.g. "\x1b[A" or a UTF-8 sequence.
  bool SendBytes(std::string_view bytes) const;
  // Presses keys by tmux's names ("Enter", "Escape", "C-c", "BSpace", "Up").
  bool SendKeys(const std::vector<std::string>& names) const;
  // Pastes the text as a terminal does (paste-buffer -p): between bracketed-paste marks when the
  // program asked for them, each line feed sent as a carriage return.
  bool Paste(std::string_view text) const;

  // The visible screen, one line per row with trailing blanks removed; with escapes, the SGR
  // sequences of colours and attributes are kept (capture-pane -e). Empty when tmux fails.
  std::string Capture(bool escapes = false) const;

  struct Screen {
    bool ok = false;   // the condition held before the deadline
    std::string text;  // the screen that satisfied it, else the last one seen
  };
  // Polls the screen until the condition holds or the deadline passes.
  Screen WaitFor(const std::function<bool(const std::string&)>& holds,
                 std::chrono::milliseconds deadline = kPaneWait, bool escapes = false) const;
  // Until the screen shows every text.
  Screen WaitForText(const std::vector<std::string>& texts,
                     std::chrono::milliseconds deadline = kPaneWait) const;

  // Gives the window (and its one pane) a new size and waits until the terminal has it; the
  // program gets SIGWINCH.
  bool Resize(int width, int height) const;
  // The process tmux started in the pane: the driver's shell that records the exit status.
  std::optional<int> PanePid() const;
  // The command's own process (the one child of that shell); nothing once it has ended.
  std::optional<int> CommandPid() const;
  // Sends a signal to the command.
  bool Signal(int sig) const;
  // Waits until the command has ended: its exit code, 128 + the signal that ended it, or
  // nothing when it still runs at the deadline.
  std::optional<int> WaitExit(std::chrono::milliseconds deadline = kPaneWait) const;

  // Runs a tmux command against this server; its standard output, or nothing when it failed.
  std::optional<std::string> Tmux(std::vector<std::string> args) const;

  // The processes whose parent is pid (from /proc), lowest first.
  static std::vector<int> ChildPids(int pid);

 private:
  // Where the pane's output is copied as it comes.
  std::string outputPath() const;

  std::string dir_;
  std::string socket_;
  std::string error_;
};

// Polls until the condition holds or the deadline passes; whether it held. For files a program
// in the pane writes.
bool PollUntil(const std::function<bool()>& holds, std::chrono::milliseconds deadline = kPaneWait);

}  // namespace lumect::testsupport
