// What the key dispatch and the composer hand to the dialogs, pickers and composer aids that are
// built later. Each does the least that keeps the interface usable: a text is passed on
// unchanged, a picker is never open, a dialog that cannot have opened swallows its keys.
#include <algorithm>

#include "tui/model.h"
#include "tui/view.h"

namespace lumect::tui {

// The model picker's follow-up prompts close without changing the model.
void model::resolvePendingDefaultModel(bool) {
  pendingDefaultModel.reset();
  defaultModelCursor = 0;
}
void model::moveReasoningCursor(int) {}
std::string model::reasoningLevelUnderCursor() const {
  return {};
}
void model::finishReasoningPrompt(const std::string&) {
  pendingReasoning.reset();
}

// The secrets wizard closes on any answer.
ui::Cmd model::advanceSecretsWizard(const std::string&) {
  secWizard = {};
  return nullptr;
}

bool model::handleVimKey(const ui::KeyPressMsg&) {
  return false;
}
ui::Cmd model::openSubagentMenu() {
  return nullptr;
}
ui::Cmd model::openModelSelector() {
  return nullptr;
}
ui::Cmd model::openExternalEditor(const std::string&, const std::string&) {
  return nullptr;
}
ui::Cmd model::handleExportCommand(const std::string&) {
  return nullptr;
}
void model::clearTerminalUrgent() {}

void model::updateSkillSelector() {}
void model::updateMentionState() {}

bool model::skillSelectorActive() const {
  return skillSelector.Active;
}
bool model::skillSelectorHasMatches() const {
  return skillSelector.Active && !skillSelector.Matches.empty();
}
void model::closeSkillSelector() {}
void model::moveSkillSelectorCursor(int) {}
ui::Cmd model::acceptSkillSelection() {
  return nullptr;
}
bool model::mentionActive() const {
  return false;
}
bool model::mentionHasMatches() const {
  return false;
}
void model::closeMention(bool) {
  mention.GhostText.clear();
}
void model::moveMentionCursor(int) {}
ui::Cmd model::acceptMention() {
  return nullptr;
}

void model::switchToConversation(const std::string&) {}
ui::Cmd model::fireShellPrefix(const std::string&) {
  return nullptr;
}
std::string model::injectFileContents(const std::string& text, const std::string&) {
  return text;
}
std::vector<provider::ContentPart> model::buildMultimodalParts(
    const std::string&, const std::map<int, imageAttachment>&) {
  return {};
}
model::subagentDelivery model::sendMessageToSubagent(const std::string&, const std::string&) {
  return {};
}
void model::appendUserToActiveConversation(const std::string&, bool) {}

}  // namespace lumect::tui
