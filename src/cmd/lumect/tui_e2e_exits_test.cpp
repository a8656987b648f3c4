// End-to-end runs of the ways out and of text the interface must not obey: Ctrl+C while a
// maintenance command waits on the network gives the terminal back as it was, Esc on an idle
// composer saves what the transcript gained since the last turn's end, and a model's question
// with escape sequences is drawn inert.
#include <netinet/in.h>
#include <sys/socket.h>

#include "cmd/lumect/tui_e2e_test_fixture.h"
#include "ui/text.h"

namespace lumect {
namespace {

using namespace tui_e2e;

// A port that takes connections and never answers: the kernel completes the handshake of a
// listening socket nobody accepts on.
class SilentPort {
 public:
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd_, 8) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
  }
  ~SilentPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(TuiRun, CtrlCDuringAMaintenanceCommandRestoresTheTerminal) {
  SilentPort silent;
  ASSERT_NE(silent.Port(), 0);
  extraEnv_.emplace_back("LUMECT_RELEASE_HOST", "127.0.0.1:" + std::to_string(silent.Port()));
  pane_.reset();
  fs::remove_all(out_);
  fs::create_directories(out_);
  // The wrapper outlives the Ctrl+C that goes to the whole foreground group (a trap, not an
  // ignored signal, which the program would inherit), so it records what the program left.
  ASSERT_TRUE(
      base::WriteFile(home_.Root() + "/run-int.sh", std::string("trap : INT\n") + kWrapper));
  TmuxPaneOptions o;
  o.argv = {"/bin/sh", home_.Root() + "/run-int.sh", out_, binary_, "update"};
  o.dir = home_.WorkDir();
  for (const char* keep : {"PATH", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (const char* v = std::getenv(keep)) o.env.emplace_back(keep, v);
  }
  o.env.emplace_back("HOME", home_.Home());
  o.env.emplace_back("XDG_CONFIG_HOME", home_.Root() + "/config");
  o.env.emplace_back("XDG_STATE_HOME", home_.Root() + "/state");
  o.env.emplace_back("XDG_DATA_HOME", home_.Root() + "/data");
  o.env.emplace_back("XDG_CACHE_HOME", home_.Root() + "/cache");
  o.env.emplace_back("LANG", "C.UTF-8");
  o.env.emplace_back("SHELL", "/bin/sh");
  for (const auto& kv : extraEnv_) o.env.push_back(kv);
  pane_ = std::make_unique<TmuxDriver>(std::move(o));
  ASSERT_TRUE(pane_->Ok()) << pane_->Error();

  // The release listing is asked for after these lines, and never answered.
  auto screen = Await({"Current version:", "Binary path:"});
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  ASSERT_TRUE(pane_->SendKeys({"C-c"}));
  // The pane's own shell ends with the signal too: the wrapper's record is what tells the end.
  ASSERT_TRUE(PollUntil([&] { return fs::exists(out_ + "/status"); })) << Diag(pane_->Capture());
  EXPECT_FALSE(OutFile("stty.before").empty());
  EXPECT_EQ(OutFile("stty.after"), OutFile("stty.before"));
  EXPECT_THAT(OutFile("stty.after"), HasSubstr(" echo "));
  EXPECT_EQ(OutFile("status"), std::to_string(128 + SIGINT) + "\n");
}

// Esc on an idle composer quits; the shell command's lines typed after the last answer are in the
// saved transcript, as they would be after Ctrl+C.
TEST_F(TuiRun, EscQuitSavesTheLinesAddedSinceTheLastTurn) {
  ScriptChat({testsupport::chat::TextAnswer({"First answer."})});
  Start({});
  auto screen = Await({"ready. Serving m"});
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  Submit("hello there");
  ASSERT_TRUE(Await({"First answer."}).ok) << Diag(pane_->Capture());
  ASSERT_TRUE(AwaitIdle()) << Diag(pane_->Capture());
  Submit("!echo marker-after-turn");
  screen = AwaitFor([](const std::string& t) {
    return t.find("marker-after-turn") != std::string::npos &&
           t.find("! echo marker-after-turn") != t.rfind("marker-after-turn");
  });
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  std::cout << "before esc:\n" << screen.text << "\n";
  ASSERT_TRUE(pane_->SendKeys({"Escape"}));
  ASSERT_TRUE(WaitForEnd()) << Diag(pane_->Capture());
  EXPECT_EQ(OutFile("status"), "0\n");

  std::string stored;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(StateDir() + "/sessions", ec)) {
    stored += base::ReadFile(e.path().string()).value_or("");
  }
  EXPECT_THAT(stored, HasSubstr("First answer."));
  EXPECT_THAT(stored, HasSubstr("! echo marker-after-turn"));
}

// Esc right after sending takes back the prompt only: the shell command's output put into the
// history just before it stays and goes with the next prompt.
TEST_F(TuiRun, EscAfterSendingKeepsTheContextBeforeThePrompt) {
  // By what is asked: the first prompt may be taken back before its request is even sent.
  server_.On("POST", testsupport::chat::kChatPath, [](const testsupport::RecordedRequest& r) {
    if (r.body.find("second prompt") != std::string::npos) {
      return testsupport::chat::TextAnswer({"Second answer."});
    }
    auto slow = testsupport::chat::TextAnswer({"too late"});
    slow.delay = std::chrono::milliseconds(4000);
    return slow;
  });
  Start({});
  ASSERT_TRUE(Await({"ready. Serving m"}).ok) << Diag(pane_->Capture());
  Submit("!echo context-marker");
  ASSERT_TRUE(AwaitFor([](const std::string& t) {
                return t.find("context-marker") != t.rfind("context-marker");
              }).ok)
      << Diag(pane_->Capture());
  Submit("first prompt");
  ASSERT_TRUE(Await({"Esc to interrupt"}).ok) << Diag(pane_->Capture());
  ASSERT_TRUE(pane_->SendKeys({"Escape"}));
  // The prompt is back in the composer.
  ASSERT_TRUE(AwaitFor([](const std::string& t) {
                return t.find("Esc to interrupt") == std::string::npos &&
                       t.find("❯ first prompt") != std::string::npos;
              }).ok)
      << Diag(pane_->Capture());
  ASSERT_TRUE(pane_->SendKeys({"C-c"}));  // clears the composer
  ASSERT_TRUE(AwaitFor([](const std::string& t) {
                return t.find("❯ first prompt") == std::string::npos;
              }).ok)
      << Diag(pane_->Capture());
  Submit("second prompt");
  ASSERT_TRUE(Await({"Second answer."}).ok) << Diag(pane_->Capture());
  const auto bodies = ChatBodies();
  ASSERT_FALSE(bodies.empty());
  std::string users;
  for (const auto& u : UserTexts(bodies.back())) users += u + "\n---\n";
  EXPECT_THAT(users, HasSubstr("context-marker"));
  EXPECT_THAT(users, HasSubstr("second prompt"));
  EXPECT_THAT(users, Not(HasSubstr("first prompt")));
  Quit();
}

// A question of the model's is drawn inert: its escape sequences neither retitle the terminal
// nor erase the screen, and a long one is wrapped to the width.
TEST_F(TuiRun, AQuestionsEscapeSequencesAreShownInert) {
  namespace chat = testsupport::chat;
  const std::string question =
      "Pick\x1b]0;pwned\x07 one\x1b[2J\x1b[H of the three options for the parser rewrite that "
      "are listed in the design notes of the repository";
  base::Json args{{"question", question}};
  base::Json call{{"index", 0},
                  {"id", "q1"},
                  {"type", "function"},
                  {"function", {{"name", "ask_user"}, {"arguments", base::Marshal(args)}}}};
  ScriptChat({chat::Sse({chat::Chunk(base::Json{{"tool_calls", base::Json::array({call})}}),
                         chat::Chunk(base::Json::object(), "tool_calls"), chat::Usage(10, 2)}),
              chat::TextAnswer({"Thanks for choosing."})});
  Start({}, 60, 30);
  ASSERT_TRUE(Await({"ready. Serving m"}).ok) << Diag(pane_->Capture());
  Submit("ask me something");
  auto screen = Await({"enter to submit · esc to dismiss", "design notes"});
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  std::cout << "question:\n" << screen.text << "\n";
  EXPECT_THAT(screen.text, HasSubstr("ask me something")) << "the screen was not erased";
  const auto title = pane_->Tmux({"display-message", "-p", "-t", "main", "#{pane_title}"});
  if (title) EXPECT_THAT(*title, Not(HasSubstr("pwned")));
  for (const auto& line : {std::string("design notes")}) {
    const size_t at = screen.text.find(line);
    const size_t start = screen.text.rfind('\n', at);
    const size_t end = screen.text.find('\n', at);
    EXPECT_LE(ui::Width(screen.text.substr(start + 1, end - start - 1)), 60);
  }
  ASSERT_TRUE(pane_->SendText("the second"));
  ASSERT_TRUE(pane_->SendKeys({"Enter"}));
  ASSERT_TRUE(Await({"Thanks for choosing."}).ok) << Diag(pane_->Capture());
  Quit();
}

}  // namespace
}  // namespace lumect
