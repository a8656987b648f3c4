// The language-server frame reader: Content-Length frames read from a descriptor. Any stream
// gives messages and then one error, and the messages do not depend on the size of the read
// buffer (the first byte of the input), so headers and bodies may cross its boundaries.
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "jsonrpc/framing.h"

namespace lumect::fuzz::lsp_frames {

struct Frames {
  std::vector<std::string> messages;
  std::string error;
};

Frames ReadFrames(std::string_view stream, size_t bufferBytes) {
  MemFile input(stream);
  // A small message bound, so that it is reached by inputs of fuzzing size.
  jsonrpc::FrameReader reader(input.Fd(), jsonrpc::Framing::ContentLength, -1, 8192, bufferBytes);
  Frames out;
  for (;;) {
    auto message = reader.Read();
    if (!message) {
      out.error = message.error().Message();
      return out;
    }
    out.messages.push_back(std::move(*message));
  }
}

LUMECT_FUZZ_TARGET(lsp_frames) {
  auto [piece, stream] = SplitPieceSize(data, size);
  Frames small = ReadFrames(stream, piece);
  Frames large = ReadFrames(stream, stream.size() + 1);
  if (small.messages != large.messages) Broken("the messages depend on the read buffer");
  if (small.error != large.error) Broken("the error depends on the read buffer");
  return 0;
}

}  // namespace lumect::fuzz::lsp_frames
