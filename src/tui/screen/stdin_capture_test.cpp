/*
 * Checks the filter on byte strings and the capture on a pseudo-terminal and on a pipe. A scenario
 * function puts its own descriptor in place of standard input, runs InitStdinCapture,
 * StopStdinCapture and RestoreTerminal in that order, and returns its complaints as one string,
 * empty for success. The tests run it in a death-test child, where finish turns that string into
 * an exit status.
 */
#include "tui/screen/stdin_capture.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace lumect::tui {
namespace {

TEST(FilterPrintableTest, KeepsOnlyPlainPrintableBytes) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // Some literals are split because a hex escape takes in every hex digit after it: "\x1bb" would
  // be one escape, not escape and "b". In "escape then escape" the first escape takes the second
  // with it as an Alt pair, so "[Aq" stays as plain text.
  const Case cases[] = {
      {"plain text", "fix the bug", "fix the bug"},
      {"word, Enter, word", "hello\rworld\n", "helloworld"},
      {"arrow keys", "a\x1b[Ab\x1b[1;5Cc", "abc"},
      {"parameters up to the final byte", "\x1b[200~pasted\x1b[201~", "pasted"},
      {"cut-short control sequence", "ok\x1b[12;3", "ok"},
      {"alt combinations",
       "\x1b"
       "b"
       "x\x1b"
       "f",
       "x"},
      {"lone escape at the end", "go\x1b", "go"},
      {"escape then escape", "\x1b\x1b[Aq", "[Aq"},
      {"accented letters", "caf\xc3\xa9 na\xc3\xafve", "caf nave"},
      {"tab, delete and other controls",
       "a\tb\x7f"
       "c\x01\x03",
       "abc"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(filterPrintable(c.in), c.want) << c.name;
  }
}

// The capture keeps process-wide state that is set once, so each scenario runs in a child
// process of its own; the child reports a failure through its exit status and standard error.
class StdinCaptureTest : public ::testing::Test {
 protected:
  // The threadsafe style starts the test binary anew for the child instead of only forking, so the
  // capture's statics begin unset. It must be set before the first EXPECT_EXIT.
  static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Ends with _Exit so that the child runs no exit handlers or static destructors.
[[noreturn]] void finish(const std::string& failure) {
  if (!failure.empty()) {
    std::fprintf(stderr, "%s\n", failure.c_str());
    std::_Exit(1);
  }
  std::_Exit(0);
}

// Makes fd the process's standard input until destroyed.
class StdinSwap {
 public:
  // The old descriptor is duplicated in the initialiser, before dup2 replaces it. The caller still
  // owns fd and closes it after the swap has ended.
  explicit StdinSwap(int fd) : saved_(::dup(STDIN_FILENO)) { ::dup2(fd, STDIN_FILENO); }
  ~StdinSwap() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

bool sameSettings(const termios& a, const termios& b) {
  // Compared field by field, since a memcmp of the whole struct could trip over padding. Line
  // speeds are not compared.
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// Waits until the terminal holds n bytes of input.
bool waitPending(int fd, int n) {
  // Bytes written to the master may reach the slave a little later, and StopStdinCapture does not
  // wait for them. Polls for about two seconds (200 times 10 ms) before giving up.
  for (int i = 0; i < 200; ++i) {
    int pending = 0;
    if (::ioctl(fd, FIONREAD, &pending) == 0 && pending >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string terminalScenario() {
  int master = -1;
  int slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return "openpty failed";
  termios original{};
  ::tcgetattr(slave, &original);
  // Without echo and line mode at the start, the checks that the capture turns them off would
  // prove nothing.
  if ((original.c_lflag & (ECHO | ICANON)) != (ECHO | ICANON)) return "new pty not in line mode";

  std::string failure;
  {
    StdinSwap swap(slave);
    InitStdinCapture();
    termios quiet{};
    ::tcgetattr(slave, &quiet);
    if (quiet.c_lflag & ECHO) failure += "echo still on; ";
    if (quiet.c_lflag & ICANON) failure += "line mode still on; ";
    if (quiet.c_cc[VMIN] != 1 || quiet.c_cc[VTIME] != 0) failure += "VMIN/VTIME not 1/0; ";

    // Typed before the interface is up: a word, an arrow key, Enter, a second word, no Enter.
    const std::string typed = "fix\x1b[Ait\rnow";
    // Twelve bytes: the arrow key's three and Enter are filtered out, leaving "fixitnow". The last
    // word has no Enter after it, so it can be read only with line mode off.
    if (::write(master, typed.data(), typed.size()) != static_cast<ssize_t>(typed.size())) {
      failure += "write to pty failed; ";
    }
    if (!waitPending(slave, static_cast<int>(typed.size()))) failure += "input never arrived; ";
    const std::string got = StopStdinCapture();
    if (got != "fixitnow") failure += "Stop returned \"" + got + "\"; ";
    // The flag belongs to the open terminal, not to the descriptor number, so a leftover would
    // outlive the swap.
    if (::fcntl(STDIN_FILENO, F_GETFL) & O_NONBLOCK) failure += "stdin left non-blocking; ";
    termios after{};
    ::tcgetattr(slave, &after);
    // Stopping only drains the input; the quiet mode has to last until RestoreTerminal.
    if (after.c_lflag & (ECHO | ICANON)) failure += "Stop left the capture's mode; ";

    // The second round shows that restoring keeps the saved settings and can be repeated.
    for (int i = 0; i < 2; ++i) {
      RestoreTerminal();
      termios restored{};
      ::tcgetattr(slave, &restored);
      if (!sameSettings(restored, original)) failure += "restore did not put the settings back; ";
    }
  }
  ::close(master);
  ::close(slave);
  return failure;
}

TEST_F(StdinCaptureTest, TerminalGoesQuietAndComesBack) {
  EXPECT_EXIT(finish(terminalScenario()), ::testing::ExitedWithCode(0), "");
}

// On a pipe tcgetattr fails, so nothing is saved and the capture never becomes active; stopping
// and restoring must then do nothing.
std::string pipeScenario() {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  if (::write(fds[1], "abc", 3) != 3) return "write to pipe failed";
  std::string failure;
  {
    StdinSwap swap(fds[0]);
    const int flags = ::fcntl(STDIN_FILENO, F_GETFL);
    InitStdinCapture();
    const std::string got = StopStdinCapture();
    if (!got.empty()) failure += "Stop returned \"" + got + "\"; ";
    RestoreTerminal();
    if (::fcntl(STDIN_FILENO, F_GETFL) != flags) failure += "stdin flags changed; ";
  }
  char buf[8] = {};
  // Reads through the pipe's own descriptor once standard input is back. The zeroed buffer ends
  // the three bytes as a string.
  if (::read(fds[0], buf, sizeof buf) != 3 || std::string(buf) != "abc") {
    failure += "pending input was consumed; ";
  }
  ::close(fds[0]);
  ::close(fds[1]);
  return failure;
}

TEST_F(StdinCaptureTest, NonTerminalInputIsLeftAlone) {
  EXPECT_EXIT(finish(pipeScenario()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace lumect::tui
