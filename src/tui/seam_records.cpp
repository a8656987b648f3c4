/*
 * Creates the notifier record and gives the model's null-tolerant access to it: without a notifier
 * the model counts as unfocused and notifications as not off.
 */
#include "tui/seam_records.h"

#include <algorithm>

#include "base/file.h"
#include "base/json.h"
#include "base/json_time.h"
#include "base/path.h"
#include "config/paths.h"
#include "tui/model.h"

namespace lumect::tui {

std::shared_ptr<notifier> newNotifier(std::string directory) {
  auto n = std::make_shared<notifier>();
  n->directory = std::move(directory);
  return n;
}

bool model::notificationsOff() const {
  return notifier && notifier->mode == NotifyOff;
}
bool model::terminalFocused() const {
  return notifier && notifier->focused;
}
// Without a notifier the report is dropped, not kept for later.
void model::setTerminalFocused(bool focused) {
  if (notifier) notifier->focused = focused;
}

int notifierMode(const notifier& n) {
  return n.mode;
}

}  // namespace lumect::tui
