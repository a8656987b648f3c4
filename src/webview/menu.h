// The window menu's two program items, "Settings…" (Ctrl+,) and "Check for Updates…": the
// items are built once with the window; their actions come from the program and are replaced by
// every InstallMenuActions (a reloaded page installs them again).
#pragma once

#include <functional>

namespace lumect::webview {

inline constexpr int kMenuCheckForUpdates = 0;
inline constexpr int kMenuSettings = 1;

void InstallMenuActions(std::function<void()> checkForUpdates, std::function<void()> settings);

// Runs the action of the item (kMenuCheckForUpdates or kMenuSettings) on a thread of its own,
// so that the menu returns at once; an unknown number or a missing action does nothing. Returns
// whether an action ran.
bool RunMenuAction(int action);

}  // namespace lumect::webview
