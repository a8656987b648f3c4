// The files that make up the environment of a working folder, their fingerprint, the watch list
// and the layering of the live configuration: the configuration the run mode started with, the
// user configuration file with its includes, then the project's .lumect/config.yaml.
//
// A cloned repository must not run code or weaken policy on its own: project settings that start
// programs, widen approvals or point at other provider endpoints take effect only in a folder the
// user has trusted. The list of trusted folders lives in the state folder.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "environment/plugin.h"
#include "environment/watch.h"

namespace lumect::environment {

struct SourceScan {
  std::string Fingerprint;             // SHA-256 in lower-case hex
  std::vector<std::string> Manifests;  // user manifests by name, then project manifests
};

// The project folder (.lumect) and configuration file of a working folder.
std::string projectDir(const std::string& dir);
std::string projectConfigPath(const std::string& dir);
// The user's home folder; empty when unknown.
std::string homeDir();
// An include entry: unchanged with a leading "/", else in the configuration folder.
std::string resolveInclude(const std::string& entry);
// A manifest file: not a folder, extension exactly .yaml, .yml or .json.
bool isManifestName(const std::string& name);
bool isProjectManifest(const std::string& dir, const std::string& path);

// Scans the sources; includes are those of the given configuration.
base::Result<SourceScan> scanSources(const std::string& dir, const config::Config& published);
std::vector<WatchSpec> watchSpecsForConfig(const std::string& dir, const config::Config& cfg);

// Checks the user configuration file and its includes (a broken include fails here, where Load
// alone would only log it).
base::Status validateIncludes();

// --- project trust ---

// The file of trusted folders (one canonical path per line) in the state folder.
std::string trustFilePath();
bool isTrustedFolder(const std::string& dir);
// Adds the folder (canonical) to the list; already trusted changes nothing.
base::Status trustFolder(const std::string& dir);

// Decodes a project configuration text over cfg. In an untrusted folder the keys that run code,
// weaken approvals, change provider endpoints or name sub-agent profiles keep the values cfg had,
// and are named in ignored, whatever form the text gives them in.
base::Status decodeProjectConfig(const std::string& text, bool trusted, config::Config& cfg,
                                 std::vector<std::string>& ignored);
// The same rule for a project manifest: its MCP servers, models, agents and catalogue are
// dropped.
void restrictProjectManifest(Plugin& plugin, std::vector<std::string>& ignored);

}  // namespace lumect::environment
