// The AWS event-stream decoder, fed in pieces. The first byte's low bit asks for the checksums
// to be made right before decoding, so that the fuzzer reaches the headers behind them; the
// rest of it is the piece size. Every message decoded encodes back to a frame that decodes to it.
#include <string>

#include "aws/eventstream.h"
#include "base/digest.h"
#include "fuzz/fuzz.h"

using namespace lumect;
namespace es = aws::eventstream;

namespace lumect::fuzz::aws_eventstream {

void PutBE(std::string& s, size_t pos, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) s[pos + i] = static_cast<char>(v >> (24 - 8 * i));
}

uint32_t GetBE(const std::string& s, size_t pos) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s[pos + i]);
  return v;
}

// Rewrites the prelude and message checksums of each frame in place.
void FixChecksums(std::string& s) {
  size_t pos = 0;
  while (s.size() - pos >= es::kPreludeSize) {
    PutBE(s, pos + 8, base::Crc32(std::string_view(s).substr(pos, 8)));
    uint32_t total = GetBE(s, pos);
    if (total < es::kMinMessageSize || total > s.size() - pos) return;
    PutBE(s, pos + total - 4, base::Crc32(std::string_view(s).substr(pos, total - 4)));
    pos += total;
  }
}

bool Same(const es::Message& a, const es::Message& b) {
  if (a.payload != b.payload || a.headers.size() != b.headers.size()) return false;
  for (size_t i = 0; i < a.headers.size(); ++i) {
    const auto& x = a.headers[i];
    const auto& y = b.headers[i];
    if (x.name != y.name || x.type != y.type || x.number != y.number || x.bytes != y.bytes) {
      return false;
    }
  }
  return true;
}

LUMECT_FUZZ_TARGET(aws_eventstream) {
  if (size == 0) return 0;
  std::string stream(fuzz::AsText(data + 1, size - 1));
  if (data[0] & 1) FixChecksums(stream);
  fuzz::Pieces pieces(stream, (data[0] >> 1) + 1);
  es::Decoder decoder;
  while (!pieces.Done()) {
    decoder.Feed(pieces.Next());
    for (;;) {
      auto next = decoder.Next();
      if (!next) {
        if (decoder.Next()) fuzz::Broken("the decoder went on after an error");
        return 0;
      }
      if (!*next) break;
      auto again = es::Decode(es::Encode(**next));
      if (!again || !Same(*again, **next)) fuzz::Broken("a decoded message does not round-trip");
    }
  }
  return 0;
}

}  // namespace lumect::fuzz::aws_eventstream
