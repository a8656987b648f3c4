// The program's entry point behind main, so tests can drive it.
#pragma once

namespace lumect::cli {

// Start-up, the command line and the chosen command; returns the exit status. The terminal
// settings saved at start-up are restored on every way out, and every thread of the process is
// stopped and joined before it returns (base::StopProcessThreads).
int Main(int argc, char** argv);

}  // namespace lumect::cli
