/*
 * Runs a JSON-RPC connection over two pipe ends. One thread reads frames and passes each to
 * Dispatch, which runs the user's handler or hands an answer to the waiting call; the other
 * threads send under a write lock. A call registers a slot under a new id, sends its request and
 * waits for the slot, its context or the end of the connection. When reading ends, the reason is
 * stored and done_ is closed, which releases pending calls and Wait. Handlers run on the read
 * thread, so they cannot make calls on the same connection.
 */
#include "jsonrpc/conn.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/json.h"
#include "base/log.h"
#include "base/process_threads.h"
#include "crash/crash.h"

namespace lumect::jsonrpc {
namespace {

// The connection whose read task runs on this thread, if any.
thread_local const Connection* readingHere = nullptr;

base::Error Unmarshal(std::string_view what) {
  return base::Wrap(base::Error(std::string(what), base::ErrorKind::Invalid), "unmarshal");
}

// A missing member and an explicit null look the same to callers. The reference points into m or
// at the shared null, so it must not outlive m.
const Json& Member(const Json& m, const char* key) {
  static const Json null;
  auto it = m.find(key);
  return it == m.end() ? null : *it;
}

// The members this layer relies on must have their types; anything else is left to the users.
base::Status CheckMessage(const Json& m) {
  if (!m.is_object()) return base::Fail(Unmarshal("message is not a JSON object"));
  if (const Json& method = Member(m, "method"); !method.is_null() && !method.is_string()) {
    return base::Fail(Unmarshal("method: expected string"));
  }
  // Dispatch dereferences IdFromJson for this same member without a check and relies on this step
  // having refused bad ids.
  if (!IdFromJson(Member(m, "id"))) {
    return base::Fail(Unmarshal("id: expected number or string"));
  }
  if (const Json& err = Member(m, "error"); !err.is_null()) {
    if (!err.is_object()) return base::Fail(Unmarshal("error: expected object"));
    if (const Json& code = Member(err, "code"); !code.is_null() && !code.is_number()) {
      return base::Fail(Unmarshal("error.code: expected number"));
    }
    if (const Json& text = Member(err, "message"); !text.is_null() && !text.is_string()) {
      return base::Fail(Unmarshal("error.message: expected string"));
    }
  }
  return base::Ok();
}

ErrorObject ErrorOf(const Json& err) {
  ErrorObject out;
  if (const Json& code = Member(err, "code"); code.is_number()) {
    // A code without an integer value becomes 0.
    out.code = IdFromJson(code)->Integer().value_or(0);
  }
  if (const Json& text = Member(err, "message"); text.is_string()) {
    out.message = text.get<std::string>();
  }
  if (const Json& data = Member(err, "data"); !data.is_null()) out.data = base::Marshal(data);
  return out;
}

Json Envelope() {
  Json m = Json::object();
  m["jsonrpc"] = "2.0";
  return m;
}

}  // namespace

base::Error ConnectionClosedError() {
  return base::Error("connection closed", base::ErrorKind::Closed);
}

// Kind alone is not enough: Send's "write: output closed" is of kind Closed too. The text must
// stay equal to the one in ConnectionClosedError, and a wrapped error does not match.
bool IsConnectionClosed(const base::Error& err) {
  return err.Kind() == base::ErrorKind::Closed && err.Message() == "connection closed" &&
         err.Cause() == nullptr;
}

base::Result<std::shared_ptr<Connection>> Connection::Start(base::PipeEnd input,
                                                            base::PipeEnd output, Options options) {
  // A peer that goes away must show as a write error, not end the program.
  base::IgnoreSigpipe();
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return base::Fail(base::Error::FromErrno(errno, "pipe"));
  std::shared_ptr<Connection> conn(
      new Connection(std::move(input), std::move(output), std::move(options), wake[0], wake[1]));
  // The task keeps the connection alive until it ends; Close and the destructor join it.
  conn->reader_ = std::thread([self = conn]() mutable {
    // Set before any message is handled, so that DoCall, Close and the destructor can tell when
    // they run on the read thread.
    readingHere = self.get();
    self->ReadLoop();
    self.reset();  // may run the destructor here, which hands this thread to the process
    readingHere = nullptr;
  });
  return conn;
}

Connection::Connection(base::PipeEnd input, base::PipeEnd output, Options options, int wakeRead,
                       int wakeWrite)
    : options_(std::move(options)),
      input_(std::move(input)),
      output_(std::move(output)),
      wakeRead_(wakeRead),
      wakeWrite_(wakeWrite) {}

// The read thread holds a handle of its own, so once it has started this runs only after ReadLoop
// has returned. Dropping the outside handles does not stop a connection; Close does.
Connection::~Connection() {
  Wake();
  if (reader_.joinable()) {
    if (readingHere == this) {
      // The read task let go of the last handle: it cannot wait for itself.
      base::JoinAfterExit(std::move(reader_));
    } else {
      reader_.join();
    }
  }
  ::close(wakeRead_);
  ::close(wakeWrite_);
}

void Connection::Wake() {
  // Only the first call writes, so repeated closing cannot fill the pipe.
  if (woken_.exchange(true)) return;
  char b = 1;
  (void)!::write(wakeWrite_, &b, 1);
}

void Connection::CloseOutput() {
  // Waits for a frame that Send is writing, so it is not cut in the middle.
  std::lock_guard lk(writeMu_);
  output_.Close();
}

void Connection::Close() {
  CloseOutput();
  Wake();
  if (readingHere == this) return;  // the read loop sees the wake-up once the handler returns
  // Lets several threads close at once: a later one waits here and then finds nothing left to
  // join. The input is closed after the join because ReadLoop uses its descriptor until it ends.
  std::lock_guard lk(joinMu_);
  if (reader_.joinable()) reader_.join();
  input_.Close();
}

base::Status Connection::Send(const Json& message) {
  auto body = base::TryMarshal(message);
  if (!body) return base::Fail(base::Wrap(body.error(), "marshal"));
  // Encoded before locking, so the lock covers just the write; holding it for the whole frame
  // keeps frames of different threads from mixing.
  std::string frame = EncodeFrame(options_.framing, *body);
  std::lock_guard lk(writeMu_);
  if (!output_.Valid())
    return base::Fail(base::Error("write: output closed", base::ErrorKind::Closed));
  return output_.Write(frame);
}

base::Result<Response> Connection::Call(const base::Context& ctx, std::string_view method) {
  return DoCall(ctx, method, nullptr);
}

base::Result<Response> Connection::Call(const base::Context& ctx, std::string_view method,
                                        const Json& params) {
  return DoCall(ctx, method, &params);
}

base::Result<Response> Connection::DoCall(const base::Context& ctx, std::string_view method,
                                          const Json* params) {
  if (readingHere == this) {
    return base::Fail(base::Error("call from a handler on the read task would wait for itself",
                                  base::ErrorKind::Invalid));
  }
  if (!Alive()) return base::Fail(ConnectionClosedError());
  std::int64_t id = ++nextID_;
  Json request = Envelope();
  request["id"] = id;
  request["method"] = std::string(method);
  if (params) request["params"] = *params;

  auto slot = std::make_shared<base::Channel<Response>>(1);
  {
    // Must come before Send: the answer can arrive on the read thread before Send returns, and
    // without an entry it would be dropped as unknown while this call kept waiting.
    std::lock_guard lk(pendingMu_);
    pending_[id] = slot;
  }
  // True when the entry was still there, so no answer is on its way.
  auto forget = [&] {
    std::lock_guard lk(pendingMu_);
    return pending_.erase(id) > 0;
  };
  if (auto st = Send(request); !st) {
    forget();
    return base::Fail(st.error());
  }
  for (;;) {
    auto ready = base::Select(ctx, *slot, done_);
    // Checked first, whatever ended the Select, so an answer already in the slot wins over a
    // cancelled context or a closed connection.
    if (auto answer = slot->TryRecv()) return std::move(*answer);
    if (done_.IsClosed()) {
      forget();
      return base::Fail(ConnectionClosedError());
    }
    if (!ready) {
      // If Dispatch has already taken the entry, the peer has answered and there is nothing left
      // to cancel, so the callback is skipped. The caller gets the context's error either way.
      if (forget() && options_.onCallCancelled) options_.onCallCancelled(*this, id);
      return base::Fail(ready.error());
    }
  }
}

base::Status Connection::Notify(std::string_view method) {
  return DoNotify(method, nullptr);
}

base::Status Connection::Notify(std::string_view method, const Json& params) {
  return DoNotify(method, &params);
}

base::Status Connection::DoNotify(std::string_view method, const Json* params) {
  Json message = Envelope();
  message["method"] = std::string(method);
  if (params) message["params"] = *params;
  return Send(message);
}

base::Status Connection::Respond(const Id& id, const Json& result) {
  Json message = Envelope();
  message["id"] = IdToJson(id);
  message["result"] = result;
  return Send(message);
}

base::Status Connection::RespondError(const Id& id, const ErrorObject& error) {
  Json err = Json::object();
  err["code"] = error.code;
  err["message"] = error.message;
  if (!error.data.empty()) err["data"] = base::RawJson(error.data);
  Json message = Envelope();
  message["id"] = IdToJson(id);
  message["error"] = std::move(err);
  return Send(message);
}

base::Status Connection::Wait(const base::Context& ctx) {
  auto ready = base::Select(ctx, done_);
  // A finished connection takes precedence over a context that ended at the same time. Among the
  // reasons, a plain "EOF" counts as a normal end and gives Ok; others are returned.
  if (!done_.IsClosed()) return base::Fail(ready.error());
  std::lock_guard lk(reasonMu_);
  if (!reason_ || (base::Is(*reason_, base::ErrorKind::Closed) && reason_->Message() == "EOF")) {
    return base::Ok();
  }
  return base::Fail(*reason_);
}

void Connection::ReadLoop() {
  FrameReader reader(input_.Fd(), options_.framing, wakeRead_, options_.maxMessageBytes,
                     options_.readBufferBytes);
  base::Error why("EOF", base::ErrorKind::Closed);
  // A panic in a handler becomes the reason for the end, so the steps below still run and waiting
  // calls are released.
  crash::Guard(
      [&] {
        for (;;) {
          auto body = reader.Read();
          if (!body) {
            why = body.error();
            return;
          }
          // Messages already buffered are not handled once Close has been called.
          if (woken_) {
            why = base::Error("stopped", base::ErrorKind::Cancelled);
            return;
          }
          if (auto st = Dispatch(*body); !st) {
            why = st.error();
            return;
          }
        }
      },
      [&](const crash::PanicValue& p) { why = base::Errorf("panic in a message handler: {}", p); });
  // The order matters: onClose finishes before Wait or a pending call is released by done_, so it
  // must not wait for either. It has its own guard so that a panic in it cannot keep done_ open,
  // and reason_ is set first because Wait reads it once done_ is closed.
  if (options_.onClose) crash::Guard([&] { options_.onClose(why); });
  {
    std::lock_guard lk(reasonMu_);
    reason_ = why;
  }
  done_.Close();
}

base::Status Connection::Invalid(base::Error err) {
  // The hook decides what happens next: Ok goes on with the next message, an error ends the read
  // loop. Without a hook the first invalid message ends the connection.
  if (options_.onInvalid) return options_.onInvalid(*this, err);
  return base::Fail(std::move(err));
}

base::Status Connection::Dispatch(std::string_view body) {
  auto parsed = base::Parse(body);
  if (!parsed) return Invalid(base::Wrap(parsed.error(), "unmarshal"));
  const Json& m = *parsed;
  if (m.is_null()) return base::Ok();  // reads as an empty message
  if (auto st = CheckMessage(m); !st) return Invalid(st.error());

  Id id = *IdFromJson(Member(m, "id"));
  const Json& methodValue = Member(m, "method");
  std::string method = methodValue.is_string() ? methodValue.get<std::string>() : std::string();
  // An empty method counts as none. The handlers below run to their end before the next frame is
  // read, so a slow one also delays answers to calls.
  if (!method.empty()) {
    Request request{std::move(id), std::move(method), Member(m, "params")};
    if (request.id.IsNull()) {
      if (options_.onNotification) options_.onNotification(*this, request);
    } else if (options_.onRequest) {
      options_.onRequest(*this, request);
    } else {
      // Nothing is offered to the peer: every request gets the standard refusal.
      (void)RespondError(request.id, ErrorObject{kMethodNotFound, "Method not found", {}});
    }
    return base::Ok();
  }
  // Without a method and an id: an answer to nothing (the peer's report of a message it could
  // not read carries no id), or an empty notification.
  if (id.IsNull()) return base::Ok();

  Response response;
  // A result that is present but null is kept as the text "null", unlike a missing one.
  if (auto it = m.find("result"); it != m.end()) response.result = base::Marshal(*it);
  if (const Json& err = Member(m, "error"); !err.is_null()) response.error = ErrorOf(err);
  std::shared_ptr<base::Channel<Response>> slot;
  if (auto n = id.Integer()) {
    // Removing the entry under the lock settles the race with a call giving up: whichever side
    // erases it first decides whether the call is answered or reported as cancelled.
    std::lock_guard lk(pendingMu_);
    if (auto it = pending_.find(*n); it != pending_.end()) {
      slot = std::move(it->second);
      pending_.erase(it);
    }
  }
  // One slot per call, so this never waits on a caller that has given up.
  if (slot) {
    slot->TrySend(std::move(response));
  } else {
    // A late answer to a call that has given up also ends here, since its entry is gone.
    base::LogDebug("jsonrpc: answer for an unknown id", {{"id", id.ToString()}});
  }
  return base::Ok();
}

}  // namespace lumect::jsonrpc
