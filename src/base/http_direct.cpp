// The direct engine: HTTP/1.1 over a plain socket for servers on this machine (local model
// servers, the program's own helpers, test servers). libcurl and its two dozen libraries cost a
// process 20-35 ms to load, more than a whole exchange with such a server takes; everything else
// (TLS, proxies, other hosts) stays with libcurl.
//
// No connection is reused: a loopback connect costs microseconds. The body is pulled from the
// socket only while the consumer reads, so a slow reader holds the server back instead of
// filling memory.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/context.h"
#include "base/encoding.h"
#include "base/http_internal.h"

namespace lumect::base {

namespace {

// Runs one plain HTTP/1.1 exchange per socket and gives back to its caller what it does not serve.
// DirectDoStream loops over redirects: DirectTarget picks addresses or declines, RequestHead
// builds the text, an Exchange sends it and parses the answer's head, and DirectBody then keeps
// that Exchange alive for the reader. Send must run before ReadHead and ReadHead before ReadBody,
// since each leaves the socket, framing and time-out state that the next starts from. Waiting for
// the socket happens in Wait, which checks the context and the limits. Requests share only this
// switch and the cookie jar.
std::atomic<bool> directOn{true};

constexpr std::size_t kMaxHead = 256u << 10;  // status line and header fields together
constexpr std::size_t kReadChunk = 64u << 10;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool LoopbackAddress(const std::string& a) {
  in_addr v4{};
  if (inet_pton(AF_INET, a.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, a.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

bool IpLiteral(const std::string& a) {
  unsigned char probe[sizeof(in6_addr)];
  return inet_pton(AF_INET, a.c_str(), probe) == 1 || inet_pton(AF_INET6, a.c_str(), probe) == 1;
}

// A plain-HTTP URL taken apart, with the addresses to connect to.
struct Target {
  std::string host;  // lower case, no brackets, no final dot
  int port = 80;
  std::string hostHeader;  // as the Host field sends it
  std::string userinfo;    // percent-encoded, as written
  std::string path;        // path and query, at least "/"
  std::string url;         // the URL without its fragment, as the response reports it
  std::vector<std::string> addresses;
};

std::optional<Target> ParseTarget(std::string_view url) {
  if (url.size() < 7 || !detail::EqualFold(url.substr(0, 7), "http://")) return std::nullopt;
  std::string_view rest = url.substr(7);
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos)
    rest = rest.substr(0, hash);
  // The authority is cut off before '@' is looked for, so an '@' in the path or query is not taken
  // for the end of user information.
  std::size_t authEnd = rest.find_first_of("/?");
  std::string_view auth = rest.substr(0, authEnd);
  std::string_view tail = authEnd == std::string_view::npos ? "" : rest.substr(authEnd);
  Target t;
  if (std::size_t at = auth.rfind('@'); at != std::string_view::npos) {
    t.userinfo = std::string(auth.substr(0, at));
    auth = auth.substr(at + 1);
  }
  std::string_view hostPart;
  std::string_view portPart;
  if (auth.starts_with('[')) {
    std::size_t close = auth.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    hostPart = auth.substr(1, close - 1);
    std::string_view after = auth.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      portPart = after.substr(1);
    }
  } else {
    // Without brackets the first colon starts the port. A bare "::1" therefore has an empty host
    // part and is refused below.
    std::size_t colon = auth.find(':');
    hostPart = auth.substr(0, colon);
    if (colon != std::string_view::npos) portPart = auth.substr(colon + 1);
  }
  if (hostPart.empty()) return std::nullopt;
  for (unsigned char c : hostPart) {
    // Only plain names and addresses: anything else is libcurl's to interpret.
    if (!(std::isalnum(c) || c == '.' || c == '-' || c == ':' || c == '_')) return std::nullopt;
  }
  if (!portPart.empty()) {
    // Five digits at most keep the sum within int; 99999 then fails the range check. An empty port
    // after the colon keeps the default 80.
    if (portPart.size() > 5) return std::nullopt;
    int port = 0;
    for (char c : portPart) {
      if (c < '0' || c > '9') return std::nullopt;
      port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 65535) return std::nullopt;
    t.port = port;
  }
  t.host = Lower(hostPart);
  while (t.host.size() > 1 && t.host.back() == '.') t.host.pop_back();
  // The host is kept without brackets for inet_pton and comparisons, but the Host field and the
  // URL need them back.
  bool v6 = t.host.find(':') != std::string::npos;
  t.hostHeader = v6 ? "[" + t.host + "]" : t.host;
  if (!portPart.empty()) t.hostHeader += ":" + std::string(portPart);
  t.path = tail.empty() || tail[0] != '/' ? "/" + std::string(tail) : std::string(tail);
  t.url = "http://" + (t.userinfo.empty() ? "" : t.userinfo + "@") + t.hostHeader + t.path;
  return t;
}

// Whether a proxy from the environment applies to the host, as libcurl reads the variables.
bool ProxyApplies(const std::string& host) {
  bool proxy = false;
  // An upper-case HTTP_PROXY is not consulted, as libcurl ignores it too: a CGI server fills that
  // variable from a request's Proxy header. A variable holding empty text counts as unset.
  for (const char* v : {"http_proxy", "all_proxy", "ALL_PROXY"}) {
    const char* val = std::getenv(v);
    if (val && *val) proxy = true;
  }
  if (!proxy) return false;
  const char* np = std::getenv("no_proxy");
  if (!np || !*np) np = std::getenv("NO_PROXY");
  if (!np) return true;
  std::string_view list(np);
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view entry = detail::TrimSpace(list.substr(0, comma));
    list = comma == std::string_view::npos ? "" : list.substr(comma + 1);
    if (entry == "*") return false;
    while (entry.starts_with('.')) entry.remove_prefix(1);
    if (entry.empty()) continue;
    std::string e = Lower(entry);
    // An entry matches the host itself or a parent domain, and the character before the suffix
    // must be a dot: "example.com" covers "api.example.com" but not "myexample.com".
    if (host == e ||
        (host.size() > e.size() && host.ends_with(e) && host[host.size() - e.size() - 1] == '.')) {
      return false;
    }
  }
  return true;
}

// The target of a request the direct engine serves, with its addresses; nullopt for libcurl.
std::optional<Target> DirectTarget(const Request& req) {
  if (!directOn.load(std::memory_order_relaxed)) return std::nullopt;
  auto t = ParseTarget(req.url);
  if (!t) return std::nullopt;
  // The order decides which source wins: an address in the URL makes pinned addresses irrelevant,
  // and pinned ones come before the built-in pair for "localhost". No name is looked up here;
  // other names are declined.
  if (IpLiteral(t->host)) {
    if (!LoopbackAddress(t->host)) return std::nullopt;
    t->addresses = {t->host};
  } else if (!req.pinnedAddresses.empty()) {
    for (const auto& a : req.pinnedAddresses) {
      // An address that is not loopback, or not an address at all, is libcurl's to reach or
      // to refuse.
      if (!LoopbackAddress(a)) return std::nullopt;
    }
    t->addresses = req.pinnedAddresses;
  } else if (t->host == "localhost") {
    t->addresses = {"127.0.0.1", "::1"};
  } else {
    return std::nullopt;
  }
  if (ProxyApplies(t->host)) return std::nullopt;
  return t;
}

// A location resolved against the URL it came from (RFC 3986, without dot-segment removal,
// which servers of this machine do not rely on).
std::string ResolveLocation(const Target& base, std::string_view loc) {
  loc = detail::TrimSpace(loc);
  std::size_t scheme = loc.find("://");
  if (scheme != std::string_view::npos && loc.find_first_of("/?#") > scheme)
    return std::string(loc);
  std::string origin =
      "http://" + (base.userinfo.empty() ? "" : base.userinfo + "@") + base.hostHeader;
  if (loc.starts_with("//")) return "http:" + std::string(loc);
  if (loc.starts_with('/')) return origin + std::string(loc);
  // The base's query is dropped before joining. From "/a/b?x=1", the location "c" leads to "/a/c"
  // and "?y=2" to "/a/b?y=2".
  std::string path = base.path.substr(0, base.path.find('?'));
  if (loc.starts_with('?')) return origin + path + std::string(loc);
  return origin + path.substr(0, path.rfind('/') + 1) + std::string(loc);
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A '%' without two hex digits after it is copied as it stands, so stoi gets only valid digits
    // and cannot throw. "a%40b" becomes "a@b"; "50%" stays.
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Owns one file descriptor; -1 means none. A move leaves -1 behind, so the emptied object closes
// nothing, and Close may be called repeatedly.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Socket& operator=(Socket&& o) noexcept {
    if (this != &o) {
      Close();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Socket() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// One exchange on one connection, read by the thread that waits for it.
class Exchange {
 public:
  Exchange(const HttpOptions& opts, Context ctx, std::chrono::steady_clock::time_point start,
           std::string method, std::string safeUrl, bool idleCoversHead)
      : opts_{opts.timeout, opts.connectTimeout, opts.streamIdleTimeout},
        idleCoversHead_(idleCoversHead),
        ctx_(std::move(ctx)),
        method_(std::move(method)),
        safeUrl_(std::move(safeUrl)) {
    // DirectDoStream passes the same start for each redirect, so all hops share one deadline
    // instead of getting a fresh one each. A zero or negative time-out leaves deadline_ empty.
    if (opts_.timeout.count() > 0) deadline_ = start + opts_.timeout;
  }
  ~Exchange() {
    cancelReg_.Reset();  // after this the wake-up cannot run
    if (wake_ >= 0) ::close(wake_);
    if (inflating_) inflateEnd(&zs_);
  }
  // A copy would close the same wake-up descriptor twice. zs_ must also stay at its address,
  // because zlib's state points back to it; the object is therefore held by unique_ptr and only
  // the pointer moves.
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  Status Send(const Target& t, const std::string& head, const std::string& body);
  Status ReadHead(Response& resp);
  Result<std::size_t> ReadBody(std::span<char> buf);

 private:
  Error Prefix(Error e) const { return Wrapf(std::move(e), "{} {}", method_, safeUrl_); }
  Status Connect(const Target& t);
  // Waits until the socket is ready for events; the deadlines and the context bound the wait.
  Status Wait(short events, std::optional<std::chrono::steady_clock::time_point> until = {});
  // Reads more bytes into in_; false at the end of the stream.
  Result<bool> Fill();
  Result<std::size_t> ReadEntity(std::span<char> buf);
  Result<std::optional<std::string>> RawLine();

  // The limits, copied: the body may be read after its client is gone.
  struct Limits {
    std::chrono::milliseconds timeout, connectTimeout, streamIdleTimeout;
  } opts_;
  bool idleCoversHead_ = false;
  Context ctx_;
  std::string method_;
  std::string safeUrl_;
  std::string host_;
  Socket sock_;
  // An eventfd that makes a cancellation visible to poll; -1 when none could be made.
  int wake_ = -1;
  CancelRegistration cancelReg_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  bool bodyStarted_ = false;
  bool awaitingHead_ = false;  // the request is sent and the idle limit covers the header
  std::chrono::steady_clock::time_point idleSince_;

  std::string in_;  // received bytes not yet parsed
  // Bytes of in_ before this position are consumed. Whatever was received behind the head stays
  // after it and is the start of the body.
  std::size_t inPos_ = 0;
  bool eof_ = false;

  enum class Framing { None, Length, Chunked, Close } framing_ = Framing::None;
  std::uint64_t left_ = 0;  // of the body (Length) or of the current chunk (Chunked)
  bool chunkOpen_ = false;  // inside a chunk's data
  bool ended_ = false;
  bool inflating_ = false;
  bool inflateEnded_ = false;
  z_stream zs_{};
  std::string raw_;  // entity bytes waiting for the inflater
  // The first failure while reading the body. Later reads repeat it, so a broken stream cannot be
  // mistaken for one that ended.
  std::optional<Error> failed_;
};

Status Exchange::Connect(const Target& t) {
  host_ = t.hostHeader;
  std::string why = "no address";
  // The connect limit is counted once for all addresses together, not anew for each.
  auto until = std::chrono::steady_clock::now() + opts_.connectTimeout;
  for (const auto& a : t.addresses) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
        inet_pton(AF_INET, a.c_str(), &s4->sin_addr) == 1) {
      s4->sin_family = AF_INET;
      s4->sin_port = htons(static_cast<uint16_t>(t.port));
      len = sizeof(sockaddr_in);
    } else {
      auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
      if (inet_pton(AF_INET6, a.c_str(), &s6->sin6_addr) != 1) continue;
      s6->sin6_family = AF_INET6;
      s6->sin6_port = htons(static_cast<uint16_t>(t.port));
      len = sizeof(sockaddr_in6);
    }
    Socket s(::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (s.fd() < 0) return Fail(Prefix(Error::FromErrno(errno, "socket", a)));
    int one = 1;
    ::setsockopt(s.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int rc = ::connect(s.fd(), reinterpret_cast<sockaddr*>(&ss), len);
    // A non-blocking connect usually answers EINPROGRESS, which is no failure: the outcome is
    // known once the socket turns writable. Another error moves on to the next address and is kept
    // for the final message.
    if (rc != 0 && errno != EINPROGRESS) {
      why = std::strerror(errno);
      continue;
    }
    // The socket must be in sock_ before the wait, because Wait polls sock_.
    sock_ = std::move(s);
    if (rc != 0) {
      if (auto st =
              Wait(POLLOUT, opts_.connectTimeout.count() > 0 ? std::optional(until) : std::nullopt);
          !st) {
        // Only an expired connect limit lets the loop try the next address. The whole-exchange
        // limit fails with the same error kind, so it and an ended context are ruled out here;
        // those end the request at once.
        if (Is(st.error(), ErrorKind::Timeout) && !ctx_.Err() &&
            (!deadline_ || std::chrono::steady_clock::now() < *deadline_)) {
          sock_.Close();
          why = "connection timed out";
          continue;
        }
        return st;
      }
      // Writable only means that the attempt is over. SO_ERROR holds zero for a connection and
      // otherwise the errno of the failure.
      int err = 0;
      socklen_t elen = sizeof err;
      ::getsockopt(sock_.fd(), SOL_SOCKET, SO_ERROR, &err, &elen);
      if (err != 0) {
        sock_.Close();
        why = std::strerror(err);
        continue;
      }
    }
    return Ok();
  }
  std::string lowered = why;
  if (!lowered.empty())
    lowered[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(lowered[0])));
  return Fail(Prefix(Errorf("failed to connect to {} port {}: {}", t.host, t.port, lowered)));
}

// Each round checks the context, then the limits, and polls no longer than the nearest of them; an
// expired limit is reported at the top of the next round. Ok means that the socket has some event,
// errors and hang-ups included, and the caller's next system call finds out which.
Status Exchange::Wait(short events, std::optional<std::chrono::steady_clock::time_point> until) {
  for (;;) {
    if (auto e = ctx_.Err()) return Fail(Prefix(*e));
    auto now = std::chrono::steady_clock::now();
    // No poll lasts longer than a second, so a cancellation is noticed even without the eventfd.
    long waitMs = 1000;
    auto clampTo = [&](std::chrono::steady_clock::time_point t) {
      // The cast drops the fraction of a millisecond, and adding one keeps the loop from spinning
      // on zero waits just before a limit: 0.4 ms left gives 1, 250.7 ms gives 251. The clamp only
      // shortens waitMs and turns a moment already past into 0.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count() + 1;
      waitMs = std::clamp<long>(static_cast<long>(left), 0, waitMs);
    };
    if (deadline_) {
      if (now >= *deadline_) {
        return Fail(Prefix(Error(fmt::format("timed out after {} ms", opts_.timeout.count()),
                                 ErrorKind::Timeout)));
      }
      clampTo(*deadline_);
    }
    if (until) {
      if (now >= *until) return Fail(Prefix(Error("connection timed out", ErrorKind::Timeout)));
      clampTo(*until);
    }
    // Neither flag is set while connecting and sending, so silence is not measured then.
    if ((bodyStarted_ || awaitingHead_) && opts_.streamIdleTimeout.count() > 0) {
      auto silentUntil = idleSince_ + opts_.streamIdleTimeout;
      if (now >= silentUntil) {
        return Fail(Prefix(
            Error(fmt::format("{} {} for {}", bodyStarted_ ? "no data from" : "no response from",
                              host_, detail::ShortDuration(opts_.streamIdleTimeout)),
                  ErrorKind::Timeout)));
      }
      clampTo(silentUntil);
    }
    if (auto d = ctx_.Deadline()) clampTo(*d);
    pollfd fds[2] = {{sock_.fd(), events, 0}, {wake_, POLLIN, 0}};
    int n = ::poll(fds, wake_ >= 0 ? 2 : 1, static_cast<int>(waitMs));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Prefix(Error::FromErrno(errno, "poll", host_)));
    }
    // A wake-up through the eventfd alone does not end the wait: the loop turns once more and
    // ctx_.Err() supplies the error.
    if (n > 0 && fds[0].revents != 0) return Ok();
  }
}

Status Exchange::Send(const Target& t, const std::string& head, const std::string& body) {
  // Set up before connecting, so that a cancellation from another thread interrupts any poll that
  // follows. The callback holds only the descriptor number, which is why the destructor resets the
  // registration before closing it; a late write could otherwise reach an unrelated file that was
  // given the same number.
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ >= 0) {
    int fd = wake_;
    cancelReg_ = ctx_.OnCancel([fd] {
      std::uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
    });
  }
  if (auto e = ctx_.Err()) return Fail(Prefix(*e));
  if (auto st = Connect(t); !st) return st;
  for (const std::string* part : {&head, &body}) {
    std::size_t off = 0;
    while (off < part->size()) {
      // MSG_NOSIGNAL turns a connection closed by the server into an EPIPE error; without it
      // SIGPIPE would by default end the process. send may take only part of the bytes, hence the
      // offset.
      ssize_t n = ::send(sock_.fd(), part->data() + off, part->size() - off, MSG_NOSIGNAL);
      if (n > 0) {
        off += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        if (auto st = Wait(POLLOUT); !st) return st;
        continue;
      }
      return Fail(Prefix(Error::FromErrno(errno, "sending the request to", host_)));
    }
  }
  return Ok();
}

Result<bool> Exchange::Fill() {
  if (eof_) return false;
  // Consumed bytes are dropped only when nothing unread is left, which needs no copying.
  // ReadEntity calls Fill only in that state, so this keeps in_ from collecting the whole body.
  if (inPos_ > 0 && inPos_ == in_.size()) {
    in_.clear();
    inPos_ = 0;
  }
  for (;;) {
    char buf[kReadChunk];
    ssize_t n = ::recv(sock_.fd(), buf, sizeof buf, 0);
    if (n > 0) {
      in_.append(buf, static_cast<std::size_t>(n));
      // Each arrival restarts the silence limit, so a slow but steady server does not run into it.
      idleSince_ = std::chrono::steady_clock::now();
      return true;
    }
    if (n == 0) {
      eof_ = true;
      return false;
    }
    if (errno == EAGAIN || errno == EINTR) {
      if (auto st = Wait(POLLIN); !st) return Fail(st.error());
      continue;
    }
    return Fail(Prefix(Error::FromErrno(errno, "reading the response from", host_)));
  }
}

// One line of the head or of the chunk framing, without its line end.
Result<std::optional<std::string>> Exchange::RawLine() {
  for (;;) {
    // The search starts again at inPos_ after each Fill, so a line split over several receives is
    // found whole. When the stream ends first the result is nullopt, even if part of a line was
    // received.
    std::size_t nl = in_.find('\n', inPos_);
    if (nl != std::string::npos) {
      std::string line = in_.substr(inPos_, nl - inPos_);
      inPos_ = nl + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return std::optional<std::string>(std::move(line));
    }
    // Bounds a line that never ends, for which in_ would otherwise grow as long as the server
    // sends.
    if (in_.size() - inPos_ > kMaxHead) {
      return Fail(Prefix(Error("the response header is too large", ErrorKind::TooLarge)));
    }
    auto more = Fill();
    if (!more) return Fail(more.error());
    if (!*more) return std::optional<std::string>();
  }
}

Status Exchange::ReadHead(Response& resp) {
  // The request has been sent in full by now, so the silence clock starts here. Without the flag
  // only the whole-exchange limit and the context bound the wait for the head.
  if (idleCoversHead_) {
    awaitingHead_ = true;
    idleSince_ = std::chrono::steady_clock::now();
  }
  for (;;) {
    auto status = RawLine();
    if (!status) return Fail(status.error());
    if (!*status) return Fail(Prefix(Error("the server closed the connection without a response")));
    std::string_view line = **status;
    if (!line.starts_with("HTTP/")) {
      return Fail(Prefix(Error("the server's answer is not HTTP")));
    }
    std::size_t sp = line.find(' ');
    resp.protocol = std::string(line.substr(0, sp));
    resp.status = 0;
    resp.reason.clear();
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      std::size_t sp2 = rest.find(' ');
      // For "HTTP/1.1 404 Not Found" the digits build 4, 40, 404, and the text after the second
      // space becomes the reason. A missing number leaves 0, which the range check below refuses.
      for (char c : rest.substr(0, sp2)) {
        if (c < '0' || c > '9') break;
        resp.status = resp.status * 10 + (c - '0');
      }
      if (sp2 != std::string_view::npos)
        resp.reason = std::string(detail::TrimSpace(rest.substr(sp2 + 1)));
    }
    if (resp.status < 100 || resp.status > 999)
      return Fail(Prefix(Error("the server's status line is invalid")));
    if (resp.reason.empty()) resp.reason = std::string(StatusReason(resp.status));
    std::vector<Headers::Field> fields;
    // Adds up the status line and the fields, since RawLine's limit covers a single line only;
    // many short fields reach this one too.
    std::size_t headBytes = line.size();
    for (;;) {
      auto l = RawLine();
      if (!l) return Fail(l.error());
      if (!*l)
        return Fail(Prefix(Error("the server closed the connection in the response header")));
      std::string_view f = **l;
      headBytes += f.size();
      if (headBytes > kMaxHead) {
        return Fail(Prefix(Error("the response header is too large", ErrorKind::TooLarge)));
      }
      if (f.empty()) break;
      // A line that starts with a blank continues the field before it and is joined to it by one
      // space. With no field before it, it is dropped.
      if (f.front() == ' ' || f.front() == '\t') {
        if (!fields.empty()) {
          fields.back().value += ' ';
          fields.back().value += detail::TrimSpace(f);
        }
        continue;
      }
      std::size_t colon = f.find(':');
      if (colon == std::string_view::npos) continue;
      fields.push_back({std::string(detail::TrimSpace(f.substr(0, colon))),
                        std::string(detail::TrimSpace(f.substr(colon + 1)))});
    }
    // Interim answers (100 Continue and the like) come before the real one.
    if (resp.status >= 100 && resp.status < 200 && resp.status != 101) continue;
    // Fields stay in the local list until an answer proves final, so those of an interim answer
    // never reach the caller. 101 counts as final here and has no body below.
    resp.headers = Headers();
    for (auto& f : fields) resp.headers.Add(std::move(f.name), std::move(f.value));
    break;
  }
  // These answers end with the head whatever length they state. An answer to HEAD may carry the
  // Content-Length that GET would get, and waiting for those bytes would last until a limit
  // expires.
  bool noBody = method_ == "HEAD" || resp.status == 204 || resp.status == 304 ||
                (resp.status >= 100 && resp.status < 200);
  if (noBody) {
    framing_ = Framing::None;
    ended_ = true;
  } else if (auto te = resp.headers.Get("Transfer-Encoding");
             te && Lower(*te).find("chunked") != std::string::npos) {
    // Chunked framing wins when both fields are present; Content-Length is then not looked at.
    framing_ = Framing::Chunked;
  } else if (auto cl = resp.headers.Get("Content-Length")) {
    std::uint64_t n = 0;
    std::string_view v = detail::TrimSpace(*cl);
    // Nineteen digits always fit: 9999999999999999999 is below the 64-bit maximum, while twenty
    // could wrap around and give a wrong length.
    if (v.empty() || v.size() > 19)
      return Fail(Prefix(Error("the response's Content-Length is invalid")));
    for (char c : v) {
      if (c < '0' || c > '9')
        return Fail(Prefix(Error("the response's Content-Length is invalid")));
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    framing_ = Framing::Length;
    left_ = n;
    if (n == 0) ended_ = true;
  } else {
    // With neither field the body lasts until the server closes the connection, so an early close
    // looks the same as the end.
    framing_ = Framing::Close;
  }
  // An answer without a body gets no inflater, which would report the absent data as truncated.
  // Encodings not listed here reach the reader undecoded. The header fields stay as received, so
  // Content-Length still counts the compressed bytes.
  if (auto ce = resp.headers.Get("Content-Encoding"); ce && !ended_) {
    std::string enc = Lower(detail::TrimSpace(*ce));
    if (enc == "gzip" || enc == "x-gzip" || enc == "deflate") {
      // 15 + 32: gzip or zlib, told by the header.
      if (inflateInit2(&zs_, 15 + 32) != Z_OK)
        return Fail(Prefix(Error("gzip: initialising the inflater failed")));
      inflating_ = true;
    }
  }
  bodyStarted_ = true;
  awaitingHead_ = false;
  idleSince_ = std::chrono::steady_clock::now();
  return Ok();
}

// The entity bytes after the transfer framing, before any content decoding; 0 at the end.
Result<std::size_t> Exchange::ReadEntity(std::span<char> buf) {
  for (;;) {
    if (ended_) return std::size_t{0};
    if (framing_ == Framing::Chunked && !chunkOpen_) {
      auto sizeLine = RawLine();
      if (!sizeLine) return Fail(sizeLine.error());
      if (!*sizeLine)
        return Fail(Prefix(Error("transfer closed with outstanding read data remaining")));
      std::string_view s = detail::TrimSpace(**sizeLine);
      s = s.substr(0, s.find(';'));
      if (s.empty()) continue;  // the line end after a chunk's data
      // The size is hexadecimal and ends at a ';': "1a;n=v" gives 1, then 1 * 16 + 10 = 26. The
      // check before each step refuses a value that multiplying by 16 would push past 64 bits.
      std::uint64_t n = 0;
      for (char c : s) {
        int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                            : -1;
        if (d < 0 || n > (UINT64_MAX >> 4))
          return Fail(Prefix(Error("the response's chunk framing is invalid")));
        n = n * 16 + static_cast<std::uint64_t>(d);
      }
      if (n == 0) {
        for (;;) {  // trailers, up to the empty line
          auto t = RawLine();
          if (!t) return Fail(t.error());
          // Trailers are read and dropped. A connection closed here is accepted, because the
          // zero-size chunk has already marked the body as complete.
          if (!*t || (*t)->empty()) break;
        }
        ended_ = true;
        return std::size_t{0};
      }
      left_ = n;
      chunkOpen_ = true;
    }
    // Hands out what has been received instead of filling buf, so streamed bytes do not wait for
    // later ones.
    if (inPos_ < in_.size()) {
      std::size_t avail = in_.size() - inPos_;
      std::size_t n = std::min(avail, buf.size());
      // left_ keeps the copy within the current chunk or the stated length; otherwise the framing
      // line after a chunk would be delivered as data.
      if (framing_ != Framing::Close)
        n = static_cast<std::size_t>(std::min<std::uint64_t>(n, left_));
      std::memcpy(buf.data(), in_.data() + inPos_, n);
      inPos_ += n;
      if (framing_ != Framing::Close) {
        left_ -= n;
        if (left_ == 0) {
          if (framing_ == Framing::Length)
            ended_ = true;
          else
            chunkOpen_ = false;
        }
      }
      if (n > 0) return n;
      continue;
    }
    auto more = Fill();
    if (!more) return Fail(more.error());
    if (!*more) {
      // Only here does the end of the stream mean the end of the body. With a length or chunks it
      // is a cut transfer and must be an error, or a truncated answer would pass for a whole one.
      if (framing_ == Framing::Close) {
        ended_ = true;
        return std::size_t{0};
      }
      if (framing_ == Framing::Length) {
        return Fail(Prefix(Errorf("transfer closed with {} bytes remaining to read", left_)));
      }
      return Fail(Prefix(Error("transfer closed with outstanding read data remaining")));
    }
  }
}

Result<std::size_t> Exchange::ReadBody(std::span<char> buf) {
  if (failed_) return Fail(*failed_);
  // Callers take 0 for the end of the body; an empty buffer is the exception. It is answered here
  // because the loops below could make no progress with it.
  if (buf.empty()) return std::size_t{0};
  // Time the reader spent elsewhere was no silence of the server's.
  idleSince_ = std::chrono::steady_clock::now();
  auto fail = [this](Error e) -> Result<std::size_t> {
    failed_ = e;
    sock_.Close();
    return Fail(std::move(e));
  };
  if (!inflating_) {
    auto n = ReadEntity(buf);
    if (!n) return fail(n.error());
    // The connection is released as soon as the body ends, not when the reader is destroyed. Later
    // calls still return 0, because ended_ is set.
    if (*n == 0) sock_.Close();
    return n;
  }
  for (;;) {
    if (inflateEnded_) return std::size_t{0};
    // zs_.next_in points into raw_, so raw_ must stay untouched until the inflater has taken all
    // of it.
    if (raw_.empty()) {
      raw_.resize(kReadChunk);
      auto n = ReadEntity(raw_);
      if (!n) return fail(n.error());
      raw_.resize(*n);
      // A complete compressed stream would have set inflateEnded_ before this point, so an entity
      // that ends here was cut short.
      if (*n == 0)
        return fail(Prefix(Error("gzip: truncated or corrupt data", ErrorKind::Invalid)));
      zs_.next_in = reinterpret_cast<Bytef*>(raw_.data());
      zs_.avail_in = static_cast<uInt>(raw_.size());
    }
    zs_.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs_.avail_out = static_cast<uInt>(std::min<std::size_t>(buf.size(), UINT32_MAX));
    int rc = inflate(&zs_, Z_NO_FLUSH);
    std::size_t produced = buf.size() - zs_.avail_out;
    if (zs_.avail_in == 0) raw_.clear();
    if (rc == Z_STREAM_END) {
      inflateEnded_ = true;
      sock_.Close();
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return fail(Prefix(Error("gzip: truncated or corrupt data", ErrorKind::Invalid)));
    }
    // Input such as the gzip header alone yields no output. The loop then goes on, since 0 would
    // tell the reader that the body has ended; Z_BUF_ERROR likewise only means that no progress
    // was possible.
    if (produced > 0) return produced;
  }
}

// Ties the connection to the reader's life: destroying it destroys the Exchange, which closes the
// socket even in the middle of a body.
class DirectBody final : public BodyReader {
 public:
  explicit DirectBody(std::unique_ptr<Exchange> x) : x_(std::move(x)) {}

 protected:
  Result<std::size_t> ReadSome(std::span<char> buf) override { return x_->ReadBody(buf); }

 private:
  std::unique_ptr<Exchange> x_;
};

// A field named by the request takes the place of the default of that name, so defaults are added
// only when it is absent. Host and Content-Length work the other way: the caller's values are
// skipped, because a length that differs from the body would break the framing.
std::string RequestHead(const Request& req, const Target& t, const HttpOptions& opts,
                        const std::string& cookies) {
  const std::string method = req.method.empty() ? "GET" : req.method;
  std::string h = method + " " + t.path + " HTTP/1.1\r\nHost: " + t.hostHeader + "\r\n";
  if (!opts.userAgent.empty() && !req.headers.Has("User-Agent")) {
    h += "User-Agent: " + opts.userAgent + "\r\n";
  }
  if (!t.userinfo.empty() && !req.headers.Has("Authorization")) {
    h += "Authorization: Basic " + Base64Encode(PercentDecode(t.userinfo)) + "\r\n";
  }
  if (!req.headers.Has("Accept")) h += "Accept: */*\r\n";
  if (!req.headers.Has("Accept-Encoding")) h += "Accept-Encoding: gzip, deflate\r\n";
  if (!cookies.empty() && !req.headers.Has("Cookie")) h += "Cookie: " + cookies + "\r\n";
  for (const auto& f : req.headers.Fields()) {
    if (detail::EqualFold(f.name, "Host") || detail::EqualFold(f.name, "Content-Length")) continue;
    h += f.name + ":" + (f.value.empty() ? "" : " " + f.value) + "\r\n";
  }
  // Only GET and HEAD without a body go without a length; an empty POST sends "Content-Length: 0".
  if (!((method == "GET" || method == "HEAD") && req.body.empty())) {
    h += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
  }
  h += "\r\n";
  return h;
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

void SetDirectLoopbackHttp(bool on) {
  directOn.store(on, std::memory_order_relaxed);
}

bool BypassesHttpLibrary(std::string_view url) {
  // Asked without pinned addresses, so a name that would be served only because of them gives
  // false here.
  return DirectTarget(Request{.url = std::string(url)}).has_value();
}

namespace detail {

void DirectCookieJar::Store(const std::string& origin, std::string_view setCookie) {
  std::string_view pair = setCookie.substr(0, setCookie.find(';'));
  // The first '=' splits the pair, so "id=a=b" stores the name "id" with the value "a=b". Text
  // without '=' or with an empty name is ignored.
  std::size_t eq = pair.find('=');
  if (eq == std::string_view::npos) return;
  std::string name(TrimSpace(pair.substr(0, eq)));
  std::string value(TrimSpace(pair.substr(eq + 1)));
  if (name.empty()) return;
  // A Max-Age of zero or less removes the cookie; other attributes are not kept, since every
  // cookie here belongs to one server on this machine.
  bool remove = false;
  std::string_view attrs = setCookie.find(';') == std::string_view::npos
                               ? std::string_view()
                               : setCookie.substr(setCookie.find(';') + 1);
  while (!attrs.empty()) {
    std::size_t semi = attrs.find(';');
    std::string_view a = TrimSpace(attrs.substr(0, semi));
    attrs = semi == std::string_view::npos ? "" : attrs.substr(semi + 1);
    if (a.size() > 8 && EqualFold(a.substr(0, 8), "max-age=")) {
      std::string_view v = TrimSpace(a.substr(8));
      if (v.starts_with('-') || v == "0") remove = true;
    }
  }
  std::lock_guard lock(mu_);
  auto& cookies = jar_[origin];
  // A cookie of the same name is replaced, not repeated, and the new one goes to the end of the
  // list.
  std::erase_if(cookies, [&](const auto& c) { return c.first == name; });
  if (!remove) cookies.emplace_back(std::move(name), std::move(value));
}

std::string DirectCookieJar::Header(const std::string& origin) const {
  std::lock_guard lock(mu_);
  auto it = jar_.find(origin);
  // An unknown origin gives empty text, for which RequestHead sends no Cookie field. Two cookies
  // give "a=1; b=2".
  if (it == jar_.end()) return {};
  std::string out;
  for (const auto& [n, v] : it->second) {
    if (!out.empty()) out += "; ";
    out += n + "=" + v;
  }
  return out;
}

bool DirectServes(const Request& req) {
  return DirectTarget(req).has_value();
}

Result<DirectOutcome> DirectDoStream(const HttpOptions& opts, DirectCookieJar& jar,
                                     const Context& ctx, Request req,
                                     std::chrono::steady_clock::time_point start) {
  DirectOutcome out;
  const bool follow = opts.followRedirects && req.pinnedAddresses.empty();
  for (;;) {
    auto t = DirectTarget(req);
    if (!t) {
      // This can also happen after redirects, for instance to an https URL. The request then
      // carries the rewritten method, URL and headers, and redirectsUsed tells how many redirects
      // are already spent.
      out.handoff = std::move(req);
      return out;
    }
    std::string method = req.method.empty() ? "GET" : req.method;
    const std::string origin = t->host + ":" + std::to_string(t->port);
    auto x = std::make_unique<Exchange>(opts, ctx, start, method, SafeUrl(req.url),
                                        req.idleLimitCoversHead);
    if (auto st = x->Send(*t, RequestHead(req, *t, opts, jar.Header(origin)), req.body); !st) {
      return Fail(st.error());
    }
    Response resp;
    if (auto st = x->ReadHead(resp); !st) return Fail(st.error());
    // Stored before a redirect is followed, so that a cookie set by this answer can go along with
    // the next request.
    for (const auto& c : resp.headers.Values("Set-Cookie")) jar.Store(origin, c);
    resp.url = t->url;
    auto location = resp.headers.Get("Location");
    if (!follow || !IsRedirect(resp.status) || !location) {
      resp.stream = std::make_unique<DirectBody>(std::move(x));
      out.response = std::move(resp);
      return out;
    }
    // With a limit of 2, two redirects are followed and the third fails; a negative limit counts
    // as 0. When a redirect is followed, the answer's unread body is dropped together with x.
    if (out.redirectsUsed >= std::max(opts.maxRedirects, 0)) {
      return Fail(Wrapf(Errorf("too many redirects (stopped after {})", opts.maxRedirects), "{} {}",
                        method, SafeUrl(req.url)));
    }
    ++out.redirectsUsed;
    std::string next = ResolveLocation(*t, *location);
    // Browsers' rule, as libcurl follows it: a 303 asks for the new place with GET, and so do a
    // 301 and 302 after a POST; 307 and 308 repeat the request as it was.
    if ((resp.status == 303 && method != "HEAD") ||
        ((resp.status == 301 || resp.status == 302) && method == "POST")) {
      // The body goes with the method, and so do the fields that describe it; a GET would
      // otherwise announce a type or encoding for nothing.
      req.method = "GET";
      req.body.clear();
      req.headers.Remove("Content-Type");
      req.headers.Remove("Content-Encoding");
    }
    // Credentials given for one server are not sent to another.
    auto nt = ParseTarget(next);
    // A location that ParseTarget refuses, https included, counts as another server, and so does
    // another port of the same host.
    if (!nt || nt->host != t->host || nt->port != t->port) {
      req.headers.Remove("Authorization");
      req.headers.Remove("Cookie");
    }
    req.url = std::move(next);
  }
}

}  // namespace detail
}  // namespace lumect::base
