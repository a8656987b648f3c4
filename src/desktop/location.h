// Where a desktop conversation works: a folder the user chose or a sandbox folder of its own. The
// choice is kept per conversation, restored at start from gui-location.json (or from the stored
// conversations when that file says nothing usable), and written back once a conversation is
// saved. The conversation's App applies it; this header holds what does not need the App.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "desktop/app.h"

namespace lumect::desktop {

inline constexpr std::string_view kLocationFile = "gui-location.json";

inline constexpr std::string_view kAbsoluteFolderRefusal = "choose an absolute folder path";
inline constexpr std::string_view kNotAFolderRefusal = "choose a folder, not a file";
inline constexpr std::string_view kLocationRemoteRefusal =
    "location selection is available for local connections only";

// A folder path taken from the user: trimmed, a leading "~" or "~/" resolved against the home
// folder, absolute, cleaned. "~user" is not resolved, so it fails as a relative path.
base::Result<std::string> expandLocation(std::string_view text);

// gui-location.json in the configuration folder.
std::string locationFile();

// Keys that are missing keep the value they had.
base::Status from_json(const base::Json& j, SessionLocation& l);

}  // namespace lumect::desktop
