// End-to-end runs of the full-screen mode's dialogs and commands against the real binary: the
// approval dialog with an explanation, a question answered in the composer, a delegated sub-agent
// whose report resumes the parent, "/compact", "/cron" and the plan-mode toggle.
#include "cmd/lumect/tui_e2e_test_fixture.h"

namespace lumect {
namespace {

using namespace tui_e2e;
namespace chat = testsupport::chat;

// Whether a chat request body holds this text (as it stands in the JSON).
bool BodyHas(const testsupport::RecordedRequest& r, const std::string& text) {
  return r.body.find(text) != std::string::npos;
}

// How often the screen shows this text.
size_t Count(const std::string& screen, const std::string& text) {
  size_t n = 0;
  for (size_t at = screen.find(text); at != std::string::npos; at = screen.find(text, at + 1)) ++n;
  return n;
}

// The approval dialog opens for a scripted write_file call; "tab", an explanation and "enter"
// approve the call, and the explanation reaches the model with the call's result.
TEST_F(TuiRun, ApprovalDialogCarriesTheExplanation) {
  ScriptChat({chat::ToolAnswer({{"write_file", base::Json{{"path", "out.txt"},
                                                          {"content", "written by the model\n"}}}}),
              chat::TextAnswer({"The file is written."})});
  Start({});
  ASSERT_TRUE(Await({"ready. Serving m"}).ok) << Diag(pane_->Capture());
  Submit("write the file");
  auto screen = Await({"Yes, allow", "Always allow", "No, deny", "esc to cancel · tab to explain"});
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  EXPECT_THAT(screen.text, HasSubstr("out.txt"));
  ASSERT_EQ(ChatBodies().size(), 1u);

  ASSERT_TRUE(pane_->SendKeys({"Tab"}));
  screen = Await({"enter to submit · esc to cancel"});
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  ASSERT_TRUE(pane_->SendText("keep the header line"));
  ASSERT_TRUE(Await({"keep the header line"}).ok) << Diag(pane_->Capture());
  ASSERT_TRUE(pane_->SendKeys({"Enter"}));

  screen = Await({"The file is written."});
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  EXPECT_THAT(screen.text, Not(HasSubstr("Yes, allow")));
  EXPECT_EQ(base::ReadFile(home_.WorkDir() + "/out.txt").value_or(""), "written by the model\n");
  const auto bodies = ChatBodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_THAT(bodies[1], HasSubstr("keep the header line"));
  // A strict service refuses a history whose tool call is not answered right after it.
  EXPECT_EQ(chat::HistoryProblem(bodies[1]), "");
}

// A question of the model is answered in the composer; the answer is the tool's result, and the
// text the composer held when the question came is back afterwards.
TEST_F(TuiRun, QuestionIsAnsweredInTheComposer) {
  auto gate = std::make_shared<testsupport::Gate>();
  auto ask = chat::ToolAnswer({{"ask_user", base::Json{{"question", "Which colour is wanted?"}}}});
  ask.stream.at(0).gate = gate;
  ScriptChat({ask, chat::TextAnswer({"Teal it is."})});
  Start({});
  ASSERT_TRUE(Await({"ready. Serving m"}).ok) << Diag(pane_->Capture());
  Submit("pick a colour");
  ASSERT_TRUE(PollUntil([&] { return ChatBodies().size() == 1; }));
  // Typed while the turn runs, before the question arrives.
  ASSERT_TRUE(pane_->SendText("half-typed"));
  ASSERT_TRUE(Await({"half-typed"}).ok) << Diag(pane_->Capture());
  gate->Open();
  auto screen = AwaitFor([](const std::string& t) {
    return t.find("Which colour is wanted?") != std::string::npos &&
           t.find("enter to submit · esc to dismiss") != std::string::npos &&
           t.find("half-typed") == std::string::npos;
  });
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  ASSERT_TRUE(pane_->SendText("teal, please"));
  ASSERT_TRUE(Await({"teal, please"}).ok) << Diag(pane_->Capture());
  ASSERT_TRUE(pane_->SendKeys({"Enter"}));

  screen = Await({"Teal it is.", "half-typed"});
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  EXPECT_THAT(screen.text, Not(HasSubstr("enter to submit · esc to dismiss")));
  const auto bodies = ChatBodies();
  ASSERT_EQ(bodies.size(), 2u);
  auto doc = base::Parse(bodies[1]);
  ASSERT_TRUE(doc.has_value()) << bodies[1];
  std::string toolResult;
  for (const auto& m : (*doc)["messages"]) {
    if (m.value("role", "") == "tool") toolResult = base::Marshal(m["content"]);
  }
  EXPECT_THAT(toolResult, HasSubstr("teal, please")) << bodies[1];
}

// A delegated sub-agent runs as group "1." with its calls nested in it; its report comes back
// to the parent, which answers in a turn of its own. The child and the parent talk to the same
// service; the child is told apart by its instructions, the parent's continuation by the report.
TEST_F(TuiRun, DelegatedSubAgentReportResumesTheParent) {
  ASSERT_TRUE(base::WriteFile(home_.WorkDir() + "/notes.txt", "alpha\nbeta\n"));
  auto childCalls = std::make_shared<std::atomic<int>>(0);
  // The child's last answer waits until the parent has asked after the launch, so the parent's
  // second request never already holds the report.
  auto launched = std::make_shared<testsupport::Gate>();
  server_.On("POST", chat::kChatPath,
             [childCalls, launched](const testsupport::RecordedRequest& r) {
               if (BodyHas(r, "You are an EXPLORE sub-agent")) {
                 if ((*childCalls)++ == 0) {
                   return chat::ToolAnswer({{"read_file", base::Json{{"path", "notes.txt"}}}});
                 }
                 auto last = chat::TextAnswer({"The notes hold alpha and beta."});
                 last.stream.at(0).gate = launched;
                 return last;
               }
               if (BodyHas(r, "The notes hold alpha and beta.")) {
                 return chat::TextAnswer({"The explorer reports two notes."});
               }
               if (BodyHas(r, "\"tool_call_id\"")) {
                 launched->Open();
                 return chat::TextAnswer({"Explorer launched."});
               }
               return chat::ToolAnswer(
                   {{"delegate", base::Json{{"task", "survey the notes"}, {"type", "explore"}}}});
             });
  Start({}, 100, 40);
  ASSERT_TRUE(Await({"ready. Serving m"}).ok) << Diag(pane_->Capture());
  Submit("explore please");
  auto screen = Await({"1. survey the notes", "Read file notes.txt", "Explorer launched.",
                       "The explorer reports two notes."});
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  // The call and the child's closing words sit indented under the group's line, the words once.
  EXPECT_TRUE(std::regex_search(
      screen.text, std::regex("⏺ 1\\. survey the notes[^\n]*\n +⏺ Read file notes\\.txt")))
      << screen.text;
  EXPECT_TRUE(
      std::regex_search(screen.text, std::regex("\n +⏺ The notes hold alpha and beta\\.")))
      << screen.text;
  EXPECT_EQ(Count(screen.text, "The notes hold alpha and beta."), 1u) << screen.text;

  // The parent's continuation carries the report.
  std::string resumed;
  for (const auto& b : ChatBodies()) {
    if (b.find("The notes hold alpha and beta.") != std::string::npos &&
        b.find("You are an EXPLORE sub-agent") == std::string::npos) {
      resumed = b;
    }
  }
  ASSERT_FALSE(resumed.empty());
  EXPECT_THAT(resumed, HasSubstr("[Sub-agent"));
  EXPECT_EQ(chat::HistoryProblem(resumed), "");
}

// "/compact" shows its progress while the summary is made, then the summary and the context
// share; the next prompt goes out on the compacted history.
TEST_F(TuiRun, CompactShowsProgressSummaryAndContextShare) {
  auto gate = std::make_shared<testsupport::Gate>();
  auto summary = chat::TextAnswer({"The user said hello ", "and got a greeting."});
  summary.stream.at(0).gate = gate;
  ScriptChat({chat::TextAnswer({"Hello back."}), summary, chat::TextAnswer({"Still here."})});
  Start({});
  ASSERT_TRUE(Await({"ready. Serving m"}).ok) << Diag(pane_->Capture());
  Submit("hello");
  // The turn's summary line: "/compact" is refused while a turn runs.
  ASSERT_TRUE(Await({"Hello back.", "Cooked for"}).ok) << Diag(pane_->Capture());
  Submit("/compact");
  // The progress line turns, with the time it has taken so far.
  auto screen = AwaitFor([](const std::string& t) {
    return std::regex_search(t, std::regex(R"(Compacting\.\.\. · (<1s|\d+s))"));
  });
  gate->Open();
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  screen = AwaitFor([](const std::string& t) {
    return t.find("The user said hello and got a greeting.") != std::string::npos &&
           std::regex_search(t, std::regex(R"(Compacted\. Context now at \d+%\.)"));
  });
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  // The transcript was rebuilt around the summary.
  EXPECT_THAT(screen.text, Not(HasSubstr("Hello back.")));
  EXPECT_THAT(screen.text, Not(HasSubstr("Compacting")));
  ASSERT_EQ(ChatBodies().size(), 2u);
  EXPECT_THAT(ChatBodies()[1], HasSubstr("Hello back."));

  Submit("are you there");
  ASSERT_TRUE(Await({"Still here."}).ok) << Diag(pane_->Capture());
  const auto bodies = ChatBodies();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_THAT(bodies[2], HasSubstr("Here is a summary of our conversation so far"));
  EXPECT_THAT(bodies[2], HasSubstr("The user said hello and got a greeting."));
  EXPECT_THAT(bodies[2], Not(HasSubstr("Hello back.")));
}

// "/cron" makes, lists and stops a repeating prompt; nothing is sent to the model meanwhile.
TEST_F(TuiRun, CronCommandsAnswer) {
  Start({}, 110, 30);
  ASSERT_TRUE(Await({"ready. Serving m"}).ok) << Diag(pane_->Capture());
  Submit("/cron 10s ping");
  std::smatch m;
  auto screen = AwaitFor([](const std::string& t) {
    return std::regex_search(t, std::regex(R"(Cron job [0-9a-f]{8} created: every 10s, "ping")"));
  });
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  ASSERT_TRUE(std::regex_search(screen.text, m, std::regex(R"(Cron job ([0-9a-f]{8}) created)")));
  const std::string id = m[1];

  Submit("/cron list");
  screen = Await({"Active cron jobs (1):", "Use /cron stop <id> to cancel a job."});
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  // The transcript shows a notice's words one space apart.
  EXPECT_THAT(screen.text, HasSubstr("  " + id + " every 10s ping (last: never)"));

  Submit("/cron stop " + id);
  screen = Await({"Stopped cron job " + id});
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  Submit("/cron stop " + id);
  screen = Await({"Cron job " + id + " not found"});
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  Submit("/cron list");
  screen = Await({"No active cron jobs."});
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  EXPECT_TRUE(ChatBodies().empty());
}

// shift+tab opens the "Plan" group and plan mode, and a prompt goes out after the plan-mode block;
// shift+tab closes the group, and the next prompt goes out as typed.
TEST_F(TuiRun, ShiftTabOpensAndClosesThePlanGroup) {
  ScriptChat({chat::TextAnswer({"A plan in three steps."}), chat::TextAnswer({"Back to work."})});
  Start({});
  ASSERT_TRUE(Await({"ready. Serving m"}).ok) << Diag(pane_->Capture());
  ASSERT_TRUE(pane_->SendKeys({"BTab"}));
  auto screen = Await({"⏺ Plan", "openai/m · plan"});
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  Submit("plan the change");
  screen = Await({"A plan in three steps.", "Cooked for"});
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  ASSERT_TRUE(pane_->SendKeys({"BTab"}));
  screen = AwaitFor([](const std::string& t) {
    return t.find("openai/m ") != std::string::npos && t.find("· plan") == std::string::npos;
  });
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  Submit("now build it");
  // Both turns ended.
  screen = AwaitFor([](const std::string& t) {
    return t.find("Back to work.") != std::string::npos && Count(t, "Cooked for") == 2;
  });
  ASSERT_TRUE(screen.ok) << Diag(screen.text);

  // The closed group is stored as a finished mode group.
  const std::string stored = StoredSessionWithItems("Back to work.");
  auto saved = base::Parse(stored);
  ASSERT_TRUE(saved.has_value()) << stored;
  int groups = 0;
  for (const auto& it : (*saved)["items"]) {
    if (it.value("kind", "") != "task_group") continue;
    ++groups;
    EXPECT_EQ(it.value("text", ""), "Plan");
    EXPECT_TRUE(it.value("mode_group", false));
    EXPECT_TRUE(it.value("done", false));
  }
  EXPECT_EQ(groups, 1) << stored;
  const auto bodies = ChatBodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_THAT(bodies[0], HasSubstr("PLAN MODE"));
  EXPECT_THAT(bodies[0], HasSubstr("plan the change"));
  auto doc = base::Parse(bodies[1]);
  ASSERT_TRUE(doc.has_value()) << bodies[1];
  const base::Json& last = (*doc)["messages"].back();
  EXPECT_EQ(last.value("role", ""), "user");
  EXPECT_EQ(base::Marshal(last["content"]), "\"now build it\"") << bodies[1];
}

}  // namespace
}  // namespace lumect
