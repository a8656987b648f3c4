// Loading config.yaml: any text gives a configuration or an error, a configuration that loaded
// saves to text that loads, and saving is stable. Values equal to their type's zero count as
// unset and are not written, so a first save may let such a value fall back to its default
// (thinking_staleness: 0 reads back as 3); from the second save on the text must not change.
#include "config/config_yaml.h"
#include "config/load.h"
#include "fuzz/fuzz.h"

namespace lumect::fuzz::config_yaml {

std::string SaveLoaded(std::string_view text) {
  auto cfg = config::ParseYAML(text);
  if (!cfg) Broken("a saved configuration does not load");
  return config::ConfigToYAML(*cfg);
}

LUMECT_FUZZ_TARGET(config_yaml) {
  auto cfg = config::ParseYAML(AsText(data, size));
  if (!cfg) return 0;
  std::string settled = SaveLoaded(config::ConfigToYAML(*cfg));
  if (SaveLoaded(settled) != settled) Broken("a saved configuration loads changed");
  return 0;
}

}  // namespace lumect::fuzz::config_yaml
