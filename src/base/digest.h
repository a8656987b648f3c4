// Message digests: SHA-256, HMAC-SHA256 and SHA-1 (for names other programs derive with it), FNV-1a
// and CRC32 (zlib, IEEE polynomial).
// Digests are raw bytes in a std::string unless the name ends in Hex (lower-case hexadecimal).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lumect::base {

struct Sha256State;

inline constexpr size_t kSha256Size = 32;
inline constexpr size_t kSha1Size = 20;

std::string Sha256(std::string_view data);
std::string Sha256Hex(std::string_view data);

// Incremental SHA-256. After Sum the hasher starts over, ready for new data.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(Sha256Hasher&& other) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&& other) noexcept;
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  void Update(std::string_view data);
  std::string Sum();
  std::string SumHex();

 private:
  Sha256State* state_ = nullptr;
};

std::string HmacSha256(std::string_view key, std::string_view data);
std::string HmacSha256Hex(std::string_view key, std::string_view data);

std::string Sha1(std::string_view data);
std::string Sha1Hex(std::string_view data);

uint32_t Fnv1a32(std::string_view data);
uint64_t Fnv1a64(std::string_view data);

// CRC-32 as zlib, gzip and PNG compute it. Pass the previous result to continue over more data.
uint32_t Crc32(std::string_view data, uint32_t crc = 0);

}  // namespace lumect::base
