// The one place agent events change the controller: the gates that drop events of a cancelled
// turn and ignore those that arrive while nothing runs, the swap to the main transcript while a
// live sub-agent's conversation is on screen, the dispatch by kind and the common tail that asks
// for a frame and decides whether to keep listening.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/events.h"
#include "base/context.h"
#include "base/process.h"
#include "base/strings.h"
#include "provider/stream.h"
#include "session/session.h"
#include "tui/model/model.h"
#include "tui/screen/git_status.h"
#include "tui/transcript/items_store.h"
#include "tui/turn/events.h"

namespace lumect::tui {

namespace {

// A request the agent waits on gets its answer even when the controller does not show it:
// an approval is refused, a question dismissed, a steering point told there is nothing to add.
void answerUnshownRequest(const agent::Event& e) {
  if (const auto* r = e.As<agent::ApprovalRequest>(); r && r->Respond) {
    (void)r->Respond->TrySend(agent::ApprovalResponse{});
  } else if (const auto* q = e.As<agent::UserQuestionRequest>(); q && q->Respond) {
    (void)q->Respond->TrySend(agent::UserQuestionResponse{.Answer = {}, .Dismissed = true});
  } else if (const auto* s = e.As<agent::SteeringRequest>(); s && s->Reply) {
    (void)s->Reply->TrySend(false);
  }
}

// Kinds that still count while a cancelled turn drains.
bool passesDrainingGate(const agent::Event& e, bool compacting) {
  switch (e.Type) {
    case agent::EventModelChanged:
    case agent::EventContextUsage:
    case agent::EventSubAgentStart:
    case agent::EventSubAgentUpdate:
    case agent::EventSubAgentEnd:
    case agent::EventCost:
      return true;
    case agent::EventCompactionEnd:
      return compacting;
    default:
      return eventHasSubAgentID(e);
  }
}

// The default text form of an error payload; nothing for a payload that is no error.
std::optional<std::string> dispatchPayloadText(const agent::Event& e) {
  if (const auto* s = e.As<std::string>()) return *s;
  if (const auto* err = e.As<base::Error>()) return err->Text();
  if (const auto* j = e.As<base::Json>()) return j->is_string() ? j->get<std::string>() : j->dump();
  return std::nullopt;
}

void appendTopLevelLine(std::vector<conversationItem>& items, itemKind kind, std::string text) {
  items.push_back(finishedItem(kind, std::move(text)));
}

}  // namespace

bool model::hasActiveSubAgents() const {
  for (const auto& [id, st] : subagentStreamState) {
    if (st && st->Busy) return true;
  }
  return false;
}

bool model::isDetachedSubagentConversation() const {
  return !activeConversation.empty() && detachedSubagentItems.count(activeConversation) > 0;
}

void model::notePendingDirectory(const std::string& f) {
  if (workingDir.empty() && !std::filesystem::path(f).is_absolute()) return;
  // A relative folder is the agent's, never this process's own.
  const std::string dir = (std::filesystem::path(workingDir) / f).lexically_normal().string();
  if (directoryGitRoot.empty()) directoryGitRoot = resolveGitDir(workingDir);
  std::string root = resolveGitDir(dir);
  if (root == directoryGitRoot) return;
  // An isolated agent stays in its worktree or sandbox: a shell that looked elsewhere does not
  // take it there.
  if (sess) {
    std::string fence;
    if (sess->Worktree && !sess->Worktree->Path.empty()) {
      fence = sess->Worktree->Path;
    } else if (sess->Sandbox && !sess->Sandbox->Root.empty()) {
      fence = sess->Sandbox->Root;
    }
    if (!fence.empty() && !pathWithin(root, fence)) return;
  }
  pendingDirectory = std::move(root);
}

ui::Cmd model::handleAgentEvent(const agent::Event& e) {
  // A cancelled turn still drains: only its end and what does not belong to it get through.
  if (drainingCancelled) {
    if (e.Type == agent::EventTurnDone) {
      finishTurnLifecycle();
    } else if (!passesDrainingGate(e, compacting)) {
      answerUnshownRequest(e);
      return listenForEvents();
    }
  }
  // Nothing runs: stray events change nothing. An error is still shown: a turn's task that
  // failed reports it after the turn's end ("agent panic").
  if (!busy && e.Type != agent::EventTurnDone && e.Type != agent::EventModelChanged &&
      e.Type != agent::EventError && !(e.Type == agent::EventCompactionEnd && compacting) &&
      subAgentGroups.empty() && !hasActiveSubAgents()) {
    answerUnshownRequest(e);
    return drainingCancelled ? listenForEvents() : ui::Cmd();
  }

  // A live sub-agent's conversation is on screen: the event changes the main transcript.
  const bool swapped =
      !activeConversation.empty() && !mainItems.empty() && !isDetachedSubagentConversation();
  if (swapped) swapMainTranscript();
  auto swapBack = [&] {
    if (!swapped) return;
    swapMainTranscript();
    refreshSubagentView();
  };

  std::vector<ui::Cmd> cmds;
  auto add = [&](ui::Cmd c) {
    if (c) cmds.push_back(std::move(c));
  };
  switch (e.Type) {
    case agent::EventThoughtStart:
    case agent::EventThoughtDelta:
    case agent::EventThoughtEnd:
    case agent::EventMessageStart:
    case agent::EventMessageDelta:
    case agent::EventMessageEnd:
      applyConversationProjection(e);
      break;
    case agent::EventToolCallStart:
    case agent::EventToolCallPreview:
      handleToolCallEvent(e);
      break;
    case agent::EventToolResult:
      add(handleToolResultEvent(e));
      break;
    case agent::EventApprovalRequest:
    case agent::EventUserQuestion: {
      const bool approval = e.Type == agent::EventApprovalRequest;
      const void* before = approval ? static_cast<const void*>(pendingApproval.get())
                                    : static_cast<const void*>(pendingQuestion.get());
      ui::Cmd c = approval ? handleApprovalRequest(e) : handleUserQuestion(e);
      const void* after = approval ? static_cast<const void*>(pendingApproval.get())
                                   : static_cast<const void*>(pendingQuestion.get());
      // An accepted request waits for the user: no frame request and no listener until then.
      if (after && after != before) {
        swapBack();
        return c;
      }
      add(std::move(c));
      break;
    }
    case agent::EventSteeringRequest:
      add(handleSteeringRequest(e));
      break;
    case agent::EventInferenceEnd:
      if (const auto* p = e.As<std::shared_ptr<const provider::InferenceEvent>>(); p && *p) {
        turnCacheReadTokens += (*p)->CacheReadTokens;
        turnCacheWriteTokens += (*p)->CacheWriteTokens;
      }
      break;
    case agent::EventError:
      add(handleAgentError(e));
      break;
    case agent::EventTurnDone:
      add(handleTurnDone(e));
      break;
    case agent::EventContextUsage:
      if (const auto* c = e.As<agent::ContextData>()) {
        contextUsedTokens = c->UsedTokens;
        contextMaxTokens = c->MaxTokens;
        contextPercent = c->Percent;
        contextEstimated = c->IsEstimated;
      }
      break;
    case agent::EventSubAgentStart:
    case agent::EventSubAgentUpdate:
    case agent::EventSubAgentEnd:
      add(handleSubAgentEvent(e));
      break;
    case agent::EventPlanMode:
      if (const auto* b = e.As<bool>()) planMode = *b;
      break;
    case agent::EventExploreMode:
      if (const auto* b = e.As<bool>()) exploreMode = *b;
      break;
    case agent::EventTasksChanged:
      add(handleTasksChanged(e));
      break;
    case agent::EventCost:
      if (const auto* c = e.As<agent::CostData>()) {
        turnCostUSD = c->TurnCostUSD;
        sessionCostUSD = c->SessionCostUSD;
        if (sess) {
          // The agent's save hooks write the same record from the turn task.
          if (!saveState) saveState = std::make_shared<sessionSaveState>();
          std::lock_guard lock(saveState->mu);
          sess->TotalCostUSD = c->SessionCostUSD;
          sess->TotalTurns = c->SessionTurns;
          sess->TotalInputTokens = c->SessionTokens.InputTokens;
          sess->TotalOutputTokens = c->SessionTokens.OutputTokens;
          sess->TotalCacheReadTokens = c->SessionTokens.CacheReadTokens;
          sess->TotalCacheWriteTokens = c->SessionTokens.CacheWriteTokens;
          sess->TotalReasoningTokens = c->SessionTokens.ReasoningTokens;
        }
      }
      break;
    case agent::EventExitSession:
      add(handleExitSession(e));
      break;
    case agent::EventCompactionStart:
    case agent::EventCompactionEnd:
      add(handleCompactionEvent(e));
      break;
    case agent::EventWorkingDirChanged:
      if (const auto* dir = e.As<std::string>(); dir && !dir->empty()) notePendingDirectory(*dir);
      break;
    case agent::EventModelChanged:
      add(handleModelChanged(e));
      break;
    case agent::EventRetryCountdown:
      add(handleRetryCountdown(e));
      break;
    case agent::EventCacheMiss:
      if (const auto* s = e.As<std::string>(); s && !s->empty()) {
        appendTopLevelLine(items, itemSystem, *s);
      }
      break;
    case agent::EventLiveEnvironmentError:
      if (auto text = dispatchPayloadText(e)) {
        appendTopLevelLine(items, itemError, std::move(*text));
        updateViewport();
      }
      break;
    case agent::EventInferenceStart:
    case agent::EventResponseMetrics:
    default:
      break;
  }

  // The view is refreshed before the render request, which may draw at once.
  swapBack();
  add(requestRender());
  if ((busy || hasActiveSubAgents() || drainingCancelled) && !pendingApproval && !pendingQuestion) {
    add(listenForEvents());
  }
  if (hasActiveSubAgents()) add(spinner.Tick());
  return ui::Batch(std::move(cmds));
}

}  // namespace lumect::tui
