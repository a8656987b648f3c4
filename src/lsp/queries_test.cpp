/*
 * Feeds literal JSON answers to the formatters and literal text to the word lookup, then compares
 * the whole resulting string. No server takes part, so the query functions that send requests are
 * not exercised. The cases cover the accepted shapes, the path rules, and answers that must come
 * back unchanged; because matching is exact, a change of wording, indentation or line numbering
 * shows up here.
 */
#include "lsp/queries.h"

#include <string>

#include <gtest/gtest.h>

namespace lumect::lsp {
namespace {

const PathRule kAll = [](std::string_view) { return true; };
const PathRule kNone = [](std::string_view) { return false; };
// Sees the converted file path, not the URI. The closing slash in the prefix keeps a sibling such
// as "/srcs/" out.
const PathRule kOnlySrc = [](std::string_view p) { return p.starts_with("/src/"); };

TEST(FormatLocationsTest, ShapesAndFiltering) {
  EXPECT_EQ(FormatLocations("Definition", "null", kAll), "No definition found");
  // Three locations, one outside /src/, and one whose "%20" must be turned into a space in the
  // printed path.
  const char* two = R"([
      {"uri": "file:///src/a.go", "range": {"start": {"line": 4, "character": 0}}},
      {"uri": "file:///src/my%20b.go", "range": {"start": {"line": 0, "character": 7}}},
      {"uri": "file:///vendor/c.go", "range": {"start": {"line": 1, "character": 1}}}])";
  EXPECT_EQ(FormatLocations("References", two, kOnlySrc),
            "References (2):\n  /src/a.go:5:1\n  /src/my b.go:1:8\n");
  // The empty "start" object decodes without error, so it is the path rule that empties the list;
  // the text equals that for null.
  EXPECT_EQ(
      FormatLocations("Definition", R"([{"uri": "file:///vendor/c.go", "range": {"start": {}}}])",
                      kOnlySrc),
      "No definition found");
  EXPECT_EQ(FormatLocations("Implementations", "[]", kAll), "No implementations found");
  // One location object is shown like a list of one.
  EXPECT_EQ(FormatLocations("Definition",
                            R"({"uri": "file:///src/a.go",
                                "range": {"start": {"line": 2, "character": 3}}})",
                            kAll),
            "Definition (1):\n  /src/a.go:3:4\n");
  // A JSON string is neither a list nor a location, so it returns with its quotes intact.
  EXPECT_EQ(FormatLocations("Definition", R"("odd")", kAll), R"("odd")");
}

TEST(FormatHoverTest, Contents) {
  // The array case uses the raw string delimiter j because its text contains a parenthesis
  // followed by a quote, which would end a plain raw string early. That case also holds a 3, which
  // must vanish without leaving a separator.
  struct Case {
    const char* answer;
    const char* want;
  } cases[] = {
      {"null", "No hover information available"},
      {R"({"contents": {"kind": "markdown", "value": "**int** x"}})", "**int** x"},
      {R"j({"contents": ["plain", {"language": "go", "value": "func F()"}, 3]})j",
       "plain\n\nfunc F()"},
      {R"({"contents": "just text"})", "just text"},
      {R"({"contents": {"z": 1, "a": [true]}})", "{\n  \"a\": [\n    true\n  ],\n  \"z\": 1\n}"},
      {R"({"contents": 42})", "42"},
      {R"({})", "null"},
      {R"(["not", "an object"])", R"(["not", "an object"])"},
  };
  // The answer is streamed into the failure message, since the loop would otherwise not show which
  // case broke.
  for (const auto& c : cases) EXPECT_EQ(FormatHover(c.answer), c.want) << c.answer;
}

TEST(FormatDocumentSymbolsTest, TreeAndFlat) {
  // Covers a missing "children" member, an empty one, and a kind just past the last name.
  const char* tree = R"([
    {"name": "Shape", "kind": 5, "range": {"start": {"line": 2}}, "children": [
      {"name": "Area", "kind": 6, "range": {"start": {"line": 3}}},
      {"name": "Sides", "kind": 6, "range": {"start": {"line": 4}}, "children": []}]},
    {"name": "odd", "kind": 27, "range": {"start": {"line": 9}}}])";
  EXPECT_EQ(FormatDocumentSymbols(tree),
            "Document Symbols:\n"
            "  [Class] Shape — line 3\n"
            "    [Method] Area — line 4\n"
            "    [Method] Sides — line 5\n"
            "  [Kind(27)] odd — line 10\n");
  const char* flat = R"([
    {"name": "main", "kind": 12, "location": {"uri": "file:///a.c",
      "range": {"start": {"line": 7, "character": 0}}}},
    {"name": "zero", "kind": 0, "location": {"uri": "file:///a.c", "range": {"start": {}}}}])";
  EXPECT_EQ(FormatDocumentSymbols(flat),
            "Document Symbols (2):\n  [Function] main — line 8\n  [Kind(0)] zero — line 1\n");
  EXPECT_EQ(FormatDocumentSymbols("null"), "Document Symbols (0):\n");
  // An object fits neither form and is returned as it came.
  EXPECT_EQ(FormatDocumentSymbols(R"({"x": 1})"), R"({"x": 1})");
}

TEST(FormatSymbolsAndCallsTest, Filtering) {
  const char* symbols = R"([
    {"name": "Run", "kind": 12, "location": {"uri": "file:///src/a.go",
      "range": {"start": {"line": 10}}}},
    {"name": "Hidden", "kind": 23, "location": {"uri": "file:///other/b.go",
      "range": {"start": {"line": 1}}}}])";
  EXPECT_EQ(FormatWorkspaceSymbols(symbols, kOnlySrc),
            "Workspace Symbols (1):\n  [Function] Run — /src/a.go:11\n");
  EXPECT_EQ(FormatWorkspaceSymbols("null", kAll), "No workspace symbols found");

  // Carries an additional "data" member to show that decoding ignores what the record does not
  // list.
  const char* items = R"([{"name": "F", "kind": 12, "uri": "file:///src/a.go",
                           "range": {"start": {"line": 2}}, "data": {"id": 1}}])";
  EXPECT_EQ(FormatCallHierarchyItems(items, kAll),
            "Call Hierarchy:\n  [Function] F — /src/a.go:3\n");
  // The item decodes well but is refused by the rule, giving the same message as an answer without
  // items.
  EXPECT_EQ(FormatCallHierarchyItems(items, kNone),
            "No call hierarchy item found at this position");

  // Only the first call has "fromRanges", and both must decode; the second is then dropped for its
  // path.
  const char* incoming = R"([
    {"from": {"name": "caller", "kind": 6, "uri": "file:///src/c.go", "range": {"start": {"line": 5}}},
     "fromRanges": []},
    {"from": {"name": "far", "kind": 6, "uri": "file:///x/d.go", "range": {"start": {"line": 1}}}}])";
  EXPECT_EQ(FormatIncomingCalls(incoming, kOnlySrc),
            "Incoming Calls (1):\n  [Method] caller — /src/c.go:6\n");
  EXPECT_EQ(FormatIncomingCalls("null", kAll), "No incoming calls found");
  const char* outgoing = R"([{"to": {"name": "callee", "kind": 12, "uri": "file:///src/e.go",
                                     "range": {"start": {"line": 0}}}}])";
  EXPECT_EQ(FormatOutgoingCalls(outgoing, kAll),
            "Outgoing Calls (1):\n  [Function] callee — /src/e.go:1\n");
  EXPECT_EQ(FormatOutgoingCalls(outgoing, kNone), "No outgoing calls found");
  // A bare number is valid JSON but not a list of calls, so it is shown unchanged.
  EXPECT_EQ(FormatOutgoingCalls("7", kAll), "7");
}

TEST(WordAtPositionTest, Cases) {
  struct Case {
    std::int64_t line, character;
    const char* want;
  } cases[] = {
      {1, 0, "fooBar"}, {1, 3, "fooBar"}, {1, 6, "fooBar"},  // on the "(" right after it
      {1, 7, "x"},      {2, 1, ""},       {2, 2, "y_1"},     // on the second of two spaces
      {0, 0, "a"},      {1, 99, ""},      {9, 0, ""},
      {1, -1, ""},      {3, 0, "z"},  // the carriage return stays part of its line
  };
  const char* text = "a\nfooBar(x)\n  y_1\nz\r\n";
  for (const auto& c : cases) {
    EXPECT_EQ(WordAtPosition(text, c.line, c.character), c.want) << c.line << ":" << c.character;
  }
}

}  // namespace
}  // namespace lumect::lsp
