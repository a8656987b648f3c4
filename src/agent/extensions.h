// The seams of the turn engine that later layers fill: live reload of tools and settings, history
// shaping of requests, context safety, the mailbox, the tool list sent to the model and the
// coordination tools. Every default does nothing (or the plainest thing that keeps a turn
// working), so a session without extensions runs the registry's tools and the agent's own.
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

  // The tool list of the next request. The default composes the registry's base tools with the
  // agent's own groups for the session's modes (Session::buildToolDefs).
  virtual std::vector<provider::ToolDef> BuildToolDefs(Session& session);

  // The tools of the coordination layers (delegation, teams, messaging, sub-agent control,
  // tool search, dynamic tool calls). The dispatcher asks at the point of its fixed order where
  // each of those names is decided: the result when this layer handled the call, nullopt when it
  // has no such tool (the model is then told the tool is not available).
  virtual std::optional<base::Result<tools::ResultPtr>> DispatchAgentTool(Session&,
                                                                          const base::Context&,
                                                                          const ToolCall&) {
    return std::nullopt;
  }
};

}  // namespace lumect::agent
