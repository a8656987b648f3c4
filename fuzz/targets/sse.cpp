// The server-sent-events reader: any byte stream gives events or an error, and the events do not
// depend on how the stream was cut into reads.
#include <optional>
#include <vector>

#include "base/sse.h"
#include "fuzz/fuzz.h"

namespace lumect::fuzz::sse {

using namespace lumect;

struct Outcome {
  std::vector<base::SseEvent> events;
  std::optional<std::string> error;
};

bool SameEvent(const base::SseEvent& a, const base::SseEvent& b) {
  return a.type == b.type && a.data == b.data && a.id == b.id && a.retry == b.retry;
}

Outcome ReadAll(std::string_view stream, size_t piece) {
  fuzz::Pieces pieces(stream, piece);
  // Small limits, so that the bounds are reached by inputs of fuzzing size.
  base::SseReader reader(
      [&](std::span<char> buf) -> base::Result<size_t> { return pieces.Read(buf); },
      base::SseOptions{.maxLineBytes = 512, .maxEventBytes = 2048});
  Outcome out;
  base::SseEvent ev;
  for (;;) {
    auto more = reader.Next(ev);
    if (!more) {
      out.error = more.error().Message();
      // A failed reader stays failed.
      if (reader.Next(ev)) fuzz::Broken("Next succeeded after an error");
      return out;
    }
    if (!*more) return out;
    out.events.push_back(ev);
  }
}

LUMECT_FUZZ_TARGET(sse) {
  auto [piece, stream] = fuzz::SplitPieceSize(data, size);
  Outcome cut = ReadAll(stream, piece);
  Outcome whole = ReadAll(stream, stream.size() + 1);
  if (cut.error.has_value() != whole.error.has_value()) fuzz::Broken("error depends on the reads");
  if (cut.events.size() != whole.events.size()) fuzz::Broken("event count depends on the reads");
  for (size_t i = 0; i < cut.events.size(); ++i) {
    if (!SameEvent(cut.events[i], whole.events[i])) fuzz::Broken("event depends on the reads");
  }
  return 0;
}

}  // namespace lumect::fuzz::sse
