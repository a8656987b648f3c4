#include "provider/anthropic/messages_client.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <random>

#include "base/json.h"
#include "base/utf8.h"
#include "provider/retry.h"

namespace lumect::provider::anthropic {
namespace {

// Of an error answer, only this much is read; the text shown is cut further.
constexpr std::size_t kMaxErrorBody = 1u << 20;
constexpr std::size_t kMaxErrorText = 2048;
constexpr std::string_view kRedacted = "[redacted]";

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Secrets shorter than this are not searched for: they would blot out ordinary words.
constexpr std::size_t kMinSecretBytes = 8;

void ReplaceAll(std::string& text, std::string_view what, std::string_view with) {
  if (what.size() < kMinSecretBytes) return;
  for (std::size_t pos = text.find(what); pos != std::string::npos;
       pos = text.find(what, pos + with.size())) {
    text.replace(pos, what.size(), with);
  }
}

// "<type>: <message>" of the service's error object, or nothing when the body is not one.
std::optional<std::string> ServiceMessage(std::string_view body) {
  auto parsed = base::Parse(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto err = parsed->find("error");
  if (err == parsed->end() || !err->is_object()) return std::nullopt;
  std::string type, message;
  if (auto t = err->find("type"); t != err->end() && t->is_string()) type = t->get<std::string>();
  if (auto m = err->find("message"); m != err->end() && m->is_string()) {
    message = m->get<std::string>();
  }
  if (message.empty()) return type.empty() ? std::nullopt : std::optional(type);
  return type.empty() ? message : type + ": " + message;
}

}  // namespace

EnvironmentDefaults ReadEnvironment() {
  return {Env("ANTHROPIC_BASE_URL"), Env("ANTHROPIC_API_KEY"), Env("ANTHROPIC_AUTH_TOKEN")};
}

MessagesClient::MessagesClient(ClientOptions opts) : opts_(std::move(opts)) {
  if (opts_.clock == nullptr) opts_.clock = &base::RealClock();
  std::string_view base = opts_.baseURL;
  while (base.ends_with('/')) base.remove_suffix(1);
  url_ = std::string(base) + "/" + std::string(kMessagesPath);
}

bool MessagesClient::ShouldRetry(int status, const base::Headers& headers) {
  return ShouldRetryStatus(status, headers);
}

std::chrono::nanoseconds MessagesClient::RetryDelay(const base::Headers& headers, int retry,
                                                    base::WallTime now) {
  return provider::RetryDelay(headers, retry, now);
}

base::Result<base::Response> MessagesClient::Post(const base::Context& ctx, const std::string& body,
                                                  bool streaming) const {
  int maxRetries = std::max(0, opts_.maxRetries);
  base::Request proto;
  proto.method = "POST";
  proto.url = url_;
  proto.headers.Set("X-Api-Key", opts_.apiKey);
  if (!opts_.authToken.empty()) proto.headers.Set("authorization", "Bearer " + opts_.authToken);
  proto.headers.Set("anthropic-version", std::string(kAPIVersion));
  proto.headers.Set("Content-Type", "application/json");
  proto.headers.Set("Accept", streaming ? "text/event-stream" : "application/json");
  proto.idleLimitCoversHead = streaming;
  proto.body = body;

  base::HttpClient http = opts_.http;
  for (int retry = 0;; ++retry) {
    auto resp = http.DoStream(ctx, proto);
    bool last = retry >= maxRetries;
    std::chrono::nanoseconds wait{0};
    if (!resp) {
      // Nothing to repeat once the caller gave up, nor for a request that can never be sent.
      // Nor for a server on this machine or the local network that is not listening: the
      // agent's retries wait and say so.
      if (last || ctx.IsDone() || base::Is(resp.error(), base::ErrorKind::Invalid) ||
          (provider::IsConnectionRefused(resp.error()) && provider::IsLocalEndpoint(url_))) {
        return base::Fail(Redact(resp.error()));
      }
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

base::Error MessagesClient::ResponseError(base::Response& resp) const {
  int status = resp.status;
  std::string head = fmt::format("{} {}", status, base::StatusReason(status));
  base::Result<std::string> body = resp.body;
  if (resp.stream) {
    body = base::ReadAll(*resp.stream, kMaxErrorBody);
    resp.stream.reset();
  }
  if (!body || body->empty()) return base::Error::Http(status, head);
  std::string text = ServiceMessage(*body).value_or(*body);
  text = base::ToValidUTF8(base::TruncateUTF8(text, kMaxErrorText), "\uFFFD");
  return base::Error::Http(status, Redact(head + ": " + text));
}

std::string MessagesClient::Redact(std::string text) const {
  ReplaceAll(text, opts_.apiKey, kRedacted);
  ReplaceAll(text, opts_.authToken, kRedacted);
  return text;
}

base::Error MessagesClient::Redact(const base::Error& err) const {
  std::string text = err.Text();
  std::string clean = Redact(text);
  if (clean == text) return err;
  // The cause chain would still hold the secret: keep only the kind (and status).
  if (err.HttpStatus() != 0) return base::Error::Http(err.HttpStatus(), clean);
  base::ErrorKind kind = base::ErrorKind::None;
  for (const base::Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->Kind() != base::ErrorKind::None) {
      kind = e->Kind();
      break;
    }
  }
  return base::Error(clean, kind);
}

}  // namespace lumect::provider::anthropic
