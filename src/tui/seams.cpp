#include "tui/seams.h"

namespace lumect::tui {

ui::Cmd handleLinkModeKeyPress(model&, const ui::KeyPressMsg&) {
  return {};
}
void handleLinkModeKeyRelease(model&, const ui::KeyReleaseMsg&) {}
ui::Cmd handleMouseClick(model&, const ui::MouseClickMsg&) {
  return {};
}
ui::Cmd handleMouseMotion(model&, const ui::MouseMotionMsg&) {
  return {};
}
ui::Cmd handleMouseRelease(model&, const ui::MouseReleaseMsg&) {
  return {};
}
ui::Cmd handleMouseWheel(model&, const ui::MouseWheelMsg&) {
  return {};
}

std::string secretsWizardState::prompt() const {
  return "Secret name (for example API_TOKEN):";
}


}  // namespace lumect::tui
