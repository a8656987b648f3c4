/*
 * Checks the hex, base64 and base32 codecs in both directions: fixed vectors, the two base64
 * alphabets, and round trips over many lengths. The last two tests are about input that is not in
 * canonical form, first what the lenient base64 decoder accepts and then what the strict decoders
 * reject. For rejected text they compare the error's kind and a part of its message, so changing
 * the wording or the order of the checks in the decoders can break them.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

#include <random>

namespace lumect::base {
namespace {

TEST(EncodingTest, HexKnownValues) {
  EXPECT_EQ(HexEncode(""), "");
  // The explicit length keeps the leading NUL in the string. The literal is split because "\x10Ab"
  // would read A and b as further hex digits of the escape.
  EXPECT_EQ(HexEncode(std::string("\x00\xff\x10"
                                  "Ab",
                                  5)),
            "00ff104162");
  EXPECT_EQ(HexDecode("00FF10abAB").value(), std::string("\x00\xff\x10\xab\xab", 5));
}

// RFC 4648 section 10.
TEST(EncodingTest, Rfc4648Vectors) {
  struct Case {
    std::string_view in, b64, b32;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "MY======"},
      {"fo", "Zm8=", "MZXQ===="},
      {"foo", "Zm9v", "MZXW6==="},
      {"foob", "Zm9vYg==", "MZXW6YQ="},
      {"fooba", "Zm9vYmE=", "MZXW6YTB"},
      {"foobar", "Zm9vYmFy", "MZXW6YTBOI======"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Base64Encode(c.in), c.b64);
    EXPECT_EQ(Base64Decode(c.b64).value(), c.in);
    // Cuts the text at its first '='. Without one, find returns npos and substr keeps everything.
    std::string raw(c.b64.substr(0, c.b64.find('=')));
    EXPECT_EQ(Base64Encode(c.in, kBase64RawStd), raw);
    EXPECT_EQ(Base64Decode(raw, kBase64RawStd).value(), c.in);
    EXPECT_EQ(Base32Encode(c.in), c.b32);
    EXPECT_EQ(Base32Decode(c.b32).value(), c.in);
  }
}

TEST(EncodingTest, UrlAlphabet) {
  // These 24 bits split into the digits 62, 63, 62, 63, the only two values for which the
  // alphabets differ.
  const std::string data("\xfb\xff\xbf", 3);
  EXPECT_EQ(Base64Encode(data), "+/+/");
  EXPECT_EQ(Base64Encode(data, kBase64Url), "-_-_");
  // Two bytes leave 4 bits, 1111, for the last digit; filled up with zeros that is 60, the
  // character 8.
  EXPECT_EQ(Base64Encode("\xfb\xff", kBase64Url), "-_8=");
  EXPECT_EQ(Base64Encode("\xfb\xff", kBase64RawUrl), "-_8");
  EXPECT_EQ(Base64Decode("-_-_", kBase64Url).value(), data);
  EXPECT_FALSE(Base64Decode("-_-_", kBase64Std).has_value());
  EXPECT_FALSE(Base64Decode("+/+/", kBase64Url).has_value());
}

TEST(EncodingTest, RoundTripsEveryLengthAndByte) {
  // The fixed seed gives the same data on each run, so a failure can be repeated.
  std::mt19937 rng(42);
  // Covers each remainder modulo 3 and 5, and so every shape of the last group in base64 and
  // base32.
  for (size_t len = 0; len <= 70; ++len) {
    std::string data(len, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    if (len == 70) {  // every byte value once
      data.resize(256);
      for (int i = 0; i < 256; ++i) data[i] = static_cast<char>(i);
    }
    // For the last pass the trace shows 70, although the data is 256 bytes long by then.
    SCOPED_TRACE(len);
    EXPECT_EQ(HexDecode(HexEncode(data)).value(), data);
    EXPECT_EQ(Base32Decode(Base32Encode(data)).value(), data);
    for (auto enc : {kBase64Std, kBase64RawStd, kBase64Url, kBase64RawUrl}) {
      const std::string text = Base64Encode(data, enc);
      EXPECT_EQ(Base64Decode(text, enc).value(), data);
      // The unpadded variants are passed too: the lenient decoder must take their text as well as
      // the padded form.
      EXPECT_EQ(Base64DecodeLenient(text, enc).value(), data);
    }
  }
}

TEST(EncodingTest, LenientBase64TakesMissingPadding) {
  // The default encoding is the padded one, so the strict decoder would refuse this text.
  EXPECT_EQ(Base64DecodeLenient("Zm8").value(), "fo");
  EXPECT_EQ(Base64DecodeLenient("Zm8=").value(), "fo");
  EXPECT_EQ(Base64DecodeLenient("Zg").value(), "f");
  EXPECT_EQ(Base64DecodeLenient("-_8", kBase64Url).value(), "\xfb\xff");
  // Padding that is there must still be right.
  EXPECT_FALSE(Base64DecodeLenient("Zg=").has_value());
  // Three data characters and two '=' make five, not a group of four.
  EXPECT_FALSE(Base64DecodeLenient("Zm8==").has_value());
}

TEST(EncodingTest, DecodeErrors) {
  enum Codec { Hex, B64, B64Raw, B64Url, B32 };
  struct Case {
    Codec codec;
    std::string_view in;
    std::string_view want;  // part of the error text
  };
  // The expected texts also fix which check comes first. "Zm9v\nYg==" has a length that is not a
  // multiple of four, yet the newline is what must be reported, because characters are checked
  // before padding.
  const Case cases[] = {
      {Hex, "abc", "odd length"},
      {Hex, "zz", "illegal character 0x7a at offset 0"},
      {Hex, "0g", "illegal character 0x67 at offset 1"},
      {Hex, "ab ", "illegal character 0x20 at offset 2"},
      {B64, "Zm9v!A==", "illegal character 0x21 at offset 4"},
      {B64, "Zm9v\nYg==", "illegal character 0x0a at offset 4"},
      {B64, "Zm8", "bad padding"},       // padding required
      {B64, "Zg=", "bad padding"},       // too little padding
      {B64, "Zm9v=", "bad padding"},     // padding after a whole group
      {B64, "Zg===", "bad padding"},     // too much
      {B64, "Z===", "bad padding"},      // one character holds no byte
      {B64, "Zg==Zg==", "bad padding"},  // padding in the middle
      {B64, "Z", "bad padding"},
      {B64Raw, "Zg==", "bad padding"},  // unpadded form takes no '='
      {B64Url, "Zm+v", "illegal character 0x2b"},
      {B32, "MY", "bad padding"},
      {B32, "MZXW6YTBO=======", "bad padding"},  // 1 character: not a whole byte
      {B32, "MZX=====", "bad padding"},          // 3 characters
      {B32, "========", "bad padding"},
      {B32, "my======", "illegal character 0x6d at offset 0"},
      {B32, "MY=====A", "bad padding at offset 2"},
      {B32, "M1======", "illegal character 0x31 at offset 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Result<std::string> r;
    switch (c.codec) {
      case Hex:
        r = HexDecode(c.in);
        break;
      case B64:
        r = Base64Decode(c.in);
        break;
      case B64Raw:
        r = Base64Decode(c.in, kBase64RawStd);
        break;
      case B64Url:
        r = Base64Decode(c.in, kBase64Url);
        break;
      case B32:
        r = Base32Decode(c.in);
        break;
    }
    // Ends the test if a text was decoded after all, since the lines below read the error.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Kind(), ErrorKind::Invalid);
    // Searches for a part of the text only, so the cases need not repeat the codec's name; the
    // full message is printed on a mismatch.
    EXPECT_NE(r.error().Text().find(c.want), std::string::npos) << r.error().Text();
  }
}

}  // namespace
}  // namespace lumect::base
