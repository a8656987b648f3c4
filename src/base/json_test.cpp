/*
 * Checks the JSON layer by comparing exact output text and error messages. A duration codec and
 * two small record types supply the data; tests send values through ToJson and Marshal, or read
 * text through Parse, Unmarshal and Decoder. Comparisons are byte for byte, so a change in key
 * order, escaping, number format or error wording shows up here. Each test builds its own values,
 * so they can run in any order.
 */
#include "base/json.h"

#include <chrono>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace lumect::base {

// A type we cannot put functions beside, given a JSON form through the codec hook.
template <>
struct JsonCodec<std::chrono::seconds> {
  // The count is followed by its unit, so 90 seconds become the string "90s".
  static void Encode(Json& j, const std::chrono::seconds& s) { j = fmt::format("{}s", s.count()); }
  // The type check comes first, so a number such as 3 ends as an error Status. For "5s",
  // std::stoll reads the digits, stops at the s and gives 5.
  static Status Decode(const Json& j, std::chrono::seconds& s) {
    if (!j.is_string()) return Failf("expected duration text");
    s = std::chrono::seconds(std::stoll(j.get<std::string>()));
    return Ok();
  }
  // Zero counts as empty, which is why a default Record is expected to have no Wait key.
  static bool IsEmpty(const std::chrono::seconds& s) { return s.count() == 0; }
};

}  // namespace lumect::base

namespace lumect::base::jsontest {
namespace {

struct Part {
  std::string type;
  std::string text;
};
void to_json(Json& j, const Part& p) {
  Put(j, "Type", p.type);
  // A Part with type "text" and no text is written as {"Type":"text"}; Type itself stays even when
  // empty.
  PutOmitEmpty(j, "Text", p.text);
}
Status from_json(const Json& j, Part& p) {
  Decoder d(j);
  d.Get("Type", p.type).Get("Text", p.text);
  return d.Finish();
}

// Written as its underlying number, User as 0 and Assistant as 1, so reordering the enumerators
// would change the expected text.
enum class Kind { User, Assistant };

struct Record {
  std::string zeta;
  int count = 0;
  std::vector<Part> parts;
  // Keeps "no list" apart from "empty list": nullopt is written as null, an empty vector as [].
  std::optional<std::vector<std::string>> tags;
  // Unlike tags, this has no separate absent state: empty is written as null, and null reads back
  // as empty.
  std::vector<std::string> calls;
  std::map<std::string, int> counts;
  Json extra;  // a free map
  RawJson reasoning;
  std::optional<double> score;
  Kind kind = Kind::User;
  std::chrono::seconds wait{0};
  // Read by from_json but not written by to_json; it exists for the 0 to 255 range checks.
  std::uint8_t small = 0;
};
// The order of these calls is the key order in the output, and the expected strings depend on it.
void to_json(Json& j, const Record& r) {
  Put(j, "Zeta", r.zeta);
  PutOmitEmpty(j, "Count", r.count);
  Put(j, "Parts", r.parts);
  Put(j, "Tags", r.tags);
  PutNullIfEmpty(j, "Calls", r.calls);
  PutOmitEmpty(j, "Counts", r.counts);
  // A free map has no declared key order, so its keys are sorted to give repeatable text.
  PutOmitEmpty(j, "Extra", SortKeys(r.extra));
  PutOmitEmpty(j, "Reasoning", r.reasoning);
  PutOmitEmpty(j, "Score", r.score);
  Put(j, "Kind", r.kind);
  PutOmitEmpty(j, "Wait", r.wait);
}
// The Decoder collects errors across the whole chain, so one bad field doesn't stop the later ones
// from being read; Finish then gives the outcome.
Status from_json(const Json& j, Record& r) {
  Decoder d(j);
  d.Get("Zeta", r.zeta).Get("Count", r.count).Get("Parts", r.parts).Get("Tags", r.tags);
  d.Get("Calls", r.calls).Get("Counts", r.counts).Get("Extra", r.extra);
  d.Get("Reasoning", r.reasoning).Get("Score", r.score).Get("Kind", r.kind);
  d.Get("Wait", r.wait).Get("Small", r.small);
  return d.Finish();
}

// Uses EXPECT because gtest's ASSERT macros can't be used in a function that returns a value.
// After a failed parse the test is marked failed and goes on with a null Json.
Json MustParse(std::string_view text) {
  auto j = Parse(text);
  EXPECT_TRUE(j.has_value()) << text << ": " << (j ? "" : j.error().Text());
  return j ? *j : Json();
}

TEST(JsonWrite, StringEscapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain é€😀", "\"plain é€😀\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x01\x1f\b\f\x7f", 5), "\"\\u0001\\u001f\\u0008\\u000c\x7f\""},
      {std::string("\0", 1), R"("\u0000")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"\u2028 \u2029", R"("\u2028 \u2029")"},
      // Invalid UTF-8: one replacement per bad byte; a real U+FFFD stays as it is.
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Marshal(Json(c.in)), c.want) << c.in;
    // The direct string writer must agree with the general one on every case.
    EXPECT_EQ(MarshalString(c.in), c.want);
    // Keys are escaped the same way.
    Json obj = Json::object();
    obj[c.in] = 1;
    EXPECT_EQ(Marshal(obj), "{" + c.want + ":1}");
    // What we write reads back (as U+FFFD where the input was not UTF-8).
    EXPECT_TRUE(Parse(c.want).has_value()) << c.want;
  }
}

TEST(JsonWrite, Numbers) {
  struct Case {
    Json in;
    std::string want;
  };
  // Plain notation covers 1e-6 up to 1e20; 1e-7 and 1e21 switch to exponents. NaN and infinity
  // have no JSON form and become null. The float case guards against plain widening, since 0.1f as
  // a double would print extra digits, and the uint8_t case against being taken for a character.
  const Case cases[] = {
      {1e21, "1e+21"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {0.1, "0.1"},
      {100.0, "100"},
      {1.5, "1.5"},
      {-0.0, "-0"},
      {0.0, "0"},
      {1e20, "100000000000000000000"},
      {1e-6, "0.000001"},
      {123456789.125, "123456789.125"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {-42, "-42"},
      {ToJson(0.1f), "0.1"},
      {ToJson(std::uint8_t{200}), "200"},
  };
  for (const auto& c : cases) EXPECT_EQ(Marshal(c.in), c.want);
}

TEST(JsonWrite, IndentByteExact) {
  // Keys are deliberately not in alphabetical order: parsing must keep the order of the source,
  // while its line break and spaces must vanish.
  Json doc = MustParse(R"({"name":"x","list":[1,[2,3],{}],"empty":[],"obj":{"a":{"b":null},
    "t":true},"s":"<"})");
  // Empty arrays and objects stay on one line; other containers put each element on its own line,
  // two spaces deeper.
  EXPECT_EQ(MarshalIndent(doc),
            "{\n"
            "  \"name\": \"x\",\n"
            "  \"list\": [\n"
            "    1,\n"
            "    [\n"
            "      2,\n"
            "      3\n"
            "    ],\n"
            "    {}\n"
            "  ],\n"
            "  \"empty\": [],\n"
            "  \"obj\": {\n"
            "    \"a\": {\n"
            "      \"b\": null\n"
            "    },\n"
            "    \"t\": true\n"
            "  },\n"
            "  \"s\": \"\\u003c\"\n"
            "}");
  EXPECT_EQ(Marshal(doc),
            R"({"name":"x","list":[1,[2,3],{}],"empty":[],"obj":{"a":{"b":null},"t":true},)"
            R"("s":"\u003c"})");
  EXPECT_EQ(MarshalIndent(Json::object()), "{}");
  EXPECT_EQ(MarshalIndent(Json("s")), "\"s\"");
}

TEST(JsonParse, RepairsAndErrors) {
  // Invalid UTF-8 and unpaired surrogates become U+FFFD instead of failing.
  EXPECT_EQ(MustParse("\"a\xff"
                      "b\"")
                .get<std::string>(),
            "a\uFFFDb");
  // A high surrogate with no low one after it becomes a single U+FFFD, and the x that follows
  // survives.
  EXPECT_EQ(MustParse(R"("\ud800x")").get<std::string>(), "\uFFFDx");
  // Low before high is not a pair, so each half is replaced separately.
  EXPECT_EQ(MustParse(R"("\udc00\ud800")").get<std::string>(), "\uFFFD\uFFFD");
  // A proper pair joins into one code point: 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600.
  EXPECT_EQ(MustParse(R"("\ud83d\ude00")").get<std::string>(), "😀");
  EXPECT_EQ(MustParse("{\"k\xc3\":\"\xe2\x82\"}").begin().key(), "k\uFFFD");
  // Valid accepts the same repairable input that Parse does.
  EXPECT_TRUE(Valid("{\"a\": \"\xff\"}"));

  struct Bad {
    std::string text;
    std::string want;  // part of the error text
  };
  // Offsets start at zero: in "[1, 2,]" the unexpected bracket is byte 6. In the case with two bad
  // bytes the error is at byte 10; counting after replacement would give 14, since each U+FFFD
  // takes three bytes.
  const Bad bad[] = {
      {"", "offset 0"},
      {"[1, 2,]", "offset 6"},
      {"{\"a\":1} x", "offset 8"},
      // Offsets count input bytes, before any replacement.
      {"[\"\xff\xff\", tru]", "offset 10"},
      {"\"a\nb\"", "offset"},
      {"1e400", "number overflow"},
      {std::string(1001, '['), "exceeded max depth of 1000"},
  };
  for (const auto& b : bad) {
    auto r = Parse(b.text);
    // Stops here if parsing succeeded, because error() may be read only when there is no value.
    ASSERT_FALSE(r.has_value()) << b.text;
    EXPECT_NE(r.error().Text().find(b.want), std::string::npos) << r.error().Text();
    EXPECT_TRUE(Is(r.error(), ErrorKind::Invalid));
    EXPECT_FALSE(Valid(b.text));
  }
}

TEST(JsonParse, DeepAndLargeValuesRoundTrip) {
  // Exactly 1000 levels is the deepest nesting allowed; the 1001 case above must fail.
  std::string deep = std::string(1000, '[') + std::string(1000, ']');
  EXPECT_EQ(Marshal(MustParse(deep)), deep);

  // 9007199254740993 is 2^53 + 1, which a double can't hold, so it survives only if integers are
  // kept as integers.
  for (std::string text : {"18446744073709551615", "-9223372036854775808", "9007199254740993",
                           "1.2345678901234568e+29", "0.30000000000000004"}) {
    EXPECT_EQ(Marshal(MustParse(text)), text);
  }
  // Beyond 64 bits an integer is read as a float.
  EXPECT_EQ(Marshal(MustParse("123456789012345678901234567890")), "1.2345678901234568e+29");
}

TEST(JsonRecord, FieldsListsMapsAndOmission) {
  Record r;
  r.zeta = "z";
  r.extra = MustParse(R"({"b":{"z":1,"a":[{"y":1,"x":2}]},"a":0})");
  // Map keys sort by byte value, so "B" (0x42) comes before "a" (0x61).
  r.counts = {{"b", 2}, {"a", 1}, {"B", 3}};
  EXPECT_EQ(Marshal(ToJson(r)),
            R"({"Zeta":"z","Parts":[],"Tags":null,"Calls":null,"Counts":{"B":3,"a":1,"b":2},)"
            R"("Extra":{"a":0,"b":{"a":[{"x":2,"y":1}],"z":1}},"Kind":0})");

  r = Record{};
  // Creates a present but empty list, so Tags changes from null to [].
  r.tags.emplace();
  r.calls = {"c"};
  r.count = 3;
  r.score = 0.0;  // present, so written despite being zero
  r.kind = Kind::Assistant;
  r.wait = std::chrono::seconds(90);
  r.parts = {{"text", ""}};
  EXPECT_EQ(Marshal(ToJson(r)),
            R"({"Zeta":"","Count":3,"Parts":[{"Type":"text"}],"Tags":[],"Calls":["c"],)"
            R"("Score":0,"Kind":1,"Wait":"90s"})");

  // Json values inside a free map are free data too: sorted at every depth.
  std::map<std::string, Json> free = {{"k", MustParse(R"({"b":1,"a":2})")}};
  EXPECT_EQ(Marshal(ToJson(free)), R"({"k":{"a":2,"b":1}})");
  // Hash order is unspecified, so the writer has to sort these keys for the text to be stable.
  std::unordered_map<std::string, int> hashed = {{"b", 1}, {"a", 2}, {"c", 3}};
  EXPECT_EQ(Marshal(ToJson(hashed)), R"({"a":2,"b":1,"c":3})");
}

TEST(JsonRecord, OmitEmptyRules) {
  // Tells whether the key was left out by looking for it in a fresh object after the call.
  auto omitted = [](const auto& v) {
    Json j = Json::object();
    PutOmitEmpty(j, "k", v);
    return !j.contains("k");
  };
  EXPECT_TRUE(omitted(std::string()));
  EXPECT_TRUE(omitted(0));
  EXPECT_TRUE(omitted(0.0));
  EXPECT_TRUE(omitted(false));
  EXPECT_TRUE(omitted(std::vector<int>{}));
  EXPECT_TRUE(omitted(std::map<std::string, int>{}));
  EXPECT_TRUE(omitted(std::optional<int>{}));
  EXPECT_TRUE(omitted(RawJson()));
  EXPECT_TRUE(omitted(Json()));
  EXPECT_TRUE(omitted(Json::object()));
  EXPECT_FALSE(omitted(std::string("x")));
  EXPECT_FALSE(omitted(-1));
  EXPECT_FALSE(omitted(true));
  // Emptiness of an optional is about presence, so a held 0 is kept although a bare 0 is omitted.
  EXPECT_FALSE(omitted(std::optional<int>(0)));
  EXPECT_FALSE(omitted(RawJson("0")));
  EXPECT_FALSE(omitted(Part{}));  // records are never empty
}

TEST(JsonRaw, ReindentedCompactedAndChecked) {
  Record r;
  r.zeta = "z";
  r.reasoning = RawJson(" { \"b\" : [1, 2.50, {}, [ ]], \"c\":\"<x>\\n\\u00e9\" ,\"a\":1e3} ");
  Json j = ToJson(r);
  EXPECT_EQ(Marshal(j),
            R"({"Zeta":"z","Parts":[],"Tags":null,"Calls":null,)"
            R"("Reasoning":{"b":[1,2.50,{},[]],"c":"\u003cx\u003e\n\u00e9","a":1e3},"Kind":0})");
  Json outer = Json::object();
  // Nesting the record one level down checks that raw text is indented from its actual depth, not
  // from the margin.
  outer["rec"] = j;
  EXPECT_EQ(MarshalIndent(outer),
            "{\n"
            "  \"rec\": {\n"
            "    \"Zeta\": \"z\",\n"
            "    \"Parts\": [],\n"
            "    \"Tags\": null,\n"
            "    \"Calls\": null,\n"
            "    \"Reasoning\": {\n"
            "      \"b\": [\n"
            "        1,\n"
            "        2.50,\n"
            "        {},\n"
            "        []\n"
            "      ],\n"
            "      \"c\": \"\\u003cx\\u003e\\n\\u00e9\",\n"
            "      \"a\": 1e3\n"
            "    },\n"
            "    \"Kind\": 0\n"
            "  }\n"
            "}");
  auto checked = TryMarshalIndent(outer);
  ASSERT_TRUE(checked.has_value());
  EXPECT_EQ(*checked, MarshalIndent(outer));
  // SortKeys leaves raw text alone.
  EXPECT_EQ(Marshal(SortKeys(ToJson(r.reasoning))), Marshal(ToJson(r.reasoning)));

  // Scalars, and repairs inside raw strings.
  EXPECT_EQ(Marshal(ToJson(RawJson(" 42 "))), "42");
  EXPECT_EQ(Marshal(ToJson(RawJson("\"\xff\u2028\""))), R"("\ufffd\u2028")");
  EXPECT_EQ(Marshal(ToJson(RawJson())), "null");

  for (std::string bad : {"{\"a\":", "[1,]", "nul", "1 2", "{\"a\":1}}"}) {
    Json doc = Json::object();
    doc["ok"] = 1;
    // Wrapping malformed raw text raises no error here; it shows up only when the document is
    // written.
    doc["raw"] = ToJson(RawJson(bad));
    auto res = TryMarshal(doc);
    ASSERT_FALSE(res.has_value()) << bad;
    EXPECT_TRUE(res.error().Text().starts_with("invalid raw JSON value: ")) << res.error().Text();
    EXPECT_FALSE(TryMarshalIndent(doc).has_value());
    // Marshal returns plain text and can't report the failure, so only the bad value turns into
    // null and its neighbour is kept.
    EXPECT_EQ(Marshal(doc), R"({"ok":1,"raw":null})");
  }
}

TEST(JsonDecode, IgnoresUnknownKeepsMissingAndReportsWrongTypes) {
  Record r;
  r.count = 7;  // missing below: stays
  // Set beforehand so that the null in the input has something to clear.
  r.score = 1.0;
  auto st = Unmarshal(R"({"Unknown":{"deep":[1]},"zeta":"lower","Parts":[{"Type":"t","X":1}],
      "Tags":[],"Calls":null,"Counts":{"a":1},"Extra":{"q":[1]},"Reasoning":{"b": [1, 2.0]},
      "Score":null,"Kind":1,"Wait":"5s","Small":255})",
                      r);
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_EQ(r.zeta, "lower");  // matched ignoring case
  EXPECT_EQ(r.count, 7);
  ASSERT_EQ(r.parts.size(), 1u);
  EXPECT_EQ(r.parts[0].type, "t");
  ASSERT_TRUE(r.tags.has_value());
  EXPECT_TRUE(r.tags->empty());
  EXPECT_TRUE(r.calls.empty());
  EXPECT_EQ(r.counts.at("a"), 1);
  EXPECT_EQ(Marshal(r.extra), R"({"q":[1]})");
  // Parsed numbers keep their value, not their text.
  EXPECT_EQ(r.reasoning.Text(), R"({"b":[1,2]})");
  EXPECT_FALSE(r.score.has_value());  // null resets an optional
  EXPECT_EQ(r.kind, Kind::Assistant);
  EXPECT_EQ(r.wait, std::chrono::seconds(5));
  EXPECT_EQ(r.small, 255);

  struct Bad {
    std::string text;
    std::string want;
  };
  // Each level puts its own place in front of the message, so a bad Type in the second part reads
  // "Parts[1]: Type: ...", with indexes from zero. 3000000000 fails because Count is an int, whose
  // usual 32-bit maximum is 2147483647.
  const Bad bad[] = {
      {R"({"Zeta":5})", "Zeta: expected string, got number"},
      {R"({"Count":"5"})", "Count: expected integer, got string"},
      {R"({"Count":1.5})", "Count: number 1.5 is not an integer"},
      {R"({"Count":3000000000})", "Count: number 3000000000 is out of range"},
      {R"({"Small":-1})", "Small: number -1 is out of range"},
      {R"({"Small":256})", "Small: number 256 is out of range"},
      {R"({"Parts":{}})", "Parts: expected array, got object"},
      {R"({"Parts":[{"Type":"a"},{"Type":true}]})", "Parts[1]: Type: expected string, got bool"},
      {R"({"Counts":{"a":"x"}})", "Counts[\"a\"]: expected integer, got string"},
      {R"({"Tags":[1]})", "Tags[0]: expected string, got number"},
      {R"({"Wait":3})", "Wait: expected duration text"},
      {R"([1])", "expected object, got array"},
  };
  for (const auto& b : bad) {
    // A fresh record per case keeps values from one failed decode out of the next.
    Record out;
    auto s = Unmarshal(b.text, out);
    ASSERT_FALSE(s.has_value()) << b.text;
    EXPECT_EQ(s.error().Text(), b.want);
  }

  // Decoding goes on past a bad field; the first error is the one reported.
  Json j = MustParse(R"({"Zeta":1,"Count":"x","Kind":1})");
  Record out;
  Decoder d(j);
  d.Get("Zeta", out.zeta).Get("Count", out.count).Get("Kind", out.kind);
  // Zeta and Count both fail and are both recorded, yet Kind after them is still read.
  EXPECT_EQ(d.Errors().size(), 2u);
  EXPECT_EQ(d.Finish().error().Text(), "Zeta: expected string, got number");
  EXPECT_EQ(out.kind, Kind::Assistant);

  // A null document decodes as an empty record.
  Record fromNull;
  EXPECT_TRUE(FromJson(Json(), fromNull).has_value());
}

TEST(JsonDecode, RoundTripKeepsEverything) {
  Record r;
  r.zeta = "z<>&";
  r.count = -3;
  r.parts = {{"text", "hi"}, {"image", ""}};
  r.tags = std::vector<std::string>{"a"};
  r.calls = {"c1", "c2"};
  r.counts = {{"x", 1}};
  r.extra = MustParse(R"({"n":{"b":1,"a":2}})");
  r.reasoning = RawJson(R"({"id":"r1","v":[1.5,"é"]})");
  r.score = 2.5;
  r.wait = std::chrono::seconds(3);
  // Record has no equality operator here, so the round trip is judged by writing the decoded copy
  // again and comparing the text.
  std::string text = MarshalIndent(ToJson(r));
  Record back;
  ASSERT_TRUE(Unmarshal(text, back).has_value());
  EXPECT_EQ(MarshalIndent(ToJson(back)), text);

  // Byte vectors are written as base64 text, not as number arrays. The bytes 0, 1, 2 give "AAEC";
  // the remaining two give "+vs=" with one padding sign.
  std::vector<std::uint8_t> bytes = {0, 1, 2, 250, 251};
  EXPECT_EQ(Marshal(ToJson(bytes)), R"("AAEC+vs=")");
  std::vector<std::uint8_t> bytesBack;
  ASSERT_TRUE(FromJson(ToJson(bytes), bytesBack).has_value());
  EXPECT_EQ(bytesBack, bytes);
  // The asterisk is outside the base64 alphabet, so decoding must fail.
  EXPECT_FALSE(FromJson(Json("a*=="), bytesBack).has_value());
}

}  // namespace
}  // namespace lumect::base::jsontest
