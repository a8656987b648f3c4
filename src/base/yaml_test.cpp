/*
 * Checks how YAML text becomes JSON values and C++ fields, how values are emitted, and what
 * loading refuses. YAML::Load is yaml-cpp's own loader and throws, while the unqualified Load is
 * this namespace's and returns a result after checking nesting, aliases and duplicate keys. A node
 * then goes to ToJson or to a Reader, whose methods take a key and a destination and leave
 * failures for Finish to report. Emitted text is compared byte for byte, so key order, quoting and
 * indentation count.
 */
#include "base/yaml.h"

#include <gtest/gtest.h>

namespace lumect::base::yaml {
namespace {

TEST(YAMLValues, ScalarsResolveByTheCoreRules) {
  // The values sit at the edges between types: quotes or !!str keep 12 and true as texts, an empty
  // value is null, and yes stays a text although YAML 1.1 reads it as a boolean.
  YAML::Node n = YAML::Load(
      "a: true\nb: 12\nc: -0x10\nd: 1e3\ne: '12'\nf: !!str true\ng: hello\nh:\ni: .inf\n"
      "j: [1, x]\nk: yes\n");
  Json j = ToJson(n).value();
  EXPECT_EQ(j["a"], true);
  EXPECT_EQ(j["b"], 12);
  EXPECT_EQ(j["c"], -16);
  EXPECT_EQ(j["d"], 1000.0);
  EXPECT_EQ(j["e"], "12");
  EXPECT_EQ(j["f"], "true");
  EXPECT_EQ(j["g"], "hello");
  EXPECT_TRUE(j["h"].is_null());
  EXPECT_TRUE(j["i"].is_number_float());
  EXPECT_EQ(j["j"], (Json{1, "x"}));
  EXPECT_EQ(j["k"], "yes");

  YAML::Emitter out;
  out << YAML::BeginSeq;
  // EmitString quotes a text that some reader could take for another type or structure. It is
  // stricter than ToJson needs: yes is quoted although ToJson reads it bare as a text.
  for (const char* s : {"true", "null", "", "1.5", "yes", "plain", "a: b"}) EmitString(out, s);
  out << YAML::EndSeq;
  EXPECT_EQ(std::string(out.c_str()),
            "- \"true\"\n- \"null\"\n- \"\"\n- \"1.5\"\n- \"yes\"\n- plain\n- \"a: b\"");
}

TEST(YAMLEmit, ValuesAndOmittedKeys) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  Emit(out, "text", std::string("123"));
  Emit(out, "empty", std::string());
  Emit(out, "flag", false);
  Emit(out, "unset", std::optional<int64_t>());
  Emit(out, "ratio", 0.5);
  Emit(out, "wait", std::chrono::nanoseconds(std::chrono::seconds(90)));
  Emit(out, "list", std::vector<std::string>{"on", "x"});
  Emit(out, "map", std::map<std::string, std::string>{{"b", "2"}, {"a", "x"}});
  // y is quoted even as a key, like on in the list above, because YAML 1.1 readers take both for
  // booleans.
  Emit(out, "free", std::map<std::string, Json>{{"k", Json{{"z", 1}, {"y", nullptr}}}});
  EmitOmitEmpty(out, "no_text", std::string());
  EmitOmitEmpty(out, "no_number", 0);
  EmitOmitEmpty(out, "no_flag", false);
  EmitOmitEmpty(out, "no_switch", std::optional<bool>());
  EmitOmitEmpty(out, "no_list", std::vector<std::string>());
  EmitOmitEmpty(out, "no_wait", std::chrono::nanoseconds(0));
  // An optional that holds false counts as set and is written, whereas the bare false and the
  // unset optional above leave no key.
  EmitOmitEmpty(out, "switch", std::optional<bool>(false));
  out << YAML::EndMap;
  EXPECT_EQ(std::string(out.c_str()),
            "text: \"123\"\n"
            "empty: \"\"\n"
            "flag: false\n"
            "unset: null\n"
            "ratio: 0.5\n"
            "wait: 1m30s\n"
            "list:\n  - \"on\"\n  - x\n"
            "map:\n  a: x\n  b: \"2\"\n"
            "free:\n  k:\n    \"y\": null\n    z: 1\n"
            "switch: false");
  // Nulls are plain nulls: a quoted "null" would read back as a text.
  Json back = ToJson(YAML::Load(out.c_str())).value();
  EXPECT_TRUE(back["unset"].is_null());
  EXPECT_TRUE(back["free"]["k"]["y"].is_null());
}

// Every field starts with a value of its own, so a test can tell one that was left alone from one
// that was cleared.
struct Record {
  std::string name = "kept";
  std::vector<std::string> tags{"a"};
  std::optional<bool> on = true;
  int64_t count = 7;
  std::chrono::nanoseconds wait{5};
  std::chrono::nanoseconds idle{5};
  std::map<std::string, std::string> env{{"old", "1"}};
  std::map<std::string, Json> extra{{"old", 1}};
};

TEST(YAMLReader, NullClearsCollectionsAndOptionalsAndKeepsScalars) {
  Record r;
  // ~ is YAML's null. It empties a collection and unsets an optional, but for a text, number or
  // duration it means no change, so the initial 5 ns of wait survive.
  Reader rd(YAML::Load("name: ~\ntags: ~\non: ~\ncount: ~\nwait: ~\nenv: ~\nextra: ~\n"));
  rd.Text("name", r.name);
  rd.List("tags", r.tags);
  rd.OptBool("on", r.on);
  rd.Number("count", r.count, "an integer");
  rd.Duration("wait", r.wait);
  rd.StringMap("env", r.env);
  rd.Object("extra", r.extra);
  ASSERT_TRUE(rd.Finish());
  EXPECT_EQ(r.name, "kept");
  EXPECT_TRUE(r.tags.empty());
  EXPECT_FALSE(r.on.has_value());
  EXPECT_EQ(r.count, 7);
  EXPECT_EQ(r.wait.count(), 5);
  EXPECT_TRUE(r.env.empty());
  EXPECT_TRUE(r.extra.empty());

  // A mapping that is present is merged key by key: old stays and new is added. A null inside a
  // string map becomes an empty text, while a null for the whole map clears it.
  Reader merge(YAML::Load("env: {new: x, blank: }\nextra: {new: [1]}\n"));
  Record m;
  merge.StringMap("env", m.env);
  merge.Object("extra", m.extra);
  ASSERT_TRUE(merge.Finish());
  EXPECT_EQ(m.env, (std::map<std::string, std::string>{{"blank", ""}, {"new", "x"}, {"old", "1"}}));
  EXPECT_EQ(m.extra.at("new"), Json::array({1}));
  EXPECT_EQ(m.extra.at("old"), 1);
}

TEST(YAMLReader, DurationForms) {
  struct Case {
    std::string text;
    bool textOk;
    bool nanosOk;
    int64_t ns;
  };
  // A bare number separates the two methods: Duration refuses 250 for want of a unit, while
  // DurationOrNanoseconds takes it as 250 ns. For 1m30s both give 60 + 30 = 90 seconds.
  for (const auto& c : {Case{"1m30s", true, true, 90'000'000'000}, Case{"250", false, true, 250},
                        Case{"soon", false, false, 0}}) {
    YAML::Node n = YAML::Load("d: " + c.text);
    std::chrono::nanoseconds d{0};
    Reader text(n);
    text.Duration("d", d);
    EXPECT_EQ(text.Finish().has_value(), c.textOk) << c.text;
    if (c.textOk) {
      EXPECT_EQ(d.count(), c.ns) << c.text;
    }

    // Without this reset, a value left by the first reader could pass for the second one's.
    d = std::chrono::nanoseconds(0);
    Reader nanos(n);
    nanos.DurationOrNanoseconds("d", d);
    EXPECT_EQ(nanos.Finish().has_value(), c.nanosOk) << c.text;
    if (c.nanosOk) {
      EXPECT_EQ(d.count(), c.ns) << c.text;
    }
  }
  Reader bad(YAML::Load("d: soon\n"));
  std::chrono::nanoseconds d{0};
  bad.DurationOrNanoseconds("d", d);
  EXPECT_EQ(bad.Finish().error().Text(), "line 1: d: cannot read \"soon\" as a duration");
}

TEST(YAMLReader, ErrorsNameLineAndPathAndTheFirstIsKept) {
  YAML::Node n = YAML::Load(
      "top: [x]\n"
      "sec:\n"
      "  inner: {a: 1}\n"
      "  n: many\n"
      "recs:\n"
      "  one: {count: x}\n"
      "  two: 3\n");
  // This one reader meets five bad values: top, sec.inner, sec.n, recs.one.count and recs.two.
  // Reading goes on after a failure, but Finish reports only the first.
  Reader r(n);
  std::string top;
  r.Text("top", top);
  int64_t count = 0;
  // The callback's reader works on the nested mapping and puts sec in front of its paths. Its
  // errors reach the outer reader's Finish, as the cases below show.
  r.Section("sec", [&](Reader& s) {
    std::string inner;
    s.Text("inner", inner);
    s.Number("n", count, "an integer");
    EXPECT_EQ(s.Path("n"), "sec.n");
  });
  std::map<std::string, Record> recs;
  r.RecordMap("recs", recs, [](Reader& sub, const YAML::Node&, Record& rec) {
    sub.Number("count", rec.count, "an integer");
  });
  EXPECT_EQ(r.Finish().error().Text(), "line 1: top: cannot read a sequence as a text");
  EXPECT_EQ(recs.count("one"), 1u);  // an entry with a bad field is still stored
  EXPECT_EQ(recs.count("two"), 0u);

  struct Case {
    std::string text;
    std::string err;
  };
  // Each document holds a single fault, since an earlier one would hide it. A key that is absent
  // is no error, so the same reads run on all cases.
  for (const auto& c : {
           Case{"sec: {inner: {a: 1}}", "line 1: sec.inner: cannot read a mapping as a text"},
           Case{"sec: {n: many}", "line 1: sec.n: cannot read \"many\" as an integer"},
           Case{"recs:\n  one: {count: x}\n",
                "line 2: recs.one.count: cannot read \"x\" as an integer"},
           Case{"recs:\n  two: 3\n", "line 2: recs.two: cannot read \"3\" as a mapping"},
           Case{"sec: 3", "line 1: sec: cannot read \"3\" as a mapping"},
       }) {
    Reader one(YAML::Load(c.text));
    one.Section("sec", [&](Reader& s) {
      std::string inner;
      s.Text("inner", inner);
      s.Number("n", count, "an integer");
    });
    one.RecordMap("recs", recs, [](Reader& sub, const YAML::Node&, Record& rec) {
      sub.Number("count", rec.count, "an integer");
    });
    auto st = one.Finish();
    ASSERT_FALSE(st) << c.text;
    EXPECT_EQ(st.error().Text(), c.err);
    EXPECT_TRUE(Is(st.error(), ErrorKind::Invalid));
  }
}

// Nine lines of aliases, each naming the one before ten times: a billion nodes once expanded.
std::string AliasBomb() {
  // With the sequences themselves counted, a holds 11 nodes, b 1 + 10 * 11 = 111 and e already
  // 111111, past the limit of 100000.
  std::string text = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'i'; ++c) {
    // c - 1 is an int, which fmt would print as 97 for b; the cast makes it the letter a.
    const char prev = static_cast<char>(c - 1);
    text += fmt::format("{0}: &{0} [*{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}]\n",
                        c, prev);
  }
  return text;
}

std::string Nested(int levels, std::string_view inner = "x") {
  return std::string(static_cast<size_t>(levels), '[') + std::string(inner) +
         std::string(static_cast<size_t>(levels), ']');
}

// An alias inside the node it names, or aliases multiplying one another, are refused before a
// tree is built or walked; each fails at once (the bomb is a few hundred bytes).
TEST(YAMLLoad, BoundsDepthAndAliasExpansion) {
  struct Case {
    std::string text;
    std::string err;
  };
  const std::string bomb = AliasBomb();
  ASSERT_LT(bomb.size(), 600u);
  // In the last case 3 characters and 40 brackets precede the alias, hence column 44, and the
  // joined depth of 40 + 40 = 80 passes the limit of 64.
  for (const auto& c : {
           Case{"extra_body: &s {x: *s}\n",
                "yaml: line 1, column 20: alias refers to a node that contains it"},
           Case{"a: &s [1, [*s]]\n", "alias refers to a node that contains it"},
           Case{bomb, "aliases expand the document past 100000 nodes"},
           Case{"a: " + Nested(kMaxDepth + 1) + "\n", "nesting deeper than 64 levels"},
           // Each half is shallow; the alias puts one inside the other.
           Case{"a: &a " + Nested(40) + "\nb: " + Nested(40, "*a") + "\n",
                "yaml: line 2, column 44: nesting deeper than 64 levels"},
       }) {
    auto r = Load(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(Is(r.error(), ErrorKind::Invalid));
    EXPECT_NE(r.error().Text().find(c.err), std::string::npos) << r.error().Text();
  }

  // At the bounds, and aliases used as configurations use them.
  auto deep = Load(Nested(kMaxDepth));
  // Exactly 64 levels load, so 65 is the first depth refused.
  ASSERT_TRUE(deep) << deep.error().Text();
  auto shared = Load("base: &p {type: openai, extra: {k: [1, 2]}}\nwork: *p\nhome: *p\n");
  ASSERT_TRUE(shared) << shared.error().Text();
  EXPECT_EQ(ToJson(*shared).value()["home"]["extra"]["k"], (Json{1, 2}));
}

// A text key given twice in one mapping is refused in every spelling, with its line; equal keys
// in different mappings, and texts repeated as values, are fine.
TEST(YAMLLoad, RefusesDuplicateKeys) {
  struct Case {
    std::string text;
    std::string err;  // empty: loads
  };
  // Keys are compared by the text they stand for, so quotes, the ? form and an alias make no
  // difference, and << gets no exemption. The position is that of the second key.
  for (const auto& c : {
           Case{"hooks: {}\nhooks: {x: 1}\n", "yaml: line 2, column 1: duplicate key \"hooks\""},
           Case{"a: 1\n\"a\": 2\n", "line 2, column 1: duplicate key \"a\""},
           Case{"a: 1\n'a': 2\n", "duplicate key \"a\""},
           Case{"a: 1\n? a\n: 2\n", "line 2, column 3: duplicate key \"a\""},
           Case{"&k a: 1\n*k : 2\n", "duplicate key \"a\""},
           Case{"tools: {auto_approve: [x], auto_approve: [y]}\n", "column 28: duplicate key"},
           Case{"- {a: 1, a: 2}\n", "duplicate key \"a\""},
           Case{"<<: {a: 1}\n<<: {b: 2}\n", "duplicate key \"<<\""},
           Case{"a: {x: 1}\nb: {x: 1}\nc: [x, x]\nd: a\ne: a\n", ""},
           Case{"{[1]: a, [1]: b, a: a}\n", ""},  // only text keys are compared
       }) {
    auto r = Load(c.text);
    if (c.err.empty()) {
      EXPECT_TRUE(r) << c.text << ": " << r.error().Text();
      continue;
    }
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(Is(r.error(), ErrorKind::Invalid));
    EXPECT_NE(r.error().Text().find(c.err), std::string::npos)
        << c.text << ": " << r.error().Text();
  }
}

// A tree built by yaml-cpp directly keeps its aliases as shared and even cyclic nodes:
// converting it stops at the same bounds instead of overflowing the stack or memory.
TEST(YAMLValues, ToJsonStopsAtTheBounds) {
  auto cyclic = ToJson(YAML::Load("&s {x: *s}"));
  ASSERT_FALSE(cyclic);
  EXPECT_EQ(cyclic.error().Text(), "nesting deeper than 64 levels");
  auto bomb = ToJson(YAML::Load(AliasBomb()));
  ASSERT_FALSE(bomb);
  EXPECT_EQ(bomb.error().Text(), "more than 100000 nodes");

  Reader r(YAML::Load("extra_body: {a: 1, b: &s [*s]}\n"));
  std::map<std::string, Json> body;
  r.Object("extra_body", body);
  // The reader puts the line and the key in front of the message that ToJson gives alone.
  EXPECT_EQ(r.Finish().error().Text(), "line 1: extra_body: nesting deeper than 64 levels");
}

TEST(YAMLLoadError, NamesLineAndColumn) {
  try {
    YAML::Load("a: [unclosed\n");
    FAIL() << "no parse error";
  } catch (const YAML::Exception& e) {
    Error err = LoadError(e);
    // Only the shape of the message is checked, because yaml-cpp decides which line and column it
    // blames for the missing bracket.
    EXPECT_TRUE(err.Text().starts_with("yaml: line ")) << err.Text();
    EXPECT_NE(err.Text().find(", column "), std::string::npos) << err.Text();
  }
}

}  // namespace
}  // namespace lumect::base::yaml
