// Where the system keeps its files: the configuration folder (config.yaml, .env, memory, skills,
// plugins, palettes) and the state folder (sessions, forks, sandboxes, logs, run records, crash
// reports). None of these functions creates a folder; writers create what they need.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace lumect::config {

// "lumect" in XDG_CONFIG_HOME when that is not empty, else ~/.config/lumect. An unknown home
// folder (HOME unset or empty) leaves its place empty, so the path becomes relative.
std::string ConfigDir();
// "lumect" in XDG_STATE_HOME when that is not empty, else ~/.local/state/lumect.
std::string StateDir();
// The user configuration root shared with other programs: XDG_CONFIG_HOME, else ~/.config; empty
// when neither is known.
std::string UserConfigRoot();

std::string ConfigFilePath();   // config.yaml in ConfigDir
std::string SecretsFilePath();  // .env in ConfigDir
std::string SessionDir();       // sessions in StateDir
std::string ForksDir();         // forks in StateDir
std::string SandboxesDir();     // sandboxes in StateDir
std::string LogDir();           // logs in StateDir
// [ConfigDir, StateDir], in this order.
std::vector<std::string> AllDataDirs();

// Removes both data folders with everything in them. A missing folder is no failure; any other
// failure stops at once with "removing <folder>: <cause>".
base::Status PurgeAllData();

}  // namespace lumect::config
