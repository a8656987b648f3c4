// notebook_edit: replaces, inserts or deletes one cell of a Jupyter notebook. Only the "cells"
// list is interpreted; every other member and every untouched cell is carried through as the
// JSON text it was written in, so the notebook changes only where it was edited.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tools/tool.h"

namespace lumect::tools {

class NotebookEditTool : public Tool, public ApprovableTool {
 public:
  std::string Description() const override;
  std::string Name() const override { return "notebook_edit"; }
  std::vector<Param> Params() const override;
  base::Result<ResultPtr> Run(const base::Context& ctx, Environment& env,
                              const Args& args) override;
  std::string ApprovalMessage(const Args& args) const override;
  bool NeedsApproval(const Args&) const override { return true; }
};

// A cell's source as the notebook format stores it: the text split after each line feed, the
// last piece without one ("x\n" gives "x\n" and ""); an empty text gives no lines.
std::vector<std::string> notebookSourceLines(std::string_view text);

// Compact JSON laid out with one space per level, "key": value, {} and [] for empty containers.
std::string indentNotebookJSON(std::string_view compact);

}  // namespace lumect::tools
