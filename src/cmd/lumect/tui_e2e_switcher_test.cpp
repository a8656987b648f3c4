// End-to-end runs of the sub-agent switcher and the history browser: a delegated task with a
// nested sub-agent viewed and messaged through "/subagents", and the saved sessions of a
// temporary state folder filtered, renamed, archived and resumed through "/history".
#include "cmd/lumect/tui_e2e_test_fixture.h"

namespace lumect {
namespace {

using namespace tui_e2e;
namespace chat = testsupport::chat;

// A delegate call with its own id, so that the parent's and the nested child's calls differ.
ScriptedResponse SwitcherDelegate(const std::string& id, const std::string& task,
                                  const std::string& name) {
  base::Json args{{"task", task}, {"name", name}};
  base::Json call{{"index", 0},
                  {"id", id},
                  {"type", "function"},
                  {"function", {{"name", "delegate"}, {"arguments", base::Marshal(args)}}}};
  return chat::Sse({chat::Chunk(base::Json{{"tool_calls", base::Json::array({call})}}),
                    chat::Chunk(base::Json::object(), "tool_calls"), chat::Usage(10, 2)});
}

// The contents of the request's messages of one role, in order.
std::vector<std::string> SwitcherContents(const std::string& body, const std::string& role) {
  std::vector<std::string> out;
  auto j = base::Parse(body);
  if (!j || !j->is_object() || !j->contains("messages")) return out;
  for (const auto& m : (*j)["messages"]) {
    if (!m.is_object() || m.value("role", "") != role) continue;
    if (m.contains("content") && m["content"].is_string()) out.push_back(m["content"]);
  }
  return out;
}

bool SwitcherHolds(const std::vector<std::string>& texts, const std::string& needle) {
  for (const auto& t : texts) {
    if (t.find(needle) != std::string::npos) return true;
  }
  return false;
}

// The arguments the process runs with, as /proc shows them.
std::vector<std::string> SwitcherCmdline(int pid) {
  std::vector<std::string> out;
  std::string raw = base::ReadFile("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
  size_t start = 0;
  for (size_t nul; (nul = raw.find('\0', start)) != std::string::npos; start = nul + 1) {
    out.push_back(raw.substr(start, nul - start));
  }
  return out;
}

class SwitcherRun : public TuiRun {
 protected:
  // Answers by who asks: the root agent delegates once, the first sub-agent delegates a nested
  // one, the nested one reports, and a continued sub-agent answers the user's message.
  void ScriptDelegation() {
    server_.On("POST", chat::kChatPath, [](const testsupport::RecordedRequest& r) {
      const auto users = SwitcherContents(r.body, "user");
      const bool answered = r.body.find("\"role\":\"tool\"") != std::string::npos;
      if (SwitcherHolds(users, "please also check tests")) {
        return chat::TextAnswer({"Continued answer for the user."});
      }
      if (SwitcherHolds(users, "Check the lexer")) return chat::TextAnswer({"Lexer is fine."});
      if (SwitcherHolds(users, "Survey the parser")) {
        if (!answered) return SwitcherDelegate("nested-call", "Check the lexer", "Lexer");
        return chat::TextAnswer({"Survey finished."});
      }
      if (!answered) return SwitcherDelegate("top-call", "Survey the parser", "Surveyor");
      return chat::TextAnswer({"Main agent noted it."});
    });
  }
};

TEST_F(SwitcherRun, SubagentsAreListedViewedAndMessaged) {
  ScriptDelegation();
  Start({}, 100, 30);
  auto screen = Await({"ready. Serving m at directory work"});
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  Submit("start work");
  // Both sub-agents finish and the main agent has read the report.
  screen = Await({"Main agent noted it.", "(0/2 active)"});
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  ASSERT_TRUE(AwaitIdle()) << Diag(pane_->Capture());

  Submit("/subagents");
  screen = Await({"search:", "❯ Main Conversation", "viewing", "1.1. Lexer", "1. Surveyor",
                  "0/2 active · Esc to close · Enter to switch"});
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  std::cout << "switcher:\n" << screen.text << "\n";
  EXPECT_THAT(screen.text, HasSubstr("    done"));
  EXPECT_THAT(screen.text, Not(HasSubstr("running")));

  // The top-level sub-agent is listed last (it started first); Enter shows its conversation.
  ASSERT_TRUE(pane_->SendKeys({"Down", "Down"}));
  screen = Await({"❯ 1. Surveyor"});
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  ASSERT_TRUE(pane_->SendKeys({"Enter"}));
  // The info line is part of the awaited screen: tmux can show a frame whose rows above it are
  // already redrawn while the switcher's footer is still there.
  screen = AwaitFor([](const std::string& t) {
    return t.find("Survey finished.") != std::string::npos &&
           t.find("search:") == std::string::npos &&
           t.find("Main agent noted it.") == std::string::npos &&
           t.find(" viewing 1. Surveyor · ") != std::string::npos;
  });
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  std::cout << "sub-agent view:\n" << screen.text << "\n";
  // The info line says whose conversation this is.
  EXPECT_THAT(screen.text, HasSubstr(" viewing 1. Surveyor · ")) << screen.text;

  // A finished sub-agent goes on from its saved history with the typed message.
  Submit("please also check tests");
  screen = Await({"Continued answer for the user."});
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  ASSERT_TRUE(AwaitIdle()) << Diag(pane_->Capture());
  screen.text = pane_->Capture();
  std::cout << "continued:\n" << screen.text << "\n";
  // Once, also after the continued run has ended.
  const std::string answer = "Continued answer for the user.";
  EXPECT_EQ(screen.text.find(answer), screen.text.rfind(answer)) << screen.text;
  bool continued = false;
  for (const auto& body : ChatBodies()) {
    const auto users = SwitcherContents(body, "user");
    if (!SwitcherHolds(users, "please also check tests")) continue;
    continued = true;
    EXPECT_TRUE(SwitcherHolds(users, "Survey the parser")) << body;
    EXPECT_THAT(body, Not(HasSubstr("start work"))) << "the main conversation leaked in";
  }
  EXPECT_TRUE(continued);
  // The user talked to the sub-agent: its answer is not fed back to the main agent.
  for (const auto& body : ChatBodies()) {
    const auto users = SwitcherContents(body, "user");
    if (!SwitcherHolds(users, "start work")) continue;
    EXPECT_FALSE(SwitcherHolds(users, answer)) << body;
  }

  // "exit" in a sub-agent's view returns to the main conversation.
  Submit("exit");
  screen = Await({"Main agent noted it.", "start work"});
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  std::cout << "main again:\n" << screen.text << "\n";

  // A shell command typed in a sub-agent's view is the main agent's: the view is left for the
  // main conversation, whose saved transcript then holds it.
  Submit("/subagents");
  ASSERT_TRUE(Await({"search:", "1. Surveyor"}).ok) << Diag(pane_->Capture());
  ASSERT_TRUE(pane_->SendKeys({"Down", "Down"}));
  ASSERT_TRUE(Await({"❯ 1. Surveyor"}).ok) << Diag(pane_->Capture());
  ASSERT_TRUE(pane_->SendKeys({"Enter"}));
  ASSERT_TRUE(Await({" viewing 1. Surveyor · "}).ok) << Diag(pane_->Capture());
  Submit("!echo side-note-from-the-view");
  screen = AwaitFor([](const std::string& t) {
    return t.find("start work") != std::string::npos &&
           t.find("! echo side-note-from-the-view") != std::string::npos &&
           t.find(" viewing ") == std::string::npos;
  });
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  std::cout << "shell from the view:\n" << screen.text << "\n";
  Quit();
  const std::string stored = StoredSessionWithItems();
  EXPECT_THAT(stored, HasSubstr("! echo side-note-from-the-view"));
  EXPECT_THAT(stored, HasSubstr("Main agent noted it."));
}

// "/compact" typed in a sub-agent's view is refused: the view, the main transcript and the
// list of sub-agents stay as they were.
TEST_F(SwitcherRun, CompactIsRefusedInASubagentView) {
  ScriptDelegation();
  Start({}, 100, 30);
  ASSERT_TRUE(Await({"ready. Serving m at directory work"}).ok) << Diag(pane_->Capture());
  Submit("start work");
  auto screen = Await({"Main agent noted it.", "(0/2 active)"});
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  ASSERT_TRUE(AwaitIdle()) << Diag(pane_->Capture());
  Submit("/subagents");
  ASSERT_TRUE(Await({"search:", "1. Surveyor"}).ok) << Diag(pane_->Capture());
  ASSERT_TRUE(pane_->SendKeys({"Down", "Down"}));
  ASSERT_TRUE(Await({"❯ 1. Surveyor"}).ok) << Diag(pane_->Capture());
  ASSERT_TRUE(pane_->SendKeys({"Enter"}));
  ASSERT_TRUE(Await({" viewing 1. Surveyor · ", "Survey finished."}).ok) << Diag(pane_->Capture());

  Submit("/compact");
  screen = Await({"Cannot compact from a sub-agent's conversation", " viewing 1. Surveyor · ",
                  "Survey finished."});
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  std::cout << "compact refused in the view:\n" << screen.text << "\n";
  EXPECT_THAT(screen.text, Not(HasSubstr("Compacting conversation")));

  Submit("exit");
  screen = Await({"Main agent noted it.", "start work"});
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  EXPECT_THAT(screen.text, Not(HasSubstr("Compacted.")));
  Submit("/subagents");
  screen = Await({"search:", "1.1. Lexer", "1. Surveyor", "0/2 active"});
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  std::cout << "switcher after the refusal:\n" << screen.text << "\n";
  ASSERT_TRUE(pane_->SendKeys({"Escape"}));
  ASSERT_TRUE(
      AwaitFor([](const std::string& t) { return t.find("search:") == std::string::npos; }).ok)
      << Diag(pane_->Capture());
  Quit();
}

TEST_F(SwitcherRun, HistoryFiltersRenamesArchivesAndResumes) {
  // The resumed process is started without the key, which then comes from the secrets file.
  TempHome::Write(home_.ConfigDir() + "/.env", "LUMECT_API_KEY=test\n");
  session::Store store(StateDir() + "/sessions", StateDir() + "/forks");
  auto titled = [&](const std::string& title, const std::string& text) {
    session::Session s = SaveSession({Msg("user", text), Msg("assistant", "ok")}, std::nullopt);
    EXPECT_TRUE(store.Rename(s.ID, title).has_value());
    return s.ID;
  };
  const std::string alpha = titled("alpha_one", "first stored question");
  const std::string beta = titled("beta_two", "second stored question");
  const std::string gamma = titled("gamma_three", "third stored question");
  ASSERT_TRUE(store.Archive(gamma).has_value());

  Start({"--notify", "off"}, 110, 30);
  auto screen = Await({"ready. Serving m at directory work"});
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  const auto pid = ProgramPid();
  ASSERT_TRUE(pid.has_value());

  Submit("/history");
  screen = Await({"search:", "alpha_one", "beta_two", "archives:off"});
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  EXPECT_THAT(screen.text, Not(HasSubstr("gamma_three")));
  std::cout << "history:\n" << screen.text << "\n";

  // Typing filters.
  ASSERT_TRUE(pane_->SendText("_t"));
  screen = AwaitFor([](const std::string& t) {
    return t.find("search: _t") != std::string::npos && t.find("beta_two") != std::string::npos &&
           t.find("alpha_one") == std::string::npos;
  });
  ASSERT_TRUE(screen.ok) << Diag(screen.text);

  // Ctrl+R renames the session under the cursor.
  ASSERT_TRUE(pane_->SendKeys({"C-r"}));
  screen = Await({"rename: beta_two"});
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  ASSERT_TRUE(pane_->SendKeys({"BSpace", "BSpace", "BSpace"}));
  ASSERT_TRUE(pane_->SendText("tres"));
  ASSERT_TRUE(Await({"rename: beta_tres"}).ok);
  ASSERT_TRUE(pane_->SendKeys({"Enter"}));
  screen = Await({"Renamed " + beta, "beta_tres"});
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  std::cout << "renamed:\n" << screen.text << "\n";
  EXPECT_EQ(store.Load(beta)->Title, "beta_tres");

  // Ctrl+X archives it: hidden while archived sessions are.
  ASSERT_TRUE(pane_->SendKeys({"C-x"}));
  screen = AwaitFor([&](const std::string& t) {
    return t.find("Updated " + beta) != std::string::npos &&
           t.find("beta_tres") == std::string::npos;
  });
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  EXPECT_TRUE(store.Load(beta)->ArchivedAt.has_value());

  // Ctrl+L shows the archived ones.
  ASSERT_TRUE(pane_->SendKeys({"BSpace", "BSpace", "C-l"}));
  screen = Await({"archives:on", "beta_tres", "gamma_three", "alpha_one", "archived  2 msgs"});
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  std::cout << "with archived:\n" << screen.text << "\n";

  // Enter on a session ends the interface and the same process runs again on it, with the
  // flags given but never the key.
  ASSERT_TRUE(pane_->SendText("_o"));
  screen = Await({"search: _o", "❯ alpha_one"});
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  ASSERT_TRUE(pane_->SendKeys({"Enter"}));
  std::vector<std::string> args;
  ASSERT_TRUE(PollUntil([&] {
    args = SwitcherCmdline(*pid);
    return std::find(args.begin(), args.end(), "--resume") != args.end();
  })) << Diag(pane_->Capture());
  std::string shown;
  for (const auto& a : args) shown += a + " ";
  std::cout << "cmdline: " << shown << "\n";
  const auto resume = std::find(args.begin(), args.end(), "--resume");
  ASSERT_NE(resume + 1, args.end());
  EXPECT_EQ(*(resume + 1), alpha);
  for (const char* flag : {"--model", "--provider", "--base-url", "--notify"}) {
    EXPECT_NE(std::find(args.begin(), args.end(), flag), args.end()) << flag << " in " << shown;
  }
  EXPECT_EQ(std::find(args.begin(), args.end(), "--api-key"), args.end()) << shown;
  // The session runs in its own folder.
  const auto cwd = std::find(args.begin(), args.end(), "--cwd");
  ASSERT_NE(cwd, args.end()) << shown;
  ASSERT_NE(cwd + 1, args.end()) << shown;
  EXPECT_EQ(*(cwd + 1), home_.WorkDir()) << shown;
  EXPECT_EQ(std::find(args.begin(), args.end(), "test"), args.end()) << "the key: " << shown;

  screen = Await({"first stored question", "ready. Serving m"});
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  std::cout << "resumed:\n" << screen.text << "\n";
  EXPECT_EQ(ProgramPid(), pid);
  Quit();
}

}  // namespace
}  // namespace lumect
