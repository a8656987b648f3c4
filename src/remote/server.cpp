/*
 * Serves one agent session to several WebSocket clients on the loopback address. A relay thread
 * takes the session's events, numbers them, keeps the latest for replay and sends them to the
 * connected clients, while each connection first greets and then has its commands carried out in
 * turn. Approval and question requests are parked under an id until some client answers. A monitor
 * thread stops the server after a quiet period, if one is set. Setters belong before
 * ListenAndServe, because the serving threads read those fields without a lock. Locks nest in the
 * order statusMu, replayMu, then clientsMu or mu.
 */
#include "remote/server.h"

#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "base/random.h"
#include "crash/crash.h"
#include "remote/transport.h"

namespace lumect::remote {

using namespace std::chrono_literals;

// The token appears alone and again inside websocket_url, so the whole object has to be handled as
// a secret.
void to_json(base::Json& j, const ReadyInfo& r) {
  j = base::Json::object();
  base::Put(j, "addr", r.Addr);
  base::Put(j, "websocket_url", r.WebSocketURL);
  base::Put(j, "token", r.Token);
}

// Walks the query one parameter at a time and compares from the start of each, so "mytoken=x"
// stays as it is while repeated token parameters are all masked. A URL without '?' comes back
// unchanged.
std::string RedactToken(std::string_view url) {
  std::string out(url);
  size_t q = out.find('?');
  if (q == std::string::npos) return out;
  size_t pos = q + 1;
  while (pos < out.size()) {
    size_t amp = out.find('&', pos);
    size_t end = amp == std::string::npos ? out.size() : amp;
    if (out.compare(pos, 6, "token=") == 0 && pos + 6 <= end) {
      out.replace(pos + 6, end - pos - 6, "REDACTED");
      // The replacement changed the string's length, so the end is worked out again from the 8
      // letters of "REDACTED". In "a?token=xy&b=1" the '&' moves from index 10 to 16, and 2 + 6 +
      // 8 = 16 finds it.
      end = pos + 6 + 8;
    }
    pos = end + 1;
  }
  return out;
}

namespace {

// Beyond this many entries the oldest is dropped, and a client that had not yet seen it gets
// everything kept, with the reset flag set.
constexpr size_t kReplayMax = 100;

struct ReplayEntry {
  uint64_t seq = 0;
  // Shared with the clients' send calls, so a message is encoded once however many clients receive
  // it.
  std::shared_ptr<const std::string> bytes;
  std::string_view type;  // one of the msg:: constants
  std::string requestID;  // of an approval or question request
};

// A state not listed here counts as busy, so an unfamiliar one delays the idle shutdown instead of
// allowing it.
bool IdleAgentState(const std::string& state) {
  return state == "idle" || state == "done" || state == "error";
}

}  // namespace

// Has to be owned by a shared_ptr: listenAndServe calls shared_from_this to give the accept
// callback a weak pointer.
struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  std::shared_ptr<ServedSession> session;
  std::string token;
  int port = 0;
  std::function<void(const ReadyInfo&)> onReady;
  SessionOp createSession, attachSession, peekSession, deleteSession;
  CurrentSessionFunc currentSession;
  WorkspacesFunc listWorkspaces;
  ConfigAccess config;
  ListSessionsFunc listSessions;
  std::function<base::Result<std::string>(const std::string&)> workingDirCheck;
  // Not owned: a clock passed to SetClock must outlive the server.
  base::Clock* clock = &base::RealClock();
  std::chrono::nanoseconds idleTimeout{0};
  std::chrono::nanoseconds helloTimeout = 10s;
  internal::TransportLimits limits;

  // Guards the pending replies, the request counter and lastActivity. It is a leaf lock: no other
  // lock is taken and no session call is made while it is held.
  mutable std::mutex mu;
  std::map<std::string, agent::ApprovalReply> pendingApproval;
  std::map<std::string, agent::QuestionReply> pendingQuestion;
  // Shared by both kinds of request, so ids never repeat within a server: approval-1 may be
  // followed by question-2.
  int64_t nextReqID = 0;
  base::TimePoint lastActivity;

  // Guards clients. May be taken while replayMu is held, never the other way round.
  mutable std::mutex clientsMu;
  std::vector<std::shared_ptr<internal::WsConn>> clients;

  mutable std::mutex replayMu;
  std::deque<ReplayEntry> replay;
  // The number last given out. Numbering starts at 1, which leaves 0 free to mean "seen nothing"
  // in a client's hello.
  uint64_t nextSeq = 0;

  // Outermost of the locks: maybeBroadcastStatus holds it while publish takes replayMu. Calling
  // maybeBroadcastStatus with replayMu held would therefore deadlock.
  std::mutex statusMu;
  BackendStatusData lastStatus;

  // Serialises the running-turn check with the start of a turn.
  std::mutex turnMu;

  // Replaced in listenAndServe before any thread that reads it starts, which is why it needs no
  // lock.
  base::Context ctx = base::Context::Background();
  base::CancelFunc shutdown;

  // --- numbering, replay and broadcast ----------------------------------------------------------

  // Numbers one message, keeps it for replay and writes it to every client. Everything happens
  // under replayMu, so messages reach every client in number order and a connection that is
  // being greeted sees each message exactly once (in its replay or afterwards).
  void publish(std::string_view type, const std::string& data, std::string requestID = {}) {
    std::lock_guard lock(replayMu);
    uint64_t seq = ++nextSeq;
    auto bytes = std::make_shared<const std::string>(
        *encodeServerMsgWithSeqAndRequestID(type, data, seq, {}));
    // Makes room first, so the deque never exceeds the limit: publishing number 101 into a buffer
    // holding 1 to 100 drops number 1.
    if (replay.size() >= kReplayMax) replay.pop_front();
    replay.push_back({seq, bytes, type, std::move(requestID)});
    std::lock_guard clientsLock(clientsMu);
    for (const auto& c : clients) {
      // A failed send is only logged. The entry stays in clients until that connection's own read
      // loop ends and removes it.
      if (!c->Send(bytes)) {
        base::LogDebug("remote: broadcast write failed", {{"error", "connection closed"}});
      }
    }
  }

  // Without this a client connecting later would be replayed a request that has already been
  // answered. The removal leaves a hole in the kept numbers, which selectReplay tolerates between
  // entries.
  void removeAnswered(std::string_view type, const std::string& requestID) {
    std::lock_guard lock(replayMu);
    std::erase_if(replay,
                  [&](const ReplayEntry& e) { return e.type == type && e.requestID == requestID; });
  }

  // The pointers lead into the replay deque, so they are valid only until replayMu is released.
  struct ReplaySelection {
    std::vector<const ReplayEntry*> entries;
    bool reset = false;
  };
  // Under replayMu.
  ReplaySelection selectReplay(uint64_t last) const {
    ReplaySelection sel;
    if (replay.empty()) {
      sel.reset = last != 0 && last >= nextSeq;
      return sel;
    }
    // A client that has seen nothing gets all that is kept. This is no reset, since it has no
    // earlier view to throw away.
    if (last == 0) {
      for (const auto& e : replay) sel.entries.push_back(&e);
      return sel;
    }
    // With 5 to 104 kept, a client at 50 gets 51 to 104, and one at 104 gets nothing.
    auto it = std::find_if(replay.begin(), replay.end(),
                           [&](const ReplayEntry& e) { return e.seq > last; });
    if (it == replay.end()) return sel;
    // Tells whether numbers between the client's last one and the oldest kept are gone. With 5
    // kept as the oldest, a client at 4 continues without a break, while one at 3 has missed 4 and
    // must start afresh from the full buffer.
    if (replay.front().seq > last + 1) {
      sel.reset = true;
      for (const auto& e : replay) sel.entries.push_back(&e);
      return sel;
    }
    for (; it != replay.end(); ++it) sel.entries.push_back(&*it);
    return sel;
  }

  // --- status -----------------------------------------------------------------------------------

  BackendStatusData statusSnapshot() const {
    // serveConnection calls this with replayMu held, so it must not take replayMu or statusMu. The
    // two locks it does take are held one after the other, and both are released before the
    // session is asked.
    int64_t nClients = 0;
    {
      std::lock_guard lock(clientsMu);
      nClients = static_cast<int64_t>(clients.size());
    }
    int64_t pending = 0;
    base::TimePoint last;
    {
      std::lock_guard lock(mu);
      pending = static_cast<int64_t>(pendingApproval.size() + pendingQuestion.size());
      last = lastActivity;
    }
    auto meta = session->RemoteMetadata();
    bool delegates = session->HasActiveDelegates();
    bool idleAgent = IdleAgentState(meta.State);

    BackendStatusData s;
    // The order is a priority: an open request wins even though the agent is usually also busy
    // while it waits, and the idle states are considered only when nothing is going on.
    if (pending > 0) {
      s.State = "awaiting_approval";
    } else if (delegates || !idleAgent) {
      s.State = "busy";
    } else if (idleTimeout > 0ns && nClients == 0) {
      s.State = "idle_grace";
    } else {
      s.State = "active";
    }
    // These are the conditions idleShutdownDue tests as well; change both together, or clients are
    // told of a countdown that the monitor does not follow.
    if (idleTimeout > 0ns && nClients == 0 && pending == 0 && !delegates && idleAgent) {
      auto left = idleTimeout - (clock->Now() - last);
      if (left > 0ns) {
        // Rounded up, so the count does not show 0 while time is left: with a 60 s timeout and
        // 10.2 s of quiet, 49.8 s remain and 50 is reported.
        s.IdleSecondsRemaining = std::chrono::ceil<std::chrono::seconds>(left).count();
      }
    }
    s.ConnectedClients = nClients;
    s.PendingApprovals = pending;
    s.IdleTimeoutSeconds = std::chrono::floor<std::chrono::seconds>(idleTimeout).count();
    return s;
  }

  void maybeBroadcastStatus() {
    // Held while publishing, so that statuses go out in the order they were taken.
    std::lock_guard lock(statusMu);
    auto snap = statusSnapshot();
    // Makes the method cheap to call after any change: an unchanged status uses up no number and
    // no replay slot.
    if (snap == lastStatus) return;
    lastStatus = snap;
    publish(msg::Status, marshalData(snap));
  }

  // Restarts the idle period. The inner block matters: statusSnapshot locks mu again, and a
  // std::mutex cannot be locked twice by one thread.
  void touchActivity() {
    {
      std::lock_guard lock(mu);
      lastActivity = clock->Now();
    }
    maybeBroadcastStatus();
  }

  // --- relay ------------------------------------------------------------------------------------

  void relay() {
    // Runs on a single thread, so events are published in the order the channel delivers them. An
    // empty receive, as when ctx ends, finishes the loop.
    while (true) {
      auto ev = session->Events().Recv(ctx);
      if (!ev) return;
      relayEvent(*ev);
    }
  }

  void relayEvent(const agent::Event& ev) {
    // Requests carry a reply channel that cannot be sent as JSON, so they are parked and replaced
    // by a message with an id. If the payload is not of the expected type, the event goes out like
    // an ordinary one.
    if (ev.Type == agent::EventApprovalRequest) {
      if (const auto* req = ev.As<agent::ApprovalRequest>()) {
        bridgeApproval(*req);
        return;
      }
    }
    if (ev.Type == agent::EventUserQuestion) {
      if (const auto* q = ev.As<agent::UserQuestionRequest>()) {
        bridgeQuestion(*q);
        return;
      }
    }
    if (ev.Type == agent::EventSteeringRequest) {
      // Steering does not cross the wire; the turn goes on unsteered.
      if (const auto* s = ev.As<agent::SteeringRequest>(); s && s->Reply) s->Reply->TrySend(false);
      return;
    }
    // Encoded before publish is called, so an event that cannot be encoded is dropped without
    // using up a number and clients see no gap.
    std::string data;
    try {
      data = eventDataText(ev);
    } catch (const std::exception& e) {
      base::LogWarn("remote: failed to encode event", {{"error", e.what()}});
      return;
    }
    publish(msg::Event, data);
    touchActivity();
  }

  static std::string eventDataText(const agent::Event& ev) {
    EventData d;
    d.EventType = ev.Type;
    // Either id alone is enough to attach a source; with both empty the field stays unset.
    if (!ev.Source.SessionID.empty() || !ev.Source.ParentID.empty()) {
      d.Source = EventSource{ev.Source.SessionID, ev.Source.ParentID};
    }
    // The session's own number, separate from the one publish assigns; clients resume by the
    // latter.
    d.EventSeq = ev.Seq;
    d.Payload = eventPayload(ev.Type, ev.Data);
    return marshalData(d);
  }

  void bridgeApproval(const agent::ApprovalRequest& req) {
    std::string id;
    {
      // Parked before the request is published, because a client may answer the moment it arrives
      // and answerApproval must then find the entry.
      std::lock_guard lock(mu);
      id = fmt::format("approval-{}", ++nextReqID);
      pendingApproval[id] = req.Respond;
    }
    std::string data = marshalData(ApprovalRequestData{id, req.ToolCall});
    // The status that announces the request is numbered and sent before it.
    maybeBroadcastStatus();
    publish(msg::ApprovalRequest, data, id);
    touchActivity();
  }

  // Follows the same steps as bridgeApproval: park the reply, announce the status, publish, then
  // restart the idle period.
  void bridgeQuestion(const agent::UserQuestionRequest& q) {
    std::string id;
    {
      std::lock_guard lock(mu);
      id = fmt::format("question-{}", ++nextReqID);
      pendingQuestion[id] = q.Respond;
    }
    std::string data = marshalData(QuestionRequestData{id, q.Question});
    maybeBroadcastStatus();
    publish(msg::QuestionRequest, data, id);
    touchActivity();
  }

  void answerApproval(const ApprovalResponseData& d) {
    agent::ApprovalReply reply;
    {
      // Finding and erasing happen under one lock, so when two clients answer the same request
      // just one of them obtains the reply. The reply itself is sent after mu is released.
      std::lock_guard lock(mu);
      if (auto it = pendingApproval.find(d.RequestID); it != pendingApproval.end()) {
        reply = std::move(it->second);
        pendingApproval.erase(it);
      }
    }
    // Empty for an unknown or already answered id. The answer is then ignored without an error to
    // the client, and the steps below find nothing to change.
    if (reply) {
      agent::ApprovalResponse r;
      r.Approved = d.Approved;
      r.AlwaysAllow = d.AlwaysAllow;
      r.Message = d.Message;
      reply->TrySend(std::move(r));
    }
    removeAnswered(msg::ApprovalRequest, d.RequestID);
    maybeBroadcastStatus();
  }

  void answerQuestion(const QuestionResponseData& d) {
    agent::QuestionReply reply;
    {
      std::lock_guard lock(mu);
      if (auto it = pendingQuestion.find(d.RequestID); it != pendingQuestion.end()) {
        reply = std::move(it->second);
        pendingQuestion.erase(it);
      }
    }
    if (reply) reply->TrySend(agent::UserQuestionResponse{d.Answer, d.Dismissed});
    // Runs after the pending entry is gone, as does the status update, so the new status no longer
    // counts this question.
    removeAnswered(msg::QuestionRequest, d.RequestID);
    maybeBroadcastStatus();
  }

  // --- idle monitor -----------------------------------------------------------------------------

  bool idleShutdownDue() const {
    // Checks the cheap reasons to stay up first and asks the session last. Each lock is released
    // before the next step.
    if (idleTimeout <= 0ns) return false;
    {
      std::lock_guard lock(clientsMu);
      if (!clients.empty()) return false;
    }
    base::TimePoint last;
    {
      std::lock_guard lock(mu);
      if (!pendingApproval.empty() || !pendingQuestion.empty()) return false;
      last = lastActivity;
    }
    if (session->HasActiveDelegates()) return false;
    if (!IdleAgentState(session->RemoteMetadata().State)) return false;
    // Due exactly at the limit: with a 5 minute timeout and the last activity at 12:00:00, a check
    // at 12:05:00 returns true.
    return clock->Now() - last >= idleTimeout;
  }

  void idleMonitor() {
    // Without a timeout the thread ends at once, and the join in listenAndServe returns
    // immediately for it.
    if (idleTimeout <= 0ns) return;
    // Checking once a second means the shutdown can come up to about a second after the timeout
    // has passed.
    auto ticker = clock->NewTicker(1s);
    while (true) {
      if (!base::Select(ctx, ticker->C())) return;
      (void)ticker->C().TryRecv();
      if (idleShutdownDue()) {
        base::LogInfo(
            "remote: idle timeout reached, shutting down",
            {{"timeout", std::chrono::duration_cast<std::chrono::nanoseconds>(idleTimeout)}});
        // Cancels ctx, which wakes listenAndServe from its wait; the orderly stop happens there
        // and not on this thread.
        shutdown();
        return;
      }
      maybeBroadcastStatus();
    }
  }

  // --- connections ------------------------------------------------------------------------------

  void send(internal::WsConn& conn, std::string_view type, const std::optional<std::string>& data,
            std::string_view requestID) {
    // Passes 0 as the number: a direct answer goes to one client, is not kept for replay and must
    // not move the position that client resumes from. If encoding fails, nothing is sent.
    auto bytes = encodeServerMsgWithSeqAndRequestID(type, data, 0, requestID);
    if (bytes) conn.Send(std::make_shared<const std::string>(std::move(*bytes)));
  }
  template <typename T>
  void sendData(internal::WsConn& conn, std::string_view type, const T& record,
                std::string_view requestID) {
    send(conn, type, marshalData(record), requestID);
  }
  void sendError(internal::WsConn& conn, std::string_view text, std::string_view requestID) {
    sendData(conn, msg::Error, ErrorData{std::string(text)}, requestID);
  }

  base::Status readHello(const std::shared_ptr<internal::WsConn>& conn, HelloData& hello) {
    // A peer that never greets must not hold a thread for ever.
    std::weak_ptr<internal::WsConn> weak = conn;
    // Holds the connection weakly, so a pending timer does not keep a finished one alive. Closing
    // it is what gets the blocked Read below to return.
    auto timer = clock->NewTimer(helloTimeout, [weak] {
      if (auto c = weak.lock()) c->Close();
    });
    auto first = conn->Read();
    // Stopped as soon as the read returns, or the timer would later close a connection that had
    // greeted in time.
    timer->Stop();
    if (!first) return base::Fail(first.error());
    ClientMsg m;
    LUMECT_TRY(base::Unmarshal(*first, m));
    // The type is checked before the data is decoded, so a client that starts with another command
    // is told about the order and not about a malformed hello.
    if (m.Type != cmd::Hello) {
      return base::Failf("first client message must be {}", base::MarshalString(cmd::Hello));
    }
    LUMECT_TRY(base::FromJson(m.Data.value_or(base::Json()), hello));
    // Versions must be equal; neither an older nor a newer client is accepted.
    if (hello.ProtocolVersion != kProtocolVersion) {
      return base::Failf("protocol version mismatch: got {}, want {}", hello.ProtocolVersion,
                         kProtocolVersion);
    }
    return base::Ok();
  }

  // Lives as long as the connection: greet, replay, read commands until Read fails, then leave the
  // list. A failed hello returns before the connection has joined clients, so there is nothing to
  // undo.
  void serveConnection(const std::shared_ptr<internal::WsConn>& conn) {
    HelloData hello;
    if (auto s = readHello(conn, hello); !s) {
      base::LogWarn("remote: client hello failed", {{"error", s.error()}});
      return;
    }
    {
      // No message is numbered while the greeting and the replay are queued, and the connection
      // joins the broadcast list under the same lock, so it misses nothing and gets nothing twice.
      std::lock_guard lock(replayMu);
      {
        // Kept to its own block because statusSnapshot below locks clientsMu too. Joining before
        // that snapshot also means the greeting counts the new client among those connected.
        std::lock_guard clientsLock(clientsMu);
        clients.push_back(conn);
      }
      auto sel = selectReplay(hello.LastEventSeq);
      ServerHelloData h;
      h.Capabilities = Capabilities();
      h.SubagentProfiles = session->SubagentProfileNames();
      h.Session = session->RemoteMetadata();
      h.Backend = statusSnapshot();
      h.ReplayReset = sel.reset;
      // Queued ahead of the replayed messages, so the client knows from ReplayReset whether to
      // drop its old view before the first of them arrives.
      send(*conn, msg::Hello, marshalData(h), {});
      for (const ReplayEntry* e : sel.entries) {
        if (e->seq <= hello.LastEventSeq && !sel.reset) continue;
        conn->Send(e->bytes);
      }
    }
    // Has to wait until replayMu is released, since a changed status is published under that same
    // lock.
    touchActivity();

    while (true) {
      auto text = conn->Read();
      if (!text) break;
      ClientMsg m;
      // One malformed message is logged and skipped; the connection stays open.
      if (auto s = base::Unmarshal(*text, m); !s) {
        base::LogWarn("remote: invalid client message", {{"error", s.error()}});
        continue;
      }
      // A repeated hello is ignored and does not count as activity.
      if (m.Type == cmd::Hello) continue;
      touchActivity();
      handleCommand(*conn, m);
    }
    {
      std::lock_guard lock(clientsMu);
      std::erase(clients, conn);
    }
    // Starts the idle period at the moment of leaving, so after the last client goes the full
    // timeout still has to pass.
    touchActivity();
  }

  // --- commands ---------------------------------------------------------------------------------

  // Decodes the command's data; false (after answering the error) when it does not decode.
  template <typename T>
  bool decode(internal::WsConn& conn, const ClientMsg& m, T& out, std::string_view errorText) {
    // Missing data and data of the wrong shape get the same error text.
    if (!m.Data || !base::FromJson(*m.Data, out)) {
      sendError(conn, errorText, m.RequestID);
      return false;
    }
    return true;
  }

  // Shared by create, attach, peek and delete. An unset op is reported before the running turn is
  // looked at, and peeking is allowed during a turn. On success the session that op returns goes
  // to the asking client only.
  void sessionCommand(internal::WsConn& conn, const ClientMsg& m, const SessionOp& op,
                      const std::string& arg, std::string_view unsupported, std::string_view wrap) {
    if (!op) {
      sendError(conn, unsupported, m.RequestID);
      return;
    }
    // Switching the conversation under a running turn would mix two histories.
    if (m.Type != cmd::PeekSession && session->TurnRunning()) {
      sendError(conn, fmt::format("{}: a turn is running; wait for it to end or cancel it", wrap),
                m.RequestID);
      return;
    }
    auto r = op(arg);
    if (!r) {
      sendError(conn, fmt::format("{}: {}", wrap, r.error().Text()), m.RequestID);
      return;
    }
    sendData(conn, msg::CurrentSession, *r, m.RequestID);
  }

  // Called from the connection's read loop, so one client's commands run one after another, while
  // those of different clients may overlap. Answers carry the request id where one is passed, so
  // the client can match them.
  void handleCommand(internal::WsConn& conn, const ClientMsg& m) {
    const std::string& t = m.Type;
    const std::string& rid = m.RequestID;
    // Not derived from ctx or from the connection, so a turn goes on when the client that started
    // it leaves.
    const base::Context bg = base::Context::Background();
    if (t == cmd::Prompt) {
      PromptData d;
      if (!decode(conn, m, d, "invalid prompt data")) return;
      // Several clients may be connected: two turns on one session would interleave.
      std::lock_guard lock(turnMu);
      if (session->TurnRunning()) {
        sendError(conn, agent::kTurnAlreadyRunning, rid);
        return;
      }
      // Still under turnMu. This shuts out a second turn provided the session reports TurnRunning
      // by the time Prompt returns.
      session->Prompt(bg, d.Text);
    } else if (t == cmd::Compact) {
      CompactData d;
      if (!decode(conn, m, d, "invalid compact data")) return;
      // Stays empty when no focus text was given, instead of holding one empty string.
      std::vector<std::string> focus;
      if (!d.FocusText.empty()) focus.push_back(d.FocusText);
      // The server's context, so that stopping the server does not wait for a compaction.
      auto err = session->Compact(ctx, focus);
      CompactResultData r;
      if (err) r.Error = err->Text();
      sendData(conn, msg::CompactResult, r, {});
    } else if (t == cmd::GetConfig) {
      if (!config.path || !config.read || !config.defaults) {
        sendError(conn, "config access not supported", rid);
        return;
      }
      // Has three outcomes: an error, no config yet, or the text. A missing config is no error:
      // the client gets the defaults with Exists false.
      auto text = config.read();
      if (!text) {
        sendError(conn, fmt::format("reading config: {}", text.error().Text()), rid);
        return;
      }
      ConfigData d;
      d.Path = config.path();
      d.Exists = text->has_value();
      d.Yaml = d.Exists ? **text : config.defaults();
      sendData(conn, msg::Config, d, rid);
    } else if (t == cmd::SaveConfig) {
      ConfigUpdateData d;
      if (!decode(conn, m, d, "invalid config save data")) return;
      if (!config.path || !config.validate || !config.save) {
        sendError(conn, "config access not supported", rid);
        return;
      }
      // Saving is attempted only after validation succeeds, so a rejected text never reaches
      // config.save. Either failure is reported with the same "saving config" prefix.
      base::Status s = config.validate(d.Yaml);
      if (s) s = config.save(d.Yaml);
      if (!s) {
        sendError(conn, fmt::format("saving config: {}", s.error().Text()), rid);
        return;
      }
      // Echoes the text just saved without reading it back.
      sendData(conn, msg::Config, ConfigData{config.path(), d.Yaml, true}, rid);
    } else if (t == cmd::ValidateConfig) {
      ConfigUpdateData d;
      if (!decode(conn, m, d, "invalid config validation data")) return;
      if (!config.validate) {
        sendError(conn, "config access not supported", rid);
        return;
      }
      // An invalid config is a normal result here, with Valid false and the reason; an error
      // message is kept for bad data or missing support.
      ConfigValidateData r;
      auto s = config.validate(d.Yaml);
      r.Valid = s.has_value();
      if (!s) r.Error = s.error().Text();
      sendData(conn, msg::ConfigValidate, r, rid);
    } else if (t == cmd::PeekSession) {
      SessionRefData d;
      if (!decode(conn, m, d, "invalid peek session data")) return;
      sessionCommand(conn, m, peekSession, d.SessionID, "peek session not supported",
                     "peeking session");
    } else if (t == cmd::ListSessions) {
      if (!listSessions) {
        sendError(conn, "session listing not supported", rid);
        return;
      }
      auto list = listSessions();
      if (!list) {
        sendError(conn, fmt::format("listing sessions: {}", list.error().Text()), rid);
        return;
      }
      SessionsData d;
      for (auto& s : *list) {
        // Archived sessions are left out here, so the lister may return them.
        if (s.ArchivedAt) continue;
        d.Sessions.push_back(std::move(s));
      }
      sendData(conn, msg::Sessions, d, rid);
    } else if (t == cmd::LoadMessages) {
      LoadMessagesData d;
      if (!decode(conn, m, d, "invalid load messages data")) return;
      session->LoadMessages(std::move(d.Messages));
    } else if (t == cmd::SetPlanMode) {
      SetPlanModeData d;
      if (!decode(conn, m, d, "invalid plan mode data")) return;
      session->SetPlanMode(d.Enabled);
    } else if (t == cmd::SetExploreMode) {
      SetExploreModeData d;
      if (!decode(conn, m, d, "invalid explore mode data")) return;
      session->SetExploreMode(d.Enabled);
    } else if (t == cmd::DeleteSession) {
      SessionRefData d;
      if (!decode(conn, m, d, "invalid delete session data")) return;
      sessionCommand(conn, m, deleteSession, d.SessionID, "delete session not supported",
                     "deleting session");
    } else if (t == cmd::InjectContext) {
      InjectContextData d;
      if (!decode(conn, m, d, "invalid inject context data")) return;
      session->InjectContext(d.Text);
    } else if (t == cmd::AttachSession) {
      SessionRefData d;
      if (!decode(conn, m, d, "invalid attach session data")) return;
      sessionCommand(conn, m, attachSession, d.SessionID, "attach session not supported",
                     "attaching session");
    } else if (t == cmd::ClearMessages) {
      session->ClearMessages();
    } else if (t == cmd::CreateSession) {
      CreateSessionData d;
      // Unlike in decode, data may be missing altogether; the directory then keeps its default.
      // Data that is present still has to decode.
      if (m.Data && !base::FromJson(*m.Data, d)) {
        sendError(conn, "invalid create session data", rid);
        return;
      }
      sessionCommand(conn, m, createSession, d.Directory, "create session not supported",
                     "creating session");
    } else if (t == cmd::ListWorkspaces) {
      if (!listWorkspaces) {
        sendError(conn, "workspace listing not supported", rid);
        return;
      }
      sendData(conn, msg::Workspaces, listWorkspaces(), rid);
    } else if (t == cmd::SetWorkingDir) {
      SetWorkingDirData d;
      if (!decode(conn, m, d, "invalid working dir data")) return;
      // When a check is set, the path it returns is used in place of the client's, so the check
      // can rewrite it as well as refuse it.
      std::string dir = d.Dir;
      if (workingDirCheck) {
        auto checked = workingDirCheck(d.Dir);
        if (!checked) {
          sendError(conn, fmt::format("setting working dir: {}", checked.error().Text()), rid);
          return;
        }
        dir = std::move(*checked);
      }
      session->SetWorkingDir(dir);
    } else if (t == cmd::ApprovalResponse) {
      ApprovalResponseData d;
      if (!decode(conn, m, d, "invalid approval response data")) return;
      answerApproval(d);
    } else if (t == cmd::QuestionResponse) {
      QuestionResponseData d;
      if (!decode(conn, m, d, "invalid question response data")) return;
      answerQuestion(d);
    } else if (t == cmd::GetServerStatus) {
      // Goes to the asker alone and leaves lastStatus untouched, so a change is still broadcast to
      // the others.
      sendData(conn, msg::Status, statusSnapshot(), rid);
    } else if (t == cmd::GetCurrentSession) {
      if (!currentSession) {
        sendError(conn, "current session not supported", rid);
        return;
      }
      auto r = currentSession();
      if (!r) {
        sendError(conn, fmt::format("getting current session: {}", r.error().Text()), rid);
        return;
      }
      sendData(conn, msg::CurrentSession, *r, rid);
    } else {
      sendError(conn, fmt::format("unknown command: {}", t), rid);
    }
  }

  // --- serving ----------------------------------------------------------------------------------

  base::Status listenAndServe(const base::Context& parent) {
    // The callback holds a weak pointer so that the listener does not keep the server's state
    // alive; a connection arriving after the state is gone is not served.
    std::weak_ptr<Impl> weak = shared_from_this();
    auto listener = internal::WsListener::Listen(
        port, token, limits, [weak](std::shared_ptr<internal::WsConn> conn) {
          if (auto self = weak.lock()) {
            crash::Guard([&] { self->serveConnection(conn); });
          }
        });
    if (!listener) {
      return base::Failf("listen 127.0.0.1:{}: {}", port, listener.error().Text());
    }
    std::string addr = (*listener)->Addr();
    ReadyInfo info{addr, fmt::format("ws://{}/ws?token={}", addr, token), token};
    // Called once the listener exists and its address is known, but before it starts, so a
    // callback that blocks holds up serving.
    if (onReady) {
      onReady(info);
    } else {
      // The line that hands the address and token to whoever started the server.
      std::fprintf(stdout, "lumect serve: listening on %s\n", info.WebSocketURL.c_str());
      // Standard output is usually fully buffered when it is a pipe, and the starting process
      // would otherwise wait for this line.
      std::fflush(stdout);
    }
    auto [sctx, cancel] = base::WithCancel(parent);
    ctx = sctx;
    shutdown = cancel;
    {
      std::lock_guard lock(statusMu);
      // The baseline for change detection, taken before the threads start; the first status
      // broadcast then needs a real difference from it.
      lastStatus = statusSnapshot();
    }
    // Both threads use a plain this, which holds because they are joined before this method
    // returns.
    std::thread relayThread([this] { crash::Guard([&] { relay(); }); });
    std::thread monitorThread([this] { crash::Guard([&] { idleMonitor(); }); });
    (*listener)->Start();
    ctx.Wait();
    (*listener)->Stop();
    // Joined after ctx has ended, which is what lets both loops finish; joining earlier would
    // block for as long as the server runs.
    relayThread.join();
    monitorThread.join();
    {
      std::lock_guard lock(clientsMu);
      clients.clear();
    }
    return base::Ok();
  }
};

Server::Server() : impl_(std::make_shared<Impl>()) {}
Server::~Server() = default;

// Only prepares the server; no port is opened until ListenAndServe. A failure to generate the
// token comes back as an error, not as an exception.
base::Result<std::unique_ptr<Server>> NewServer(std::shared_ptr<ServedSession> session, int port) {
  std::string token;
  try {
    token = base::RandomHex(16);
  } catch (const std::exception& e) {
    return base::Failf("generating token: {}", e.what());
  }
  std::unique_ptr<Server> s(new Server());
  s->impl_->session = std::move(session);
  s->impl_->token = std::move(token);
  s->impl_->port = port;
  // Starts the idle period at creation. Left at its default, the time would make a server look
  // long idle at the first check.
  s->impl_->lastActivity = s->impl_->clock->Now();
  return s;
}

const std::string& Server::Token() const {
  return impl_->token;
}
std::vector<std::string> Server::Capabilities() {
  // The qualifier is needed: a bare Capabilities() would name this method and recurse without end.
  return remote::Capabilities();
}
// Zero or less turns the idle shutdown off.
void Server::SetIdleTimeout(std::chrono::nanoseconds timeout) {
  impl_->idleTimeout = timeout;
}
// An operation left empty is answered with its "not supported" error.
void Server::SetSessionControl(SessionOp create, SessionOp attach, SessionOp peek, SessionOp del) {
  impl_->createSession = std::move(create);
  impl_->attachSession = std::move(attach);
  impl_->peekSession = std::move(peek);
  impl_->deleteSession = std::move(del);
}
void Server::SetSessionQuery(CurrentSessionFunc current, WorkspacesFunc workspaces) {
  impl_->currentSession = std::move(current);
  impl_->listWorkspaces = std::move(workspaces);
}
void Server::SetOnReady(std::function<void(const ReadyInfo&)> onReady) {
  impl_->onReady = std::move(onReady);
}
void Server::SetConfigAccess(ConfigAccess access) {
  impl_->config = std::move(access);
}
void Server::SetSessionLister(ListSessionsFunc list) {
  impl_->listSessions = std::move(list);
}
void Server::SetWorkingDirCheck(
    std::function<base::Result<std::string>(const std::string&)> check) {
  impl_->workingDirCheck = std::move(check);
}
void Server::SetClock(base::Clock& clock) {
  impl_->clock = &clock;
  // Times from two clocks cannot be compared, so the last activity is taken again from the new
  // one.
  std::lock_guard lock(impl_->mu);
  impl_->lastActivity = clock.Now();
}
void Server::SetHelloTimeout(std::chrono::nanoseconds timeout) {
  impl_->helloTimeout = timeout;
}
void Server::SetClientLimits(size_t maxQueuedMessages, size_t maxQueuedBytes,
                             std::chrono::milliseconds writeTimeout) {
  // Handed to the listener when ListenAndServe opens it, so later changes do not reach that
  // listener.
  impl_->limits.maxQueuedMessages = maxQueuedMessages;
  impl_->limits.maxQueuedBytes = maxQueuedBytes;
  impl_->limits.writeTimeout = writeTimeout;
}
base::Status Server::ListenAndServe(const base::Context& ctx) {
  return impl_->listenAndServe(ctx);
}
BackendStatusData Server::StatusSnapshot() const {
  return impl_->statusSnapshot();
}
// Ascending, but not always without gaps, since answered requests are taken out of the buffer.
std::vector<uint64_t> Server::ReplaySeqs() const {
  std::lock_guard lock(impl_->replayMu);
  std::vector<uint64_t> out;
  for (const auto& e : impl_->replay) out.push_back(e.seq);
  return out;
}

}  // namespace lumect::remote
