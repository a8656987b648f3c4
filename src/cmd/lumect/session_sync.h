// The copy of an agent's state into its stored session record, shared by the runners that save
// one record per change of the conversation.
#pragma once

namespace lumect::agent {
class Session;
}
namespace lumect::session {
struct Session;
}

namespace lumect::cli {

// Provider, model, folder (or worktree with the folder it was entered from), messages and the
// cost and token totals. The caller holds the lock that guards rec.
void syncPersistedSession(agent::Session& a, session::Session& rec);

}  // namespace lumect::cli
