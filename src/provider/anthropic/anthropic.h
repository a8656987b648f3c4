// The adapter for the Anthropic Messages interface: the conversation as a Messages request with
// prompt-cache breakpoints and an optional thinking budget, the streamed answer as stream events
// (thinking, text, tool use with the live path preview, token counts with cache reads and
// writes), and non-streaming summaries.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "provider/config.h"
#include "provider/provider.h"

namespace lumect::provider::anthropic {

class MessagesClient;

// The model asked for when none is configured.
inline constexpr std::string_view kDefaultModel = "claude-opus-4-6-20250626";
// The public endpoint, used when neither the settings nor ANTHROPIC_BASE_URL name one.
inline constexpr std::string_view kPublicBaseURL = "https://api.anthropic.com";
// max_tokens of a request when the settings name none, and of a summary asked without a limit.
inline constexpr int64_t kDefaultMaxTokens = 16384;
inline constexpr int64_t kDefaultSummaryTokens = 8192;
// The thinking budget when max_tokens is not set.
inline constexpr int64_t kDefaultThinkingBudget = 10000;

// Registers the factory for the provider type "anthropic". Call once at start, before
// provider::RegisterPresets.
void Register();

// Construction knobs beyond the provider settings, for tests.
struct Options {
  base::Clock* clock = nullptr;   // retry back-offs and latency; the real clock when null
  std::optional<int> maxRetries;  // the client's repeats of transient failures; default 2
};

class Anthropic final : public Provider, public std::enable_shared_from_this<Anthropic> {
 public:
  // Never fails; a bad base URL fails at the first request.
  static base::Result<std::shared_ptr<Anthropic>> New(const Config& cfg, Options opts = {});
  ~Anthropic() override;
  Anthropic(const Anthropic&) = delete;
  Anthropic& operator=(const Anthropic&) = delete;

  int64_t MaxContextTokens() const override;
  std::string Name() const override { return "anthropic"; }
  // Safe to call from several threads at once: the adapter holds no mutable state and each
  // stream keeps its own.
  EventStream StreamInference(const base::Context& ctx, std::vector<Message> messages,
                              std::vector<ToolDef> tools) override;
  base::Result<std::string> Summarize(const base::Context& ctx, const std::string& text,
                                      int64_t maxTokens) override;

  // The Messages request for the conversation (without the streaming switch).
  base::Json buildParams(const std::vector<Message>& messages,
                         const std::vector<ToolDef>& tools) const;

  const std::string& ModelID() const { return modelID_; }
  // The messages endpoint the requests go to.
  const std::string& URL() const;

 private:
  Anthropic(const Config& cfg, Options opts);
  void runStream(const base::Context& ctx, const std::vector<Message>& messages,
                 const std::vector<ToolDef>& tools, const StreamYield& yield) const;

  // The error of a request that needs a key and has none; nullopt when one may be sent.
  std::optional<base::Error> missingKey() const;

  Config cfg_;
  bool hasCredential_ = false;  // a key or a bearer token is sent
  std::string modelID_;
  base::Clock* clock_;
  std::unique_ptr<MessagesClient> client_;
};

// Puts a cache breakpoint on the last content block of a Messages message; a message without
// blocks is left alone.
void markLastBlockCached(base::Json& message);

}  // namespace lumect::provider::anthropic
