/*
 * Tests the validator against the published JSON Schema test suite and against small schemas of
 * its own. The suite decides which values are valid, while the other tests fix the wording of the
 * messages, the refusal of unsupported keywords and the pointers in validation errors. The suite
 * must be installed on the machine, or its test fails.
 */
#include "environment/json_schema.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"

namespace lumect::environment {
namespace {

using base::Json;

// The cases of the JSON-Schema test suite (Debian's json-schema-test-suite, installed by
// scripts/setup) for the keywords the validator implements. A group whose schema uses a keyword
// outside the subset is refused by CompileSchema and skipped; every file must run groups.
constexpr std::string_view kSuiteDir = "/usr/share/json-schema-test-suite/tests/draft7";

TEST(JsonSchemaSuite, KeywordsOfTheSubset) {
  ASSERT_TRUE(std::filesystem::is_directory(kSuiteDir))
      << kSuiteDir << " is missing: install json-schema-test-suite (scripts/setup)";
  // Each name is both a keyword and a file of the suite, except "boolean_schema", which covers
  // true and false as whole schemas.
  const std::string_view files[] = {"type",      "required",         "enum",
                                    "items",     "properties",       "minimum",
                                    "maximum",   "exclusiveMinimum", "exclusiveMaximum",
                                    "minLength", "maxLength",        "minItems",
                                    "maxItems",  "boolean_schema"};
  for (std::string_view file : files) {
    auto text = base::ReadFile(std::string(kSuiteDir) + "/" + std::string(file) + ".json");
    ASSERT_TRUE(text) << text.error().Text();
    auto groups = base::Parse(*text);
    ASSERT_TRUE(groups) << file;
    int ran = 0;
    for (const Json& g : *groups) {
      auto schema = CompileSchema(g["schema"]);
      // Any compile error skips the group, not just an unsupported keyword, so the count below is
      // what notices if a whole file stops compiling.
      if (!schema) continue;
      ++ran;
      for (const Json& t : g["tests"]) {
        SCOPED_TRACE(fmt::format("{}: {} / {}", file, g["description"].get<std::string>(),
                                 t["description"].get<std::string>()));
        auto st = schema->Validate(t["data"]);
        // The suite states only whether a value is valid, so the error text serves as a hint when
        // the two disagree.
        EXPECT_EQ(st.has_value(), t["valid"].get<bool>()) << (st ? "" : st.error().Text());
      }
    }
    // Without this check a file whose groups were all skipped would pass without testing anything.
    EXPECT_GT(ran, 0) << file << ": no group within the subset";
  }
}

// The table calls validateSchemaTypes directly, so "anyOf" and "not" are judged by shape, although
// CompileSchema would refuse them even when well formed.
TEST(JsonSchema, SchemaChecks) {
  struct Case {
    std::string_view schema;
    std::string error;  // empty: valid
  };
  const Case cases[] = {
      {R"({"type": "int"})", "invalid schema type \"int\""},
      {R"({"type": []})", "schema type list must not be empty"},
      {R"({"type": ["string", "int"]})", "invalid schema type int"},
      {R"({"type": null})", "schema type must be a string or list"},
      {R"({"properties": []})", "schema properties must be an object"},
      {R"({"properties": {"a": 1}})", "subschema must be an object or boolean"},
      {R"({"items": [{"type": "string"}]})", "subschema must be an object or boolean"},
      {R"({"anyOf": {}})", "schema anyOf must be an array"},
      {R"({"not": {"type": "nope"}})", "invalid schema type \"nope\""},
      {R"({"items": {"type": "string"}, "properties": {"a": true}})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schema);
    auto st = validateSchemaTypes(*base::Parse(c.schema));
    EXPECT_EQ(st ? "" : st.error().Text(), c.error);
  }
  EXPECT_EQ(validateSubschema(Json("x")).error().Text(), "subschema must be an object or boolean");

  // Keywords outside the subset are refused rather than silently not enforced; annotations pass.
  auto pattern = CompileSchema(*base::Parse(R"({"items": {"type": "string", "pattern": "^a"}})"));
  // The refused keyword sits inside "items", which shows that the check reaches nested schemas.
  ASSERT_FALSE(pattern);
  EXPECT_EQ(pattern.error().Text(), "unsupported schema keyword \"pattern\"");
  EXPECT_TRUE(CompileSchema(*base::Parse(
      R"({"type": "string", "description": "d", "title": "t", "default": "x", "format": "uri"})")));
  // A bound written as text is refused at compile time, before any value is validated.
  EXPECT_FALSE(CompileSchema(*base::Parse(R"({"minimum": "1"})")));
}

TEST(JsonSchema, ErrorsNameThePlace) {
  auto schema = CompileSchema(*base::Parse(
      R"({"type": "object", "required": ["n"],
          "properties": {"n": {"type": "integer"},
                         "tags": {"type": "array", "items": {"enum": ["a", "b"]}}}})"));
  ASSERT_TRUE(schema);
  // Two separate faults must both be reported, one per line: 2.5 is no integer, and "c", at index
  // 1, is not in the enum.
  auto st = schema->Validate(*base::Parse(R"({"n": 2.5, "tags": ["a", "c"]})"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "/n: expected integer, got number\n/tags/1: value must be one of [\"a\",\"b\"]");
  // A missing property is reported at the object that lacks it, here the root, shown as "/".
  EXPECT_EQ(schema->Validate(Json::object()).error().Text(), "/: missing required property \"n\"");
  // 2.0 counts as an integer, and the undeclared "extra" is ignored.
  EXPECT_TRUE(schema->Validate(*base::Parse(R"({"n": 2.0, "extra": true})")));
}

}  // namespace
}  // namespace lumect::environment
