// What the two HTTP engines share: libcurl's (http.cpp) and the direct one for plain-HTTP
// servers on this machine (http_direct.cpp).
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http.h"

namespace lumect::base::detail {

bool EqualFold(std::string_view a, std::string_view b);
std::string_view TrimSpace(std::string_view s);
// The URL for error texts: no user information, no query, no fragment.
std::string SafeUrl(std::string_view url);
// The host and port of a URL as written in it, without user information ("127.0.0.1:8080").
std::string UrlHost(std::string_view url);
// "60s" for whole seconds, else "250ms".
std::string ShortDuration(std::chrono::milliseconds d);

// Runs the client's hooks and the body's gzip, then checks every header: a request that leaves
// here is the one that goes on the wire, whichever engine sends it.
Status PrepareRequest(const HttpOptions& opts, Request& req);

// The cookies that servers reached by the direct engine set, kept per host and port for the
// client's life. libcurl keeps its own jar for everything else; the two never meet, since a
// host is served by one engine only.
class DirectCookieJar {
 public:
  void Store(const std::string& origin, std::string_view setCookie);
  // "a=1; b=2", or empty.
  std::string Header(const std::string& origin) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> jar_;
};

// What the direct engine made of a request: the response with its body stream, or a redirect to
// a place it does not serve, which libcurl continues.
struct DirectOutcome {
  std::optional<Response> response;
  std::optional<Request> handoff;
  int redirectsUsed = 0;
};

// Whether the direct engine takes the request (plain HTTP to a loopback address, no proxy).
bool DirectServes(const Request& req);

// Sends a prepared request that DirectServes took.
Result<DirectOutcome> DirectDoStream(const HttpOptions& opts, DirectCookieJar& jar,
                                     const Context& ctx, Request req,
                                     std::chrono::steady_clock::time_point start);

}  // namespace lumect::base::detail
