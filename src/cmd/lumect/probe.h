// `lumect probe`: where the program and its folders are, for whoever is about to start a server
// on this machine; text for people, one JSON object for programs.
#pragma once

#include <string>

#include "base/json.h"
#include "cmd/lumect/root_command.h"

namespace lumect::cli {

struct ProbeInfo {
  std::string ServerName;
  std::string Version;
  std::string GOOS;
  std::string GOARCH;
  std::string Executable;
  std::string WorkingDir;
  std::string ConfigDir;
  std::string ConfigFile;
  std::string StateDir;
  std::string SessionDir;
  std::string LogDir;
  bool SupportsSSHBootstrap = true;
};
void to_json(base::Json& j, const ProbeInfo& p);

ProbeInfo currentProbeInfo();
// The two forms, with their line feeds.
std::string probeText(const ProbeInfo& p, bool json);
CommandSpec probeCmd();

}  // namespace lumect::cli
