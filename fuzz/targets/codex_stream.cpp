// The Responses stream reader: the whole streamed body, read in pieces.
#include "base/clock.h"
#include "base/http.h"
#include "fuzz/provider_stream.h"
#include "provider/codex/codex.h"

using namespace lumect;

namespace lumect::fuzz::codex_stream {

class PieceBody : public base::BodyReader {
 public:
  explicit PieceBody(fuzz::Pieces& pieces) : pieces_(pieces) {}

 protected:
  base::Result<size_t> ReadSome(std::span<char> buf) override { return pieces_.Read(buf); }

 private:
  fuzz::Pieces& pieces_;
};

LUMECT_FUZZ_TARGET(codex_stream) {
  static base::FakeClock clock;
  auto [piece, stream] = fuzz::SplitPieceSize(data, size);
  fuzz::Pieces pieces(stream, piece);
  PieceBody body(pieces);
  provider::codex::StreamParams params{.modelID = "model",
                                       .baseURL = "https://backend.test/codex",
                                       .clock = &clock,
                                       .start = clock.Now()};
  fuzz::Consumer consumer;
  // A small line bound, so that it is reached by inputs of fuzzing size.
  (void)provider::codex::stream(body, params, consumer.Yield(), 4096);
  return 0;
}

}  // namespace lumect::fuzz::codex_stream
