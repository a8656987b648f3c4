// The seams of the turn engine that later layers fill: live reload of tools and settings, the
// shaping of request histories, what a tool result adds at the end of its step, the end-of-step
// checks, the mailbox, the tool list sent to the model and the coordination tools.
//
// Each seam is a small interface, and a session keeps one chain of hooks per seam. A layer
// (sub-agents, tool search, MCP, live reload) registers its hooks beside the others', and every
// hook adds to what the session does by itself: the built-in history shaping, tool images,
// context-safety check and tool list always run first and cannot be replaced or removed.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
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

// Hooks are called from the turn's thread and, for some seams, from front-end threads; they
// must be thread-safe, and must not hold the session lock (they are called without it).

// Live reload: pulls pending changes of the configuration sources and adopts the live settings.
// Called before a prompt joins the history, at the top of every step and before every tool call.
class LiveReloadHook {
 public:
  virtual ~LiveReloadHook() = default;
  virtual void RefreshLiveEnvironment(Session&, const base::Context&) = 0;
  // The same before a turn's prompt joins the history: the one point of a turn at which a changed
  // provider configuration is taken up.
  virtual void RefreshLiveEnvironmentAtTurnStart(Session& s, const base::Context& ctx) {
    RefreshLiveEnvironment(s, ctx);
  }
  // After a registry tool ran (also when it failed): tells the registry what may have changed.
  virtual void InvalidateAfterTool(Session&, std::string_view /*name*/, const tools::Args&) {}
};

// Shapes the request's copy of the history (the stored history is never touched), after the
// session's own thinking strips.
class RequestShapingHook {
 public:
  virtual ~RequestShapingHook() = default;
  virtual void ShapeRequestHistory(Session&, std::vector<provider::Message>& messages) = 0;
};

// Messages a successful tool result adds at the end of its step, after the session's own image
// message.
class ToolResultHook {
 public:
  virtual ~ToolResultHook() = default;
  virtual std::vector<provider::Message> MessagesAfterTool(Session&, const tools::Result&) = 0;
};

// A check at the end of every step, after the session's context-safety check; an error ends
// the turn.
class StepCheckHook {
 public:
  virtual ~StepCheckHook() = default;
  virtual std::optional<base::Error> CheckAfterStep(Session&, const base::Context&) = 0;
};

// The messages other agents sent this session.
class MailboxHook {
 public:
  virtual ~MailboxHook() = default;
  // Moves waiting messages into the history; true when it injected any.
  virtual bool DrainAndInjectMessages(Session&) = 0;
  virtual bool InboxHasMessages(Session&) = 0;
};

// Adds to the tool list of the next request, after the session composed its own.
class ToolListHook {
 public:
  virtual ~ToolListHook() = default;
  virtual void ExtendToolDefs(Session&, std::vector<provider::ToolDef>& defs) = 0;
};

// The tools of a coordination layer (delegation, teams, messaging, sub-agent control, tool
// search, dynamic tool calls). The dispatcher asks at the point of its fixed order where each of
// those names is decided; the first hook that handles the call answers it, and with none the
// model is told the tool is not available.
class AgentToolHook {
 public:
  virtual ~AgentToolHook() = default;
  // The result when this layer has the tool; nullopt when it does not.
  virtual std::optional<base::Result<tools::ResultPtr>> DispatchAgentTool(Session&,
                                                                          const base::Context&,
                                                                          const ToolCall&) = 0;
};

// The chains of one session. A session publishes them as an immutable snapshot, so the engine
// runs every seam of a step against the same set even while a layer is added.
class TurnExtensions {
 public:
  void Add(std::shared_ptr<LiveReloadHook> hook) { liveReload_.push_back(std::move(hook)); }
  void Add(std::shared_ptr<RequestShapingHook> hook) { shaping_.push_back(std::move(hook)); }
  void Add(std::shared_ptr<ToolResultHook> hook) { toolResult_.push_back(std::move(hook)); }
  void Add(std::shared_ptr<StepCheckHook> hook) { stepCheck_.push_back(std::move(hook)); }
  void Add(std::shared_ptr<MailboxHook> hook) { mailbox_.push_back(std::move(hook)); }
  void Add(std::shared_ptr<ToolListHook> hook) { toolList_.push_back(std::move(hook)); }
  void Add(std::shared_ptr<AgentToolHook> hook) { agentTools_.push_back(std::move(hook)); }

  // Registers a layer in the chain of every seam whose interface it implements.
  template <typename Layer>
  void AddLayer(const std::shared_ptr<Layer>& layer) {
    AddIf<LiveReloadHook>(layer);
    AddIf<RequestShapingHook>(layer);
    AddIf<ToolResultHook>(layer);
    AddIf<StepCheckHook>(layer);
    AddIf<MailboxHook>(layer);
    AddIf<ToolListHook>(layer);
    AddIf<AgentToolHook>(layer);
  }

  // The engine's side: each runs the session's own behaviour, then every hook in the order of
  // registration.
  void RefreshLiveEnvironment(Session& session, const base::Context& ctx) const;
  void RefreshLiveEnvironmentAtTurnStart(Session& session, const base::Context& ctx) const;
  void InvalidateAfterTool(Session& session, std::string_view name, const tools::Args& args) const;
  void ShapeRequestHistory(Session& session, std::vector<provider::Message>& messages) const;
  std::vector<provider::Message> MessagesAfterTool(Session& session,
                                                   const tools::Result& result) const;
  // The context-safety check, then each hook; the first error.
  std::optional<base::Error> CheckAfterStep(Session& session, const base::Context& ctx) const;
  // Every hook drains its inbox; true when any injected a message.
  bool DrainAndInjectMessages(Session& session) const;
  bool InboxHasMessages(Session& session) const;
  // The registry's base tools with the agent's own groups for the session's modes, then what
  // each hook adds.
  std::vector<provider::ToolDef> BuildToolDefs(Session& session) const;
  std::optional<base::Result<tools::ResultPtr>> DispatchAgentTool(Session& session,
                                                                  const base::Context& ctx,
                                                                  const ToolCall& call) const;

 private:
  template <typename Hook, typename Layer>
  void AddIf(const std::shared_ptr<Layer>& layer) {
    if constexpr (std::is_base_of_v<Hook, Layer>) Add(std::shared_ptr<Hook>(layer));
  }

  std::vector<std::shared_ptr<LiveReloadHook>> liveReload_;
  std::vector<std::shared_ptr<RequestShapingHook>> shaping_;
  std::vector<std::shared_ptr<ToolResultHook>> toolResult_;
  std::vector<std::shared_ptr<StepCheckHook>> stepCheck_;
  std::vector<std::shared_ptr<MailboxHook>> mailbox_;
  std::vector<std::shared_ptr<ToolListHook>> toolList_;
  std::vector<std::shared_ptr<AgentToolHook>> agentTools_;
};

}  // namespace lumect::agent
