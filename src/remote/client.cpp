/*
 * Runs the connection of a Client: dialling, writing commands, matching replies to requests and
 * recovering after a drop. NewClient stores a connection, sends the hello and starts readLoop,
 * which passes decoded messages to dispatch until the context ends or reconnect gives up. A
 * request puts a channel into pendingReplies_, writes its command and waits; dispatch fills that
 * channel, and failPending closes those left over when the loop ends. wsMu_ guards the connection
 * pointer, pendingMu_ the waiting requests and mu_ the mirrored state, and the code here takes
 * them one at a time, never nested.
 */
#include "remote/client.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "base/quote.h"
#include "crash/crash.h"
#include "remote/server.h"
#include "remote/transport.h"

namespace lumect::remote {

using namespace std::chrono_literals;

namespace {

// The server refuses a handshake without an Origin; a local client names itself so.
constexpr std::string_view kOrigin = "http://localhost";

}  // namespace

// The event queue has room for 4096 events; beyond that deliver waits for the front end to take
// some.
Client::Client(const base::Context& ctx, std::string url, ClientOptions options)
    : ctx_(ctx),
      url_(std::move(url)),
      options_(options),
      clock_(options.clock ? *options.clock : base::RealClock()),
      events_(4096) {}

// While the read task runs, its own shared_ptr keeps the client alive, so this cannot run under
// it. The pointer is moved out first so that the connection is closed without holding wsMu_.
Client::~Client() {
  std::shared_ptr<internal::WsConn> ws;
  {
    std::lock_guard lock(wsMu_);
    ws = std::move(ws_);
  }
  if (ws) ws->Close();
}

base::Result<std::shared_ptr<internal::WsConn>> Client::dial() const {
  return internal::DialWebSocket(url_, kOrigin, options_.dialTimeout);
}

// The order of steps matters: the connection is stored before the hello because sendHello writes
// through ws_, and the read task starts last, so a failed hello ends in an error here and not in a
// round of reconnection.
base::Result<std::shared_ptr<Client>> NewClient(const base::Context& ctx, std::string url,
                                                ClientOptions options) {
  std::shared_ptr<Client> c(new Client(ctx, std::move(url), options));
  auto ws = c->dial();
  if (!ws) {
    // The query holds the server's token, which no error text or log line may show.
    return base::Fail(base::Wrapf(std::move(ws.error()), "connecting to {}", RedactToken(c->url_)));
  }
  {
    std::lock_guard lock(c->wsMu_);
    c->ws_ = *ws;
  }
  if (auto st = c->sendHello(); !st) {
    (*ws)->Close();
    return base::Fail(base::Wrap(std::move(st.error()), "sending hello"));
  }
  // The captured shared_ptr keeps the client alive until readLoop returns, even if the caller
  // drops its own. The loop looks at the context between reads, not during one.
  crash::SafeGo([c] { c->readLoop(); });
  return c;
}

// The pointer is copied and left in place; the read task clears ws_ itself once its read has
// failed.
base::Status Client::Close() {
  std::shared_ptr<internal::WsConn> ws;
  {
    std::lock_guard lock(wsMu_);
    ws = ws_;
  }
  if (ws) ws->Close();
  return base::Ok();
}

ServerHelloData Client::ServerHello() const {
  std::lock_guard lock(mu_);
  return serverHello_;
}

// Polls every 10 ms; a ProtocolVersion of 0 stands for "no hello yet". The stored hello is looked
// at before the context, so one that is already there is returned even when the context has ended.
base::Result<ServerHelloData> Client::WaitServerHello(const base::Context& ctx) {
  while (true) {
    {
      std::lock_guard lock(mu_);
      if (serverHello_.ProtocolVersion != 0) return serverHello_;
    }
    if (ctx.WaitFor(10ms)) return base::Fail(*ctx.Err());
  }
}

BackendStatusData Client::ServerStatus() const {
  std::lock_guard lock(mu_);
  return serverStatus_;
}

uint64_t Client::LastEventSeq() const {
  std::lock_guard lock(mu_);
  return lastEventSeq_;
}

// --- writing
// --------------------------------------------------------------------------------------

base::Status Client::write(const std::string& bytes) {
  // Held across both the check and Send, so the connection cannot be swapped in between and
  // concurrent senders take turns.
  std::lock_guard lock(wsMu_);
  if (!ws_ || !ws_->Send(std::make_shared<const std::string>(bytes))) {
    return base::Fail(base::Error("connection closed"));
  }
  return base::Ok();
}

base::Status Client::sendHello() {
  HelloData hello;
  hello.ProtocolVersion = kProtocolVersion;
  hello.ClientName = "lumect";
  {
    std::lock_guard lock(mu_);
    // Tells the server what this client has already seen: 0 on the first connection, the current
    // count on a later one.
    hello.LastEventSeq = lastEventSeq_;
  }
  auto bytes = encodeClientMsgWithRequestID(cmd::Hello, {}, marshalData(hello));
  if (!bytes) return base::Fail(std::move(bytes.error()));
  return write(*bytes);
}

void Client::send(std::string_view type, std::optional<std::string> data) {
  (void)trySend(type, std::move(data));
}

// The request id is left empty, so no slot waits for an answer. A command that cannot be encoded
// is treated like one that cannot be written: logged and returned as an error.
base::Status Client::trySend(std::string_view type, std::optional<std::string> data) {
  auto bytes = encodeClientMsgWithRequestID(type, {}, data);
  base::Status st = bytes ? write(*bytes) : base::Status(base::Fail(std::move(bytes.error())));
  if (!st) base::LogWarn("remote client: send failed", {{"type", type}, {"error", st.error()}});
  return st;
}

// The slot is registered before the command is written, because the read task may receive the
// reply before write has even returned. A reply of the expected type is handed back undecoded, an
// error reply becomes an error with the server's text, and another type is an error that names
// both the type received and the command.
base::Result<ServerMsg> Client::request(const base::Context& ctx, std::string_view type,
                                        std::optional<std::string> data,
                                        std::string_view expected) {
  // Shared with dispatch, which may still hold the slot after this call has returned, and with
  // room for one message, so the reply can be left there even if nobody is receiving yet.
  auto reply = std::make_shared<base::Channel<ServerMsg>>(1);
  std::string id;
  {
    std::lock_guard lock(pendingMu_);
    id = fmt::format("req-{}", ++nextRequestID_);
    // Checked under the lock that failPending holds while it sets the flag and empties the map. A
    // request is therefore either in the map in time to be closed or sees the flag; it cannot slip
    // in between and wait for ever.
    if (stopped_) return base::Fail(base::Error(std::string(kConnectionLost)));
    pendingReplies_[id] = reply;
  }
  // Finding no entry is normal here: dispatch takes the slot out when it delivers, and failPending
  // empties the whole map.
  auto unregister = [&] {
    std::lock_guard lock(pendingMu_);
    if (auto it = pendingReplies_.find(id); it != pendingReplies_.end() && it->second == reply) {
      pendingReplies_.erase(it);
    }
  };
  auto bytes = encodeClientMsgWithRequestID(type, id, data);
  base::Status written = bytes ? write(*bytes) : base::Status(base::Fail(std::move(bytes.error())));
  if (!written) {
    unregister();
    return base::Fail(std::move(written.error()));
  }
  auto got = reply->Recv(ctx);
  unregister();
  if (!got) {
    // A closed slot is the read task giving up on the server; otherwise the context ended.
    if (auto err = ctx.Err()) return base::Fail(std::move(*err));
    return base::Fail(base::Error(std::string(kConnectionLost)));
  }
  if (got->Type == expected) return std::move(*got);
  if (got->Type == msg::Error) {
    ErrorData e;
    if (auto st = base::FromJson(got->Data.value_or(base::Json()), e); !st) {
      return base::Fail(std::move(st.error()));
    }
    return base::Fail(base::Error(e.Message));
  }
  return base::Fail(base::Errorf("unexpected response type {} for {}", base::Quote(got->Type),
                                 base::Quote(type)));
}

// Sends a request and decodes the reply's data into T. A reply without data is decoded as JSON
// null, and a decoding failure is returned as the error of the request.
template <typename T>
base::Result<T> Client::requestRecord(const base::Context& ctx, std::string_view type,
                                      std::optional<std::string> data, std::string_view expected) {
  auto m = request(ctx, type, std::move(data), expected);
  if (!m) return base::Fail(std::move(m.error()));
  T out;
  if (auto st = base::FromJson(m->Data.value_or(base::Json()), out); !st) {
    return base::Fail(std::move(st.error()));
  }
  return out;
}

base::Result<std::vector<SessionSummary>> Client::ListSessions(const base::Context& ctx) {
  auto d = requestRecord<SessionsData>(ctx, cmd::ListSessions, std::nullopt, msg::Sessions);
  if (!d) return base::Fail(std::move(d.error()));
  return std::move(d->Sessions);
}

// A reply that finds its request skips the type branches of dispatch, so the mirror has to be
// updated here.
base::Result<BackendStatusData> Client::GetServerStatus(const base::Context& ctx) {
  auto d = requestRecord<BackendStatusData>(ctx, cmd::GetServerStatus, std::nullopt, msg::Status);
  if (!d) return d;
  std::lock_guard lock(mu_);
  serverStatus_ = *d;
  return d;
}

// As with the status, a matched reply never reaches the mirrors through dispatch; the methods that
// load or change the current session apply it themselves.
base::Result<CurrentSessionData> Client::GetCurrentSession(const base::Context& ctx) {
  auto d = requestRecord<CurrentSessionData>(ctx, cmd::GetCurrentSession, std::nullopt,
                                             msg::CurrentSession);
  if (d) applyCurrentSessionData(*d);
  return d;
}

base::Result<CurrentSessionData> Client::CreateSession(const base::Context& ctx,
                                                       const std::string& folder) {
  auto d = requestRecord<CurrentSessionData>(
      ctx, cmd::CreateSession, marshalData(CreateSessionData{folder}), msg::CurrentSession);
  if (d) applyCurrentSessionData(*d);
  return d;
}

base::Result<CurrentSessionData> Client::AttachSession(const base::Context& ctx,
                                                       const std::string& sessionID) {
  auto d = requestRecord<CurrentSessionData>(
      ctx, cmd::AttachSession, marshalData(AttachSessionData{sessionID}), msg::CurrentSession);
  if (d) applyCurrentSessionData(*d);
  return d;
}

base::Result<CurrentSessionData> Client::PeekSession(const base::Context& ctx,
                                                     const std::string& sessionID) {
  return requestRecord<CurrentSessionData>(
      ctx, cmd::PeekSession, marshalData(PeekSessionData{sessionID}), msg::CurrentSession);
}

base::Result<CurrentSessionData> Client::DeleteSession(const base::Context& ctx,
                                                       const std::string& sessionID) {
  auto d = requestRecord<CurrentSessionData>(
      ctx, cmd::DeleteSession, marshalData(DeleteSessionData{sessionID}), msg::CurrentSession);
  if (d) applyCurrentSessionData(*d);
  return d;
}

base::Result<WorkspacesData> Client::ListWorkspaces(const base::Context& ctx) {
  return requestRecord<WorkspacesData>(ctx, cmd::ListWorkspaces, std::nullopt, msg::Workspaces);
}

base::Result<ConfigData> Client::GetConfig(const base::Context& ctx) {
  return requestRecord<ConfigData>(ctx, cmd::GetConfig, std::nullopt, msg::Config);
}

base::Result<ConfigValidateData> Client::ValidateConfig(const base::Context& ctx,
                                                        const std::string& yaml) {
  return requestRecord<ConfigValidateData>(
      ctx, cmd::ValidateConfig, marshalData(ConfigUpdateData{yaml}), msg::ConfigValidate);
}

base::Result<ConfigData> Client::SaveConfig(const base::Context& ctx, const std::string& yaml) {
  return requestRecord<ConfigData>(ctx, cmd::SaveConfig, marshalData(ConfigUpdateData{yaml}),
                                   msg::Config);
}

// --- reading
// --------------------------------------------------------------------------------------

void Client::readLoop() {
  while (!ctx_.IsDone()) {
    std::shared_ptr<internal::WsConn> ws;
    {
      std::lock_guard lock(wsMu_);
      // Read blocks on this copy without the lock, so commands can be written and Close can run
      // meanwhile.
      ws = ws_;
    }
    auto bytes =
        ws ? ws->Read() : base::Result<std::string>(base::Fail(base::Error("no connection")));
    if (!bytes) {
      base::LogWarn("remote client: read error, attempting reconnect", {{"error", bytes.error()}});
      // The dead connection goes at once: a command written in the gap before the next dial then
      // fails for its sender rather than vanishing into a socket nobody reads.
      {
        std::lock_guard lock(wsMu_);
        if (ws_ == ws) ws_.reset();
      }
      if (ws) ws->Close();
      if (reconnect()) continue;
      break;
    }
    ServerMsg m;
    if (auto st = base::Unmarshal(*bytes, m); !st) {
      base::LogWarn("remote client: invalid server message", {{"error", st.error()}});
      // One undecodable message is dropped and reading goes on over the same connection.
      continue;
    }
    dispatch(std::move(m));
  }
  // Comes before the last event is delivered: deliver may wait for room in a full queue, and the
  // pending requests would wait along with it.
  failPending();
  // Given up for good (not asked to stop): the front end is told before the stream ends, so a
  // turn it shows as running ends with the reason rather than spinning on.
  if (!ctx_.IsDone()) {
    (void)deliver(agent::MakeEvent(
        agent::EventError,
        std::string(kConnectionLost) + ": the remote server could not be reached again"));
  }
  // Last of all, since nothing can be queued after it; a reader of Events() takes this as the end.
  events_.Close();
}

// Each attempt waits first and then dials. With the default options the waits are 500 ms, 1 s, 2
// s, 4 s and 8 s, then 10 s each, because doubling 8 s would pass the ceiling. An attempt whose
// hello fails uses up one of maxAttempts too. Returns false when the context ends during a wait or
// the attempts run out.
bool Client::reconnect() {
  auto delay = options_.firstDelay;
  for (int attempt = 1; attempt <= options_.maxAttempts; ++attempt) {
    if (!clock_.Sleep(ctx_, delay)) return false;
    auto ws = dial();
    if (!ws) {
      base::LogDebug("remote client: reconnect attempt failed",
                     {{"attempt", attempt}, {"error", ws.error()}});
      delay = std::min(delay * 2, options_.maxDelay);
      continue;
    }
    std::shared_ptr<internal::WsConn> old;
    {
      std::lock_guard lock(wsMu_);
      // Stored before the hello, which is written through ws_. The old pointer is normally null,
      // since readLoop cleared it; after an attempt with a failed hello it is that attempt's
      // connection.
      old = std::exchange(ws_, *ws);
    }
    if (old) old->Close();
    if (auto st = sendHello(); !st) {
      (*ws)->Close();
      base::LogWarn("remote client: hello after reconnect failed", {{"error", st.error()}});
      if (!clock_.Sleep(ctx_, delay)) return false;
      continue;
    }
    base::LogInfo("remote client: reconnected");
    return true;
  }
  base::LogError("remote client: exhausted reconnect attempts");
  return false;
}

// Once the read task has ended no reply can come: every request still waiting fails at once
// rather than waiting for its own deadline (or for ever), and later ones fail without writing.
void Client::failPending() {
  std::map<std::string, std::shared_ptr<base::Channel<ServerMsg>>> pending;
  {
    std::lock_guard lock(pendingMu_);
    stopped_ = true;
    // Swapped out so that the channels are closed without the lock, which the woken requests need
    // in order to unregister.
    pending.swap(pendingReplies_);
  }
  for (auto& [id, reply] : pending) reply->Close();
}

// Handles a message in three steps: its number, the request it answers, then its type. A reply
// whose request is still waiting goes no further. One whose request has given up falls through to
// the type branches, so a late current-session reply still updates the mirrors.
void Client::dispatch(ServerMsg m) {
  if (m.Seq != 0) {
    std::lock_guard lock(mu_);
    // A replayed or late message never lowers the count: with 4 stored, a message numbered 2
    // leaves 4. A number of 0 means the message has none.
    lastEventSeq_ = std::max(lastEventSeq_, m.Seq);
  }
  if (!m.RequestID.empty()) {
    std::shared_ptr<base::Channel<ServerMsg>> reply;
    {
      std::lock_guard lock(pendingMu_);
      if (auto it = pendingReplies_.find(m.RequestID); it != pendingReplies_.end()) {
        // Taken out of the map under the lock, so a second reply with the same id finds no slot
        // and is handled by its type.
        reply = std::move(it->second);
        pendingReplies_.erase(it);
      }
    }
    if (reply) {
      (void)reply->TrySend(std::move(m));
      return;
    }
  }
  const base::Json data = m.Data.value_or(base::Json());
  if (m.Type == msg::Error) {
    ErrorData e;
    if (base::FromJson(data, e)) base::LogWarn("remote server error", {{"message", e.Message}});
  } else if (m.Type == msg::Hello) {
    handleHello(m);
  } else if (m.Type == msg::Status) {
    BackendStatusData s;
    if (auto st = base::FromJson(data, s); !st) {
      base::LogWarn("remote client: invalid backend status", {{"error", st.error()}});
      return;
    }
    std::lock_guard lock(mu_);
    serverStatus_ = s;
  } else if (m.Type == msg::Event) {
    handleEvent(m);
  } else if (m.Type == msg::CurrentSession) {
    CurrentSessionData d;
    if (auto st = base::FromJson(data, d); !st) {
      base::LogWarn("remote client: invalid current session data", {{"error", st.error()}});
      return;
    }
    applyCurrentSessionData(d);
  } else if (m.Type == msg::ApprovalRequest) {
    handleApprovalRequest(m);
  } else if (m.Type == msg::QuestionRequest) {
    handleQuestionRequest(m);
  } else if (m.Type == msg::CompactResult) {
    CompactResultData r;
    if (base::FromJson(data, r) && !r.Error.empty()) {
      base::LogWarn("remote client: compact failed", {{"error", r.Error}});
    }
  } else {
    base::LogDebug("remote client: unknown server message type", {{"type", m.Type}});
  }
}

// When the read task is the caller, a full queue also holds up reading, and with it the replies
// that requests are waiting for.
bool Client::deliver(agent::Event e) {
  return static_cast<bool>(events_.Send(ctx_, std::move(e)));
}

}  // namespace lumect::remote
