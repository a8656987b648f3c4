// The adapter for the Codex backend, reached with the ChatGPT sign-in of the user's `codex`
// command instead of an API key: construction, the account's model catalogue, the authenticated
// exchange, the Responses request body and its event stream.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "provider/config.h"
#include "provider/model_metadata.h"
#include "provider/provider.h"

namespace lumect::provider::codex {

// Registers the factory for the provider type "codex". Call once at start, before
// provider::RegisterPresets.
void Register();

// The backend every request goes to, unless Options name another one.
std::string DefaultBackendURL();

// One entry of the account's model catalogue.
struct Model {
  struct Level {
    std::string effort;
  };
  std::string slug;
  std::string visibility;
  int64_t context_window = 0;
  std::string default_reasoning_level;
  std::vector<Level> supported_reasoning_levels;

  // The efforts of supported_reasoning_levels, in catalogue order.
  std::vector<std::string> Levels() const;
};
base::Status from_json(const base::Json& j, Model& m);
base::Status from_json(const base::Json& j, Model::Level& l);

using ModelSource = std::function<base::Result<std::vector<Model>>(const base::Context&)>;

// Construction knobs beyond the provider settings. The defaults are what the program uses.
struct Options {
  // The backend base URL; tests point it at a local server. Empty means DefaultBackendURL().
  std::string backendURL;
  // Token expiry and the renewal's time limit, and stream latency. The real clock when null.
  base::Clock* clock = nullptr;
  // The catalogue source; ListModels with these options when unset.
  ModelSource listModels;
};

// The selectable models of the signed-in account (visibility "list"), in catalogue order.
base::Result<std::vector<Model>> ListModels(const base::Context& ctx, const Options& opts = {});

// The authenticated exchange with the backend, shared by the adapter and ListModels.
class Backend {
 public:
  Backend(std::string baseURL, base::HttpClient client, base::Clock& clock);

  // Sends the request with fresh credentials; one 401 leads to one renewal and one retry. A
  // status outside 200 to 299 is an error carrying the status. The body is read through
  // Response::stream.
  base::Result<base::Response> request(const base::Context& ctx, std::string_view method,
                                       std::string_view path, std::string_view body) const;

  const std::string& BaseURL() const { return baseURL_; }

 private:
  std::string baseURL_;
  mutable base::HttpClient client_;  // thread-safe; its calls are not const
  base::Clock* clock_;
};

// What one stream reports besides the events it hands over.
struct StreamParams {
  std::string modelID;
  std::string baseURL;
  base::Clock* clock = nullptr;
  base::TimePoint start;
};
// Reads the backend's server-sent events from body and hands the stream events to yield. Ok after
// a completion or a consumer stop; otherwise the error that ended the stream (not yet yielded).
base::Status stream(base::BodyReader& body, const StreamParams& params, const StreamYield& yield,
                    std::size_t maxLineBytes = 16u << 20);

class Codex final : public Provider,
                    public ModelProfileSource,
                    public std::enable_shared_from_this<Codex> {
 public:
  static base::Result<std::shared_ptr<Codex>> New(const Config& cfg, Options opts = {});
  Codex(const Codex&) = delete;
  Codex& operator=(const Codex&) = delete;

  int64_t MaxContextTokens() const override;
  std::string Name() const override { return "codex"; }
  // Safe to call from several threads at once; each stream keeps its own state.
  EventStream StreamInference(const base::Context& ctx, std::vector<Message> messages,
                              std::vector<ToolDef> tools) override;
  base::Result<std::string> Summarize(const base::Context& ctx, const std::string& text,
                                      int64_t maxTokens) override;
  provider::ModelProfile ModelProfile() const override;

  // The settings with the catalogue's reasoning levels and context window, looked up once per
  // adapter; concurrent first callers share one lookup, and a failed lookup is not remembered.
  base::Result<Config> resolveConfig(const base::Context& ctx);
  // One catalogue lookup.
  base::Result<Config> discoverConfig(const base::Context& ctx) const;
  // The Responses request body for the settings and the cache key.
  static base::Result<std::string> body(const Config& cfg, const std::string& cacheKey,
                                        const std::vector<Message>& messages,
                                        const std::vector<ToolDef>& tools);

  // The settings as passed to New, with the backend base URL and no API key.
  const Config& config() const { return cfg_; }
  const std::string& cacheKey() const { return cacheKey_; }

 private:
  Codex(Config cfg, Options opts);
  struct Resolution;
  Config snapshot() const;
  void runStream(const base::Context& ctx, const std::vector<Message>& messages,
                 const std::vector<ToolDef>& tools, const StreamYield& yield);

  Config cfg_;
  Options opts_;
  base::Clock* clock_;
  Backend backend_;
  std::atomic<std::shared_ptr<const Config>> resolved_;
  std::mutex resolveMu_;
  std::shared_ptr<Resolution> resolving_;  // guarded by resolveMu_
  std::string cacheKey_;
};

}  // namespace lumect::provider::codex
