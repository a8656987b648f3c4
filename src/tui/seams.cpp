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

ui::Cmd handleHistoryKey(model&, const ui::Msg&) {
  return {};
}
ui::Cmd handleForkTurnKey(model&, const ui::Msg&) {
  return {};
}
void clampForkTurn(model&) {}
ui::Cmd handleSubagentMenuKey(model&, const ui::Msg&) {
  return {};
}
ui::Cmd handleModelSelectorKey(model&, const ui::Msg&) {
  return {};
}
void applyModelListRefresh(model&, const std::string&, const std::vector<listedModel>&,
                           const std::optional<base::Error>&) {}

void handleExternalEditorFinished(model&, const externalEditorFinishedMsg&) {}
std::pair<std::string, bool> isImageFilePath(std::string_view) {
  return {"", false};
}
ui::Cmd readImageFileCmd(const std::string& path) {
  return [path]() -> ui::Msg { return imageFileMsg{.Path = path}; };
}
ui::Cmd checkClipboardForImage() {
  // No image reader yet: answer at once with nothing found, which clears the pending flag.
  return []() -> ui::Msg { return clipboardImageMsg{}; };
}
void handleClipboardImage(model& m, const clipboardImageMsg&) {
  m.pendingClipboardImg = false;
}
void handleImageFile(model& m, const imageFileMsg& msg) {
  if (!msg.Path.empty()) m.input.InsertString(msg.Path);
}

void handleShellPrefixResult(model&, const shellPrefixResultMsg&) {}

ui::Cmd fetchGitInfo(std::string) {
  return {};
}
ui::Cmd gitInfoTick(const std::shared_ptr<gitStatusInfo>&) {
  return {};
}

void rebuildSubagentState(model&) {}

void initNotifier(model&) {}

// The slash commands' handoffs: each answers nothing until its own code lands; the forks and
// the update check report that they did not happen, so nothing waits on them.
ui::Cmd model::handleModelCommand(const std::string&) {
  return nullptr;
}
ui::Cmd model::handleEffortCommand(const std::string&) {
  return nullptr;
}
ui::Cmd model::handleLoginCommand() {
  return nullptr;
}
ui::Cmd model::handleTraceCommand() {
  return nullptr;
}
ui::Cmd model::handleRecapCommand() {
  return nullptr;
}
ui::Cmd model::handleInit() {
  return nullptr;
}
void model::openForkTurnSelector() {}
void model::appendForkStatus(itemKind kind, std::string text) {
  appendNotice(kind, std::move(text));
}
base::Result<std::string> model::ForkSubagentSession(const std::string&) {
  return base::Fail(base::Error("forking a sub-agent is not available"));
}
void model::openHistoryBrowser() {}
ui::Cmd model::openUpdateSettings() {
  return nullptr;
}
ui::Cmd terminalUpdateCheck(std::string_view, bool manual) {
  return [manual]() -> ui::Msg { return terminalUpdateCheckedMsg{.manual = manual}; };
}
std::string secretsWizardState::prompt() const {
  return "Secret name (for example API_TOKEN):";
}

// The turn end's later neighbours: notifications and the shell prefix.
ui::Cmd notifyTurnComplete(notifier&, const std::string&) {
  return nullptr;
}
ui::Cmd notifyPermissionRequest(notifier&, const std::string&) {
  return nullptr;
}
bool isSingleShellPrefix(std::string_view text) {
  return !text.empty() && text.front() == '!' && text.find('\n') == std::string_view::npos;
}

// The follow-up questions of a model switch come with the model picker.
void model::beginPostModelPrompts(const std::string&) {}

}  // namespace lumect::tui
