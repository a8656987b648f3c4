#include "cmd/lumect/web_tools.h"

#include "tools/delegate.h"
#include "tools/registry.h"
#include "tools/web_fetch.h"
#include "tools/web_search.h"

namespace lumect::cli {

void configureWebTools(const ParsedCommand& cmd, tools::Registry& registry) {
  bool web = !flagBool(cmd, "no-web");
  if (web) {
    registry.Add(tools::NewWebSearchTool());
    registry.Add(tools::NewWebFetchTool());
  } else {
    registry.Remove("web_search");
    registry.Remove("web_fetch");
  }
  if (registry.Get("delegate")) registry.Add(tools::NewDelegateTool(web));
}

}  // namespace lumect::cli
