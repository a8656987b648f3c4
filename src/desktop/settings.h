// The desktop preferences every conversation carries, kept in gui-settings.json in the
// configuration folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace lumect::desktop {

inline constexpr std::string_view kSettingsFile = "gui-settings.json";

struct DesktopSettings {
  std::string Style;
  std::string TerminalPosition;  // "bottom" or "right"; empty reads as "bottom"
  bool TerminalScreenReader = false;
  int SidebarListLimit = 0;             // 1 to 30; 0 reads as 6
  std::optional<bool> NotifyFinished;   // unset means on
  std::optional<bool> NotifyAttention;  // unset means on
  std::string DefaultProvider;
  std::string DefaultModel;
  std::string DefaultLocation;
  int ThinkingTurns = 0;
  std::string LatestProvider;  // written by the backend only
  std::string LatestModel;

  bool operator==(const DesktopSettings&) const = default;
};
void to_json(base::Json& j, const DesktopSettings& s);
base::Status from_json(const base::Json& j, DesktopSettings& s);

// The values when nothing is stored.
DesktopSettings DefaultDesktopSettings();
// The file's full path.
std::string SettingsPath();

}  // namespace lumect::desktop
