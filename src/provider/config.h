// The settings of one provider: the configuration's `provider` section, an element of
// `saved_providers`, a sub-agent profile's inline settings, and every adapter's constructor input.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace lumect::provider {

// Optional switches and limits are tri-state: absent (not set), or set to a value that may be
// false or 0; each consumer supplies its own default. Fields are in the order the YAML writer
// writes them (see config_yaml.h).
struct Config {
  std::vector<std::string> ReasoningLevels;
  int64_t ModelContextWindow = 0;
  std::string Type;
  std::string DisplayName;
  std::string BaseURL;
  std::string APIKey;
  std::string ModelID;
  std::string Region;
  std::optional<int64_t> MaxTokens;
  std::optional<double> Temperature;
  std::optional<double> TopP;
  std::optional<int64_t> TopK;
  std::vector<std::string> Stop;
  std::optional<bool> EnableThinking;
  std::optional<bool> EnableStreaming;
  bool EnableMultiTools = false;
  int MaxRetries = 0;
  int MaxRetriesTransient = 0;
  std::chrono::nanoseconds HTTPTimeout{0};
  std::optional<bool> GzipRequests;
  // Fields merged into every request body; a free map, so its keys are sorted.
  std::map<std::string, base::Json> ExtraBody;
  // The session's save-data switch, set by the front end; never read or written.
  bool SaveData = false;

  // DisplayName when set, else Type.
  std::string EffectiveName() const;
  // True only when GzipRequests is set and true.
  bool IsGzipEnabled() const { return GzipRequests.value_or(false); }

  // ExtraBody compares as a free map: key order at any depth does not count.
  bool operator==(const Config& other) const;
};

}  // namespace lumect::provider
