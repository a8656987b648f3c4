/*
 * Hands the --cwd text to the app layer and returns its result.
 */
#include "cmd/lumect/working_dir.h"

#include "app/agent.h"

namespace lumect::cli {

base::Result<std::string> resolveWorkingDir(const std::string& cwdFlag) {
  return app::ResolveWorkingDir(cwdFlag);
}

}  // namespace lumect::cli
