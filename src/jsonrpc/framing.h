// The two ways JSON-RPC messages are cut out of a byte stream: a header block with
// "Content-Length: N" before N bytes of JSON, or one message per line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace lumect::jsonrpc {

enum class Framing {
  // "Content-Length: N\r\n\r\n" and N bytes. The header name is matched in exactly this case;
  // other header lines are ignored.
  ContentLength,
  // One message per line feed. Empty lines are skipped; the line feed is not part of the message.
  Line,
};

// The largest message accepted by default. The size comes from another program; anything above
// the limit is refused rather than allocated.
inline constexpr size_t kMaxMessageBytes = size_t{64} << 20;  // 64 MiB
// The longest header line; a peer that never ends a line cannot make us buffer without end.
inline constexpr size_t kMaxHeaderLineBytes = size_t{64} << 10;
inline constexpr size_t kReadBufferBytes = size_t{1} << 20;

// The bytes that carry one message. A body for line framing must not hold a line feed (compact
// JSON never does).
std::string EncodeFrame(Framing framing, std::string_view body);

// Reads messages from a descriptor it does not own. A second descriptor, when given, wakes a
// blocked read: once it is readable (or closed), reads fail with "stopped" (kind Cancelled).
class FrameReader {
 public:
  FrameReader(int fd, Framing framing, int wakeFd = -1, size_t maxMessageBytes = kMaxMessageBytes,
              size_t bufferBytes = kReadBufferBytes);

  // The next message. Errors: the end of the stream ("EOF", kind Closed, also in the middle of a
  // message, whose bytes are then dropped), "missing Content-Length header", a length above the
  // limit ("Content-Length N exceeds the limit of M bytes", kind TooLarge), a header line above
  // kMaxHeaderLineBytes or a line above the limit (kind TooLarge), read failures, "stopped".
  // After an error the stream cannot be read on.
  base::Result<std::string> Read();

 private:
  base::Result<std::string> ReadContentLength();
  base::Result<std::string> ReadLineMessage();
  // The next line without its line feed; what names the line in the error past the limit.
  base::Result<std::string> ReadLine(size_t limit, std::string_view what);
  // Reads more bytes into the buffer, growing it up to limit + 1 bytes; false at the end.
  base::Result<bool> Fill(size_t limit);
  void Compact();

  int fd_;
  int wakeFd_;
  Framing framing_;
  size_t maxMessageBytes_;
  size_t bufferBytes_;
  std::vector<char> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
};

}  // namespace lumect::jsonrpc
