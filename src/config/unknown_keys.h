// The keys of a configuration file that no setting reads: a misspelt key ("model:" for
// "model_id:") or section is ignored by loading, so the reports list them as warnings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace lumect::config {

struct UnknownKey {
  int Line = 0;      // 1-based
  std::string Path;  // "provider.model", "tool.auto_approve"
  bool operator==(const UnknownKey&) const = default;
};

// The unknown keys of a configuration text, in file order. Text that is no YAML mapping is an
// error (loading reports it the same way).
base::Result<std::vector<UnknownKey>> UnknownConfigKeys(std::string_view text);
// The same for a file; a missing file has none.
base::Result<std::vector<UnknownKey>> UnknownConfigFileKeys(const std::string& path);
// "line 3: provider.model" lines joined by "; ".
std::string FormatUnknownKeys(const std::vector<UnknownKey>& keys);

}  // namespace lumect::config
