/*
 * Holds the framing code to frames produced by a separate Node script, then to damaged ones.
 * Reference messages are decoded, compared field by field, encoded again to the same bytes and fed
 * to the incremental decoder one byte at a time. The broken frames have their checksums repaired
 * where needed, so that each one fails at the check it is aimed at and not at an earlier one.
 */
#include "aws/eventstream.h"

#include <gtest/gtest.h>

#include "aws/node_peer_test.h"
#include "base/digest.h"
#include "base/encoding.h"

namespace lumect::aws::eventstream {
namespace {

// Between them the messages use every header type. The negative numbers test sign extension at
// each width they use, the long does not fit in 32 bits, and the é makes the payload longer in
// bytes than in characters. Binary and uuid values are given as hex.
base::Json ReferenceMessages() {
  return base::Json::parse(R"([
    {"headers": {":message-type": {"type": "string", "value": "event"},
                 ":event-type": {"type": "string", "value": "contentBlockDelta"},
                 ":content-type": {"type": "string", "value": "application/json"}},
     "payload": "{\"contentBlockIndex\":0,\"delta\":{\"text\":\"Hé\"}}"},
    {"headers": {"t": {"type": "boolean", "value": true}, "f": {"type": "boolean", "value": false},
                 "y": {"type": "byte", "value": -5}, "s": {"type": "short", "value": -300},
                 "i": {"type": "integer", "value": 70000},
                 "l": {"type": "long", "value": -5000000000},
                 "bin": {"type": "binary", "value": "00ff10"},
                 "ts": {"type": "timestamp", "value": 1700000000123},
                 "u": {"type": "uuid", "value": "0123456789abcdef0123456789abcdef"}},
     "payload": ""},
    {"headers": {}, "payload": "no headers"}
  ])");
}

TEST(EventStream, DecodesReferenceFramesAndEncodesThemBack) {
  base::Json frames = testing::RunNodeScript("eventstream.mjs", ReferenceMessages());
  ASSERT_TRUE(frames.is_array());
  ASSERT_EQ(frames.size(), 3u);
  std::vector<std::string> raw;
  for (const auto& f : frames) raw.push_back(*base::HexDecode(f.get<std::string>()));

  auto first = Decode(raw[0]);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->StringHeader(":message-type"), "event");
  EXPECT_EQ(first->StringHeader(":event-type"), "contentBlockDelta");
  EXPECT_EQ(first->payload, "{\"contentBlockIndex\":0,\"delta\":{\"text\":\"Hé\"}}");

  auto typed = Decode(raw[1]);
  ASSERT_TRUE(typed) << typed.error().Text();
  struct Want {
    const char* name;
    HeaderType type;
    int64_t number;
    std::string bytes;
  };
  std::vector<Want> wants = {
      {"t", HeaderType::BoolTrue, 1, ""},
      {"f", HeaderType::BoolFalse, 0, ""},
      {"y", HeaderType::Byte, -5, ""},
      {"s", HeaderType::Short, -300, ""},
      {"i", HeaderType::Int, 70000, ""},
      {"l", HeaderType::Long, -5000000000, ""},
      {"bin", HeaderType::Bytes, 0, std::string("\x00\xff\x10", 3)},
      {"ts", HeaderType::Timestamp, 1700000000123, ""},
      {"u", HeaderType::Uuid, 0, *base::HexDecode("0123456789abcdef0123456789abcdef")},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.name);
    const Header* h = typed->Find(w.name);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->type, w.type);
    EXPECT_EQ(h->number, w.number);
    EXPECT_EQ(h->bytes, w.bytes);
  }
  EXPECT_EQ(typed->payload, "");

  auto bare = Decode(raw[2]);
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->headers.empty());
  EXPECT_EQ(bare->payload, "no headers");

  // Our encoder writes the same bytes (headers in the same order).
  for (size_t i = 0; i < raw.size(); ++i) {
    auto m = Decode(raw[i]);
    ASSERT_TRUE(m);
    // Comparing as hex keeps a failure readable. Equal bytes also prove equal lengths and both
    // checksums.
    EXPECT_EQ(base::HexEncode(Encode(*m)), base::HexEncode(raw[i])) << "frame " << i;
  }

  // Fed one byte at a time, all three come out in order.
  Decoder d;
  std::vector<Message> got;
  for (const auto& r : raw) {
    for (char c : r) {
      d.Feed(std::string_view(&c, 1));
      auto next = d.Next();
      // An unfinished frame must come back as success without a message; an error here would mean
      // that waiting was taken for damage.
      ASSERT_TRUE(next) << next.error().Text();
      if (*next) got.push_back(std::move(**next));
    }
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].payload, "no headers");
  EXPECT_EQ(d.Buffered(), 0u);
}

// Overwrites four bytes in place, highest first, so s must already reach pos + 4.
void PutBE(std::string& s, size_t pos, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[pos + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
}

// A frame whose prelude says headersLen and whose CRCs are made right again, so that only the
// header walk can fail.
std::string WithHeaders(std::string headers) {
  std::string f(12, '\0');
  // The total counts prelude, headers and final checksum: 6 header bytes make 22.
  PutBE(f, 0, static_cast<uint32_t>(12 + headers.size() + 4));
  PutBE(f, 4, static_cast<uint32_t>(headers.size()));
  // Both lengths must be in place first, as this checksum covers them; the final one in turn has
  // to wait for the headers.
  PutBE(f, 8, base::Crc32(std::string_view(f).substr(0, 8)));
  f += headers;
  f += std::string(4, '\0');
  PutBE(f, f.size() - 4, base::Crc32(std::string_view(f).substr(0, f.size() - 4)));
  return f;
}

TEST(EventStream, BrokenFramesAreErrors) {
  Message m;
  m.headers.push_back({":message-type", HeaderType::String, 0, "event"});
  m.payload = "{}";
  const std::string good = Encode(m);
  // Changes a single bit in a copy and leaves good intact for the other cases.
  auto flip = [&](size_t pos) {
    std::string f = good;
    f[pos] = static_cast<char>(f[pos] ^ 0x01);
    return f;
  };
  std::string longLength = good;
  PutBE(longLength, 0, 0x7fffffff);
  // Without a repaired checksum the frame would fail there and the length limit would go untested.
  PutBE(longLength, 8, base::Crc32(std::string_view(longLength).substr(0, 8)));
  std::string bigHeaders = good;
  // 1000 is below the general limit on headers, but good is 40 bytes long and has room for 24, so
  // the comparison with the message length is what must refuse it.
  PutBE(bigHeaders, 4, 1000);
  PutBE(bigHeaders, 8, base::Crc32(std::string_view(bigHeaders).substr(0, 8)));

  struct Case {
    const char* name;
    std::string frame;
    const char* want;
  };
  // good.size() - 5 is the last payload byte, just ahead of the four checksum bytes. Lengths are
  // spelled out because some literals contain zero bytes, and "ab" is a separate literal because
  // the hex escape before it would otherwise swallow both letters.
  std::vector<Case> cases = {
      {"short prelude", good.substr(0, 7), "short prelude"},
      {"bad prelude crc", flip(9), "prelude checksum"},
      {"bad message crc", flip(good.size() - 1), "message checksum"},
      {"payload changed", flip(good.size() - 5), "message checksum"},
      {"length beyond the limit", longLength, "invalid message length"},
      {"headers longer than the message", bigHeaders, "invalid headers length"},
      {"header name past the end", WithHeaders(std::string("\x09:mess", 6)), "past the end"},
      {"string value past the end",
       WithHeaders(std::string("\x01x\x07\x00\x09"
                               "ab",
                               7)),
       "past the end"},
      {"unknown header type", WithHeaders(std::string("\x01x\x0e", 3)), "unknown header type"},
      {"empty header name", WithHeaders(std::string("\x00\x07", 2)), "empty header name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Decode(c.frame);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find(c.want), std::string::npos) << r.error().Text();
    // The incremental decoder fails the same way (or waits for more bytes) and stays failed.
    Decoder d;
    d.Feed(c.frame);
    auto n = d.Next();
    if (n) {
      // The 7-byte frame ends up here: it is shorter than a prelude, so the decoder waits where
      // Decode reports an error.
      EXPECT_FALSE(n->has_value()) << "a broken frame decoded";
    } else {
      // An intact frame after the error must not revive the decoder, which has lost track of where
      // frames begin.
      d.Feed(good);
      EXPECT_FALSE(d.Next()) << "the decoder recovered after an error";
    }
  }
}

}  // namespace
}  // namespace lumect::aws::eventstream
