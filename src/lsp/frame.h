// The header framing of language-server messages: "Content-Length: N\r\n\r\n" and N bytes of
// JSON.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace lumect::lsp {

// The largest body accepted. The header comes from another program; a length above this is
// refused rather than allocated.
inline constexpr size_t kMaxFrameBytes = size_t{64} << 20;  // 64 MiB
// The longest header line; a server that never ends a line cannot make us buffer without end.
inline constexpr size_t kMaxHeaderLineBytes = size_t{64} << 10;
inline constexpr size_t kReadBufferBytes = size_t{1} << 20;

// The header and the body, ready to write.
std::string EncodeFrame(std::string_view body);

// Reads frames from a descriptor it does not own. A second descriptor, when given, wakes a
// blocked read: once it is readable (or closed), reads fail with "stopped" (kind Cancelled).
class FrameReader {
 public:
  explicit FrameReader(int fd, int wakeFd = -1);

  // The next frame's body. Errors: the end of the stream ("EOF", kind Closed, also in the middle
  // of a frame), "missing Content-Length header", a length above kMaxFrameBytes (kind TooLarge),
  // a header line above kMaxHeaderLineBytes (kind TooLarge), read failures, "stopped".
  base::Result<std::string> ReadFrame();

 private:
  base::Result<std::string> ReadLine();
  // Reads more bytes into the buffer; false at the end of the stream.
  base::Result<bool> Fill();

  int fd_;
  int wakeFd_;
  std::vector<char> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
};

}  // namespace lumect::lsp
