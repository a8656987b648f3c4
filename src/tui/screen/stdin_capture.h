// Early keystroke capture: from process start until the full-screen interface is up, standard
// input is quiet and character-wise so early keys are neither echoed nor held for Enter; the
// saved settings are put back before the process ends.
#pragma once

#include <string>
#include <string_view>

namespace lumect::tui {

void InitStdinCapture();
// The printable part of what was typed so far (empty when nothing was captured).
std::string StopStdinCapture();
// Puts the saved terminal settings back; harmless when none were saved or called twice.
void RestoreTerminal();
std::string filterPrintable(std::string_view bytes);

}  // namespace lumect::tui
