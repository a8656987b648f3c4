// A small client for the Chat Completions interface: a POST under the base URL with the bearer
// key, the organisation and project headers, and the retry rules for transient failures (no
// answer, 408, 409, 429, 5xx, or the server's own retry hint), honouring the server's retry-after
// headers. Every back-off wait goes through a Clock so tests can advance time.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http.h"

namespace lumect::provider::openai {

struct ClientOptions {
  std::string baseURL;  // without a trailing "/"
  std::string apiKey;   // sent as "Bearer <key>"; empty sends no Authorization header
  base::HttpClient http;
  base::Clock* clock = nullptr;  // the real clock when null
  // Sent with every request (organisation and project ids).
  base::Headers extraHeaders;
};

class ChatClient {
 public:
  // The retries of a request when the caller names no count.
  static constexpr int kDefaultMaxRetries = 2;

  explicit ChatClient(ClientOptions opts);

  // POSTs the JSON body to base URL + "/" + path. Transient failures are repeated up to
  // maxRetries times (negative counts as 0). The result is the final answer: a 2xx answer whose
  // body is to be read from `stream`, or an error status whose body is still unread in `stream`.
  // A failure to get any answer is an error.
  base::Result<base::Response> Post(const base::Context& ctx, std::string_view path,
                                    const std::string& body, bool streaming, int maxRetries) const;

  const std::string& BaseURL() const { return opts_.baseURL; }
  const base::HttpClient& Http() const { return opts_.http; }

  // The wait before retry number `retry` (0 for the first): a retry-after-ms or retry-after
  // header of more than 0 and at most a minute wins; otherwise an exponential back-off from half
  // a second up to eight seconds, less up to a quarter of jitter.
  static std::chrono::nanoseconds RetryDelay(const base::Headers& headers, int retry,
                                             base::WallTime now);
  // Whether an answer with this status and these headers is worth repeating.
  static bool ShouldRetry(int status, const base::Headers& headers);
  // A connection that a server on this machine or the local network refused.
  bool localRefusal(const base::Error& err) const;

 private:
  ClientOptions opts_;
};

}  // namespace lumect::provider::openai
