// The fault handler of the full-screen interface: what a fault escaping the program does before
// the process ends.
#pragma once

#include <exception>
#include <functional>

#include "base/error.h"

namespace lumect::ui {
class Program;
}

namespace lumect::cli {

// Runs the program until it ends and returns its status. A fault (an exception) escaping it ends
// the process with status 1: closeShell runs, the terminal gets its saved settings back, "TUI
// panic" is logged with the fault and its stack, a crash report is written and the crash notice
// printed on standard error.
base::Status runProgramGuarded(ui::Program& program, const std::function<void()>& closeShell);
// What the handler does with a fault caught elsewhere in the mode.
[[noreturn]] void endOnFault(std::exception_ptr fault, const std::function<void()>& closeShell);

}  // namespace lumect::cli
