#include "app/compression.h"

#include <memory>
#include <mutex>

#include "savetokens/hook.h"
#include "savetokens/scrub.h"
#include "tools/compress_hook.h"

namespace lumect::app {
namespace {

class EngineFilter : public tools::OutputFilter {
 public:
  tools::FilteredOutput FilterOutput(std::string_view commandLine, std::string_view stdOut,
                                     std::string_view stdErr) const override {
    auto r = savetokens::FilterOutput(commandLine, stdOut, stdErr);
    return {.text = std::move(r.text), .taken = r.ok};
  }
  std::string ScrubOutput(std::string_view text) const override {
    return savetokens::ScrubOutput(text);
  }
};

}  // namespace

void InstallCompressionHook() {
  static std::once_flag once;
  std::call_once(once, [] { tools::SetOutputFilter(std::make_shared<EngineFilter>()); });
}

}  // namespace lumect::app
