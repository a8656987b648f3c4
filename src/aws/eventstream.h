// The binary event-stream framing of AWS streaming answers (application/vnd.amazon.eventstream):
// a prelude (total length, headers length, prelude CRC32), typed headers, a payload and a
// message CRC32 over everything before it. Both CRCs are checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace lumect::aws::eventstream {

// The value types of the wire format, by their type byte.
enum class HeaderType : uint8_t {
  BoolTrue = 0,
  BoolFalse = 1,
  Byte = 2,
  Short = 3,
  Int = 4,
  Long = 5,
  Bytes = 6,
  String = 7,
  Timestamp = 8,  // milliseconds since the epoch
  Uuid = 9,       // 16 raw bytes
};

struct Header {
  std::string name;
  HeaderType type = HeaderType::String;
  int64_t number = 0;  // Byte, Short, Int, Long, Timestamp; 1 or 0 for the booleans
  std::string bytes;   // Bytes, String, Uuid
};

struct Message {
  std::vector<Header> headers;
  std::string payload;

  // The first header of that name, or nullptr.
  const Header* Find(std::string_view name) const;
  // The text of a String header, or "" when there is none.
  std::string StringHeader(std::string_view name) const;
};

inline constexpr size_t kPreludeSize = 12;
inline constexpr size_t kMinMessageSize = 16;  // prelude and message CRC
inline constexpr size_t kMaxMessageSize = 16u << 20;
inline constexpr size_t kMaxHeadersSize = 128u << 10;

// One whole frame.
std::string Encode(const Message& message);

// Decodes one whole frame (exactly one, nothing after it).
base::Result<Message> Decode(std::string_view frame);

// An incremental decoder over bytes that arrive in pieces. After an error it stays failed.
class Decoder {
 public:
  void Feed(std::string_view bytes);
  // The next complete message, nullopt while more bytes are needed, or the framing error.
  base::Result<std::optional<Message>> Next();
  // Bytes held that do not yet form a complete message.
  size_t Buffered() const { return buf_.size() - pos_; }

 private:
  std::string buf_;
  size_t pos_ = 0;
  std::optional<base::Error> failed_;
};

}  // namespace lumect::aws::eventstream
