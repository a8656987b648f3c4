// End-to-end runs of `lumect --serve` against a scripted OpenAI-compatible server on 127.0.0.1,
// driven over the WebSocket by a C++ client, and of `lumect probe`.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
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

class ServeRun : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "lumect-serve-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    home_ = root_ + "/home";
    work_ = root_ + "/work";
    configHome_ = home_ + "/.config";
    stateHome_ = home_ + "/.local/state";
    for (const auto& d : {work_, configHome_ + "/lumect", stateHome_, home_ + "/.local/share",
                          home_ + "/.cache", root_ + "/outside"}) {
      fs::create_directories(d);
    }
    server_.Start();
    server_.Enqueue("GET", "/v1/models/m",
                    ScriptedResponse::Json(200, R"({"id":"m","context_length":131072})"));
    server_.Enqueue(
        "GET", "/v1/models",
        ScriptedResponse::Json(200, R"({"data":[{"id":"m","context_length":131072}]})"));
    server_.On("POST", kChatPath, [](const RecordedRequest&) {
      return TextAnswer({"hello ", "there"});
    });
  }
  void TearDown() override {
    if (proc_) {
      (void)proc_->Kill();
      (void)proc_->Wait();
    }
    if (outReader_.joinable()) outReader_.join();
    if (errReader_.joinable()) errReader_.join();
    server_.Stop();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  base::Command MakeCommand(std::vector<std::string> args) const {
    base::Command cmd;
    cmd.argv = {LUMECT_BINARY};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.dir = work_;
    cmd.emptyEnv = true;
    for (const char* keep : {"PATH", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
      if (const char* v = std::getenv(keep)) cmd.Setenv(keep, v);
    }
    cmd.Setenv("HOME", home_);
    cmd.Setenv("XDG_CONFIG_HOME", configHome_);
    cmd.Setenv("XDG_STATE_HOME", stateHome_);
    cmd.Setenv("XDG_DATA_HOME", home_ + "/.local/share");
    cmd.Setenv("XDG_CACHE_HOME", home_ + "/.cache");
    cmd.Setenv("LANG", "C.UTF-8");
    cmd.Setenv("LUMECT_RETRY_WAIT_SCALE", "0");
    return cmd;
  }

  // Starts the server and waits for its ready record.
  Json StartServe(std::vector<std::string> extra = {}) {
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
    if (!p) return nullptr;
    proc_.emplace(std::move(*p));
    outReader_ = std::thread([this] { pump(proc_->Stdout(), out_); });
    errReader_ = std::thread([this] { pump(proc_->Stderr(), err_); });
    std::unique_lock lock(mu_);
    if (!grew_.wait_for(lock, std::chrono::seconds(60),
                        [&] { return out_.find('\n') != std::string::npos; })) {
      ADD_FAILURE() << "no ready record; stderr: " << err_;
      return nullptr;
    }
    auto j = base::Parse(out_.substr(0, out_.find('\n')));
    EXPECT_TRUE(j) << out_;
    return j ? *j : Json(nullptr);
  }

  std::unique_ptr<WsClient> Connect(const Json& ready) {
    std::string addr = ready["addr"];
    auto port = static_cast<unsigned short>(std::stoi(addr.substr(addr.rfind(':') + 1)));
    auto c = std::make_unique<WsClient>(port, ready["token"].get<std::string>());
    c->SendHello();
    EXPECT_EQ(c->NextOfType("hello")["type"], "hello");
    return c;
  }

  // The answer to one command (skipping broadcasts).
  Json Ask(WsClient& c, const std::string& type, const Json& data = nullptr) {
    std::string id = "req-" + std::to_string(++nextID_);
    Json m = {{"request_id", id}, {"type", type}};
    if (!data.is_null()) m["data"] = data;
    c.Send(base::Marshal(m));
    for (int i = 0; i < 1000; ++i) {
      Json r = c.Next(std::chrono::seconds(30));
      if (r.is_null()) return r;
      if (r.value("request_id", "") == id) return r;
    }
    return nullptr;
  }

  // Waits for the process to end; its exit status.
  base::ExitStatus WaitExit() {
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
    std::lock_guard lock(mu_);
    return out_;
  }

  std::vector<Json> Sessions() const {
    std::vector<Json> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(stateHome_ + "/lumect/sessions", ec)) {
      if (e.path().extension() != ".json") continue;
      auto text = base::ReadFile(e.path().string());
      if (!text) continue;
      if (auto j = base::Parse(*text); j && j->is_object() && j->contains("id")) out.push_back(*j);
    }
    return out;
  }

  std::string root_, home_, work_, configHome_, stateHome_;
  HttpServer server_;

 private:
  void pump(base::PipeEnd& pipe, std::string& into) {
    char buf[4096];
    while (true) {
      auto n = pipe.Read(std::span<char>(buf, sizeof buf));
      if (!n || *n == 0) break;
      std::lock_guard lock(mu_);
      into.append(buf, *n);
      grew_.notify_all();
    }
  }
  std::optional<base::Process> proc_;
  std::thread outReader_, errReader_;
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
  EXPECT_EQ(keys,
            (std::vector<std::string>{"protocol_version", "server_name", "version", "provider",
                                      "model", "session_id", "working_dir", "config_dir",
                                      "state_dir", "addr", "websocket_url", "token"}));
  EXPECT_THAT(ready["websocket_url"].get<std::string>(),
              HasSubstr("token=" + ready["token"].get<std::string>()));
  EXPECT_EQ(ready["model"], "m");
  EXPECT_EQ(ready["working_dir"], fs::canonical(work_).string());

  auto c = Connect(ready);
  c->Send(R"({"request_id":"req-p","type":"prompt","data":{"text":"hi"}})");
  bool sawText = false;
  for (Json m = c->Next(std::chrono::seconds(60)); !m.is_null();
       m = c->Next(std::chrono::seconds(60))) {
    if (m["type"] != "event") continue;
    if (m["data"]["event_type"] == 5) sawText = m["data"]["payload"]["Text"] == "hello there";
    if (m["data"]["event_type"] == 12) break;
  }
  EXPECT_TRUE(sawText);
  // The turn left its conversation on disk.
  bool saved = false;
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
  fs::create_directory_symlink(root_ + "/outside", work_ + "/link");
  Json moved = Ask(*c, "set_working_dir", {{"dir", work_ + "/link"}});
  EXPECT_EQ(moved["type"], "error");
  EXPECT_THAT(moved["data"]["message"].get<std::string>(), HasSubstr("outside allowed roots"));
  Json inside = Ask(*c, "create_session", {{"directory", work_}});
  EXPECT_EQ(inside["type"], "current_session");

  Signal(SIGINT);
  auto st = WaitExit();
  EXPECT_EQ(st.code, 0) << st.Text();
  EXPECT_THAT(Out(), HasSubstr("\nlumect serve: shutting down\n"));
}

TEST_F(ServeRun, ConfigRoundTripKeepsTheKeyMasked) {
  const std::string key = "sk-live-abcdefghijklmnopqrstuvwxyz";
  {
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
  EXPECT_THAT(yaml, HasSubstr("sk-liv...wxyz"));
  EXPECT_EQ(got["data"]["exists"], true);

  Json valid = Ask(*c, "validate_config", {{"yaml", "provider: [unclosed"}});
  EXPECT_EQ(valid["type"], "config_validate");
  EXPECT_EQ(valid["data"]["valid"], false);

  // Sent back masked with another change: the stored key stays.
  Json saved = Ask(*c, "save_config", {{"yaml", yaml + "auto_compact: false\n"}});
  ASSERT_EQ(saved["type"], "config") << saved;
  auto text = base::ReadFile(configHome_ + "/lumect/config.yaml");
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, HasSubstr("api_key: " + key));
  EXPECT_THAT(*text, HasSubstr("auto_compact: false"));
  Json bad = Ask(*c, "save_config", {{"yaml", "provider: [unclosed"}});
  EXPECT_THAT(bad["data"]["message"].get<std::string>(), ::testing::StartsWith("saving config: "));

  Signal(SIGTERM);
  EXPECT_EQ(WaitExit().code, 0);
}

TEST_F(ServeRun, IdleTimeoutEndsTheServer) {
  Json ready = StartServe({"--serve-idle-timeout", "1s"});
  ASSERT_TRUE(ready.is_object());
  auto st = WaitExit();
  EXPECT_EQ(st.code, 0) << st.Text();
}

TEST_F(ServeRun, Probe) {
  auto json = cli::e2e::RunToEnd(MakeCommand({"probe", "--format", "json"}));
  ASSERT_EQ(std::count(json.stdOut.begin(), json.stdOut.end(), '\n'), 1) << json.stdOut;
  auto j = base::Parse(json.stdOut);
  ASSERT_TRUE(j && j->is_object());
  EXPECT_EQ(j->size(), 12u);
  EXPECT_EQ((*j)["supports_ssh_bootstrap"], true);
  EXPECT_EQ((*j)["goos"], "linux");
  EXPECT_EQ((*j)["executable"], fs::canonical(LUMECT_BINARY).string());

  auto text = cli::e2e::RunToEnd(MakeCommand({"probe", "--format", "JSON"}));
  auto tl = base::SplitLines(text.stdOut);
  ASSERT_GE(tl.size(), 9u) << text.stdOut;
  EXPECT_THAT(std::string(tl[0]), ::testing::StartsWith("lumect "));
  for (size_t i = 1; i < 9; ++i) {
    std::string line(tl[i]);
    // Values start in the fifteenth column.
    EXPECT_EQ(line.find(':'), line.find_first_of(':'));
    EXPECT_NE(line[14], ' ') << line;
    EXPECT_EQ(line[13], ' ') << line;
  }
  EXPECT_THAT(std::string(tl[4]), ::testing::StartsWith("Config file:"));
  EXPECT_THAT(std::string(tl[5]), ::testing::StartsWith("Config dir:"));
}

}  // namespace
}  // namespace lumect
