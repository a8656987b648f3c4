// think: the model writes down its reasoning as a tool call; nothing happens and the text comes
// back as it was given.
#pragma once

#include "tools/tool.h"

namespace lumect::tools {

class ThinkTool : public Tool {
 public:
  std::string Description() const override;
  std::string Name() const override { return "think"; }
  std::vector<Param> Params() const override;
  base::Result<ResultPtr> Run(const base::Context& ctx, Environment& env,
                              const Args& args) override;
};

}  // namespace lumect::tools
