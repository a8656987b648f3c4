// Test doubles of the remote package's tests: a scripted served session and a small WebSocket
// client over Beast (the tests may include Beast; the package's headers never do).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/channel.h"
#include "base/context.h"
#include "base/json.h"
#include "remote/served_session.h"

namespace lumect::remote::testing {

// A served session whose events the test sends and whose calls it reads back. A turn started by
// Prompt runs until the test calls EndTurn.
class ScriptedSession final : public ServedSession {
 public:
  ScriptedSession() : events_(8192) {}

  void Emit(agent::Event e) {
    e.Seq = ++seq_;
    (void)events_.TrySend(std::move(e));
  }
  void EndTurn() { running_ = false; }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  size_t Count(std::string_view prefix) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& c : calls_) n += c.rfind(prefix, 0) == 0;
    return n;
  }

  std::atomic<bool> delegates{false};
  std::string state = "idle";  // set before serving
  std::vector<std::string> profiles;
  std::vector<provider::Message> history;
  std::string compactError;

  void ClearMessages() override { record("ClearMessages"); }
  std::optional<base::Error> Compact(const base::Context&,
                                     const std::vector<std::string>& focus) override {
    record("Compact:" + (focus.empty() ? std::string() : focus.front()));
    if (!compactError.empty()) return base::Error(compactError);
    return std::nullopt;
  }
  int64_t ContextPercent() const override { return 0; }
  agent::ContextUsageInfo ContextUsage() const override { return {}; }
  agent::CostBreakdown CostBreakdownReport() const override { return {}; }
  base::Channel<agent::Event>& Events() override { return events_; }
  bool InWorktree() const override { return false; }
  void InjectContext(const std::string& text) override { record("InjectContext:" + text); }
  void LoadAnalytics(double, agent::TurnUsage, int64_t) override {}
  void LoadMessages(std::vector<provider::Message> m) override {
    record("LoadMessages:" + std::to_string(m.size()));
  }
  std::vector<provider::Message> Messages() const override { return history; }
  void Prompt(const base::Context&, const std::string& text) override {
    running_ = true;
    record("Prompt:" + text);
  }
  void PromptWithParts(const base::Context& ctx, const std::string& text,
                       const std::vector<provider::ContentPart>&) override {
    Prompt(ctx, text);
  }
  void Resume(const base::Context&) override { record("Resume"); }
  void SetExploreMode(bool on) override {
    record(std::string("SetExploreMode:") + (on ? "1" : "0"));
  }
  void SetPlanMode(bool on) override { record(std::string("SetPlanMode:") + (on ? "1" : "0")); }
  void SetWorkingDir(const std::string& dir) override { record("SetWorkingDir:" + dir); }
  void UndoLastUserMessage() override {}
  std::pair<std::string, std::string> WorktreeInfo() const override { return {}; }

  agent::RemoteMetadata RemoteMetadata() const override {
    agent::RemoteMetadata m;
    m.SessionID = "sess-1";
    m.ProviderName = "scripted";
    m.ModelID = "model-1";
    m.WorkingDir = "/work";
    m.State = running_ ? "thinking" : state;
    return m;
  }
  bool HasActiveDelegates() const override { return delegates; }
  std::vector<std::string> SubagentProfileNames() const override { return profiles; }
  bool TurnRunning() const override { return running_; }

 private:
  void record(std::string c) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(c));
  }
  base::Channel<agent::Event> events_;
  std::atomic<uint64_t> seq_{0};
  std::atomic<bool> running_{false};
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

struct HttpAnswer {
  int status = 0;
  std::string body;
};

// One plain HTTP request to 127.0.0.1:port (or the upgrade request's refusal).
inline HttpAnswer HttpGet(unsigned short port, const std::string& target, bool upgrade,
                          const std::string& origin = {}) {
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  http::request<http::empty_body> req(http::verb::get, target, 11);
  req.set(http::field::host, "127.0.0.1");
  if (upgrade) {
    req.set(http::field::connection, "Upgrade");
    req.set(http::field::upgrade, "websocket");
    req.set(http::field::sec_websocket_version, "13");
    req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  }
  if (!origin.empty()) req.set(http::field::origin, origin);
  http::write(stream, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  beast::error_code ec;
  http::read(stream, buf, res, ec);
  return {static_cast<int>(res.result_int()), res.body()};
}

// A WebSocket client on an I/O thread of its own that queues every message it gets; one built
// with read false never reads, as a stalled peer.
class WsClient {
 public:
  // Connects to /ws with the token; origin as a local client sends it.
  // tap, when set, sees every message on the I/O thread as it arrives.
  WsClient(unsigned short port, const std::string& token, bool read = true,
           std::function<void(const std::string&)> tap = {})
      : ws_(ioc_), messages_(100000), read_(read), tap_(std::move(tap)) {
    net::ip::tcp::endpoint ep(net::ip::make_address("127.0.0.1"), port);
    ws_.next_layer().connect(ep);
    if (!read) {
      // A small receive buffer, so that the server's writes back up soon.
      ws_.next_layer().set_option(net::socket_base::receive_buffer_size(4096));
    }
    ws_.read_message_max(64u << 20);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(http::field::origin, "http://localhost"); }));
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/ws?token=" + token);
    if (read) doRead();
    io_ = std::thread([this] { ioc_.run(); });
  }
  ~WsClient() { Close(); }

  void Send(const std::string& text) {
    std::promise<void> done;
    auto fut = done.get_future();
    net::post(ioc_, [&] {
      ws_.text(true);
      ws_.async_write(net::buffer(text), [&](beast::error_code, size_t) { done.set_value(); });
    });
    fut.wait_for(std::chrono::seconds(10));
  }
  void SendHello(uint64_t last = 0) {
    Send(last == 0 ? R"({"type":"hello","data":{"protocol_version":1,"client_name":"lumect"}})"
                   : R"({"type":"hello","data":{"protocol_version":1,"last_event_seq":)" +
                         std::to_string(last) + "}}");
  }
  // The next message, parsed; null after the timeout or once the connection has ended.
  base::Json Next(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), timeout);
    auto m = messages_.Recv(ctx);
    cancel();
    if (!m) return nullptr;
    return base::Parse(*m).value_or(nullptr);
  }
  // The next message of a type, skipping others.
  base::Json NextOfType(std::string_view type,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto m = Next(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()));
      if (m.is_null()) return m;
      if (m.value("type", "") == type) return m;
    }
    return nullptr;
  }
  // Whether the server ended the connection (and every message before the end was taken).
  bool Ended(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (ended_ && messages_.Size() == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  void Close() {
    if (closed_.exchange(true)) return;
    net::post(ioc_, [this] {
      beast::error_code ec;
      ws_.next_layer().shutdown(net::ip::tcp::socket::shutdown_both, ec);
      ws_.next_layer().close(ec);
    });
    work_.reset();
    if (io_.joinable()) io_.join();
  }

 private:
  void doRead() {
    ws_.async_read(buf_, [this](beast::error_code ec, size_t) {
      if (ec) {
        ended_ = true;
        return;
      }
      std::string text = beast::buffers_to_string(buf_.data());
      if (tap_) tap_(text);
      messages_.TrySend(std::move(text));
      buf_.consume(buf_.size());
      doRead();
    });
  }

  net::io_context ioc_;
  net::executor_work_guard<net::io_context::executor_type> work_ = net::make_work_guard(ioc_);
  websocket::stream<net::ip::tcp::socket> ws_;
  beast::flat_buffer buf_;
  base::Channel<std::string> messages_;
  bool read_;
  std::function<void(const std::string&)> tap_;
  std::thread io_;
  std::atomic<bool> ended_{false};
  std::atomic<bool> closed_{false};
};

}  // namespace lumect::remote::testing
