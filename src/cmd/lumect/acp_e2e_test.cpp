// `lumect --acp` driven by the editor protocol's own client library in node, against a scripted
// OpenAI-compatible server on 127.0.0.1.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "cmd/lumect/e2e_run.h"
#include "tests/support/chat_script.h"
#include "tests/support/http_server.h"

namespace lumect {
namespace {

namespace fs = std::filesystem;
using base::Json;
using testsupport::HttpServer;
using testsupport::RecordedRequest;
using testsupport::ScriptedResponse;
using namespace testsupport::chat;

// Joins the text of all updates of one kind in order, since an answer may arrive in several
// chunks: "hello " and "there" give "hello there". An update of that kind must have a content
// object.
std::string texts(const Json& updates, const std::string& kind) {
  std::string out;
  for (const auto& u : updates) {
    if (u.value("sessionUpdate", "") == kind) out += u["content"].value("text", "");
  }
  return out;
}

// Returns the first match, or null if there is none. The pointer leads into updates, so it is
// valid only as long as that array is.
const Json* find(const Json& updates, const std::string& kind) {
  for (const auto& u : updates) {
    if (u.value("sessionUpdate", "") == kind) return &u;
  }
  return nullptr;
}

TEST(AcpRun, EditorClientDrivesTheAgent) {
  const std::string npm = std::string(LUMECT_SOURCE_DIR) + "/tests/npm";
  if (!base::LookPath("node") || !fs::exists(npm + "/node_modules/@agentclientprotocol/sdk")) {
    GTEST_SKIP() << "node or the npm test packages missing (scripts/setup installs them)";
  }
  std::string tmpl = (fs::temp_directory_path() / "lumect-acp-XXXXXX").string();
  // mkdtemp writes the final name over the XXXXXX in tmpl, so root can be taken from it only
  // afterwards.
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::string root = tmpl, home = root + "/home", work = root + "/work";
  for (const auto& d : {work, home + "/.config/lumect", home + "/.local/state",
                        home + "/.local/share", home + "/.cache"}) {
    fs::create_directories(d);
  }
  HttpServer server;
  server.Start();
  server.Enqueue("GET", "/v1/models/m",
                 ScriptedResponse::Json(200, R"({"id":"m","context_length":131072})"));
  // The answer is picked from the messages in the request alone, with no state kept between calls:
  // the last user text chooses the case, and a tool result after it means the tool call has been
  // dealt with.
  server.On("POST", kChatPath, [](const RecordedRequest& r) {
    auto body = base::Parse(r.body).value_or(Json());
    std::string lastUser;
    bool afterTool = false;
    for (const auto& m : body.value("messages", Json::array())) {
      if (m.value("role", "") == "user" && m.contains("content") && m["content"].is_string()) {
        lastUser = m["content"];
        // A tool result from an earlier turn no longer counts once a new user text follows it.
        afterTool = false;
      }
      if (m.value("role", "") == "tool") afterTool = true;
    }
    // Tested before the texts: after the tool has run, the last user text is still "run it", and
    // matching it again would ask for the tool without end.
    if (afterTool) return TextAnswer({"done"});
    // The tool writes to both of its streams: neither may reach the protocol stream.
    if (lastUser.find("run it") != std::string::npos) {
      return ToolAnswer(
          {{"shell", Json{{"command", "echo ran > ran.txt; echo out; echo err >&2"}}}});
    }
    if (lastUser.find("deny it") != std::string::npos) {
      return ToolAnswer({{"shell", Json{{"command", "echo no > denied.txt"}}}});
    }
    if (lastUser.find("slow") != std::string::npos) {
      auto answer = TextAnswer({"late"});
      // Well beyond the 1000 ms allowed to the unanswered step below, so a turn that waited for
      // this answer would fail there.
      answer.delay = std::chrono::milliseconds(4000);
      return answer;
    }
    return TextAnswer({"hello ", "there"});
  });

  auto node = cli::e2e::ScrubbedCommand(
      "node",
      {npm + "/acp_client.mjs", LUMECT_BINARY, work, "--provider", "openai", "--base-url",
       server.Url(), "--model", "m", "--api-key", "sk-test-0123456789abcdef", "--no-web"},
      {}, cli::e2e::ScrubbedEnv(home));
  auto out = cli::e2e::RunToEnd(node);
  server.Stop();
  ASSERT_EQ(out.status.code, 0) << out.stdErr;
  // The client prints one JSON object per line with the name of a step and its value; a non-empty
  // line that is not JSON fails the test.
  std::map<std::string, Json> steps;
  for (auto line : base::SplitLines(out.stdOut)) {
    if (line.empty()) continue;
    auto j = base::Parse(line);
    ASSERT_TRUE(j) << line;
    steps[(*j)["step"]] = (*j)["value"];
  }
  SCOPED_TRACE(out.stdOut + "\n" + out.stdErr);

  EXPECT_EQ(steps["initialize"]["protocolVersion"], 1);
  EXPECT_EQ(steps["initialize"]["agentInfo"]["name"], "lumect");
  const std::string sid = steps["new"]["sessionId"];
  EXPECT_FALSE(sid.empty());

  EXPECT_EQ(steps["hello"]["result"]["stopReason"], "end_turn");
  EXPECT_EQ(texts(steps["hello"]["updates"], "agent_message_chunk"), "hello there");

  const Json& allowed = steps["allowed"];
  EXPECT_EQ(allowed["result"]["stopReason"], "end_turn");
  const Json* call = find(allowed["updates"], "tool_call");
  ASSERT_NE(call, nullptr);
  EXPECT_EQ((*call)["kind"], "execute");
  // Permission was asked once, and for this very call: the ids must agree.
  ASSERT_EQ(allowed["asked"].size(), 1u);
  EXPECT_EQ(allowed["asked"][0]["toolCall"]["toolCallId"], (*call)["toolCallId"]);
  const Json* result = find(allowed["updates"], "tool_call_update");
  ASSERT_NE(result, nullptr);
  // find gives the first update of this kind, so that one must already report completion.
  EXPECT_EQ((*result)["status"], "completed");
  EXPECT_NE((*result)["content"][0]["content"]["text"].get<std::string>().find("out"),
            std::string::npos);
  // The command named the file without a directory, so finding it here shows that the shell ran in
  // work.
  EXPECT_EQ(base::ReadFile(work + "/ran.txt").value_or(""), "ran\n");

  // A refusal still lets the turn end normally; the absent file is the proof that the command did
  // not run.
  EXPECT_EQ(steps["refused"]["result"]["stopReason"], "end_turn");
  EXPECT_EQ(steps["refused"]["asked"].size(), 1u);
  EXPECT_FALSE(fs::exists(work + "/denied.txt"));

  EXPECT_EQ(steps["cancelled"]["result"]["stopReason"], "cancelled");
  EXPECT_EQ(steps["unanswered"]["result"]["stopReason"], "cancelled");
  EXPECT_LT(steps["unanswered"]["ms"].get<int>(), 1000);

  // A second session is a new record; loading the first replays its conversation.
  EXPECT_NE(steps["second"]["sessionId"], sid);
  EXPECT_EQ(steps["load"]["result"]["sessionId"], sid);
  std::string replayed = texts(steps["load"]["updates"], "user_message_chunk");
  EXPECT_NE(replayed.find("hello"), std::string::npos);
  EXPECT_NE(texts(steps["load"]["updates"], "agent_message_chunk").find("hello there"),
            std::string::npos);
  EXPECT_GE(steps["list"]["sessions"].size(), 2u);

  EXPECT_EQ(steps["eof"]["code"], 0);
  EXPECT_EQ(steps["sigterm"]["code"], 1);
  EXPECT_EQ(steps["errors"], Json::array()) << "the client library reported a message it rejected";
  std::error_code ec;
  // With an error code a failed removal does not throw, so leftovers cannot fail the test.
  fs::remove_all(root, ec);
}

}  // namespace
}  // namespace lumect
