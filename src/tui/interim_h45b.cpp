// temporary until the owner's file lands
#include "tui/model.h"

namespace lumect::tui {

// Starts a compaction by adding a progress line and storing the focus, and otherwise passes values
// through: text comes back unchanged and commands come back null. With the reason "auto" the line
// reads "Compacting conversation (auto)...".
ui::Cmd model::beginCompact(const std::string& focus, const std::string& reason) {
  conversationItem progress;
  progress.Kind = itemSystem;
  progress.Text = "Compacting conversation (" + reason + ")...";
  items.push_back(std::move(progress));
  compacting = true;
  // Kept on the model because the null command returned here carries nothing.
  compactFocus = focus;
  return nullptr;
}
std::pair<std::string, std::string> model::resolveSkill(const std::string& text) const {
  return {text, text};
}
ui::Cmd model::fireShellPrefix(const std::string&) {
  return nullptr;
}
std::string model::promptText(std::string_view text) const {
  return std::string(text);
}
void model::autoResizeInput() {}
ui::Cmd notifyTurnComplete(notifier&, const std::string&) {
  return nullptr;
}
void model::stopCronScheduler() {}
bool isSingleShellPrefix(std::string_view) {
  return false;
}
std::string model::injectFileContents(const std::string& text, const std::string&) {
  return text;
}

}  // namespace lumect::tui
