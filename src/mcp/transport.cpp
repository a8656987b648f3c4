#include "mcp/transport.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/clock.h"
#include "base/http.h"
#include "base/json.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/sse.h"
#include "base/strings.h"
#include "config/secrets.h"
#include "crash/crash.h"
#include "jsonrpc/framing.h"

extern char** environ;

namespace lumect::mcp {
namespace {

// A log line of a server's standard error is cut here; the rest of the line is dropped.
constexpr size_t kMaxStderrLine = 4096;

base::Result<std::pair<base::PipeEnd, base::PipeEnd>> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail(base::Error::FromErrno(errno, "pipe"));
  return std::pair{base::PipeEnd(fds[0]), base::PipeEnd(fds[1])};
}

// A socket pair instead of a pipe where the writing side must be ended from a cancellation
// callback: shutdown never blocks and leaves the descriptor to its owner.
base::Result<std::pair<base::PipeEnd, base::PipeEnd>> MakeSocketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return base::Fail(base::Error::FromErrno(errno, "socketpair"));
  }
  return std::pair{base::PipeEnd(fds[0]), base::PipeEnd(fds[1])};
}

// The parts of a URL that the checks need, read by curl's own parser.
struct URLParts {
  std::string scheme, host, port;
  bool hasUser = false;
};

std::optional<std::string> URLPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK || !out) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

std::optional<URLParts> ParseURL(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<URLParts> out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    URLParts p;
    p.scheme = base::AsciiLower(URLPart(u, CURLUPART_SCHEME).value_or(""));
    p.host = URLPart(u, CURLUPART_HOST).value_or("");
    p.port = URLPart(u, CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
    p.hasUser =
        URLPart(u, CURLUPART_USER).has_value() || URLPart(u, CURLUPART_PASSWORD).has_value();
    out = std::move(p);
  }
  curl_url_cleanup(u);
  return out;
}

// ref resolved against base; nullopt when either does not parse.
std::optional<std::string> ResolveURL(const std::string& base, const std::string& ref) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<std::string> out;
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, ref.c_str(), 0) == CURLUE_OK) {
    out = URLPart(u, CURLUPART_URL);
  }
  curl_url_cleanup(u);
  return out;
}

// ---- standard input and output -----------------------------------------------------------

class StdioTransport final : public Transport {
 public:
  explicit StdioTransport(StdioParams params) : params_(std::move(params)) {}
  ~StdioTransport() override { Close(); }

  base::Result<TransportEnds> Open(const base::Context& life) override {
    base::Command cmd;
    cmd.argv.push_back(params_.command);
    cmd.argv.insert(cmd.argv.end(), params_.args.begin(), params_.args.end());
    // lumect's own keys stay with lumect, unless the server's configuration names them.
    if (environ != nullptr) {
      for (char** e = environ; *e != nullptr; ++e) {
        std::string_view entry(*e);
        std::string name(entry.substr(0, entry.find('=')));
        if (config::IsSecretVariable(name)) cmd.Unsetenv(name);
      }
    }
    for (const auto& [k, v] : params_.env) cmd.Setenv(k, v);
    cmd.stdIn = base::Stdio::Pipe();
    cmd.stdOut = base::Stdio::Pipe();
    cmd.stdErr = base::Stdio::Pipe();
    cmd.newProcessGroup = true;
    auto proc = base::Process::Start(life, std::move(cmd));
    if (!proc) return base::Fail(proc.error());
    TransportEnds ends{std::move(proc->Stdout()), std::move(proc->Stdin())};
    base::PipeEnd err = std::move(proc->Stderr());
    proc_.emplace(std::move(*proc));
    stderr_ = std::thread([name = params_.name, err = std::move(err)]() mutable {
      crash::Guard([&] { LogLines(name, err); });
    });
    return ends;
  }

  void Close() override {
    if (std::exchange(closed_, true)) return;
    if (proc_) {
      (void)proc_->Kill();
      (void)proc_->Wait();
    }
    if (stderr_.joinable()) stderr_.join();
  }

 private:
  static void LogLines(const std::string& name, base::PipeEnd& err) {
    std::string line;
    bool cut = false;
    char buf[4096];
    auto flush = [&] {
      if (!line.empty()) base::LogInfo("MCP server stderr", {{"name", name}, {"line", line}});
      line.clear();
      cut = false;
    };
    for (;;) {
      auto n = err.Read(buf);
      if (!n || *n == 0) break;
      for (size_t i = 0; i < *n; ++i) {
        if (buf[i] == '\n') {
          flush();
        } else if (line.size() < kMaxStderrLine) {
          line.push_back(buf[i]);
        } else {
          cut = true;
        }
      }
    }
    (void)cut;
    flush();
  }

  StdioParams params_;
  std::optional<base::Process> proc_;
  std::thread stderr_;
  bool closed_ = false;
};

// ---- the two HTTP transports -------------------------------------------------------------

// What both HTTP transports share: the two pipes to the connection, a pump task that takes our
// messages from the connection and sends them, and the tasks that carry single requests.
class HttpTransportBase : public Transport {
 public:
  explicit HttpTransportBase(std::string url)
      : url_(std::move(url)),
        client_(base::HttpOptions{.streamIdleTimeout = std::chrono::milliseconds(0)}) {}

  base::Result<TransportEnds> Open(const base::Context& life) override {
    auto in = MakeSocketPair();
    if (!in) return base::Fail(in.error());
    auto out = MakePipe();
    if (!out) return base::Fail(out.error());
    auto wake = MakePipe();
    if (!wake) return base::Fail(wake.error());
    fromConn_ = std::move(out->first);
    wakeRead_ = std::move(wake->first);
    wakeWrite_ = std::move(wake->second);
    std::tie(ctx_, cancel_) = base::WithCancel(life);
    // Once the life ends, the connection reads the end of input at once.
    lifeEnd_ = ctx_.OnCancel([fd = in->second.Fd()] { ::shutdown(fd, SHUT_WR); });
    {
      std::lock_guard lk(deliverMu_);
      toConn_ = std::move(in->second);
    }
    if (auto st = Start(); !st) return base::Fail(st.error());
    pump_ = std::thread([this] { crash::Guard([this] { Pump(); }); });
    return TransportEnds{std::move(in->first), std::move(out->second)};
  }

  void SetProtocolVersion(std::string version) override {
    std::lock_guard lk(stateMu_);
    protocolVersion_ = std::move(version);
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    BeforeClose();
    if (cancel_) cancel_();
    if (wakeWrite_.Valid()) {
      char b = 1;
      (void)!::write(wakeWrite_.Fd(), &b, 1);
    }
    if (pump_.joinable()) pump_.join();
    JoinTasks(true);
    StopReading();
    lifeEnd_.Reset();
    std::lock_guard lk(deliverMu_);
    toConn_.Close();
  }

 protected:
  // Runs at the end of Open, before the pump starts.
  virtual base::Status Start() { return base::Ok(); }
  // One of our messages, on the pump task.
  virtual void Send(const base::Json& message, const std::string& text) = 0;
  virtual void BeforeClose() {}
  // Joins what Start began.
  virtual void StopReading() {}

  // Hands the server's message (or batch) to the connection, one compact line each.
  void Deliver(std::string_view text) {
    auto parsed = base::Parse(text);
    if (!parsed) {
      base::LogWarn("MCP server sent an unreadable message", {{"url", url_}});
      return;
    }
    if (parsed->is_array()) {
      for (const auto& m : *parsed) DeliverOne(m);
    } else {
      DeliverOne(*parsed);
    }
  }

  // An error answer to our request id, so that a failed exchange fails its call at once.
  void DeliverError(const base::Json& request, const base::Error& err) {
    auto id = request.find("id");
    if (id == request.end() || !request.contains("method")) return;
    base::Json m = {
        {"jsonrpc", "2.0"}, {"id", *id}, {"error", {{"code", -32603}, {"message", err.Text()}}}};
    DeliverOne(m);
  }

  // The end of the server's stream: the connection reads the end of input.
  void EndIncoming() {
    std::lock_guard lk(deliverMu_);
    toConn_.Close();
  }

  // Runs fn on a task of its own, joined at Close.
  void Go(std::function<void()> fn) {
    JoinTasks(false);
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lk(tasksMu_);
    tasks_.push_back({std::thread([fn = std::move(fn), done] {
                        crash::Guard(fn);
                        *done = true;
                      }),
                      done});
  }

  base::Headers CommonHeaders() {
    base::Headers h;
    std::lock_guard lk(stateMu_);
    if (!sessionID_.empty()) h.Set("Mcp-Session-Id", sessionID_);
    if (!protocolVersion_.empty()) h.Set("MCP-Protocol-Version", protocolVersion_);
    return h;
  }

  // Reads an event stream to its end, delivering the messages.
  void ReadEvents(base::BodyReader& body, const std::function<bool(const base::SseEvent&)>& other) {
    base::SseReader reader(body, base::SseOptions{.maxLineBytes = kMaxMessageBytes,
                                                  .maxEventBytes = kMaxMessageBytes});
    base::SseEvent ev;
    for (;;) {
      auto more = reader.Next(ev);
      if (!more || !*more) return;
      if (ev.type.empty() || ev.type == "message") {
        if (!ev.data.empty()) Deliver(ev.data);
      } else if (other && !other(ev)) {
        return;
      }
    }
  }

  const std::string url_;
  base::HttpClient client_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::mutex stateMu_;
  std::string sessionID_;
  std::string protocolVersion_;

 private:
  void DeliverOne(const base::Json& m) {
    std::string line = base::Marshal(m);
    line.push_back('\n');
    std::lock_guard lk(deliverMu_);
    if (toConn_.Valid()) (void)toConn_.Write(line);
  }

  void Pump() {
    jsonrpc::FrameReader reader(fromConn_.Fd(), jsonrpc::Framing::Line, wakeRead_.Fd(),
                                kMaxMessageBytes);
    for (;;) {
      auto body = reader.Read();
      if (!body) return;
      auto m = base::Parse(*body);
      if (!m || !m->is_object()) continue;
      Send(*m, *body);
    }
  }

  void JoinTasks(bool all) {
    std::list<Task> finished;
    {
      std::lock_guard lk(tasksMu_);
      for (auto it = tasks_.begin(); it != tasks_.end();) {
        if (all || *it->done) {
          finished.splice(finished.end(), tasks_, it++);
        } else {
          ++it;
        }
      }
    }
    for (auto& t : finished) t.thread.join();
  }

  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  std::mutex deliverMu_;  // one whole line per write; guards toConn_
  base::PipeEnd toConn_;
  base::PipeEnd fromConn_;
  base::PipeEnd wakeRead_, wakeWrite_;
  std::thread pump_;
  std::mutex tasksMu_;
  std::list<Task> tasks_;
  std::atomic<bool> closed_{false};
  base::CancelRegistration lifeEnd_;
};

std::string MethodOf(const base::Json& m) {
  auto it = m.find("method");
  return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The server-sent-events transport: one long GET stream carries every message of the server;
// ours are POSTed to the endpoint its first event names.
class SseTransport final : public HttpTransportBase {
 public:
  using HttpTransportBase::HttpTransportBase;
  ~SseTransport() override { Close(); }

 protected:
  base::Status Start() override {
    base::Request req;
    req.url = url_;
    req.headers.Set("Accept", "text/event-stream");
    auto resp = client_.DoStream(ctx_, std::move(req));
    if (!resp) return base::Fail(resp.error());
    if (resp->status != 200) {
      auto body = base::ReadAll(*resp->stream, 4096);
      return base::Fail(base::ErrorFromResponse(*resp, body ? *body : ""));
    }
    stream_ = std::move(resp->stream);
    // The endpoint event comes first; messages before it have nowhere to be answered.
    std::optional<base::Error> failure;
    auto onEvent = [&](const base::SseEvent& ev) {
      if (ev.type != "endpoint") return true;
      auto resolved = ResolveURL(url_, std::string(base::TrimSpace(ev.data)));
      auto target = resolved ? ParseURL(*resolved) : std::nullopt;
      auto origin = ParseURL(url_);
      if (!target || !origin || target->scheme != origin->scheme || target->host != origin->host ||
          target->port != origin->port) {
        failure =
            base::Errorf("SSE endpoint {} is not on the server's origin", base::Quote(ev.data));
      } else {
        endpoint_ = *resolved;
      }
      return false;
    };
    base::SseReader reader(*stream_, base::SseOptions{.maxLineBytes = kMaxMessageBytes,
                                                      .maxEventBytes = kMaxMessageBytes});
    base::SseEvent ev;
    while (endpoint_.empty() && !failure) {
      auto more = reader.Next(ev);
      if (!more) return base::Fail(base::Wrap(more.error(), "reading the SSE stream"));
      if (!*more) return base::Fail(base::Error("SSE stream ended before the endpoint event"));
      if (ev.type.empty() || ev.type == "message") continue;
      onEvent(ev);
    }
    if (failure) return base::Fail(*failure);
    // The reader keeps its buffer: the task goes on with the same one.
    reader_ = std::thread([this, r = std::make_shared<base::SseReader>(std::move(reader))] {
      crash::Guard([&] {
        base::SseEvent e;
        for (;;) {
          auto more = r->Next(e);
          if (!more || !*more) break;
          if ((e.type.empty() || e.type == "message") && !e.data.empty()) Deliver(e.data);
        }
      });
      EndIncoming();
    });
    return base::Ok();
  }

  void Send(const base::Json& message, const std::string& text) override {
    base::Request req;
    req.method = "POST";
    req.url = endpoint_;
    req.headers = CommonHeaders();
    req.headers.Set("Content-Type", "application/json");
    req.body = text;
    auto resp = client_.Do(ctx_, std::move(req));
    if (!resp) {
      DeliverError(message, resp.error());
    } else if (resp->status < 200 || resp->status >= 300) {
      DeliverError(message, base::ErrorFromResponse(*resp, resp->body));
    }
  }

  void StopReading() override {
    if (reader_.joinable()) reader_.join();
  }

 private:
  std::unique_ptr<base::BodyReader> stream_;
  std::string endpoint_;
  std::thread reader_;
};

// The streamable HTTP transport: every message is a POST whose answer is JSON, an event stream
// or nothing (202); after the handshake a GET stream, when the server offers one, carries what
// the server sends on its own. A server that forgot the session (404 to a request carrying its
// id) gets a new handshake of the transport's own, and the request is sent again; the GET stream
// is reopened, with a growing pause, whenever it ends.
class StreamableHttpTransport final : public HttpTransportBase {
 public:
  using HttpTransportBase::HttpTransportBase;
  ~StreamableHttpTransport() override { Close(); }

 protected:
  void Send(const base::Json& message, const std::string& text) override {
    std::string method = MethodOf(message);
    if (method == "initialize") {
      {
        std::lock_guard lk(stateMu_);
        initialize_ = message;
      }
      // The session id comes with this answer; everything after it carries the id.
      Post(message, text, true);
      return;
    }
    if (method == "notifications/initialized") {
      std::lock_guard lk(stateMu_);
      initialized_ = text;
    }
    Go([this, message, text] { Post(message, text, false); });
    if (method == "notifications/initialized") Go([this] { Listen(); });
  }

  void BeforeClose() override {
    std::string session = currentSession();
    if (session.empty() || ctx_.IsDone()) return;
    // Tells the server the session is over; a server that does not answer soon is left alone.
    base::Request req;
    req.method = "DELETE";
    req.url = url_;
    req.headers = CommonHeaders();
    auto [ctx, cancel] = base::WithTimeout(ctx_, std::chrono::seconds(1));
    (void)client_.Do(ctx, std::move(req));
    cancel();
  }

 private:
  static constexpr auto kListenFirstPause = std::chrono::milliseconds(250);
  static constexpr auto kListenLongestPause = std::chrono::seconds(30);
  // A stream that stayed open this long was a working one: the pause starts small again.
  static constexpr auto kListenHealthy = std::chrono::seconds(10);

  std::string currentSession() {
    std::lock_guard lk(stateMu_);
    return sessionID_;
  }

  base::Result<base::Response> postText(const std::string& text, bool withSession = true) {
    base::Request req;
    req.method = "POST";
    req.url = url_;
    req.headers = CommonHeaders();
    if (!withSession) req.headers.Remove("Mcp-Session-Id");
    req.headers.Set("Content-Type", "application/json");
    req.headers.Set("Accept", "application/json, text/event-stream");
    req.body = text;
    return client_.DoStream(ctx_, std::move(req));
  }

  void Post(const base::Json& message, const std::string& text, bool initialize) {
    std::string used = currentSession();
    auto resp = postText(text);
    if (resp && resp->status == 404 && !initialize && !used.empty()) {
      // The server no longer knows the session: a new one, then the same request once more.
      (void)base::ReadAll(*resp->stream, 4096);
      if (auto st = renewSession(used); !st) {
        DeliverError(message, st.error());
        return;
      }
      resp = postText(text);
    }
    if (!resp) {
      DeliverError(message, resp.error());
      return;
    }
    if (resp->status < 200 || resp->status >= 300) {
      auto body = base::ReadAll(*resp->stream, 4096);
      DeliverError(message, base::ErrorFromResponse(*resp, body ? *body : ""));
      return;
    }
    if (initialize) {
      if (auto id = resp->headers.Get("Mcp-Session-Id")) {
        std::lock_guard lk(stateMu_);
        sessionID_ = *id;
      }
    }
    if (resp->status == 202 || resp->status == 204) return;
    std::string type = base::AsciiLower(resp->headers.Get("Content-Type").value_or(""));
    if (type.starts_with("text/event-stream")) {
      ReadEvents(*resp->stream, nullptr);
      return;
    }
    auto body = base::ReadAll(*resp->stream, kMaxMessageBytes);
    if (!body) {
      DeliverError(message, body.error());
    } else if (!base::TrimSpace(*body).empty()) {
      Deliver(*body);
    }
  }

  // A new session in place of the expired one, unless another task already made one: the
  // client's handshake again under an id of the transport's own, whose answer nobody waits for,
  // then the initialized notification.
  base::Status renewSession(const std::string& expired) {
    std::lock_guard renewing(renewMu_);
    std::optional<base::Json> init;
    std::string initialized;
    {
      // The old id stays until the new one comes: every other task keeps sending a session.
      std::lock_guard lk(stateMu_);
      if (sessionID_ != expired) return base::Ok();
      init = initialize_;
      initialized = initialized_;
    }
    if (!init) return base::Fail(base::Error("MCP session expired before its handshake"));
    (*init)["id"] = "lumect-renew-" + std::to_string(++renewals_);
    auto resp = postText(base::Marshal(*init), false);
    if (!resp) return base::Fail(base::Wrap(resp.error(), "renewing the expired MCP session"));
    auto body = base::ReadAll(*resp->stream, kMaxMessageBytes);
    if (resp->status < 200 || resp->status >= 300) {
      return base::Fail(base::Wrap(base::ErrorFromResponse(*resp, body ? *body : ""),
                                   "renewing the expired MCP session"));
    }
    if (body && body->find("\"error\"") != std::string::npos &&
        body->find("\"result\"") == std::string::npos) {
      return base::Failf("renewing the expired MCP session: the server refused the handshake");
    }
    {
      std::lock_guard lk(stateMu_);
      sessionID_ = resp->headers.Get("Mcp-Session-Id").value_or("");
    }
    if (!initialized.empty()) {
      if (auto note = postText(initialized)) (void)base::ReadAll(*note->stream, 4096);
    }
    base::LogInfo("MCP session renewed", {{"url", url_}});
    return base::Ok();
  }

  // The server's own stream, reopened whenever it ends; a server without one answers 405, and
  // one that refuses it (another 4xx) is not asked again.
  void Listen() {
    auto pause = std::chrono::nanoseconds(kListenFirstPause);
    // A 404 renews the session once until a stream opens again: a server that answers every
    // stream with 404 is then asked again only after a pause, with no handshake each time.
    bool renewed = false;
    while (!ctx_.IsDone()) {
      std::string used = currentSession();
      base::Request req;
      req.url = url_;
      req.headers = CommonHeaders();
      req.headers.Set("Accept", "text/event-stream");
      auto resp = client_.DoStream(ctx_, std::move(req));
      if (resp && resp->status == 200) {
        renewed = false;
        const auto began = std::chrono::steady_clock::now();
        ReadEvents(*resp->stream, nullptr);
        if (std::chrono::steady_clock::now() - began >= kListenHealthy) pause = kListenFirstPause;
      } else if (resp && resp->status == 404 && !used.empty()) {
        (void)base::ReadAll(*resp->stream, 4096);
        if (currentSession() != used) continue;  // renewed meanwhile
        if (!renewed && renewSession(used)) {
          renewed = true;
          continue;
        }
      } else if (resp && resp->status >= 400 && resp->status < 500 && resp->status != 408 &&
                 resp->status != 429) {
        return;
      }
      if (ctx_.IsDone()) return;
      if (!base::RealClock().Sleep(ctx_, pause)) return;
      pause = std::min<std::chrono::nanoseconds>(pause * 2, kListenLongestPause);
    }
  }

  std::mutex renewMu_;  // one renewal at a time
  // Under stateMu_: what the client sent to open the session, for a renewal.
  std::optional<base::Json> initialize_;
  std::string initialized_;
  std::atomic<int> renewals_{0};
};

}  // namespace

bool ValidHttpURL(const std::string& url) {
  auto p = ParseURL(url);
  return p && (p->scheme == "http" || p->scheme == "https") && !p->host.empty() && !p->hasUser;
}

std::unique_ptr<Transport> NewStdioTransport(StdioParams params) {
  return std::make_unique<StdioTransport>(std::move(params));
}

std::unique_ptr<Transport> NewSseTransport(std::string url) {
  return std::make_unique<SseTransport>(std::move(url));
}

std::unique_ptr<Transport> NewStreamableHttpTransport(std::string url) {
  return std::make_unique<StreamableHttpTransport>(std::move(url));
}

}  // namespace lumect::mcp
