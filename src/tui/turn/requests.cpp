// The agent's requests that wait for the controller: an approval or a question opens its dialog
// and leaves the event listener idle until the user answers; a steering point takes the prompt
// the user queued during the turn and hands it to the running turn.
#include <string>
#include <utility>
#include <vector>

#include "agent/events.h"
#include "tui/model/model.h"
#include "tui/screen/layout.h"
#include "tui/turn/queued_prompt.h"

namespace lumect::tui {

namespace {

bool dialogOpen(const model& m) {
  return m.pendingApproval != nullptr || m.pendingQuestion != nullptr;
}

}  // namespace

ui::Cmd model::openApprovalDialog(const agent::ApprovalRequest& r) {
  pendingApproval = std::make_shared<agent::ApprovalRequest>(r);
  approvalCursor = 0;
  approvalExplaining = false;
  recalcViewportHeight(*this);
  updateViewport();
  return notifier ? notifyPermissionRequest(*notifier, r.ToolCall.Name) : nullptr;
}

ui::Cmd model::openQuestionDialog(const agent::UserQuestionRequest& r) {
  pendingQuestion = std::make_shared<agent::UserQuestionRequest>(r);
  // The answer is typed into the composer; what it held comes back afterwards.
  questionSavedInput = composer.input.Value();
  composer.input.Reset();
  composer.input.Focus();
  autoResizeInput();
  recalcViewportHeight(*this);
  updateViewport();
  return notifier ? notifyPermissionRequest(*notifier, "ask_user") : nullptr;
}

// Two agents (the root and a sub-agent, or two sub-agents) can ask in one batch: the later
// request waits its turn instead of replacing the one on screen, whose agent would then wait
// until its turn is cancelled.
ui::Cmd model::handleApprovalRequest(const agent::Event& e) {
  const auto* r = e.As<agent::ApprovalRequest>();
  if (!r) return nullptr;
  if (dialogOpen(*this)) {
    waitingRequests.push_back(e);
    return nullptr;
  }
  return openApprovalDialog(*r);
}

ui::Cmd model::handleUserQuestion(const agent::Event& e) {
  const auto* q = e.As<agent::UserQuestionRequest>();
  if (!q) return nullptr;
  if (dialogOpen(*this)) {
    waitingRequests.push_back(e);
    return nullptr;
  }
  return openQuestionDialog(*q);
}

ui::Cmd model::afterDialogAnswer() {
  while (!waitingRequests.empty()) {
    agent::Event next = std::move(waitingRequests.front());
    waitingRequests.erase(waitingRequests.begin());
    // The listener stays idle: the next dialog's answer re-arms it.
    if (const auto* r = next.As<agent::ApprovalRequest>()) return openApprovalDialog(*r);
    if (const auto* q = next.As<agent::UserQuestionRequest>()) return openQuestionDialog(*q);
  }
  recalcViewportHeight(*this);
  updateViewport();
  return continueListening();
}

void model::answerWaitingRequestsForQuit() {
  for (const auto& e : waitingRequests) {
    if (const auto* r = e.As<agent::ApprovalRequest>(); r && r->Respond) {
      (void)r->Respond->TrySend(agent::ApprovalResponse{});
    } else if (const auto* q = e.As<agent::UserQuestionRequest>(); q && q->Respond) {
      (void)q->Respond->TrySend(agent::UserQuestionResponse{});
    }
  }
  waitingRequests.clear();
}

ui::Cmd model::handleSteeringRequest(const agent::Event& e) {
  bool added = false;
  std::vector<ui::Cmd> cmds;
  // A compaction rewrites the history the text would join; the prompt waits for its end.
  if (auto queued = compacting ? std::nullopt : takeQueuedPrompt(*this)) {
    const std::string& text = *queued;
    if (isSingleShellPrefix(text)) {
      cmds.push_back(fireShellPrefix(text));
    } else {
      auto [send, show] = resolveQueuedText(*this, text);
      items.push_back(finishedItem(itemUser, std::move(show), activeTaskGroup));
      if (agentSession) agentSession->InjectContext(promptText(send));
      added = true;
    }
    updateViewport();
  }
  if (const auto* s = e.As<agent::SteeringRequest>(); s && s->Reply) {
    (void)s->Reply->TrySend(added);
  }
  return ui::Batch(std::move(cmds));
}

}  // namespace lumect::tui
