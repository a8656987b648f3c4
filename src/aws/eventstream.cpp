/*
 * Turns messages into binary frames and back, verifying both checksums on the way in. Decode takes
 * one whole frame, while Decoder collects pieces and cuts frames out of them; both first run
 * CheckPrelude, which vouches for the lengths, and then DecodeChecked, which relies on them. A
 * framing error is final for a Decoder, since the start of the next frame can no longer be known.
 */
#include "aws/eventstream.h"

#include <cstring>

#include "base/digest.h"

namespace lumect::aws::eventstream {

namespace {

// The caller must have checked that n bytes exist at pos. The cast to unsigned char stops bytes
// from 0x80 up being sign-extended over the bits already gathered. The bytes 01 2c give 300.
uint64_t ReadBE(std::string_view s, size_t pos, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(s[pos + i]);
  return v;
}

// Appends the low n bytes of v, highest first; anything above them is dropped.
void WriteBE(std::string& out, uint64_t v, size_t n) {
  for (size_t i = n; i-- > 0;) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

size_t FixedSize(HeaderType t) {
  switch (t) {
    case HeaderType::BoolTrue:
    case HeaderType::BoolFalse:
      return 0;
    case HeaderType::Byte:
      return 1;
    case HeaderType::Short:
      return 2;
    case HeaderType::Int:
      return 4;
    case HeaderType::Long:
    case HeaderType::Timestamp:
      return 8;
    case HeaderType::Uuid:
      return 16;
    // Bytes and String carry their own length, and both callers deal with them before asking here.
    default:
      return 0;
  }
}

int64_t SignExtend(uint64_t v, size_t bytes) {
  if (bytes >= 8) return static_cast<int64_t>(v);
  uint64_t sign = uint64_t{1} << (bytes * 8 - 1);
  // Flipping the sign bit and subtracting it again carries the sign upwards: for the byte 0xfb,
  // 0xfb ^ 0x80 is 0x7b, and 0x7b - 0x80 is -5. The width must be at least 1.
  return static_cast<int64_t>((v ^ sign) - sign);
}

base::Result<std::vector<Header>> DecodeHeaders(std::string_view s) {
  std::vector<Header> out;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t nameLen = static_cast<unsigned char>(s[pos++]);
    if (nameLen == 0) return base::Failf("event stream: empty header name");
    // The extra 1 is the type byte, so the read of it below stays in range. With a name length of
    // 9 and 5 bytes left, 1 + 9 + 1 exceeds 6 and the header is refused.
    if (pos + nameLen + 1 > s.size()) return base::Failf("event stream: header past the end");
    Header h;
    h.name = std::string(s.substr(pos, nameLen));
    pos += nameLen;
    uint8_t type = static_cast<unsigned char>(s[pos++]);
    // Has to come before the cast: it leaves just the fixed-width numbers for the default branch
    // below.
    if (type > 9) return base::Failf("event stream: unknown header type {}", type);
    h.type = static_cast<HeaderType>(type);
    switch (h.type) {
      case HeaderType::BoolTrue:
        h.number = 1;
        break;
      case HeaderType::BoolFalse:
        h.number = 0;
        break;
      case HeaderType::Bytes:
      case HeaderType::String: {
        if (pos + 2 > s.size()) return base::Failf("event stream: header past the end");
        size_t len = ReadBE(s, pos, 2);
        pos += 2;
        if (pos + len > s.size()) return base::Failf("event stream: header past the end");
        h.bytes = std::string(s.substr(pos, len));
        pos += len;
        break;
      }
      case HeaderType::Uuid:
        if (pos + 16 > s.size()) return base::Failf("event stream: header past the end");
        h.bytes = std::string(s.substr(pos, 16));
        pos += 16;
        break;
      default: {
        size_t n = FixedSize(h.type);
        if (pos + n > s.size()) return base::Failf("event stream: header past the end");
        h.number = SignExtend(ReadBE(s, pos, n), n);
        pos += n;
      }
    }
    out.push_back(std::move(h));
  }
  return out;
}

// Checks the prelude of a frame that starts at s; gives the total length.
base::Result<size_t> CheckPrelude(std::string_view s) {
  // Needs at least kPreludeSize bytes at s, which both callers ensure.
  uint32_t total = static_cast<uint32_t>(ReadBE(s, 0, 4));
  uint32_t headersLen = static_cast<uint32_t>(ReadBE(s, 4, 4));
  uint32_t preludeCrc = static_cast<uint32_t>(ReadBE(s, 8, 4));
  // Checked before the lengths are used, so a damaged length is reported as such and a Decoder
  // does not wait for bytes that will never come.
  if (base::Crc32(s.substr(0, 8)) != preludeCrc) {
    return base::Failf("event stream: prelude checksum mismatch");
  }
  if (total < kMinMessageSize || total > kMaxMessageSize) {
    return base::Failf("event stream: invalid message length {}", total);
  }
  // The minimum checked above keeps this subtraction from wrapping. A frame of 40 bytes leaves at
  // most 24 for headers.
  if (headersLen > kMaxHeadersSize || headersLen > total - kMinMessageSize) {
    return base::Failf("event stream: invalid headers length {}", headersLen);
  }
  return static_cast<size_t>(total);
}

// s must be exactly one frame that passed CheckPrelude; otherwise the offsets below could run past
// its end.
base::Result<Message> DecodeChecked(std::string_view s) {
  uint32_t headersLen = static_cast<uint32_t>(ReadBE(s, 4, 4));
  uint32_t messageCrc = static_cast<uint32_t>(ReadBE(s, s.size() - 4, 4));
  if (base::Crc32(s.substr(0, s.size() - 4)) != messageCrc) {
    return base::Failf("event stream: message checksum mismatch");
  }
  auto headers = DecodeHeaders(s.substr(kPreludeSize, headersLen));
  if (!headers) return base::Fail(headers.error());
  Message m;
  m.headers = std::move(*headers);
  m.payload =
      std::string(s.substr(kPreludeSize + headersLen, s.size() - kPreludeSize - headersLen - 4));
  return m;
}

}  // namespace

// The pointer leads into headers and is valid until that vector changes or the message goes away.
const Header* Message::Find(std::string_view name) const {
  for (const auto& h : headers) {
    if (h.name == name) return &h;
  }
  return nullptr;
}

std::string Message::StringHeader(std::string_view name) const {
  const Header* h = Find(name);
  return h && h->type == HeaderType::String ? h->bytes : std::string();
}

std::string Encode(const Message& message) {
  std::string headers;
  for (const auto& h : message.headers) {
    headers.push_back(static_cast<char>(h.name.size()));
    headers += h.name;
    headers.push_back(static_cast<char>(h.type));
    switch (h.type) {
      case HeaderType::BoolTrue:
      case HeaderType::BoolFalse:
        break;
      case HeaderType::Bytes:
      case HeaderType::String:
        WriteBE(headers, h.bytes.size(), 2);
        headers += h.bytes;
        break;
      case HeaderType::Uuid:
        headers += h.bytes.substr(0, 16);
        break;
      default:
        // The cast keeps the two's complement bits, so -300 as a Short is written as fe d4.
        WriteBE(headers, static_cast<uint64_t>(h.number), FixedSize(h.type));
    }
  }
  std::string out;
  size_t total = kPreludeSize + headers.size() + message.payload.size() + 4;
  WriteBE(out, total, 4);
  WriteBE(out, headers.size(), 4);
  // The checksum is computed before WriteBE appends, when out holds just the two lengths. The last
  // one likewise covers all bytes so far, the prelude checksum included.
  WriteBE(out, base::Crc32(out), 4);
  out += headers;
  out += message.payload;
  WriteBE(out, base::Crc32(out), 4);
  return out;
}

base::Result<Message> Decode(std::string_view frame) {
  if (frame.size() < kPreludeSize) return base::Failf("event stream: short prelude");
  auto total = CheckPrelude(frame);
  if (!total) return base::Fail(total.error());
  if (*total != frame.size()) {
    return base::Failf("event stream: message length {} does not match {} bytes", *total,
                       frame.size());
  }
  return DecodeChecked(frame);
}

void Decoder::Feed(std::string_view bytes) {
  if (failed_) return;
  // Drop what was consumed before the buffer grows again.
  if (pos_ > 0 && pos_ >= buf_.size() / 2) {
    // Waiting until half the buffer is consumed means no more bytes are moved than were used up:
    // with 60 of 100 consumed, 40 move.
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  buf_.append(bytes);
}

// Gives at most one message a call, so after a Feed it should be called until it returns nullopt.
base::Result<std::optional<Message>> Decoder::Next() {
  if (failed_) return base::Fail(*failed_);
  std::string_view rest = std::string_view(buf_).substr(pos_);
  if (rest.size() < kPreludeSize) return std::optional<Message>{};
  auto total = CheckPrelude(rest);
  if (!total) {
    failed_ = total.error();
    return base::Fail(*failed_);
  }
  if (rest.size() < *total) return std::optional<Message>{};
  auto m = DecodeChecked(rest.substr(0, *total));
  if (!m) {
    failed_ = m.error();
    return base::Fail(*failed_);
  }
  // Moves on only after a full decode. The message owns copies of its strings, so a later Feed may
  // shift the buffer freely.
  pos_ += *total;
  return std::optional<Message>(std::move(*m));
}

}  // namespace lumect::aws::eventstream
