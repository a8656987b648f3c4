#include "tui/seams.h"

namespace lumect::tui {

ui::Cmd checkForUpdate(std::string_view) {
  return {};
}
ui::Cmd handleUpdateSettingsKey(model&, const ui::KeyPressMsg&) {
  return {};
}
ui::Cmd handleUpdateChoice(model&, const ui::KeyPressMsg&) {
  return {};
}
ui::Cmd handleTerminalUpdatePlan(model&, const std::shared_ptr<const update::StartupPlan>&, bool) {
  return {};
}
ui::Cmd handleTerminalUpdateCheck(model& m, const std::shared_ptr<const update::CheckResult>&, bool,
                                  const std::optional<base::Error>&) {
  // A finished check, whatever its outcome, no longer keeps the spinner going.
  m.updateChecking = false;
  return {};
}
ui::Cmd quitAfterUpdate(model& m) {
  m.quitting = true;
  return ui::Quit();
}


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

ui::Cmd fetchGitInfo(std::string) {
  return {};
}
ui::Cmd gitInfoTick(const std::shared_ptr<gitStatusInfo>&) {
  return {};
}

void initNotifier(model&) {}

// The slash commands' handoffs: each answers nothing until its own code lands; the forks and
// the update check report that they did not happen, so nothing waits on them.
ui::Cmd model::openUpdateSettings() {
  return nullptr;
}
ui::Cmd terminalUpdateCheck(std::string_view, bool manual) {
  return [manual]() -> ui::Msg { return terminalUpdateCheckedMsg{.manual = manual}; };
}
std::string secretsWizardState::prompt() const {
  return "Secret name (for example API_TOKEN):";
}

// The turn end's later neighbours: notifications.
ui::Cmd notifyTurnComplete(notifier&, const std::string&) {
  return nullptr;
}
ui::Cmd notifyPermissionRequest(notifier&, const std::string&) {
  return nullptr;
}

}  // namespace lumect::tui
