#include "remote/transport.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/log.h"
#include "remote/protocol.h"

namespace lumect::remote::internal {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// Collects the differences of all character pairs and judges them only at the end, so the time
// taken does not show where the first wrong digit is.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // The length of the token is no secret (it is always 32 digits); its digits are.
  if (a.size() != b.size()) return false;
  // Volatile keeps the compiler from turning the loop into one that stops at the first difference.
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

namespace {

// Gives 0 to 15 for a hex digit of either case and -1 for anything else.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes a query part, where + stands for a space: "a%20b+c" gives "a b c". An escape that is cut
// short or has a wrong digit makes the whole text invalid.
std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Both digits must be there: "%4" has size 2, and 0 + 2 reaches it, so it is refused before
      // reading past the end.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // For "%2F" this is 2 * 16 + 15 = 47, the slash.
      out += static_cast<char>(hi * 16 + lo);
      // Skips the two digits; the loop itself steps over the percent sign.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// The first pair whose decoded key matches decides. A key without = gives an empty string, while a
// value that cannot be decoded gives nullopt even if the key appears again later.
std::optional<std::string> QueryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // Without a further & the rest becomes empty, which ends the loop after this pair.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    size_t eq = pair.find('=');
    auto k = PercentDecode(pair.substr(0, eq));
    // A key that cannot be decoded is passed over and does not spoil the other pairs.
    if (!k || *k != key) continue;
    if (eq == std::string_view::npos) return std::string();
    return PercentDecode(pair.substr(eq + 1));
  }
  return std::nullopt;
}

bool IsAbsoluteURL(std::string_view text) {
  size_t colon = text.find("://");
  if (colon == std::string_view::npos || colon == 0) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(text[0])) return false;
  // After the leading letter a scheme may also hold digits, plus, minus and dot.
  for (size_t i = 1; i < colon; ++i) {
    char c = text[i];
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  std::string_view rest = text.substr(colon + 3);
  return !rest.empty() && rest[0] != '/';
}

namespace {

// Declared early because HttpSession and Listener refer to each other.
class Listener;

// One WebSocket with a blocking reader and a queue of outgoing messages. Send and Close may be
// called from any thread, Read from one thread at a time, since Beast allows a single pending
// read. It must be held by a shared_ptr: pending handlers keep a reference, so the object outlives
// its last operation.
class Conn final : public WsConn, public std::enable_shared_from_this<Conn> {
 public:
  Conn(beast::tcp_stream stream, const TransportLimits& limits)
      : ws_(std::move(stream)), writeTimer_(ws_.get_executor()), limits_(limits) {}

  // For the options and the handshake, before Read and Send are in use.
  websocket::stream<beast::tcp_stream>& ws() { return ws_; }

  // Puts the message in the queue and returns without waiting for the network. False means the
  // connection is closed, or has just been closed because the message would exceed a limit. The
  // text is shared, so one broadcast can sit in many queues without copies.
  bool Send(std::shared_ptr<const std::string> message) override {
    bool start = false;
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      // The message being written stays in the queue until it is done and counts here: with a
      // limit of 64, one in flight and 63 waiting, the next is refused.
      if (queue_.size() >= limits_.maxQueuedMessages ||
          queuedBytes_ + message->size() > limits_.maxQueuedBytes) {
        overflow_ = true;
      } else {
        queuedBytes_ += message->size();
        queue_.push_back(std::move(message));
        if (!writing_) {
          // Set under the lock, so only one chain of writes runs at a time; messages added
          // meanwhile are picked up by that chain.
          writing_ = true;
          start = true;
        }
      }
    }
    // Handled after the lock is released, because Queued and Close take the same mutex.
    if (overflow_) {
      base::LogWarn("remote: client fell behind, dropping it",
                    {{"queued", static_cast<uint64_t>(Queued())}});
      Close();
      return false;
    }
    // The stream is not thread-safe, so the write starts on the I/O thread; the captured reference
    // keeps the connection alive until then.
    if (start) net::post(ws_.get_executor(), [self = shared_from_this()] { self->doWrite(); });
    return true;
  }

  // Blocks until a whole message, a read error or Close arrives. The socket work is posted and its
  // outcome comes back through readResult_.
  base::Result<std::string> Read() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return base::Fail(base::Error("connection closed"));
      // Clears any leftover, which would otherwise be taken for the answer to this call.
      readResult_.reset();
    }
    net::post(ws_.get_executor(), [self = shared_from_this()] { self->doRead(); });
    std::unique_lock lock(mu_);
    // Closing must end the wait too: doRead returns without a result once the connection is
    // closed.
    cv_.wait(lock, [&] { return readResult_.has_value() || closed_; });
    // A result wins over closing, so a message that has arrived is still delivered and a failed
    // read reports its own error text.
    if (readResult_) {
      auto r = std::move(*readResult_);
      readResult_.reset();
      return r;
    }
    return base::Fail(base::Error("connection closed"));
  }

  // Only the first call has an effect. It marks the connection closed at once, while the socket
  // itself is shut later on the I/O thread.
  void Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      // Unsent messages are dropped; the one being written stays alive through the reference in
      // its handler.
      queue_.clear();
      queuedBytes_ = 0;
    }
    cv_.notify_all();
    net::post(ws_.get_executor(), [self = shared_from_this()] { self->closeSocket(); });
  }

  size_t Queued() const override {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

  // On the I/O thread only.
  void closeSocket() {
    // Errors are collected and ignored, since the peer may have gone or the socket may be closed
    // already.
    beast::error_code ec;
    writeTimer_.cancel();
    auto& sock = beast::get_lowest_layer(ws_).socket();
    sock.shutdown(tcp::socket::shutdown_both, ec);
    // Pending reads and writes now finish with an error, which releases the references they hold.
    sock.close(ec);
  }

 private:
  void doRead() {
    if (isClosed()) return;
    // Completes with a whole message, however many frames it came in.
    ws_.async_read(rbuf_, [self = shared_from_this()](beast::error_code ec, size_t) {
      {
        std::lock_guard lock(self->mu_);
        if (ec) {
          self->readResult_ = base::Fail(base::Error(ec.message()));
        } else {
          self->readResult_ = beast::buffers_to_string(self->rbuf_.data());
        }
        // Empties the buffer; the next read appends to it and would otherwise return this message
        // again in front.
        self->rbuf_.consume(self->rbuf_.size());
      }
      self->cv_.notify_all();
      // Outside the block above, because Close takes the same mutex.
      if (ec) self->Close();
    });
  }

  // Writes the message at the front of the queue; the completion handler removes it and calls this
  // again until the queue is empty.
  void doWrite() {
    std::shared_ptr<const std::string> next;
    {
      std::lock_guard lock(mu_);
      if (closed_ || queue_.empty()) {
        // Cleared under the same lock that found the queue empty, so a Send right after it sees no
        // writer and starts a new chain. No message is left waiting.
        writing_ = false;
        return;
      }
      next = queue_.front();
    }
    // Each message gets the full time; setting it anew also cancels the earlier wait.
    writeTimer_.expires_after(limits_.writeTimeout);
    // A weak reference, so that a waiting timer does not keep a finished connection alive.
    writeTimer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
      // A cancelled wait ends here with an error: the write was done in time or the socket was
      // closed.
      if (ec) return;
      if (auto self = weak.lock()) {
        base::LogWarn("remote: client write timed out, dropping it");
        self->Close();
      }
    });
    ws_.text(true);
    // The handler holds on to the text, since the buffer given to Beast must stay valid until the
    // write ends, even if Close empties the queue.
    ws_.async_write(net::buffer(*next),
                    [self = shared_from_this(), next](beast::error_code ec, size_t) {
                      self->writeTimer_.cancel();
                      if (ec) {
                        base::LogDebug("remote: write failed", {{"error", ec.message()}});
                        self->Close();
                        return;
                      }
                      {
                        std::lock_guard lock(self->mu_);
                        // Close may have emptied the queue during the write. The byte count is 0
                        // then, and subtracting from it would wrap around.
                        if (!self->queue_.empty() && self->queue_.front() == next) {
                          self->queuedBytes_ -= next->size();
                          self->queue_.pop_front();
                        }
                      }
                      self->doWrite();
                    });
  }

  bool isClosed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  websocket::stream<beast::tcp_stream> ws_;
  // Runs on the stream's executor, so its handler does not run at the same time as the read and
  // write handlers.
  net::steady_timer writeTimer_;
  TransportLimits limits_;
  // Used by the read handlers on the I/O thread and so not guarded by the mutex.
  beast::flat_buffer rbuf_;

  // Guards the state below that callers and the I/O thread share.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  // Atomic because Send reads it after releasing the mutex. It is never cleared: one overflow ends
  // the connection.
  std::atomic<bool> overflow_{false};
  bool writing_ = false;
  std::optional<base::Result<std::string>> readResult_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  // The sum of the sizes in queue_; both change together under the mutex.
  size_t queuedBytes_ = 0;
};

// One HTTP request before the upgrade.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, Listener* listener);
  void Run();

 private:
  void onRead(beast::error_code ec);
  void reply(http::status status, std::string body);

  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  // A member because the asynchronous write needs the response to stay in place until it is done.
  http::response<http::string_body> res_;
  // Not owned; the session runs on this listener's I/O thread.
  Listener* listener_;
};

// Owns the acceptor, the I/O thread and one thread for each upgraded connection. The order is
// Bind, Start, Stop, and a stopped listener cannot be started again.
class Listener final : public WsListener {
 public:
  Listener(std::string token, TransportLimits limits, OnConnection onConnection)
      : acceptor_(ioc_),
        token_(std::move(token)),
        limits_(limits),
        onConnection_(std::move(onConnection)) {}
  ~Listener() override { Stop(); }

  // Each step runs only if the one before succeeded, and the first error is returned.
  base::Status Bind(int port) {
    beast::error_code ec;
    tcp::endpoint ep(net::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
    acceptor_.open(ep.protocol(), ec);
    // On POSIX systems this lets a restarted server take its port again while old connections
    // still linger.
    if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return base::Fail(base::Error(ec.message()));
    // Asks the socket for its port, because with port 0 the system has chosen one.
    port_ = acceptor_.local_endpoint().port();
    return base::Ok();
  }

  std::string Addr() const override { return "127.0.0.1:" + std::to_string(port_); }

  void Start() override {
    std::lock_guard lock(mu_);
    if (started_ || stopped_) return;
    started_ = true;
    // The first accept is queued before the I/O thread starts to run.
    doAccept();
    io_ = std::thread([this] { ioc_.run(); });
  }

  // Ends everything in a fixed order: refuse new connections, close the open ones, join their
  // threads, then stop the I/O thread. It waits for the connection threads and so must not be
  // called from one of them.
  void Stop() override {
    std::vector<std::shared_ptr<Conn>> conns;
    std::list<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopped_ = true;
      for (auto& w : conns_) {
        // Holds the connections by strong references, so that their sockets can still be closed at
        // the end.
        if (auto c = w.lock()) conns.push_back(std::move(c));
      }
      conns_.clear();
    }
    // The acceptor is in use on the I/O thread, so its pending accept is cancelled there.
    net::post(ioc_, [this] {
      beast::error_code ec;
      acceptor_.cancel(ec);
    });
    // Wakes connection threads that are blocked in Read.
    for (auto& c : conns) c->Close();
    // Connection threads end once their reads fail; new ones can no longer be added.
    {
      std::lock_guard lock(mu_);
      // Takes the threads out so they are joined without holding mu_; a handshake that finishes
      // meanwhile can then enter accepted and see that the listener has stopped.
      threads.swap(threads_);
    }
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
    work_.reset();
    // Makes run return even if operations are still pending.
    ioc_.stop();
    // Not joinable if the listener was never started.
    if (io_.joinable()) io_.join();
    // A close posted to the stopped I/O thread never ran: its socket would stay open, the peer
    // waiting on it, until this listener is destroyed. No I/O thread runs now.
    for (auto& c : conns) c->closeSocket();
    beast::error_code ec;
    acceptor_.close(ec);
  }

  const std::string& token() const { return token_; }
  const TransportLimits& limits() const { return limits_; }

  // An upgraded connection: registered, then served on a thread of its own.
  void accepted(const std::shared_ptr<Conn>& conn) {
    std::lock_guard lock(mu_);
    // A handshake can finish after Stop has begun; its connection is closed instead of getting a
    // thread that nobody would join.
    if (stopped_) {
      conn->Close();
      return;
    }
    // Ended threads are collected whenever a new connection arrives, so they do not pile up until
    // Stop.
    reapLocked();
    conns_.push_back(conn);
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The thread holds a strong reference, so the connection lives at least as long as it is being
    // served.
    threads_.emplace_back([this, conn, done] {
      onConnection_(conn);
      // Once the callback returns the connection is over, even if the callback did not close it.
      conn->Close();
      // Set as the very last step, so that a join after seeing it waits only for the thread to
      // exit.
      done->store(true);
    });
    // Kept in the same order as threads_, since reapLocked walks both lists side by side.
    done_.push_back(done);
  }

 private:
  void doAccept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) {
        // A cancelled accept or a closed acceptor ends the loop; after other errors accepting goes
        // on.
        if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
        base::LogDebug("remote: accept failed", {{"error", ec.message()}});
      } else {
        // No one stores the session; the handlers it starts keep it alive.
        std::make_shared<HttpSession>(std::move(socket), this)->Run();
      }
      doAccept();
    });
  }

  // Joins the threads of connections that have ended (under mu_).
  void reapLocked() {
    auto t = threads_.begin();
    auto d = done_.begin();
    while (t != threads_.end()) {
      // The two iterators move together, so each flag belongs to the thread at the same place.
      if ((*d)->load()) {
        if (t->joinable()) t->join();
        t = threads_.erase(t);
        d = done_.erase(d);
      } else {
        ++t;
        ++d;
      }
    }
    // Drops entries of connections that no longer exist, so the list does not grow with each
    // visitor.
    std::erase_if(conns_, [](const std::weak_ptr<Conn>& w) { return w.expired(); });
  }

  // One thread runs this context, so its handlers never overlap. Declared first and so destroyed
  // last, after the acceptor that uses it.
  net::io_context ioc_{1};
  // Keeps run from returning while nothing is pending; Stop releases it.
  net::executor_work_guard<net::io_context::executor_type> work_ = net::make_work_guard(ioc_);
  tcp::acceptor acceptor_;
  std::string token_;
  TransportLimits limits_;
  OnConnection onConnection_;
  unsigned short port_ = 0;

  // Guards the two flags and the lists of threads, done flags and connections.
  std::mutex mu_;
  bool started_ = false;
  bool stopped_ = false;
  std::thread io_;
  std::list<std::thread> threads_;
  std::list<std::shared_ptr<std::atomic<bool>>> done_;
  // Weak, so the listener does not keep finished connections alive; their threads and pending
  // handlers own them.
  std::vector<std::weak_ptr<Conn>> conns_;
};

HttpSession::HttpSession(tcp::socket socket, Listener* listener)
    : stream_(std::move(socket)), listener_(listener) {}

// Reads one request with at most 16 KiB of headers and 64 KiB of body.
void HttpSession::Run() {
  parser_.emplace();
  parser_->header_limit(16 * 1024);
  parser_->body_limit(64 * 1024);
  // A peer that connects and sends nothing is cut off after this time. The deadline is not renewed
  // for a plain reply.
  stream_.expires_after(listener_->limits().handshakeTimeout);
  http::async_read(stream_, buf_, *parser_,
                   [self = shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
}

// Sends one plain text response and ends the connection; 11 is Beast's way to write HTTP/1.1.
void HttpSession::reply(http::status status, std::string body) {
  res_ = http::response<http::string_body>(status, 11);
  res_.set(http::field::content_type, "text/plain; charset=utf-8");
  res_.set(http::field::connection, "close");
  res_.keep_alive(false);
  res_.body() = std::move(body);
  // Sets the content length from the body, so it must come after the body is filled in.
  res_.prepare_payload();
  http::async_write(stream_, res_, [self = shared_from_this()](beast::error_code, size_t) {
    beast::error_code ec;
    // Shuts down sending only, which marks the end of the response. The socket closes when the
    // session goes away with this last handler.
    self->stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  });
}

// Checks path, token, origin and upgrade in this order, and the first one that fails decides the
// answer. A request that passes them all hands its socket to a new Conn.
void HttpSession::onRead(beast::error_code ec) {
  if (ec) return;  // the peer went away or sent nonsense; nothing to answer
  auto& req = parser_->get();
  std::string_view target(req.target().data(), req.target().size());
  // Without a question mark find gives npos, and the whole target is the path.
  std::string_view path = target.substr(0, target.find('?'));
  std::string_view query = target.find('?') == std::string_view::npos
                               ? std::string_view{}
                               : target.substr(target.find('?') + 1);
  if (path == "/health") {
    reply(http::status::ok, "ok");
    return;
  }
  if (path != "/ws") {
    reply(http::status::not_found, "404 page not found\n");
    return;
  }
  auto token = QueryValue(query, "token");
  // A missing, undecodable or wrong token gets the same answer.
  if (!token || !ConstantTimeEqual(*token, listener_->token())) {
    reply(http::status::unauthorized, "unauthorized\n");
    return;
  }
  auto origin = req.find(http::field::origin);
  if (origin == req.end() ||
      !IsAbsoluteURL(std::string_view(origin->value().data(), origin->value().size()))) {
    reply(http::status::forbidden, "Origin header required\n");
    return;
  }
  if (!websocket::is_upgrade(req)) {
    reply(http::status::upgrade_required, "WebSocket upgrade required\n");
    return;
  }
  // Moves the socket out of this session, so reply can no longer be used from here on; the
  // handshake sends the answer.
  auto conn = std::make_shared<Conn>(std::move(stream_), listener_->limits());
  auto& ws = conn->ws();
  // A longer message makes the read fail, which closes the connection.
  ws.read_message_max(kMaxMessageBytes);
  websocket::stream_base::timeout opt{};
  opt.handshake_timeout = listener_->limits().handshakeTimeout;
  // A quiet client is left connected: there is no idle limit and no pings are sent.
  opt.idle_timeout = websocket::stream_base::none();
  opt.keep_alive_pings = false;
  ws.set_option(opt);
  // Removes the deadline set for the HTTP request, which would otherwise cut the upgraded
  // connection; the WebSocket layer has its own time-outs.
  beast::get_lowest_layer(ws).expires_never();
  // The request stays with this session until the upgrade has been answered.
  ws.async_accept(
      req, [self = shared_from_this(), conn, listener = listener_](beast::error_code ec) {
        if (ec) {
          base::LogDebug("remote: websocket handshake failed", {{"error", ec.message()}});
          conn->Close();
          return;
        }
        listener->accepted(conn);
      });
}

// A dialled connection: the shared connection code over an I/O context of its own, whose thread
// ends once the connection is closed and its last operation is done.
class ClientConn final : public WsConn {
 public:
  // The context must be ready to run again, which DialWebSocket sees to with restart. The work
  // guard then keeps its thread going between operations.
  ClientConn(std::unique_ptr<net::io_context> ioc, std::shared_ptr<Conn> conn)
      : ioc_(std::move(ioc)), work_(net::make_work_guard(*ioc_)), conn_(std::move(conn)) {
    io_ = std::thread([ioc = ioc_.get()] { ioc->run(); });
  }
  // Closing ends the pending operations, and dropping the guard lets run return once their
  // handlers are done. The connection is released before the context, since its stream refers to
  // that context.
  ~ClientConn() override {
    conn_->Close();
    work_.reset();
    conn_.reset();
    if (io_.joinable()) io_.join();
  }
  ClientConn(const ClientConn&) = delete;
  ClientConn& operator=(const ClientConn&) = delete;

  bool Send(std::shared_ptr<const std::string> message) override {
    return conn_->Send(std::move(message));
  }
  base::Result<std::string> Read() override { return conn_->Read(); }
  void Close() override { conn_->Close(); }
  size_t Queued() const override { return conn_->Queued(); }

 private:
  // Declared first and so destroyed last, after everything that uses it.
  std::unique_ptr<net::io_context> ioc_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  std::shared_ptr<Conn> conn_;
  std::thread io_;
};

// The parts needed to dial: the host without brackets, the port as digits and the target with a
// leading slash.
struct WsURL {
  std::string host;
  std::string port;
  std::string target;
};

base::Result<WsURL> ParseWsURL(std::string_view url) {
  constexpr std::string_view kScheme = "ws://";
  if (url.substr(0, kScheme.size()) != kScheme) {
    if (url.substr(0, 6) == "wss://") return base::Fail(base::Error("wss:// is not supported"));
    return base::Fail(base::Error("not a ws:// URL"));
  }
  std::string_view rest = url.substr(kScheme.size());
  size_t slash = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, slash);
  WsURL out;
  out.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (out.target.front() == '?') out.target.insert(0, "/");
  if (authority.find('@') != std::string_view::npos) {
    return base::Fail(base::Error("user information in the URL is not supported"));
  }
  if (!authority.empty() && authority.front() == '[') {
    // An IPv6 host stands in brackets so that its colons are not taken for the port: "[::1]:8080"
    // gives ::1 and 8080.
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return base::Fail(base::Error("invalid host"));
    out.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return base::Fail(base::Error("invalid host"));
      out.port = std::string(after.substr(1));
    }
  } else {
    size_t colon = authority.rfind(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) out.port = std::string(authority.substr(colon + 1));
  }
  if (out.host.empty()) return base::Fail(base::Error("missing host"));
  if (out.port.empty()) out.port = "80";
  // Digits and length are checked before the conversion: five digits at most cannot overflow an
  // int, and stoi would throw on text without digits.
  if (out.port.find_first_not_of("0123456789") != std::string::npos || out.port.size() > 5 ||
      std::stoi(out.port) == 0 || std::stoi(out.port) > 65535) {
    return base::Fail(base::Error("invalid port"));
  }
  return out;
}

}  // namespace

// Connects and shakes hands on the calling thread by running the context until each step is done,
// then passes the context to a ClientConn, which runs it on its own thread.
base::Result<std::shared_ptr<WsConn>> DialWebSocket(std::string_view url, std::string_view origin,
                                                    std::chrono::milliseconds timeout) {
  auto parsed = ParseWsURL(url);
  if (!parsed) return base::Fail(std::move(parsed.error()));
  auto ioc = std::make_unique<net::io_context>(1);
  beast::error_code ec;
  tcp::resolver resolver(*ioc);
  auto endpoints = resolver.resolve(parsed->host, parsed->port, ec);
  if (ec) return base::Fail(base::Error(ec.message()));

  beast::tcp_stream stream(*ioc);
  // One deadline for connecting and the handshake together; it is removed once both have
  // succeeded.
  stream.expires_after(timeout);
  // The handler may write to the local ec because run below returns only after it has been called.
  stream.async_connect(endpoints, [&ec](beast::error_code e, const tcp::endpoint&) { ec = e; });
  ioc->run();
  if (ec) return base::Fail(base::Error(ec.message()));

  auto conn = std::make_shared<Conn>(std::move(stream), TransportLimits{});
  auto& ws = conn->ws();
  ws.read_message_max(kMaxMessageBytes);
  const std::string originValue(origin);
  const std::string host = parsed->host + ":" + parsed->port;
  // Beast calls this while it builds the handshake request; an empty origin adds no header.
  ws.set_option(websocket::stream_base::decorator([originValue](websocket::request_type& req) {
    req.set(http::field::user_agent, "lumect");
    if (!originValue.empty()) req.set(http::field::origin, originValue);
  }));
  websocket::response_type res;
  // A context that has run out of work stays stopped until it is restarted; without this the next
  // run would return at once.
  ioc->restart();
  ws.async_handshake(res, host, parsed->target, [&ec](beast::error_code e) { ec = e; });
  ioc->run();
  if (ec) {
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
    // A refusal says why in its status line; the body is the server's and is left out.
    if (ec == websocket::error::upgrade_declined && res.result_int() != 0) {
      return base::Fail(
          base::Errorf("handshake refused: {} {}", res.result_int(), std::string(res.reason())));
    }
    return base::Fail(base::Error(ec.message()));
  }
  // Without this the connect deadline would still end the connection later.
  beast::get_lowest_layer(ws).expires_never();
  websocket::stream_base::timeout opt{};
  opt.handshake_timeout = timeout;
  opt.idle_timeout = websocket::stream_base::none();
  opt.keep_alive_pings = false;
  ws.set_option(opt);
  ioc->restart();
  return std::shared_ptr<WsConn>(std::make_shared<ClientConn>(std::move(ioc), std::move(conn)));
}

// Binds before it returns, so Addr is known at once and a port in use is reported here.
// Connections are accepted only after Start.
base::Result<std::unique_ptr<WsListener>> WsListener::Listen(int port, std::string token,
                                                             TransportLimits limits,
                                                             OnConnection onConnection) {
  auto l = std::make_unique<Listener>(std::move(token), limits, std::move(onConnection));
  LUMECT_TRY(l->Bind(port));
  return std::unique_ptr<WsListener>(std::move(l));
}

}  // namespace lumect::remote::internal
