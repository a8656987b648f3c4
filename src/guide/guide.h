// guide_section: the program's own reference guide for the model, one section at a time. The
// sections are Markdown documents embedded at build time; a section's name is its file name
// without ".md".
#pragma once

#include <string>
#include <vector>

#include "tools/tool.h"

namespace lumect::guide {

// The section names, sorted in byte order.
std::vector<std::string> available();

class GuideSectionTool : public tools::Tool {
 public:
  std::string Description() const override;
  std::string Name() const override { return "guide_section"; }
  std::vector<tools::Param> Params() const override;
  // The section named by "section" (lower-cased, trimmed, one ".md" dropped; empty: "index").
  base::Result<tools::ResultPtr> Run(const base::Context& ctx, tools::Environment& env,
                                     const tools::Args& args) override;
};

tools::ToolPtr NewGuideSectionTool();

}  // namespace lumect::guide
