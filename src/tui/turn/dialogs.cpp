// The keys of the approval and question dialogs. Every answering path sends exactly one reply on
// the request's channel and clears the request, so the waiting agent task is released once; a
// quit answers first, so no agent is left waiting when the program ends.
#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "agent/events.h"
#include "base/strings.h"
#include "tui/model/model.h"
#include "tui/screen/layout.h"

namespace lumect::tui {

namespace {

// Dialogs only offer this call or every call of the tool; the request's scopes are not offered.
void sendApproval(const agent::ApprovalRequest& r, bool approved, bool always,
                  std::string message = {}) {
  if (!r.Respond) return;
  (void)r.Respond->TrySend(agent::ApprovalResponse{.Approved = approved,
                                                   .AlwaysAllow = always,
                                                   .AlwaysAllowScoped = false,
                                                   .Message = std::move(message)});
}

void sendAnswer(const agent::UserQuestionRequest& q, std::string answer, bool dismissed) {
  if (!q.Respond) return;
  (void)q.Respond->TrySend(
      agent::UserQuestionResponse{.Answer = std::move(answer), .Dismissed = dismissed});
}

}  // namespace

void model::restoreComposer(std::string& saved) {
  composer.input.SetValue(saved);
  saved.clear();
  autoResizeInput();
}

ui::Cmd model::handleQuestionKey(const ui::KeyPressMsg& key) {
  const std::string k = key.String();
  if (k != "enter" && k != "esc" && k != "ctrl+c") {
    ui::Cmd cmd = composer.input.Update(key);
    autoResizeInput();
    updateViewport();
    return cmd;
  }
  const std::shared_ptr<agent::UserQuestionRequest> q = std::move(pendingQuestion);
  pendingQuestion.reset();
  if (k == "ctrl+c") {
    sendAnswer(*q, {}, false);
    restoreComposer(questionSavedInput);
    answerWaitingRequestsForQuit();
    return quitProgram(true);
  }
  clearTerminalUrgent();
  if (k == "enter") {
    sendAnswer(*q, std::string(base::TrimSpace(composer.input.Value())), false);
  } else {
    sendAnswer(*q, {}, true);
  }
  restoreComposer(questionSavedInput);
  return afterDialogAnswer();
}

ui::Cmd model::handleApprovalKey(const ui::KeyPressMsg& key) {
  const std::string k = key.String();
  if (k == "ctrl+c") {
    const std::shared_ptr<agent::ApprovalRequest> r = std::move(pendingApproval);
    pendingApproval.reset();
    approvalExplaining = false;
    sendApproval(*r, false, false);
    answerWaitingRequestsForQuit();
    return quitProgram(true);
  }

  if (approvalExplaining) {
    if (k == "esc") {
      approvalExplaining = false;
      restoreComposer(approvalSavedInput);
      recalcViewportHeight(*this);
      updateViewport();
      return nullptr;
    }
    if (k != "enter") {
      ui::Cmd cmd = composer.input.Update(key);
      autoResizeInput();
      return cmd;
    }
    clearTerminalUrgent();
    std::string message(base::TrimSpace(composer.input.Value()));
    restoreComposer(approvalSavedInput);
    const std::shared_ptr<agent::ApprovalRequest> r = std::move(pendingApproval);
    pendingApproval.reset();
    approvalExplaining = false;
    sendApproval(*r, approvalCursor < 2, approvalCursor == 1, std::move(message));
    return afterDialogAnswer();
  }

  bool approved = false;
  bool always = false;
  if (k == "y" || k == "Y") {
    approved = true;
  } else if (k == "a" || k == "A") {
    approved = always = true;
  } else if (k == "n" || k == "N" || k == "esc") {
    // refused, no message
  } else if (k == "enter") {
    approved = approvalCursor < 2;
    always = approvalCursor == 1;
  } else {
    if (k == "up" || k == "k") {
      approvalCursor = std::max(approvalCursor - 1, 0);
    } else if (k == "down" || k == "j") {
      approvalCursor = std::min(approvalCursor + 1, 2);
    } else if (k == "tab") {
      approvalExplaining = true;
      approvalSavedInput = composer.input.Value();
      composer.input.Reset();
      composer.input.Focus();
      autoResizeInput();
      recalcViewportHeight(*this);
      updateViewport();
    }
    // Other keys are ignored: the composer is not the dialog's while choosing.
    return nullptr;
  }
  clearTerminalUrgent();
  const std::shared_ptr<agent::ApprovalRequest> r = std::move(pendingApproval);
  pendingApproval.reset();
  sendApproval(*r, approved, always);
  return afterDialogAnswer();
}

}  // namespace lumect::tui
