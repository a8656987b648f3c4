// The update offer and the update settings dialog of the full-screen interface. At start the
// check is planned from the caches in the state folder and a found release is offered in a
// four-way dialog, but never once the user has begun typing; "/update" checks on demand. "Yes"
// hands the terminal to `lumect update` and quits when it succeeds.
#pragma once

#include <string>

#include "tui/model/messages.h"
#include "tui/model/model.h"
#include "ui/key.h"
#include "ui/program.h"
#include "update/release.h"
#include "update/startup.h"

namespace lumect::tui {

// The release the offer dialog shows.
struct updateInfo {
  update::CheckResult result;
};

struct updateSettingsState {
  bool enabled = true;
  bool async = true;
  int selected = 0;
  std::string err;  // shown under the dialog
};

// The offer's options: label and the choice it records, in order.
struct updateOption {
  const char* label;
  const char* choice;
};
inline constexpr updateOption kUpdateOptions[] = {
    {"Yes \u2014 download latest and restart", "yes"},
    {"No \u2014 skip this version", "no"},
    {"Later \u2014 remind me next launch", "later"},
    {"Never \u2014 disable automatic checks", "never"},
};

// Update offer and update settings.
ui::Cmd checkForUpdate(std::string_view version);
// A key in the settings dialog; Esc, or Enter once the choice is saved, closes it.
void handleUpdateSettingsKey(std::shared_ptr<updateSettingsState>& settings,
                             const ui::KeyPressMsg& key);
// What an answer in the offer dialog leaves to the rest of the program.
struct updateChoiceOutcome {
  ui::Cmd cmd;          // the installer's run after "yes"
  std::string failure;  // the answer could not be saved
  bool quit = false;    // the program ends
};
updateChoiceOutcome handleUpdateChoice(pickerState& p, std::string_view version,
                                       const ui::KeyPressMsg& key);
ui::Cmd handleTerminalUpdatePlan(model& m, const std::shared_ptr<const update::StartupPlan>& plan,
                                 bool async);
// A finished check: the offer opened unless the user is at work (typed before, typing, or a turn
// running) or nothing is newer. The answer to a manual check that opens nothing is returned, to
// be shown; empty otherwise.
std::string handleTerminalUpdateCheck(pickerState& p, std::string_view version, bool typing,
                                      bool busy,
                                      const std::shared_ptr<const update::CheckResult>& result,
                                      bool manual, const std::optional<base::Error>& err);
ui::Cmd quitAfterUpdate(model& m);
// A check of the release feed whose result arrives as terminalUpdateCheckedMsg.
ui::Cmd terminalUpdateCheck(std::string_view version, bool manual);
// The two update screens, full-screen; empty while the dialog is closed.
std::string renderUpdateSettings(const updateSettingsState* settings);
std::string renderUpdateChoice(const pickerState& p, std::string_view version);

}  // namespace lumect::tui
