// temporary until the owner's file lands
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tui/model.h"

namespace lumect::tui {

// Marks a turn as running, batches commands and prefixes prompts in plan mode, where "fix it"
// becomes "[plan]", a blank line and "fix it".
void model::startTurnLifecycle() {
  busy = true;
  turnLifecycle.state = turnState::running;
}

ui::Cmd model::continueListening(std::vector<ui::Cmd> cmds) {
  return ui::Batch(std::move(cmds));
}

std::string model::promptText(std::string_view text) const {
  return planMode ? "[plan]\n\n" + std::string(text) : std::string(text);
}

}  // namespace lumect::tui
