#include "provider/config.h"

namespace lumect::provider {

std::string Config::EffectiveName() const { return DisplayName.empty() ? Type : DisplayName; }

}  // namespace lumect::provider
