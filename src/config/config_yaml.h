// The YAML form of Config (config.yaml). Keys are written in the record's field order and only
// when set, except `provider`, which is always written; maps are written with sorted keys.
#pragma once

#include <string>
#include <string_view>

#include <yaml-cpp/yaml.h>

#include "base/error.h"
#include "config/config.h"

namespace lumect::config {

// The record as one YAML document, ending in a line feed.
std::string ConfigToYAML(const Config& cfg);

// Decodes a parsed document over the values already in cfg: keys present replace them, absent
// keys keep them, unknown keys are ignored. Sections decode field by field; the entries of a map
// section (saved_providers, subagent_profiles, mcp_servers) are added to the existing map, each
// replacing an entry of the same name whole; null clears a map, a list or a tri-state switch. A
// value of the wrong type is an error naming its line and key; decoding goes on, and the first
// error is returned with cfg holding everything that could be read.
base::Status DecodeConfig(const YAML::Node& root, Config& cfg);

// Parses the text and decodes it as above. A syntax error names its line and column. Never throws.
base::Status DecodeConfigText(std::string_view text, Config& cfg);

}  // namespace lumect::config
