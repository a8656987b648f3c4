// The agent's side of the live environment: before every prompt, step and tool call a session
// pulls pending source changes through its registry, adopts the live settings, follows a changed
// provider configuration and forgets approvals of tools that were replaced; after a tool call it
// tells the registry which files may have changed. And the two tools through which the model
// reaches plugin and MCP tools, which stay out of its tool list so the list (and the provider's
// prompt cache) stays stable: tool_search and invoke_tool.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/session/extensions.h"
#include "provider/config.h"

namespace lumect::agent {

class LiveEnvironmentLayer : public LiveReloadHook, public AgentToolHook {
 public:
  // Within a running turn a changed provider configuration waits for the next turn: a save in
  // progress must not move the turn's next request to another endpoint.
  void RefreshLiveEnvironment(Session& session, const base::Context& ctx) override;
  void RefreshLiveEnvironmentAtTurnStart(Session& session, const base::Context& ctx) override;
  void InvalidateAfterTool(Session& session, std::string_view name,
                           const tools::Args& args) override;
  std::optional<base::Result<tools::ResultPtr>> DispatchAgentTool(Session& session,
                                                                  const base::Context& ctx,
                                                                  const ToolCall& call) override;

  // Reports a reload failure once per distinct text (EventLiveEnvironmentError).
  void reportLiveEnvironmentError(Session& session, const base::Error& err);
  // midTurn: a change is left for the next turn start (nothing is remembered).
  base::Status applyLiveProvider(Session& session, const provider::Config& next,
                                 bool midTurn = false);

 private:
  void refresh(Session& session, const base::Context& ctx, bool turnStart);

  // What each session remembers; children share the layer, not the memory.
  struct PerSession {
    std::weak_ptr<Session> owner;
    std::optional<provider::Config> lastLiveProvider;
    std::string lastLiveEnvironmentError;
  };
  PerSession& stateLocked(Session& session);

  std::mutex mu_;
  std::map<const Session*, PerSession> sessions_;
};

// Adds the live environment layer (reload, tool_search, invoke_tool) to the session's chains.
void EnableLiveEnvironment(Session& session);

// The search space of tool_search: every registry tool and the agent's own ones but ask_user,
// sorted by name.
std::vector<provider::ToolDef> collectAllToolDefs(Session& session);
// tool_search's text answer.
std::string executeToolSearch(Session& session, const tools::Args& args);
bool containsAnyKeyword(std::string_view text, std::string_view keywords);
// The paths a finished tool may have changed: nullopt for none at all, an empty list for
// "anything may have changed".
std::optional<std::vector<std::string>> mutationPaths(std::string_view name,
                                                      const tools::Args& args,
                                                      const std::string& dir);
std::string absoluteMutationPath(const std::string& dir, const std::string& path);
bool sameProviderConfig(const provider::Config& a, const provider::Config& b);

}  // namespace lumect::agent
