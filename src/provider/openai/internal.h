// The adapter's working parts: the per-attempt chunk handler, and the pieces of context discovery
// and of the model listings. Used by the adapter, its tests and its benchmark only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "provider/openai/openai.h"
#include "provider/stream.h"
#include "provider/tool_preview.h"

namespace lumect::provider::openai {

// A tool-call delta index at or above this (or below 0) gets no accumulator: the list grows up to
// the index, and a hostile or broken index must not exhaust memory. Such a call is not run; it is
// reported to the model as a failed call instead.
inline constexpr int64_t kMaxToolCallIndex = 1024;
// At most this many such dropped calls are remembered for that report.
inline constexpr size_t kMaxDroppedToolCalls = 16;

// The fields of one chunk that the adapter reads, pulled out by a scanner that skips the rest
// (no document tree is built: this runs once per streamed token). Strings are decoded, invalid
// UTF-8 replaced by U+FFFD; a field of another JSON kind than expected counts as absent.
struct ChunkFields {
  struct ToolDelta {
    int64_t index = 0;  // 0 when absent or not an integer
    std::string id;
    std::string name;
    std::string arguments;
  };
  bool hasChoice = false;  // the chunk has at least one choice; the rest is of the first
  bool hasDelta = false;
  std::string content;
  std::string reasoningContent;
  std::string reasoning;
  std::vector<ToolDelta> toolCalls;
  size_t toolCallCount = 0;  // entries of toolCalls in use (the vector is reused)
  std::string finishReason;
  bool hasUsage = false;
  int64_t promptTokens = 0;
  int64_t completionTokens = 0;
  int64_t cachedTokens = 0;
  double cost = 0;
  bool hasError = false;  // a non-null `error` member
  std::string errorText;

  void Clear();
};

// Scans one chunk into out (whose buffers are reused); an error for text that is not one JSON
// object.
base::Status ScanChunk(std::string_view data, ChunkFields& out);

// The state of one streamed answer (one attempt). Chunks go in one by one; events come out
// through the consumer's yield.
class ChunkHandler {
 public:
  struct Settings {
    bool reasoningDisabled = false;  // enable_thinking set to false
    std::string modelID;
    std::string baseURL;
  };

  explicit ChunkHandler(Settings settings);

  // Parses and handles the data of one server-sent event. An error when it is not a chunk (or
  // the service reported an error inside the stream); false when the consumer declined.
  base::Result<bool> HandleData(std::string_view data, const StreamYield& yield);
  // Handles one scanned chunk; false when the consumer declined.
  bool HandleChunk(const ChunkFields& chunk, const StreamYield& yield);
  // The closing events of a complete answer: the open text runs, the tool calls and kind 10.
  bool Finish(std::chrono::nanoseconds latency, const StreamYield& yield);
  // Whether a chunk gave a finish reason: the service ended the answer itself.
  bool SawFinishReason() const { return finished_; }

 private:
  struct Accumulator {
    std::string id;
    std::string name;
    std::string args;
    ToolPathPreview preview;
    bool announced = false;
  };

  // A call whose index has no accumulator: only what is needed to tell the model it was dropped.
  struct Dropped {
    int64_t index = 0;
    std::string id;
    std::string name;
  };

  bool handleToolCall(const ChunkFields::ToolDelta& entry, const StreamYield& yield);
  void noteDropped(const ChunkFields::ToolDelta& entry);

  ChunkFields fields_;

  Settings settings_;
  std::string thought_;
  std::string message_;
  bool inThought_ = false;
  bool inMessage_ = false;
  std::vector<Accumulator> accs_;
  std::vector<Dropped> dropped_;
  bool truncated_ = false;
  bool finished_ = false;
  uint32_t input_ = 0;
  uint32_t output_ = 0;
  uint32_t cacheRead_ = 0;
  double cost_ = 0;
};

// The reasoning text of a chunk's first choice ("reasoning_content", then "reasoning").
std::string extractReasoning(const base::Json& chunk);
// The `cost` of a usage object's JSON text; 0 when absent or unparsable.
double extractServerCost(std::string_view rawUsage);

// Context discovery, with the adapter's HTTP client.
struct DiscoveryTarget {
  base::HttpClient http;
  std::string baseURL;  // normalised
  std::string apiKey;
  std::string modelID;
};
// The window found, or 0; source is set to where it came from.
int64_t discoverContextWindow(const base::Context& ctx, const DiscoveryTarget& t,
                              std::string& source);
// The kelpmoor agent's window under the backend (scheme and host of the base URL).
int64_t fetchKelpmoorAgentContext(const base::Context& ctx, const DiscoveryTarget& t,
                                  const std::string& backend);
int64_t kelpmoorContextFromAgent(const base::Json& agent);
// Scheme, "://" and host with port; empty when the URL does not parse.
std::string kelpmoorBackendURL(std::string_view baseURL);
int64_t fetchModelCard(const base::Context& ctx, const DiscoveryTarget& t);
int64_t fetchModelList(const base::Context& ctx, const DiscoveryTarget& t);
// A GET with the bearer key; the body of a 200 answer (at most 4 MiB), or nothing.
std::optional<std::string> getJSON(const base::Context& ctx, const DiscoveryTarget& t,
                                   const std::string& url);

// The kelpmoor catalogue listing.
base::Result<std::string> kelpmoorCatalogURL(std::string_view baseURL);
base::Result<std::vector<ListedModel>> listKelpmoorModelsFromURLs(const base::Context& ctx,
                                                                  const std::string& token,
                                                                  const std::string& catalogURL,
                                                                  const std::string& runtimeURL);
std::optional<std::string> kelpmoorNativeTargetID(std::string_view url);
struct KelpmoorRuntimeModel {
  std::string id;
  std::string status;
  int64_t available = 0;
  int64_t ready = 0;
  int64_t replicas = 0;
};
bool kelpmoorRuntimeReady(const KelpmoorRuntimeModel& m);

// Go-style escapes for a query value and a path segment.
std::string QueryEscape(std::string_view s);
std::string PathEscape(std::string_view s);

}  // namespace lumect::provider::openai
