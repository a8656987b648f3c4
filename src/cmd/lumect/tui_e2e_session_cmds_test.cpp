// End-to-end runs of the session commands in the full-screen mode: "/export", "/recap",
// "/trace", "/init" and the "/fork" turn selector.
#include "cmd/lumect/tui_e2e_test_fixture.h"

namespace lumect {
namespace {

using namespace tui_e2e;

// The stored session files, decoded, keyed by file name.
std::map<std::string, base::Json> StoredSessions(const std::string& dir) {
  std::map<std::string, base::Json> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().extension() != ".json") continue;
    auto parsed = base::Parse(base::ReadFile(e.path().string()).value_or(""));
    if (parsed && parsed->is_object()) out[e.path().filename().string()] = *parsed;
  }
  return out;
}

// One answered turn, then: the export as JSON beside the project, the recap and the trace in the
// transcript, and a fork through that turn stored with its origin.
TEST_F(TuiRun, SessionCommandsExportReportAndFork) {
  ScriptChat({testsupport::chat::TextAnswer({"Hi there, ", "glad to help."}, 40, 12)});
  Start({});
  ASSERT_TRUE(Await({"ready. Serving m"}).ok) << Diag(pane_->Capture());
  Submit("hello agent");
  ASSERT_TRUE(Await({"Hi there, glad to help."}).ok) << Diag(pane_->Capture());
  const std::string stored = StoredSessionWithItems();
  auto record = base::Parse(stored);
  ASSERT_TRUE(record && record->is_object());
  const std::string id = record->value("id", "");
  ASSERT_FALSE(id.empty());

  Submit("/export json");
  const std::string exported = home_.WorkDir() + "/session-" + id + ".json";
  auto screen = Await({"Exported session to", "session-" + id + ".json"});
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  auto json = base::Parse(base::ReadFile(exported).value_or(""));
  ASSERT_TRUE(json && json->is_object()) << exported;
  EXPECT_EQ(json->value("id", ""), id);

  Submit("/recap");
  // Notices are drawn as Markdown, which closes up the report's runs of blanks.
  screen = Await({"Session recap", "Duration:", "User msgs: 1", "Cost & tokens:"});
  ASSERT_TRUE(screen.ok) << Diag(screen.text);

  Submit("/trace");
  screen = Await({"Session ID: " + id, "Session file:", "Sub-agent traces: (none)"});
  ASSERT_TRUE(screen.ok) << Diag(screen.text);

  Submit("/fork");
  screen = Await({"Fork conversation from turn", "❯ Turn 1 · hello agent", "Enter to create fork"});
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  ASSERT_TRUE(pane_->SendKeys({"Enter"}));
  screen = Await({"Forked through turn 1 into session", "lumect --resume"});
  ASSERT_TRUE(screen.ok) << Diag(screen.text);

  std::optional<base::Json> fork;
  ASSERT_TRUE(PollUntil([&] {
    for (const auto& [name, s] : StoredSessions(StateDir() + "/sessions")) {
      if (s.contains("forked_from")) fork = s;
    }
    return fork.has_value();
  }));
  EXPECT_EQ(fork->value("forked_from", ""), id);
  EXPECT_EQ(fork->value("forked_through_turn", 0), 1);
  EXPECT_EQ(fork->value("summary", ""), "hello agent");
  EXPECT_THAT(screen.text, HasSubstr(fork->value("id", "?")));
  Quit();
  EXPECT_EQ(OutFile("status"), "0\n");
}

// "/init" in a Go module: the detection shows in the transcript, the command stands for the
// prompt, and the model receives the whole request.
TEST_F(TuiRun, InitShowsTheDetectionAndPromptsTheAgent) {
  ASSERT_TRUE(base::WriteFile(home_.WorkDir() + "/go.mod", "module example.com/x\n"));
  ScriptChat({testsupport::chat::TextAnswer({"I will look around first."})});
  Start({});
  ASSERT_TRUE(Await({"ready. Serving m"}).ok) << Diag(pane_->Capture());
  Submit("/init");
  auto screen = Await({"Project detection results:", "Languages: Go", "I will look around first."});
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  EXPECT_THAT(screen.text, Not(HasSubstr("Based on the following project detection")));
  const auto bodies = ChatBodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_THAT(bodies[0], HasSubstr("Based on the following project detection results, generate an "
                                   "AGENTS.md file for this project."));
  EXPECT_THAT(bodies[0], HasSubstr("Write to AGENTS.md in the project root."));
  EXPECT_THAT(bodies[0], HasSubstr("Languages: Go"));
  Quit();
}

}  // namespace
}  // namespace lumect
