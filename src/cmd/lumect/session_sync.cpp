#include "cmd/lumect/session_sync.h"

#include "agent/session.h"
#include "session/session.h"

namespace lumect::cli {

void syncPersistedSession(agent::Session& a, session::Session& rec) {
  auto meta = a.RemoteMetadata();
  rec.Provider = meta.ProviderName;
  rec.Model = meta.ModelID;
  rec.Directory = meta.WorkingDir;
  if (a.InWorktree()) {
    auto [path, branch] = a.WorktreeInfo();
    rec.Directory = path;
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

}  // namespace lumect::cli
