// A JSON-RPC 2.0 connection to one peer over a pair of descriptors: calls with their answers
// matched by id, notifications both ways, and the peer's own requests.
//
// One read task per connection reads the peer's messages in order. Answers go to the call that
// waits for them (an answer for an id nobody waits for is dropped); requests and notifications go
// to the handlers, on the read task, one at a time in arrival order. A handler that takes time
// hands the work to a task of its own and answers later with Respond: while a handler runs no
// other message is read. Any number of threads may call, notify and respond at once; every
// message is one uninterrupted write.
//
// Once the read task stops (end of input, a broken frame, an unreadable message, Close) the
// connection is dead: waiting and later calls fail with the connection-closed error.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/process.h"
#include "jsonrpc/framing.h"
#include "jsonrpc/message.h"

namespace lumect::jsonrpc {

class Connection;

struct Options {
  Framing framing = Framing::ContentLength;
  size_t maxMessageBytes = kMaxMessageBytes;
  size_t readBufferBytes = kReadBufferBytes;

  // A request from the peer. Answer it with Respond or RespondError, at once or later from any
  // thread. Unset: every request is answered with kMethodNotFound "Method not found".
  std::function<void(Connection&, const Request&)> onRequest;
  // A notification from the peer. Unset: notifications are ignored.
  std::function<void(Connection&, const Request&)> onNotification;
  // A message that is not JSON-RPC: not JSON, not an object (batches included), or a member of
  // the wrong type. The error ends the connection unless the handler returns success (after
  // answering kParseError with no id, say). Unset: the connection ends.
  std::function<base::Status(Connection&, const base::Error&)> onInvalid;
  // A call whose context ended while its request was still unanswered, on the caller's thread:
  // the place to tell the peer, as with a cancel notification. Unset: the peer is not told.
  std::function<void(Connection&, std::int64_t id)> onCallCancelled;
  // Once, on the read task, when reading stops, with the reason ("EOF" of kind Closed at the end
  // of input, "stopped" of kind Cancelled after Close), before waiting calls fail.
  std::function<void(const base::Error&)> onClose;
};

// "connection closed" (kind Closed): a call on a connection whose read task has stopped.
base::Error ConnectionClosedError();
bool IsConnectionClosed(const base::Error& err);

class Connection {
 public:
  // Starts the read task on input; messages are written to output. The connection owns both
  // (pass a duplicate of a descriptor that must stay open, such as standard output). Fails only
  // when the wake-up pipe cannot be made.
  static base::Result<std::shared_ptr<Connection>> Start(base::PipeEnd input, base::PipeEnd output,
                                                         Options options);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Sends a request with the next id (1, 2, ...) and waits for its answer, as long as ctx allows.
  // The value is the peer's answer, result or error object. Errors: the connection-closed error,
  // the context's error, a write failure, and a call from a handler on the read task (which would
  // wait for itself).
  base::Result<Response> Call(const base::Context& ctx, std::string_view method);
  base::Result<Response> Call(const base::Context& ctx, std::string_view method,
                              const Json& params);
  base::Status Notify(std::string_view method);
  base::Status Notify(std::string_view method, const Json& params);
  // The answer to one of the peer's requests (any id, the empty one included).
  base::Status Respond(const Id& id, const Json& result);
  base::Status RespondError(const Id& id, const ErrorObject& error);

  // False once the read task has stopped.
  bool Alive() const { return !done_.IsClosed(); }
  // Until the read task stops: success at the end of the input, else the reason it stopped; or
  // the context's error once ctx ends first.
  base::Status Wait(const base::Context& ctx);

  // Closes the output (the peer reads its end); later writes fail. The read task goes on.
  void CloseOutput();
  // Stops the read task and waits for it, closes both descriptors. Idempotent. From a handler it
  // only asks the read task to stop after the handler returns.
  void Close();

 private:
  Connection(base::PipeEnd input, base::PipeEnd output, Options options, int wakeRead,
             int wakeWrite);
  base::Result<Response> DoCall(const base::Context& ctx, std::string_view method,
                                const Json* params);
  base::Status DoNotify(std::string_view method, const Json* params);
  base::Status Send(const Json& message);
  void ReadLoop();
  // Handles one incoming message; an error ends the read loop.
  base::Status Dispatch(std::string_view body);
  base::Status Invalid(base::Error err);
  void Wake();

  const Options options_;
  base::PipeEnd input_;  // used by the read task only, until it is joined

  std::mutex writeMu_;  // one whole message per write; guards output_
  base::PipeEnd output_;

  const int wakeRead_;  // readable once the read task is to stop
  const int wakeWrite_;
  std::atomic<bool> woken_{false};

  std::atomic<std::int64_t> nextID_{0};
  std::mutex pendingMu_;
  std::map<std::int64_t, std::shared_ptr<base::Channel<Response>>> pending_;

  mutable std::mutex reasonMu_;
  std::optional<base::Error> reason_;  // why the read task stopped
  base::Channel<bool> done_{1};        // closed when the read task stops

  std::mutex joinMu_;  // Close and the destructor, one at a time
  std::thread reader_;
};

}  // namespace lumect::jsonrpc
