/*
 * Handles the agent's request to change its model: the reference is resolved to a provider
 * configuration, the user is asked, and only after approval is a provider built and installed. The
 * handler works through a host interface, whose session-backed version sends the approval request
 * as an event and waits for the reply. Refusals and construction failures return as tool text and
 * leave the current provider in place.
 */
#include "agent/turn/model_switch.h"

#include <map>
#include <utility>

#include "agent/session/session.h"
#include "config/load.h"
#include "provider/registry.h"

namespace lumect::agent {
namespace {

constexpr std::string_view kToolName = "switch_model";

}  // namespace

base::Result<std::shared_ptr<provider::Provider>> ModelSwitchHost::NewProvider(
    const provider::Config& cfg) {
  return provider::New(cfg);
}

SessionModelSwitchHost::SessionModelSwitchHost(Session& session, AwaitApprovalFunc await)
    : session_(session), await_(std::move(await)) {}

provider::Config SessionModelSwitchHost::ProviderConfig() {
  return session_.ProviderConfig();
}

// Without a registry there is no live configuration, and the resolver falls back to the one loaded
// by config::Load.
std::optional<config::Config> SessionModelSwitchHost::RuntimeConfig() {
  auto registry = session_.Registry();
  if (!registry) return std::nullopt;
  return registry->RuntimeConfig();
}

base::Result<ApprovalResponse> SessionModelSwitchHost::AskApproval(const base::Context& ctx,
                                                                   ApprovalRequest request) {
  // Copied before the request is moved into the event; afterwards request.Respond could no longer
  // be relied on for the wait.
  ApprovalReply reply = request.Respond;
  session_.emit(MakeEvent(EventApprovalRequest, std::move(request)), ctx);
  return await_(ctx, reply);
}

void SessionModelSwitchHost::SetProvider(std::shared_ptr<provider::Provider> prov,
                                         provider::Config cfg) {
  session_.SetProvider(std::move(prov), std::move(cfg));
}

base::Result<provider::Config> ResolveModelSwitch(std::string_view model,
                                                  const provider::Config& current) {
  std::map<std::string, provider::Config> saved;
  // A configuration that fails to load is not an error here: the reference is then resolved with
  // no saved providers, against the current one alone.
  if (auto loaded = config::Load()) saved = std::move(loaded->SavedProviders);
  return provider::ResolveModelRef(model, saved, current);
}

provider::Config resolveModelSwitchLive(ModelSwitchHost& host, std::string_view model,
                                        const provider::Config& current) {
  if (auto live = host.RuntimeConfig()) {
    return provider::ResolveModelRef(model, live->SavedProviders, current);
  }
  // Resolution never fails; the result only exists for the caller's uniform handling.
  return ResolveModelSwitch(model, current).value_or(current);
}

std::string ModelSwitchQuestion(const provider::Config& resolved, std::string_view reason) {
  std::string text = "Switch model to " + resolved.ModelID + " (" + resolved.Type + ")";
  // With model "m1", type "t" and reason "faster" the text is "Switch model to m1 (t): faster";
  // without a reason the colon is left out too.
  if (!reason.empty()) {
    text += ": ";
    text += reason;
  }
  return text;
}

base::Result<tools::ResultPtr> handleSwitchModel(ModelSwitchHost& host, const base::Context& ctx,
                                                 std::string_view callID, const tools::Args& args) {
  const std::string model = tools::StringArg(args, "model").value_or("");
  const std::string reason = tools::StringArg(args, "reason").value_or("");
  if (model.empty()) return tools::TextOf("Error: model parameter is required.");

  const provider::Config resolved = resolveModelSwitchLive(host, model, host.ProviderConfig());
  const std::string question = ModelSwitchQuestion(resolved, reason);

  ApprovalRequest request;
  request.ToolCall.ID = std::string(callID);
  request.ToolCall.Name = std::string(kToolName);
  request.ToolCall.Args = base::Json::object();
  // Shows the resolved model rather than the reference the agent typed, so the user approves what
  // will really be installed.
  request.ToolCall.Args["model"] = resolved.ModelID;
  request.ToolCall.Args["reason"] = question;
  // Room for one reply lets the answering side send without a waiting reader.
  request.Respond = std::make_shared<base::Channel<ApprovalResponse>>(1);

  // Always asked: a model switch changes who reads the conversation, so no standing approval
  // covers it, and of the answer only Approved and Message count.
  auto answer = host.AskApproval(ctx, std::move(request));
  // A failed wait is passed on as an error, unlike a denial, which the agent gets as text.
  if (!answer) return std::unexpected(answer.error());
  if (!answer->Approved) return tools::TextOf(formatDenialMessage(answer->Message));

  auto prov = host.NewProvider(resolved);
  if (!prov) return tools::TextOf("Error creating provider: " + prov.error().Text());
  if (!*prov) return tools::TextOf("Error creating provider: no provider");
  // Read before the move below, which leaves the pointer empty.
  const std::string name = (*prov)->Name();
  host.SetProvider(std::move(*prov), resolved);
  return tools::TextOf("Switched to " + resolved.ModelID + " (" + name +
                       "). Conversation history preserved.");
}

}  // namespace lumect::agent
