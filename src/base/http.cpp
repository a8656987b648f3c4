/*
 * Carries out HTTP exchanges and holds the header, body, status and gzip helpers they need.
 * DoStream prepares the request, lets the direct engine take it when that one serves it, and
 * otherwise drives a libcurl Transfer until the final headers are in; Do then reads the whole body
 * within a size limit. A Transfer has no thread of its own, so its data moves only while a caller
 * waits in WaitHeaders or ReadBody. Transfers of one client share options, cookies, name lookups,
 * TLS sessions and connections through HttpShared, which is set up on first use.
 */
#include "base/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "base/context.h"
#include "base/curl_loader.h"
#include "base/http_internal.h"

namespace lumect::base {

namespace detail {

// Folds ASCII letters only, so the result does not depend on the locale; other bytes must be equal
// as they stand.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Line ends are taken off the back only. The result is a view into the caller's text and must not
// outlive it.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The URL for error texts: no user information, no query, no fragment.
std::string SafeUrl(std::string_view url) {
  // The query and fragment go first, so that an '@' or '/' inside them cannot be taken for part of
  // the host.
  std::size_t cut = url.find_first_of("?#");
  if (cut != std::string_view::npos) url = url.substr(0, cut);
  std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  std::size_t authStart = scheme + 3;
  std::size_t authEnd = url.find('/', authStart);
  std::string_view auth = url.substr(
      authStart, authEnd == std::string_view::npos ? std::string_view::npos : authEnd - authStart);
  // The last '@' ends the user information: "u:p@q@host" leaves "host", with nothing of the
  // password kept.
  std::size_t at = auth.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, authStart));
  out += auth.substr(at + 1);
  if (authEnd != std::string_view::npos) out += url.substr(authEnd);
  return out;
}

// The host and port of a URL as written in it, without user information ("127.0.0.1:8080").
std::string UrlHost(std::string_view url) {
  // Kept in a variable because the view below points into it.
  std::string safe = SafeUrl(url);
  std::string_view rest = safe;
  std::size_t scheme = rest.find("://");
  if (scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  return std::string(rest.substr(0, rest.find_first_of("/?#")));
}

// "60s" for whole seconds, else "250ms".
std::string ShortDuration(std::chrono::milliseconds d) {
  // 60000 gives "60s" and 1500 gives "1500ms".
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

}  // namespace detail

namespace {

using detail::EqualFold;
using detail::SafeUrl;
using detail::ShortDuration;
using detail::TrimSpace;
using detail::UrlHost;

// Atomic, so one thread can set the limit while others read it.
std::atomic<std::int64_t> defaultIdleMs{60000};

// A ':' or ';' is refused because Transfer::Start writes header lines as "Name: value" or "Name;",
// where either sign would end the name early. The characters are read as unsigned, so bytes from
// 0x80 up are refused as well rather than counted as negative.
bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= ' ' || c >= 0x7f || c == ':' || c == ';') return false;
  }
  return true;
}

// CR or LF would end the header line and begin another, and NUL would cut it short, since curl
// takes the line as a C string. The length 3 is spelled out because the set itself contains a NUL.
bool ValidHeaderValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Every path that makes a curl handle here comes through this first; call_once makes threads that
// arrive together wait until the set-up is finished.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Bytes a streamed body holds before the transfer is paused until the consumer reads.
constexpr std::size_t kMaxBuffered = 1u << 20;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Headers

void Headers::Add(std::string name, std::string value) {
  // Keeps fields of the same name side by side, as repeated headers such as Set-Cookie need.
  fields_.push_back({std::move(name), std::move(value)});
}

void Headers::Set(std::string name, std::string value) {
  // Drops all fields of that name, so one remains afterwards, at the end of the list. This must
  // come before the name is moved away.
  Remove(name);
  fields_.push_back({std::move(name), std::move(value)});
}

void Headers::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.name, name); });
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return EqualFold(f.name, name); });
}

// The first field of that name wins; Values gives them all in the order they were added.
std::optional<std::string> Headers::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFold(f.name, name)) return f.value;
  }
  return std::nullopt;
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_) {
    if (EqualFold(f.name, name)) out.push_back(f.value);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Bodies

Result<std::size_t> BodyReader::Read(std::span<char> buf) {
  // Zero also stands for the end of the body, so a caller that loops until zero must pass a buffer
  // with room.
  if (buf.empty()) return 0;
  // Bytes that ReadLine fetched beyond its line are served first, so Read and ReadLine can be
  // mixed without losing or reordering data.
  if (pendingPos_ < pending_.size()) {
    std::size_t n = std::min(buf.size(), pending_.size() - pendingPos_);
    std::memcpy(buf.data(), pending_.data() + pendingPos_, n);
    pendingPos_ += n;
    return n;
  }
  return ReadSome(buf);
}

// Gives a line without its "\n" or "\r\n", an empty string for an empty line, and nullopt at the
// end of the body. The limit counts the bytes of the line without its ending.
Result<std::optional<std::string>> BodyReader::ReadLine(std::size_t maxBytes) {
  // The search resumes where the last one stopped, so a long line that arrives in many chunks is
  // not searched from its start each time.
  std::size_t scanned = pendingPos_;
  for (;;) {
    std::size_t nl = pending_.find('\n', scanned);
    if (nl != std::string::npos) {
      std::size_t end = nl;
      // The first test keeps the look-back inside this line: for a lone "\n" there is no byte of
      // the line before it.
      if (end > pendingPos_ && pending_[end - 1] == '\r') --end;
      if (end - pendingPos_ > maxBytes) {
        return Fail(Error(fmt::format("line longer than {} bytes", maxBytes), ErrorKind::TooLarge));
      }
      std::string line = pending_.substr(pendingPos_, end - pendingPos_);
      pendingPos_ = nl + 1;
      return line;
    }
    // Room for the line and its "\r" before the "\n" arrives.
    if (pending_.size() - pendingPos_ > maxBytes + 1) {
      return Fail(Error(fmt::format("line longer than {} bytes", maxBytes), ErrorKind::TooLarge));
    }
    // Lines already handed out are dropped before more is read, which keeps the buffer to one
    // unfinished line and one chunk. The positions shift with the erase, so scanned is set after
    // it.
    if (pendingPos_ > 0) {
      pending_.erase(0, pendingPos_);
      pendingPos_ = 0;
    }
    scanned = pending_.size();
    char chunk[16384];
    auto n = ReadSome(chunk);
    if (!n) return Fail(n.error());
    if (*n == 0) {
      if (pending_.empty()) return std::optional<std::string>();
      // What is left at the end of the body is a last line without a "\n". Clearing the buffer
      // lets the next call report the end.
      std::string line = std::move(pending_);
      pending_.clear();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() > maxBytes) {
        return Fail(Error(fmt::format("line longer than {} bytes", maxBytes), ErrorKind::TooLarge));
      }
      return std::optional<std::string>(std::move(line));
    }
    pending_.append(chunk, *n);
  }
}

Result<std::string> ReadAll(BodyReader& body, std::size_t limit) {
  std::string out;
  char chunk[65536];
  for (;;) {
    // Reading one byte past the limit tells an exact fit from too much.
    std::size_t room = limit - out.size();
    // With a limit of 10 the first read asks for 11 bytes: ten and then the end is a fit, eleven
    // is too much. The subtraction above cannot wrap, because the loop goes on only while out is
    // within the limit.
    std::size_t want = room >= sizeof chunk ? sizeof chunk : room + 1;
    auto n = body.Read(std::span<char>(chunk, want));
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    out.append(chunk, *n);
    if (out.size() > limit) {
      return Fail(Error(fmt::format("body larger than {} bytes", limit), ErrorKind::TooLarge));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Status texts and errors

std::string_view StatusReason(int status) {
  // Fills in the reason for responses that come without one. An unknown code gives an empty text,
  // and StatusText then shows the number alone.
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

std::string Response::StatusText() const {
  if (reason.empty()) return std::to_string(status);
  return fmt::format("{} {}", status, reason);
}

Error ErrorFromResponse(const Response& resp, std::string_view body) {
  // Counted in bytes: a body of 600 is quoted as its first 512 and an ellipsis, one of 512 is
  // quoted whole.
  constexpr std::size_t kMaxQuoted = 512;
  std::string text = resp.StatusText();
  // Trimmed before the test, so a body of blanks alone adds no empty ": " to the message.
  body = TrimSpace(body);
  if (!body.empty()) {
    text += ": ";
    if (body.size() > kMaxQuoted) {
      text.append(body.substr(0, kMaxQuoted));
      text += "…";
    } else {
      text.append(body);
    }
  }
  return Error::Http(resp.status, std::move(text));
}

// ---------------------------------------------------------------------------------------------
// gzip

Result<std::string> GzipCompress(std::string_view data) {
  z_stream zs{};
  // 15 is the largest window, and adding 16 makes zlib write a gzip header and trailer instead of
  // its own.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return Failf("gzip: initialising the compressor failed");
  }
  std::string out;
  // deflateBound gives the most the output can need, so one deflate call with Z_FINISH does the
  // whole job and any result other than Z_STREAM_END counts as a failure.
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  std::size_t produced = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Failf("gzip: compressing failed ({})", rc);
  // The buffer was sized for the worst case, so it is cut to the bytes really written.
  out.resize(produced);
  return out;
}

Result<std::string> GzipDecompress(std::string_view data, std::size_t limit) {
  z_stream zs{};
  // 15 + 32: detect gzip or zlib from the header.
  if (inflateInit2(&zs, 15 + 32) != Z_OK) return Failf("gzip: initialising the inflater failed");
  std::string out;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  char chunk[65536];
  int rc = Z_OK;
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof chunk;
    rc = inflate(&zs, Z_NO_FLUSH);
    // Z_BUF_ERROR only means that no progress was possible, so it is not treated as corrupt data
    // at this point.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) break;
    out.append(chunk, sizeof chunk - zs.avail_out);
    // Checked after every chunk, so a small input that unpacks to a huge one is stopped at most
    // one chunk past the limit.
    if (out.size() > limit) {
      inflateEnd(&zs);
      return Fail(
          Error(fmt::format("gzip: data larger than {} bytes", limit), ErrorKind::TooLarge));
    }
    if (rc == Z_STREAM_END) {
      if (zs.avail_in == 0) break;
      // A gzip stream may hold several members in a row. The reset keeps the place in the input
      // and expects a new header there, so stray bytes after the last member make the whole input
      // fail as corrupt.
      inflateReset(&zs);  // concatenated members
      continue;
    }
    // No input is left and the stream has not ended: the data is cut off. Leaving with this code
    // leads to the error below, as does empty input.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return Fail(Error("gzip: truncated or corrupt data", ErrorKind::Invalid));
  return out;
}

Status GzipRequestBody(Request& req) {
  // Bodies of other methods go out as they are, and an empty method counts as GET.
  if (req.body.empty() || (req.method != "POST" && req.method != "PUT")) return Ok();
  // A caller that set this header has already encoded the body; packing it again would make the
  // header untrue. It also makes a second call harmless.
  if (req.headers.Has("Content-Encoding")) return Ok();
  auto packed = GzipCompress(req.body);
  if (!packed) return Fail(packed.error());
  // Body and header change only after compressing has worked, so a failure leaves the request as
  // it was.
  req.body = std::move(*packed);
  req.headers.Set("Content-Encoding", "gzip");
  return Ok();
}

std::string DefaultCaBundle() {
  // Worked out once per process and kept. The path curl was built with wins when it exists, then
  // the first of the listed places that does. If none exists, curl's own path is returned even so,
  // and it may be empty.
  static const std::string bundle = [] {
    GlobalInit();
    std::string found;
    if (CURL* probe = curl_easy_init()) {
      char* path = nullptr;
      if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &path) == CURLE_OK && path) found = path;
      curl_easy_cleanup(probe);
    }
    // With an error code, exists reports a path it cannot look at as absent instead of throwing.
    std::error_code ec;
    if (!found.empty() && std::filesystem::exists(found, ec)) return found;
    for (const char* p : {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                          "/etc/ssl/cert.pem"}) {
      if (std::filesystem::exists(p, ec)) return std::string(p);
    }
    return found;
  }();
  return bundle;
}

namespace detail {

Status PrepareRequest(const HttpOptions& opts, Request& req) {
  auto prefix = [&req](Error e) {
    return Wrapf(std::move(e), "{} {}", req.method.empty() ? "GET" : req.method, SafeUrl(req.url));
  };
  // Copied before the hooks run, because a hook may change both; its error then names the request
  // the caller made.
  const std::string method = req.method, url = req.url;
  // The hooks run in order, each seeing the changes of those before it, and the first failure ends
  // the request before anything is sent.
  for (const auto& hook : opts.hooks) {
    if (auto st = hook(req); !st) {
      return Fail(Wrapf(st.error(), "{} {}", method.empty() ? "GET" : method, SafeUrl(url)));
    }
  }
  // Packing comes after the hooks, so they see the plain body and a body they set is packed too.
  if (opts.gzipRequests) {
    if (auto st = GzipRequestBody(req); !st) return Fail(prefix(st.error()));
  }
  // Checked last, so headers added by hooks are covered as well.
  for (const auto& f : req.headers.Fields()) {
    if (!ValidHeaderName(f.name) || !ValidHeaderValue(f.value)) {
      // The name is quoted only when it is valid itself, which keeps control characters out of the
      // error text.
      std::string what = ValidHeaderName(f.name) ? "invalid value of header " + f.name
                                                 : std::string("invalid header name");
      return Fail(prefix(Error(std::move(what), ErrorKind::Invalid)));
    }
  }
  return Ok();
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// The client

std::chrono::milliseconds DefaultStreamIdleTimeout() {
  return std::chrono::milliseconds(defaultIdleMs.load());
}

void SetDefaultStreamIdleTimeout(std::chrono::milliseconds limit) {
  defaultIdleMs.store(limit.count());
}

// The state behind a client. Each Transfer holds a reference to it too, so an open stream keeps it
// alive after the client is gone.
struct detail::HttpShared {
  HttpOptions opts;
  std::once_flag prepared;
  // Written inside call_once and only read afterwards, so readers need no lock.
  std::string caBundle;  // set by Prepare
  CURLSH* share = nullptr;
  // One mutex for each kind of shared data, found by curl's own number for that kind.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  detail::DirectCookieJar directCookies;

  // Nothing of libcurl is touched here: a client is made at start-up, and the library may still
  // be loading then. Prepare, called by each exchange, sets the shared state up once.
  explicit HttpShared(HttpOptions o) : opts(std::move(o)) {}

  void Prepare() {
    std::call_once(prepared, [this] {
      GlobalInit();
      caBundle = opts.caBundle.empty() ? DefaultCaBundle() : opts.caBundle;
      share = curl_share_init();
      // Without a share handle the exchanges still work, each with its own cookies and
      // connections.
      if (share) {
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &HttpShared::Lock);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &HttpShared::Unlock);
        // curl keeps this pointer for the lock callbacks, so the object must stay where it is;
        // that is why copying is deleted.
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
        // The cookie jar lives only in memory and only for this client.
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        // Each Transfer has its own multi handle, so it is this sharing that lets a later exchange
        // reuse a connection an earlier one left open.
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
      }
    });
  }

  ~HttpShared() {
    // curl refuses to free a share that a handle still uses. A Transfer cleans up its easy handle
    // in its destructor body, before its reference to this object is dropped, so none is left
    // here.
    if (share) curl_share_cleanup(share);
  }
  HttpShared(const HttpShared&) = delete;
  HttpShared& operator=(const HttpShared&) = delete;

  // The kind of access asked for is ignored: an exclusive lock serves shared access as well.
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<HttpShared*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<HttpShared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

namespace {

// One exchange, driven by the thread that waits for it.
class Transfer {
 public:
  Transfer(std::shared_ptr<detail::HttpShared> shared, const HttpOptions& opts, Context ctx)
      : shared_(std::move(shared)), opts_(opts), ctx_(std::move(ctx)) {}

  // The order matters. The wake-up callback uses the multi handle, so it goes first; the easy
  // handle leaves the multi handle before either is freed; and the lists go last, because curl
  // points to them instead of copying them.
  ~Transfer() {
    cancelReg_.reset();  // after this the wake-up callback cannot run
    if (multi_ && easy_) curl_multi_remove_handle(multi_, easy_);
    if (easy_) curl_easy_cleanup(easy_);
    if (multi_) curl_multi_cleanup(multi_);
    if (headerList_) curl_slist_free_all(headerList_);
    if (resolveList_) curl_slist_free_all(resolveList_);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  Status Start(Request req);
  // For a request that the direct engine began and a redirect brought here: the redirects and
  // the time already spent count against the client's limits.
  void ContinueAfter(int redirects, std::chrono::milliseconds elapsed) {
    redirectsUsed_ = redirects;
    elapsed_ = elapsed;
  }
  Status WaitHeaders();
  Result<std::size_t> ReadBody(std::span<char> buf);
  Response TakeResponse() { return std::move(resp_); }

 private:
  static std::size_t OnHeader(char* p, std::size_t size, std::size_t n, void* user);
  static std::size_t OnWrite(char* p, std::size_t size, std::size_t n, void* user);
  void HeaderLine(std::string_view line);
  void FinishHeaders();
  Status Step();
  Status Pin(const Request& req);
  Error TransferError(CURLcode code);
  Error Prefix(Error e) const { return Wrapf(std::move(e), "{} {}", method_, safeUrl_); }
  // The reader starts waiting for body bytes, or bytes arrived: silence counts from now.
  void ResetIdle() { idleSince_ = std::chrono::steady_clock::now(); }

  std::shared_ptr<detail::HttpShared> shared_;
  // Refers to the options inside shared_, which keeps them alive for as long as this object.
  const HttpOptions& opts_;
  Context ctx_;
  std::unique_ptr<CancelRegistration> cancelReg_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* headerList_ = nullptr;
  curl_slist* resolveList_ = nullptr;  // the pinned addresses of the URL's host
  bool follow_ = false;                // curl follows redirects
  int redirectsUsed_ = 0;
  std::chrono::milliseconds elapsed_{0};
  char errbuf_[CURL_ERROR_SIZE] = {};
  std::string method_;
  std::string safeUrl_;
  std::string host_;  // for the idle error
  std::string body_;  // the request body; curl reads it in place
  std::chrono::steady_clock::time_point idleSince_;
  bool idleCoversHead_ = false;  // Request::idleLimitCoversHead

  Response resp_;
  bool headersDone_ = false;
  std::vector<Headers::Field> fields_;  // of the response being received

  std::string buf_;  // received body bytes not yet read
  std::size_t bufPos_ = 0;
  // Set by OnWrite when the buffer is full, cleared by ReadBody when it asks curl to go on.
  bool paused_ = false;
  bool done_ = false;
  // Has a meaning only once done_ is set; both are filled in by Step.
  CURLcode result_ = CURLE_OK;
  std::optional<Error> failed_;  // sticky: once a read fails, every later read fails alike
};

Status Transfer::Pin(const Request& req) {
  if (req.pinnedAddresses.empty()) return Ok();
  // curl's own parser is used so that the host and port found here are the ones the transfer will
  // connect to.
  CURLU* u = curl_url();
  if (!u) return Fail(Prefix(Error("curl: out of memory")));
  auto part = [u](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* out = nullptr;
    std::optional<std::string> text;
    // curl allocates the text, so it is copied and then freed; a failed lookup leaves a null
    // pointer, which curl_free accepts.
    if (curl_url_get(u, which, &out, flags) == CURLUE_OK && out) text = out;
    curl_free(out);
    return text;
  };
  std::optional<std::string> host;
  std::optional<std::string> port;
  std::optional<std::string> url;
  if (curl_url_set(u, CURLUPART_URL, req.url.c_str(), 0) == CURLUE_OK) {
    host = part(CURLUPART_HOST, CURLU_PUNYCODE);
    if (!host) host = part(CURLUPART_HOST, 0);  // a curl without IDN keeps the name as it is
    // Fills in the scheme's usual port when the URL names none, such as 443 for https, because the
    // entry below needs one.
    port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    // The name curl connects to must be the very text of the entry below, or curl looks the name
    // up itself without a word: lower case, ASCII, no final dot.
    if (host) {
      for (char& c : *host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      while (host->size() > 1 && host->back() == '.') host->pop_back();
      if (curl_url_set(u, CURLUPART_HOST, host->c_str(), 0) == CURLUE_OK) {
        url = part(CURLUPART_URL, 0);
      }
    }
  }
  curl_url_cleanup(u);
  // Any part that is missing ends the request. Going on would let curl look the name up by itself
  // and connect to addresses outside the pinned list.
  if (!host || host->empty() || !port || !url) {
    return Fail(Prefix(Error("cannot pin the addresses of this URL", ErrorKind::Invalid)));
  }
  // Where this curl cannot give the ASCII form of an international name, curl's own form of it
  // is unknown here, and the pin would silently miss.
  if (std::any_of(host->begin(), host->end(), [](char c) { return (c & 0x80) != 0; })) {
    return Fail(
        Prefix(Errorf("cannot pin the international host name {}: give its ASCII (xn--) "
                      "form",
                      *host)));
  }
  // An address in the URL is connected to as it stands: there is nothing to look up.
  unsigned char probe[sizeof(in6_addr)];
  if (host->front() == '[' || inet_pton(AF_INET, host->c_str(), probe) == 1) return Ok();
  // For port 443, an IPv4 address A and an IPv6 address B this becomes "host:443:A,[B]"; the
  // brackets keep the colons of B apart from the separators.
  std::string entry = *host + ":" + *port + ":";
  for (std::size_t i = 0; i < req.pinnedAddresses.size(); ++i) {
    const std::string& a = req.pinnedAddresses[i];
    bool v6 = inet_pton(AF_INET6, a.c_str(), probe) == 1;
    if (!v6 && inet_pton(AF_INET, a.c_str(), probe) != 1) {
      return Fail(Prefix(Errorf("pinned address {} is not an IP address", a)));
    }
    if (i > 0) entry += ',';
    entry += v6 ? "[" + a + "]" : a;
  }
  resolveList_ = curl_slist_append(nullptr, entry.c_str());
  if (!resolveList_) return Fail(Prefix(Error("curl: out of memory")));
  // Replaces the URL that Start has set, so Pin has to run after that. curl copies the URL text,
  // but only points to the resolve list, which therefore lives in a member.
  curl_easy_setopt(easy_, CURLOPT_URL, url->c_str());
  curl_easy_setopt(easy_, CURLOPT_RESOLVE, resolveList_);
  // A cached connection to the name may lead elsewhere than the checked addresses.
  curl_easy_setopt(easy_, CURLOPT_FRESH_CONNECT, 1L);
  // Closes the connection after use, so it does not stay in the shared cache for exchanges that
  // were not pinned.
  curl_easy_setopt(easy_, CURLOPT_FORBID_REUSE, 1L);
  return Ok();
}

Status Transfer::Start(Request req) {
  // Must come before any curl handle is made, since it initialises the library.
  shared_->Prepare();
  method_ = req.method.empty() ? "GET" : req.method;
  safeUrl_ = SafeUrl(req.url);
  host_ = UrlHost(req.url);
  idleCoversHead_ = req.idleLimitCoversHead;
  ResetIdle();
  // A context that has already ended fails here, before any connection is tried.
  if (auto e = ctx_.Err()) return Fail(Prefix(*e));

  for (const auto& f : req.headers.Fields()) {
    // curl drops a header written "Name:"; "Name;" sends it with an empty value.
    std::string line = f.value.empty() ? f.name + ";" : f.name + ": " + f.value;
    headerList_ = curl_slist_append(headerList_, line.c_str());
  }
  // curl's own defaults that a caller did not ask for: the 100-continue wait, and the form type
  // on a POST body.
  if (!req.headers.Has("Expect")) headerList_ = curl_slist_append(headerList_, "Expect:");
  if (!req.headers.Has("Content-Type")) {
    headerList_ = curl_slist_append(headerList_, "Content-Type:");
  }

  easy_ = curl_easy_init();
  multi_ = curl_multi_init();
  if (!easy_ || !multi_) {
    if (auto why = HttpLibraryError()) return Fail(Prefix(Error("curl: " + *why)));
    return Fail(Prefix(Error("curl: out of memory")));
  }
  // Moved into the member before its address is given to curl, which does not copy it. It must not
  // change until the transfer is over.
  body_ = std::move(req.body);

  curl_easy_setopt(easy_, CURLOPT_URL, req.url.c_str());
  // Keeps curl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is held to the same two schemes, so a server cannot send the client on to a file or
  // another protocol.
  curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (shared_->share) curl_easy_setopt(easy_, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(easy_, CURLOPT_COOKIEFILE, "");  // cookie engine on, nothing read from disk
  curl_easy_setopt(easy_, CURLOPT_ACCEPT_ENCODING, "");
  // The answer of a proxy to CONNECT would otherwise reach OnHeader and be taken for the response
  // itself.
  curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy_, CURLOPT_TCP_KEEPALIVE, 1L);
  if (!shared_->caBundle.empty())
    curl_easy_setopt(easy_, CURLOPT_CAINFO, shared_->caBundle.c_str());
  // The pins cover the host of this URL only, so with pins set a redirect is returned to the
  // caller as an ordinary response.
  follow_ = opts_.followRedirects && req.pinnedAddresses.empty();
  if (auto st = Pin(req); !st) return st;
  if (follow_) {
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
    // Hops the direct engine made are taken off: a limit of 10 with 3 used leaves 7. The floor of
    // 0 matters because curl reads -1 as no limit.
    curl_easy_setopt(easy_, CURLOPT_MAXREDIRS,
                     static_cast<long>(std::max(opts_.maxRedirects - redirectsUsed_, 0)));
  }
  if (opts_.timeout.count() > 0) {
    // The time already spent is taken off, with at least 1 ms left, because curl reads 0 as no
    // limit: 5000 allowed and 6000 spent gives 1.
    curl_easy_setopt(
        easy_, CURLOPT_TIMEOUT_MS,
        static_cast<long>(std::max<std::int64_t>((opts_.timeout - elapsed_).count(), 1)));
  }
  if (opts_.connectTimeout.count() > 0) {
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(opts_.connectTimeout.count()));
  }
  // A User-Agent header on the request wins over the client's setting.
  if (!opts_.userAgent.empty() && !req.headers.Has("User-Agent")) {
    curl_easy_setopt(easy_, CURLOPT_USERAGENT, opts_.userAgent.c_str());
  }
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headerList_);
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::OnWrite);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);

  // Tells curl that no body follows; it would otherwise wait for the length the headers announce.
  if (method_ == "HEAD") {
    curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
  } else if (method_ == "GET" && body_.empty()) {
    curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
  } else {
    // POST without a custom method so that a 301/302/303 turns it into a GET as browsers do.
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
    // Only the pointer is kept. The size set above lets the body contain NUL bytes.
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body_.data());
    if (method_ != "POST") curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method_.c_str());
  }

  if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) {
    return Fail(Prefix(Error("curl: adding the transfer failed")));
  }
  // The callback may run on another thread, and curl_multi_wakeup is the multi call that is
  // allowed there. It only ends the wait in Step, which then finds the context's error at its next
  // turn. Registering comes last, when the handle is ready to be woken.
  CURLM* multi = multi_;
  cancelReg_ =
      std::make_unique<CancelRegistration>(ctx_.OnCancel([multi] { curl_multi_wakeup(multi); }));
  return Ok();
}

std::size_t Transfer::OnHeader(char* p, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->HeaderLine(std::string_view(p, size * n));
  // Any other count would make curl abort the transfer, so lines that are ignored are reported as
  // taken too.
  return size * n;
}

void Transfer::HeaderLine(std::string_view line) {
  if (headersDone_) return;  // trailers
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response: an interim one, or the next hop of a redirect.
    fields_.clear();
    // "HTTP/1.1 404 Not Found" gives the protocol "HTTP/1.1", the status 404 and the reason "Not
    // Found".
    std::size_t sp = line.find(' ');
    resp_.protocol = std::string(line.substr(0, sp));
    resp_.status = 0;
    resp_.reason.clear();
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      std::size_t sp2 = rest.find(' ');
      std::string_view code = rest.substr(0, sp2);
      int status = 0;
      for (char c : code) {
        if (c < '0' || c > '9') break;
        status = status * 10 + (c - '0');
      }
      resp_.status = status;
      if (sp2 != std::string_view::npos)
        resp_.reason = std::string(TrimSpace(rest.substr(sp2 + 1)));
    }
    // HTTP/2 and later carry no reason phrase.
    if (resp_.reason.empty()) resp_.reason = std::string(StatusReason(resp_.status));
    return;
  }
  if (line.empty()) {
    // An interim answer ends with an empty line too, but another status line follows it and clears
    // these fields.
    if (resp_.status >= 100 && resp_.status < 200) return;
    // A redirect that curl is about to follow is not the final response.
    if (follow_ && resp_.status >= 300 && resp_.status < 400 &&
        std::any_of(fields_.begin(), fields_.end(),
                    [](const Headers::Field& f) { return EqualFold(f.name, "Location"); })) {
      return;
    }
    if (resp_.status != 0) FinishHeaders();
    return;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // An obsolete folded continuation line.
    if (!fields_.empty()) {
      // The text is joined to the value of the field before it with a single space; with no field
      // yet it is dropped.
      fields_.back().value += ' ';
      fields_.back().value += TrimSpace(line);
    }
    return;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  fields_.push_back({std::string(TrimSpace(line.substr(0, colon))),
                     std::string(TrimSpace(line.substr(colon + 1)))});
}

// Usually called at the empty line after the final headers. OnWrite and Step call it too, for a
// response whose headers HeaderLine held back, for instance a redirect that was not followed in
// the end.
void Transfer::FinishHeaders() {
  headersDone_ = true;
  ResetIdle();
  resp_.headers = Headers();
  for (auto& f : fields_) resp_.headers.Add(std::move(f.name), std::move(f.value));
  fields_.clear();
  char* url = nullptr;
  // The address after all redirects, which can differ from the one asked for.
  if (curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) resp_.url = url;
}

std::size_t Transfer::OnWrite(char* p, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  if (!t->headersDone_) t->FinishHeaders();
  std::size_t unread = t->buf_.size() - t->bufPos_;
  // The first test lets a chunk of any size into an empty buffer, as pausing then could never end.
  // With 1,040,000 bytes unread, 16,384 more would pass the limit of 1,048,576, so curl keeps them
  // and offers them again once ReadBody resumes it.
  if (unread > 0 && unread + len > kMaxBuffered) {
    // Enough is waiting for the consumer: hold the connection until it reads.
    t->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  // The space of bytes already read is taken back only when nothing is unread, which saves moving
  // the rest on each call.
  if (unread == 0) {
    t->buf_.clear();
    t->bufPos_ = 0;
  }
  t->buf_.append(p, len);
  if (len > 0) t->ResetIdle();
  return len;
}

// One turn of the exchange: check the context, let curl do what it can without blocking, note the
// result, and sleep only when there is nothing to hand on. It returns Ok without promising
// progress, so callers loop and test the state again.
Status Transfer::Step() {
  if (auto e = ctx_.Err()) return Fail(Prefix(*e));
  int running = 0;
  CURLMcode mc = curl_multi_perform(multi_, &running);
  if (mc != CURLM_OK) return Fail(Prefix(Errorf("curl: {}", curl_multi_strerror(mc))));
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
      done_ = true;
      result_ = msg->data.result;
    }
  }
  if (done_) {
    // A transfer can succeed without its headers having been taken as final; this makes sure a
    // successful one always has a response.
    if (result_ == CURLE_OK && !headersDone_) FinishHeaders();
    return Ok();
  }
  // Body bytes are waiting, so the reader gets them now instead of after a sleep.
  if (headersDone_ && bufPos_ < buf_.size()) return Ok();
  // Sleep until the socket is ready, curl's own timer is due, the context wakes us or the body
  // has been silent for too long.
  long waitMs = 1000;
  auto now = std::chrono::steady_clock::now();
  if (auto deadline = ctx_.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now);
    // The added millisecond makes up for the rounding down: with 0.4 ms left the wait is 1 and not
    // 0, which avoids spinning until the deadline. A deadline already past gives 0.
    waitMs = std::clamp<long>(static_cast<long>(left.count()) + 1, 0, waitMs);
  }
  // Before the headers the limit counts only when the request asks for it, and a limit of 0 turns
  // it off.
  if ((headersDone_ || idleCoversHead_) && opts_.streamIdleTimeout.count() > 0) {
    auto silent = std::chrono::duration_cast<std::chrono::milliseconds>(now - idleSince_);
    if (silent >= opts_.streamIdleTimeout) {
      return Fail(Prefix(
          Error(fmt::format("{} {} for {}", headersDone_ ? "no data from" : "no response from",
                            host_, ShortDuration(opts_.streamIdleTimeout)),
                ErrorKind::Timeout)));
    }
    auto left = opts_.streamIdleTimeout - silent;
    // With a limit of 60000 ms and 59600 ms of silence the wait is 401 ms, unless the deadline
    // already made it shorter.
    waitMs = std::clamp<long>(static_cast<long>(left.count()) + 1, 0, waitMs);
  }
  mc = curl_multi_poll(multi_, nullptr, 0, static_cast<int>(waitMs), nullptr);
  if (mc != CURLM_OK) return Fail(Prefix(Errorf("curl: {}", curl_multi_strerror(mc))));
  return Ok();
}

Error Transfer::TransferError(CURLcode code) {
  // The context's own error is preferred, so a cancelled request does not look like a network
  // failure.
  if (auto e = ctx_.Err()) return Prefix(*e);
  switch (code) {
    case CURLE_TOO_MANY_REDIRECTS:
      // Names the client's full limit, not the smaller rest that curl was given after a handoff.
      return Prefix(
          Error(fmt::format("too many redirects (stopped after {})", opts_.maxRedirects)));
    case CURLE_OPERATION_TIMEDOUT:
      if (opts_.timeout.count() > 0) {
        return Prefix(
            Error(fmt::format("timed out after {} ms", opts_.timeout.count()), ErrorKind::Timeout));
      }
      return Prefix(Error("timed out", ErrorKind::Timeout));
    default:
      break;
  }
  // The buffer holds details such as the host when curl filled it in; otherwise the general text
  // for the code is used.
  std::string text = errbuf_[0] ? std::string(TrimSpace(errbuf_)) : curl_easy_strerror(code);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  ErrorKind kind = ErrorKind::None;
  // Marks errors that lie in the URL itself, so that callers can tell them from network failures.
  if (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL) kind = ErrorKind::Invalid;
  return Prefix(Error(std::move(text), kind));
}

// Runs turns until the final headers are in. Body bytes that arrive with them stay in buf_ for
// ReadBody, and a failure after the headers is reported there as well.
Status Transfer::WaitHeaders() {
  while (!headersDone_ && !done_) {
    if (auto st = Step(); !st) return st;
  }
  // Step finishes the headers of every successful transfer, so the result here is an error code.
  if (!headersDone_) return Fail(TransferError(result_));
  return Ok();
}

Result<std::size_t> Transfer::ReadBody(std::span<char> buf) {
  if (failed_) return Fail(*failed_);
  // The time the reader spent elsewhere was no silence of the server's: curl only pulls from the
  // connection while the reader waits here.
  ResetIdle();
  for (;;) {
    // Comes before the end and the error are looked at, so bytes received before a failure still
    // reach the reader.
    if (bufPos_ < buf_.size()) {
      std::size_t n = std::min(buf.size(), buf_.size() - bufPos_);
      std::memcpy(buf.data(), buf_.data() + bufPos_, n);
      bufPos_ += n;
      return n;
    }
    if (done_) {
      if (result_ == CURLE_OK) return std::size_t{0};
      failed_ = TransferError(result_);
      return Fail(*failed_);
    }
    if (paused_) {
      // Cleared before the call, because curl may run OnWrite inside it and pause again. The
      // buffer is empty here, so the held bytes are accepted.
      paused_ = false;
      curl_easy_pause(easy_, CURLPAUSE_CONT);  // may deliver the held bytes at once
      continue;
    }
    if (auto st = Step(); !st) {
      failed_ = st.error();
      return Fail(*failed_);
    }
  }
}

// Owns the Transfer, so destroying the response's stream ends the exchange, even with the body
// half read.
class StreamBody final : public BodyReader {
 public:
  explicit StreamBody(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}

 protected:
  Result<std::size_t> ReadSome(std::span<char> buf) override { return t_->ReadBody(buf); }

 private:
  std::unique_ptr<Transfer> t_;
};

}  // namespace

HttpClient::HttpClient(HttpOptions opts)
    : shared_(std::make_shared<detail::HttpShared>(std::move(opts))) {}
HttpClient::~HttpClient() = default;
HttpClient::HttpClient(const HttpClient&) = default;
HttpClient& HttpClient::operator=(const HttpClient&) = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

const HttpOptions& HttpClient::Options() const {
  return shared_->opts;
}

Result<Response> HttpClient::DoStream(const Context& ctx, Request req) {
  // Taken before the hooks, so the time they use counts against the client's timeout.
  const auto start = std::chrono::steady_clock::now();
  if (auto st = detail::PrepareRequest(shared_->opts, req); !st) return Fail(st.error());
  int redirects = 0;
  // The direct engine either returns the response or hands back a request for curl to go on with,
  // together with the redirects it used. The hooks have run by then and are not run again.
  if (detail::DirectServes(req)) {
    auto out =
        detail::DirectDoStream(shared_->opts, shared_->directCookies, ctx, std::move(req), start);
    if (!out) return Fail(out.error());
    if (out->response) return std::move(*out->response);
    // Reached only without a response, so the handoff must be set.
    req = std::move(*out->handoff);
    redirects = out->redirectsUsed;
  }
  auto t = std::make_unique<Transfer>(shared_, shared_->opts, ctx);
  t->ContinueAfter(redirects, std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - start));
  if (auto st = t->Start(std::move(req)); !st) return Fail(st.error());
  if (auto st = t->WaitHeaders(); !st) return Fail(st.error());
  Response resp = t->TakeResponse();
  // The response is taken out first, because the Transfer now moves into the stream that reads the
  // rest of the body.
  resp.stream = std::make_unique<StreamBody>(std::move(t));
  return resp;
}

Result<Response> HttpClient::Do(const Context& ctx, Request req) {
  // Put together before the request is moved away.
  std::string what =
      fmt::format("{} {}", req.method.empty() ? "GET" : req.method, SafeUrl(req.url));
  auto resp = DoStream(ctx, std::move(req));
  if (!resp) return resp;
  auto body = ReadAll(*resp->stream, shared_->opts.maxBodyBytes);
  // Ends the exchange as soon as the body is read or has failed, so a response from Do has no
  // stream left.
  resp->stream.reset();
  if (!body) {
    // Errors of the transfer already name the request.
    if (Is(body.error(), ErrorKind::TooLarge)) return Fail(Wrap(body.error(), what));
    return Fail(body.error());
  }
  resp->body = std::move(*body);
  return resp;
}

}  // namespace lumect::base
