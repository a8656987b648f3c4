/*
 * Computes SHA-256, HMAC-SHA256, SHA-1, FNV-1a and CRC-32 over byte strings. Both SHA algorithms
 * share one path: Absorb cuts the input into 64-byte blocks for a compression function, Pad closes
 * the message, and BigEndianWords turns the state words into the digest; they differ only in state
 * and block function. The one-shot SHA-256, the hasher class and the HMAC all go through Update
 * and Finish on a Sha256State. Finish also resets that state, so one state can serve several
 * messages in turn. The CRC is left to zlib.
 */
#include "base/digest.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "base/encoding.h"

// SHA-256 and SHA-1 are computed here rather than with OpenSSL: linking libcrypto cost every start
// of the programs about three milliseconds (its tables' relocations and the pages they dirty) for
// a few short digests per run.
namespace lumect::base {

// A fresh state is ready for the first byte.
struct Sha256State {
  std::array<uint32_t, 8> h = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  // Not initialized: only the first `used` bytes ever hold data, and Pad fills the rest before the
  // block is hashed.
  std::array<unsigned char, 64> block;
  size_t used = 0;      // bytes waiting in block
  uint64_t length = 0;  // bytes hashed in all
};

namespace {

constexpr std::array<uint32_t, 64> kSha256Rounds = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr size_t kBlockSize = 64;

// Built byte by byte, so the result does not depend on the host's byte order and p needs no
// alignment; Absorb passes pointers into the caller's data.
uint32_t LoadBig32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// The digest: the state words, each big-endian.
template <size_t N>
std::string BigEndianWords(const std::array<uint32_t, N>& h) {
  std::string out(4 * N, '\0');
  // Byte 5, for example, is the second byte of h[1], so that word is shifted right by 16.
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<char>(h[i / 4] >> (24 - 8 * (i % 4)));
  return out;
}

void Sha256Block(std::array<uint32_t, 8>& h, const unsigned char* p) {
  uint32_t w[64];
  for (int i = 0; i < 16; ++i) w[i] = LoadBig32(p + 4 * i);
  // Stretches the 16 message words to 64. Sums here and in the rounds wrap modulo 2^32, as the
  // algorithm requires.
  for (int i = 16; i < 64; ++i) {
    uint32_t s0 = std::rotr(w[i - 15], 7) ^ std::rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    uint32_t s1 = std::rotr(w[i - 2], 17) ^ std::rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  // The rounds work on copies because the old state is added back at the end. k is the eighth
  // word, since h already names the array.
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
  for (int i = 0; i < 64; ++i) {
    uint32_t t1 = k + (std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25)) +
                  ((e & f) ^ (~e & g)) + kSha256Rounds[i] + w[i];
    uint32_t t2 =
        (std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    // Moves every word one place on. The order matters: each assignment must read its neighbour
    // before that is overwritten, so e takes the old d before d takes c.
    k = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
  h[5] += f;
  h[6] += g;
  h[7] += k;
}

void Sha1Block(std::array<uint32_t, 5>& h, const unsigned char* p) {
  uint32_t w[80];
  for (int i = 0; i < 16; ++i) w[i] = LoadBig32(p + 4 * i);
  for (int i = 16; i < 80; ++i) w[i] = std::rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
  for (int i = 0; i < 80; ++i) {
    uint32_t f, k;
    // The mixing function and its constant change every 20 rounds; the second and fourth groups
    // share the function and differ only in the constant.
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5a827999;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ed9eba1;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8f1bbcdc;
    } else {
      f = b ^ c ^ d;
      k = 0xca62c1d6;
    }
    uint32_t t = std::rotl(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = std::rotl(b, 30);
    b = a;
    a = t;
  }
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
}

// Feeds bytes through a block function, keeping a partial block between calls.
template <typename Block>
void Absorb(std::array<unsigned char, kBlockSize>& block, size_t& used, uint64_t& length,
            std::string_view data, Block&& compress) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t left = data.size();
  // Counted before the early return below, because Pad needs the total including bytes that are
  // only buffered.
  length += left;
  if (used > 0) {
    // Tops up a waiting partial block first. With 60 bytes waiting and 10 arriving, 4 complete the
    // block and the other 6 end up waiting.
    size_t n = std::min(left, kBlockSize - used);
    std::memcpy(block.data() + used, p, n);
    used += n;
    p += n;
    left -= n;
    // All input is buffered by now. Going on would set used to 0 and lose the waiting bytes.
    if (used < kBlockSize) return;
    compress(block.data());
    used = 0;
  }
  // Whole blocks are hashed straight from the caller's memory, without a copy.
  for (; left >= kBlockSize; p += kBlockSize, left -= kBlockSize) compress(p);
  std::memcpy(block.data(), p, left);
  used = left;
}

// The closing padding: 0x80, zeros, and the length in bits as a big-endian 64-bit number.
template <typename Block>
void Pad(std::array<unsigned char, kBlockSize>& block, size_t used, uint64_t length,
         Block&& compress) {
  // There is room for this byte because Absorb always leaves used below 64.
  block[used++] = 0x80;
  // The length needs the last 8 bytes. After 55 message bytes used is 56 and it just fits; after
  // 56 it is 57, so this block is closed with zeros and the length goes into another one.
  if (used > kBlockSize - 8) {
    std::fill(block.begin() + static_cast<std::ptrdiff_t>(used), block.end(), 0);
    compress(block.data());
    used = 0;
  }
  std::fill(block.begin() + static_cast<std::ptrdiff_t>(used), block.end() - 8, 0);
  uint64_t bits = length * 8;
  for (int i = 0; i < 8; ++i)
    block[kBlockSize - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
  compress(block.data());
}

void Update(Sha256State& s, std::string_view data) {
  Absorb(s.block, s.used, s.length, data, [&](const unsigned char* p) { Sha256Block(s.h, p); });
}

std::string Finish(Sha256State& s) {
  Pad(s.block, s.used, s.length, [&](const unsigned char* p) { Sha256Block(s.h, p); });
  std::string out = BigEndianWords(s.h);
  // The digest is already in out, so the state can start over. Sum and HmacSha256 rely on this to
  // begin the next message.
  s = Sha256State{};
  return out;
}

[[noreturn]] void UsedAfterMove() {
  throw std::logic_error("sha256: hasher used after move");
}

}  // namespace

std::string Sha256(std::string_view data) {
  Sha256State s;
  Update(s, data);
  return Finish(s);
}

std::string Sha256Hex(std::string_view data) {
  return HexEncode(Sha256(data));
}

// The header only declares Sha256State, so the object is held by pointer and created and deleted
// here, where the type is complete.
Sha256Hasher::Sha256Hasher() : state_(new Sha256State) {}

Sha256Hasher::~Sha256Hasher() {
  delete state_;
}

// The source is left with a null state: its destructor then deletes nothing, and Update or Sum on
// it throws.
Sha256Hasher::Sha256Hasher(Sha256Hasher&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)) {}

Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&& other) noexcept {
  // Without this test a self-move would delete the very state it is meant to keep.
  if (this != &other) {
    delete state_;
    state_ = std::exchange(other.state_, nullptr);
  }
  return *this;
}

void Sha256Hasher::Update(std::string_view data) {
  if (!state_) UsedAfterMove();
  // The qualifier is needed: inside the class, plain Update would find this member, not the
  // function that takes a state.
  base::Update(*state_, data);
}

std::string Sha256Hasher::Sum() {
  if (!state_) UsedAfterMove();
  return Finish(*state_);
}

std::string Sha256Hasher::SumHex() {
  return HexEncode(Sum());
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  // Starts as zeros, which pads a key shorter than the block.
  std::array<unsigned char, kBlockSize> pad{};
  std::string hashedKey;
  // A key of exactly 64 bytes is used as it is; a longer one is replaced by its 32-byte digest.
  // hashedKey owns those bytes, because key is only a view.
  if (key.size() > kBlockSize) key = hashedKey = Sha256(key);
  std::memcpy(pad.data(), key.data(), key.size());
  auto padded = [&](unsigned char with) {
    std::string out(kBlockSize, '\0');
    for (size_t i = 0; i < kBlockSize; ++i) out[i] = static_cast<char>(pad[i] ^ with);
    return out;
  };
  Sha256State s;
  // Inner hash over the masked key block and the data. Finish then resets s, so the outer hash
  // over the other key block and the inner digest reuses it.
  Update(s, padded(0x36));
  Update(s, data);
  std::string inner = Finish(s);
  Update(s, padded(0x5c));
  Update(s, inner);
  return Finish(s);
}

std::string HmacSha256Hex(std::string_view key, std::string_view data) {
  return HexEncode(HmacSha256(key, data));
}

std::string Sha1(std::string_view data) {
  std::array<uint32_t, 5> h = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
  std::array<unsigned char, kBlockSize> block;
  size_t used = 0;
  uint64_t length = 0;
  auto compress = [&](const unsigned char* p) { Sha1Block(h, p); };
  Absorb(block, used, length, data, compress);
  Pad(block, used, length, compress);
  return BigEndianWords(h);
}

std::string Sha1Hex(std::string_view data) {
  return HexEncode(Sha1(data));
}

uint32_t Fnv1a32(std::string_view data) {
  uint32_t h = 2166136261u;
  for (char c : data) {
    // The cast keeps a negative char from being sign-extended into the upper bits. The xor must
    // come before the multiplication; the other order is plain FNV-1, with different results.
    h ^= static_cast<uint8_t>(c);
    h *= 16777619u;
  }
  return h;
}

uint64_t Fnv1a64(std::string_view data) {
  uint64_t h = 14695981039346656037ull;
  for (char c : data) {
    h ^= static_cast<uint8_t>(c);
    h *= 1099511628211ull;
  }
  return h;
}

uint32_t Crc32(std::string_view data, uint32_t crc) {
  // Empty input skips the loop and returns crc unchanged. That matters when data() is null, for
  // which zlib would return its initial value and drop the running result.
  uLong c = crc;
  const auto* p = reinterpret_cast<const Bytef*>(data.data());
  size_t left = data.size();
  // zlib's length is a uInt: feed larger inputs in pieces.
  while (left > 0) {
    const uInt n = static_cast<uInt>(std::min<size_t>(left, UINT_MAX));
    c = crc32(c, p, n);
    p += n;
    left -= n;
  }
  return static_cast<uint32_t>(c);
}

}  // namespace lumect::base
