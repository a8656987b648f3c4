/*
 * Checks the digests against published vectors and known values, in hexadecimal and as raw bytes.
 * The inputs are chosen around the block buffer and the padding, where the shared code of SHA-256
 * and SHA-1 branches. Further tests cover reuse and moving of the incremental hasher, HMAC keys
 * longer than a block, and a CRC continued over two pieces. Raw digests are compared through
 * HexDecode, so a fault in the hex codec can fail these tests too.
 */
#include "base/digest.h"

#include <gtest/gtest.h>

#include "base/encoding.h"

namespace lumect::base {
namespace {

// FIPS 180-2 examples, and the lengths around the end of a block's room for the padding.
TEST(DigestTest, Sha256Vectors) {
  struct Case {
    std::string in;
    std::string_view hex;
  };
  // 55 bytes plus the 0x80 byte and the 8-byte length fill one block exactly; 56 push the length
  // into a second. With 64 the padding gets a block of its own, and 119 (64 + 55) fill two blocks
  // exactly.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {std::string(119, 'a'), "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.size());
    EXPECT_EQ(Sha256Hex(c.in), c.hex);
    EXPECT_EQ(Sha256(c.in), HexDecode(c.hex).value());
  }
}

TEST(DigestTest, Sha256HasherMatchesOneShotAtEverySplit) {
  // 56 bytes, so the splits run from 0 to 56 and the first and last include an empty Update. The
  // text stays in the buffer until Sum, whose padding then takes two blocks.
  const std::string data = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  const std::string want = Sha256(data);
  Sha256Hasher h;
  // One hasher serves all splits: anything Sum left behind would spoil the next round.
  for (size_t split = 0; split <= data.size(); ++split) {
    h.Update(std::string_view(data).substr(0, split));
    h.Update(std::string_view(data).substr(split));
    ASSERT_EQ(h.Sum(), want) << split;  // Sum also starts the hasher over
  }
  // The last Sum has reset h, so the state that moves over is fresh and the next digest covers
  // "abc" alone.
  Sha256Hasher moved = std::move(h);
  moved.Update("abc");
  EXPECT_EQ(moved.SumHex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Nothing was added since the last SumHex, so this is the digest of empty input.
  EXPECT_EQ(moved.SumHex(), Sha256Hex(""));
}

// RFC 4231 test cases 1, 2, 6 and 7 (the last two with a key longer than the block).
TEST(DigestTest, HmacSha256Vectors) {
  const std::string longKey(131, '\xaa');
  struct Case {
    std::string key, data;
    std::string_view hex;
  };
  // Even with key and data both empty, HMAC still hashes its two masked 64-byte key blocks, so the
  // last result differs from the plain digest of "".
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {longKey, "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {longKey,
       "This is a test using a larger than block-size key and a larger than block-size data. "
       "The key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(HmacSha256Hex(c.key, c.data), c.hex);
    EXPECT_EQ(HmacSha256(c.key, c.data), HexDecode(c.hex).value());
  }
}

// FIPS 180-2 examples, and the lengths around the end of a block's room for the padding.
TEST(DigestTest, Sha1Vectors) {
  // SHA-1 uses the same buffering and padding as SHA-256, so 55 and 56 bytes again lie on either
  // side of the one-block limit.
  const std::pair<std::string, std::string_view> cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
      {std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
  };
  for (const auto& [in, hex] : cases) {
    SCOPED_TRACE(in.size());
    EXPECT_EQ(Sha1Hex(in), hex);
    EXPECT_EQ(Sha1(in), HexDecode(hex).value());
  }
}

TEST(DigestTest, Fnv1aAndCrc32KnownValues) {
  // Empty input returns the start value itself: 0x811c9dc5 is 2166136261.
  EXPECT_EQ(Fnv1a32(""), 0x811c9dc5u);
  EXPECT_EQ(Fnv1a32("a"), 0xe40c292cu);
  EXPECT_EQ(Fnv1a32("hello"), 0x4f9f2cabu);
  EXPECT_EQ(Fnv1a64(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(Fnv1a64("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(Fnv1a64("hello"), 0xa430d84680aabd0bull);
  // Bytes above 0x7f must not be sign-extended.
  EXPECT_EQ(Fnv1a32("\xff"), (0x811c9dc5u ^ 0xffu) * 16777619u);

  EXPECT_EQ(Crc32(""), 0u);
  EXPECT_EQ(Crc32("123456789"), 0xcbf43926u);
  EXPECT_EQ(Crc32("hello"), 0x3610a686u);
  // The CRC of "12345" is the start value for "6789", and the result must equal that of the whole
  // string above.
  EXPECT_EQ(Crc32("6789", Crc32("12345")), 0xcbf43926u);
}

}  // namespace
}  // namespace lumect::base
