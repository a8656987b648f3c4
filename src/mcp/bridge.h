// The bridge from MCP servers to the tool registry: every tool of every connected server becomes
// a Tool named mcp_<server>_<tool>, bound to the connection and revision it was built from, and
// the server's call results become tool results.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "mcp/manager.h"
#include "tools/registry.h"
#include "tools/tool.h"

namespace lumect::mcp {

class MCPTool final : public tools::Tool,
                      public tools::ApprovableTool,
                      public tools::ApprovalIdentityTool,
                      public tools::InputSchemaTool {
 public:
  MCPTool(std::string serverName, std::string toolName, std::string description,
          base::Json inputSchema, std::shared_ptr<Manager> manager, ConnPtr boundConn,
          std::uint64_t boundRevision, std::string exposedName = {});

  std::string Name() const override;
  std::string Description() const override { return description_; }
  std::vector<tools::Param> Params() const override;
  std::optional<base::Json> InputSchema() const override;
  bool NeedsApproval(const tools::Args&) const override { return true; }
  std::string ApprovalMessage(const tools::Args&) const override;
  std::string ApprovalIdentity() const override;
  base::Result<tools::ResultPtr> Run(const base::Context& ctx, tools::Environment& env,
                                     const tools::Args& args) override;

  // The tool result of a call result.
  base::Result<tools::ResultPtr> convertResult(const CallToolResult* result) const;

 private:
  std::string serverName_;
  std::string toolName_;
  std::string exposedName_;
  std::string description_;
  base::Json inputSchema_;
  std::shared_ptr<Manager> manager_;
  ConnPtr boundConn_;
  std::uint64_t boundRevision_;
};

// Adds a tool per tool of every connected server to target; the number added.
int BridgeTools(const std::shared_ptr<Manager>& manager, tools::Registry& target);

// Publishes the bridged tools as the registry's dynamic set of the owner "mcp" (an empty set
// withdraws it).
void PublishBridgedTools(const std::shared_ptr<Manager>& manager, tools::Registry& registry);

// The value as a JSON object; anything else (null, a list, a scalar) gives an empty object.
base::Json extractInputSchema(const base::Json& value);
// The parameters of an input schema, in the order of its properties.
std::vector<tools::Param> jsonSchemaToParams(const base::Json& schema);

}  // namespace lumect::mcp
