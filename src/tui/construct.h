// Building the full-screen model: for an agent session in this process (New) or one reached
// through the remote client (NewRemote), and what the terminal program reads once the
// interface has ended.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "config/config.h"
#include "provider/config.h"
#include "tui/model/model.h"

namespace lumect::agent {
class Session;
}

namespace lumect::tui {

// The model over an agent session in this process, built with every layer of its mode (the
// full-screen mode builds it with app::NewAgentSession). sess may be null (no save hooks, no
// resume); the full-screen mode always gives one.
model New(provider::Config providerConfig, std::shared_ptr<agent::Session> s,
          std::map<std::string, config::SubagentProfile> profiles, std::string version,
          std::shared_ptr<session::Session> sess, std::shared_ptr<skills::CommandRegistry> commands,
          std::shared_ptr<skills::Registry> skillReg);

// The ledger holds a run for every turn ever taken, so the notice of the session's newest
// recovered run is looked up off the loop, after the first frame; the notice is appended when it
// arrives (nothing when there is none).
struct recoveredRunMsg {
  std::string Text;  // empty: none
};
ui::Cmd recoveredRunLoader(std::string sessionID);
void applyRecoveredRun(model& m, const recoveredRunMsg& msg);

// The composer: one line high, "❯ " before the first line, the editing keys of the interface.
ui::TextArea newInputTextarea();

// The model over an agent session of the remote client.
model NewRemote(std::shared_ptr<agent::AgentSession> remote, std::string providerName,
                std::string modelID, std::string version, std::string workingDir, bool webEnabled);

}  // namespace lumect::tui
