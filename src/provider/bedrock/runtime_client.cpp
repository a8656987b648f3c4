/*
 * Sends signed JSON POST requests to the Converse operations and turns the answers into JSON,
 * events or errors. Converse and ConverseStream share one retry loop, Send, and differ in what
 * they do with a 2xx answer: the first parses the whole body, the second hands the open body to a
 * ConverseEventStream. From there Next pulls bytes through the frame decoder and EventFromMessage.
 * Retries end once Send returns, so a failure in the middle of a stream goes to the caller and
 * ends that stream.
 */
#include "provider/bedrock/runtime_client.h"

#include <algorithm>
#include <array>
#include <random>

#include "aws/sigv4.h"

namespace lumect::provider::bedrock {

namespace {

// A missing key, a value of another type and a non-object all give an empty string, so callers
// test only for emptiness.
std::string StringMember(const base::Json& j, const char* key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// "ValidationException:http://internal.amazon.com/coral/..." names the code before the colon.
std::string ShortCode(std::string code) {
  if (auto colon = code.find(':'); colon != std::string::npos) code.resize(colon);
  if (auto hash = code.rfind('#'); hash != std::string::npos) code = code.substr(hash + 1);
  return code;
}

bool RetryableCode(const std::string& code) {
  static const std::array<std::string_view, 7> kCodes = {
      "ThrottlingException",          "ServiceUnavailableException", "InternalServerException",
      "ModelNotReadyException",       "TooManyRequestsException",    "RequestTimeout",
      "ServiceQuotaExceededException"};
  return std::find(kCodes.begin(), kCodes.end(), code) != kCodes.end();
}

bool RetryableStatus(int status) {
  return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

}  // namespace

base::Error ErrorFromAwsResponse(const base::Response& resp) {
  std::string code = ShortCode(resp.headers.Get("x-amzn-ErrorType").value_or(""));
  std::string message;
  if (auto doc = base::Parse(resp.body); doc && doc->is_object()) {
    message = StringMember(*doc, "message");
    if (message.empty()) message = StringMember(*doc, "Message");
    // The header wins; the body's "__type" is used only when the header gave no code.
    if (code.empty()) code = ShortCode(StringMember(*doc, "__type"));
  }
  std::string text = code.empty() ? resp.StatusText() : code;
  if (!message.empty()) text += ": " + message;
  // With neither a code nor a message the body is not in the AWS error shape, so the generic
  // conversion receives the raw text instead of losing it.
  if (code.empty() && message.empty() && !resp.body.empty()) {
    return base::ErrorFromResponse(resp, resp.body);
  }
  return base::Error::Http(resp.status, text);
}

base::Result<ConverseEvent> EventFromMessage(const aws::eventstream::Message& message) {
  std::string kind = message.StringHeader(":message-type");
  if (kind == "event") {
    ConverseEvent ev;
    ev.type = message.StringHeader(":event-type");
    if (ev.type.empty()) return base::Failf("event without :event-type");
    if (message.payload.empty()) {
      // An event without a payload gets an empty object, which keeps the payload of every returned
      // event a JSON object.
      ev.payload = base::Json::object();
    } else {
      auto doc = base::Parse(message.payload);
      if (!doc || !doc->is_object()) {
        return base::Failf("invalid JSON payload in {} event", ev.type);
      }
      ev.payload = std::move(*doc);
    }
    return ev;
  }
  if (kind == "exception") {
    std::string type = message.StringHeader(":exception-type");
    if (type.empty()) type = "exception";
    std::string text;
    if (auto doc = base::Parse(message.payload); doc && doc->is_object()) {
      text = StringMember(*doc, "message");
      if (text.empty()) text = StringMember(*doc, "Message");
    }
    return base::Fail(base::Error(text.empty() ? type : type + ": " + text));
  }
  if (kind == "error") {
    std::string code = message.StringHeader(":error-code");
    std::string text = message.StringHeader(":error-message");
    if (code.empty()) code = "error";
    return base::Fail(base::Error(text.empty() ? code : code + ": " + text));
  }
  return base::Failf("unknown event-stream message type \"{}\"", kind);
}

// Complete frames already buffered are handed out before the body is read again, so one read may
// serve several calls. A failure sets failed_, and later calls then fail at once rather than
// decode from an unknown position in the stream.
base::Result<std::optional<ConverseEvent>> ConverseEventStream::Next() {
  if (failed_) return base::Failf("event stream already failed");
  auto fail = [&](base::Error err) -> base::Result<std::optional<ConverseEvent>> {
    failed_ = true;
    return base::Fail(std::move(err));
  };
  char buf[16384];
  while (true) {
    auto msg = decoder_.Next();
    if (!msg) return fail(msg.error());
    if (*msg) {
      auto ev = EventFromMessage(**msg);
      if (!ev) return fail(ev.error());
      return std::optional<ConverseEvent>(std::move(*ev));
    }
    if (!body_) return fail(base::Error("event stream closed"));
    auto n = body_->Read(std::span<char>(buf, sizeof buf));
    if (!n) return fail(n.error());
    if (*n == 0) {
      // The body may end only between frames; leftover bytes mean that the last frame was cut off.
      if (decoder_.Buffered() > 0) return fail(base::Error("event stream: truncated message"));
      return std::optional<ConverseEvent>{};
    }
    decoder_.Feed(std::string_view(buf, *n));
  }
}

// The clock is kept as a plain pointer and must outlive the client. At least one attempt is made
// even for a zero or negative maxAttempts. Trailing slashes are dropped from the endpoint because
// the request paths begin with one.
RuntimeClient::RuntimeClient(aws::Config config, std::string endpoint, base::Clock* clock,
                             int maxAttempts)
    : config_(std::move(config)),
      endpoint_(std::move(endpoint)),
      clock_(clock),
      maxAttempts_(std::max(1, maxAttempts)) {
  while (endpoint_.ends_with("/")) endpoint_.pop_back();
  base::HttpOptions o;
  o.userAgent = "lumect";
  http_ = base::HttpClient(o);
}

base::Result<base::Response> RuntimeClient::Send(const base::Context& ctx, const std::string& path,
                                                 const std::string& body, bool stream) const {
  // One generator per thread lets concurrent calls draw their jitter without a lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::optional<base::Error> last;
  for (int attempt = 0; attempt < maxAttempts_; ++attempt) {
    if (attempt > 0) {
      // Exponential back-off with full jitter, at most 20 seconds.
      double cap = std::min(20.0, static_cast<double>(1u << std::min(attempt, 5)));
      // The cap is 2 seconds before the second attempt, then 4, 8 and 16; the next step gives 32
      // and is cut to 20. The wait is drawn evenly between zero and the cap.
      std::uniform_real_distribution<double> dist(0, cap);
      auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::duration<double>(dist(rng)));
      if (auto st = clock_->Sleep(ctx, wait); !st) return base::Fail(st.error());
    }
    if (auto err = ctx.Err()) return base::Fail(*err);
    // Credentials, request and signature are made anew on each attempt: the request is moved into
    // the HTTP client, and a signature carries its signing time.
    auto creds = config_.credentials->Retrieve(ctx);
    if (!creds) return base::Fail(base::Wrap(creds.error(), "retrieving AWS credentials"));
    base::Request req{.method = "POST", .url = endpoint_ + path, .body = body};
    req.headers.Set("content-type", "application/json");
    req.headers.Set("accept", stream ? "application/vnd.amazon.eventstream" : "application/json");
    // Signing comes after the URL, body and headers are set, since the signature is computed from
    // the request.
    if (auto st = aws::SignRequest(req, *creds,
                                   {.region = config_.region,
                                    .service = "bedrock",
                                    .signingTime = std::chrono::system_clock::now()});
        !st) {
      return base::Fail(st.error());
    }
    auto resp = stream ? http_.DoStream(ctx, std::move(req)) : http_.Do(ctx, std::move(req));
    if (!resp) {
      // A cancelled call or a passed deadline is final; another attempt would run under the same
      // context.
      if (ctx.Err() || base::Is(resp.error(), base::ErrorKind::Cancelled) ||
          base::Is(resp.error(), base::ErrorKind::DeadlineExceeded)) {
        return base::Fail(resp.error());
      }
      last = resp.error();
      continue;  // a connection failure is transient
    }
    if (resp->status >= 200 && resp->status < 300) return std::move(*resp);
    if (stream && resp->stream) {
      // A failed streaming call still has its error text in the stream. It is read into body, up
      // to 1 MiB, because ErrorFromAwsResponse looks only there; if the read fails, the status and
      // headers still describe the error.
      auto text = base::ReadAll(*resp->stream, 1u << 20);
      resp->body = text ? *text : std::string();
      resp->stream.reset();
    }
    base::Error err = ErrorFromAwsResponse(*resp);
    std::string code = ShortCode(resp->headers.Get("x-amzn-ErrorType").value_or(""));
    // Either sign is enough for a retry: a 400 with the code ThrottlingException is tried again,
    // and so is a 503 without a code.
    if (!RetryableStatus(resp->status) && !RetryableCode(code)) return base::Fail(err);
    last = std::move(err);
  }
  return base::Fail(last ? *last : base::Error("request failed"));
}

base::Result<base::Json> RuntimeClient::Converse(const base::Context& ctx,
                                                 const std::string& modelId,
                                                 const base::Json& body) const {
  auto resp =
      Send(ctx, "/model/" + aws::UriEscape(modelId) + "/converse", base::Marshal(body), false);
  if (!resp) return base::Fail(resp.error());
  auto doc = base::Parse(resp->body);
  if (!doc || !doc->is_object()) return base::Failf("invalid JSON answer");
  return std::move(*doc);
}

base::Result<ConverseEventStream> RuntimeClient::ConverseStream(const base::Context& ctx,
                                                                const std::string& modelId,
                                                                const base::Json& body) const {
  auto resp = Send(ctx, "/model/" + aws::UriEscape(modelId) + "/converse-stream",
                   base::Marshal(body), true);
  if (!resp) return base::Fail(resp.error());
  if (!resp->stream) return base::Failf("answer without a body");
  return ConverseEventStream(std::move(resp->stream));
}

}  // namespace lumect::provider::bedrock
