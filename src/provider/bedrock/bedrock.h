// The adapter for Amazon Bedrock's Converse interface: ConverseStream for inferences, Converse
// for summaries, requests signed with the credentials of the standard AWS configuration chain.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "aws/config.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "provider/config.h"
#include "provider/provider.h"

namespace lumect::provider::bedrock {

inline constexpr std::string_view kDefaultModelID = "anthropic.claude-opus-4-6-20250626-v1:0";
inline constexpr std::string_view kDefaultRegion = "us-east-1";

// Registers the factory for the provider type "bedrock". Call once at start, before
// provider::RegisterPresets.
void Register();

// Construction knobs beyond the provider settings, for tests.
struct Options {
  base::Clock* clock = nullptr;  // latency, retry waits and credential expiry; real when null
  // The AWS configuration chain's inputs (environment, endpoints); its region is always the one
  // the provider settings give.
  aws::LoadOptions aws;
  // The runtime endpoint. Empty: AWS_ENDPOINT_URL_BEDROCK_RUNTIME, AWS_ENDPOINT_URL, the
  // profile's endpoint_url, else the regional endpoint.
  std::string endpoint;
  // Attempts per request (the client's standard retry mode for throttling and server errors).
  int maxAttempts = 3;
};

// What one Converse or ConverseStream call sends: the model (it goes into the path) and the body.
struct ConverseInput {
  std::string modelId;
  base::Json body;
};

class RuntimeClient;

class Bedrock final : public Provider, public std::enable_shared_from_this<Bedrock> {
 public:
  static base::Result<std::shared_ptr<Bedrock>> New(const Config& cfg, Options opts = {});
  ~Bedrock() override;
  Bedrock(const Bedrock&) = delete;
  Bedrock& operator=(const Bedrock&) = delete;

  int64_t MaxContextTokens() const override;
  std::string Name() const override { return "bedrock"; }
  // Safe to call from several threads at once; each stream keeps its own state.
  EventStream StreamInference(const base::Context& ctx, std::vector<Message> messages,
                              std::vector<ToolDef> tools) override;
  base::Result<std::string> Summarize(const base::Context& ctx, const std::string& text,
                                      int64_t maxTokens) override;

  ConverseInput buildConverseInput(const std::vector<Message>& messages,
                                   const std::vector<ToolDef>& tools) const;

  const std::string& ModelID() const { return modelID_; }
  const std::string& Region() const;
  const std::string& Endpoint() const;

 private:
  Bedrock() = default;
  void runStream(const base::Context& ctx, const std::vector<Message>& messages,
                 const std::vector<ToolDef>& tools, const StreamYield& yield) const;

  std::shared_ptr<RuntimeClient> client_;
  base::Clock* clock_ = nullptr;
  std::string modelID_;
  Config cfg_;
};

}  // namespace lumect::provider::bedrock
