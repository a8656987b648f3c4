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
ui::Cmd handleUpdateSettingsKey(model& m, const ui::KeyPressMsg& key);
ui::Cmd handleUpdateChoice(model& m, const ui::KeyPressMsg& key);
ui::Cmd handleTerminalUpdatePlan(model& m, const std::shared_ptr<const update::StartupPlan>& plan,
                                 bool async);
ui::Cmd handleTerminalUpdateCheck(model& m,
                                  const std::shared_ptr<const update::CheckResult>& result,
                                  bool manual, const std::optional<base::Error>& err);
ui::Cmd quitAfterUpdate(model& m);
// A check of the release feed whose result arrives as terminalUpdateCheckedMsg.
ui::Cmd terminalUpdateCheck(std::string_view version, bool manual);
// The two update screens, full-screen.
std::string renderUpdateSettings(const model& m);
std::string renderUpdateChoice(const model& m);

}  // namespace lumect::tui
