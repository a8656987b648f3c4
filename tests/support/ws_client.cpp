#include "tests/support/ws_client.h"

#include <atomic>
#include <cctype>
#include <future>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/channel.h"
#include "base/context.h"

namespace lumect::testsupport {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

HttpAnswer HttpGet(unsigned short port, const std::string& target, bool upgrade,
                   const std::string& origin) {
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  beast::error_code ec;
  stream.connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return {};
  http::request<http::empty_body> req(http::verb::get, target, 11);
  req.set(http::field::host, "127.0.0.1");
  if (upgrade) {
    req.set(http::field::connection, "Upgrade");
    req.set(http::field::upgrade, "websocket");
    req.set(http::field::sec_websocket_version, "13");
    req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  }
  if (!origin.empty()) req.set(http::field::origin, origin);
  http::write(stream, req, ec);
  if (ec) return {};
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(stream, buf, res, ec);
  HttpAnswer out{static_cast<int>(res.result_int()), res.body(), {}};
  for (const auto& field : res) {
    std::string name(field.name_string());
    // The cast matters because tolower is undefined for negative char values. A repeated header
    // keeps its last value, since each assignment replaces the one before.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.headers[name] = std::string(field.value());
  }
  return out;
}

struct WsClient::Impl {
  explicit Impl(WsClientOptions o) : ws(ioc), messages(100000), options(std::move(o)) {}

  // Keeps one read pending: each success starts the next, while an error sets ended and starts
  // none, so the I/O thread can run out of work.
  void doRead() {
    ws.async_read(buf, [this](beast::error_code ec, size_t) {
      if (ec) {
        ended = true;
        return;
      }
      std::string text = beast::buffers_to_string(buf.data());
      // The tap runs before the message is queued, so it has seen whatever Next returns.
      if (options.tap) options.tap(text);
      messages.TrySend(std::move(text));
      // Without this the next message would be appended to this one: "ab" then "cd" would arrive
      // as "abcd".
      buf.consume(buf.size());
      doRead();
    });
  }

  net::io_context ioc;
  // Keeps run() from returning while nothing is pending, as when read is false, so later posts
  // still find a running loop.
  net::executor_work_guard<net::io_context::executor_type> work = net::make_work_guard(ioc);
  websocket::stream<net::ip::tcp::socket> ws;
  beast::flat_buffer buf;
  base::Channel<std::string> messages;
  WsClientOptions options;
  int status = 0;
  std::thread io;
  std::atomic<bool> ended{false};
  std::atomic<bool> closed{false};
};

WsClient::WsClient(unsigned short port, const std::string& token, bool read,
                   std::function<void(const std::string&)> tap)
    : WsClient(port, WsClientOptions{
                         .target = "/ws?token=" + token, .read = read, .tap = std::move(tap)}) {}

WsClient::WsClient(unsigned short port, WsClientOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {
  auto& ws = impl_->ws;
  const bool read = impl_->options.read;
  beast::error_code ec;
  ws.next_layer().connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
  if (!ec) {
    if (!read) {
      // A small receive buffer, so that the server's writes back up soon.
      ws.next_layer().set_option(net::socket_base::receive_buffer_size(4096));
    }
    // 64u << 20 is 67108864 bytes (64 MiB); a larger message fails the read and so ends the loop.
    ws.read_message_max(64u << 20);
    ws.set_option(websocket::stream_base::decorator(
        [origin = impl_->options.origin](websocket::request_type& req) {
          if (origin) req.set(http::field::origin, *origin);
        }));
    websocket::response_type res;
    ws.handshake(res, "127.0.0.1:" + std::to_string(port), impl_->options.target, ec);
    impl_->status = static_cast<int>(res.result_int());
  }
  // The first read is queued before the thread exists, so two threads do not touch the stream.
  // Without a connection ended is set at once, and Ended need not wait out its timeout.
  if (Connected()) {
    if (read) impl_->doRead();
  } else {
    impl_->ended = true;
  }
  impl_->io = std::thread([this] { impl_->ioc.run(); });
}

WsClient::~WsClient() {
  Close();
}

int WsClient::Status() const {
  return impl_->status;
}

void WsClient::Send(const std::string& text) {
  if (!Connected()) return;
  std::promise<void> done;
  auto fut = done.get_future();
  // The stream is not thread-safe, so the write is started on the thread that also runs the read
  // handlers.
  net::post(impl_->ioc, [&] {
    impl_->ws.text(true);
    impl_->ws.async_write(net::buffer(text), [&](beast::error_code, size_t) { done.set_value(); });
  });
  fut.wait_for(std::chrono::seconds(10));
}

void WsClient::SendHello(uint64_t last) {
  Send(last == 0 ? R"({"type":"hello","data":{"protocol_version":1,"client_name":"lumect"}})"
                 : R"({"type":"hello","data":{"protocol_version":1,"last_event_seq":)" +
                       std::to_string(last) + "}}");
}

base::Json WsClient::Next(std::chrono::milliseconds timeout) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), timeout);
  auto m = impl_->messages.Recv(ctx);
  cancel();
  if (!m) return nullptr;
  return base::Parse(*m).value_or(nullptr);
}

base::Json WsClient::NextOfType(std::string_view type, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Passes on just the time left: after 3 s of a 10 s limit, Next gets 7 s. Skipped messages are
    // gone from the queue.
    auto m = Next(std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now()));
    if (m.is_null()) return m;
    if (m.value("type", "") == type) return m;
  }
  return nullptr;
}

bool WsClient::Ended(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Both parts are needed: the connection may end while messages still wait for Next. With read
    // false nothing sets ended on a live connection.
    if (impl_->ended && impl_->messages.Size() == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

void WsClient::Close() {
  // Makes a second call, such as the destructor's after an explicit Close, do nothing.
  if (impl_->closed.exchange(true)) return;
  // Posted before the work guard is released, or an idle run() could return without closing the
  // socket. Closing fails a pending read, which lets the join finish.
  net::post(impl_->ioc, [this] {
    beast::error_code ec;
    impl_->ws.next_layer().shutdown(net::ip::tcp::socket::shutdown_both, ec);
    impl_->ws.next_layer().close(ec);
  });
  impl_->work.reset();
  if (impl_->io.joinable()) impl_->io.join();
}

}  // namespace lumect::testsupport
