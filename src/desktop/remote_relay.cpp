// The relay of a conversation attached to a remote agent server: the remote counterpart of the
// event pump, turning the client's events into the same page events, ending turns and feeding
// the approval and question queues.
#include "agent/agent_session.h"
#include "base/log.h"
#include "crash/crash.h"
#include "desktop/app.h"
#include "remote/client.h"

namespace lumect::desktop {
namespace {

// An event without a JSON form gives null, so the page event can still be sent with its data key
// present.
base::Json payloadOf(const agent::Event& event) {
  auto j = agent::EventPayloadJSON(event);
  return j ? std::move(*j) : base::Json(nullptr);
}

}  // namespace

// Starts the relay if client still belongs to the current connection; a null or replaced client
// starts nothing. The lock is held just long enough to copy the pointer.
void App::startRemoteEventRelay(const std::shared_ptr<remote::Client>& client) {
  std::shared_ptr<managedRemoteConnection> conn;
  {
    std::lock_guard lock(mu_);
    conn = remoteConn_;
  }
  if (!conn || !client || conn->client != client) return;
  // Counted before the task starts, so that a wait on the group cannot miss it. The count is given
  // back at the end of runRemoteEventRelay, or by the panic handler if the relay does not get that
  // far.
  conn->backgroundGroup.Add();
  auto self = shared_from_this();
  crash::SafeGo([self, conn] { self->runRemoteEventRelay(conn); },
                [conn](const crash::PanicValue&) { conn->backgroundGroup.Done(); });
}

void App::runRemoteEventRelay(const std::shared_ptr<managedRemoteConnection>& conn) {
  auto& events = conn->client->Events();
  for (;;) {
    // Waits for an event or the end of the connection's context. A wake-up without an event ends
    // the loop if the channel is closed and otherwise leads back to waiting.
    auto ready = base::Select(conn->backgroundCtx, events);
    if (!ready) break;
    auto event = events.TryRecv();
    if (!event) {
      if (events.IsClosed()) break;
      continue;
    }
    handleRemoteEvent(conn->client->ServerHello().Session.SessionID, *event);
  }
  // Reached after a deliberate stop as well as after a loss; endRemoteEventRelay tells them apart.
  // Done follows it, so that waiting on the group covers the closing events too.
  endRemoteEventRelay(conn);
  conn->backgroundGroup.Done();
}

void App::handleRemoteEvent(const std::string& sessionID, const agent::Event& event) {
  using namespace agent;
  // A sub-agent's events go out in one wrapper with their source and type. Its approval requests
  // and questions pass on to the switch, because they need the user's answer and share the main
  // agent's queues.
  if (event.IsSubAgent() && event.Type != EventApprovalRequest && event.Type != EventUserQuestion) {
    emit("agent:subagent-update", base::Json{{"sessionId", sessionID},
                                             {"source",
                                              [&] {
                                                base::Json j;
                                                agent::to_json(j, event.Source);
                                                return j;
                                              }()},
                                             {"type", static_cast<int>(event.Type)},
                                             {"data", payloadOf(event)}});
    return;
  }
  switch (event.Type) {
    case EventSubAgentStart:
    case EventSubAgentUpdate:
    case EventSubAgentEnd:
      emit("agent:subagent-update",
           base::Json{{"sessionId", sessionID}, {"data", payloadOf(event)}});
      return;
    case EventTurnDone: {
      uint64_t turnID = 0;
      {
        // The turn to end is the one current at this moment. The number is copied so that
        // finishTurn runs without the lock.
        std::lock_guard lock(mu_);
        turnID = turnID_;
      }
      finishTurn(turnID, payloadOf(event));
      return;
    }
    case EventCost:
      emit("agent:cost-update", payloadOf(event));
      return;
    case EventApprovalRequest:
      // A payload of another type gives null here, and the event is dropped.
      if (const auto* req = event.As<ApprovalRequest>()) enqueueApproval(*req);
      return;
    case EventUserQuestion:
      if (const auto* q = event.As<UserQuestionRequest>()) {
        enqueueQuestion(*q, event.Source.SessionID);
      }
      return;
    default:
      (void)emitPassThrough(event);
      return;
  }
}

void App::endRemoteEventRelay(const std::shared_ptr<managedRemoteConnection>& conn) {
  uint64_t turnID = 0;
  {
    std::lock_guard lock(mu_);
    // A relay of a connection that was replaced or torn down leaves the conversation alone.
    if (remoteConn_ != conn) return;
    turnID = turnID_;
    // Set under the same lock as the check above, so the connection cannot be replaced in between.
    conn->lost = true;
  }
  // The server's own end of turn can no longer arrive, so the turn is closed here as cancelled.
  finishTurn(turnID, base::Json{{"cancelled", true}});
  // The conversation cannot reach its server any more: the page hears of it at once, and
  // prompts are refused until the user switches connections.
  base::LogWarn("remote connection lost", {{"profile", conn->profile.Name}});
  emitConnectionChanged();
  emit("agent:error", base::Json("Lost the connection to the remote agent server. Switch "
                                 "connections to reconnect."));
}

// Asks the server for its current session. If that fails, the page is sent nothing and the caller
// gets the error.
base::Status App::emitRemoteSessionLoaded(const std::shared_ptr<remote::Client>& client) {
  auto current = client->GetCurrentSession(base::Context::Background());
  if (!current) return base::Fail(std::move(current.error()));
  emitRemoteSession(*current);
  return base::Ok();
}

void App::emitRemoteSession(const remote::CurrentSessionData& current) {
  // Starts as an array, so a session without messages is sent as [] and not as null.
  base::Json items = base::Json::array();
  for (const auto& item : messagesToItems(current.Messages)) {
    base::Json j;
    to_json(j, item);
    items.push_back(std::move(j));
  }
  emit("session:loaded",
       base::Json{{"id", current.Session.SessionID}, {"summary", ""}, {"items", std::move(items)}});
}

}  // namespace lumect::desktop
