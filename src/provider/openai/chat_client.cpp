#include "provider/openai/chat_client.h"

#include "provider/retry.h"

namespace lumect::provider::openai {
ChatClient::ChatClient(ClientOptions opts) : opts_(std::move(opts)) {
  if (opts_.clock == nullptr) opts_.clock = &base::RealClock();
}

bool ChatClient::ShouldRetry(int status, const base::Headers& headers) {
  return ShouldRetryStatus(status, headers);
}

std::chrono::nanoseconds ChatClient::RetryDelay(const base::Headers& headers, int retry,
                                                base::WallTime now) {
  return provider::RetryDelay(headers, retry, now);
}

bool ChatClient::localRefusal(const base::Error& err) const {
  return provider::IsConnectionRefused(err) && provider::IsLocalEndpoint(opts_.baseURL);
}

base::Result<base::Response> ChatClient::Post(const base::Context& ctx, std::string_view path,
                                              const std::string& body, bool streaming,
                                              int maxRetries) const {
  maxRetries = std::max(0, maxRetries);
  base::Request proto;
  proto.method = "POST";
  proto.url = opts_.baseURL + "/" + std::string(path);
  // An empty key is no credential: "Bearer " alone only earns a refusal.
  if (!opts_.apiKey.empty()) proto.headers.Set("Authorization", "Bearer " + opts_.apiKey);
  proto.headers.Set("Content-Type", "application/json");
  proto.headers.Set("Accept", streaming ? "text/event-stream" : "application/json");
  proto.idleLimitCoversHead = streaming;
  for (const auto& f : opts_.extraHeaders.Fields()) proto.headers.Set(f.name, f.value);
  proto.body = body;

  base::HttpClient http = opts_.http;
  for (int retry = 0;; ++retry) {
    auto resp = http.DoStream(ctx, proto);
    bool last = retry >= maxRetries;
    std::chrono::nanoseconds wait{0};
    if (!resp) {
      // Nothing to repeat once the caller gave up, nor for a request that can never be sent.
      if (last || ctx.IsDone() || base::Is(resp.error(), base::ErrorKind::Invalid)) return resp;
      // Nothing listens there: the agent's retries wait and say so.
      if (localRefusal(resp.error())) return resp;
      wait = RetryDelay({}, retry, opts_.clock->WallNow());
    } else {
      bool ok = resp->status >= 200 && resp->status < 300;
      if (ok || last || !ShouldRetry(resp->status, resp->headers)) return resp;
      wait = RetryDelay(resp->headers, retry, opts_.clock->WallNow());
      resp->stream.reset();  // drop the refused answer's body before waiting
    }
    if (auto slept = opts_.clock->Sleep(ctx, wait); !slept) return base::Fail(slept.error());
  }
}

}  // namespace lumect::provider::openai
