// The provider contract: the interface every model adapter implements, the prompt-cache key that
// travels in a request context, and the shared helpers for live previews of file edits.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "provider/config.h"
#include "provider/message.h"
#include "provider/model_metadata.h"
#include "provider/stream.h"

namespace lumect::provider {

// A model adapter. Name is the adapter's type ("openai", "anthropic", "bedrock", "codex"), never
// a preset's display name.
//
// StreamInference returns at once; nothing is sent until the returned stream is Run, and the whole
// exchange runs on the thread that runs it. The stream begins with kind 0, ends with kind 10 when
// the answer is complete, stops as soon as the consumer declines a pair, and reports a failure
// (transport, refused request, broken stream, ended context) once, as its last pair. The stream
// keeps what it needs (it owns copies of the messages and tools); adapters hold themselves in it
// through shared_from_this when the stream can outlive the caller's reference.
class Provider {
 public:
  virtual ~Provider() = default;

  virtual int64_t MaxContextTokens() const = 0;
  virtual std::string Name() const = 0;
  virtual EventStream StreamInference(const base::Context& ctx, std::vector<Message> messages,
                                      std::vector<ToolDef> tools) = 0;
  // One request outside the conversation; the output is limited to maxTokens when above 0.
  virtual base::Result<std::string> Summarize(const base::Context& ctx, const std::string& text,
                                              int64_t maxTokens) = 0;
};

// The optional capability of adapters that keep a model profile (found by dynamic_cast).
class ModelProfileSource {
 public:
  virtual ~ModelProfileSource() = default;
  virtual provider::ModelProfile ModelProfile() const = 0;
};

// A derived context carrying the prompt-cache key of the session that makes the request.
base::Context WithPromptCacheKey(const base::Context& ctx, std::string key);
// The key the context carries, or "".
std::string PromptCacheKey(const base::Context& ctx);

// True for exactly "write_file" and "edit_file": the calls that get a live path preview.
bool IsFileMutation(std::string_view toolName);

}  // namespace lumect::provider
