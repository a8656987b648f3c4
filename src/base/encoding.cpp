/*
 * Converts bytes to and from hexadecimal, base64 and base32 text. Alphabets are strings indexed by
 * digit value, and the base64 and base32 decoders use reverse tables built from them at compile
 * time. Those decoders first strip the padding, then check every character and the length, and
 * only then decode, so their last loop needs no error handling. The bit-wise loops collect digits
 * or bytes in an accumulator and emit output whenever enough bits are waiting. Failures return an
 * Error of kind Invalid.
 */
#include "base/encoding.h"

#include <array>
#include <cstdint>
#include <optional>

namespace lumect::base {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kBase64StdAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase64UrlAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kBase32Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Cannot be mistaken for a digit, as the largest digit value is 63.
constexpr uint8_t kBad = 0xff;

// Reverse lookup: byte value to digit, kBad for bytes outside the alphabet.
template <size_t N>
constexpr std::array<uint8_t, 256> ReverseTable(const char (&alphabet)[N]) {
  std::array<uint8_t, 256> table{};
  table.fill(kBad);
  // Stops one short of N to leave out the literal's terminating NUL, which would otherwise make
  // byte 0 a valid digit.
  for (size_t i = 0; i + 1 < N; ++i)
    table[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  return table;
}

constexpr auto kBase64StdReverse = ReverseTable(kBase64StdAlphabet);
constexpr auto kBase64UrlReverse = ReverseTable(kBase64UrlAlphabet);
constexpr auto kBase32Reverse = ReverseTable(kBase32Alphabet);

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// at must be a valid index, since the character is read for the message. The cast prints bytes
// above 0x7f as two hex digits and not as negative numbers.
Error BadChar(std::string_view codec, std::string_view text, size_t at) {
  return Error(fmt::format("{}: illegal character {:#04x} at offset {}", codec,
                           static_cast<uint8_t>(text[at]), at),
               ErrorKind::Invalid);
}

Error BadPadding(std::string_view codec, size_t at) {
  return Error(fmt::format("{}: bad padding at offset {}", codec, at), ErrorKind::Invalid);
}

// Decodes base64. requirePad: true (must be padded), false (must not be), nullopt (either).
Result<std::string> DecodeBase64(std::string_view text, bool url, std::optional<bool> requirePad) {
  constexpr std::string_view kCodec = "base64";
  const auto& rev = url ? kBase64UrlReverse : kBase64StdReverse;
  // Split off the padding, which may only be the last one or two characters.
  size_t end = text.size();
  size_t pads = 0;
  // Takes off at most two. A third '=' stays in the text and fails the check below: "Zg===" is
  // reported as bad padding at offset 2.
  while (end > 0 && text[end - 1] == '=' && pads < 2) {
    --end;
    ++pads;
  }
  for (size_t i = 0; i < end; ++i) {
    if (rev[static_cast<uint8_t>(text[i])] == kBad) {
      return Fail(text[i] == '=' ? BadPadding(kCodec, i) : BadChar(kCodec, text, i));
    }
  }
  const size_t rem = end % 4;
  if (rem == 1) return Fail(BadPadding(kCodec, end - 1));  // a lone character holds no whole byte
  if (pads > 0) {
    // An optional without a value equals neither false nor true, so the lenient mode skips both
    // this test and the one for missing padding.
    if (requirePad == false) return Fail(BadPadding(kCodec, end));
    // Data and padding must complete one group of four: "Zg==" is 2 + 2 and "Zm8=" is 3 + 1. After
    // a whole group (rem 0) no padding may follow.
    if (rem == 0 || rem + pads != 4) return Fail(BadPadding(kCodec, end));
  } else if (requirePad == true && rem != 0) {
    return Fail(BadPadding(kCodec, text.size()));
  }

  std::string out;
  // The last group's 2 or 3 characters give 1 or 2 bytes, hence the extra 2.
  out.reserve(end / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < end; ++i) {
    // Used bits are never cleared; they shift out at the top or are masked off. For "Zg" the
    // digits 25 and 32 make 1632 in 12 bits; shifted right by 4 that is 102, the letter f, and the
    // 4 bits left are dropped.
    acc = (acc << 6) | rev[static_cast<uint8_t>(text[i])];
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

}  // namespace

std::string HexEncode(std::string_view data) {
  std::string out(data.size() * 2, '\0');
  for (size_t i = 0; i < data.size(); ++i) {
    const auto b = static_cast<uint8_t>(data[i]);
    out[2 * i] = kHexDigits[b >> 4];
    out[2 * i + 1] = kHexDigits[b & 0x0f];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  // Reads whole pairs only; an unpaired last character is left for the check after the loop.
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    const int hi = HexValue(text[i]);
    if (hi < 0) return Fail(BadChar("hex", text, i));
    const int lo = HexValue(text[i + 1]);
    if (lo < 0) return Fail(BadChar("hex", text, i + 1));
    out.push_back(static_cast<char>((hi << 4) | lo));
  }
  if (text.size() % 2 != 0) {
    // An illegal last character is reported before the odd length: "ab " names the space at offset
    // 2, while "abc" is an odd length.
    if (HexValue(text.back()) < 0) return Fail(BadChar("hex", text, text.size() - 1));
    return Fail(Error("hex: odd length", ErrorKind::Invalid));
  }
  return out;
}

std::string Base64Encode(std::string_view data, Base64Encoding enc) {
  const char* alphabet = enc.url ? kBase64UrlAlphabet : kBase64StdAlphabet;
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // The casts keep bytes above 0x7f from being sign-extended over their neighbours' bits.
    const uint32_t v = (static_cast<uint8_t>(data[i]) << 16) |
                       (static_cast<uint8_t>(data[i + 1]) << 8) | static_cast<uint8_t>(data[i + 2]);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  const size_t rest = data.size() - i;
  // One leftover byte gives two characters and two give three, with missing low bits as zeros. The
  // byte 0x66 yields digits 25 and 32, so "Zg", and "==" if padded.
  if (rest > 0) {
    uint32_t v = static_cast<uint8_t>(data[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(data[i + 1]) << 8;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (rest == 2) out.push_back(alphabet[(v >> 6) & 63]);
    if (enc.padded) out.append(3 - rest, '=');
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text, Base64Encoding enc) {
  return DecodeBase64(text, enc.url, enc.padded);
}

Result<std::string> Base64DecodeLenient(std::string_view text, Base64Encoding enc) {
  return DecodeBase64(text, enc.url, std::nullopt);
}

std::string Base32Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 4) / 5 * 8);
  uint64_t acc = 0;
  int bits = 0;
  for (char c : data) {
    acc = (acc << 8) | static_cast<uint8_t>(c);
    bits += 8;
    // At most 4 bits wait between bytes, so a new byte makes up to 12 and can yield two digits.
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kBase32Alphabet[(acc >> bits) & 31]);
    }
  }
  // Moves the leftover bits to the top of a last digit. The byte 0x66 leaves 110 after its first
  // digit, which becomes 11000, or 24: "MY" before the padding.
  if (bits > 0) out.push_back(kBase32Alphabet[(acc << (5 - bits)) & 31]);
  while (out.size() % 8 != 0) out.push_back('=');
  return out;
}

Result<std::string> Base32Decode(std::string_view text) {
  constexpr std::string_view kCodec = "base32";
  size_t end = text.size();
  while (end > 0 && text[end - 1] == '=') --end;
  for (size_t i = 0; i < end; ++i) {
    if (kBase32Reverse[static_cast<uint8_t>(text[i])] == kBad) {
      return Fail(text[i] == '=' ? BadPadding(kCodec, i) : BadChar(kCodec, text, i));
    }
  }
  // Whole groups of eight, and the last group's data length must end on a byte: 2, 4, 5 or 7.
  const size_t rem = end % 8;
  if (text.size() % 8 != 0) return Fail(BadPadding(kCodec, text.size()));
  // 1, 3 or 6 characters leave 5, 7 or 6 bits beyond the last whole byte, so at least one
  // character would be superfluous.
  if (rem == 1 || rem == 3 || rem == 6) return Fail(BadPadding(kCodec, end));
  // Catches whole groups of padding such as "========", which pass both tests above because no
  // data characters remain over.
  if (text.size() - end >= 8) return Fail(BadPadding(kCodec, end));

  std::string out;
  out.reserve(end * 5 / 8);
  uint64_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < end; ++i) {
    acc = (acc << 5) | kBase32Reverse[static_cast<uint8_t>(text[i])];
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

}  // namespace lumect::base
