// The end-to-end fixture of the full-screen mode: the real lumect binary in a terminal of its own
// in a private tmux server, a temporary HOME, and a scripted OpenAI-compatible server on
// 127.0.0.1. Stored sessions are written as fixtures in the store's own file form.
//
// The program runs under a small shell wrapper that records `stty -a` before and after it, its
// standard error and its exit status, so the end of the mode can be checked from outside.
#pragma once

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "runlog/runlog.h"
#include "sandbox/sandbox.h"
#include "session/session.h"
#include "tests/support/chat_script.h"
#include "tests/support/http_server.h"
#include "tests/support/temp_home.h"
#include "tests/support/tmux_driver.h"

namespace lumect::tui_e2e {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::HttpServer;
using testsupport::kPaneWait;
using testsupport::PollUntil;
using testsupport::ScriptedResponse;
using testsupport::TempHome;
using testsupport::TmuxDriver;
using testsupport::TmuxPaneOptions;

// Records the terminal settings around the command, its standard error and its exit status.
constexpr const char* kWrapper =
    "out=$1; shift\n"
    "stty -a > \"$out/stty.before\"\n"
    "\"$@\" 2> \"$out/stderr\"\n"
    "echo $? > \"$out/status.tmp\"\n"
    "stty -a > \"$out/stty.after\"\n"
    "mv \"$out/status.tmp\" \"$out/status\"\n";

// One element of the stored transcript, with every key the interface writes.
inline base::Json StoredItem(const std::string& kind, const std::string& text, int level,
                             int parent = -1) {
  base::Json j = base::Json::object();
  j["mode_group"] = false;
  j["kind"] = kind;
  j["text"] = text;
  j["done"] = true;
  j["display_level"] = level;
  j["parent_idx"] = parent;
  j["group_start"] = "0001-01-01T00:00:00Z";
  j["tool_start"] = "0001-01-01T00:00:00Z";
  return j;
}

inline provider::Message Msg(std::string role, std::string content) {
  provider::Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

class TuiRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TmuxDriver::Available()) GTEST_SKIP() << "tmux is not installed";
    out_ = home_.Root() + "/out";
    fs::create_directories(out_);
    ASSERT_TRUE(base::WriteFile(home_.Root() + "/run.sh", kWrapper));
    server_.Start();
    server_.Enqueue("GET", "/v1/models/m",
                    ScriptedResponse::Json(200, R"({"id":"m","context_length":131072})"));
    server_.Enqueue(
        "GET", "/v1/models",
        ScriptedResponse::Json(200, R"({"data":[{"id":"m","context_length":131072}]})"));
    server_.On("POST", testsupport::chat::kChatPath, [](const testsupport::RecordedRequest&) {
      return testsupport::chat::TextAnswer({"(unscripted)"});
    });
  }

  void TearDown() override {
    pane_.reset();
    server_.Stop();
  }

  std::string StateDir() const { return home_.Root() + "/state/lumect"; }

  // The chat service answers in this order; the last answer keeps answering.
  void ScriptChat(std::vector<ScriptedResponse> answers) {
    auto state = std::make_shared<std::pair<std::mutex, std::vector<ScriptedResponse>>>();
    state->second = std::move(answers);
    auto next = std::make_shared<size_t>(0);
    server_.On("POST", testsupport::chat::kChatPath,
               [state, next](const testsupport::RecordedRequest&) {
                 std::lock_guard lock(state->first);
                 const size_t i = std::min(*next, state->second.size() - 1);
                 ++*next;
                 return state->second[i];
               });
  }
  // The bodies of the chat requests so far.
  std::vector<std::string> ChatBodies() const {
    std::vector<std::string> out;
    for (const auto& r : server_.Requests()) {
      if (r.path == testsupport::chat::kChatPath) out.push_back(r.body);
    }
    return out;
  }
  // The texts of the user messages of a chat request body, in order (plain-text contents only).
  static std::vector<std::string> UserTexts(const std::string& body) {
    std::vector<std::string> out;
    auto j = base::Parse(body);
    if (!j) return out;
    for (const auto& m : (*j)["messages"]) {
      if (m.value("role", "") == "user" && m["content"].is_string()) {
        out.push_back(m["content"].get<std::string>());
      }
    }
    return out;
  }
  // The text of the one stored session file, once one holds `items`.
  // With `holding`, only a save with an item of that text: the screen can show a turn's end
  // before the save of its items is written (a save of the messages alone can come first).
  std::string StoredSessionWithItems(const std::string& holding = "") const {
    std::string found;
    PollUntil([&] {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(StateDir() + "/sessions", ec)) {
        // Only whole session files: a save's temporary file sits in the same folder while
        // it is written.
        if (e.path().extension() != ".json") continue;
        auto text = base::ReadFile(e.path().string()).value_or("");
        if (text.find("\"items\"") == std::string::npos) continue;
        auto parsed = base::Parse(text);
        if (!parsed || !parsed->is_object()) continue;
        if (!holding.empty()) {
          bool held = false;
          for (const auto& it : parsed->value("items", base::Json::array())) {
            held = held || it.value("text", "") == holding;
          }
          if (!held) continue;
        }
        found = text;
      }
      return !found.empty();
    });
    return found;
  }
  // Types a prompt and sends it with one Enter (a command typed out in full runs at once, even
  // with the command picker open).
  void Submit(const std::string& text) {
    ASSERT_TRUE(pane_->SendText(text));
    ASSERT_TRUE(Await({text}).ok) << Diag(pane_->Capture());
    ASSERT_TRUE(pane_->SendKeys({"Enter"}));
  }
  // Waits until no turn runs any more (the footer stops offering to interrupt).
  bool AwaitIdle() const {
    return AwaitFor(
               [](const std::string& t) { return t.find("Esc to interrupt") == std::string::npos; })
        .ok;
  }
  // Ctrl+C on the empty composer once no turn runs (during a turn it would only cancel the
  // turn); waits for the program to end.
  void Quit() {
    ASSERT_TRUE(AwaitIdle()) << Diag(pane_->Capture());
    ASSERT_TRUE(pane_->SendKeys({"C-c"}));
    ASSERT_TRUE(WaitForEnd()) << Diag(pane_->Capture());
  }

  // A stored session in the working folder; items are written under `items` when given.
  session::Session SaveSession(std::vector<provider::Message> messages,
                               std::optional<base::Json> items) {
    session::Store store(StateDir() + "/sessions", StateDir() + "/forks");
    session::Session s = store.New("openai", "m", home_.WorkDir());
    s.SetMessages(messages);
    if (items) s.RawItems = base::RawJson(items->dump());
    EXPECT_TRUE(store.Save(s).has_value());
    return s;
  }

  // Starts lumect with the scripted provider and these arguments in a pane of the given size.
  // The working folder is the home's work folder unless given.
  void Start(std::vector<std::string> args, int width = 100, int height = 30,
             const std::string& dir = "") {
    pane_.reset();
    fs::remove_all(out_);
    fs::create_directories(out_);
    TmuxPaneOptions o;
    o.argv = {"/bin/sh",    home_.Root() + "/run.sh",
              out_,         binary_,
              "--provider", "openai",
              "--base-url", server_.Url(),
              "--model",    "m",
              "--api-key",  "test"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.dir = dir.empty() ? home_.WorkDir() : dir;
    o.width = width;
    o.height = height;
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
    o.env.emplace_back("LUMECT_RETRY_WAIT_SCALE", "0");
    // The start-up update check goes to a closed local port rather than the release site.
    o.env.emplace_back("LUMECT_RELEASE_HOST", "127.0.0.1:1");
    for (const auto& kv : extraEnv_) o.env.push_back(kv);  // later entries win
    pane_ = std::make_unique<TmuxDriver>(std::move(o));
    ASSERT_TRUE(pane_->Ok()) << pane_->Error();
  }

  // The lumect process under the wrapper.
  std::optional<int> ProgramPid() const {
    std::optional<int> found;
    PollUntil([&] {
      auto wrapper = pane_->CommandPid();
      if (!wrapper) return false;
      for (int pid : TmuxDriver::ChildPids(*wrapper)) {
        std::error_code ec;
        auto exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
        if (!ec && exe.filename() == "lumect") found = pid;
      }
      return found.has_value();
    });
    return found;
  }

  // Waits for the wrapper to finish; the text of what the program left behind.
  bool WaitForEnd() const {
    return PollUntil([&] { return fs::exists(out_ + "/status"); }) && pane_->WaitExit();
  }
  std::string OutFile(const std::string& name) const {
    return base::ReadFile(out_ + "/" + name).value_or("");
  }
  // Waits for the screen, giving up early once the program has ended.
  TmuxDriver::Screen AwaitFor(const std::function<bool(const std::string&)>& holds) const {
    const std::string status = out_ + "/status";
    auto s = pane_->WaitFor([&](const std::string& t) { return holds(t) || fs::exists(status); });
    s.ok = s.ok && holds(s.text);
    return s;
  }
  TmuxDriver::Screen Await(const std::vector<std::string>& texts) const {
    return AwaitFor([&](const std::string& t) {
      for (const auto& x : texts) {
        if (t.find(x) == std::string::npos) return false;
      }
      return true;
    });
  }
  // What a failure shows: the screen, and the program's standard error and status once ended.
  std::string Diag(const std::string& screen) const {
    return "screen:\n" + screen + "\nstderr:\n" + OutFile("stderr") +
           "\nstatus: " + OutFile("status");
  }

  TempHome home_;
  std::string out_;
  // The program Start runs, and variables added to (or replacing) its environment.
  std::string binary_ = LUMECT_BINARY;
  std::vector<std::pair<std::string, std::string>> extraEnv_;
  HttpServer server_;
  std::unique_ptr<TmuxDriver> pane_;
};

}  // namespace lumect::tui_e2e
