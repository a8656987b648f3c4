// What the full-screen and connect modes both take from the configuration and --notify: the
// palette and the notification mode.
#pragma once

#include <string_view>

#include "config/config.h"
#include "environment/sources.h"
#include "tui/model/model.h"
#include "tui/screen/notifications.h"
#include "tui/theme/theme.h"

namespace lumect::cli {

// notifyFlag is --notify's value, empty when it was not given: "off" and "always" choose their
// mode, any other value keeps the default (notify only while the terminal is not in front), and
// without the flag the configuration's notifications switch can turn them off.
inline void applyPaletteAndNotifyMode(tui::model& m, const config::Config& cfg,
                                      std::string_view notifyFlag) {
  // A project's palette file counts only in a folder the user trusts.
  tui::theme::SetProjectTrustCheck(environment::isTrustedFolder);
  if (auto palette = tui::theme::PaletteFromConfig(cfg.Palette)) m.SetPalette(*palette);
  if (notifyFlag == "off") {
    m.SetNotifyMode(tui::NotifyOff);
  } else if (notifyFlag == "always") {
    m.SetNotifyMode(tui::NotifyAlways);
  } else if (notifyFlag.empty() && !cfg.Notifications.IsEnabled()) {
    m.SetNotifyMode(tui::NotifyOff);
  }
}

}  // namespace lumect::cli
