// The interface language of the full-screen mode: the configured one, else the start of LANG.
#pragma once

#include "config/config.h"

namespace lumect::cli {

void initLanguage(const config::Config& cfg);

}  // namespace lumect::cli
