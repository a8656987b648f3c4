#include "app/compression.h"

#include <memory>
#include <mutex>

#include "environment/sources.h"
#include "savetokens/hook.h"
#include "savetokens/scrub.h"
#include "tools/compress_hook.h"
#include "vexil/filter/toml_filter.h"

namespace lumect::app {
namespace {

class EngineFilter : public tools::OutputFilter {
 public:
  tools::FilteredOutput FilterOutput(std::string_view commandLine, std::string_view stdOut,
                                     std::string_view stdErr, int exitCode) const override {
    auto r = savetokens::FilterOutput(commandLine, stdOut, stdErr, exitCode);
    return {.text = std::move(r.text), .taken = r.ok};
  }
  std::string ScrubOutput(std::string_view text) const override {
    return savetokens::ScrubOutput(text);
  }
};

}  // namespace

void InstallCompressionHook() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A project's filters change what the model reads: only a folder the user trusted
    // (`lumect trust`) may contribute them.
    vexil::filter::SetProjectTrust(
        [](const std::string& dir) { return environment::isTrustedFolder(dir); });
    tools::SetOutputFilter(std::make_shared<EngineFilter>());
  });
}

}  // namespace lumect::app
