/*
 * Turns the argument list into options: --web-bridge sets its flag, and the first unknown argument
 * ends parsing with an error quoting it.
 */
#include "cmd/Lumect/options.h"

#include "base/quote.h"

namespace lumect::desktopapp {

base::Result<Options> ParseOptions(const std::vector<std::string>& args) {
  Options options;
  for (const std::string& arg : args) {
    if (arg == "--web-bridge") {
      options.webBridge = true;
    } else {
      return base::Failf("unknown argument {}", base::Quote(arg));
    }
  }
  return options;
}

}  // namespace lumect::desktopapp
