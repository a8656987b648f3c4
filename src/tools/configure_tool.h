// The configure tool: the model looks at and changes the user's saved provider configuration
// (provider, model, API key, reasoning effort) and tests the connection. It changes only
// config.yaml; the running session keeps its provider until the user restarts. The reasoning
// functions here are shared with the full-screen interface's effort command and model picker.
#pragma once

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "config/config.h"
#include "provider/config.h"
#include "tools/tool.h"

namespace lumect::tools {

class ConfigureTool : public Tool, public ApprovableTool {
 public:
  std::string Description() const override;
  std::string Name() const override { return "configure"; }
  std::vector<Param> Params() const override;
  base::Result<ResultPtr> Run(const base::Context& ctx, Environment& env,
                              const Args& args) override;
  std::string ApprovalMessage(const Args& args) const override;
  bool NeedsApproval(const Args& args) const override;
};

// A context carrying the provider settings of the session that runs the tool.
base::Context WithActiveProvider(const base::Context& ctx, provider::Config cfg);

struct ReasoningInfo {
  bool Supported = false;
  std::vector<std::string> Levels;
  std::string Field;
  std::string Note;
};
// By provider name (lower-cased first).
ReasoningInfo ProviderReasoningInfo(std::string_view name);
// By provider settings (the codex catalogue's levels for codex).
ReasoningInfo ReasoningInfoForProvider(const provider::Config& cfg);

std::pair<bool, std::vector<std::string>> ReasoningSupportForProvider(const provider::Config& cfg);
std::pair<bool, std::vector<std::string>> ReasoningSupportForCurrentProvider();

struct SetReasoningOutcome {
  std::string Message;
  provider::Config Settings;
  bool Saved = false;
  // The level was taken but no saved provider matches the settings: the change holds for the
  // session only.
  bool SessionOnly = false;
};
SetReasoningOutcome ConfigureSetReasoningForProvider(std::string_view value,
                                                     const provider::Config& settings);

// "****" for eight bytes or fewer, else the first four bytes, "..." and the last four.
std::string MaskAPIKey(std::string_view key);

}  // namespace lumect::tools
