#include "base/digest.h"

#include <gtest/gtest.h>

#include "base/encoding.h"

namespace lumect::base {
namespace {

// FIPS 180-2 examples.
TEST(DigestTest, Sha256Vectors) {
  struct Case {
    std::string in;
    std::string_view hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Sha256Hex(c.in), c.hex);
    EXPECT_EQ(Sha256(c.in), HexDecode(c.hex).value());
  }
}

TEST(DigestTest, Sha256HasherMatchesOneShotAtEverySplit) {
  const std::string data = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  const std::string want = Sha256(data);
  Sha256Hasher h;
  for (size_t split = 0; split <= data.size(); ++split) {
    h.Update(std::string_view(data).substr(0, split));
    h.Update(std::string_view(data).substr(split));
    ASSERT_EQ(h.Sum(), want) << split;  // Sum also starts the hasher over
  }
  Sha256Hasher moved = std::move(h);
  moved.Update("abc");
  EXPECT_EQ(moved.SumHex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(moved.SumHex(), Sha256Hex(""));
}

// RFC 4231 test cases 1, 2, 6 and 7 (the last two with a key longer than the block).
TEST(DigestTest, HmacSha256Vectors) {
  const std::string longKey(131, '\xaa');
  struct Case {
    std::string key, data;
    std::string_view hex;
  };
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

TEST(DigestTest, Fnv1aAndCrc32KnownValues) {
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
  EXPECT_EQ(Crc32("6789", Crc32("12345")), 0xcbf43926u);
}

}  // namespace
}  // namespace lumect::base
