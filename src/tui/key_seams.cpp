// What the key dispatch and the composer hand to the dialogs, pickers and composer aids that are
// built later. Each does the least that keeps the interface usable: a text is passed on
// unchanged, a picker is never open, a dialog that cannot have opened swallows its keys.
#include <algorithm>

#include "tui/model.h"
#include "tui/view.h"

namespace lumect::tui {

// The secrets wizard closes on any answer.
ui::Cmd model::advanceSecretsWizard(const std::string&) {
  secWizard = {};
  return nullptr;
}

void model::updateMentionState() {}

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

std::string model::injectFileContents(const std::string& text, const std::string&) {
  return text;
}

}  // namespace lumect::tui
