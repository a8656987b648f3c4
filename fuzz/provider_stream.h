// The part of a model service's answer stream the chunk-handler targets share: the input as the
// server-sent events of one streamed answer, read in pieces like an HTTP body.
#pragma once

#include <functional>

#include "base/sse.h"
#include "fuzz/fuzz.h"
#include "provider/stream.h"

namespace lumect::fuzz {

// A consumer that takes every pair; a failure must be the last thing it is handed.
class Consumer {
 public:
  provider::StreamYield Yield() {
    return [this](provider::StreamItem item) {
      if (failed_) Broken("a pair was yielded after a failure");
      if (!item) failed_ = true;
      return true;
    };
  }

 private:
  bool failed_ = false;
};

// Reads the events of the stream into handle until the end, an error, or handle returns false.
inline void ForEachEvent(const uint8_t* data, size_t size,
                         const std::function<bool(const base::SseEvent&)>& handle) {
  auto [piece, stream] = SplitPieceSize(data, size);
  Pieces pieces(stream, piece);
  base::SseReader reader(
      [&](std::span<char> buf) -> base::Result<size_t> { return pieces.Read(buf); });
  base::SseEvent ev;
  for (;;) {
    auto more = reader.Next(ev);
    if (!more || !*more) return;
    if (!handle(ev)) return;
  }
}

}  // namespace lumect::fuzz
