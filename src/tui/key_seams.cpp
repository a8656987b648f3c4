// What the key dispatch and the composer hand to the dialogs, pickers and composer aids that are
// built later. Each does the least that keeps the interface usable: a text is passed on
// unchanged, a picker is never open, a dialog that cannot have opened swallows its keys.
#include <algorithm>

#include "tui/model.h"
#include "tui/view.h"

namespace lumect::tui {

bool model::handleVimKey(const ui::KeyPressMsg&) {
  return false;
}

void model::updateSkillSelector() {}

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

}  // namespace lumect::tui
