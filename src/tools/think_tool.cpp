/*
 * Hands the call's "thought" text straight back as the result, using neither context nor
 * environment; a missing or non-string thought gives an empty text instead of an error, though the
 * schema marks it required.
 */
#include "tools/think_tool.h"

namespace lumect::tools {

std::string ThinkTool::Description() const {
  return "Use this tool to think through a problem step by step. This has no side effects and is "
         "useful for planning complex actions.";
}

std::vector<Param> ThinkTool::Params() const {
  return {{.Name = "thought",
           .Type = ParamType::String,
           .Description = "Your reasoning or analysis",
           .Required = true}};
}

base::Result<ResultPtr> ThinkTool::Run(const base::Context&, Environment&, const Args& args) {
  return TextOf(StringArg(args, "thought").value_or(""));
}

}  // namespace lumect::tools
