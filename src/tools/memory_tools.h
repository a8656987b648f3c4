// The model's access to the project memory: memory_read lists the stored memories or shows one,
// memory_write creates or replaces one. The store is the one of the environment's working folder,
// so the memories follow the session's folder. memory_write asks for approval like the tools that
// write files: what it writes is fed into the system prompt of later sessions.
#pragma once

#include "tools/tool.h"

namespace lumect::tools {

class MemoryReadTool : public Tool {
 public:
  std::string Description() const override;
  std::string Name() const override { return "memory_read"; }
  std::vector<Param> Params() const override;
  base::Result<ResultPtr> Run(const base::Context& ctx, Environment& env,
                              const Args& args) override;
};

class MemoryWriteTool : public Tool, public ApprovableTool {
 public:
  std::string Description() const override;
  std::string Name() const override { return "memory_write"; }
  std::vector<Param> Params() const override;
  base::Result<ResultPtr> Run(const base::Context& ctx, Environment& env,
                              const Args& args) override;
  std::string ApprovalMessage(const Args& args) const override;
  bool NeedsApproval(const Args&) const override { return true; }
};

}  // namespace lumect::tools
