// A small HTTP and WebSocket client of the loopback servers under test (the agent server, the
// desktop bridge). Beast stays in the source file, so the tests that use it compile without it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace lumect::testsupport {

struct HttpAnswer {
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case
};

// One plain GET of target from 127.0.0.1:port; with upgrade, a WebSocket upgrade request whose
// answer (101 or the refusal) is returned. origin is sent when not empty.
HttpAnswer HttpGet(unsigned short port, const std::string& target, bool upgrade,
                   const std::string& origin = {});

struct WsClientOptions {
  std::string target;                                      // e.g. "/ws?token=…"
  std::optional<std::string> origin = "http://localhost";  // none: no Origin header
  bool read = true;  // false: never reads, as a stalled peer with a small receive buffer
  // Sees every message on the I/O thread as it arrives.
  std::function<void(const std::string&)> tap;
};

// A WebSocket client on an I/O thread of its own that queues every message it gets.
class WsClient {
 public:
  // Connects to /ws with the token, as a local client does.
  WsClient(unsigned short port, const std::string& token, bool read = true,
           std::function<void(const std::string&)> tap = {});
  WsClient(unsigned short port, WsClientOptions options);
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // The handshake's HTTP status: 101 when connected, else the server's refusal (0 when no answer).
  int Status() const;
  bool Connected() const { return Status() == 101; }

  void Send(const std::string& text);
  void SendJson(const base::Json& message) { Send(base::Marshal(message)); }
  void SendHello(uint64_t last = 0);
  // The next message, parsed; null after the timeout or once the connection has ended.
  base::Json Next(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The next message of a type, skipping others.
  base::Json NextOfType(std::string_view type,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Whether the server ended the connection (and every message before the end was taken).
  bool Ended(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumect::testsupport
