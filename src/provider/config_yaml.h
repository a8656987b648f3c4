// The YAML form of provider settings, for the configuration file (its `provider` section, the
// entries of `saved_providers`, the inline settings of sub-agent profiles).
//
// Keys, in the order they are written, and when:
//   reasoning_levels (not empty), model_context_window (not 0), type, display_name, base_url,
//   api_key, model_id, region (always), max_tokens, temperature, top_p, top_k (set), stop (not
//   empty), enable_thinking, enable_streaming (set), enable_multi_tools (true), max_retries,
//   max_retries_transient (not 0), http_timeout (not 0, as "1m30s"), gzip_requests (set),
//   extra_body (not empty, keys sorted at every depth).
// The save-data switch is never read or written.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include <yaml-cpp/yaml.h>

#include "base/error.h"
#include "provider/config.h"

namespace lumect::provider {

// Writes the settings' keys into a map the caller has opened (YAML::BeginMap), so that the keys
// can also stand inline among a record's own keys.
void EmitConfigFields(YAML::Emitter& out, const Config& cfg);
// The settings as one YAML mapping document.
std::string ConfigToYAML(const Config& cfg);

// Decodes the settings' keys of a mapping over the values already in cfg: keys that are present
// replace them (null clears an optional, a list or the extra body), absent keys keep them,
// unknown keys are ignored, extra_body entries merge into the existing ones. A value of the wrong
// type is an error naming its line and key; decoding goes on and the first error is returned.
base::Status DecodeConfigYAML(const YAML::Node& node, Config& cfg);
// The keys DecodeConfigYAML reads, in the order they are written; for readers that refuse keys
// outside them.
std::span<const std::string_view> ConfigYAMLKeys();
// Parses a YAML text and decodes it as above.
base::Status ConfigFromYAML(std::string_view text, Config& cfg);

}  // namespace lumect::provider
