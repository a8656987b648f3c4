// End-to-end runs of the real lumect binary in its full-screen mode: a terminal of its own in a
// private tmux server, a temporary HOME, and a scripted OpenAI-compatible server on 127.0.0.1.
// Stored sessions and run-ledger entries are written as fixtures in the stores' own file forms.
#include "cmd/lumect/tui_e2e_test_fixture.h"

namespace lumect {
namespace {

using namespace tui_e2e;

// The words of a paragraph long enough to wrap at every width used here: "zq01 zq02 ... zq60".
std::string Paragraph() {
  std::string out;
  for (int i = 1; i <= 60; ++i) {
    char w[8];
    std::snprintf(w, sizeof w, "zq%02d", i);
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// The paragraph's words in screen order.
std::vector<std::string> WordsOnScreen(const std::string& screen) {
  static const std::regex word(R"(zq\d\d)");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(screen.begin(), screen.end(), word);
       it != std::sregex_iterator(); ++it) {
    out.push_back(it->str());
  }
  return out;
}

// Display columns of a captured line (the screen holds no wide characters in these runs).
size_t Columns(std::string_view line) {
  size_t n = 0;
  for (unsigned char c : line) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// The paragraph is on screen whole, in order, wrapped at word boundaries, and some line of it is
// wider than `wider` columns (so it uses a width beyond the previous one).
bool ParagraphWrapped(const std::string& screen, size_t wider) {
  std::vector<std::string> want;
  std::string p = Paragraph();
  for (size_t at = 0; at < p.size(); at += 5) want.push_back(p.substr(at, 4));
  if (WordsOnScreen(screen) != want) return false;
  size_t widest = 0;
  std::istringstream in(screen);
  for (std::string line; std::getline(in, line);) {
    if (line.find("zq") != std::string::npos) widest = std::max(widest, Columns(line));
  }
  return widest > wider;
}

// The driver itself, on a plain shell: the pane's size and environment, literal text, raw bytes,
// key names, colours, a resize, a signal and the exit status.
TEST_F(TuiRun, DriverRunsACommandInAPrivatePane) {
  TmuxPaneOptions o;
  o.argv = {"/bin/sh", "-c",
            "printf 'probe:%s\\n' \"$PROBE\"; printf '\\033[31mred\\033[0m\\n'; stty size; read a; "
            "stty size; read b; "
            "printf 'got:%s\\n' \"$b\"; exit 3"};
  o.env = {{"PATH", "/usr/bin:/bin"}, {"PROBE", "set-by-test"}, {"LANG", "C.UTF-8"}};
  o.width = 70;
  o.height = 20;
  TmuxDriver d(std::move(o));
  ASSERT_TRUE(d.Ok()) << d.Error();
  auto screen = d.WaitForText({"probe:set-by-test", "20 70"});
  ASSERT_TRUE(screen.ok) << screen.text;
  EXPECT_THAT(d.Capture(), Not(HasSubstr("\x1b[")));
  EXPECT_THAT(d.Capture(true), HasSubstr("\x1b[31mred"));
  ASSERT_TRUE(d.Resize(50, 12));
  ASSERT_TRUE(d.SendKeys({"Enter"}));
  screen = d.WaitForText({"12 50"});
  ASSERT_TRUE(screen.ok) << screen.text;
  ASSERT_TRUE(d.SendText("a;b Enter"));
  ASSERT_TRUE(d.SendBytes("\xc3\x9f"));
  ASSERT_TRUE(d.SendKeys({"Enter"}));
  screen = d.WaitForText({"got:a;b Enter\xc3\x9f"});
  EXPECT_TRUE(screen.ok) << screen.text;
  EXPECT_EQ(d.WaitExit(), 3);

  // A signal reaches the command itself, and its status tells which signal ended it.
  TmuxDriver sleeper({.argv = {"/bin/sleep", "60"}, .env = {{"PATH", "/usr/bin:/bin"}}});
  ASSERT_TRUE(sleeper.Ok()) << sleeper.Error();
  ASSERT_TRUE(sleeper.Signal(SIGTERM));
  EXPECT_EQ(sleeper.WaitExit(), 128 + SIGTERM);
}

TEST_F(TuiRun, ShowsTheReadyBannerAndTypedText) {
  Start({});
  auto screen = Await({"ready. Serving m at directory work"});
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  ASSERT_TRUE(pane_->SendText("typed into the composer "));
  ASSERT_TRUE(pane_->SendBytes("\xc3\xa9t\xc3\xa9"));  // "été" as raw UTF-8 bytes
  screen = Await({"typed into the composer \xc3\xa9t\xc3\xa9"});
  EXPECT_TRUE(screen.ok) << Diag(screen.text);
}

// A resumed session shows its stored transcript; without stored items the transcript is rebuilt
// from the messages.
TEST_F(TuiRun, ResumeShowsTheStoredTranscript) {
  struct Case {
    const char* name;
    bool withItems;
    std::vector<std::string> shown;
    std::vector<std::string> hidden;
  };
  const std::vector<Case> cases = {
      {"stored items",
       true,
       {"Summarise the stored plan", "The stored plan has three steps",
        "A notice kept only in the transcript"},
       // Messages are not what is shown when items exist; an old notice is dropped on load.
       {"The answer as a message", "Web search is disabled"}},
      {"rebuilt from messages",
       false,
       {"Summarise the stored plan", "The answer as a message"},
       {"A notice kept only in the transcript"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Json items = base::Json::array();
    items.push_back(StoredItem("system", "Web search is disabled in this session", 4));
    items.push_back(StoredItem("user", "Summarise the stored plan", 0));
    items.push_back(StoredItem("assistant", "The stored plan has three steps", 3));
    items.push_back(StoredItem("system", "A notice kept only in the transcript", 0));
    auto s = SaveSession(
        {Msg("user", "Summarise the stored plan"), Msg("assistant", "The answer as a message")},
        c.withItems ? std::optional<base::Json>(items) : std::nullopt);
    Start({"--resume", s.ID});
    auto screen = Await(c.shown);
    EXPECT_TRUE(screen.ok) << Diag(screen.text);
    for (const auto& h : c.hidden) EXPECT_THAT(screen.text, Not(HasSubstr(h)));
    pane_.reset();
  }
}

TEST_F(TuiRun, ResumeShowsTheRecoveredRunNotice) {
  auto s = SaveSession({Msg("user", "Start the long job")}, std::nullopt);
  runlog::Store ledger(StateDir() + "/runs");
  runlog::Run run = runlog::NewRun(s.ID, "turn-1", "openai", "m", home_.WorkDir());
  ASSERT_TRUE(ledger.Create(run).has_value());
  ASSERT_TRUE(
      ledger.Terminal(run, "interrupted", "event log unreadable", "ledger_corruption").has_value());

  Start({"--resume", s.ID}, 120, 30);
  auto screen = Await({"Recovered run " + run.ID + " as interrupted (event log unreadable)"});
  EXPECT_TRUE(screen.ok) << Diag(screen.text);
}

// Code indented by tabs, resumed and streamed live: every tab is drawn as spaces, so the rows
// stay where the frame put them: the composer sits between its two rules, and typed text lands
// in it.
TEST_F(TuiRun, TabIndentedCodeLeavesTheComposerIntact) {
  const std::string code =
      "```go\nfunc main() {\n\tfor i := 0; i < 3; i++ {\n\t\tfmt.Println(\"tabbed\", i)\n\t}\n}"
      "\n```\n";
  base::Json items = base::Json::array();
  items.push_back(StoredItem("user", "Show the loop", 0));
  items.push_back(StoredItem("assistant", "Stored:\n\n" + code, 3));
  auto s =
      SaveSession({Msg("user", "Show the loop"), Msg("assistant", "Stored:\n\n" + code)}, items);
  ScriptChat({testsupport::chat::TextAnswer({"Live:\n\n", code.substr(0, 40), code.substr(40)})});
  Start({"--resume", s.ID}, 60, 40);
  ASSERT_TRUE(Await({"Stored:"}).ok) << Diag(pane_->Capture());
  Submit("again");
  ASSERT_TRUE(Await({"Live:"}).ok) << Diag(pane_->Capture());
  ASSERT_TRUE(AwaitIdle()) << Diag(pane_->Capture());
  ASSERT_TRUE(pane_->SendText("typed-after"));
  auto screen = Await({"typed-after"});
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  std::vector<std::string> rows;
  std::istringstream in(screen.text);
  for (std::string line; std::getline(in, line);) rows.push_back(line);
  int composer = -1;
  int indented = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].find("typed-after") != std::string::npos) composer = static_cast<int>(i);
    if (rows[i].find("        fmt.Println(\"tabbed\", i)") != std::string::npos) ++indented;
  }
  ASSERT_GT(composer, 0) << Diag(screen.text);
  EXPECT_TRUE(rows[static_cast<size_t>(composer)].starts_with("\u276f")) << Diag(screen.text);
  EXPECT_TRUE(rows[static_cast<size_t>(composer) - 1].starts_with("\u2500\u2500\u2500"))
      << Diag(screen.text);
  ASSERT_LT(static_cast<size_t>(composer) + 1, rows.size()) << Diag(screen.text);
  EXPECT_TRUE(rows[static_cast<size_t>(composer) + 1].starts_with("\u2500\u2500\u2500"))
      << Diag(screen.text);
  EXPECT_EQ(indented, 2) << Diag(screen.text);  // the stored block and the live one
}

// After a resize the transcript is drawn again for the new width: the paragraph stays whole and in
// order at word boundaries (a stale frame cut or reflowed by the terminal would split words), and
// a wider pane is used. Three resizes in a row end at the last size.
TEST_F(TuiRun, ResizeRewrapsTheTranscript) {
  base::Json items = base::Json::array();
  items.push_back(StoredItem("user", "Write a long paragraph", 0));
  items.push_back(StoredItem("assistant", Paragraph(), 3));
  auto s =
      SaveSession({Msg("user", "Write a long paragraph"), Msg("assistant", Paragraph())}, items);
  Start({"--resume", s.ID}, 100, 30);
  auto screen = AwaitFor([](const std::string& t) { return ParagraphWrapped(t, 60); });
  ASSERT_TRUE(screen.ok) << Diag(screen.text);

  ASSERT_TRUE(pane_->Resize(50, 30));
  screen = AwaitFor([](const std::string& t) { return ParagraphWrapped(t, 30); });
  EXPECT_TRUE(screen.ok) << Diag(screen.text);

  ASSERT_TRUE(pane_->Resize(70, 30));
  ASSERT_TRUE(pane_->Resize(45, 30));
  ASSERT_TRUE(pane_->Resize(120, 30));
  screen = AwaitFor([](const std::string& t) { return ParagraphWrapped(t, 70); });
  EXPECT_TRUE(screen.ok) << Diag(screen.text);
}

// SIGTERM ends the mode with the terminal settings as they were; a session holding a user message
// prints how to resume it and adds that command to the zsh history, a fresh one prints nothing.
TEST_F(TuiRun, SigtermRestoresTheTerminalAndOffersTheResumeCommand) {
  struct Case {
    const char* name;
    bool withUserMessage;
  };
  for (const Case& c : {Case{"resumed session with a user message", true},
                        Case{"fresh session without messages", false}}) {
    SCOPED_TRACE(c.name);
    fs::remove(home_.Home() + "/.zsh_history");
    std::string id;
    if (c.withUserMessage) {
      id = SaveSession({Msg("user", "Remember this conversation"), Msg("assistant", "Noted")},
                       std::nullopt)
               .ID;
      Start({"--resume", id});
      ASSERT_TRUE(Await({"Remember this conversation"}).ok) << Diag(pane_->Capture());
    } else {
      Start({});
      ASSERT_TRUE(Await({"ready. Serving m"}).ok) << Diag(pane_->Capture());
    }
    auto pid = ProgramPid();
    ASSERT_TRUE(pid.has_value());
    ASSERT_EQ(::kill(*pid, SIGTERM), 0);
    ASSERT_TRUE(WaitForEnd()) << Diag(pane_->Capture());

    EXPECT_EQ(OutFile("stty.after"), OutFile("stty.before"));
    EXPECT_FALSE(OutFile("stty.before").empty());
    const std::string err = OutFile("stderr");
    const auto hist = base::ReadFile(home_.Home() + "/.zsh_history");
    if (c.withUserMessage) {
      EXPECT_THAT(err, HasSubstr("To resume this session:\n  "));
      EXPECT_THAT(err, HasSubstr("--resume " + id));
      ASSERT_TRUE(hist.has_value());
      EXPECT_THAT(*hist, HasSubstr("--resume " + id));
      // Never the key: the history file is plain text.
      EXPECT_THAT(*hist, Not(HasSubstr("--api-key")));
    } else {
      EXPECT_THAT(err, Not(HasSubstr("To resume this session:")));
      EXPECT_FALSE(hist.has_value());
    }
    pane_.reset();
  }
}

// A streamed answer whose part `at` waits for the gate.
ScriptedResponse Held(ScriptedResponse r, size_t at, std::shared_ptr<testsupport::Gate> gate) {
  r.stream.at(at).gate = std::move(gate);
  return r;
}

// A prompt streams its answer; the turn ends with its summary line, the session file holds the
// transcript, and ctrl+c on the empty composer quits with the command that resumes the session.
TEST_F(TuiRun, PromptStreamsTheAnswerAndQuitOffersTheResumeCommand) {
  ScriptChat({testsupport::chat::TextAnswer({"Hi there, ", "glad to ", "help today."}, 40, 12)});
  Start({});
  ASSERT_TRUE(Await({"ready. Serving m"}).ok) << Diag(pane_->Capture());
  Submit("hello");
  auto screen = AwaitFor([](const std::string& t) {
    return t.find("Hi there, glad to help today.") != std::string::npos &&
           std::regex_search(t, std::regex(R"( for (<1s|\d+s|\d+m \d+s) · \d+(\.\d)?k? tokens)"));
  });
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  const auto bodies = ChatBodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_THAT(bodies[0], HasSubstr("hello"));
  const std::string stored = StoredSessionWithItems();
  EXPECT_THAT(stored, HasSubstr("Hi there, glad to help today."));

  Quit();
  EXPECT_EQ(OutFile("status"), "0\n");
  EXPECT_THAT(OutFile("stderr"), HasSubstr("To resume this session:\n  "));
  EXPECT_THAT(OutFile("stderr"), HasSubstr("--resume "));
}

// A scripted read_file call shows the call and its result folded to a line count.
TEST_F(TuiRun, ToolCallShowsItsCallAndFoldedResult) {
  std::string lines;
  for (int i = 1; i <= 12; ++i) lines += "note line " + std::to_string(i) + "\n";
  ASSERT_TRUE(base::WriteFile(home_.WorkDir() + "/notes.txt", lines));
  ScriptChat({testsupport::chat::ToolAnswer({{"read_file", base::Json{{"path", "notes.txt"}}}}),
              testsupport::chat::TextAnswer({"The notes have twelve lines."})});
  Start({});
  ASSERT_TRUE(Await({"ready. Serving m"}).ok) << Diag(pane_->Capture());
  Submit("read the notes");
  auto screen = Await({"Read file notes.txt", "The notes have twelve lines."});
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  // Folded: a count of its lines in place of the text.
  EXPECT_TRUE(std::regex_search(screen.text, std::regex(R"(\(1\d lines — click to expand\))")))
      << screen.text;
  EXPECT_THAT(screen.text, Not(HasSubstr("note line")));
  const auto bodies = ChatBodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_THAT(bodies[1], HasSubstr("note line 12"));  // the model got the whole file
}

// Esc before the first text of the answer cancels the turn and puts the prompt back into the
// composer; esc while the answer streams keeps what came and appends "Cancelled.".
TEST_F(TuiRun, EscCancelsTheTurn) {
  auto before = std::make_shared<testsupport::Gate>();
  auto during = std::make_shared<testsupport::Gate>();
  ScriptChat({Held(testsupport::chat::TextAnswer({"never seen"}), 0, before),
              Held(testsupport::chat::TextAnswer({"Streaming begins here", " and never ends"}), 1,
                   during)});
  Start({});
  ASSERT_TRUE(Await({"ready. Serving m"}).ok) << Diag(pane_->Capture());
  Submit("first question");
  ASSERT_TRUE(Await({"Esc to interrupt"}).ok) << Diag(pane_->Capture());
  ASSERT_TRUE(PollUntil([&] { return ChatBodies().size() == 1; }));
  ASSERT_TRUE(pane_->SendKeys({"Escape"}));
  // The turn is over and its prompt is back in the composer, not in the transcript.
  auto screen = AwaitFor([](const std::string& t) {
    return t.find("first question") != std::string::npos &&
           t.find("Esc to interrupt") == std::string::npos;
  });
  before->Open();
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  EXPECT_THAT(screen.text, Not(HasSubstr("never seen")));
  EXPECT_THAT(screen.text, Not(HasSubstr("Cancelled.")));

  // Enter sends the restored prompt again.
  ASSERT_TRUE(pane_->SendKeys({"Enter"}));
  screen = Await({"Streaming begins here"});
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  // Sent once: the cancelled prompt left the conversation when it went back to the composer.
  ASSERT_EQ(ChatBodies().size(), 2u);
  const std::string again = ChatBodies()[1];
  const size_t first = again.find("first question");
  ASSERT_NE(first, std::string::npos) << again;
  EXPECT_EQ(again.find("first question", first + 1), std::string::npos) << again;
  ASSERT_TRUE(pane_->SendKeys({"Escape"}));
  screen = Await({"Streaming begins here", "Cancelled."});
  during->Open();
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  EXPECT_THAT(screen.text, Not(HasSubstr("never ends")));
}

// Text sent while a turn runs waits for its end and is then sent as the next prompt.
TEST_F(TuiRun, PromptTypedDuringATurnIsSentAfterIt) {
  auto gate = std::make_shared<testsupport::Gate>();
  ScriptChat({Held(testsupport::chat::TextAnswer({"First answer starts", " and ends."}), 1, gate),
              testsupport::chat::TextAnswer({"Second answer."})});
  Start({});
  ASSERT_TRUE(Await({"ready. Serving m"}).ok) << Diag(pane_->Capture());
  Submit("first prompt");
  ASSERT_TRUE(Await({"First answer starts"}).ok) << Diag(pane_->Capture());
  Submit("follow-up prompt");
  // It waits while the first turn runs.
  ASSERT_TRUE(Await({"1 queued"}).ok) << Diag(pane_->Capture());
  EXPECT_EQ(ChatBodies().size(), 1u);
  gate->Open();
  auto screen = Await({"First answer starts and ends.", "Second answer."});
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  const auto bodies = ChatBodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_THAT(bodies[1], HasSubstr("follow-up prompt"));
  EXPECT_THAT(bodies[1], HasSubstr("First answer starts and ends."));
}

// A task tag opens a group that holds the tool calls after it; the closing tag in the next
// message closes it, and the tags themselves are never shown.
TEST_F(TuiRun, TaskTagsOpenAndCloseAGroup) {
  ASSERT_TRUE(base::WriteFile(home_.WorkDir() + "/notes.txt", "one\ntwo\n"));
  ScriptChat({testsupport::chat::ToolAnswer({{"read_file", base::Json{{"path", "notes.txt"}}}},
                                            "<task name=\"Survey the code\">Looking around."),
              testsupport::chat::TextAnswer({"</task>", "All done."})});
  Start({});
  ASSERT_TRUE(Await({"ready. Serving m"}).ok) << Diag(pane_->Capture());
  Submit("survey it");
  auto screen = Await({"Survey the code", "All done."});
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  EXPECT_THAT(screen.text, Not(HasSubstr("<task")));
  EXPECT_THAT(screen.text, Not(HasSubstr("</task>")));
  const std::string stored = StoredSessionWithItems();
  auto doc = base::Parse(stored);
  ASSERT_TRUE(doc.has_value()) << stored;
  const base::Json& items = (*doc)["items"];
  int group = -1;
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].value("kind", "") != "task_group") continue;
    ASSERT_EQ(group, -1) << "one group only: " << stored;
    group = static_cast<int>(i);
    EXPECT_EQ(items[i].value("text", ""), "Survey the code");
    EXPECT_TRUE(items[i].value("done", false));
  }
  ASSERT_GE(group, 0) << stored;
  bool callInGroup = false, doneOutside = false;
  for (const auto& it : items) {
    if (it.value("kind", "") == "tool_call") callInGroup = it.value("parent_idx", -2) == group;
    if (it.value("text", "") == "All done.") doneOutside = it.value("parent_idx", -2) != group;
  }
  EXPECT_TRUE(callInGroup) << stored;
  EXPECT_TRUE(doneOutside) << stored;
}

// A prompt holding what looks like a provider key is blocked and never sent.
TEST_F(TuiRun, KeyShapedTokenIsBlocked) {
  Start({});
  ASSERT_TRUE(Await({"ready. Serving m"}).ok) << Diag(pane_->Capture());
  Submit("use sk-abcdefghijklmnopqrstuvwx1234 please");
  auto screen = Await({"Blocked", "/bypass-secrets"});
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  EXPECT_TRUE(ChatBodies().empty());
}

// Runs a command line in a folder; whether it exited 0.
bool Sh(const std::string& dir, const std::string& line) {
  const std::string cmd = "cd '" + dir + "' && (" + line + ") >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

constexpr const char* kGitIdentity =
    "git -c user.name=tester -c user.email=tester@example.com -c commit.gpgsign=false";

// A session in a worktree of a temporary repository: its folder goes at the end, and so does its
// branch unless a commit was made on it.
TEST_F(TuiRun, WorktreeSessionCleansUpAtQuit) {
  struct Case {
    const char* name;
    bool commit;
  };
  for (const Case& c : {Case{"no commits", false}, Case{"a commit on the branch", true}}) {
    SCOPED_TRACE(c.name);
    const std::string repo = home_.Root() + "/repo-" + (c.commit ? "commit" : "plain");
    fs::create_directories(repo);
    ASSERT_TRUE(Sh(repo, std::string("git init -q -b main && echo a > a.txt && git add a.txt && ") +
                             kGitIdentity + " commit -q -m init"));
    Start({"--worktree"}, 100, 30, repo);
    auto screen = Await({"ready. Serving m"});
    ASSERT_TRUE(screen.ok) << Diag(screen.text);
    std::smatch m;
    const std::string err = OutFile("stderr");
    ASSERT_TRUE(
        std::regex_search(err, m, std::regex(R"(Working in worktree: (\S+) \(branch: (\S+)\))")))
        << err;
    const std::string path = m[1], branch = m[2];
    // The worktree lies outside the test's folders: never left behind, even on failure.
    std::unique_ptr<const std::string, void (*)(const std::string*)> removeLater(
        &path, [](const std::string* p) {
          std::error_code ec;
          fs::remove_all(*p, ec);
        });
    ASSERT_TRUE(fs::is_directory(path));
    if (c.commit) {
      ASSERT_TRUE(Sh(path, std::string("echo b > b.txt && git add b.txt && ") + kGitIdentity +
                               " commit -q -m work"));
    }
    Quit();
    EXPECT_FALSE(fs::exists(path)) << OutFile("stderr");
    const bool branchKept = Sh(repo, "git rev-parse --verify -q refs/heads/" + branch);
    EXPECT_EQ(branchKept, c.commit) << OutFile("stderr");
    EXPECT_THAT(OutFile("stderr"),
                HasSubstr(c.commit ? "Branch " + branch + " kept for merging"
                                   : "Worktree and branch " + branch + " cleaned up"));
    pane_.reset();
  }
}

// In a worktree session a shell call's relative folder is the agent's (inside the worktree), and
// a call that looked into the user's own checkout takes neither the agent nor its shell there: a
// later command still writes in the worktree.
TEST_F(TuiRun, WorktreeShellFoldersStayInTheWorktree) {
  const std::string repo = home_.Root() + "/repo";
  fs::create_directories(repo + "/sub");
  ASSERT_TRUE(
      Sh(repo, std::string("git init -q -b main && echo a > sub/keep.txt && git add . && ") +
                   kGitIdentity + " commit -q -m init"));
  namespace chat = testsupport::chat;
  ScriptChat({chat::ToolAnswer({{"shell", base::Json{{"command", "true"}, {"cwd", "sub"}}}}),
              chat::TextAnswer({"Looked in sub."}),
              chat::ToolAnswer({{"shell", base::Json{{"command", "true"}, {"cwd", repo}}}}),
              chat::TextAnswer({"Looked at the checkout."}),
              chat::ToolAnswer({{"shell", base::Json{{"command", "touch marker.txt"}}}}),
              chat::TextAnswer({"Marker written."})});
  Start({"--worktree"}, 110, 30, repo);
  ASSERT_TRUE(Await({"ready. Serving m"}).ok) << Diag(pane_->Capture());
  std::smatch m;
  const std::string err = OutFile("stderr");
  ASSERT_TRUE(std::regex_search(err, m, std::regex(R"(Working in worktree: (\S+) \(branch:)")))
      << err;
  const std::string worktree = m[1];
  std::unique_ptr<const std::string, void (*)(const std::string*)> removeLater(
      &worktree, [](const std::string* p) {
        std::error_code ec;
        fs::remove_all(*p, ec);
      });
  // Each shell call is asked about; the answer shows once it ran.
  auto turn = [&](const std::string& prompt, const std::string& answer) {
    Submit(prompt);
    auto screen = AwaitFor([&](const std::string& t) {
      return t.find("Allow shell(") != std::string::npos || t.find(answer) != std::string::npos;
    });
    ASSERT_TRUE(screen.ok) << Diag(screen.text);
    if (screen.text.find(answer) == std::string::npos) {
      ASSERT_TRUE(pane_->SendKeys({"Enter"}));
      ASSERT_TRUE(Await({answer}).ok) << Diag(pane_->Capture());
    }
    ASSERT_TRUE(AwaitIdle()) << Diag(pane_->Capture());
  };
  turn("look in sub", "Looked in sub.");
  turn("look at the checkout", "Looked at the checkout.");
  turn("write the marker", "Marker written.");
  const std::string screen = pane_->Capture();
  std::cout << "worktree session:\n" << screen << "\n";
  EXPECT_THAT(screen, Not(HasSubstr("Working directory: " + repo))) << screen;
  // The shell went on from where the relative cwd took it inside the worktree.
  EXPECT_TRUE(fs::exists(worktree + "/sub/marker.txt")) << screen;
  EXPECT_FALSE(fs::exists(repo + "/marker.txt"));
  EXPECT_FALSE(fs::exists(repo + "/sub/marker.txt"));
  Quit();
}

// A sandbox session works in a folder of its own and asks at quit what becomes of its files;
// "e" copies them next to the starting folder and removes the sandbox.
TEST_F(TuiRun, SandboxSessionExportsAtQuit) {
  const auto status = sandbox::CheckStatus();
  if (!status.Available) GTEST_SKIP() << "the sandbox backend cannot run here: " << status.Message;
  Start({"--sandbox"});
  auto screen = Await({"ready. Serving m"});
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  std::smatch m;
  const std::string err = OutFile("stderr");
  ASSERT_TRUE(
      std::regex_search(err, m, std::regex(R"(Sandbox mode: isolated filesystem at (\S+) )")))
      << err;
  const std::string root = m[1];
  ASSERT_TRUE(fs::is_directory(root));
  // A file the session made in its sandbox.
  ASSERT_TRUE(base::WriteFile(root + "/made-here.txt", "result\n"));
  ASSERT_TRUE(pane_->SendKeys({"C-c"}));
  // Asked once the full-screen mode has ended, on the terminal's standard error.
  ASSERT_TRUE(PollUntil([&] {
    return OutFile("stderr").find("Choice [k/e/d]: ") != std::string::npos;
  })) << Diag(pane_->Capture());
  ASSERT_TRUE(pane_->SendText("e"));
  ASSERT_TRUE(pane_->SendKeys({"Enter"}));
  ASSERT_TRUE(WaitForEnd()) << Diag(pane_->Capture());
  const std::string dest = home_.WorkDir() + "/sandbox-" + fs::path(root).filename().string();
  EXPECT_EQ(base::ReadFile(dest + "/made-here.txt").value_or(""), "result\n") << OutFile("stderr");
  EXPECT_FALSE(fs::exists(root));
  EXPECT_THAT(OutFile("stderr"), HasSubstr("Exported 1 file(s) to " + dest));
}

}  // namespace
}  // namespace lumect
