/*
 * Checks how MCPTool turns a server's call result into what the model reads, and how an input
 * schema becomes tool parameters. The first test runs a table of results through convertResult and
 * tells plain text, text with images and errors apart. The second runs the schema helpers on small
 * inputs, then checks the name, approval text and identity a tool derives from its server. No
 * server is contacted: the tools are built without a manager or connection.
 */
#include "mcp/bridge.h"

#include <gtest/gtest.h>

#include "base/encoding.h"

namespace lumect::mcp {
namespace {

using base::Json;

// Results of one call as the model sees them: the text, the image labels, or the error.
TEST(BridgeConvertTest, Results) {
  const std::string png = base::Base64Encode("PNGDATA");
  // The 8 bytes take 11 characters plus one "=" of padding; the raw alphabet leaves the padding
  // out, which a strict decoder would refuse.
  const std::string unpadded = base::Base64Encode("PNGDATA1", base::kBase64RawStd);
  struct Case {
    const char* name;
    // Sizes in the expected text count decoded bytes: the audio item sends "abcd" as 8 Base64
    // characters and is reported as 4 bytes.
    Json content;
    // nullopt leaves the section out; a value follows the texts as JSON with < and > escaped.
    std::optional<Json> structured;
    bool isError;
    std::string want;  // the text, or the error text
    // Empty means that a plain result is expected, not a MultiResult.
    std::vector<std::string> labels;
    bool failed = false;
  } cases[] = {
      {"two texts",
       Json::array({{{"type", "text"}, {"text", "a"}}, {{"type", "text"}, {"text", "b"}}}),
       std::nullopt,
       false,
       "a\nb",
       {}},
      {"only images",
       Json::array({{{"type", "image"}, {"data", png}, {"mimeType", "image/png"}},
                    {{"type", "image"}, {"data", unpadded}, {"mimeType", "image/png"}}}),
       std::nullopt,
       false,
       "",
       {"MCP srv/t image 1", "MCP srv/t image 2"}},
      {"nothing", Json::array(), std::nullopt, false, "(no output)", {}},
      {"error without content",
       Json::array(),
       std::nullopt,
       true,
       "MCP tool srv/t failed: server reported a tool error",
       {},
       true},
      {"error with text",
       Json::array({{{"type", "text"}, {"text", "boom"}}}),
       std::nullopt,
       true,
       "MCP tool srv/t failed: boom",
       {},
       true},
      {"text and structured",
       Json::array({{{"type", "text"}, {"text", "x"}}}),
       Json{{"k", "<v>"}},
       false,
       "x\n[structured content]\n{\"k\":\"\\u003cv\\u003e\"}",
       {}},
      {"audio, link, resources, unknown",
       Json::array(
           {{{"type", "audio"}, {"data", base::Base64Encode("abcd")}, {"mimeType", "audio/wav"}},
            {{"type", "resource_link"}, {"name", "N"}, {"uri", "u:1"}, {"mimeType", "text/plain"}},
            {{"type", "resource"}},
            {{"type", "resource"},
             {"resource", {{"uri", "u:2"}, {"mimeType", "text/plain"}, {"text", "body"}}}},
            {{"type", "resource"},
             {"resource",
              {{"uri", "u:3"},
               {"mimeType", "application/octet-stream"},
               {"blob", base::Base64Encode("12345")}}}},
            {{"type", "video"}},
            Json::object()}),
       std::nullopt,
       false,
       "[audio: audio/wav, 4 bytes]\n[resource: N (u:1), text/plain]\n[embedded resource: empty]\n"
       "[resource u:2 (text/plain)]\nbody\n[resource u:3 (application/octet-stream), 5 blob "
       "bytes]\n"
       "[unsupported MCP content: video]\n[unsupported MCP content: <nil>]",
       {}},
  };
  // Converting uses neither manager nor connection, so both may be null; the two names show up as
  // srv/t in errors and image labels.
  MCPTool tool("srv", "t", "", Json::object(), nullptr, nullptr, 0);
  for (const auto& c : cases) {
    CallToolResult r;
    for (const auto& item : c.content) r.Content.push_back(item);
    r.StructuredContent = c.structured;
    r.IsError = c.isError;
    auto out = tool.convertResult(&r);
    if (c.failed) {
      ASSERT_FALSE(out) << c.name;
      EXPECT_EQ(out.error().Text(), c.want) << c.name;
      continue;
    }
    ASSERT_TRUE(out) << c.name << ": " << out.error().Text();
    // A result with images is a MultiResult, the others are not, so the cast tells which kind came
    // back.
    auto multi = std::dynamic_pointer_cast<const tools::MultiResult>(*out);
    if (c.labels.empty()) {
      EXPECT_FALSE(multi) << c.name;
      EXPECT_EQ((*out)->String(), c.want) << c.name;
      continue;
    }
    // Just the row with two images gets this far. The check of Images[1] below counts on that, so
    // a new row with labels needs a second image with the same bytes.
    ASSERT_TRUE(multi) << c.name;
    EXPECT_EQ(multi->Text, c.want) << c.name;
    ASSERT_EQ(multi->Images.size(), c.labels.size()) << c.name;
    for (size_t i = 0; i < c.labels.size(); ++i) {
      EXPECT_EQ(multi->Images[i].FilePath, c.labels[i]);
      EXPECT_EQ(multi->Images[i].MediaType, "image/png");
    }
    // Re-encoded in the standard, padded alphabet whatever the server sent.
    EXPECT_EQ(multi->Images[1].Base64, base::Base64Encode("PNGDATA1"));
  }
  EXPECT_EQ(tool.convertResult(nullptr).error().Text(), "MCP tool srv/t returned no result");
}

TEST(BridgeSchemaTest, ParamsAndSchema) {
  // Eight properties with odd cases mixed in: a number among the required names, a list as type,
  // an enum without a type, and skip, which is no object and gives no parameter. That leaves 7.
  Json schema = Json::parse(R"({"type":"object","required":["q",3],"properties":{
      "q":{"type":"string","description":"query"},
      "n":{"type":"integer"}, "f":{"type":"boolean"}, "l":{"type":"array"},
      "o":{"type":"object"}, "u":{"type":["string","null"]},
      "e":{"enum":["a",1,"b"]}, "skip":true}})");
  auto params = jsonSchemaToParams(schema);
  std::map<std::string, tools::Param> byName;
  for (auto& p : params) byName[p.Name] = p;
  ASSERT_EQ(byName.size(), 7u);
  EXPECT_TRUE(byName["q"].Required);
  EXPECT_EQ(byName["q"].Description, "query");
  EXPECT_FALSE(byName["n"].Required);
  EXPECT_EQ(byName["n"].Type, tools::ParamType::Number);
  EXPECT_EQ(byName["f"].Type, tools::ParamType::Boolean);
  EXPECT_EQ(byName["l"].Type, tools::ParamType::Array);
  EXPECT_EQ(byName["o"].Type, tools::ParamType::Object);
  EXPECT_EQ(byName["u"].Type, tools::ParamType::String);
  // The 1 is dropped, as enum values are kept only when they are strings.
  EXPECT_EQ(byName["e"].Enum, (std::vector<std::string>{"a", "b"}));
  // Without a required list every parameter is optional.
  for (auto& p : jsonSchemaToParams(Json{{"properties", {{"a", {{"type", "string"}}}}}})) {
    EXPECT_FALSE(p.Required);
  }
  EXPECT_TRUE(jsonSchemaToParams(Json{{"type", "object"}}).empty());
  EXPECT_EQ(extractInputSchema(Json()), Json::object());
  EXPECT_EQ(extractInputSchema(Json::array({1})), Json::object());
  EXPECT_EQ(extractInputSchema(schema), schema);

  // Names keep every character; approval is always asked.
  MCPTool odd("my server.v2", "do/it", "d", schema, nullptr, nullptr, 7);
  EXPECT_EQ(odd.Name(), "mcp_my server.v2_do/it");
  EXPECT_TRUE(odd.NeedsApproval({}));
  EXPECT_EQ(odd.ApprovalMessage({}), "MCP tool do/it on server my server.v2");
  // Null connection, revision 7, then server and tool: a tool rebuilt for another revision gets
  // another identity.
  EXPECT_EQ(odd.ApprovalIdentity(), "0x0:7:my server.v2/do/it");
  EXPECT_EQ(odd.InputSchema(), schema);
}

}  // namespace
}  // namespace lumect::mcp
