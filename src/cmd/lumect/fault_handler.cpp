#include "cmd/lumect/fault_handler.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "base/log.h"
#include "cmd/lumect/startup.h"
#include "crash/crash.h"
#include "tui/screen/stdin_capture.h"
#include "ui/program.h"

namespace lumect::cli {

void endOnFault(std::exception_ptr fault, const std::function<void()>& closeShell) {
  crash::PanicValue value = crash::PanicValueOf(fault);
  std::string stack = crash::PanicStack(fault);
  if (closeShell) closeShell();
  tui::RestoreTerminal();
  base::LogError("TUI panic", {{"error", value.text}, {"stack", stack}});
  std::string report = crash::WriteCrashReport(value.text, stack);
  writePanicNotice(stderr, report);
  std::fflush(nullptr);
  // Other threads (the agent's turn, the environment runtime) may still hold locks that the
  // process's exit handlers would wait for.
  std::_Exit(1);
}

base::Status runProgramGuarded(ui::Program& program, const std::function<void()>& closeShell) {
  try {
    return program.Run();
  } catch (...) {
    endOnFault(std::current_exception(), closeShell);
  }
}

}  // namespace lumect::cli
