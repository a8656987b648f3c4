// Terminal colours of the engine's reports: on only when standard output is a terminal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vexil::cli {

// The process-wide switch, off until InitColor or SetColorEnabled sets it.
bool colorEnabled();
void SetColorEnabled(bool on);
// On when standard output is a character device; set once at program start.
void InitColor();

std::string boldGreen(std::string_view s);
std::string boldCyan(std::string_view s);
std::string green(std::string_view s);
std::string yellow(std::string_view s);
std::string red(std::string_view s);
std::string cyan(std::string_view s);
// text coloured bold green at 70 or more, yellow at 40 or more, red below.
std::string colorizePct(double pct, std::string_view text);

// Text padded with blanks to width characters (code points, colour sequences included).
std::string PadRight(std::string_view s, size_t width);
std::string PadLeft(std::string_view s, size_t width);
// s n times (rules and bars).
std::string Repeat(std::string_view s, size_t n);

}  // namespace vexil::cli
