// The switch_model tool: the model asks to go on with another model or provider. The request is
// resolved against the live configuration, always put to the user (no auto-approval, remembered
// grant or "always allow" answer applies to it), and on approval the session's provider is
// replaced while the history stays as it is.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/events.h"
#include "agent/permissions/approval_scopes.h"
#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "provider/config.h"
#include "provider/provider.h"
#include "tools/tool.h"

namespace lumect::agent {

class Session;

// What the model switch needs of its session.
class ModelSwitchHost {
 public:
  virtual ~ModelSwitchHost() = default;
  // The session's current provider settings.
  virtual provider::Config ProviderConfig() = 0;
  // The live configuration of the environment runtime, when the session's registry has one.
  virtual std::optional<config::Config> RuntimeConfig() = 0;
  // Emits the request and waits for the answer without a time limit; an error only when ctx
  // ends first. Never consults any auto-approval.
  virtual base::Result<ApprovalResponse> AskApproval(const base::Context& ctx,
                                                     ApprovalRequest request) = 0;
  // Builds a provider from settings (the provider factory by default).
  virtual base::Result<std::shared_ptr<provider::Provider>> NewProvider(
      const provider::Config& cfg);
  // Installs the provider (and announces the change).
  virtual void SetProvider(std::shared_ptr<provider::Provider> prov, provider::Config cfg) = 0;
};

// The session's wait for an approval answer (gate slot lent back, ledger records written).
using AwaitApprovalFunc = std::function<base::Result<ApprovalResponse>(const base::Context& ctx,
                                                                       const ApprovalReply& reply)>;

// The host over a session: ProviderConfig, Registry()->RuntimeConfig, emit of the request
// followed by await, SetProvider (which emits EventModelChanged and empties the tool list).
class SessionModelSwitchHost : public ModelSwitchHost {
 public:
  SessionModelSwitchHost(Session& session, AwaitApprovalFunc await);
  provider::Config ProviderConfig() override;
  std::optional<config::Config> RuntimeConfig() override;
  base::Result<ApprovalResponse> AskApproval(const base::Context& ctx,
                                             ApprovalRequest request) override;
  void SetProvider(std::shared_ptr<provider::Provider> prov, provider::Config cfg) override;

 private:
  Session& session_;
  AwaitApprovalFunc await_;
};

// The model reference resolved over the saved providers of the configuration file (loading
// failures count as no saved providers). Never fails.
base::Result<provider::Config> ResolveModelSwitch(std::string_view model,
                                                  const provider::Config& current);
// The same over the live configuration when the host has one, else ResolveModelSwitch.
provider::Config resolveModelSwitchLive(ModelSwitchHost& host, std::string_view model,
                                        const provider::Config& current);

// "Switch model to %s (%s)" with the model id and type, and ": " and the reason when given.
std::string ModelSwitchQuestion(const provider::Config& resolved, std::string_view reason);

// Runs a switch_model call: a text result for the model, or an error when the wait for the
// answer was cancelled.
base::Result<tools::ResultPtr> handleSwitchModel(ModelSwitchHost& host, const base::Context& ctx,
                                                 std::string_view callID, const tools::Args& args);

}  // namespace lumect::agent
