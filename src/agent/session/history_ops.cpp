// The history operations front ends run between turns: read, replace, restore, clear, undo.
#include <algorithm>

#include "agent/context/history_shaping.h"
#include "agent/session/session.h"
#include "provider/registry.h"
#include "session/session.h"

namespace lumect::agent {

namespace {

// A stored provider name is either an adapter type or a label (a saved provider's display
// name); only a registered type can create providers.
bool IsRegisteredProviderType(const std::string& name) {
  // binary_search is right only on a sorted list, so this depends on RegisteredNames returning the
  // names in ascending order.
  auto names = provider::RegisteredNames();
  return std::binary_search(names.begin(), names.end(), name);
}

}  // namespace

// Swaps the history silently: unlike ApplyPersistedSession, it neither calls historyChangedLocked
// nor delivers the change to listeners.
void Session::LoadMessages(std::vector<provider::Message> messages) {
  // A stored conversation may end in calls that a kill left unanswered; the next request must
  // still be valid.
  repairInterruptedToolCalls(messages);
  std::lock_guard lock(mu_);
  messages_ = std::move(messages);
}

void Session::LoadAnalytics(double sessionCostUSD, TurnUsage tokens, int64_t costTurns) {
  std::lock_guard lock(mu_);
  totals_.sessionCostUSD = sessionCostUSD;
  totals_.sessionTokens = tokens;
  totals_.costTurns = costTurns;
}

void Session::ApplyPersistedSession(const session::Session* stored) {
  if (stored == nullptr) return;
  // Looked up before mu_ is taken, so the provider registry is not called under the session lock.
  const bool knownType = stored->Provider.empty() || IsRegisteredProviderType(stored->Provider);
  {
    std::lock_guard lock(mu_);
    sessionID_ = stored->ID;

    std::vector<provider::Message> next = stored->Messages;
    const bool storedHasSystem = !next.empty() && next.front().Role == provider::kRoleSystem;
    // A record without a system prompt takes over the current leading run of them: with [sys, sys,
    // old] in memory and [user, answer] stored, the result is [sys, sys, user, answer].
    if (!storedHasSystem) {
      size_t run = 0;
      while (run < messages_.size() && messages_[run].Role == provider::kRoleSystem) ++run;
      next.insert(next.begin(), messages_.begin(),
                  messages_.begin() + static_cast<std::ptrdiff_t>(run));
    }
    repairInterruptedToolCalls(next);
    messages_ = std::move(next);

    totals_.sessionCostUSD = stored->TotalCostUSD;
    totals_.sessionTokens = TurnUsage{.ReasoningTokens = stored->TotalReasoningTokens,
                                      .InputTokens = stored->TotalInputTokens,
                                      .OutputTokens = stored->TotalOutputTokens,
                                      .CacheReadTokens = stored->TotalCacheReadTokens,
                                      .CacheWriteTokens = stored->TotalCacheWriteTokens,
                                      .CostUSD = 0};
    totals_.costTurns = stored->TotalTurns;

    // A label such as "My Proxy" goes to DisplayName and leaves Type alone, because an
    // unregistered Type could not create a provider.
    if (!stored->Provider.empty()) {
      if (knownType) {
        provConfig_.Type = stored->Provider;
      } else {
        provConfig_.DisplayName = stored->Provider;
      }
    }
    if (!stored->Model.empty()) provConfig_.ModelID = stored->Model;
    totals_.lastModelID = stored->Model;

    // Cleared first, so a record without a worktree does not inherit the one of the session it
    // replaces.
    worktreePath_.clear();
    worktreeBranch_.clear();
    originalDir_.clear();
    if (stored->Worktree) {
      worktreePath_ = stored->Worktree->Path;
      worktreeBranch_ = stored->Worktree->Branch;
      originalDir_ = stored->OriginalDir;
    }

    if (auto* local = dynamic_cast<tools::LocalEnvironment*>(env_.get())) {
      local->SetWorkingDir(stored->Directory);
      // Set after the stored folder, so a non-empty worktree path wins over Directory.
      if (stored->Worktree && !stored->Worktree->Path.empty()) {
        local->SetWorkingDir(stored->Worktree->Path);
      }
    }
    historyChangedLocked();
  }
  // Called once the block above has released mu_, so this method does not hold the lock while the
  // change is delivered.
  deliverMessagesChanged();
}

void Session::ClearMessages() {
  bool hasProvider = false;
  {
    std::lock_guard lock(mu_);
    // At most one system message survives: [sys, sys, user] becomes [sys].
    if (!messages_.empty() && messages_.front().Role == provider::kRoleSystem) {
      messages_.resize(1);
    } else {
      messages_.clear();
    }
    NoteHistoryReplaced(context_, messages_);
    historyChangedLocked();
    hasProvider = prov_ != nullptr;
  }
  deliverMessagesChanged();
  if (hasProvider) emitContextUsage();
}

void Session::UndoLastUserMessage() {
  dropBareInterruptedMarker();
  {
    std::lock_guard lock(mu_);
    // Still being prepared: it never joins.
    if (turn_.active && turn_.promptPending) {
      // The history is left as it is, so the method returns without notifying.
      turn_.promptUndone = true;
      return;
    }
    if (messages_.empty() || messages_.back().Role != provider::kRoleUser) return;
    // A prompt joined to context put just before it: only the prompt's own text goes.
    if (lastPromptJoin_ && lastPromptJoin_->index + 1 == messages_.size() &&
        lastPromptJoin_->after == messages_.back().Content) {
      // The index must still name the last message (index 4 needs a history of 5), and the equal
      // text shows that the message has not changed since the join.
      messages_.back() = std::move(lastPromptJoin_->before);
    } else {
      messages_.pop_back();
    }
    // Whichever branch ran, the join record no longer describes the last message.
    lastPromptJoin_.reset();
    historyChangedLocked();
  }
  deliverMessagesChanged();
}

}  // namespace lumect::agent
