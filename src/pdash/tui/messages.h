// The messages between the dashboard's views and its root model.
#pragma once

#include <string>
#include <vector>

#include "base/clock.h"
#include "pdash/orchestrator.h"

namespace lumect::pdash::tui {

struct orchestratorEventMsg {
  OrchestratorEventType Type;
  std::string TaskID;
  std::variant<std::monostate, Task, std::string> Data;
};
struct tickMsg {
  base::TimePoint At;
};
struct DetailClosedMsg {};
struct PipelineCancelMsg {
  std::string TaskID;
};
struct PipelineRetryMsg {
  std::string TaskID;
};
struct PipelineOpenDetailMsg {
  std::string TaskID;
  std::string Title;
  std::vector<std::string> Log;
};

}  // namespace lumect::pdash::tui
