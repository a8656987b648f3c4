/*
 * Checks the tool contract by exact values: how results are shortened and described, the JSON text
 * of schemas and parameters, which JSON types each argument reader accepts, and how optional
 * interfaces are found. The schema tests compare whole serialised strings, so a change in key
 * order fails them as surely as a changed value. Two small stub tools serve the capability test,
 * one with no optional interface and one with two of the three.
 */
#include "tools/tool.h"

#include <gtest/gtest.h>

namespace lumect::tools {
namespace {

TEST(ResultTest, CompactCutsAtCharacterBoundary) {
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  const std::string note = "\n\n[... truncated for compaction ...]";
  // "€" is three bytes; placed at bytes 1999..2001 the cut at 2000 falls inside it.
  std::string euro = std::string(1999, 'a') + "\xE2\x82\xAC" + "tail";
  // The first two cases hold both sides of the limit: 2000 bytes pass untouched, while one more
  // byte brings the cut and the note. The euro case keeps 1999 bytes, since the whole character is
  // dropped.
  std::vector<Case> cases = {
      {"exactly 2000 bytes", std::string(2000, 'x'), std::string(2000, 'x')},
      {"2001 bytes", std::string(2001, 'x'), std::string(2000, 'x') + note},
      {"inside a three-byte character", euro, std::string(1999, 'a') + note},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TextResult(c.text).Compact(), c.want) << c.name;
    // Shortening must not touch the stored text: String still returns all of it, even where
    // Compact was cut.
    EXPECT_EQ(TextResult(c.text).String(), c.text) << c.name;
  }
}

TEST(ResultTest, ImageAndMultiDescriptions) {
  ImageResult a("AAAA", "image/png", "/x/a.png");
  ImageResult b("BBBB", "image/jpeg", "/x/b.jpg");
  EXPECT_EQ(a.String(), "[image: /x/a.png]");
  EXPECT_EQ(a.Compact(), "[image: /x/a.png]");

  // An empty text must not leave a line feed before the first image.
  EXPECT_EQ(MultiResult("", {a, b}).String(), "[image: /x/a.png]\n[image: /x/b.jpg]");
  EXPECT_EQ(MultiResult("see", {a}).String(), "see\n[image: /x/a.png]");
  EXPECT_EQ(MultiResult("", {}).String(), "");
  std::string longText(2500, 'y');
  // Of the 2500 bytes 2000 remain, followed by the note and then the image line, which shows that
  // the images are added after the cut.
  EXPECT_EQ(MultiResult(longText, {b}).Compact(),
            std::string(2000, 'y') + "\n\n[... truncated for compaction ...]\n[image: /x/b.jpg]");
  EXPECT_EQ(MultiResult(longText, {b}).String(), longText + "\n[image: /x/b.jpg]");
}

TEST(SchemaTest, ParamsToJSONSchema) {
  // The example of a single required string parameter.
  EXPECT_EQ(
      base::Marshal(ParamsToJSONSchema({{.Name = "team_id",
                                         .Type = ParamType::String,
                                         .Description = "The team ID returned by team_create.",
                                         .Required = true}})),
      R"({"properties":{"team_id":{"description":"The team ID returned by team_create.","type":"string"}},"required":["team_id"],"type":"object"})");

  // No parameters, all optional: "required" is an empty list, "properties" an empty object.
  EXPECT_EQ(base::Marshal(ParamsToJSONSchema({})),
            R"({"properties":{},"required":[],"type":"object"})");

  // The list is deliberately not in alphabetical order, so the expected text also proves the
  // sorting: "flag" comes out ahead of "list" although it is declared later. The value 9 lies
  // outside ParamType and must yield a property without "type".
  std::vector<Param> params = {
      {.Name = "list", .Type = ParamType::Array, .Description = "no items"},
      {.Name = "n", .Type = ParamType::Number, .Description = "", .Enum = {"1", "2"}},
      // Items of a non-array parameter are ignored; a repeated name replaces the earlier one.
      {.Name = "flag", .Type = ParamType::Boolean, .Description = "first"},
      {.Name = "flag",
       .Type = ParamType::Object,
       .Description = "second",
       .Required = true,
       .Items = base::Json{{"type", "string"}}},
      {.Name = "odd", .Type = static_cast<ParamType>(9), .Description = "untyped"},
  };
  EXPECT_EQ(base::Marshal(ParamsToJSONSchema(params)),
            R"({"properties":{"flag":{"description":"second","type":"object"},)"
            R"("list":{"description":"no items","type":"array"},)"
            R"("n":{"description":"","enum":["1","2"],"type":"number"},)"
            R"("odd":{"description":"untyped"}},"required":["flag"],"type":"object"})");
}

TEST(SchemaTest, ParamJSONForm) {
  // With Items and Enum unset, both keys must be absent rather than null or empty. Unlike the
  // schema, this form keeps the order in which the keys are put.
  Param p{.Name = "a", .Type = ParamType::Array, .Description = "d"};
  EXPECT_EQ(base::Marshal(base::ToJson(p)),
            R"({"name":"a","type":2,"description":"d","required":false})");
  p.Items = base::Json{{"type", "string"}};
  p.Enum = {"x"};
  EXPECT_EQ(
      base::Marshal(base::ToJson(p)),
      R"({"name":"a","type":2,"description":"d","required":false,"items":{"type":"string"},"enum":["x"]})");
}

TEST(ArgsTest, ReadersTakeOnlyTheExpectedType) {
  // The values are picked for the edges of the readers: a fraction on either side of zero, a whole
  // number, one far beyond 64 bits, a numeric string and a null.
  auto args = ParseArgs(R"({"s":"3","n":3.9,"neg":-3.9,"i":7,"b":true,"big":1e30,
                            "a":[1,"x"],"o":{"k":1},"nul":null})");
  // Has to be an ASSERT, because the lines below dereference args.
  ASSERT_TRUE(args) << args.error().Text();
  EXPECT_EQ(StringArg(*args, "s"), "3");
  EXPECT_EQ(IntArg(*args, "s"), std::nullopt);  // a numeric text is not a number
  EXPECT_EQ(StringArg(*args, "n"), std::nullopt);
  EXPECT_EQ(NumberArg(*args, "n"), 3.9);
  EXPECT_EQ(IntArg(*args, "n"), 3);
  // Tells truncation from rounding down, which would give -4.
  EXPECT_EQ(IntArg(*args, "neg"), -3);
  EXPECT_EQ(IntArg(*args, "i"), 7);
  // 1e30 is far above 2^63, about 9.22e18, so it is clamped instead of reaching an undefined cast.
  EXPECT_EQ(IntArg(*args, "big"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(BoolArg(*args, "b"), true);
  EXPECT_EQ(BoolArg(*args, "i"), std::nullopt);
  // A null is present in the map but is no string, so it reads just like the missing name below.
  EXPECT_EQ(StringArg(*args, "nul"), std::nullopt);
  EXPECT_EQ(StringArg(*args, "missing"), std::nullopt);
  ASSERT_NE(ArrayArg(*args, "a"), nullptr);
  EXPECT_EQ(ArrayArg(*args, "o"), nullptr);
  ASSERT_NE(ObjectArg(*args, "o"), nullptr);
  EXPECT_EQ(ObjectArg(*args, "a"), nullptr);
  // Every number reads back as a double, also inside lists.
  EXPECT_TRUE(args->at("i").is_number_float());
  EXPECT_TRUE((*ArrayArg(*args, "a"))[0].is_number_float());
}

TEST(ArgsTest, ParseArgsShapes) {
  EXPECT_TRUE(ParseArgs("")->empty());
  EXPECT_TRUE(ParseArgs("  \n")->empty());
  EXPECT_TRUE(ParseArgs("null")->empty());
  // Valid JSON of the wrong shape fails the object check, while the next input already fails in
  // the parser.
  EXPECT_FALSE(ParseArgs("[1]").has_value());
  EXPECT_FALSE(ParseArgs("{bad").has_value());
}

class PlainTool : public Tool {
 public:
  std::string Description() const override { return "plain"; }
  std::string Name() const override { return "plain"; }
  std::vector<Param> Params() const override { return {}; }
  base::Result<ResultPtr> Run(const base::Context&, Environment&, const Args&) override {
    return TextOf("ok");
  }
};

// The interfaces stand beside Tool in the inheritance, not below it, so the helpers must cross
// from one base to another to find them.
class AskingTool : public PlainTool, public ApprovableTool, public ApprovalIdentityTool {
 public:
  std::string ApprovalMessage(const Args&) const override { return "may I?"; }
  // Comparing the optional with true makes an absent or non-boolean "risky" count as false, with
  // no separate check.
  bool NeedsApproval(const Args& args) const override { return BoolArg(args, "risky") == true; }
  std::string ApprovalIdentity() const override { return "v1"; }
};

TEST(CapabilityTest, FoundByAskingTheTool) {
  PlainTool plain;
  AskingTool asking;
  EXPECT_EQ(AsApprovable(plain), nullptr);
  EXPECT_EQ(AsApprovalIdentity(plain), nullptr);
  EXPECT_EQ(AsInputSchema(plain), nullptr);
  ASSERT_NE(AsApprovable(asking), nullptr);
  // These arguments are built directly, without ParseArgs. The string "yes" in the next check is
  // not a boolean, so it must not count as true.
  EXPECT_TRUE(AsApprovable(asking)->NeedsApproval({{"risky", true}}));
  EXPECT_FALSE(AsApprovable(asking)->NeedsApproval({{"risky", "yes"}}));
  ASSERT_NE(AsApprovalIdentity(asking), nullptr);
  EXPECT_EQ(AsApprovalIdentity(asking)->ApprovalIdentity(), "v1");
}

}  // namespace
}  // namespace lumect::tools
