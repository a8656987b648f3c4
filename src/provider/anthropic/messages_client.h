// A small client for the Anthropic Messages interface: a POST to <base URL>/v1/messages with the
// published API version, the key under X-Api-Key (and a bearer token when the environment names
// one), and the retry rules for transient failures (no answer, 408, 409, 429, 5xx — 529
// "overloaded" among them — or the server's own retry hint), honouring retry-after headers.
// Every back-off wait goes through a Clock so tests can advance time.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http.h"

namespace lumect::provider::anthropic {

// The API version every request names.
inline constexpr std::string_view kAPIVersion = "2023-06-01";
// The path under the base URL.
inline constexpr std::string_view kMessagesPath = "v1/messages";

struct ClientOptions {
  std::string baseURL;    // the root of the service, without a version; a trailing "/" is dropped
  std::string apiKey;     // sent as X-Api-Key, also when empty
  std::string authToken;  // when not empty, also sent as "authorization: Bearer <token>"
  base::HttpClient http;
  base::Clock* clock = nullptr;  // the real clock when null
  int maxRetries = 2;            // repeats of a transient failure; negative counts as 0
};

// The defaults the process environment gives before the adapter's settings apply.
struct EnvironmentDefaults {
  std::string baseURL;    // ANTHROPIC_BASE_URL
  std::string apiKey;     // ANTHROPIC_API_KEY
  std::string authToken;  // ANTHROPIC_AUTH_TOKEN
};
EnvironmentDefaults ReadEnvironment();

class MessagesClient {
 public:
  // The retries of a request when the settings name none.
  static constexpr int kDefaultMaxRetries = 2;
  // The limit on one whole exchange, the reading of a streamed answer included. Long answers
  // with extended thinking can take minutes; the limit only ends connections that hang.
  static constexpr std::chrono::minutes kDefaultTimeout{10};

  explicit MessagesClient(ClientOptions opts);

  // POSTs the JSON body to the messages endpoint, repeating transient failures. The result is
  // the final answer, whose body is still unread in `stream`: a 2xx answer, or an error status.
  // A failure to get any answer is an error.
  base::Result<base::Response> Post(const base::Context& ctx, const std::string& body,
                                    bool streaming) const;

  // The error of a refused request: "<status> <reason>: <service message>", carrying the status.
  // Reads (a bounded part of) the body and closes it.
  base::Error ResponseError(base::Response& resp) const;
  // The text with the API key and bearer token blotted out, for anything that may be shown.
  std::string Redact(std::string text) const;
  base::Error Redact(const base::Error& err) const;

  const std::string& URL() const { return url_; }

  // The wait before retry number `retry` (0 for the first): a retry-after-ms or retry-after
  // header of more than 0 and at most a minute wins; otherwise an exponential back-off from half
  // a second up to eight seconds, less up to a quarter of jitter.
  static std::chrono::nanoseconds RetryDelay(const base::Headers& headers, int retry,
                                             base::WallTime now);
  // Whether an answer with this status and these headers is worth repeating.
  static bool ShouldRetry(int status, const base::Headers& headers);

 private:
  ClientOptions opts_;
  std::string url_;
};

}  // namespace lumect::provider::anthropic
