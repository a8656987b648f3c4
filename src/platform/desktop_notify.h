// Desktop notifications from the operating system: notify-send where it is installed, and under
// Windows' Linux layer without it, a PowerShell message box.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumect::platform {

// Whether this Linux runs under Windows (its interop entry exists or WSL_DISTRO_NAME is set).
bool IsWSL();

// The program and arguments that show the notification, and whether it is waited for; nullopt
// when no way applies. notifySend and powershell are the paths found (empty when absent).
struct DesktopNotifyCommand {
  std::vector<std::string> argv;
  bool wait = true;
};
std::optional<DesktopNotifyCommand> desktopNotifyCommand(bool wsl, std::string_view notifySend,
                                                         std::string_view powershell,
                                                         std::string_view title,
                                                         std::string_view message);

// Shows title and message; a failure is logged, never returned: a notification that did not
// appear is not worth stopping for.
void DesktopNotify(std::string_view title, std::string_view message);

}  // namespace lumect::platform
