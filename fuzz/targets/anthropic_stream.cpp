// The Messages stream handler, fed the events of a streamed answer as the adapter feeds it.
#include <chrono>

#include "fuzz/provider_stream.h"
#include "provider/anthropic/stream_handler.h"

using namespace lumect;

namespace lumect::fuzz::anthropic_stream {

LUMECT_FUZZ_TARGET(anthropic_stream) {
  provider::anthropic::StreamHandler handler("model");
  fuzz::Consumer consumer;
  auto yield = consumer.Yield();
  bool ok = true;
  fuzz::ForEachEvent(data, size, [&](const base::SseEvent& ev) {
    auto handled = handler.HandleEvent(ev.type, ev.data, yield);
    ok = handled && *handled;
    return ok;
  });
  if (ok && handler.Complete()) handler.Finish(std::chrono::milliseconds(5), yield);
  return 0;
}

}  // namespace lumect::fuzz::anthropic_stream
