// The small subcommands: `config` (paths and current settings), `version` and `doctor`.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cmd/lumect/command.h"

namespace lumect::cli {

// The key as the config report shows it: never whole.
std::string MaskedKey(std::string_view key);
// The config report; loaded tells whether the configuration loaded.
std::string ConfigReport(bool* loaded = nullptr);
// The config report; exit status 1 when the configuration fails to load.
RunResult configCmd(const ParsedCommand& cmd);
base::Status versionCmd(const ParsedCommand& cmd);
// The diagnostics report of the working folder; exit status 1 when a check failed.
RunResult doctorCmd(const ParsedCommand& cmd);

}  // namespace lumect::cli
