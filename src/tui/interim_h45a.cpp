// temporary until the owner's file lands
#include "tui/model.h"

namespace lumect::tui {

// Returns a turn to idle by clearing its flags together with the lifecycle state. The end of a
// turn takes this path, while an exit event sets quitting and returns the quit command.
void model::finishTurnLifecycle() {
  busy = false;
  drainingCancelled = false;
  turnLifecycle.state = turnState::idle;
}

ui::Cmd model::drainPendingCompletions() {
  return {};
}

void model::applyConversationProjection(const agent::Event&) {}

ui::Cmd model::handleTurnDone(const agent::Event&) {
  finishTurnLifecycle();
  return {};
}

ui::Cmd model::handleAgentError(const agent::Event&) {
  return {};
}

ui::Cmd model::handleExitSession(const agent::Event&) {
  quitting = true;
  return ui::Quit();
}

}  // namespace lumect::tui
