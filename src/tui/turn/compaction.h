// The background step of a compaction the interface starts, apart from the model so tests can
// drive it with a scripted session.
#pragma once

#include <functional>
#include <string>

#include "agent/agent_session.h"
#include "tui/model/messages.h"
#include "tui/model/model.h"
#include "ui/key.h"
#include "ui/msg.h"
#include "ui/program.h"

namespace lumect::tui {

// Receives the callback a local session calls with the summary before its Compact returns.
using compactedInstaller = std::function<void(std::function<void(const std::string&)>)>;

// Compacts through session with a 300-second limit and returns the compactResultMsg. install,
// when set, receives a callback that stores the summary in a holder the callback shares: the
// callback stays with the session after the step ends and may be called again later.
ui::Msg runCompactionStep(agent::AgentSession* session, const compactedInstaller& install,
                          const std::string& focus);

// The transcript line that begins a compaction: "Compacting conversation..." or, with a reason,
// "Compacting conversation (reason)...".
std::string compactionProgressText(const std::string& reason);

// Work that starts without a key press, and the shell prefix's result.
ui::Cmd handleCompactResult(model& m, const compactResultMsg& msg);

}  // namespace lumect::tui
