/*
 * Pins down what the delegation tools publish and that running them directly fails. Delegate and
 * team_create are compared as whole definitions with golden files, by way of DefinitionText and
 * ExpectGolden. The status and result tools have no golden file; their descriptions, and the
 * schema of team_result, are checked against literals in the last test instead.
 */
#include "tools/delegate.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/file.h"
#include "tools/environment.h"
#include "tools/registry.h"

namespace lumect::tools {
namespace {

// Joins name, description and parameter schema in one indented JSON text. The closing newline is
// part of the comparison, so a golden file must end with it.
std::string DefinitionText(const Tool& tool) {
  auto def = ToolDefinition(tool);
  base::Json j = base::Json::object();
  j["name"] = def.Name;
  j["description"] = def.Description;
  j["parameters"] = def.Parameters;
  return base::MarshalIndent(j) + "\n";
}

// Compares with testdata/<name>; UPDATE_GOLDEN=1 rewrites the file.
void ExpectGolden(const std::string& name, const std::string& got) {
  std::string path = std::string(LUMECT_TESTDATA) + "/" + name;
  // Only the presence of the variable counts, not its value. After a rewrite the file is read back
  // and compared like any other.
  if (std::getenv("UPDATE_GOLDEN")) {
    ASSERT_TRUE(base::WriteFile(path, got));
  }
  auto want = base::ReadFile(path);
  // A failed ASSERT leaves this helper only, so the calling test goes on to its next golden file.
  // It also keeps *want below from being read without a value.
  ASSERT_TRUE(want) << "missing golden file " << path;
  EXPECT_EQ(got, *want) << name;
}

TEST(DelegationToolsTest, SchemaGoldens) {
  ExpectGolden("delegate_web.json", DefinitionText(*NewDelegateTool(true)));
  ExpectGolden("delegate_noweb.json", DefinitionText(*NewDelegateTool(false)));
  ExpectGolden("team_create.json", DefinitionText(*NewTeamCreateTool()));
}

TEST(DelegationToolsTest, WebSwitchChangesTheTexts) {
  auto noWeb = NewDelegateTool(false);
  EXPECT_TRUE(noWeb->Description().ends_with("(no write/edit, but has shell access)."));
  auto params = noWeb->Params();
  // Stops the test before params[2] is indexed in a shorter list.
  ASSERT_EQ(params.size(), 7u);
  EXPECT_NE(params[2].Description.find("(read_file, glob, grep, shell, think)"), std::string::npos);
  auto web = NewDelegateTool(true);
  EXPECT_TRUE(web->Description().ends_with("(no write/edit, but has shell and web access)."));
  EXPECT_NE(web->Params()[2].Description.find(
                "(read_file, glob, grep, shell, web_search, web_fetch, think)"),
            std::string::npos);

  // Re-adding delegate after the web tools are switched off publishes the new one.
  auto r = NewRegistry({web});
  r->Add(NewDelegateTool(false));
  // This ending tells the two apart: the web variant closes with "shell and web access).", which
  // does not end in "shell access).".
  EXPECT_TRUE(r->Get("delegate")->Description().ends_with("shell access)."));
}

TEST(DelegationToolsTest, RunIsNeverTheWayIn) {
  LocalEnvironment env;
  struct Case {
    ToolPtr tool;
    std::string name;
    std::string description;
  };
  // An empty description means that it is not compared here; the golden files cover those two
  // tools.
  std::vector<Case> cases = {
      {NewDelegateTool(true), "delegate", ""},
      {NewTeamCreateTool(), "team_create", ""},
      {NewTeamStatusTool(), "team_status",
       "Check the current status of a team and all its tasks. Shows which tasks are running, "
       "completed, or failed."},
      {NewTeamResultTool(), "team_result",
       "Get the results from a team's tasks. Works on completed teams or returns partial results "
       "for teams still in progress. Each task's result or error is included."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.tool->Name(), c.name);
    if (!c.description.empty()) {
      EXPECT_EQ(c.tool->Description(), c.description);
    }
    auto res = c.tool->Run(base::Context::Background(), env, {});
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().Text(), c.name + " tool must be executed by the agent layer");
    // The tool classes derive from Tool alone, so both lookups are expected to find nothing.
    EXPECT_EQ(AsApprovable(*c.tool), nullptr);
    EXPECT_EQ(AsInputSchema(*c.tool), nullptr);
  }
  EXPECT_EQ(
      base::Marshal(ParamsToJSONSchema(NewTeamResultTool()->Params())),
      R"({"properties":{"team_id":{"description":"The team ID returned by team_create.","type":"string"}},"required":["team_id"],"type":"object"})");
}

}  // namespace
}  // namespace lumect::tools
