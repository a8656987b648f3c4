#include "webview/bridge.h"

#include <pthread.h>
#include <csignal>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/interrupt.h"
#include "base/log.h"
#include "base/process_threads.h"
#include "base/random.h"
#include "webview/assets.h"
#include "webview/calls.h"
#include "webview/event_queue.h"
#include "webview/menu.h"
#include "webview/protocol.h"

namespace lumect::webview {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Equal texts in a time that does not depend on where they differ.
bool SameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The value of one query parameter of a request target, undecoded ("" when absent).
std::string QueryValue(std::string_view target, std::string_view key) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return "";
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    size_t eq = pair.find('=');
    if (pair.substr(0, eq) == key && eq != std::string_view::npos) {
      return std::string(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return "";
}

std::string_view PathOf(std::string_view target) {
  return target.substr(0, target.find('?'));
}

}  // namespace

class BridgeRuntime;
class PageSession;
class HttpSession;

struct Bridge::State : std::enable_shared_from_this<Bridge::State> {
  AppOptions options;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  int port = 0;
  std::string token;
  std::string origin;
  std::thread ioThread;
  std::shared_ptr<BridgeRuntime> runtime;
  std::unique_ptr<EventQueue> queue;
  std::weak_ptr<PageSession> client;                    // io thread only
  std::vector<std::weak_ptr<HttpSession>> connections;  // io thread only

  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;  // the shutdown hook was started
  bool stopped = false;   // it returned and the io thread ends
  bool domReadyCalled = false;
  // Counts the pages connected so far: an answer to a call of an earlier page (a reloaded one)
  // must not reach the next, whose calls count from 1 again.
  uint64_t pageGeneration = 0;
  std::string dialogAnswer;
  std::vector<std::string> openedURLs;
  std::vector<std::string> clipboard;
  std::vector<std::string> windowCalls;
  base::Json recordedCalls = base::Json::object();  // kind to the list of its recorded values

  void Accept();
  void Serve(tcp::socket socket);
  void Deliver(std::vector<PageMessage>& batch);
  void BeginShutdown();
  base::Result<base::Json> RuntimeCall(const Request& req);
};

class BridgeRuntime final : public Runtime {
 public:
  explicit BridgeRuntime(std::weak_ptr<Bridge::State> state) : state_(std::move(state)) {}

  void EventsEmit(std::string name, base::Json value) override {
    if (auto s = state_.lock()) s->queue->Push(EncodeEvent(name, value));
  }
  base::Status BrowserOpenURL(std::string url) override {
    if (auto st = CheckOpenableURL(url); !st) return st;
    if (auto s = state_.lock()) {
      std::lock_guard lock(s->mu);
      s->openedURLs.push_back(std::move(url));
    }
    return base::Ok();
  }
  bool ClipboardSetText(std::string text) override {
    auto s = state_.lock();
    if (!s) return false;
    std::lock_guard lock(s->mu);
    s->clipboard.push_back(std::move(text));
    return true;
  }
  base::Result<std::string> OpenDirectoryDialog(DialogOptions) override { return Answer(); }
  base::Result<std::string> SaveFileDialog(DialogOptions) override { return Answer(); }
  void WindowShow() override { Record("show"); }
  void WindowUnminimise() override { Record("unminimise"); }
  void Quit() override {
    if (auto s = state_.lock()) s->BeginShutdown();
  }
  void RecordCall(const std::string& kind, base::Json value) {
    if (auto s = state_.lock()) {
      std::lock_guard lock(s->mu);
      s->recordedCalls[kind].push_back(std::move(value));
    }
  }

 private:
  base::Result<std::string> Answer() {
    auto s = state_.lock();
    if (!s) return base::Failf("the bridge is closed");
    std::lock_guard lock(s->mu);
    return s->dialogAnswer;
  }
  void Record(std::string call) {
    if (auto s = state_.lock()) {
      std::lock_guard lock(s->mu);
      s->windowCalls.push_back(std::move(call));
    }
  }
  std::weak_ptr<Bridge::State> state_;
};

// The one page connected over the WebSocket. Lives on the io thread.
class PageSession : public std::enable_shared_from_this<PageSession> {
 public:
  PageSession(std::shared_ptr<Bridge::State> state, tcp::socket socket, uint64_t generation)
      : state_(std::move(state)),
        generation_(generation),
        ws_(std::move(socket)),
        pace_(ws_.get_executor()) {}

  void Run(http::request<http::string_body> upgrade) {
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(16 * 1024 * 1024);
    ws_.async_accept(upgrade, [self = shared_from_this()](beast::error_code ec) {
      if (ec) {
        self->outbox_.clear();
        self->Flushed();
        return;
      }
      self->open_ = true;
      self->Read();
      self->state_->queue->Push(EncodeEvent("bridge:connected", nullptr));
      if (!self->outbox_.empty() && !self->pacing_) self->Next();
    });
  }

  void Close() {
    beast::error_code ignored;
    pace_.cancel();
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  // Sends a batch as one text frame holding the JSON array of its messages: the page pays for
  // each frame it receives, so a burst of events costs it one. A batch that must wait (behind a
  // frame being written, or for the pace) joins the frame waiting.
  void Send(const std::vector<PageMessage>& batch) {
    if (batch.empty()) return;
    bool inFlight = writing_ && outbox_.size() == 1;
    bool join = !outbox_.empty() && !inFlight && outbox_.back().size() < kJoinLimit;
    std::string& frame = join ? outbox_.back() : outbox_.emplace_back();
    if (join) {
      frame.back() = ',';  // the waiting frame's closing bracket
    } else {
      frame.push_back('[');
    }
    for (size_t i = 0; i < batch.size(); ++i) {
      if (i > 0) frame.push_back(',');
      frame += batch[i];
    }
    frame.push_back(']');
    if (open_ && !writing_ && !pacing_) Next();
  }

  // Closes once what waits to be written is out (the answer to the page's Quit among it), then
  // calls done.
  void CloseAfterFlush(std::function<void()> done) {
    onFlushed_ = std::move(done);
    if (outbox_.empty()) Flushed();
  }

 private:
  void Read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return;  // closed: the session ends with its last handler
      std::string text = beast::buffers_to_string(self->buffer_.data());
      self->buffer_.consume(self->buffer_.size());
      self->Handle(text);
      self->Read();
    });
  }

  void Handle(const std::string& text) {
    auto req = ParseRequest(text);
    if (!req) {
      base::LogWarn("bridge: page message", {{"error", req.error().Text()}});
      return;
    }
    auto state = state_;
    // A page that was replaced: what it still sends is not answered to its successor.
    {
      std::lock_guard lock(state->mu);
      if (state->pageGeneration != generation_) return;
    }
    if (!req->runtime.empty()) {
      if (req->runtime == "DomReady") {
        bool first = false;
        {
          std::lock_guard lock(state->mu);
          first = !state->domReadyCalled;
          state->domReadyCalled = true;
        }
        if (first && state->options.domReady) {
          auto hook = state->options.domReady;
          std::shared_ptr<Runtime> runtime = state->runtime;
          base::StartOwnedThread([hook, runtime] { hook(runtime); });
        }
        state->queue->Push(EncodeReply(req->id, base::Json(nullptr)));
        return;
      }
      state->queue->Push(EncodeReply(req->id, state->RuntimeCall(*req)));
      return;
    }
    std::weak_ptr<Bridge::State> weak = state;
    StartCall(state->options.binding, std::move(*req),
              [weak, generation = generation_](std::int64_t id, base::Result<base::Json> result) {
                auto s = weak.lock();
                if (!s) return;
                std::lock_guard lock(s->mu);
                if (s->pageGeneration == generation) s->queue->Push(EncodeReply(id, result));
              });
  }

  // Writes the first waiting frame; one that follows the last write closer than the pace waits
  // for the rest of it, so that a burst of events reaches the page as a few frames, not many.
  void Next() {
    auto since = std::chrono::steady_clock::now() - lastWrite_;
    if (since >= kPace) {
      Write();
      return;
    }
    pacing_ = true;
    pace_.expires_after(kPace - since);
    pace_.async_wait([self = shared_from_this()](beast::error_code) {
      self->pacing_ = false;
      if (!self->outbox_.empty()) self->Write();
    });
  }

  void Write() {
    writing_ = true;
    ws_.text(true);
    ws_.async_write(asio::buffer(outbox_.front()),
                    [self = shared_from_this()](beast::error_code ec, size_t) {
                      self->writing_ = false;
                      if (ec) {
                        self->outbox_.clear();
                        self->Flushed();
                        return;
                      }
                      self->lastWrite_ = std::chrono::steady_clock::now();
                      self->outbox_.pop_front();
                      if (!self->outbox_.empty()) {
                        self->Next();
                      } else if (self->onFlushed_) {
                        self->Flushed();
                      }
                    });
  }

  void Flushed() {
    if (!onFlushed_) return;
    auto done = std::move(onFlushed_);
    onFlushed_ = nullptr;
    Close();
    done();
  }

  std::shared_ptr<Bridge::State> state_;
  const uint64_t generation_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  // Once the handshake's answer is written: a frame written alongside it would be a second
  // write on the socket at once. Until then frames wait.
  bool open_ = false;
  // Frames to write, the first one being written while writing_.
  std::deque<std::string> outbox_;
  bool writing_ = false;
  bool pacing_ = false;
  asio::steady_timer pace_;
  std::chrono::steady_clock::time_point lastWrite_;
  // Some eight frames in a display frame at most; a lone message after a pause goes at once.
  static constexpr auto kPace = std::chrono::milliseconds(2);
  // A waiting frame this long takes no more batches, so one frame does not hold the page up.
  static constexpr size_t kJoinLimit = 1 << 20;
  std::function<void()> onFlushed_;
};

// One HTTP connection: serves assets, or hands a checked upgrade to a PageSession.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(std::shared_ptr<Bridge::State> state, tcp::socket socket)
      : state_(std::move(state)), stream_(std::move(socket)) {}

  void Close() {
    beast::error_code ignored;
    stream_.socket().close(ignored);
  }

  void Read() {
    request_ = {};
    stream_.expires_after(std::chrono::seconds(30));
    http::async_read(stream_, buffer_, request_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (ec) return;
                       self->Handle();
                     });
  }

 private:
  void Handle() {
    if (websocket::is_upgrade(request_)) {
      Upgrade();
      return;
    }
    if (request_.method() != http::verb::get && request_.method() != http::verb::head) {
      Reply(http::status::method_not_allowed, "text/plain; charset=utf-8", "method not allowed\n");
      return;
    }
    std::string target(request_.target());
    std::optional<std::string> name = AssetName(target);
    std::optional<std::string_view> bytes;
    if (name && state_->options.assets) bytes = state_->options.assets(*name);
    if (!bytes) {
      Reply(http::status::not_found, "text/plain; charset=utf-8", "not found\n");
      return;
    }
    Reply(http::status::ok, std::string(MimeType(*name)), std::string(*bytes));
  }

  void Upgrade() {
    std::string_view target = request_.target();
    auto origin = request_.find(http::field::origin);
    if (PathOf(target) != "/ws" || !SameSecret(QueryValue(target, "token"), state_->token)) {
      Reply(http::status::forbidden, "text/plain; charset=utf-8", "wrong token\n", true);
      return;
    }
    if (origin == request_.end() || origin->value() != state_->origin) {
      Reply(http::status::forbidden, "text/plain; charset=utf-8", "origin not allowed\n", true);
      return;
    }
    if (!state_->client.expired()) {
      Reply(http::status::conflict, "text/plain; charset=utf-8",
            "another page is already connected\n", true);
      return;
    }
    uint64_t generation = 0;
    {
      std::lock_guard lock(state_->mu);
      generation = ++state_->pageGeneration;
    }
    // Answers the earlier page's calls got before this point go to it (or nowhere), not here.
    state_->queue->Drain([this](std::vector<PageMessage>& batch) { state_->Deliver(batch); });
    auto page = std::make_shared<PageSession>(state_, stream_.release_socket(), generation);
    state_->client = page;
    page->Run(std::move(request_));
  }

  void Reply(http::status status, std::string type, std::string body, bool close = false) {
    auto res = std::make_shared<http::response<http::string_body>>(status, request_.version());
    res->set(http::field::content_type, type);
    res->set(http::field::cache_control, "no-store");
    res->set("X-Content-Type-Options", "nosniff");
    bool head = request_.method() == http::verb::head;
    res->body() = std::move(body);
    res->prepare_payload();
    if (head) res->body().clear();
    res->keep_alive(!close && request_.keep_alive());
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res](beast::error_code ec, size_t) {
                        if (ec) return;
                        if (!res->keep_alive()) {
                          beast::error_code ignored;
                          self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                          return;
                        }
                        self->Read();
                      });
  }

  std::shared_ptr<Bridge::State> state_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
};

void Bridge::State::Accept() {
  acceptor.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
    if (ec) return;  // the acceptor was closed
    // Small messages both ways: waiting to fill a segment would add a delay to every answer.
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto session = std::make_shared<HttpSession>(self, std::move(socket));
    std::erase_if(self->connections, [](const auto& c) { return c.expired(); });
    self->connections.push_back(session);
    session->Read();
    self->Accept();
  });
}

void Bridge::State::Deliver(std::vector<PageMessage>& batch) {
  auto page = client.lock();
  if (!page) return;  // no page: what was pushed is lost, as for a page not yet loaded
  page->Send(batch);
}

base::Result<base::Json> Bridge::State::RuntimeCall(const Request& req) {
  auto text = [&](size_t i) -> std::string {
    return i < req.args.size() && req.args[i].is_string() ? req.args[i].get<std::string>() : "";
  };
  if (req.runtime == "BrowserOpenURL") {
    if (auto st = runtime->BrowserOpenURL(text(0)); !st) return base::Fail(st.error());
    return base::Json(nullptr);
  }
  if (req.runtime == "ClipboardSetText") return base::Json(runtime->ClipboardSetText(text(0)));
  if (req.runtime == "WindowShow") {
    runtime->WindowShow();
    return base::Json(nullptr);
  }
  if (req.runtime == "WindowUnminimise") {
    runtime->WindowUnminimise();
    return base::Json(nullptr);
  }
  if (req.runtime == "Quit") {
    runtime->Quit();
    return base::Json(nullptr);
  }
  if (req.runtime == "FirstPaint") return base::Json(nullptr);
  // The test hooks of the doubles.
  // A click on one of the window menu's program items.
  if (req.runtime == "TestMenuAction") {
    if (req.args.empty() || !req.args[0].is_number_integer()) {
      return base::Failf("TestMenuAction takes the item's number");
    }
    return base::Json(RunMenuAction(req.args[0].get<int>()));
  }
  if (req.runtime == "TestRecorded") {
    std::lock_guard lock(mu);
    base::Json j = base::Json::object();
    j["openedURLs"] = openedURLs;
    j["clipboard"] = clipboard;
    j["window"] = windowCalls;
    j["calls"] = recordedCalls;
    return j;
  }
  if (req.runtime == "TestSetDialogAnswer") {
    std::lock_guard lock(mu);
    dialogAnswer = text(0);
    return base::Json(nullptr);
  }
  if (req.runtime == "TestDrop") {
    const base::Json& a = req.args;
    if (a.size() != 3 || !a[0].is_number_integer() || !a[1].is_number_integer() ||
        !a[2].is_array()) {
      return base::Failf("TestDrop takes x, y and a list of paths");
    }
    std::vector<std::string> paths;
    for (const auto& p : a[2]) {
      if (p.is_string()) paths.push_back(p.get<std::string>());
    }
    queue->Push(EncodeDrop(a[0].get<int>(), a[1].get<int>(), paths));
    return base::Json(nullptr);
  }
  return base::Failf("unknown runtime call {}", req.runtime);
}

void Bridge::State::BeginShutdown() {
  {
    std::lock_guard lock(mu);
    if (stopping) return;
    stopping = true;
  }
  auto self = shared_from_this();
  base::StartOwnedThread([self] {
    if (self->options.shutdown) self->options.shutdown(self->runtime);
    asio::post(self->io, [self] {
      beast::error_code ignored;
      self->acceptor.close(ignored);
      for (auto& c : self->connections) {
        if (auto conn = c.lock()) conn->Close();
      }
      // What was pushed before the end still reaches the page.
      self->queue->Drain([&self](std::vector<PageMessage>& batch) { self->Deliver(batch); });
      self->queue->Close();
      auto page = self->client.lock();
      if (!page) {
        self->io.stop();
        return;
      }
      std::weak_ptr<State> weak = self;
      page->CloseAfterFlush([weak] {
        if (auto s = weak.lock()) s->io.stop();
      });
      // A page that stopped reading does not hold the end up for long.
      auto timer = std::make_shared<asio::steady_timer>(self->io, std::chrono::seconds(2));
      timer->async_wait([weak, timer](beast::error_code) {
        if (auto s = weak.lock()) s->io.stop();
      });
    });
    std::lock_guard lock(self->mu);
    self->stopped = true;
    self->cv.notify_all();
  });
}

bool RecordBridgeCall(Runtime& rt, const std::string& kind, base::Json value) {
  auto* bridge = dynamic_cast<BridgeRuntime*>(&rt);
  if (!bridge) return false;
  bridge->RecordCall(kind, std::move(value));
  return true;
}

Bridge::Bridge(std::shared_ptr<State> state) : state_(std::move(state)) {}

Bridge::~Bridge() {
  Stop();
  Wait();
  if (state_->ioThread.joinable()) state_->ioThread.join();
  // The handlers the stop left behind hold the state: run them (they see their sockets closed)
  // so that nothing keeps it alive.
  state_->io.restart();
  state_->io.poll();
}

base::Result<std::unique_ptr<Bridge>> Bridge::Start(AppOptions options, BridgeOptions bridge) {
  auto state = std::make_shared<State>();
  state->options = std::move(options);
  state->dialogAnswer = std::move(bridge.dialogAnswer);
  beast::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  state->acceptor.open(endpoint.protocol(), ec);
  if (!ec) state->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) state->acceptor.bind(endpoint, ec);
  if (!ec) state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Failf("web bridge: listening on 127.0.0.1: {}", ec.message());
  state->port = state->acceptor.local_endpoint().port();
  state->token = base::RandomHex(16);
  state->origin = fmt::format("http://127.0.0.1:{}", state->port);
  state->runtime = std::make_shared<BridgeRuntime>(state);
  std::weak_ptr<State> weak = state;
  state->queue = std::make_unique<EventQueue>([weak] {
    auto s = weak.lock();
    if (!s) return;
    asio::post(s->io, [weak] {
      if (auto s2 = weak.lock()) {
        s2->queue->Drain([&s2](std::vector<PageMessage>& batch) { s2->Deliver(batch); });
      }
    });
  });
  if (state->options.startup) state->options.startup(state->runtime);
  state->Accept();
  state->ioThread = std::thread([s = state.get()] { s->io.run(); });
  return std::unique_ptr<Bridge>(new Bridge(state));
}

std::string Bridge::Url() const {
  return fmt::format("http://127.0.0.1:{}/?token={}", state_->port, state_->token);
}
int Bridge::Port() const {
  return state_->port;
}
std::string Bridge::Token() const {
  return state_->token;
}
std::shared_ptr<Runtime> Bridge::GetRuntime() const {
  return state_->runtime;
}

void Bridge::Wait() {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [this] { return state_->stopped; });
}

void Bridge::Stop() {
  state_->BeginShutdown();
}

base::Status RunBridge(AppOptions options, BridgeOptions bridgeOptions, std::ostream& out) {
  // SIGINT, SIGTERM and SIGHUP quit the application as the page's Quit does. A handler, not a
  // thread in sigwait: libraries start threads of their own before main (the script engine's),
  // and a signal that lands on one of those would otherwise end the process unsaved.
  auto [listening, stopListening] = base::WithCancel(base::Context::Background());
  base::InterruptContext interrupt(listening);
  auto bridge = Bridge::Start(std::move(options), std::move(bridgeOptions));
  if (!bridge) {
    stopListening();
    return base::Fail(bridge.error());
  }
  out << (*bridge)->Url() << std::endl;
  std::shared_ptr<Runtime> runtime = (*bridge)->GetRuntime();
  std::thread waiter([&interrupt, runtime] {
    interrupt.Ctx().Wait();
    if (interrupt.Signal() != 0) runtime->Quit();
  });
  (*bridge)->Wait();
  stopListening();
  waiter.join();
  return base::Ok();
}

}  // namespace lumect::webview
