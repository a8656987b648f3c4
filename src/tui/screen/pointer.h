// Pointer input on the full-screen interface: what clicks, drags, motion and the wheel do to the
// transcript, the footer and the composer, and link mode (links under the pointer are live while
// Ctrl or Super is held). The loop's handlers themselves are declared in seams.h.
#pragma once

#include <string>
#include <string_view>

#include "tui/model/messages.h"
#include "tui/model/model.h"
#include "ui/key.h"
#include "ui/program.h"

namespace lumect::tui {

class model;
struct screenState;

// An http or https URL that may go to the system opener as one argument: no control
// characters, nothing an opener could read as an option.
bool isWebURL(std::string_view url);

// Opens a web URL in the background: through the model's opener when one is set, else with
// xdg-open found on PATH. No command for anything but a web URL; the outcome is not reported.
ui::Cmd openWebURLCmd(const screenState& s, std::string url);

// The screen row of the composer's first visible row, as the view lays the screen out; -1 when
// no composer is shown.
int composerScreenRow(const model& m);

// Pointer input and link mode.
ui::Cmd handleLinkModeKeyPress(model& m, const ui::KeyPressMsg& key);
void handleLinkModeKeyRelease(model& m, const ui::KeyReleaseMsg& key);
ui::Cmd handleMouseClick(model& m, const ui::MouseClickMsg& msg);
ui::Cmd handleMouseMotion(model& m, const ui::MouseMotionMsg& msg);
ui::Cmd handleMouseRelease(model& m, const ui::MouseReleaseMsg& msg);
ui::Cmd handleMouseWheel(model& m, const ui::MouseWheelMsg& msg);

}  // namespace lumect::tui
