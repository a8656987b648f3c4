// HTTP client over libcurl (and a direct engine for plain-HTTP servers on this machine, below):
// whole-exchange time-outs, a limit on silence once an answer has begun,
// a redirect limit, request hooks (gzip of request bodies among them), bounded whole reads and
// streaming reads, abort through a context.
//
// Every request runs on the calling thread (curl's multi interface, no worker thread): a
// streamed body pulls from the connection only while the consumer reads, so memory stays bounded
// and each byte reaches the consumer as soon as it arrives. Proxies follow curl's standard
// behaviour: http_proxy, https_proxy, all_proxy and no_proxy from the environment.
// Request headers are never logged or put into error texts (they carry API keys); error texts
// name the URL without its query string and user information.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace lumect::base {

class Context;

namespace detail {
struct HttpShared;
}

// An ordered list of header fields; names compare case-insensitively, repeats are kept.
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  Headers() = default;
  Headers(std::initializer_list<Field> fields) : fields_(fields) {}

  // Appends a field, keeping earlier ones of the same name.
  void Add(std::string name, std::string value);
  // Replaces every field of the name by one (appended when there was none).
  void Set(std::string name, std::string value);
  void Remove(std::string_view name);
  bool Has(std::string_view name) const;
  // The first value of the name, or nullopt.
  std::optional<std::string> Get(std::string_view name) const;
  // All values of the name, in order.
  std::vector<std::string> Values(std::string_view name) const;
  const std::vector<Field>& Fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // Addresses (IPv4 or IPv6 text) to connect to instead of looking the URL's host name up; the
  // name still goes into the Host header and the TLS checks. For a caller that has checked where
  // a name points: there is no second lookup that could answer differently. A pinned request is
  // never redirected by the client and reuses no connection; later requests of the same client
  // to that name and port may take the pinned addresses from its name cache. Ignored when the
  // URL's host is an address. Through a proxy the proxy connects, and pins nothing.
  std::vector<std::string> pinnedAddresses;
  // The client's stream-idle limit also bounds the wait for the response header, counted from
  // the moment the request is sent: a server that accepts a streamed request and never answers
  // then fails with "no response from <host> for 60s" instead of holding the caller until the
  // whole-exchange limit. For streamed answers, whose header a live server sends at once; a
  // request answered only once the whole body is ready leaves it off.
  bool idleLimitCoversHead = false;
};

// A hook may rewrite a request before it is sent (compress the body, add headers); an error
// stops the request.
using RequestHook = std::function<Status(Request&)>;

// A streamed response body. Not thread-safe; dropping it aborts the transfer.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Waits for at least one byte and returns up to buf.size() bytes; 0 at the end of the body.
  Result<std::size_t> Read(std::span<char> buf);
  // One line without its line end ("\n" or "\r\n"); nullopt at the end of the body. A line of
  // more than maxBytes bytes is a TooLarge error. A last line without a line end is returned.
  Result<std::optional<std::string>> ReadLine(std::size_t maxBytes);

 protected:
  // Read without the bytes that ReadLine has read ahead.
  virtual Result<std::size_t> ReadSome(std::span<char> buf) = 0;

 private:
  std::string pending_;  // bytes read ahead by ReadLine
  std::size_t pendingPos_ = 0;
};

// Reads the rest of a body; more than limit bytes is a TooLarge error.
Result<std::string> ReadAll(BodyReader& body, std::size_t limit);

struct Response {
  int status = 0;
  std::string reason;    // the status line's reason phrase, or the standard one when it had none
  std::string protocol;  // "HTTP/1.1", "HTTP/2"
  Headers headers;
  std::string url;                     // the final URL after redirects
  std::string body;                    // filled by Do
  std::unique_ptr<BodyReader> stream;  // set by DoStream

  // "200 OK".
  std::string StatusText() const;
};

// The standard reason phrase of a status code ("Not Found"), empty for an unknown code.
std::string_view StatusReason(int status);

// An error of kind HttpStatus carrying the status: "401 Unauthorized", followed by ": " and the
// body when the body is not empty (cut to a few hundred bytes).
Error ErrorFromResponse(const Response& resp, std::string_view body = {});

// gzip at the default level.
Result<std::string> GzipCompress(std::string_view data);
// Inflates gzip (or zlib) data; more than limit bytes out is a TooLarge error.
Result<std::string> GzipDecompress(std::string_view data, std::size_t limit);
// The request hook that gzips a POST or PUT body unless the body is empty or the request already
// names a Content-Encoding; it sets "Content-Encoding: gzip".
Status GzipRequestBody(Request& req);

// The CA bundle that HTTPS requests verify against (the system's certificates).
std::string DefaultCaBundle();

// The default of HttpOptions::streamIdleTimeout: 60 s unless SetDefaultStreamIdleTimeout changed
// it. A process setting, so that a program can shorten it for every client it makes (tests of the
// whole program do).
std::chrono::milliseconds DefaultStreamIdleTimeout();
// For clients whose options are made after the call; zero or negative sets no limit.
void SetDefaultStreamIdleTimeout(std::chrono::milliseconds limit);

// Requests to a plain-HTTP server on this machine (a loopback address or "localhost", no proxy
// from the environment for it) bypass libcurl, whose tree of libraries costs a process more to
// load than such an exchange takes; TLS, proxies and every other host stay with libcurl. On by
// default; tests turn it off to run the same exchanges through libcurl.
void SetDirectLoopbackHttp(bool on);
// Whether a request to the URL is served without libcurl.
bool BypassesHttpLibrary(std::string_view url);

struct HttpOptions {
  // The limit on the whole exchange, connection, redirects and the reading of a streamed body
  // included; zero or negative is no limit.
  std::chrono::milliseconds timeout{0};
  // Once the final response's header has arrived, the longest wait for the next byte of its body
  // while the reader waits for one: a stalled stream then fails with "no data from <host> for
  // 60s" (a Timeout error) instead of holding the reader until the whole-exchange limit. Zero or
  // negative is no limit. Time the reader spends away from the body does not count.
  std::chrono::milliseconds streamIdleTimeout = DefaultStreamIdleTimeout();
  std::chrono::milliseconds connectTimeout{30000};
  bool followRedirects = true;
  // Redirects followed before the request fails with "too many redirects".
  int maxRedirects = 10;
  // Gzip request bodies (GzipRequestBody), after the hooks.
  bool gzipRequests = false;
  std::vector<RequestHook> hooks;
  // Bound of the body that Do reads whole.
  std::size_t maxBodyBytes = 64u << 20;
  // Sent as User-Agent unless the request names one; empty sends none.
  std::string userAgent;
  // Empty uses DefaultCaBundle().
  std::string caBundle;
};

// One client per user (adapter, tool). Cheap to copy: copies share the options, the in-memory
// cookie jar and the connection cache. Safe to use from several threads at once.
class HttpClient {
 public:
  explicit HttpClient(HttpOptions opts = {});
  ~HttpClient();
  HttpClient(const HttpClient&);
  HttpClient& operator=(const HttpClient&);
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;

  // Sends the request and reads the whole body (bounded by maxBodyBytes: TooLarge beyond).
  // A status of 400 and above is a response, not an error.
  Result<Response> Do(const Context& ctx, Request req);
  // Sends the request and returns once the final response's header has arrived; the body is
  // read through Response::stream. The context and the time-out keep bounding the reading.
  Result<Response> DoStream(const Context& ctx, Request req);

  const HttpOptions& Options() const;

 private:
  std::shared_ptr<detail::HttpShared> shared_;
};

}  // namespace lumect::base
