/*
 * Reads the window size and derives raw and cooked settings; both mode functions change a copy,
 * and applying it is left to the caller.
 */
#include "ui/terminal.h"

#include <sys/ioctl.h>

namespace lumect::ui {

std::optional<WindowSizeMsg> TerminalSize(int fd) {
  winsize ws{};
  if (fd < 0 || ::ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) {
    return std::nullopt;
  }
  return WindowSizeMsg{ws.ws_col, ws.ws_row};
}

termios RawMode(termios t) {
  t.c_iflag &=
      ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  // The size bits form one field, so they are cleared before CS8 is set.
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  t.c_cflag |= CS8;
  // A read waits for at least one byte, with no timer.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  return t;
}

termios CookedMode(termios t) {
  t.c_iflag |= ICRNL;
  t.c_oflag |= OPOST;
  t.c_lflag |= ECHO | ECHOE | ECHOK | ICANON | ISIG | IEXTEN;
  return t;
}

}  // namespace lumect::ui
