// End-to-end runs of `lumect --serve` against a scripted OpenAI-compatible server on 127.0.0.1,
// driven over the WebSocket by a C++ client, and of `lumect probe`.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "cmd/lumect/e2e_run.h"
#include "remote/remote_test_support.h"
#include "tests/support/chat_script.h"
#include "tests/support/http_server.h"

namespace lumect {
namespace {

namespace fs = std::filesystem;
using base::Json;
using ::testing::HasSubstr;
using testsupport::HttpServer;
using testsupport::RecordedRequest;
using testsupport::ScriptedResponse;
using namespace testsupport::chat;
using remote::testing::WsClient;

// Each test gets its own folders and its own scripted model server. A test talks to lumect through
// a WsClient, lumect asks the scripted server for answers, and two reader threads collect what
// lumect prints. SetUp() does not start lumect: a test calls StartServe(), or runs a command to
// its end with MakeCommand().
class ServeRun : public ::testing::Test, protected cli::e2e::RunFolders {
 protected:
  void SetUp() override {
    // When this fails the test body is skipped but TearDown() still runs, so the clean-up has to
    // cope with a half-made fixture.
    ASSERT_TRUE(MakeRunFolders("lumect-serve"));
    // A real folder beside the work folder, so that a refusal is about where it lies and not about
    // it being missing.
    fs::create_directories(root_ + "/outside");
    server_.Start();
    server_.Enqueue("GET", "/v1/models/m",
                    ScriptedResponse::Json(200, R"({"id":"m","context_length":131072})"));
    server_.Enqueue(
        "GET", "/v1/models",
        ScriptedResponse::Json(200, R"({"data":[{"id":"m","context_length":131072}]})"));
    // "run it" asks for a shell command (which needs approval); "slow" answers after a while;
    // everything else, compaction summaries included, is a short answer.
    server_.On("POST", kChatPath, [](const RecordedRequest& r) {
      auto body = base::Parse(r.body).value_or(Json());
      std::string lastUser;
      // Stops a loop: the request that carries the tool's result still has "run it" as its last
      // user text. With no results the shell call is sent; with one, the code falls through to the
      // short answer and the turn can end.
      int toolResults = 0;
      for (const auto& m : body.value("messages", Json::array())) {
        if (m.value("role", "") == "tool") ++toolResults;
        // Requests carry the whole conversation, so the last user text wins. Content that is not a
        // plain string is passed over.
        if (m.value("role", "") == "user" && m.contains("content") && m["content"].is_string()) {
          lastUser = m["content"];
        }
      }
      if (lastUser.find("run it") != std::string::npos && toolResults == 0) {
        return ToolAnswer({{"shell", Json{{"command", "echo served > tool-ran.txt"}}}});
      }
      if (lastUser.find("slow") != std::string::npos) {
        auto answer = TextAnswer({"late"});
        // Keeps the turn open for four seconds, so a test can send commands, or kill the process,
        // while it runs.
        answer.delay = std::chrono::milliseconds(4000);
        return answer;
      }
      // Sent as two pieces; the tests look for them joined, as "hello there".
      return TextAnswer({"hello ", "there"});
    });
  }
  // The order matters. Ending the process closes its pipes, which lets the readers finish; they
  // must be joined before the fixture goes, because destroying a running std::thread ends the
  // whole test program. The folders go last, when lumect no longer writes to them.
  void TearDown() override {
    if (proc_) {
      (void)proc_->Kill();
      (void)proc_->Wait();
    }
    // Not joinable when no server was started or WaitExit() has already joined them.
    if (outReader_.joinable()) outReader_.join();
    if (errReader_.joinable()) errReader_.join();
    server_.Stop();
    RemoveRunFolders();
  }

  base::Command MakeCommand(std::vector<std::string> args) const {
    return cli::e2e::ScrubbedCommand(LUMECT_BINARY, std::move(args), work_, RunEnv());
  }

  // Starts the server and waits for its ready record.
  Json StartServe(std::vector<std::string> extra = {}) {
    // Port 0 lets the system pick a free port, so runs side by side do not collide; Connect()
    // takes the real one from the ready record.
    std::vector<std::string> args = {
        "--serve",    "--port", "0",          "--serve-info-format=json",
        "--provider", "openai", "--base-url", server_.Url(),
        "--model",    "m",      "--api-key",  "sk-test-0123456789abcdef",
        "--no-web"};
    args.insert(args.end(), extra.begin(), extra.end());
    base::Command cmd = MakeCommand(args);
    cmd.stdOut = base::Stdio::Pipe();
    cmd.stdErr = base::Stdio::Pipe();
    auto p = base::Process::Start(cmd);
    EXPECT_TRUE(p) << (p ? "" : p.error().Text());
    // A null result makes the caller's ASSERT on is_object() stop the test.
    if (!p) return nullptr;
    {
      // A test may start the server a second time. The first run's ready line would otherwise
      // still be in out_ and end the wait below at once, with the old port and token.
      std::lock_guard lock(mu_);
      out_.clear();
      err_.clear();
    }
    // Must come before the threads, which read from the pipes of proc_. A second start also needs
    // WaitExit() first: assigning to a thread that was not joined ends the program.
    proc_.emplace(std::move(*p));
    outReader_ = std::thread([this] { pump(proc_->Stdout(), out_); });
    errReader_ = std::thread([this] { pump(proc_->Stderr(), err_); });
    std::unique_lock lock(mu_);
    // Waits for a newline and not just for text, since a pipe may deliver the record in parts. The
    // condition is tested before waiting too, so a record that is already there is not missed.
    if (!grew_.wait_for(lock, std::chrono::seconds(60),
                        [&] { return out_.find('\n') != std::string::npos; })) {
      ADD_FAILURE() << "no ready record; stderr: " << err_;
      return nullptr;
    }
    // Only the first line is the record; whatever lumect prints later is added after it.
    auto j = base::Parse(out_.substr(0, out_.find('\n')));
    EXPECT_TRUE(j) << out_;
    return j ? *j : Json(nullptr);
  }

  std::unique_ptr<WsClient> Connect(const Json& ready) {
    std::string addr = ready["addr"];
    auto port = static_cast<unsigned short>(std::stoi(addr.substr(addr.rfind(':') + 1)));
    auto c = std::make_unique<WsClient>(port, ready["token"].get<std::string>());
    // The greeting is done here, so callers get a client that is ready for commands.
    c->SendHello();
    EXPECT_EQ(c->NextOfType("hello")["type"], "hello");
    return c;
  }

  // The answer to one command (skipping broadcasts).
  Json Ask(WsClient& c, const std::string& type, const Json& data = nullptr) {
    // A fresh number for each request ("req-1", "req-2"), so a late answer to an earlier one is
    // not taken for this one.
    std::string id = "req-" + std::to_string(++nextID_);
    Json m = {{"request_id", id}, {"type", type}};
    if (!data.is_null()) m["data"] = data;
    c.Send(base::Marshal(m));
    // Messages without this id are dropped, events included, so a test that wants to see an event
    // must not call Ask() before it has read it. The bound keeps a steady flow of broadcasts from
    // holding the test for ever.
    for (int i = 0; i < 1000; ++i) {
      Json r = c.Next(std::chrono::seconds(30));
      if (r.is_null()) return r;
      if (r.value("request_id", "") == id) return r;
    }
    return nullptr;
  }

  // Waits for the process to end; its exit status.
  base::ExitStatus WaitExit() {
    // First the process ends, then the readers drain the pipes to the end, so Out() is complete
    // afterwards. proc_ is reset last because the readers use its pipes; Signal() and Pid() must
    // not be called after that until a new start.
    auto st = proc_->Wait();
    if (outReader_.joinable()) outReader_.join();
    if (errReader_.joinable()) errReader_.join();
    base::ExitStatus s = st ? *st : base::ExitStatus{};
    proc_.reset();
    return s;
  }
  void Signal(int sig) { (void)proc_->Signal(sig); }
  pid_t Pid() const { return proc_->Pid(); }
  std::string Out() {
    // The reader thread may be adding text at this moment, so a copy is made under the lock.
    std::lock_guard lock(mu_);
    return out_;
  }

  std::vector<Json> Sessions() const {
    std::vector<Json> out;
    std::error_code ec;
    // With the error code a folder that does not exist yet gives an empty list instead of an
    // exception.
    for (const auto& e : fs::directory_iterator(stateHome_ + "/lumect/sessions", ec)) {
      if (e.path().extension() != ".json") continue;
      auto text = base::ReadFile(e.path().string());
      // Files that cannot be read or parsed are left out, so one caught half-written does not fail
      // the test; callers that wait for a save ask again.
      if (!text) continue;
      if (auto j = base::Parse(*text); j && j->is_object() && j->contains("id")) out.push_back(*j);
    }
    return out;
  }

  HttpServer server_;

 private:
  // Body of both reader threads; it ends when the pipe closes or a read fails. Reading all the
  // time also keeps lumect from blocking on a full pipe.
  void pump(base::PipeEnd& pipe, std::string& into) {
    char buf[4096];
    while (true) {
      auto n = pipe.Read(std::span<char>(buf, sizeof buf));
      if (!n || *n == 0) break;
      // Taken only after the read, which may block for long; holding it there would lock out Out()
      // and the wait in StartServe().
      std::lock_guard lock(mu_);
      into.append(buf, *n);
      grew_.notify_all();
    }
  }
  // Empty when no server is running, which is how TearDown() knows whether there is one to kill.
  std::optional<base::Process> proc_;
  std::thread outReader_, errReader_;
  // Guards out_ and err_, which the reader threads fill and the test's thread reads.
  std::mutex mu_;
  std::condition_variable grew_;
  std::string out_, err_;
  int nextID_ = 0;
};

TEST_F(ServeRun, ReadyRecordPromptAndInterrupt) {
  Json ready = StartServe();
  ASSERT_TRUE(ready.is_object());
  std::vector<std::string> keys;
  for (auto it = ready.begin(); it != ready.end(); ++it) keys.push_back(it.key());
  // Compares the order of the fields as well as their names.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"protocol_version", "server_name", "version", "provider",
                                      "model", "session_id", "working_dir", "config_dir",
                                      "state_dir", "addr", "websocket_url", "token"}));
  EXPECT_THAT(ready["websocket_url"].get<std::string>(),
              HasSubstr("token=" + ready["token"].get<std::string>()));
  EXPECT_EQ(ready["model"], "m");
  // Compared in resolved form, because the temporary folder may be reached through a link.
  EXPECT_EQ(ready["working_dir"], fs::canonical(work_).string());

  auto c = Connect(ready);
  c->Send(R"({"request_id":"req-p","type":"prompt","data":{"text":"hi"}})");
  bool sawText = false;
  for (Json m = c->Next(std::chrono::seconds(60)); !m.is_null();
       m = c->Next(std::chrono::seconds(60))) {
    if (m["type"] != "event") continue;
    // Each event of type 5 overwrites the result, so the last one before the loop ends decides.
    if (m["data"]["event_type"] == 5) sawText = m["data"]["payload"]["Text"] == "hello there";
    if (m["data"]["event_type"] == 12) break;
  }
  EXPECT_TRUE(sawText);
  // The turn left its conversation on disk.
  bool saved = false;
  // The save may come after the event that ended the loop, so the files are polled, for about 4
  // seconds at most (200 times 20 ms). Two messages are the prompt and its answer.
  for (int i = 0; i < 200 && !saved; ++i) {
    for (const auto& s : Sessions()) {
      if (s["id"] == ready["session_id"] && s["messages"].size() >= 2) saved = true;
    }
    if (!saved) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(saved);

  // Outside the roots: refused for a new session and for a link that leads out of a root.
  Json created = Ask(*c, "create_session", {{"directory", root_ + "/outside"}});
  EXPECT_EQ(created["type"], "error");
  EXPECT_EQ(created["data"]["message"].get<std::string>(),
            "creating session: workspace \"" + root_ + "/outside\" is outside allowed roots");
  // The link's own path lies inside the work folder, so a check of the path text alone would let
  // it through; it has to be resolved first.
  fs::create_directory_symlink(root_ + "/outside", work_ + "/link");
  Json moved = Ask(*c, "set_working_dir", {{"dir", work_ + "/link"}});
  EXPECT_EQ(moved["type"], "error");
  EXPECT_THAT(moved["data"]["message"].get<std::string>(), HasSubstr("outside allowed roots"));
  // The counterpart to the refusals: the same command works for a folder inside the root.
  Json inside = Ask(*c, "create_session", {{"directory", work_}});
  EXPECT_EQ(inside["type"], "current_session");

  Signal(SIGINT);
  auto st = WaitExit();
  EXPECT_EQ(st.code, 0) << st.Text();
  // WaitExit() has joined the readers, so the last line printed is sure to be in Out().
  EXPECT_THAT(Out(), HasSubstr("\nlumect serve: shutting down\n"));
}

TEST_F(ServeRun, ConfigRoundTripKeepsTheKeyMasked) {
  const std::string key = "sk-live-abcdefghijklmnopqrstuvwxyz";
  {
    // The block closes the stream, so the file is fully written before lumect starts and reads it.
    std::ofstream f(configHome_ + "/lumect/config.yaml");
    f << "provider:\n  type: openai\n  api_key: " << key << "\n";
  }
  Json ready = StartServe();
  ASSERT_TRUE(ready.is_object());
  auto c = Connect(ready);
  Json got = Ask(*c, "get_config");
  ASSERT_EQ(got["type"], "config");
  std::string yaml = got["data"]["yaml"];
  EXPECT_EQ(yaml.find(key), std::string::npos) << yaml;
  // The first six and the last four characters stay: "sk-liv" and "wxyz" of the key above.
  EXPECT_THAT(yaml, HasSubstr("sk-liv...wxyz"));
  EXPECT_EQ(got["data"]["exists"], true);

  Json valid = Ask(*c, "validate_config", {{"yaml", "provider: [unclosed"}});
  EXPECT_EQ(valid["type"], "config_validate");
  EXPECT_EQ(valid["data"]["valid"], false);

  // Sent back masked with another change: the stored key stays.
  Json saved = Ask(*c, "save_config", {{"yaml", yaml + "auto_compact: false\n"}});
  ASSERT_EQ(saved["type"], "config") << saved;
  // Read from disk, since the text sent to a client has the key masked and could not show whether
  // the real one was kept.
  auto text = base::ReadFile(configHome_ + "/lumect/config.yaml");
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, HasSubstr("api_key: " + key));
  EXPECT_THAT(*text, HasSubstr("auto_compact: false"));
  Json bad = Ask(*c, "save_config", {{"yaml", "provider: [unclosed"}});
  EXPECT_THAT(bad["data"]["message"].get<std::string>(), ::testing::StartsWith("saving config: "));

  Signal(SIGTERM);
  EXPECT_EQ(WaitExit().code, 0);
}

// Any format but exactly "json" gives the two text lines; the idle time-out then ends the run.
TEST_F(ServeRun, TextReadyLinesAndIdleTimeout) {
  // Uses RunToEnd() because nobody has to stop this run: with no client connected it ends by
  // itself after the one second given here.
  auto out = cli::e2e::RunToEnd(
      MakeCommand({"--serve", "--port", "0", "--serve-info-format=JSON", "--serve-idle-timeout",
                   "1s", "--provider", "openai", "--base-url", server_.Url(), "--model", "m",
                   "--api-key", "k", "--no-web"}));
  EXPECT_EQ(out.status.code, 0) << out.stdErr;
  auto lines = base::SplitLines(out.stdOut);
  ASSERT_GE(lines.size(), 2u) << out.stdOut;
  // MatchesRegex has to match the whole line, so extra text before or after it would fail.
  EXPECT_THAT(std::string(lines[0]),
              ::testing::MatchesRegex("lumect serve: provider=openai model=m session=[0-9a-f]{8}"));
  EXPECT_THAT(
      std::string(lines[1]),
      ::testing::MatchesRegex(
          "lumect serve: listening on ws://127\\.0\\.0\\.1:[0-9]+/ws\\?token=[0-9a-f]{32}"));
  // That message belongs to a stop by signal; ending for idleness prints none.
  EXPECT_THAT(out.stdOut, ::testing::Not(HasSubstr("shutting down")));
}

// Processes whose parent is pid.
std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename().string();
    // Only folders named by digits are processes; this skips entries such as "self" and lets the
    // name be turned into a number below.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = base::ReadFile(e.path().string() + "/stat");
    // A process may end between the listing and this read.
    if (!stat) continue;
    // pid (comm) state ppid ...
    size_t close = stat->rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat->substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid) out.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return out;
}

// Every command through the real npm client, with an approval answered on the way.
TEST_F(ServeRun, NodeClientRunsEveryCommand) {
  const std::string npm = std::string(LUMECT_SOURCE_DIR) + "/tests/npm";
  if (!base::LookPath("node") || !fs::exists(npm + "/node_modules/ws")) {
    GTEST_SKIP() << "node or the npm test packages missing (scripts/setup installs them)";
  }
  Json ready = StartServe();
  ASSERT_TRUE(ready.is_object());
  base::Command node;
  // The script gets the address with its token and the work folder, and prints one JSON object per
  // line with the step's name and the reply.
  node.argv = {"node", npm + "/remote_all_commands.mjs", ready["websocket_url"], work_};
  auto out = cli::e2e::RunToEnd(node);
  ASSERT_EQ(out.status.code, 0) << out.stdErr;
  std::map<std::string, Json> steps;
  for (auto line : base::SplitLines(out.stdOut)) {
    if (line.empty()) continue;
    auto j = base::Parse(line);
    ASSERT_TRUE(j) << line;
    // Keyed by step name, so if a name comes twice the later reply is kept.
    steps[(*j)["step"]] = (*j)["reply"];
  }
  auto type = [&](const std::string& step) { return steps[step].value("type", ""); };
  EXPECT_EQ(steps["hello"]["data"]["capabilities"].size(), 22u);
  EXPECT_EQ(type("get_server_status"), "status");
  EXPECT_EQ(type("get_current_session"), "current_session");
  EXPECT_EQ(type("list_workspaces"), "workspaces");
  EXPECT_EQ(steps["list_workspaces"]["data"]["default_root"], fs::canonical(work_).string());
  EXPECT_EQ(type("get_config"), "config");
  EXPECT_EQ(steps["validate_config"]["data"]["valid"], false);
  EXPECT_EQ(type("save_config"), "config");
  for (const char* quiet : {"set_plan_mode", "set_explore_mode", "inject_context", "load_messages",
                            "clear_messages", "set_working_dir", "question_response"}) {
    EXPECT_EQ(type(quiet), "status") << quiet << ": " << steps[quiet];
  }
  EXPECT_EQ(steps["approval_request"]["data"]["tool_call"]["Name"], "shell");
  EXPECT_EQ(steps["prompt"]["data"]["event_type"], 12);
  // The approved tool ran.
  EXPECT_EQ(base::ReadFile(work_ + "/tool-ran.txt").value_or(""), "served\n");
  EXPECT_EQ(type("compact"), "compact_result");
  // It comes without the id of a request, so Ask(), which matches by id, would never return it.
  EXPECT_FALSE(steps["compact"].contains("request_id"));
  EXPECT_EQ(type("list_sessions"), "sessions");
  EXPECT_GE(steps["list_sessions"]["data"]["sessions"].size(), 1u);
  EXPECT_EQ(type("create_session"), "current_session");
  // The checks below follow two sessions: the first one, then a created one that becomes the open
  // one. The created one is peeked at, the first is attached again, and the created one is deleted
  // while the first stays open.
  std::string firstID = steps["get_current_session"]["data"]["session"]["session_id"];
  std::string createdID = steps["create_session"]["data"]["session"]["session_id"];
  EXPECT_NE(firstID, createdID);
  // Peek shows the open session's metadata with the peeked session's messages.
  EXPECT_EQ(steps["peek_session"]["data"]["session"]["session_id"], createdID);
  EXPECT_GE(steps["peek_session"]["data"]["messages"].size(), 1u);
  EXPECT_EQ(steps["attach_session"]["data"]["session"]["session_id"], firstID);
  // Deleting a session that is not open leaves the open one.
  EXPECT_EQ(steps["delete_session"]["data"]["session"]["session_id"], firstID);
  bool gone = true;
  for (const auto& s : Sessions()) gone = gone && s["id"] != createdID;
  EXPECT_TRUE(gone);
  EXPECT_EQ(steps["unknown"]["data"]["message"], "unknown command: no_such_command");

  // SIGTERM ends it with status 0, and nothing it started outlives it.
  auto children = ChildrenOf(Pid());
  // The children were listed before the signal, because once lumect is gone its orphans get
  // another parent and can no longer be found through it.
  Signal(SIGTERM);
  auto st = WaitExit();
  EXPECT_EQ(st.code, 0) << st.Text();
  for (pid_t c : children) {
    // A process still in /proc with state Z has ended and only waits to be collected, so it does
    // not count as a survivor.
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(c)) &&
                 base::ReadFile("/proc/" + std::to_string(c) + "/stat").value_or("").find(") Z") ==
                     std::string::npos)
        << "child " << c << " survived";
  }
}

TEST_F(ServeRun, SwitchesWaitForTheTurnAndAKillLosesNothingSaved) {
  Json ready = StartServe();
  ASSERT_TRUE(ready.is_object());
  std::string id = ready["session_id"];
  auto c = Connect(ready);
  c->Send(R"({"type":"prompt","data":{"text":"hi"}})");
  ASSERT_FALSE(c->NextOfType("event").is_null());
  // The first turn has to be over before the slow prompt goes out, so that its answer is part of
  // what must survive the kill.
  for (Json m = c->Next(std::chrono::seconds(60)); !m.is_null();
       m = c->Next(std::chrono::seconds(60))) {
    if (m["type"] == "event" && m["data"]["event_type"] == 12) break;
  }
  c->Send(R"({"type":"prompt","data":{"text":"slow"}})");
  // While that turn runs, the conversation cannot be switched or deleted under it.
  Json refused = Ask(*c, "delete_session", {{"session_id", id}});
  // Both refusals depend on the scripted delay of the slow answer, which keeps the turn running
  // while they are asked for.
  EXPECT_EQ(refused["type"], "error");
  EXPECT_THAT(refused["data"]["message"].get<std::string>(),
              ::testing::StartsWith("deleting session: a turn is running"));
  Json busy = Ask(*c, "create_session");
  EXPECT_EQ(busy["type"], "error");

  // Killed in the middle of the turn: what was saved before stays. The prompt is saved on the
  // turn's task before the model is asked, so the kill waits until the model has it.
  auto asked = [&] {
    for (const auto& r : server_.Requests()) {
      // With its quotes, the text matches a message that is exactly "slow".
      if (r.body.find("\"slow\"") != std::string::npos) return true;
    }
    return false;
  };
  // Waits up to about 30 seconds (600 times 50 ms).
  for (int i = 0; i < 600 && !asked(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(asked());
  ::kill(Pid(), SIGKILL);
  (void)WaitExit();
  // SIGKILL cannot be caught, so lumect wrote nothing on its way out; what is found here was saved
  // during the turns.
  std::vector<std::string> texts;
  for (const auto& s : Sessions()) {
    if (s["id"] != id) continue;
    for (const auto& m : s["messages"]) {
      // The session files spell this field "Content", unlike the "content" in requests to the
      // model.
      if (m.contains("Content") && m["Content"].is_string()) texts.push_back(m["Content"]);
    }
  }
  EXPECT_THAT(texts, ::testing::Contains("hi"));
  EXPECT_THAT(texts, ::testing::Contains("hello there"));
  // Only the prompt of the broken-off turn is expected, since its answer never arrived.
  EXPECT_THAT(texts, ::testing::Contains("slow"));

  // Resumed, it carries on with the same conversation.
  Json again = StartServe({"--resume", id});
  ASSERT_TRUE(again.is_object());
  EXPECT_EQ(again["session_id"], id);
  // The new process has its own address and token, so a new client is needed.
  auto c2 = Connect(again);
  Json cur = Ask(*c2, "get_current_session");
  std::vector<std::string> resumed;
  for (const auto& m : cur["data"]["messages"]) {
    if (m.contains("Content") && m["Content"].is_string()) resumed.push_back(m["Content"]);
  }
  EXPECT_THAT(resumed, ::testing::Contains("hello there"));
  EXPECT_THAT(resumed, ::testing::Contains("slow"));
  Signal(SIGINT);
  EXPECT_EQ(WaitExit().code, 0);
}

TEST_F(ServeRun, Probe) {
  auto json = cli::e2e::RunToEnd(MakeCommand({"probe", "--format", "json"}));
  // The whole record has to be on a single line.
  ASSERT_EQ(std::count(json.stdOut.begin(), json.stdOut.end(), '\n'), 1) << json.stdOut;
  auto j = base::Parse(json.stdOut);
  ASSERT_TRUE(j && j->is_object());
  EXPECT_EQ(j->size(), 12u);
  EXPECT_EQ((*j)["supports_ssh_bootstrap"], true);
  // Ties the test to Linux, as the use of /proc above does.
  EXPECT_EQ((*j)["goos"], "linux");
  EXPECT_EQ((*j)["executable"], fs::canonical(LUMECT_BINARY).string());

  // Only the exact word "json" gives JSON; in capitals it gives the text form.
  auto text = cli::e2e::RunToEnd(MakeCommand({"probe", "--format", "JSON"}));
  auto tl = base::SplitLines(text.stdOut);
  // Fatal, because the loop and the checks below use the lines up to index 8.
  ASSERT_GE(tl.size(), 9u) << text.stdOut;
  EXPECT_THAT(std::string(tl[0]), ::testing::StartsWith("lumect "));
  for (size_t i = 1; i < 9; ++i) {
    std::string line(tl[i]);
    // Values start in the fifteenth column.
    EXPECT_EQ(line.find(':'), line.find_first_of(':'));
    // Index 14 is the fifteenth column. "Config file:" fills 0 to 11, then come spaces at 12 and
    // 13, and the value starts at 14.
    EXPECT_NE(line[14], ' ') << line;
    EXPECT_EQ(line[13], ' ') << line;
  }
  EXPECT_THAT(std::string(tl[4]), ::testing::StartsWith("Config file:"));
  EXPECT_THAT(std::string(tl[5]), ::testing::StartsWith("Config dir:"));
}

}  // namespace
}  // namespace lumect
