// glob: files and folders whose paths match a pattern, "**" standing for any number of folders
// and "{a,b}" for alternatives; newest first by default, one path per line relative to the
// search folder.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tools/tool.h"

namespace lumect::tools {

class GlobTool : public Tool {
 public:
  std::string Description() const override;
  std::string Name() const override { return "glob"; }
  std::vector<Param> Params() const override;
  base::Result<ResultPtr> Run(const base::Context& ctx, Environment& env,
                              const Args& args) override;
};

// The alternatives of every "{a,b}" group (nested groups too), in order. An unclosed group is
// an error "syntax error in pattern".
base::Result<std::vector<std::string>> ExpandBraces(std::string_view pattern);

// The existing paths that match an absolute pattern on the real file system, in walk order
// (entries of a folder by name). Elements match as single names ("*", "?", "[...]"), and an
// element "**" matches any number of folders, none included; "**" does not descend into
// symbolic links to folders, so a link loop cannot trap it. Folders that cannot be read are
// skipped. A malformed pattern is an error "syntax error in pattern".
base::Result<std::vector<std::string>> GlobPaths(std::string_view pattern);

}  // namespace lumect::tools
