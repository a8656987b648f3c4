// The client mode under tmux: `lumect --connect` against a real `lumect --serve` whose model is
// the scripted one, through a small forwarder that plays the part of a forwarded port (it also
// carries the client across a restart of the server, whose token is new each time).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <list>
#include <set>
#include <thread>

#include "base/process.h"
#include "cmd/lumect/tui_e2e_test_fixture.h"

namespace lumect::tui_e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Forwards 127.0.0.1:<own port> to the current server, putting the current server's token into
// the upgrade request, as the tunnel of a remote backend would hand the client on.
class Forwarder {
 public:
  Forwarder() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listenFd_, 16) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~Forwarder() {
    stopping_ = true;
    ::shutdown(listenFd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    ::close(listenFd_);
    {
      std::lock_guard lock(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : pumps_) t.join();
  }
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  int Port() const { return port_; }
  void Target(int port, std::string token) {
    std::lock_guard lock(mu_);
    targetPort_ = port;
    token_ = std::move(token);
  }
  // Connections carried through to a listening server.
  int Upstreams() const { return upstreams_; }

 private:
  void acceptLoop() {
    while (!stopping_) {
      int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR) continue;
        return;
      }
      std::lock_guard lock(mu_);
      open_.insert(c);
      pumps_.emplace_back([this, c] { serve(c); });
    }
  }

  void serve(int client) {
    std::string head;
    char buf[16384];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < sizeof buf) {
      ssize_t n = ::read(client, buf, sizeof buf);
      if (n <= 0) return finish(client, -1);
      head.append(buf, static_cast<size_t>(n));
    }
    int port = 0;
    std::string token;
    {
      std::lock_guard lock(mu_);
      port = targetPort_;
      token = token_;
    }
    if (size_t at = head.find("token="); at != std::string::npos) {
      size_t end = head.find_first_of("& ", at);
      head.replace(at + 6, end - at - 6, token);
    }
    int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return finish(client, up);
    ++upstreams_;
    {
      std::lock_guard lock(mu_);
      open_.insert(up);
    }
    if (!writeAll(up, head)) return finish(client, up);
    pollfd fds[2] = {{client, POLLIN, 0}, {up, POLLIN, 0}};
    while (true) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      bool done = false;
      for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0 || !writeAll(fds[1 - i].fd, std::string_view(buf, static_cast<size_t>(n)))) {
          done = true;
        }
      }
      if (done) break;
    }
    finish(client, up);
  }

  static bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  void finish(int client, int up) {
    std::lock_guard lock(mu_);
    for (int fd : {client, up}) {
      if (fd < 0) continue;
      open_.erase(fd);
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
  }

  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> upstreams_{0};
  std::thread acceptor_;
  std::mutex mu_;
  int targetPort_ = 0;
  std::string token_;
  std::set<int> open_;
  std::list<std::thread> pumps_;
};

class RemoteRun : public TuiRun {
 protected:
  void TearDown() override {
    pane_.reset();
    StopServe(SIGKILL);
    TuiRun::TearDown();
  }

  // Starts `lumect --serve` in the work folder with the fixture's homes and scripted model, and
  // waits for its ready record.
  base::Json StartServe(std::vector<std::string> extra = {}) {
    base::Command cmd;
    cmd.argv = {binary_,      "--serve",   "--port",     "0",           "--serve-info-format=json",
                "--provider", "openai",    "--base-url", server_.Url(), "--model",
                "m",          "--api-key", "test",       "--no-web"};
    cmd.argv.insert(cmd.argv.end(), extra.begin(), extra.end());
    cmd.dir = home_.WorkDir();
    cmd.emptyEnv = true;
    for (const char* keep : {"PATH", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
      if (const char* v = std::getenv(keep)) cmd.Setenv(keep, v);
    }
    cmd.Setenv("HOME", home_.Home());
    cmd.Setenv("XDG_CONFIG_HOME", home_.Root() + "/config");
    cmd.Setenv("XDG_STATE_HOME", home_.Root() + "/state");
    cmd.Setenv("XDG_DATA_HOME", home_.Root() + "/data");
    cmd.Setenv("XDG_CACHE_HOME", home_.Root() + "/cache");
    cmd.Setenv("LANG", "C.UTF-8");
    cmd.Setenv("SHELL", "/bin/sh");
    cmd.Setenv("LUMECT_RETRY_WAIT_SCALE", "0");
    const std::string out = home_.Root() + "/serve-" + std::to_string(++serves_) + ".out";
    cmd.stdOut = base::Stdio::ToFile(out);
    cmd.stdErr = base::Stdio::ToFile(out + ".err");
    auto p = base::Process::Start(cmd);
    EXPECT_TRUE(p) << (p ? "" : p.error().Text());
    if (!p) return nullptr;
    serve_.emplace(std::move(*p));
    std::string line;
    PollUntil([&] {
      std::string text = base::ReadFile(out).value_or("");
      if (text.find('\n') == std::string::npos) return false;
      line = text.substr(0, text.find('\n'));
      return true;
    });
    auto j = base::Parse(line);
    EXPECT_TRUE(j) << "no ready record: " << base::ReadFile(out + ".err").value_or("");
    if (!j) return nullptr;
    const std::string addr = (*j)["addr"];
    forwarder_.Target(std::stoi(addr.substr(addr.rfind(':') + 1)), (*j)["token"]);
    return *j;
  }
  void StopServe(int sig) {
    if (!serve_) return;
    (void)serve_->Signal(sig);
    (void)serve_->Wait();
    serve_.reset();
  }

  // The forwarder's URL, with a token of its own (the forwarder puts the server's in).
  std::string ConnectURL() const {
    return "ws://127.0.0.1:" + std::to_string(forwarder_.Port()) +
           "/ws?token=00000000000000000000000000000000";
  }

  std::string SessionID() const {
    std::string id;
    PollUntil([&] {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(StateDir() + "/sessions", ec)) {
        if (e.path().extension() != ".json") continue;
        auto j = base::Parse(base::ReadFile(e.path().string()).value_or(""));
        if (j && j->is_object() && j->contains("id")) id = (*j)["id"];
      }
      return !id.empty();
    });
    return id;
  }

  Forwarder forwarder_;
  std::optional<base::Process> serve_;
  int serves_ = 0;
};

// The whole client: the remote labels, a streamed answer, an approval answered in the client
// that runs the tool on the server, and a restart of the server on the same session, after
// which the client has reconnected and the conversation goes on.
TEST_F(RemoteRun, DrivesAServedSessionAcrossARestart) {
  // Answers by the last user message, so that requests of the server's own (none are expected)
  // could not shift a scripted order.
  server_.On("POST", testsupport::chat::kChatPath, [](const testsupport::RecordedRequest& r) {
    const auto users = UserTexts(r.body);
    const std::string last = users.empty() ? "" : users.back();
    bool toolAnswered = false;
    if (auto body = base::Parse(r.body)) {
      for (const auto& m : body->value("messages", base::Json::array())) {
        toolAnswered = toolAnswered || m.value("role", "") == "tool";
      }
    }
    if (last.find("run it") != std::string::npos) {
      if (!toolAnswered) {
        return testsupport::chat::ToolAnswer(
            {{"shell", base::Json{{"command", "echo served > tool-ran.txt"}}}});
      }
      return testsupport::chat::TextAnswer({"The tool ran."});
    }
    if (last.find("are you there") != std::string::npos) {
      return testsupport::chat::TextAnswer({"Still ", "here."});
    }
    return testsupport::chat::TextAnswer({"hello ", "from ", "the server"});
  });
  ASSERT_TRUE(StartServe().is_object());
  Start({"--connect", ConnectURL()});
  auto screen = Await({"ready. Serving remote"});
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  EXPECT_THAT(screen.text, HasSubstr(home_.WorkDir()));

  Submit("say hello");
  screen = Await({"hello from the server"});
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  ASSERT_TRUE(AwaitIdle()) << Diag(pane_->Capture());

  Submit("run it");
  screen = Await({"Yes, allow", "No, deny"});
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  EXPECT_THAT(screen.text, HasSubstr("echo served"));
  EXPECT_FALSE(fs::exists(home_.WorkDir() + "/tool-ran.txt")) << "not before the answer";
  ASSERT_TRUE(pane_->SendKeys({"Enter"}));
  screen = Await({"The tool ran."});
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  EXPECT_THAT(screen.text, Not(HasSubstr("Yes, allow")));
  EXPECT_EQ(base::ReadFile(home_.WorkDir() + "/tool-ran.txt").value_or(""), "served\n");
  ASSERT_TRUE(AwaitIdle()) << Diag(pane_->Capture());

  // The server dies and comes back on the same session; the client finds it on its own.
  const std::string id = SessionID();
  ASSERT_FALSE(id.empty());
  const int before = forwarder_.Upstreams();
  StopServe(SIGKILL);
  ASSERT_TRUE(StartServe({"--resume", id}).is_object());
  ASSERT_TRUE(PollUntil([&] { return forwarder_.Upstreams() > before; }, 60s)) << "no reconnection";

  Submit("are you there");
  screen = Await({"Still here."});
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  EXPECT_THAT(screen.text, HasSubstr("hello from the server")) << "the transcript stays";
  const auto bodies = ChatBodies();
  ASSERT_FALSE(bodies.empty());
  const auto users = UserTexts(bodies.back());
  EXPECT_THAT(users, ::testing::Contains(HasSubstr("say hello"))) << "the same conversation";
  EXPECT_THAT(users, ::testing::Contains(HasSubstr("are you there")));

  Quit();
  EXPECT_EQ(OutFile("status"), "0\n") << OutFile("stderr");
  EXPECT_THAT(OutFile("stderr"), Not(HasSubstr("To resume this session")));
  // The client's log names no token.
  const std::string log = base::ReadFile(StateDir() + "/logs/lumect.log").value_or("");
  EXPECT_THAT(log, HasSubstr("remote client: reconnected"));
  EXPECT_THAT(log, Not(HasSubstr("00000000000000000000000000000000")));
}

// Where the URL can come from, and a server that is not there: the run ends before the
// interface with the connection error, whose URL shows no token.
TEST_F(RemoteRun, UnreachableServerEndsTheRunWithoutShowingTheToken) {
  const std::string secret = "c0ffeec0ffeec0ffeec0ffeec0ffee00";
  const std::string url =
      "ws://127.0.0.1:" + std::to_string(forwarder_.Port()) + "/ws?token=" + secret;
  // The forwarder has no server behind it: every connection is dropped at once.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
  };
  const std::vector<Case> cases = {
      {"flag", {"--connect", url}, {}},
      {"environment", {}, {{"LUMECT_CONNECT_URL", url}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    extraEnv_ = c.env;
    Start(c.args);
    ASSERT_TRUE(WaitForEnd()) << Diag(pane_->Capture());
    EXPECT_EQ(OutFile("status"), "1\n");
    const std::string err = OutFile("stderr");
    EXPECT_THAT(err, HasSubstr("connecting to remote server: "));
    EXPECT_THAT(err, HasSubstr("/ws?token=REDACTED"));
    EXPECT_THAT(err, Not(HasSubstr(secret)));
    EXPECT_THAT(pane_->Capture(), Not(HasSubstr("ready.")));
  }

  // "-": one line of standard input (here a pipe, with the URL between blanks).
  base::Command cmd;
  cmd.argv = {binary_, "--connect", "-"};
  cmd.dir = home_.WorkDir();
  cmd.emptyEnv = true;
  if (const char* v = std::getenv("PATH")) cmd.Setenv("PATH", v);
  cmd.Setenv("HOME", home_.Home());
  cmd.Setenv("XDG_CONFIG_HOME", home_.Root() + "/config");
  cmd.Setenv("XDG_STATE_HOME", home_.Root() + "/state");
  const std::string in = home_.Root() + "/url.txt";
  ASSERT_TRUE(base::WriteFile(in, "  " + url + "  \nnot read\n"));
  const std::string errFile = home_.Root() + "/stdin-run.err";
  cmd.stdIn = base::Stdio::FromFile(in);
  cmd.stdErr = base::Stdio::ToFile(errFile);
  auto p = base::Process::Start(cmd);
  ASSERT_TRUE(p) << p.error().Text();
  auto st = p->Wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 1);
  const std::string err = base::ReadFile(errFile).value_or("");
  EXPECT_THAT(err, HasSubstr("connecting to remote server: connecting to ws://127.0.0.1:"));
  EXPECT_THAT(err, HasSubstr("/ws?token=REDACTED: "));
  EXPECT_THAT(err, Not(HasSubstr(secret)));
}

}  // namespace
}  // namespace lumect::tui_e2e
