// The agent session a server drives: what a front end may do with it, plus what the server reads
// to greet clients and to tell busy from idle.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/agent_session.h"
#include "agent/local_controls.h"

namespace lumect::remote {

class ServedSession : public agent::AgentSession {
 public:
  virtual agent::RemoteMetadata RemoteMetadata() const = 0;
  // Whether a sub-agent of the session has not finished.
  virtual bool HasActiveDelegates() const = 0;
  // Sorted.
  virtual std::vector<std::string> SubagentProfileNames() const = 0;
  // Whether a turn runs now.
  virtual bool TurnRunning() const = 0;
};

// Serves a local agent session.
std::shared_ptr<ServedSession> ServeLocalSession(std::shared_ptr<agent::LocalControls> session);

}  // namespace lumect::remote
