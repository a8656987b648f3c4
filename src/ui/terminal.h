// Terminal facts and modes the program needs.
#pragma once

#include <termios.h>

#include <optional>

#include "ui/key.h"

namespace lumect::ui {

// The window size of the terminal on fd; nothing when fd is not a terminal or reports no size.
std::optional<WindowSizeMsg> TerminalSize(int fd);

// settings in raw mode: bytes as typed (no echo, no line editing, no signal keys, no CR/NL
// translation, no flow control) and output as written.
termios RawMode(termios settings);
// settings in cooked mode: line editing, echo, signal keys, CR to NL on input and output
// processing on; everything else as given.
termios CookedMode(termios settings);

}  // namespace lumect::ui
