// temporary until the owner's file lands
#include <algorithm>
#include <memory>
#include <string>

#include "tui/messages.h"
#include "tui/model.h"
#include "tui/seam_records.h"

namespace lumect::tui {

// Answers focus and notification queries from the notifier, taking an absent one to mean
// notifications are on and the terminal is unfocused, and passes keys straight to the input. Agent
// events are only counted, after which their handlers return the command from continueListening.
bool model::notificationsOff() const {
  return notifier && notifier->mode == static_cast<NotifyMode>(2);
}
bool model::terminalFocused() const {
  return notifier && notifier->focused;
}
void model::setTerminalFocused(bool focused) {
  if (notifier) notifier->focused = focused;
}

ui::Cmd model::handleKey(const ui::KeyPressMsg& key) {
  return input.Update(key);
}

ui::Cmd model::continueListening(std::vector<ui::Cmd> cmds) {
  return ui::Batch(std::move(cmds));
}
ui::Cmd model::handleAgentEventMessage(const immediateAgentEventMsg&) {
  eventsReceived += 1;
  return continueListening();
}
ui::Cmd model::handleAgentEventMessage(const agentEventMsg&) {
  eventsReceived += 1;
  return continueListening();
}
ui::Cmd model::handleAgentEventMessage(const agentEventBatchMsg& msg) {
  // The larger count is added, so a batch with received at 5 that carries 3 events adds 5.
  eventsReceived += std::max<uint64_t>(msg.received, msg.events.size());
  return continueListening();
}

}  // namespace lumect::tui
