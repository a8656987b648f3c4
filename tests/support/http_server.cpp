/*
 * Runs a small HTTP server on one background thread, with coroutines in place of a thread per
 * connection. Start binds, spawns the accept loop and runs the io context. A session reads a
 * request, asks Answer for the scripted reply, hands the request to Record and then writes the
 * reply, looping while the connection is kept alive. Routes, the fallback and the recorded
 * requests are shared with the test's threads under one mutex, so answers may be scripted while
 * the server runs.
 */
#include "tests/support/http_server.h"

// GCC 12 reports a false mismatched new/delete inside Asio's coroutine frames, and Asio uses
// atomic_thread_fence, which GCC's ThreadSanitizer builds warn about (clang has no -Wtsan).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <stdexcept>

#include <fmt/format.h>

namespace lumect::testsupport {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {
constexpr std::size_t kMaxConnections = 64;
// 32 * 2^20 = 33554432 bytes, used for the body as received and as the limit given to
// GzipDecompress.
constexpr std::size_t kMaxRequestBody = 32u << 20;
constexpr std::size_t kMaxRecorded = 10000;
constexpr std::chrono::seconds kGateTimeout{10};
}  // namespace

ScriptedResponse ScriptedResponse::Text(int status, std::string body, std::string contentType) {
  ScriptedResponse r;
  r.status = status;
  r.headers.Add("Content-Type", std::move(contentType));
  r.body = std::move(body);
  return r;
}

ScriptedResponse ScriptedResponse::Json(int status, std::string body) {
  return Text(status, std::move(body), "application/json");
}

ScriptedResponse ScriptedResponse::Redirect(std::string location, int status) {
  ScriptedResponse r;
  r.status = status;
  r.headers.Add("Location", std::move(location));
  return r;
}

// The texts need their event framing already, which SseText gives. With no events the stream stays
// empty, so the session sends an ordinary answer with Content-Length: 0.
ScriptedResponse ScriptedResponse::Sse(std::vector<std::string> events,
                                       std::chrono::milliseconds pause) {
  ScriptedResponse r;
  r.headers.Add("Content-Type", "text/event-stream");
  r.headers.Add("Cache-Control", "no-cache");
  for (auto& e : events) r.stream.push_back({std::move(e), pause, nullptr});
  return r;
}

ScriptedResponse ScriptedResponse::Hang() {
  ScriptedResponse r;
  r.hang = true;
  return r;
}

// A line break would end the field, so data "a\nb" with type "x" becomes "event: x\ndata: a\ndata:
// b\n\n". Empty data still gives one "data: " line, because the loop writes before it tests for
// the end.
std::string SseText(std::string_view data, std::string_view type) {
  std::string out;
  if (!type.empty()) out += fmt::format("event: {}\n", type);
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = data.find('\n', start);
    out += "data: ";
    out += data.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    out += '\n';
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  out += '\n';
  return out;
}

// io comes before acceptor because the acceptor is built from it. The sessions call back into
// owner, so the server object must outlive the thread; its destructor sees to that through Stop.
struct HttpServer::Impl {
  HttpServer* owner;
  net::io_context io;
  tcp::acceptor acceptor{io};
  std::atomic<std::size_t> connections{0};

  explicit Impl(HttpServer* o) : owner(o) {}

  net::awaitable<void> Accept() {
    for (;;) {
      tcp::socket sock = co_await acceptor.async_accept(net::use_awaitable);
      // A connection over the limit is accepted and closed at once, so its client sees a drop
      // instead of waiting in the backlog.
      if (connections.load() >= kMaxConnections) {
        boost::system::error_code ec;
        sock.close(ec);
        continue;
      }
      net::co_spawn(io, Session(std::move(sock)), net::detached);
    }
  }

  // Suspends the calling coroutine without blocking the thread, so other sessions go on meanwhile.
  net::awaitable<void> Wait(std::chrono::steady_clock::duration d) {
    net::steady_timer timer(io);
    timer.expires_after(d);
    co_await timer.async_wait(net::use_awaitable);
  }

  net::awaitable<void> Session(tcp::socket sock) {
    ++connections;
    // Gives the connection's slot back whether the session ends by co_return or by an exception.
    struct Count {
      std::atomic<std::size_t>& n;
      ~Count() { --n; }
    } count{connections};
    try {
      // Kept across requests: one read may take in the first bytes of the next request, which the
      // next pass must parse.
      beast::flat_buffer buffer;
      for (;;) {
        // A parser handles a single message, so each pass needs a new one.
        http::request_parser<http::string_body> parser;
        parser.header_limit(64 * 1024);
        parser.body_limit(kMaxRequestBody);
        co_await http::async_read(sock, buffer, parser, net::use_awaitable);
        auto& msg = parser.get();

        RecordedRequest req;
        req.method = std::string(msg.method_string());
        req.target = std::string(msg.target());
        // "/a?b=1" gives path "/a" and query "b=1". Without a "?", q is npos and substr takes the
        // whole target as the path.
        std::size_t q = req.target.find('?');
        req.path = req.target.substr(0, q);
        if (q != std::string::npos) req.query = req.target.substr(q + 1);
        for (const auto& f : msg) {
          req.headers.Add(std::string(f.name_string()), std::string(f.value()));
        }
        req.rawBody = msg.body();
        req.body = req.rawBody;
        // When decompression yields nothing, body stays equal to rawBody.
        if (auto enc = req.headers.Get("Content-Encoding"); enc && *enc == "gzip") {
          if (auto plain = base::GzipDecompress(req.rawBody, kMaxRequestBody)) req.body = *plain;
        }
        bool keepAlive = msg.keep_alive();
        // Worked out now because req is moved into Record before the answer is written.
        bool head = req.method == "HEAD";

        // The answer is chosen before the request is recorded, so a handler that calls Requests()
        // does not find the one it is answering. Recording comes before the first write, so a
        // client that has its answer can rely on the record being there.
        ScriptedResponse resp = owner->Answer(req);
        owner->Record(std::move(req));

        if (resp.delay.count() > 0) co_await Wait(resp.delay);
        if (resp.hang) {
          // Holds the connection until the server stops (the io context then drops this frame).
          co_await Wait(std::chrono::hours(24 * 365));
          co_return;
        }

        std::string reason =
            resp.reason.empty() ? std::string(base::StatusReason(resp.status)) : resp.reason;
        std::string header = fmt::format("HTTP/1.1 {} {}\r\n", resp.status, reason);
        for (const auto& f : resp.headers.Fields()) {
          header += fmt::format("{}: {}\r\n", f.name, f.value);
        }
        bool streaming = !resp.stream.empty();
        // A stream that is not chunked has no length in its header, so closing the connection is
        // what marks its end.
        bool closeAfter = resp.close || !keepAlive || (streaming && !resp.chunked);
        if (streaming) {
          if (resp.chunked) header += "Transfer-Encoding: chunked\r\n";
        } else if (!resp.headers.Has("Content-Length") && !resp.headers.Has("Transfer-Encoding")) {
          // Added only when the script set neither header, so a scripted length is sent as it
          // stands and not doubled.
          header += fmt::format("Content-Length: {}\r\n", resp.body.size());
        }
        if (closeAfter) header += "Connection: close\r\n";
        header += "\r\n";
        if (!streaming) {
          // A HEAD answer states the length of the body but leaves the body out.
          if (!head) header += resp.body;
          co_await net::async_write(sock, net::buffer(header), net::use_awaitable);
        } else {
          co_await net::async_write(sock, net::buffer(header), net::use_awaitable);
          for (const auto& part : resp.stream) {
            if (part.pause.count() > 0) co_await Wait(part.pause);
            if (part.gate) {
              auto until = std::chrono::steady_clock::now() + kGateTimeout;
              // Gate offers a flag and nothing to await, so it is polled. Once the time is up the
              // part is written even though the gate is still shut.
              while (!part.gate->IsOpen() && std::chrono::steady_clock::now() < until) {
                co_await Wait(std::chrono::milliseconds(2));
              }
            }
            // An empty part still serves for its pause and gate. It must not be written as a
            // chunk, since a chunk of size zero ends the body.
            if (part.data.empty() || head) continue;
            std::string out;
            if (resp.chunked) {
              // Chunk sizes are hexadecimal: 26 bytes of data are announced as "1a".
              out = fmt::format("{:x}\r\n", part.data.size());
              out += part.data;
              out += "\r\n";
            } else {
              out = part.data;
            }
            co_await net::async_write(sock, net::buffer(out), net::use_awaitable);
          }
          // The zero-size chunk ends the body and leaves the connection usable for the next
          // request.
          if (resp.chunked && !head) {
            co_await net::async_write(sock, net::buffer(std::string_view("0\r\n\r\n")),
                                      net::use_awaitable);
          }
        }
        if (closeAfter) {
          boost::system::error_code ec;
          sock.shutdown(tcp::socket::shutdown_send, ec);
          sock.close(ec);
          co_return;
        }
      }
    } catch (const std::exception&) {
      // The peer went away or sent something unreadable: drop the connection.
    }
  }
};

HttpServer::HttpServer() = default;

HttpServer::~HttpServer() {
  Stop();
}

// Does nothing when already started. Port 0 lets the system choose, so the real port is read back
// after the bind. The socket listens before the thread starts, so a client may connect as soon as
// this returns.
void HttpServer::Start() {
  if (impl_) return;
  impl_ = std::make_unique<Impl>(this);
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  net::co_spawn(impl_->io, impl_->Accept(), net::detached);
  Impl* impl = impl_.get();
  thread_ = std::thread([impl] {
    try {
      impl->io.run();
    } catch (const std::exception&) {
    }
  });
}

// The thread must be joined before impl_ is reset, because it runs on the io context inside. Not
// to be called from a handler, which would make the thread join itself. Routes and records are
// kept, so a later Start serves the same script on a newly chosen port.
void HttpServer::Stop() {
  if (!impl_) return;
  impl_->io.stop();
  if (thread_.joinable()) thread_.join();
  // Destroying the io context destroys the suspended sessions and closes their sockets.
  impl_.reset();
}

std::string HttpServer::Url() const {
  return fmt::format("http://127.0.0.1:{}", port_);
}

std::string HttpServer::Url(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

// An empty method and "*" share one key: both give "* /a" for the path "/a".
std::string HttpServer::Key(std::string_view method, std::string_view path) {
  return fmt::format("{} {}", method.empty() ? "*" : method, path);
}

// Drops a handler set by On. If two answers are already used up, next is 2, so a third one added
// now has index 2 and is served next.
void HttpServer::Enqueue(std::string method, std::string path, ScriptedResponse resp) {
  std::lock_guard lock(mu_);
  auto& route = routes_[Key(method, path)];
  route.handler = nullptr;
  route.queue.push_back(std::move(resp));
}

void HttpServer::On(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(mu_);
  auto& route = routes_[Key(method, path)];
  route.queue.clear();
  route.next = 0;
  route.handler = std::move(handler);
}

void HttpServer::Fallback(Handler handler) {
  std::lock_guard lock(mu_);
  fallback_ = std::move(handler);
}

// With first "/a", n = 3 and target "/t", this scripts /a to /a/1, /a/1 to /a/2 and /a/2 to /t.
// The target itself gets no answer here, and n = 0 scripts nothing.
void HttpServer::RedirectChain(const std::string& first, int n, const std::string& target,
                               int status) {
  for (int i = 0; i < n; ++i) {
    std::string from = i == 0 ? first : fmt::format("{}/{}", first, i);
    std::string to = i + 1 == n ? target : fmt::format("{}/{}", first, i + 1);
    Enqueue("*", from, ScriptedResponse::Redirect(to, status));
  }
}

// A route for the exact method wins over one for "*", even if both exist for the path.
ScriptedResponse HttpServer::Answer(const RecordedRequest& req) {
  Handler handler;
  {
    std::lock_guard lock(mu_);
    auto it = routes_.find(Key(req.method, req.path));
    if (it == routes_.end()) it = routes_.find(Key("*", req.path));
    if (it != routes_.end()) {
      Route& route = it->second;
      if (route.handler) {
        handler = route.handler;
      } else if (!route.queue.empty()) {
        // With two answers, next runs 0, 1, 2 and stays there, so requests get indexes 0, 1, 1 and
        // so on. The answer is copied out because the last one is reused.
        std::size_t i = std::min(route.next, route.queue.size() - 1);
        if (route.next < route.queue.size()) ++route.next;
        return route.queue[i];
      }
    }
    if (!handler) handler = fallback_;
  }
  // Handlers run without the lock so that they may script further answers.
  if (handler) return handler(req);
  return ScriptedResponse::Text(404, "404 page not found\n");
}

// Past the limit the oldest record is dropped, but requestCount_ keeps growing, so it may exceed
// the size of requests_.
void HttpServer::Record(RecordedRequest req) {
  {
    std::lock_guard lock(mu_);
    if (requests_.size() >= kMaxRecorded) requests_.erase(requests_.begin());
    requests_.push_back(std::move(req));
    ++requestCount_;
  }
  cv_.notify_all();
}

std::vector<RecordedRequest> HttpServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t HttpServer::RequestCount() const {
  std::lock_guard lock(mu_);
  return requestCount_;
}

// Counts from the object's creation, including dropped records, and returns at once if n is
// already reached. False means the time ran out first.
bool HttpServer::WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return requestCount_ >= n; });
}

}  // namespace lumect::testsupport
