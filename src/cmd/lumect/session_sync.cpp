/*
 * Copies an agent's live state into its session record and writes that record to the store. The
 * save hook does this after each change of messages, and SwitchTo does it once a new record has
 * been loaded. Both run SaveOpenLocked under mu, and the switching flag keeps the hook quiet
 * during the load.
 */
#include "cmd/lumect/session_sync.h"

#include "agent/local_controls.h"
#include "base/log.h"
#include "session/session.h"

namespace lumect::cli {

void syncPersistedSession(agent::LocalControls& a, session::Session& rec) {
  auto meta = a.RemoteMetadata();
  rec.Provider = meta.ProviderName;
  rec.Model = meta.ModelID;
  rec.Directory = meta.WorkingDir;
  if (a.InWorktree()) {
    auto [path, branch] = a.WorktreeInfo();
    rec.Directory = path;
    // Starts from the stored reference, so that only path and branch are overwritten.
    session::WorktreeRef ref;
    if (rec.Worktree) ref = *rec.Worktree;
    ref.Path = path;
    ref.Branch = branch;
    rec.Worktree = ref;
    rec.OriginalDir = a.OriginalDir();
  } else {
    rec.Worktree.reset();
    rec.OriginalDir.clear();
  }
  rec.SetMessages(a.Messages());
  auto cost = a.CostBreakdownReport();
  rec.TotalCostUSD = cost.TotalCostUSD;
  rec.TotalInputTokens = cost.InputTokens;
  rec.TotalOutputTokens = cost.OutputTokens;
  rec.TotalCacheReadTokens = cost.CacheReadTokens;
  rec.TotalCacheWriteTokens = cost.CacheWriteTokens;
  rec.TotalTurns = cost.Turns;
}

void SessionHost::SaveOpenLocked() {
  syncPersistedSession(*agent, open);
  if (auto s = store.SaveWithSuffix(open, ""); !s) {
    base::LogWarn(saveFailure, {{"session_id", open.ID}, {"error", s.error()}});
  }
}

void SessionHost::SwitchTo(session::Session rec) {
  {
    std::lock_guard lock(mu);
    open = rec;
    switching = true;
  }
  // Outside the lock: the agent calls the save hook when it has loaded the record.
  agent->ApplyPersistedSession(&rec);
  std::lock_guard lock(mu);
  switching = false;
  SaveOpenLocked();
}

void InstallSaveHook(const std::shared_ptr<SessionHost>& host) {
  // The host owns the agent and the agent holds this callback, so a shared pointer here would keep
  // both alive for ever.
  std::weak_ptr<SessionHost> weak = host;
  host->agent->SetOnMessagesChanged([weak](const std::vector<provider::Message>&) {
    auto s = weak.lock();
    if (!s) return;
    std::lock_guard lock(s->mu);
    if (!s->switching) s->SaveOpenLocked();
  });
}

}  // namespace lumect::cli
