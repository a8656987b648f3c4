// The WebSocket side of the agent server and of its client, kept apart so that Beast and Asio stay
// inside one translation unit: a listener on 127.0.0.1 that answers /health, checks the token and
// the Origin of /ws, and hands each accepted WebSocket to a thread of its own; and the dial of a
// client connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace lumect::remote::internal {

struct TransportLimits {
  // A connection whose outbound queue grows past either bound is dropped: a client that stops
  // reading must not hold the others back, and it can reconnect and replay.
  size_t maxQueuedMessages = 8192;
  size_t maxQueuedBytes = size_t{128} << 20;
  // A single write that takes longer drops the connection.
  std::chrono::milliseconds writeTimeout{60'000};
  // The HTTP request before the upgrade and the upgrade itself.
  std::chrono::milliseconds handshakeTimeout{30'000};
};

// One accepted WebSocket. Thread-safe.
class WsConn {
 public:
  virtual ~WsConn() = default;
  // Queues one text message and returns at once; false when the connection is closed or is
  // dropped because its queue is full.
  virtual bool Send(std::shared_ptr<const std::string> message) = 0;
  // The next whole message; an error once the connection has ended (read failure, a message over
  // the size limit, Close).
  virtual base::Result<std::string> Read() = 0;
  // Ends the connection; pending and later reads fail. Idempotent.
  virtual void Close() = 0;
  // Messages waiting to be written (for tests and the benchmark).
  virtual size_t Queued() const = 0;
};

class WsListener {
 public:
  // Runs on a thread of its own for each connection; the connection is closed when it returns.
  using OnConnection = std::function<void(std::shared_ptr<WsConn>)>;

  // Binds 127.0.0.1:port (0 picks a free port). The error text is the system's.
  static base::Result<std::unique_ptr<WsListener>> Listen(int port, std::string token,
                                                          TransportLimits limits,
                                                          OnConnection onConnection);
  virtual ~WsListener() = default;
  // "127.0.0.1:<port>".
  virtual std::string Addr() const = 0;
  // Starts accepting on the listener's I/O thread.
  virtual void Start() = 0;
  // Stops accepting, closes every connection and joins the I/O thread and every connection
  // thread. Idempotent; not to be called from a connection thread.
  virtual void Stop() = 0;
};

// Dials "ws://host[:port]/path?query" as a WebSocket client that sends the given Origin header;
// the connection's reads and writes run on an I/O thread of its own, and the connection is closed
// when the last handle goes. The connect and the handshake together get at most timeout. Error
// texts never hold the URL (its query carries the server's token).
base::Result<std::shared_ptr<WsConn>> DialWebSocket(std::string_view url, std::string_view origin,
                                                    std::chrono::milliseconds timeout);

// Whether two texts are equal, in time that depends only on their lengths.
bool ConstantTimeEqual(std::string_view a, std::string_view b);
// The value of one query parameter (percent-decoded), or nullopt.
std::optional<std::string> QueryValue(std::string_view query, std::string_view key);
// Whether an Origin value is an absolute URL ("scheme://host...").
bool IsAbsoluteURL(std::string_view text);

}  // namespace lumect::remote::internal
