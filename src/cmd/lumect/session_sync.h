// The copy of an agent's state into its stored session record, and the record host shared by the
// runners that save one record per change of the conversation and switch records under a client.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "session/session.h"

namespace lumect::agent {
class LocalControls;
}

namespace lumect::cli {

// Provider, model, folder (or worktree with the folder it was entered from), messages and the
// cost and token totals. The caller holds the lock that guards rec.
void syncPersistedSession(agent::LocalControls& a, session::Session& rec);

// The agent and the record it saves into. Saving and switching are serialised by mu: while
// another record is loaded into the agent (switching), its history is the old record's or
// half-way and must not be written into the new one.
struct SessionHost {
  std::mutex mu;
  session::Session open;
  bool switching = false;
  std::shared_ptr<agent::LocalControls> agent;
  session::Store store = session::Store::Default();
  // The log line of a failed save.
  std::string saveFailure = "failed to persist session";

  // Under mu.
  void SaveOpenLocked();
  // Makes rec the open record and loads it into the agent, then saves it.
  void SwitchTo(session::Session rec);
};

// Every change of the conversation is written at once, under the host's lock.
void InstallSaveHook(const std::shared_ptr<SessionHost>& host);

}  // namespace lumect::cli
