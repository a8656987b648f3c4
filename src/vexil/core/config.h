// The compression engine's own configuration file, plov/config.toml in the user configuration
// folder. Few keys change behaviour (the history path, the git status limits); the rest are
// carried through load, save and show.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vexil::core {

struct TrackingConfig {
  bool Enabled = true;
  int64_t HistoryDays = 90;
  std::string DatabasePath;  // left out of the file when empty
};

struct DisplayConfig {
  bool Colors = true;
  bool Emoji = true;
  int64_t MaxWidth = 120;
};

struct FilterConfig {
  std::vector<std::string> IgnoreDirs = {".git",        "node_modules", "target",
                                         "__pycache__", ".venv",        "vendor"};
  std::vector<std::string> IgnoreFiles = {"*.lock", "*.min.js", "*.min.css"};
};

struct TeeConfig {
  bool Enabled = true;
  std::string Mode = "failures";
  int64_t MaxFiles = 20;
  int64_t MaxFileSize = 1048576;
  std::string Directory;  // left out of the file when empty
};

struct TelemetryConfig {
  bool Enabled = true;
};

struct HooksConfig {
  std::vector<std::string> ExcludeCommands;
};

struct LimitsConfig {
  int64_t GrepMaxResults = 200;
  int64_t GrepMaxPerFile = 25;
  int64_t StatusMaxFiles = 15;
  int64_t StatusMaxUntracked = 10;
  int64_t PassthroughMaxChars = 2000;

  bool operator==(const LimitsConfig&) const = default;
};

// Default-constructed, a Config holds the defaults.
struct Config {
  TrackingConfig Tracking;
  DisplayConfig Display;
  FilterConfig Filters;
  TeeConfig Tee;
  TelemetryConfig Telemetry;
  HooksConfig Hooks;
  LimitsConfig Limits;
};

// plov/config.toml in the user configuration folder (XDG_CONFIG_HOME, else ~/.config), or
// relative to the working folder when that folder cannot be determined. Never fails.
lumect::base::Result<std::string> GetConfigPath();

// Fills config: the defaults with the file's keys over them. A missing file gives the defaults
// and no error; an unreadable or malformed one gives the defaults and the error. Unknown keys are
// ignored.
lumect::base::Status LoadConfig(Config& config);
// Decodes a file's text over the defaults (the decoding half of LoadConfig).
lumect::base::Status DecodeConfig(std::string_view text, Config& config);
// The file's text: each section under its "[name]" header, keys indented by two blanks.
std::string EncodeConfig(const Config& config);

// Writes config to the location, creating its folders. The file is replaced whole, so a failed
// write leaves the old one.
lumect::base::Status SaveConfig(const Config& config);
// Writes the defaults over any existing file and returns the path.
lumect::base::Result<std::string> CreateDefaultConfig();
// Prints the path and the effective configuration.
lumect::base::Status ShowConfig(std::ostream& out);

// The effective [limits] section, read afresh; the defaults when the file is missing or bad.
LimitsConfig Limits();

}  // namespace vexil::core
