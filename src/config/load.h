// Reading and writing config.yaml: Load (defaults, the file, its includes, the default model, the
// kelpmoor credentials, then LUMECT_ environment overrides), the raw text for editors, Save with
// the clean-up of credentials that must not be stored, and in-place edits.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace lumect::config {

// Bounds what is read of config.yaml, its includes and the credentials file. Each is read only
// when it is a regular file (base::ReadRegularFile): a FIFO in its place would otherwise stop
// the reader for ever.
inline constexpr size_t kMaxConfigFileBytes = 16 * 1024 * 1024;

// The effective configuration. Command-line flags are applied by each front end afterwards.
base::Result<Config> Load();
// As Load, filling out; on failure out holds what was loaded so far.
base::Status LoadInto(Config& out);

struct RawConfig {
  std::string text;
  bool exists = false;
};
// The file's text; when it does not exist, the YAML form of DefaultConfig and exists false.
base::Result<RawConfig> ReadRaw();

// The text decoded over DefaultConfig.
base::Result<Config> ParseYAML(std::string_view text);
// As ParseYAML; on failure out holds the partly decoded record.
base::Status ParseYAMLInto(std::string_view text, Config& out);

// Checks the text with ParseYAML, then writes it unchanged as config.yaml.
base::Status SaveRaw(std::string_view text);
// Writes the record after sanitizeConfigForSave.
base::Status Save(const Config& cfg);
// The record as Save would store it: codex keys and kelpmoor keys removed, kelpmoor providers
// collapsed into one entry "kelpmoor", a provider key that a saved provider restores dropped.
Config sanitizeConfigForSave(const Config& cfg);

// Sets default_model in the file (other keys kept as decoded, no defaults added).
base::Status SetDefaultModel(std::string_view reference);

// Sets enable_updates and/or async_updates in the file in place, keeping comments and the order
// of every other key.
base::Status SetUpdatePreferences(bool enabled, bool async);
base::Status SetUpdatesEnabled(bool enabled);
base::Status setUpdatePreferences(const std::map<std::string, bool>& prefs);

// LUMECT_SUBAGENT_LIMIT when it is a positive decimal integer, else 0.
int SubagentLimitFromEnv();

// Merges the include file at path (relative paths are taken from the configuration folder) into
// cfg; only some sections of an include are used.
base::Status mergeInclude(Config& cfg, std::string_view path);

// Applies the kelpmoor token (if any) to every provider record on the kelpmoor domain.
void refreshKelpmoorCredentials(Config& cfg);

}  // namespace lumect::config
