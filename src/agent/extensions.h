// The seams of the turn engine that later layers fill: live reload of tools and settings, history
// shaping of requests, context safety, the mailbox, the tool list sent to the model, agent-owned
// and coordination tools, and the approval decision. Every default does nothing (or the plainest
// thing that keeps a turn working), so a session without extensions runs the registry's base
// tools and nothing else.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/events.h"
#include "base/context.h"
#include "base/error.h"
#include "provider/message.h"
#include "tools/tool.h"

namespace lumect::agent {

class Session;

// One tool call as the model requested it.
struct ToolCall {
  std::string ID;
  std::string Name;
  tools::Args Args;
  std::string ArgError;  // the provider's parse error of the arguments; empty when they parsed
};

class TurnExtensions {
 public:
  virtual ~TurnExtensions() = default;

  // Pulls pending changes of the configuration sources and adopts the live settings. Called
  // before a prompt joins the history, at the top of every step and before every tool call.
  virtual void RefreshLiveEnvironment(Session&, const base::Context&) {}
  // After a registry tool ran (also when it failed): tells the registry what may have changed.
  virtual void InvalidateAfterTool(Session&, std::string_view /*name*/, const tools::Args&) {}

  // Shapes the request's copy of the history (the stored history is never touched).
  virtual void ShapeRequestHistory(Session&, std::vector<provider::Message>& /*messages*/) {}
  // The image message a tool result adds at the end of its step, if any.
  virtual std::optional<provider::Message> ToolImageMessage(const tools::Result&) {
    return std::nullopt;
  }

  // The end-of-step check of the context window; an error ends the turn.
  virtual std::optional<base::Error> CheckContextSafety(Session&, const base::Context&) {
    return std::nullopt;
  }

  // Moves waiting mailbox messages into the history; true when it injected any.
  virtual bool DrainAndInjectMessages(Session&) { return false; }
  // Whether the inbox holds messages.
  virtual bool InboxHasMessages(Session&) { return false; }

  // The tool list of the next request. The default is the registry's base tools.
  virtual std::vector<provider::ToolDef> BuildToolDefs(Session& session);

  // Agent-owned and coordination tools, and the mode gates, ahead of the registry: the result
  // when the call was decided here, nullopt to go on to the registry.
  virtual std::optional<base::Result<tools::ResultPtr>> DispatchAgentTool(Session&,
                                                                          const base::Context&,
                                                                          const ToolCall&) {
    return std::nullopt;
  }

  // The decision on a registry tool call whose NeedsApproval answered true: nullopt runs it, a
  // result (a refusal text for the model) replaces it, an error (the turn was cancelled while
  // waiting) fails it. The default approves.
  virtual base::Result<std::optional<tools::ResultPtr>> ApproveToolCall(Session&,
                                                                        const base::Context&,
                                                                        const ToolCallData&,
                                                                        const tools::Tool&) {
    return std::optional<tools::ResultPtr>{};
  }
};

}  // namespace lumect::agent
