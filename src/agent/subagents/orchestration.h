// The tools a model manages its sub-agents with: stop one hard or softly, ask one for an early
// report, list the tree, fetch a finished one's result, and browse the saved traces. Every
// outcome is a text for the model.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/session/extensions.h"
#include "agent/session/session.h"

namespace lumect::agent {

// The tree of children, each with its trace path in sessionID's folder, deeper levels indented by
// two more blanks. Takes each child session's lock briefly (the caller may hold its own).
void writeSubagentTree(std::string& out, const ChildTable& children, const std::string& sessionID,
                       const std::string& indent);
// The task's first line (unless it begins with a line break), at most 80 characters (else 77
// and "...").
std::string truncateTask(std::string_view task);

class OrchestrationLayer : public AgentToolHook {
 public:
  std::optional<base::Result<tools::ResultPtr>> DispatchAgentTool(Session& session,
                                                                  const base::Context& ctx,
                                                                  const ToolCall& call) override;
};

}  // namespace lumect::agent
