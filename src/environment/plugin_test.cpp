/*
 * Exercises manifests as real files and plugin tools through a real shell. The Plugins fixture
 * writes manifests below a temporary home and reads them back with readPlugin, checking both the
 * messages of refused ones and the fields of accepted ones. The PluginTool fixture builds on it to
 * run tools made by NewPluginTool and to look at their output, their refusals and their approval
 * identity.
 */
#include "environment/plugin.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/temp_home.h"
#include "tools/environment.h"

namespace lumect::environment {
namespace {

using ::testing::HasSubstr;
using testsupport::TempHome;

// GoogleTest builds a new fixture object for each test, so each test has its own home_ and sees no
// manifest written by another.
class Plugins : public ::testing::Test {
 protected:
  // Returns the full path because readPlugin needs it and the expected messages contain it.
  std::string Write(std::string_view name, std::string_view text) {
    std::string path = home_.WorkDir() + "/.lumect/plugins/" + std::string(name);
    TempHome::Write(path, text);
    return path;
  }
  TempHome home_;
};

// The manifest's own checks, each failing with its message (the path stands for "%s").
TEST_F(Plugins, ValidationTable) {
  struct Case {
    std::string_view label, text;
    std::string error;  // with {p} for the path; empty: valid
  };
  // Rows with {p} pin the message from its start. Rows for unknown keys pin only a fragment, which
  // leaves the line number open but fixes the path of the entry, such as tools[0].params[0]. Rows
  // with an empty error mark the accepted side of a limit, such as scale 1 next to 0 and 1.5.
  const Case cases[] = {
      {"empty file", "", ""},
      {"two documents", "skills: {a: x}\n---\nskills: {b: y}\n",
       "plugin {p}: plugin must contain one document"},
      {"misspelt top-level key", "tool:\n  - {name: a, command: b}\n", "unknown key \"tool\""},
      {"unknown key in a tool", "tools:\n  - {name: a, cmd: b}\n",
       "unknown key \"cmd\" in tools[0]"},
      {"unknown key in a parameter",
       "tools:\n  - {name: a, command: b, params: [{name: x, kind: s}]}\n",
       "unknown key \"kind\" in tools[0].params[0]"},
      {"unknown key in a model", "models:\n  m: {type: openai, modle_id: x}\n",
       "unknown key \"modle_id\" in models.m"},
      {"unknown key in an agent", "agents:\n  r: {type: openai, effort: high}\n",
       "unknown key \"effort\" in agents.r"},
      {"unknown key in an MCP server", "mcp_servers:\n  s: {command: x, argv: []}\n",
       "unknown key \"argv\" in mcp_servers.s"},
      {"unknown key in a formatter", "formatters:\n  json: {command: jq, nmae: x}\n",
       "unknown key \"nmae\" in formatters.json"},
      {"a key given twice", "catalog_url: https://a.example/\ncatalog_url: https://b.example/\n",
       "yaml: line 2, column 1: duplicate key \"catalog_url\""},
      {"blank in a tool name", "tools:\n  - {name: my tool, command: b}\n",
       "plugin {p}: tools require a name without whitespace and a command"},
      {"tool without command", "tools:\n  - {name: a}\n",
       "plugin {p}: tools require a name without whitespace and a command"},
      {"duplicate tool", "tools:\n  - {name: a, command: b}\n  - {name: a, command: c}\n",
       "plugin {p}: duplicate tool a"},
      {"duplicate parameter", "tools:\n  - {name: a, command: b, params: [{name: x}, {name: x}]}\n",
       "plugin {p}: duplicate parameter x"},
      {"nameless parameter", "tools:\n  - {name: a, command: b, params: [{type: string}]}\n",
       "plugin {p}: parameter name is required"},
      {"invalid type", "tools:\n  - {name: a, command: b, params: [{name: x, type: text}]}\n",
       "plugin {p}: parameter x has invalid type \"text\""},
      {"type digit out of range",
       "tools:\n  - {name: a, command: b, params: [{name: x, type: '5'}]}\n",
       "plugin {p}: parameter x has invalid type \"5\""},
      {"enum on a number",
       "tools:\n  - {name: a, command: b, params: [{name: x, type: number, enum: [a]}]}\n",
       "plugin {p}: parameter x: enum values require string type"},
      {"items on a string",
       "tools:\n  - {name: a, command: b, params: [{name: x, items: {type: string}}]}\n",
       "plugin {p}: parameter x: items requires array type"},
      {"array without items",
       "tools:\n  - {name: a, command: b, params: [{name: xs, type: array}]}\n",
       "plugin {p}: parameter xs: array requires items schema"},
      {"items of type int",
       "tools:\n  - {name: a, command: b, params: [{name: xs, type: array, items: {type: int}}]}\n",
       "plugin {p}: parameter xs items: invalid schema type \"int\""},
      {"formatter clashing with a tool",
       "tools:\n  - {name: format_json, command: b}\nformatters:\n  json: {command: jq .}\n",
       "plugin {p}: duplicate tool format_json"},
      {"formatter without command", "formatters:\n  json: {description: d}\n",
       "plugin {p} formatter json: tools require a name without whitespace and a command"},
      {"blank formatter key", "formatters:\n  ' ': {command: x}\n",
       "plugin {p}: formatter name is required"},
      {"blank skill name", "skills:\n  ' ': text\n", "plugin {p}: skill name is required"},
      {"blank command name", "commands:\n  '': text\n", "plugin {p}: command name is required"},
      {"scale 0", "output_limit_scale: 0\n", "plugin {p}: output_limit_scale must be in (0,1]"},
      {"scale 1.5", "output_limit_scale: 1.5\n", "plugin {p}: output_limit_scale must be in (0,1]"},
      {"scale not a number", "output_limit_scale: .nan\n",
       "plugin {p}: output_limit_scale must be in (0,1]"},
      {"scale 1", "output_limit_scale: 1\n", ""},
      {"catalog with user information", "catalog_url: https://u:pw@models.example/c.json\n",
       "plugin {p}: invalid model catalog URL \"https://u:pw@models.example/c.json\""},
      {"catalog of another scheme", "catalog_url: ftp://models.example/c.json\n",
       "plugin {p}: invalid model catalog URL \"ftp://models.example/c.json\""},
      {"interval with blanks", "refresh_interval: ' 10m'\n",
       "plugin {p}: invalid catalog refresh interval \" 10m\""},
      {"interval of zero", "refresh_interval: 0s\n",
       "plugin {p}: invalid catalog refresh interval \"0s\""},
      {"interval of 10m", "catalog_url: http://127.0.0.1:9/c\nrefresh_interval: 10m\n", ""},
      {"JSON manifest indented with tabs",
       "{\n\t\"tools\": [\n\t\t{\"name\": \"a\", \"command\": \"b\"}\n\t]\n}\n", ""},
      {"JSON manifest",
       R"({"tools": [{"name": "a", "command": "b", "params": [{"name": "n", "type": "3"}]}]})", ""},
  };
  for (const Case& c : cases) {
    // Names the row in a failure report, since the rows share the same assertions.
    SCOPED_TRACE(c.label);
    std::string path = Write("p.yaml", c.text);
    // Has to be new for each row: decoding appends to Tools, so a reused object would carry the
    // tools of earlier rows into the duplicate check.
    Plugin plugin;
    auto st = readPlugin(path, plugin);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
      continue;
    }
    ASSERT_FALSE(st);
    std::string want = c.error;
    // Replaces the three characters of {p} once; a row with a second {p} would keep it as literal
    // text.
    if (auto at = want.find("{p}"); at != std::string::npos) want.replace(at, 3, path);
    EXPECT_THAT(st.error().Text(), HasSubstr(want));
    // Applies to the fragment rows too, and so shows that decoding errors are wrapped with the
    // path just like validation errors.
    EXPECT_THAT(st.error().Text(), ::testing::StartsWith("plugin " + path));
  }
}

// The manifest sets each of the eleven top-level keys. A key added to the format belongs here as
// well, because a key that is allowed but never read would produce no error to notice.
TEST_F(Plugins, DecodesEveryKey) {
  std::string path = Write("all.yaml", R"(
tools:
  - name: count
    description: Count things
    command: wc -l
    params:
      - {name: path, description: The file, required: true}
      - {name: mode, type: string, enum: [fast, exact]}
      - {name: globs, type: array, items: {type: string, minLength: 1}}
skills: {review: Review carefully.}
commands: {ship: Ship it.}
agents:
  reviewer: {type: anthropic, model_id: claude-x, max_tokens: 100, reasoning_effort: high}
models:
  local: {type: openai, base_url: "http://127.0.0.1:8000/v1", model_id: qwen}
exclude_providers: [old]
output_limit_scale: 0.5
mcp_servers:
  files: {type: stdio, command: npx, args: [-y, server], env: {LEVEL: warn}}
formatters:
  json: {name: ignored, command: jq .}
catalog_url: https://models.example.com/catalog.json
refresh_interval: 30m
)");
  Plugin p;
  ASSERT_TRUE(readPlugin(path, p));
  ASSERT_EQ(p.Tools.size(), 1u);
  // Compares the whole struct, so it also shows that an omitted type stays empty and is not filled
  // in as "string", and that Items and Enum stay unset.
  EXPECT_EQ(p.Tools[0].Params[0],
            (ParamSpec{.Name = "path", .Description = "The file", .Required = true}));
  EXPECT_EQ(p.Tools[0].Params[1].Enum, (std::vector<std::string>{"fast", "exact"}));
  // minLength has to arrive as the number 1, not as the text "1", so this also covers the
  // conversion of YAML scalars to JSON.
  EXPECT_EQ(*p.Tools[0].Params[2].Items, (base::Json{{"type", "string"}, {"minLength", 1}}));
  EXPECT_EQ(p.Skills.at("review"), "Review carefully.");
  EXPECT_EQ(p.Commands.at("ship"), "Ship it.");
  // One mapping feeds two places: type and max_tokens land in ProviderConfig, reasoning_effort in
  // the profile itself.
  const auto& reviewer = p.Agents.at("reviewer");
  EXPECT_EQ(reviewer.ProviderConfig.Type, "anthropic");
  EXPECT_EQ(reviewer.ProviderConfig.MaxTokens, 100);
  EXPECT_EQ(reviewer.ReasoningEffort, "high");
  EXPECT_EQ(p.Models.at("local").BaseURL, "http://127.0.0.1:8000/v1");
  EXPECT_EQ(p.ExcludeProviders, std::vector<std::string>{"old"});
  EXPECT_EQ(p.OutputLimitScale, 0.5);
  EXPECT_EQ(p.MCPServers.at("files").Env.at("LEVEL"), "warn");
  // Looked up by the map key; the entry's own name, "ignored", plays no part in finding it.
  EXPECT_EQ(p.Formatters.at("json").Command, "jq .");
  EXPECT_EQ(p.CatalogURL, "https://models.example.com/catalog.json");
  EXPECT_EQ(p.RefreshInterval, "30m");

  // What was decoded reaches the destination also when validation fails.
  Plugin bad;
  // The blank in the name is legal YAML and is refused only by validateToolSpec, which runs after
  // decoding has filled the object.
  EXPECT_FALSE(readPlugin(Write("bad.yaml", "tools:\n  - {name: a b, command: x}\n"), bad));
  ASSERT_EQ(bad.Tools.size(), 1u);
  EXPECT_EQ(bad.Tools[0].Name, "a b");

  Plugin missing;
  auto st = readPlugin(home_.WorkDir() + "/nope.yaml", missing);
  ASSERT_FALSE(st);
  // The kind has to survive up to the caller, so that an absent file can be told from a malformed
  // one.
  EXPECT_TRUE(base::Is(st.error(), base::ErrorKind::NotFound));
}

// Shares its name with the class in plugin.cpp without a clash, as both sit in unnamed namespaces
// of separate translation units. The tests reach that class only through NewPluginTool and the
// tool interfaces.
class PluginTool : public Plugins {
 protected:
  // Parses the JSON text into arguments, runs the tool in the temporary home and flattens the
  // result to text. A failure of Run comes back as an error, so a test can tell a refused call
  // from a command's output.
  base::Result<std::string> Call(const tools::ToolPtr& tool, std::string_view argsJson) {
    auto args = tools::ParseArgs(argsJson);
    EXPECT_TRUE(args);
    tools::LocalEnvironment env;
    env.Dir = home_.WorkDir();
    auto res = tool->Run(base::Context::Background(), env, *args);
    if (!res) return base::Fail(res.error());
    return (*res)->String();
  }
};

TEST_F(PluginTool, RunsThroughARealShellWithTheArgumentsIntact) {
  // The command creates this file as a side effect, which makes it possible to prove later that a
  // refused call did not start it.
  std::string marker = home_.WorkDir() + "/ran";
  // The three parameters use three spellings of a type: left out, a name and a digit. The angle
  // brackets in the printf format mark where the variable's value begins and ends.
  ToolSpec spec{.Name = "echo_args",
                .Description = "Echo",
                .Command = "touch " + marker + "; printf '<%s>' \"$LUMECT_TOOL_ARGS\"",
                .Params = {{.Name = "text", .Required = true},
                           {.Name = "n", .Type = "integer"},
                           {.Name = "opts", .Type = "3"}}};
  auto tool = NewPluginTool(spec, "/cfg/plugins/p.yaml");

  auto params = tool->Params();
  ASSERT_EQ(params.size(), 3u);
  EXPECT_EQ(params[1].Type, tools::ParamType::Number) << "integer is offered as a number";
  EXPECT_EQ(params[2].Type, tools::ParamType::Object);

  // The text holds both kinds of quote, a dollar sign and backticks, which a shell would act on if
  // the quoting let them through.
  auto out = Call(tool, R"({"text": "it's a \"q\" $HOME `id`", "n": 2})");
  ASSERT_TRUE(out) << out.error().Text();
  // n comes before text although the call gave them the other way round, because the arguments are
  // ordered by name before encoding.
  EXPECT_THAT(*out, HasSubstr(R"(<{"n":2,"text":"it's a \"q\" $HOME `id`"}>)"));

  // The successful call above left the marker behind; without its removal the last check could not
  // tell whether the refused calls ran the command.
  std::filesystem::remove(marker);
  // 2.5 fits the Number type the tool offers, so only the declared "integer" can cause the
  // refusal.
  auto bad = Call(tool, R"({"text": "x", "n": 2.5})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            "plugin tool echo_args arguments: /n: expected integer, got number");
  auto missing = Call(tool, "{}");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Text(), HasSubstr("missing required property \"text\""));
  EXPECT_FALSE(std::filesystem::exists(marker)) << "a refused call never runs the command";
}

// The command prints the variable before exporting it. A shell shared by both calls would print
// [1] the second time, while a new one prints [].
TEST_F(PluginTool, EveryCallGetsAFreshShell) {
  auto tool = NewPluginTool(
      ToolSpec{.Name = "t", .Command = "printf '[%s]' \"$LEFT_OVER\"; export LEFT_OVER=1"}, "/p");
  ASSERT_TRUE(Call(tool, "{}"));
  auto second = Call(tool, "{}");
  ASSERT_TRUE(second);
  EXPECT_THAT(*second, HasSubstr("[]"));
}

TEST_F(PluginTool, ApprovalAndIdentity) {
  ToolSpec spec{.Name = "t", .Command = "true", .Params = {{.Name = "a", .Enum = {"x"}}}};
  auto tool = NewPluginTool(spec, "/p.yaml");
  // Goes through the lookup helpers instead of a cast, so the test also shows that the tool is
  // recognized as offering both approval interfaces.
  const auto* approvable = tools::AsApprovable(*tool);
  ASSERT_NE(approvable, nullptr);
  EXPECT_TRUE(approvable->NeedsApproval({}));
  EXPECT_EQ(approvable->ApprovalMessage({}), "Run plugin tool t from /p.yaml");
  const auto* identity = tools::AsApprovalIdentity(*tool);
  ASSERT_NE(identity, nullptr);
  // Pins the exact text: keys in the order specJson adds them, the empty type as declared,
  // required written out even when false, and the unset items left out.
  EXPECT_EQ(
      identity->ApprovalIdentity(),
      R"({"Source":"/p.yaml","Spec":{"name":"t","description":"","command":"true",)"
      R"("params":[{"name":"a","type":"","description":"","required":false,"enum":["x"]}]}})");
  ToolSpec changed = spec;
  // Differs from spec in the command alone, and the check after it differs in the path alone, so
  // each is shown to count towards the identity on its own.
  changed.Command = "false";
  EXPECT_NE(tools::AsApprovalIdentity(*NewPluginTool(changed, "/p.yaml"))->ApprovalIdentity(),
            identity->ApprovalIdentity());
  EXPECT_NE(tools::AsApprovalIdentity(*NewPluginTool(spec, "/q.yaml"))->ApprovalIdentity(),
            identity->ApprovalIdentity());
}

}  // namespace
}  // namespace lumect::environment
