// The Bedrock runtime client: signed JSON requests to the Converse operations, the standard retry
// mode, AWS error answers turned into errors, and the event stream of ConverseStream.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "aws/config.h"
#include "aws/eventstream.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json.h"

namespace lumect::provider::bedrock {

// One event of a ConverseStream answer: its :event-type and its decoded JSON payload.
struct ConverseEvent {
  std::string type;
  base::Json payload;
};

// The event stream of one answer. Not thread-safe. Dropping it closes the connection.
class ConverseEventStream {
 public:
  explicit ConverseEventStream(std::unique_ptr<base::BodyReader> body) : body_(std::move(body)) {}
  // The next event; nullopt at the clean end of the stream; an error for a broken frame, a bad
  // payload, an exception or error message, or a transport failure.
  base::Result<std::optional<ConverseEvent>> Next();
  void Close() { body_.reset(); }

 private:
  std::unique_ptr<base::BodyReader> body_;
  aws::eventstream::Decoder decoder_;
  bool failed_ = false;
};

// Turns one decoded frame into an event or the error it reports.
base::Result<ConverseEvent> EventFromMessage(const aws::eventstream::Message& message);

class RuntimeClient {
 public:
  RuntimeClient(aws::Config config, std::string endpoint, base::Clock* clock, int maxAttempts);

  // POST /model/{modelId}/converse: the JSON answer.
  base::Result<base::Json> Converse(const base::Context& ctx, const std::string& modelId,
                                    const base::Json& body) const;
  // POST /model/{modelId}/converse-stream: the answer's event stream.
  base::Result<ConverseEventStream> ConverseStream(const base::Context& ctx,
                                                   const std::string& modelId,
                                                   const base::Json& body) const;

  const std::string& Region() const { return config_.region; }
  const std::string& Endpoint() const { return endpoint_; }

 private:
  base::Result<base::Response> Send(const base::Context& ctx, const std::string& path,
                                    const std::string& body, bool stream) const;

  aws::Config config_;
  std::string endpoint_;
  base::Clock* clock_;
  int maxAttempts_;
  mutable base::HttpClient http_;  // safe to share between threads
};

// The error of an AWS JSON error answer: "ValidationException: <message>", of kind HttpStatus.
base::Error ErrorFromAwsResponse(const base::Response& resp);

}  // namespace lumect::provider::bedrock
