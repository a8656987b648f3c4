// temporary until the owner's file lands
#include "tui/model.h"

namespace lumect::tui {

// Moves a turn between running and idle, keeping busy and the lifecycle state in step. Both
// cancels call the cancel function if one is set, but only the soft one puts softCancelText into
// the input.
void model::startTurnLifecycle() {
  busy = true;
  turnLifecycle.state = turnState::running;
}
ui::Cmd model::continueListening(std::vector<ui::Cmd> cmds) {
  return ui::Batch(std::move(cmds));
}
ui::Cmd model::softCancelTurn() {
  if (cancel) cancel();
  input.SetValue(softCancelText);
  busy = false;
  turnLifecycle.state = turnState::idle;
  return nullptr;
}
ui::Cmd model::hardCancelTurn() {
  if (cancel) cancel();
  busy = false;
  turnLifecycle.state = turnState::idle;
  return nullptr;
}
void model::recordUsage() {}

}  // namespace lumect::tui
