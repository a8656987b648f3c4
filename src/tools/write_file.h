// write_file and edit_file: the tools that change the user's files. Both ask for approval, check
// the path against the environment's write rule and write through the safe file access, so a
// failed write leaves the file as it was. write_file will not overwrite a file the model has not
// read in this environment; edit_file replaces an exact, unique piece of text and answers with a
// compact line diff.
#pragma once

#include <string>
#include <string_view>

#include "tools/tool.h"

namespace lumect::tools {

class WriteTool : public Tool, public ApprovableTool {
 public:
  std::string Description() const override;
  std::string Name() const override { return "write_file"; }
  std::vector<Param> Params() const override;
  base::Result<ResultPtr> Run(const base::Context& ctx, Environment& env,
                              const Args& args) override;
  std::string ApprovalMessage(const Args& args) const override;
  bool NeedsApproval(const Args&) const override { return true; }
};

class EditTool : public Tool, public ApprovableTool {
 public:
  std::string Description() const override;
  std::string Name() const override { return "edit_file"; }
  std::vector<Param> Params() const override;
  base::Result<ResultPtr> Run(const base::Context& ctx, Environment& env,
                              const Args& args) override;
  std::string ApprovalMessage(const Args& args) const override;
  bool NeedsApproval(const Args&) const override { return true; }
};

// The edit summary: a count line and the changed stretch of lines with up to three lines of
// context on either side.
std::string generateEditDiff(std::string_view before, std::string_view after,
                             std::string_view path);

}  // namespace lumect::tools
