// The client mode (`lumect --connect`): the full-screen interface on an agent that runs under
// `lumect --serve` in another process, reached through the remote client.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "cmd/lumect/command.h"
#include "config/config.h"

namespace lumect::tui {
class model;
}

namespace lumect::cli {

// The environment variable that can hold the server's URL, so that its token need not appear in
// the process list.
inline constexpr const char* kConnectURLEnv = "LUMECT_CONNECT_URL";

// Where the URL comes from: --connect's value ("-": one line of standard input), else, for an
// interactive run only, the environment variable (a variable left exported must not turn a
// scripted headless run into a full-screen client); empty when neither gives one.
std::string connectTarget(const ParsedCommand& cmd, bool interactive);

// Runs the interface on the server named by target (connectTarget's value).
RunResult runConnect(const ParsedCommand& cmd, const std::string& target);

// The settings of the client mode that come from the command line and the configuration: the
// theme from the palette section and the notification mode from --notify (the configuration's
// notifications switch when the flag is not given). cfg is null when it could not be loaded.
void applyConnectSettings(tui::model& m, const std::string& notifyFlag, const config::Config* cfg);

}  // namespace lumect::cli
