#include "tui/seams.h"

namespace lumect::tui {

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

void insertPastePlaceholder(model& m, std::string_view text) {
  m.input.InsertString(text);
}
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

void rebuildSubagentState(model&) {}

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
std::string secretsWizardState::prompt() const {
  return "Secret name (for example API_TOKEN):";
}

// The turn end's later neighbour: the shell prefix.
bool isSingleShellPrefix(std::string_view text) {
  return !text.empty() && text.front() == '!' && text.find('\n') == std::string_view::npos;
}

// The follow-up questions of a model switch come with the model picker.
void model::beginPostModelPrompts(const std::string&) {}

}  // namespace lumect::tui
