// The state of one streamed Messages answer: server-sent events go in one by one, stream events
// come out through the consumer's yield. Used by the adapter and its tests only.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "provider/stream.h"
#include "provider/tool_preview.h"

namespace lumect::provider::anthropic {

class StreamHandler {
 public:
  explicit StreamHandler(std::string modelID) : modelID_(std::move(modelID)) {}

  // Handles one server-sent event (its "event:" name and its data). An error when the data of
  // an event that matters is not a JSON object, or when the service reports an error in the
  // stream; false when the consumer declined. Unknown events and pings are ignored.
  base::Result<bool> HandleEvent(std::string_view type, std::string_view data,
                                 const StreamYield& yield);
  // Whether the service said the answer is complete (message_stop).
  bool Complete() const { return stopped_; }
  // The closing events of a complete answer: the open text runs and kind 10.
  bool Finish(std::chrono::nanoseconds latency, const StreamYield& yield);

 private:
  bool handle(const std::string& kind, const base::Json& ev, const StreamYield& yield);
  bool blockStart(const base::Json& block, const StreamYield& yield);
  bool blockDelta(const base::Json& delta, const StreamYield& yield);
  bool blockStop(const StreamYield& yield);
  bool endThought(const StreamYield& yield);
  bool endMessage(const StreamYield& yield);

  std::string modelID_;
  std::string thought_;
  std::string message_;
  std::string args_;
  bool inThought_ = false;
  bool inMessage_ = false;
  std::string toolID_;
  std::string toolName_;
  ToolPathPreview preview_;
  uint32_t input_ = 0;
  uint32_t output_ = 0;
  uint32_t cacheRead_ = 0;
  uint32_t cacheWrite_ = 0;
  bool stopped_ = false;
};

}  // namespace lumect::provider::anthropic
