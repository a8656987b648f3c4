// End-to-end run of the full-screen mode's live environment: a plugin tool and the tool of an MCP
// server found with tool_search and called with invoke_tool, and an edit of config.yaml during the
// session taken up by the next call.
#include "cmd/lumect/tui_e2e_test_fixture.h"

#include "base/process.h"

namespace lumect {
namespace {

using namespace tui_e2e;
namespace chat = testsupport::chat;

// The text of every tool message of a chat request body, in order.
std::vector<std::string> ToolTexts(const std::string& body) {
  std::vector<std::string> out;
  auto j = base::Parse(body);
  if (!j) return out;
  for (const auto& m : (*j)["messages"]) {
    if (m.value("role", "") != "tool") continue;
    const auto& content = m["content"];
    if (content.is_string()) {
      out.push_back(content.get<std::string>());
      continue;
    }
    std::string text;
    for (const auto& part : content) text += part.value("text", "");
    out.push_back(std::move(text));
  }
  return out;
}

TEST_F(TuiRun, PluginAndMCPToolsAndALiveConfigurationEdit) {
  const std::string script = std::string(LUMECT_SOURCE_DIR) + "/tests/npm/mcp_scripted_server.mjs";
  if (!base::LookPath("node") || !fs::exists(std::string(LUMECT_SOURCE_DIR) +
                                             "/tests/npm/node_modules/@modelcontextprotocol/sdk")) {
    GTEST_SKIP() << "node or the npm test packages missing (scripts/setup installs them)";
  }
  const std::string configDir = home_.Root() + "/config/lumect";
  fs::create_directories(configDir + "/plugins");
  ASSERT_TRUE(base::WriteFile(configDir + "/plugins/greet.yaml",
                              "tools:\n"
                              "  - name: greet\n"
                              "    description: Greets from the plugin\n"
                              "    command: echo plugin-greeting\n"));
  const std::string servers =
      "mcp_servers:\n  s:\n    command: node\n    args: [\"" + script + "\", tools, tagA]\n";
  ASSERT_TRUE(base::WriteFile(configDir + "/config.yaml", servers));

  const base::Json none = base::Json::object();
  auto invoke = [&](const std::string& name) {
    return chat::ToolAnswer({{"invoke_tool", base::Json{{"name", name}, {"arguments", none}}}});
  };
  ScriptChat(
      {chat::ToolAnswer({{"tool_search", base::Json{{"query", "select:greet,mcp_s_whoami"}}}}),
       invoke("greet"), invoke("mcp_s_whoami"), chat::TextAnswer({"First round done."}),
       invoke("mcp_s_whoami"), chat::TextAnswer({"Second round done."})});
  Start({});
  ASSERT_TRUE(Await({"ready. Serving m"}).ok) << Diag(pane_->Capture());

  // Both calls ask first: neither tool is approved yet.
  Submit("use the extensions");
  for (const char* tool : {"greet", "mcp_s_whoami"}) {
    auto screen = Await({"Yes, allow", tool});
    ASSERT_TRUE(screen.ok) << tool << "\n" << Diag(screen.text);
    ASSERT_TRUE(pane_->SendKeys({"Enter"}));
    ASSERT_TRUE(
        AwaitFor([](const std::string& t) { return t.find("Yes, allow") == std::string::npos; }).ok)
        << Diag(pane_->Capture());
  }
  auto screen = Await({"First round done."});
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  ASSERT_TRUE(AwaitIdle()) << Diag(pane_->Capture());

  // The running session takes up the edited configuration: the next call needs no approval.
  ASSERT_TRUE(base::WriteFile(configDir + "/config.yaml",
                              servers + "tools:\n  auto_approve: [mcp_s_whoami]\n"));
  Submit("once more");
  screen = AwaitFor([](const std::string& t) {
    return t.find("Second round done.") != std::string::npos ||
           t.find("Yes, allow") != std::string::npos;
  });
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  EXPECT_THAT(screen.text, Not(HasSubstr("Yes, allow")));
  EXPECT_THAT(screen.text, HasSubstr("Second round done."));

  const auto bodies = ChatBodies();
  ASSERT_EQ(bodies.size(), 6u);
  const auto results = ToolTexts(bodies[5]);
  ASSERT_EQ(results.size(), 4u) << bodies[5];
  EXPECT_THAT(results[0], HasSubstr("Found 2 tool(s):"));
  EXPECT_THAT(results[0], HasSubstr("\"name\": \"greet\""));
  EXPECT_THAT(results[0], HasSubstr("\"name\": \"mcp_s_whoami\""));
  EXPECT_THAT(results[1], HasSubstr("plugin-greeting"));
  EXPECT_THAT(results[2], HasSubstr("tagA "));
  EXPECT_THAT(results[3], HasSubstr("tagA "));
  // The plugin and MCP tools stay out of the tool list itself.
  EXPECT_THAT(bodies[0], Not(HasSubstr("\"name\":\"greet\"")));
  EXPECT_THAT(bodies[0], Not(HasSubstr("mcp_s_whoami")));
  Quit();
}

}  // namespace
}  // namespace lumect
