// The adapter for every service that speaks the OpenAI Chat Completions interface (the public
// service and the hosted and local presets of type "openai"): request building, the streamed
// answer turned into stream events, summaries, context-window discovery and model listings.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "provider/config.h"
#include "provider/model_metadata.h"
#include "provider/provider.h"

namespace lumect::provider::openai {

class ChatClient;

// The public endpoint used when no base URL is configured.
std::string PublicBaseURL();

// Registers the factory for the provider type "openai". Call once at start, before
// provider::RegisterPresets.
void Register();

// Construction knobs beyond the provider settings, for tests.
struct Options {
  base::Clock* clock = nullptr;  // back-offs and latency; the real clock when null
  bool discoverContext = true;   // run the background context-window discovery
};

struct ProfileCell;

class OpenAI final : public Provider,
                     public ModelProfileSource,
                     public std::enable_shared_from_this<OpenAI> {
 public:
  // Never fails; a bad base URL fails at the first request.
  static base::Result<std::shared_ptr<OpenAI>> New(const Config& cfg, Options opts = {});
  ~OpenAI() override;
  OpenAI(const OpenAI&) = delete;
  OpenAI& operator=(const OpenAI&) = delete;

  int64_t MaxContextTokens() const override;
  std::string Name() const override { return "openai"; }
  // Safe to call from several threads at once; each stream keeps its own state.
  EventStream StreamInference(const base::Context& ctx, std::vector<Message> messages,
                              std::vector<ToolDef> tools) override;
  base::Result<std::string> Summarize(const base::Context& ctx, const std::string& text,
                                      int64_t maxTokens) override;
  provider::ModelProfile ModelProfile() const override;

  // The Chat Completions body for the formatted messages and tools (no streaming fields).
  base::Json completionParams(base::Json messages, base::Json tools) const;
  // extra_body with the thinking switch folded into chat_template_kwargs.
  base::Json extraFields() const;

  const std::string& BaseURL() const { return baseURL_; }
  const std::string& ModelID() const { return modelID_; }
  // Blocks until the background discovery has ended (tests).
  void WaitForDiscovery() const;

 private:
  OpenAI(const Config& cfg, Options opts);
  struct AttemptResult;
  void runStream(const base::Context& ctx, const std::vector<Message>& messages,
                 const std::vector<ToolDef>& tools, const StreamYield& yield) const;
  // One attempt: false when the consumer declined; err set when the attempt failed.
  bool doStream(const base::Context& ctx, const std::string& body, const StreamYield& yield,
                std::optional<base::Error>& err) const;

  // The variable that holds a key for the service at the base URL (OpenAI's, OpenRouter's).
  const char* serviceKeyVariable() const;
  // The error of a request that needs a key and has none; nullopt when one may be sent.
  std::optional<base::Error> missingKey() const;

  Config cfg_;
  std::string modelID_;
  std::string baseURL_;
  std::string apiKey_;  // the configured key, else the service's own variable
  base::Clock* clock_;
  base::HttpClient httpClient_;
  std::unique_ptr<ChatClient> client_;
  std::shared_ptr<ProfileCell> profile_;
  base::CancelFunc stopDiscovery_;
  std::thread discovery_;
};

// Request building (exposed for tests and for the model listing).
base::Json formatMessages(const std::vector<Message>& messages);
base::Json formatTools(const std::vector<ToolDef>& tools);
// One trailing "/" removed, and "/v1" appended unless the URL already ends in a version.
std::string normalizeURL(std::string_view u);
// The text after the last "/" is "v" and one or more digits.
bool hasVersionSuffix(std::string_view u);

// A transport or stream failure as the rest of the system sees it: "inference error: %w".
base::Error mapError(const base::Error& err);
// An error answer of the service: reads the whole body, and names the status, its reason and
// the service's message ("context window exceeded: %s" when it is about the context length).
// The error carries the status.
base::Error mapResponseError(base::Response& resp);

// One model of a service's list, as the pickers show it.
struct ListedModel {
  double PromptPrice = 0;
  double CompletionPrice = 0;
  bool PricingKnown = false;
  std::vector<std::string> ReasoningLevels;
  std::string DefaultReasoning;
  int64_t ContextWindow = 0;
  std::string ID;
  bool Free = false;
  bool TextGeneration = false;
  bool Reasoning = false;
  bool CapabilityKnown = false;

  bool operator==(const ListedModel&) const = default;
};

// The models of an OpenAI-compatible endpoint (or the kelpmoor catalogue), sorted by id. With
// freeOnly, only models that cost nothing.
base::Result<std::vector<ListedModel>> ListModelsDetailed(const base::Context& ctx, bool freeOnly,
                                                          const Config& cfg);
// The ids of the endpoint's free models, in the listing's order.
base::Result<std::vector<std::string>> ListFreeModels(const base::Context& ctx, const Config& cfg);

}  // namespace lumect::provider::openai
