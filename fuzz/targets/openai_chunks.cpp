// The Chat Completions chunk handler, fed the events of a streamed answer as the adapter feeds it.
#include <chrono>

#include "fuzz/provider_stream.h"
#include "provider/openai/internal.h"

using namespace lumect;

namespace lumect::fuzz::openai_chunks {

LUMECT_FUZZ_TARGET(openai_chunks) {
  provider::openai::ChunkHandler handler(
      {.reasoningDisabled = size % 2 == 0, .modelID = "model", .baseURL = "https://api.test/v1"});
  fuzz::Consumer consumer;
  auto yield = consumer.Yield();
  bool ok = true;
  fuzz::ForEachEvent(data, size, [&](const base::SseEvent& ev) {
    if (ev.data == "[DONE]") return false;
    if (ev.data.empty()) return true;
    auto handled = handler.HandleData(ev.data, yield);
    ok = handled && *handled;
    return ok;
  });
  if (ok) handler.Finish(std::chrono::milliseconds(5), yield);
  return 0;
}

}  // namespace lumect::fuzz::openai_chunks
