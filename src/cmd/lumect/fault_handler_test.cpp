#include "cmd/lumect/fault_handler.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "cmd/lumect/startup.h"
#include "tests/support/temp_home.h"
#include "tui/screen/stdin_capture.h"
#include "ui/program.h"

namespace lumect::cli {
namespace {

namespace fs = std::filesystem;

// Fails on the first message it is given: the window size the program sends at its start.
class FailingModel : public ui::Model {
 public:
  ui::Cmd Update(const ui::Msg&) override { throw std::runtime_error("update broke on purpose"); }
  ui::View View() const override { return {.content = "screen", .altScreen = true}; }
};

bool sameSettings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The child: a program on the terminal (as the full-screen mode runs it, after the early capture
// took the terminal) whose model fails. It must never return into the test.
[[noreturn]] void runFailingProgram(int slave, const std::string& shellMark) {
  ::setsid();
  ::ioctl(slave, TIOCSCTTY, 0);
  for (int fd = 0; fd <= 2; ++fd) ::dup2(slave, fd);
  if (slave > 2) ::close(slave);
  SetRunningName(std::string(kDevProgramName));  // so the crash notice is printed
  tui::InitStdinCapture();
  FailingModel model;
  ui::Program program(model);
  (void)runProgramGuarded(program, [&] { std::ofstream(shellMark) << "closed"; });
  std::_Exit(2);  // the handler should have ended the process
}

TEST(FaultHandlerTest, AFaultInUpdateEndsWithStatusOneAReportAndTheTerminalRestored) {
  testsupport::TempHome home;
  int master = -1;
  int slave = -1;
  winsize size{.ws_row = 24, .ws_col = 80, .ws_xpixel = 0, .ws_ypixel = 0};
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, &size), 0);
  termios original{};
  ASSERT_EQ(::tcgetattr(slave, &original), 0);
  const std::string shellMark = home.Root() + "/shell-closed";

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(master);
    runFailingProgram(slave, shellMark);
  }

  // Drained until the child is gone, so it never blocks on a full terminal.
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{.fd = master, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 100) > 0) {
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
        continue;
      }
    }
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) == pid) {
      while (::poll(&p, 1, 0) > 0) {
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
      }
      ASSERT_TRUE(WIFEXITED(st)) << out;
      EXPECT_EQ(WEXITSTATUS(st), 1) << out;
      break;
    }
  }

  termios after{};
  ASSERT_EQ(::tcgetattr(slave, &after), 0);
  EXPECT_TRUE(sameSettings(original, after)) << "terminal settings not restored";
  EXPECT_NE(out.find("\x1b[?1049l"), std::string::npos) << "main screen not back: " << out;
  EXPECT_TRUE(fs::exists(shellMark)) << "shell tool not closed";
  EXPECT_NE(out.find("TUI panic"), std::string::npos) << out;

  const fs::path crashes = home.Root() + "/state/lumect/crashes";
  std::string report;
  if (fs::is_directory(crashes)) {
    for (const auto& e : fs::directory_iterator(crashes)) {
      report = readFile(e.path());
      EXPECT_NE(out.find("crash report saved to " + e.path().string()), std::string::npos) << out;
    }
  }
  EXPECT_NE(report.find("update broke on purpose"), std::string::npos) << "report: " << report;
  ::close(master);
  ::close(slave);
}

}  // namespace
}  // namespace lumect::cli
