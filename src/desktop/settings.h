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
  // The journey map may be annotated by a service the conversation does not use (OpenRouter's
  // free models); off, excerpts go only to the conversation's own service. Written when on.
  bool JourneyOtherService = false;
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

// The one writer of gui-settings.json, config.yaml and its backup: a temporary ".settings-*"
// file in the target's folder (created with mode 0700 when missing), renamed over the target,
// which therefore ends with mode 0600. On failure the target keeps its content and no temporary
// file is left.
base::Status writeSettingsFile(const std::string& path, std::string_view data);

}  // namespace lumect::desktop
