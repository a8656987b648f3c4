// The calls of the conversation backend that only the local agent session offers (its set-up,
// its sub-agents, its end). They stay in one place, so that the rest of the backend depends on
// the AgentSession interface alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "provider/config.h"
#include "provider/message.h"

namespace lumect::agent {
class AgentSession;
class LocalControls;
}  // namespace lumect::agent
namespace lumect::provider {
class Provider;
}
namespace lumect::session {
struct Session;
}
namespace lumect::tools {
class LocalEnvironment;
class Registry;
}  // namespace lumect::tools

namespace lumect::desktop::detail {

struct AgentSetup {
  std::shared_ptr<provider::Provider> Provider;
  std::shared_ptr<tools::Registry> Registry;
  std::shared_ptr<tools::LocalEnvironment> Env;
  std::string SystemPrompt;
  std::shared_ptr<std::atomic<bool>> ApprovalOverride;
  provider::Config ProviderConfig;
  const config::Config* Config = nullptr;
  int ThinkingTurns = 0;
  // The open record: its id and totals go to the session.
  const session::Session* Record = nullptr;
};

std::shared_ptr<agent::LocalControls> MakeAgentSession(const AgentSetup& setup);
std::shared_ptr<agent::AgentSession> Front(const std::shared_ptr<agent::LocalControls>& s);

bool HasActiveDelegates(const agent::LocalControls& s);
void KillAllChildren(agent::LocalControls& s);
void SetCheckpoint(agent::LocalControls& s,
                   std::function<base::Status(const std::vector<provider::Message>&)> fn);
void SetTurnCallbacks(agent::LocalControls& s, std::function<bool()> steering, int thinkingTurns);
// Appends a user message to the history without starting a turn.
void InjectUserContext(agent::LocalControls& s, std::string text);
void SetThinkingTurns(agent::LocalControls& s, int thinkingTurns);
// Compaction that hands back the summary it wrote.
std::optional<base::Error> CompactReportingSummary(agent::LocalControls& s,
                                                   const base::Context& ctx, std::string* summary);
// Closes the session and ends the shells that it and its sub-agents started in the registry's
// shell tool (the tool may be shared with other conversations, so only theirs).
void CloseAgentSession(agent::LocalControls& s, const tools::Registry* registry);

}  // namespace lumect::desktop::detail
