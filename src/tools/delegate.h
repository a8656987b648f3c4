// Declarations of the tools whose work the agent does itself: delegate (one sub-agent) and the
// team tools (several sub-agents at once). They give the model names, descriptions and
// parameters; the agent intercepts their calls by name, so their Run only reports that it was
// reached.
#pragma once

#include "tools/tool.h"

namespace lumect::tools {

// webEnabled: whether the publishing agent also has web_search or web_fetch; it changes the
// texts that list what an explore sub-agent may use.
ToolPtr NewDelegateTool(bool webEnabled);
ToolPtr NewTeamCreateTool();
ToolPtr NewTeamStatusTool();
ToolPtr NewTeamResultTool();

}  // namespace lumect::tools
