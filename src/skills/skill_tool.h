// skill: the model's way into the skills registry. Lists the current skills, or returns one
// skill's instructions so that the model can follow them. Every call reads the registry's
// current set.
#pragma once

#include <memory>

#include "skills/skills.h"
#include "tools/tool.h"

namespace lumect::skills {

class SkillTool : public tools::Tool {
 public:
  explicit SkillTool(std::shared_ptr<Registry> registry) : registry_(std::move(registry)) {}

  std::string Description() const override { return registry_->ToolDescription(); }
  std::string Name() const override { return "skill"; }
  std::vector<tools::Param> Params() const override;
  base::Result<tools::ResultPtr> Run(const base::Context& ctx, tools::Environment& env,
                                     const tools::Args& args) override;

 private:
  std::shared_ptr<Registry> registry_;
};

}  // namespace lumect::skills
