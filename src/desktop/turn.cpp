// The running side of a conversation: the turn, the event pump that turns the agent's events
// into page events, and the queues that show approval requests and questions one at a time.
#include <algorithm>
#include <utility>

#include "agent/agent_session.h"
#include "base/log.h"
#include "base/strings.h"
#include "crash/crash.h"
#include "desktop/agent_link.h"
#include "desktop/app.h"
#include "remote/client.h"

namespace lumect::desktop {
namespace {

// An event whose payload gives no JSON is still emitted, with null as its data.
base::Json payloadOf(const agent::Event& event) {
  auto j = agent::EventPayloadJSON(event);
  return j ? std::move(*j) : base::Json(nullptr);
}

base::Json sourceOf(const agent::Event& event) {
  base::Json j;
  agent::to_json(j, event.Source);
  return j;
}

}  // namespace

// A set cancelAgent_ is the busy mark: it is set here and cleared by finishTurn, and a prompt sent
// in between is refused. The checks and state changes happen under mu_, but Prompt is called after
// the lock is released, because the pump's handlers take mu_ too.
base::Status App::SendPrompt(std::string_view text) {
  std::string createdID;
  std::string toSend(text);
  base::Context turnCtx;
  std::shared_ptr<agent::LocalControls> s;
  std::shared_ptr<remote::Client> client;
  {
    std::lock_guard lock(mu_);
    if (cancelAgent_ || transitioning_) return base::Failf("{}", kBusyRefusal);
    if (base::TrimSpace(text).empty()) return base::Failf("message cannot be empty");
    // Nothing would ever end a turn on a server that is gone.
    if (remoteConn_ && remoteConn_->lost) return base::Failf("{}", kRemoteLostRefusal);
    // With a remote client the local steps are skipped: preparing the location, the first save,
    // the callbacks and the pump all concern the agent session held here.
    client = remoteClientLocked();
    if (!agentSession_ && !client) return base::Failf("no active agent session");
    if (sess_ && !client) {
      if (auto st = prepareLocationLocked(*sess_); !st) return st;
    }
    // A draft is saved with its first prompt, before the turn begins. If the save fails, no turn
    // has started, the messages are cleared and draftSession_ is still set, so the next prompt
    // tries the save again.
    if (draftSession_ && sess_ && !client) {
      auto messages = detail::Front(agentSession_)->Messages();
      provider::Message user;
      user.Role = provider::kRoleUser;
      // This first save holds the user's own text; the reminder added further down goes into
      // toSend alone.
      user.Content = std::string(text);
      messages.push_back(std::move(user));
      sess_->SetMessages(messages);
      if (auto st = store_.SaveWithSuffix(*sess_, sessionFileSuffixLocked()); !st) {
        sess_->Messages.clear();
        return base::Fail(base::Wrap(st.error(), "could not create session"));
      }
      draftSession_ = false;
      createdID = sess_->ID;
      // A failure here is only logged, since the session itself has already been saved.
      if (auto st = rememberLocationLocked(); !st) {
        base::LogWarn("could not remember session location", {{"error", st.error()}});
      }
    }
    // The turn's context is a child of ctx_, so ending ctx_ ends the turn as well. cancelAgent_
    // and releaseTurn_ hold the same function: the first doubles as the busy mark, the second lets
    // finishTurn release the context.
    auto [ctx, cancel] = base::WithCancel(ctx_);
    cancelAgent_ = cancel;
    releaseTurn_ = cancel;
    // The number ties later work to its turn: a finishTurn call made for turn 4 does nothing once
    // turnID_ is 5.
    ++turnID_;
    turnCtx_ = ctx;
    turnDone_ = std::make_shared<base::Channel<bool>>(1);
    turnCtx = ctx;
    // The notice goes out once, ahead of the next prompt, and the flag is cleared as it is used.
    if (pendingDisplayNotice_) {
      toSend = "[system reminder] " + std::string(kDisplayParagraph) + "\n\n" + toSend;
      pendingDisplayNotice_ = false;
    }
    if (!client) {
      // Prompts queued during the turn reach the model at its next steering point.
      std::weak_ptr<App> weak = weak_from_this();
      // The callback holds a weak pointer, so a session does not keep the App alive through it;
      // once the App is gone it returns false.
      detail::SetTurnCallbacks(
          *agentSession_,
          [weak] {
            auto self = weak.lock();
            return self && self->deliverQueuedPrompts();
          },
          thinkingTurns_);
      // Started before Prompt, so that a reader is in place for the turn's events.
      startPumpLocked();
      s = agentSession_;
    }
  }
  if (client) {
    // The relay ends the turn when the server's turn-done arrives.
    client->Prompt(turnCtx, toSend);
    return base::Ok();
  }
  // Emitted before Prompt, so the new id is announced ahead of anything the turn produces.
  if (!createdID.empty()) emit("session:created", base::Json{{"id", createdID}});
  detail::Front(s)->Prompt(turnCtx, toSend);
  return base::Ok();
}

// Cancelling only signals the turn's context. The busy mark stays until finishTurn clears it, so a
// new prompt is still refused for a moment afterwards. With no turn running this does nothing and
// returns Ok.
base::Status App::CancelTurn() {
  base::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    if (remoteConn_ && cancelAgent_) {
      return base::Failf(
          "stopping remote turns is not supported by this server; wait for the turn to finish");
    }
    cancel = cancelAgent_;
  }
  // Called on a copy, outside mu_, so that whatever the cancellation sets off can take the lock.
  if (cancel) cancel();
  return base::Ok();
}

// CanCancel depends on the connection alone, so it can be true while no turn is running.
TurnState App::GetTurnState() const {
  std::lock_guard lock(mu_);
  return {.Busy = static_cast<bool>(cancelAgent_),
          .Transitioning = transitioning_,
          .CanCancel = remoteConn_ == nullptr};
}

// --- the pump ----------------------------------------------------------------------------------

std::shared_ptr<base::Channel<bool>> App::stopPumpLocked() {
  // The caller gets the old pump's done channel, or null when there was no pump. The pump may
  // still be handling an event at this point, and handlers take mu_, so waiting on the channel
  // with mu_ held could block for ever.
  std::shared_ptr<base::Channel<bool>> done = std::move(pumpDone_);
  if (pumpStop_) pumpStop_->Close();
  pumpStop_.reset();
  pumpDone_.reset();
  pumpSession_.reset();
  return done;
}

void App::startPumpLocked() {
  // A second call for the same session does nothing, so one pump can serve many turns.
  if (shutDown_ || remoteConn_ || !agentSession_ || pumpSession_ == agentSession_) return;
  // A pump of an older agent session would be stopped by the transition that replaced it.
  if (pumpSession_) (void)stopPumpLocked();
  // The record id and suffix are fixed here, so the pump keeps saving to the record it was started
  // for even if sess_ changes meanwhile.
  Pump pump{.session = agentSession_,
            .stop = std::make_shared<base::Channel<bool>>(1),
            .done = std::make_shared<base::Channel<bool>>(1),
            .suffix = sessionFileSuffixLocked(),
            .recordID = sess_ ? sess_->ID : std::string()};
  pumpSession_ = pump.session;
  pumpStop_ = pump.stop;
  pumpDone_ = pump.done;
  std::weak_ptr<App> weak = weak_from_this();
  // A checkpoint is written only while sess_ is still the record this pump began with; otherwise
  // it reports Ok and writes nothing. It takes mu_, so nothing that triggers a checkpoint on the
  // same thread may be called with mu_ held.
  detail::SetCheckpoint(*agentSession_,
                        [weak, suffix = pump.suffix, recordID = pump.recordID](
                            const std::vector<provider::Message>& messages) -> base::Status {
                          auto self = weak.lock();
                          if (!self) return base::Ok();
                          std::lock_guard lock(self->mu_);
                          if (!self->sess_ || self->sess_->ID != recordID) return base::Ok();
                          return self->flushSessionLocked(messages, suffix);
                        });
  // The strong pointer keeps the App alive for as long as the loop runs.
  auto self = shared_from_this();
  // Both ways out close done, the loop's normal end and the crash handler, so a waiter is released
  // in either case.
  auto done = pump.done;
  crash::SafeGo([self, pump = std::move(pump)] { self->runAgentLoop(pump); },
                [done](const crash::PanicValue&) { done->Close(); });
}

void App::runAgentLoop(const Pump& pump) {
  auto front = detail::Front(pump.session);
  auto& events = front->Events();
  while (!pump.stop->IsClosed()) {
    // Select only waits; TryRecv below takes the event. stop is checked again because both
    // channels can be ready at once, and a stopped pump should leave the remaining events alone.
    auto ready = base::Select(base::Context::Background(), events, *pump.stop);
    if (!ready || pump.stop->IsClosed()) break;
    std::optional<agent::Event> event;
    {
      // Taking the event and marking it as being handled happen under one lock. Without that, a
      // thread watching progress could find the queue empty and pumpHandling_ false while an event
      // was still on its way to its handler.
      std::lock_guard progress(pumpProgressMu_);
      event = events.TryRecv();
      pumpHandling_ = event.has_value();
    }
    // Nothing received from an open channel just means waiting again; a closed and drained one
    // ends the pump.
    if (!event) {
      if (events.IsClosed()) break;
      continue;
    }
    handleEvent(pump, *event);
    {
      // The count rises after the handler has returned, so a thread woken by it can count on the
      // event's changes to App state being made.
      std::lock_guard progress(pumpProgressMu_);
      pumpHandling_ = false;
      ++pumpHandled_;
    }
    pumpProgressed_.notify_all();
  }
  pump.done->Close();
}

void App::handleEvent(const Pump& pump, const agent::Event& event) {
  using namespace agent;
  // Approval requests and questions from a sub-agent need the shared queues, so they go on to the
  // switch. The rest is wrapped and leaves here, which keeps a sub-agent's turn-done from ending
  // the main turn and its cost event from overwriting the session totals.
  if (event.IsSubAgent() && event.Type != EventApprovalRequest && event.Type != EventUserQuestion) {
    emit("agent:subagent-update", base::Json{{"sessionId", pump.recordID},
                                             {"source", sourceOf(event)},
                                             {"type", static_cast<int>(event.Type)},
                                             {"data", payloadOf(event)}});
    return;
  }
  switch (event.Type) {
    case EventApprovalRequest:
      if (const auto* req = event.As<ApprovalRequest>()) enqueueApproval(*req);
      return;
    case EventTurnDone:
      handleTurnDone(pump, event);
      return;
    case EventSubAgentStart:
    case EventSubAgentUpdate:
    case EventSubAgentEnd:
      emit("agent:subagent-update", base::Json{{"sessionId", pump.recordID},
                                               {"data", payloadOf(event)},
                                               {"source", sourceOf(event)}});
      return;
    case EventCost:
      if (const auto* cost = event.As<CostData>()) {
        {
          std::lock_guard lock(mu_);
          // sess_ may be a different record by now, and these totals belong to the pump's own.
          if (sess_ && sess_->ID == pump.recordID) {
            // The totals are assigned, not added, so a repeated event cannot count twice: 100
            // input tokens followed by 150 leaves 150, not 250.
            sess_->TotalInputTokens = cost->SessionTokens.InputTokens;
            sess_->TotalOutputTokens = cost->SessionTokens.OutputTokens;
            sess_->TotalCacheReadTokens = cost->SessionTokens.CacheReadTokens;
            sess_->TotalCacheWriteTokens = cost->SessionTokens.CacheWriteTokens;
            sess_->TotalReasoningTokens = cost->SessionTokens.ReasoningTokens;
            sess_->TotalCostUSD = cost->SessionCostUSD;
            sess_->TotalTurns = cost->SessionTurns;
          }
        }
        emit("agent:cost-update", payloadOf(event));
      }
      return;
    case EventUserQuestion:
      if (const auto* q = event.As<UserQuestionRequest>()) {
        // The source's session id is stored as subAgentID; finishTurn takes an empty one to mean
        // the main agent.
        enqueueQuestion(*q, event.Source.SessionID);
      }
      return;
    default:
      (void)emitPassThrough(event);
      return;
  }
}

// Covers the events that are forwarded without touching App state; the result tells whether
// anything was emitted.
bool App::emitPassThrough(const agent::Event& event) {
  using namespace agent;
  switch (event.Type) {
    case EventThoughtStart:
      emit("agent:thinking-start");
      return true;
    case EventThoughtDelta:
      emit("agent:thinking-delta", payloadOf(event));
      return true;
    case EventThoughtEnd:
      emit("agent:thinking-end");
      return true;
    case EventMessageStart:
      emit("agent:message-start");
      return true;
    case EventMessageDelta:
      emit("agent:message-delta", payloadOf(event));
      return true;
    case EventMessageEnd:
      emit("agent:message-end");
      return true;
    case EventToolCallStart:
    case EventToolCallPreview:
      emit("agent:tool-call", payloadOf(event));
      return true;
    case EventToolResult:
      emit("agent:tool-result", payloadOf(event));
      return true;
    case EventError:
      emit("agent:error", payloadOf(event));
      return true;
    case EventContextUsage:
      emit("agent:context-usage", payloadOf(event));
      return true;
    case EventTasksChanged:
      emit("agent:task-update", payloadOf(event));
      return true;
    case EventCompactionStart:
      emit("agent:compact-start", payloadOf(event));
      return true;
    case EventCompactionEnd:
      emit("agent:compact-end", payloadOf(event));
      return true;
    case EventWorkingDirChanged:
      emit("agent:directory-changed", payloadOf(event));
      return true;
    case EventResponseMetrics:
      emit("agent:response-metrics", payloadOf(event));
      return true;
    case EventLiveEnvironmentError:
      emit("agent:environment-warning", payloadOf(event));
      return true;
    default:
      // Inference bounds, the modes, session exit, model changes (the model switch pushes its
      // own), retries, cache misses and steering (the desktop steers by callback) stay here.
      return false;
  }
}

// The record is saved before finishTurn clears the busy mark, so no new prompt is accepted while
// the finished turn is being written. A failed save is logged and shown, and the turn still ends.
void App::handleTurnDone(const Pump& pump, const agent::Event& event) {
  base::Context turnCtx;
  uint64_t turnID = 0;
  {
    std::lock_guard lock(mu_);
    turnCtx = turnCtx_;
    turnID = turnID_;
  }
  auto messages = detail::Front(pump.session)->Messages();
  if (auto st = saveRecordCopy(pump.recordID, pump.suffix, messages); !st) {
    base::LogWarn("failed to save session", {{"error", st.error()}});
    emit("agent:error", base::Json("Could not save conversation: " + st.error().Text()));
  }
  base::Json payload = payloadOf(event);
  // This has to be read before finishTurn, which cancels the same context to release it;
  // afterwards a turn that ended normally would look cancelled too.
  if (turnCtx.IsDone()) payload = base::Json{{"cancelled", true}};
  finishTurn(turnID, payload);
}

void App::finishTurn(uint64_t turnID, const base::Json& payload) {
  std::lock_guard lock(mu_);
  // Makes ending a turn happen once: a repeated call finds cancelAgent_ empty, and a late one
  // finds another turn's number.
  if (turnID != turnID_ || !cancelAgent_) return;
  cancelAgent_ = nullptr;
  if (releaseTurn_) {
    auto release = std::move(releaseTurn_);
    releaseTurn_ = nullptr;
    release();
  }
  // The main agent's requests end with its turn; a sub-agent may still be waiting for its own.
  auto mainAgent = [](const agent::ApprovalRequest& r) { return r.ToolCall.SubAgentID.empty(); };
  if (activeApproval_ && mainAgent(*activeApproval_)) {
    activeApproval_.reset();
    pendingApproval_.reset();
  }
  std::erase_if(approvalQueue_, mainAgent);
  auto mainQuestion = [](const queuedQuestion& q) { return q.subAgentID.empty(); };
  if (!activeQuestion_ || mainQuestion(*activeQuestion_)) {
    activeQuestion_.reset();
    pendingQuestionCh_.reset();
  }
  std::erase_if(questionQueue_, mainQuestion);
  // Sent after the main agent's requests are dropped and before the two show calls, so a
  // sub-agent's request that is still open is announced again after agent:done.
  emit("agent:done", payload);
  showApprovalLocked();
  showQuestionLocked();
  // Closed last, when the busy mark is gone and both queues are settled, for whoever waits on the
  // end of the turn.
  if (turnDone_) {
    turnDone_->Close();
    turnDone_.reset();
  }
}

// --- approvals and questions -------------------------------------------------------------------

void to_json(base::Json& j, const ApprovalMode& m) {
  j = base::Json{{"unsafe", m.Unsafe}, {"remote", m.Remote}};
}

ApprovalMode App::GetApprovalMode() const {
  std::lock_guard lock(mu_);
  return {.Unsafe = unsafeApproval_->load(), .Remote = remoteConn_ != nullptr};
}

base::Status App::SetUnsafeMode(bool unsafe) {
  std::lock_guard lock(mu_);
  if (transitioning_ || remoteConn_) return base::Failf("{}", kApprovalModeRefusal);
  unsafeApproval_->store(unsafe);
  // Switching on also answers what is already waiting, the active request first and then the queue
  // in order. With a file edit active and switch_model and a shell call queued, the edit and the
  // shell call are approved and switch_model is left to be shown.
  if (unsafe) {
    std::deque<agent::ApprovalRequest> waiting;
    if (activeApproval_) waiting.push_back(std::move(*activeApproval_));
    for (auto& r : approvalQueue_) waiting.push_back(std::move(r));
    approvalQueue_.clear();
    activeApproval_.reset();
    pendingApproval_.reset();
    for (auto& r : waiting) {
      // A model switch is always the user's to allow.
      if (r.ToolCall.Name == "switch_model") {
        approvalQueue_.push_back(std::move(r));
      } else if (r.Respond) {
        (void)r.Respond->TrySend(agent::ApprovalResponse{.Approved = true});
      }
    }
    // The close comes before the show, so a model switch that is left opens afterwards instead of
    // being shut by this event.
    emit("agent:approval-closed");
    showApprovalLocked();
  }
  emit("approval:mode-changed", base::Json{{"unsafe", unsafe}, {"remote", false}});
  return base::Ok();
}

void App::enqueueApproval(agent::ApprovalRequest request) {
  std::lock_guard lock(mu_);
  // Automatic approval answers at once, except a model switch, which the user always sees; a
  // remote server's requests are always shown.
  if (!remoteConn_ && unsafeApproval_->load() && request.ToolCall.Name != "switch_model") {
    if (request.Respond) (void)request.Respond->TrySend(agent::ApprovalResponse{.Approved = true});
    return;
  }
  approvalQueue_.push_back(std::move(request));
  // While another request is active this one waits in the queue, until SendApproval or finishTurn
  // brings it forward.
  if (!activeApproval_) showApprovalLocked();
}

// Needs mu_ held. It takes the next request from the queue only when none is active; when one is,
// its event is emitted again and the queue is left alone, which finishTurn uses to show a
// surviving request once more.
void App::showApprovalLocked() {
  if (!activeApproval_ && !approvalQueue_.empty()) {
    activeApproval_ = std::move(approvalQueue_.front());
    approvalQueue_.pop_front();
    pendingApproval_ = activeApproval_->Respond;
  }
  if (!activeApproval_) return;
  const auto& call = activeApproval_->ToolCall;
  base::Json scopes = base::Json::array();
  for (const auto& s : activeApproval_->Scopes) {
    scopes.push_back(base::Json{{"key", s.Key}, {"label", s.Label}});
  }
  emit("agent:approval-request", base::Json{{"toolCallId", call.ID},
                                            {"toolName", call.Name},
                                            {"args", call.Args},
                                            {"subAgentId", call.SubAgentID},
                                            {"scopes", std::move(scopes)}});
}

// Answers the active request and moves on to the next. The closed event is sent only when the
// queue is empty: with A active and B waiting, answering A emits just B's request. With nothing
// active there is no reply to send.
void App::SendApproval(bool approved) {
  std::lock_guard lock(mu_);
  agent::ApprovalReply reply = std::move(pendingApproval_);
  pendingApproval_.reset();
  activeApproval_.reset();
  if (approvalQueue_.empty()) emit("agent:approval-closed");
  if (reply) (void)reply->TrySend(agent::ApprovalResponse{.Approved = approved});
  showApprovalLocked();
}

void App::enqueueQuestion(agent::UserQuestionRequest request, std::string subAgentID) {
  std::lock_guard lock(mu_);
  questionQueue_.push_back({std::move(request), std::move(subAgentID)});
  if (!activeQuestion_) showQuestionLocked();
}

// Works as showApprovalLocked does, with mu_ held: it promotes the next question if none is
// active, or emits the active one again.
void App::showQuestionLocked() {
  if (!activeQuestion_ && !questionQueue_.empty()) {
    activeQuestion_ = std::move(questionQueue_.front());
    questionQueue_.pop_front();
    pendingQuestionCh_ = activeQuestion_->request.Respond;
  }
  if (!activeQuestion_) return;
  emit("agent:question-request", base::Json{{"question", activeQuestion_->request.Question},
                                            {"subAgentId", activeQuestion_->subAgentID}});
}

// The dismissed flag travels with the answer, so the asker can tell an empty answer from a
// question that was closed without one.
void App::respondQuestion(std::string answer, bool dismissed) {
  std::lock_guard lock(mu_);
  agent::QuestionReply reply = std::move(pendingQuestionCh_);
  pendingQuestionCh_.reset();
  activeQuestion_.reset();
  if (questionQueue_.empty()) emit("agent:question-closed");
  if (reply) {
    (void)reply->TrySend(
        agent::UserQuestionResponse{.Answer = std::move(answer), .Dismissed = dismissed});
  }
  // Runs after the active question is cleared, since otherwise the answered question would be
  // shown again.
  showQuestionLocked();
}

}  // namespace lumect::desktop
