// Loading config.yaml: any text gives a configuration or an error, and a configuration that
// loaded saves to text that loads back to the same configuration.
#include "config/config_yaml.h"
#include "config/load.h"
#include "fuzz/fuzz.h"

using namespace lumect;

namespace lumect::fuzz::config_yaml {

LUMECT_FUZZ_TARGET(config_yaml) {
  auto cfg = config::ParseYAML(fuzz::AsText(data, size));
  if (!cfg) return 0;
  std::string saved = config::ConfigToYAML(*cfg);
  auto again = config::ParseYAML(saved);
  if (!again) fuzz::Broken("a saved configuration does not load");
  if (config::ConfigToYAML(*again) != saved) fuzz::Broken("a saved configuration loads changed");
  return 0;
}

}  // namespace lumect::fuzz::config_yaml
