// display: shows an image, a video or a PDF file inline in the desktop chat. The tool reads
// nothing; it checks the path's extension and answers with one marker line that the page
// recognises in the result of a display call and draws by fetching the file itself.
#pragma once

#include "tools/tool.h"

namespace lumect::tools {

class DisplayTool : public Tool {
 public:
  std::string Description() const override;
  std::string Name() const override { return "display"; }
  std::vector<Param> Params() const override;
  base::Result<ResultPtr> Run(const base::Context& ctx, Environment& env,
                              const Args& args) override;
};

}  // namespace lumect::tools
