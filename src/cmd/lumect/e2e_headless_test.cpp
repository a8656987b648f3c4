// End-to-end runs of the real lumect binary against a scripted OpenAI-compatible server on
// 127.0.0.1: the one-shot headless run (text and JSON output, tools, approvals, turn limit,
// interrupt, resume, set-up errors) and the small subcommands (version, help, config).
//
// Every run gets a fresh temporary HOME with its XDG folders under it, a clean environment and a
// working folder of its own, and a time-out that turns a hang into a failure.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/file.h"
#include "base/json.h"
#include "base/process.h"
#include "cmd/lumect/e2e_run.h"
#include "tests/support/chat_script.h"
#include "tests/support/http_server.h"
#include "vexil/core/tracking.h"

namespace lumect {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::HttpServer;
using testsupport::RecordedRequest;
using testsupport::ScriptedResponse;

using namespace testsupport::chat;
using cli::e2e::kRunTimeout;
constexpr const char* kRefusal =
    "needs approval; this headless run cannot ask. Re-run with --dangerously-auto-approve to "
    "allow it.";

// ---- the scripted model ----

std::vector<std::pair<std::string, std::string>> Messages(const RecordedRequest& r) {
  std::vector<std::pair<std::string, std::string>> out;
  base::Json body = Body(r);
  if (!body.contains("messages")) return out;
  for (const auto& m : body["messages"]) out.emplace_back(m.value("role", ""), ContentText(m));
  return out;
}

std::vector<std::string> ToolNames(const RecordedRequest& r) {
  std::vector<std::string> out;
  base::Json body = Body(r);
  if (!body.contains("tools")) return out;
  for (const auto& t : body["tools"]) {
    if (t.contains("function")) out.push_back(t["function"].value("name", ""));
  }
  return out;
}

size_t CountOf(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

// ---- the fixture ----

class CliRun : public ::testing::Test, protected cli::e2e::RunFolders {
 protected:
  void SetUp() override {
    ASSERT_TRUE(MakeRunFolders("lumect-e2e"));
    server_.Start();
    // Context discovery asks for the model card; a plain answer keeps it quiet.
    server_.Enqueue("GET", "/v1/models/m",
                    ScriptedResponse::Json(200, R"({"id":"m","context_length":131072})"));
    server_.Enqueue(
        "GET", "/v1/models",
        ScriptedResponse::Json(200, R"({"data":[{"id":"m","context_length":131072}]})"));
    // The answer to a chat request is picked by how many tool results it carries, so retries and
    // resumed conversations get the step they belong to. Like the strictest services, the server
    // refuses a history with an unanswered tool call.
    server_.On("POST", kChatPath, [this](const RecordedRequest& r) {
      if (auto problem = HistoryProblem(r.body); !problem.empty()) return InvalidHistory(problem);
      std::lock_guard lock(mu_);
      if (steps_.empty()) return TextAnswer({"(unscripted)"});
      size_t i = std::min<size_t>(ToolResultCount(r), steps_.size() - 1);
      return steps_[i];
    });
  }

  void TearDown() override {
    server_.Stop();
    RemoveRunFolders();
  }

  void Script(std::vector<ScriptedResponse> steps) {
    std::lock_guard lock(mu_);
    steps_ = std::move(steps);
  }

  std::vector<std::string> ProviderArgs() const {
    return {"--provider", "openai", "--base-url", server_.Url(),
            "--model",    "m",      "--api-key",  "test"};
  }

  base::Command MakeCommand(std::vector<std::string> args) const {
    auto cmd = cli::e2e::ScrubbedCommand(LUMECT_BINARY, std::move(args), work_, RunEnv());
    for (const auto& [name, value] : env_) cmd.Setenv(name, value);
    return cmd;
  }

  // Runs the binary to its end; stdin is the given text, or /dev/null.
  base::ProcessOutput Run(std::vector<std::string> args,
                          std::optional<std::string> input = std::nullopt) const {
    return cli::e2e::RunToEnd(MakeCommand(std::move(args)), std::move(input));
  }

  // `exec` with the provider flags, --no-web and these arguments.
  base::ProcessOutput Exec(std::vector<std::string> args,
                           std::optional<std::string> input = std::nullopt) const {
    std::vector<std::string> all = {"exec"};
    auto p = ProviderArgs();
    all.insert(all.end(), p.begin(), p.end());
    all.push_back("--no-web");
    all.insert(all.end(), args.begin(), args.end());
    return Run(std::move(all), std::move(input));
  }

  std::vector<RecordedRequest> ChatRequests() const {
    std::vector<RecordedRequest> out;
    for (auto& r : server_.Requests()) {
      if (r.method == "POST" && r.path == kChatPath) out.push_back(std::move(r));
    }
    return out;
  }

  std::string SessionDir() const { return stateHome_ + "/lumect/sessions"; }

  // The saved sessions, as parsed JSON.
  std::vector<base::Json> Sessions() const {
    std::vector<base::Json> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(SessionDir(), ec)) {
      if (e.path().extension() != ".json") continue;
      auto text = base::ReadFile(e.path().string());
      if (!text) continue;
      if (auto j = base::Parse(*text); j && j->is_object() && j->contains("id")) {
        out.push_back(*j);
      }
    }
    return out;
  }

  std::vector<base::Json> Runs() const {
    std::vector<base::Json> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(stateHome_ + "/lumect/runs", ec)) {
      auto text = base::ReadFile((e.path() / "run.json").string());
      if (!text) continue;
      if (auto j = base::Parse(*text)) out.push_back(*j);
    }
    return out;
  }

  // A run started in the background. Its standard streams are read while it runs, so it never
  // stalls on a full pipe, and standard output can be watched as it grows.
  struct Running {
    std::optional<base::Process> proc;
    std::mutex mu;
    std::condition_variable grew;
    std::string stdOut, stdErr;
    std::jthread outReader, errReader;

    // Waits until standard output holds the text.
    bool WaitForOutput(const std::string& text) {
      std::unique_lock lock(mu);
      return grew.wait_for(lock, std::chrono::seconds(30),
                           [&] { return stdOut.find(text) != std::string::npos; });
    }
  };
  std::unique_ptr<Running> StartExec(std::vector<std::string> args, bool stdinPipe = false) {
    std::vector<std::string> all = {"exec"};
    auto p = ProviderArgs();
    all.insert(all.end(), p.begin(), p.end());
    all.push_back("--no-web");
    all.insert(all.end(), args.begin(), args.end());
    base::Command cmd = MakeCommand(all);
    cmd.stdOut = base::Stdio::Pipe();
    cmd.stdErr = base::Stdio::Pipe();
    if (stdinPipe) cmd.stdIn = base::Stdio::Pipe();
    auto proc = base::Process::Start(run_.first, std::move(cmd));
    EXPECT_TRUE(proc.has_value()) << (proc ? "" : proc.error().Text());
    if (!proc) return nullptr;
    auto r = std::make_unique<Running>();
    r->proc.emplace(std::move(*proc));
    Running* raw = r.get();
    r->outReader = std::jthread([raw] {
      char buf[4096];
      for (;;) {
        auto n = raw->proc->Stdout().Read(buf);
        if (!n || *n == 0) break;
        std::lock_guard lock(raw->mu);
        raw->stdOut.append(buf, *n);
        raw->grew.notify_all();
      }
    });
    r->errReader =
        std::jthread([raw] { raw->stdErr = raw->proc->Stderr().ReadAll(1 << 20).value_or(""); });
    return r;
  }
  // Waits for the run's end (killing it after the time-out) and for its output.
  int Finish(Running& r, std::chrono::seconds timeout = std::chrono::seconds(20)) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::jthread watchdog([&] {
      std::unique_lock lock(m);
      if (!cv.wait_for(lock, timeout, [&] { return done; })) {
        ADD_FAILURE() << "the run did not end in time";
        (void)r.proc->Kill();
      }
    });
    auto st = r.proc->Wait();
    {
      std::lock_guard lock(m);
      done = true;
    }
    cv.notify_all();
    watchdog.join();
    r.outReader.join();
    r.errReader.join();
    return st ? st->code : -1;
  }
  bool WaitForChat(size_t n) const {
    for (int i = 0; i < 600; ++i) {
      if (ChatRequests().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  std::vector<std::pair<std::string, std::string>> env_;
  std::pair<base::Context, base::CancelFunc> run_ =
      base::WithTimeout(base::Context::Background(), kRunTimeout);
  HttpServer server_;
  std::mutex mu_;
  std::vector<ScriptedResponse> steps_;
};

#define EXPECT_EXIT_CODE(out, want)                                     \
  EXPECT_EQ((out).status.code, (want)) << "stdout:\n"                   \
                                       << (out).stdOut << "\nstderr:\n" \
                                       << (out).stdErr

// ---- headless runs ----

// The read_file result goes back to the model, tokens and inferences are summed, and the JSON
// result is the exact indented object with HTML-sensitive characters escaped. The session and the
// run ledger are saved under the state folder.
TEST_F(CliRun, JsonRunFeedsToolResultBackAndSavesSession) {
  EXPECT_TRUE(base::WriteFile(work_ + "/notes.txt", "the secret word is plover\n").has_value());
  Script({ToolAnswer({{"read_file", {{"path", "notes.txt"}}}}, "", 10, 2),
          TextAnswer({"Saw <b>plover</b>", " & done"}, 30, 5)});

  auto out = Exec({"-o", "json", "--prompt", "read notes.txt"});
  EXPECT_EXIT_CODE(out, 0);
  EXPECT_EQ(out.stdOut,
            "{\n"
            "  \"result\": \"Saw \\u003cb\\u003eplover\\u003c/b\\u003e \\u0026 done\",\n"
            "  \"tokens\": {\n"
            "    \"input_tokens\": 40,\n"
            "    \"output_tokens\": 7\n"
            "  },\n"
            "  \"turns\": 2\n"
            "}\n");

  auto reqs = ChatRequests();
  ASSERT_EQ(reqs.size(), 2u);
  auto first = Messages(reqs[0]);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.front().first, "system");
  EXPECT_EQ(first.back(), (std::pair<std::string, std::string>{"user", "read notes.txt"}));
  bool sawResult = false;
  for (const auto& [role, text] : Messages(reqs[1])) {
    if (role == "tool" && text.find("the secret word is plover") != std::string::npos) {
      sawResult = true;
    }
  }
  EXPECT_TRUE(sawResult) << reqs[1].body;

  auto sessions = Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_THAT(base::Marshal(sessions[0]["messages"]), HasSubstr("read notes.txt"));
  EXPECT_THAT(base::Marshal(sessions[0]["messages"]), HasSubstr("plover"));
  auto runs = Runs();
  ASSERT_FALSE(runs.empty()) << "no run.json under the runs folder";
  EXPECT_EQ(runs[0].value("session_id", ""), sessions[0].value("id", ""));
}

// How the prompt is gathered and the answer printed in the text form, and which tools are offered.
TEST_F(CliRun, TextFormPromptsAndTools) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::optional<std::string> input;
    std::string wantUser;
    bool wantWeb;
  };
  const std::vector<std::string> provider = ProviderArgs();
  auto with = [&](std::vector<std::string> head, std::vector<std::string> tail) {
    head.insert(head.end(), provider.begin(), provider.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const std::vector<Case> cases = {
      {"exec with --prompt", with({"exec"}, {"--no-web", "--prompt", "say hi"}), std::nullopt,
       "say hi", false},
      {"piped text, then the flag's prompt", with({"exec"}, {"--no-web", "--prompt", "and this"}),
       "  piped context \n\n", "piped context\n\nand this", false},
      {"the text form named in upper case",
       with({"exec"}, {"--no-web", "-o", "TEXT", "--prompt", "hi"}), std::nullopt, "hi", false},
      {"root command with piped stdin", with({}, {"--no-web"}), "from a pipe", "from a pipe",
       false},
      {"root command with --prompt, web tools on", with({}, {"--prompt", "web too"}), std::nullopt,
       "web too", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script({TextAnswer({"Hel", "lo"})});
    size_t before = ChatRequests().size();
    auto out = Run(c.args, c.input);
    EXPECT_EXIT_CODE(out, 0);
    EXPECT_EQ(out.stdOut, "Hello\n");
    auto reqs = ChatRequests();
    ASSERT_EQ(reqs.size(), before + 1);
    auto msgs = Messages(reqs.back());
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs.back(), (std::pair<std::string, std::string>{"user", c.wantUser}));
    auto names = ToolNames(reqs.back());
    for (const char* t : {"shell", "read_file", "write_file", "edit_file", "glob", "grep", "lsp",
                          "think", "list_sessions", "read_session", "memory_read", "memory_write",
                          "guide_section", "skill"}) {
      EXPECT_THAT(names, ::testing::Contains(t));
    }
    for (const char* t : {"web_search", "web_fetch"}) {
      if (c.wantWeb) {
        EXPECT_THAT(names, ::testing::Contains(t));
      } else {
        EXPECT_THAT(names, Not(::testing::Contains(t)));
      }
    }
  }
}

// The text form puts the answers of successive model steps on lines of their own.
TEST_F(CliRun, TextFormSeparatesTheAnswersOfSuccessiveSteps) {
  ASSERT_TRUE(base::WriteFile(work_ + "/notes.txt", "plover\n").has_value());
  Script({ToolAnswer({{"read_file", {{"path", "notes.txt"}}}}, "Let me look."),
          TextAnswer({"It says plover."})});
  auto out = Exec({"--prompt", "what do the notes say?"});
  EXPECT_EXIT_CODE(out, 0);
  EXPECT_EQ(out.stdOut, "Let me look.\nIt says plover.\n");
}

// The plain form with the provider type from config.yaml and the rest from flags.
TEST_F(CliRun, ProviderTypeFromConfigFile) {
  EXPECT_TRUE(base::WriteFile(configHome_ + "/lumect/config.yaml", "provider:\n  type: openai\n")
                  .has_value());
  Script({TextAnswer({"hi <there>"}, 3, 1)});
  auto out = Run({"exec", "-o", "json", "--base-url", server_.Url(), "--model", "m", "--no-web"},
                 "say hi\n");
  EXPECT_EXIT_CODE(out, 0);
  EXPECT_EQ(out.stdOut,
            "{\n  \"result\": \"hi \\u003cthere\\u003e\",\n  \"tokens\": {\n"
            "    \"input_tokens\": 3,\n    \"output_tokens\": 1\n  },\n  \"turns\": 1\n}\n");
  ASSERT_EQ(ChatRequests().size(), 1u);
  EXPECT_EQ(Body(ChatRequests()[0]).value("model", ""), "m");
}

// Calls that need approval (file writes and edits, every shell command) are refused with a
// notice the model reads, and one line on stderr, unless auto-approval is given.
TEST_F(CliRun, ApprovalNeededUnlessAutoApproved) {
  struct Case {
    std::string name;
    Call call;
    bool autoApprove;
    std::string createdFile;  // exists afterwards exactly when the call ran
    std::string wantInResult;
  };
  const Call write{"write_file", {{"path", "out.txt"}, {"content", "written"}}};
  const Call edit{"edit_file",
                  {{"path", "notes.txt"}, {"old_string", "plover"}, {"new_string", "heron"}}};
  const Call touch{"shell", {{"command", "touch made.txt"}}};
  const Call cat{"shell", {{"command", "cat notes.txt"}}};
  const std::vector<Case> cases = {
      {"write_file refused", write, false, "out.txt", kRefusal},
      {"write_file auto-approved", write, true, "out.txt", ""},
      {"edit_file refused", edit, false, "", kRefusal},
      {"edit_file auto-approved", edit, true, "", ""},
      {"writing shell command refused", touch, false, "made.txt", kRefusal},
      {"read-only shell command refused too", cat, false, "", kRefusal},
      {"shell auto-approved gives its output", cat, true, "", "plover"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(work_ + "/out.txt");
    fs::remove(work_ + "/made.txt");
    EXPECT_TRUE(base::WriteFile(work_ + "/notes.txt", "plover\n").has_value());
    Script({ToolAnswer({c.call}), TextAnswer({"finished"})});
    size_t before = ChatRequests().size();
    std::vector<std::string> args = {"--prompt", "do it"};
    if (c.autoApprove) args.push_back("--dangerously-auto-approve");
    auto out = Exec(args);
    EXPECT_EXIT_CODE(out, 0);
    EXPECT_EQ(out.stdOut, "finished\n");
    auto reqs = ChatRequests();
    ASSERT_EQ(reqs.size(), before + 2);
    std::string result;
    for (const auto& [role, text] : Messages(reqs.back())) {
      if (role == "tool") result += text;
    }
    if (!c.wantInResult.empty()) {
      EXPECT_THAT(result, HasSubstr(c.wantInResult));
    }
    const bool refused = !c.autoApprove;
    EXPECT_EQ(CountOf(out.stdErr, kRefusal), refused ? 1u : 0u) << out.stdErr;
    if (!refused) {
      EXPECT_THAT(result, Not(HasSubstr(kRefusal)));
    }
    if (!c.createdFile.empty()) {
      EXPECT_EQ(fs::exists(work_ + "/" + c.createdFile), !refused);
    }
    std::string wantNotes = c.call.name == "edit_file" && !refused ? "heron\n" : "plover\n";
    EXPECT_EQ(base::ReadFile(work_ + "/notes.txt").value_or(""), wantNotes);
    if (c.call.name == "write_file" && !refused) {
      EXPECT_EQ(base::ReadFile(work_ + "/out.txt").value_or(""), "written");
    }
  }
}

// With compress_commands on, the model reads a long listing as names and sizes with the savings
// figures and the pointer to the raw output, and the run is added to the savings history in the
// data folder.
TEST_F(CliRun, CompressedShellOutputReachesTheModel) {
  EXPECT_TRUE(base::WriteFile(configHome_ + "/lumect/config.yaml", "compress_commands: true\n"));
  fs::create_directories(work_ + "/frames");
  for (int i = 0; i < 150; ++i) {
    EXPECT_TRUE(base::WriteFile(work_ + fmt::format("/frames/frame_{:04}.png", i), "x"));
  }
  Script({ToolAnswer({{"shell", {{"command", "ls -la frames"}}}}), TextAnswer({"listed"})});
  auto out = Exec({"--dangerously-auto-approve", "--prompt", "show the frames"});
  EXPECT_EXIT_CODE(out, 0);
  auto reqs = ChatRequests();
  ASSERT_EQ(reqs.size(), 2u);
  std::string result;
  for (const auto& [role, text] : Messages(reqs.back())) {
    if (role == "tool") result += text;
  }
  EXPECT_THAT(result, HasSubstr("frame_0000.png  1B\n"));
  EXPECT_THAT(result, HasSubstr("frame_0149.png  1B\n"));
  EXPECT_THAT(result, Not(HasSubstr("-rw-")));
  EXPECT_THAT(result, ::testing::ContainsRegex(
                          "\\[saved [0-9]+ \u2192 [0-9]+ chars \\([0-9]+%\\); raw output: "
                          "`lumect save-tokens raw`\\]"));

  auto history = vexil::core::ReadHistory(home_ + "/.local/share/plov/history.json");
  ASSERT_TRUE(history) << "no savings history";
  ASSERT_EQ(history->Commands.size(), 1u);
  EXPECT_EQ(history->Commands[0].OriginalCmd, "ls -la frames");
  EXPECT_EQ(history->Commands[0].PLOVCmd, "ls");
}

// A plugin tool of the project is not in the model's tool list: the model finds it with
// tool_search and calls it with invoke_tool.
TEST_F(CliRun, PluginToolThroughToolSearchAndInvoke) {
  EXPECT_TRUE(base::MkdirAll(work_ + "/.lumect/plugins").has_value());
  EXPECT_TRUE(base::WriteFile(work_ + "/.lumect/plugins/x.yaml",
                              "tools:\n  - {name: hello, description: greets, command: echo "
                              "plugin-said-hi}\n")
                  .has_value());
  Script({ToolAnswer({{"tool_search", {{"query", "select:hello"}}}}),
          ToolAnswer({{"invoke_tool", {{"name", "hello"}, {"arguments", base::Json::object()}}}}),
          TextAnswer({"finished"})});
  auto out = Exec({"--prompt", "greet", "--dangerously-auto-approve"});
  EXPECT_EXIT_CODE(out, 0);
  EXPECT_EQ(out.stdOut, "finished\n");
  auto reqs = ChatRequests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_THAT(ToolNames(reqs[0]), Not(::testing::Contains("hello")));
  std::string results;
  for (const auto& [role, text] : Messages(reqs.back())) {
    if (role == "tool") results += text + "\n";
  }
  EXPECT_THAT(results, HasSubstr("Found 1 tool(s):"));
  EXPECT_THAT(results, HasSubstr("plugin-said-hi"));
}

// `lumect trust` records the working folder in the state folder's trust list.
TEST_F(CliRun, TrustRecordsTheWorkingFolder) {
  auto out = Run({"trust"});
  EXPECT_EXIT_CODE(out, 0);
  EXPECT_THAT(out.stdOut, HasSubstr("Trusted "));
  auto list = base::ReadFile(stateHome_ + "/lumect/trusted-folders");
  ASSERT_TRUE(list.has_value());
  EXPECT_THAT(*list, HasSubstr(fs::canonical(work_).string() + "\n"));
  EXPECT_EXIT_CODE(Run({"trust"}), 0);
  EXPECT_EQ(base::ReadFile(stateHome_ + "/lumect/trusted-folders").value_or(""), *list);
}

// The turn limit ends the run after the first finished inference, before the tool's result is
// answered, in both output forms.
TEST_F(CliRun, MaxTurnsEndsAfterFirstInference) {
  struct Case {
    std::string format;
    std::string wantOut;
    std::string wantErr;
  };
  const std::vector<Case> cases = {
      {"text", "Thinking first.\n", "\nMax turns (1) reached\n"},
      {"json",
       "{\n  \"result\": \"Thinking first.\",\n  \"tokens\": {\n    \"input_tokens\": 7,\n"
       "    \"output_tokens\": 3\n  },\n  \"turns\": 1\n}\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    Script({ToolAnswer({{"think", {{"thought", "hmm"}}}}, "Thinking first.", 7, 3),
            TextAnswer({"never printed"})});
    auto out = Exec({"--max-turns", "1", "-o", c.format, "--prompt", "go"});
    EXPECT_EXIT_CODE(out, 0);
    EXPECT_EQ(out.stdOut, c.wantOut);
    if (!c.wantErr.empty()) {
      EXPECT_THAT(out.stdErr, HasSubstr(c.wantErr));
    } else {
      EXPECT_THAT(out.stdErr, Not(HasSubstr("Max turns")));
    }
    EXPECT_THAT(out.stdOut + out.stdErr, Not(HasSubstr("never printed")));
  }
}

// Failures exit 1 with an "Error: " line; the usage follows only a mistake in the command line.
TEST_F(CliRun, ErrorsAndExitStatus) {
  EXPECT_TRUE(base::WriteFile(work_ + "/a-file", "x").has_value());
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::optional<std::string> input;
    std::string wantErr;
    bool wantUsage;
  };
  const std::vector<Case> cases = {
      {"whitespace-only stdin and no prompt",
       {},
       " \n\t\n",
       "Error: headless mode requires a prompt (--prompt) or piped stdin",
       true},
      {"an output form that does not exist",
       {"-o", "xml", "--prompt", "x"},
       std::nullopt,
       "Error: invalid value \"xml\" for -o/--output-format: use text or json",
       true},
      {"an argument exec does not take",
       {"summarize main.go"},
       std::nullopt,
       "Error: unexpected argument \"summarize main.go\": lumect exec takes no arguments",
       true},
      {"a sandbox this run cannot give",
       {"--sandbox", "--prompt", "x"},
       std::nullopt,
       "Error: --sandbox is not supported by this mode yet",
       true},
      {"a sandbox memory limit this run cannot apply",
       {"--prompt", "x", "--sandbox-memory", "512M"},
       std::nullopt,
       "Error: --sandbox-memory is not supported by this mode yet",
       true},
      {"--cwd naming a file",
       {"--cwd", work_ + "/a-file", "--prompt", "x"},
       std::nullopt,
       "Error: --cwd must be a directory: " + work_ + "/a-file",
       false},
      {"--cwd that does not exist",
       {"--cwd", work_ + "/nope", "--prompt", "x"},
       std::nullopt,
       "Error: --cwd directory does not exist: " + work_ + "/nope",
       false},
      {"unknown session to resume",
       {"--resume", "no-such-session", "--prompt", "x"},
       std::nullopt,
       "Error: resuming session: ",
       false},
      {"unknown fork",
       {"--fork", "nope1234", "--prompt", "x"},
       std::nullopt,
       "Error: fork nope1234 not found",
       false},
      // Last: it leaves a file where the run ledger's folder belongs.
      {"the turn cannot start (no run ledger)",
       {"--prompt", "x"},
       std::nullopt,
       "Error: starting durable run ledger",
       false},
  };
  Script({TextAnswer({"unused"})});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name.starts_with("the turn cannot start")) {
      fs::create_directories(stateHome_ + "/lumect");
      EXPECT_TRUE(base::WriteFile(stateHome_ + "/lumect/runs", "not a folder").has_value());
    }
    auto out = Exec(c.args, c.input);
    EXPECT_EXIT_CODE(out, 1);
    // The message sits on an "Error: " line of its own.
    bool found = false;
    std::string_view rest = out.stdErr;
    while (!rest.empty() && !found) {
      size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      found = line.starts_with(c.wantErr);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
    EXPECT_TRUE(found) << "no line starting " << c.wantErr << " in:\n" << out.stdErr;
    EXPECT_EQ(out.stdErr.find("Usage:") != std::string::npos, c.wantUsage) << out.stdErr;
    EXPECT_EQ(out.stdOut.find("Error"), std::string::npos) << "errors belong on stderr";
  }
  EXPECT_TRUE(ChatRequests().empty()) << "no run got as far as asking the model";
}

// A run that fails exits 1, says why on standard error, and in the JSON form carries the reason
// in "error", so that an empty result is never taken for an empty answer. A completed run has no
// "error".
TEST_F(CliRun, FailedRunsExitOneAndSayWhy) {
  // A port nobody listens on.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  const std::string closedURL = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  struct Case {
    std::string name;
    std::optional<ScriptedResponse> answer;  // nullopt: the closed port
    int wantCode;
    std::string wantError;  // in "error" and on the "Error: " line; empty for success
  };
  const std::vector<Case> cases = {
      {"refused credentials",
       ScriptedResponse::Json(401, R"({"error":{"message":"invalid api key"}})"), 1,
       "invalid api key"},
      {"nothing listening", std::nullopt, 1, "127.0.0.1"},
      {"a stream that is not JSON", ScriptedResponse::Sse({testsupport::SseText("{not json")}), 1,
       "decode stream chunk"},
      {"a normal run", TextAnswer({"all good"}), 0, ""},
  };
  for (const auto& c : cases) {
    for (const char* form : {"json", "text"}) {
      SCOPED_TRACE(c.name + " in the " + form + " form");
      std::vector<std::string> args = {"exec", "--provider", "openai",   "--model",
                                       "m",    "--api-key",  "test",     "--no-web",
                                       "-o",   form,         "--prompt", "x"};
      args.insert(args.end(), {"--base-url", c.answer ? server_.Url() : closedURL});
      if (c.answer) Script({*c.answer});
      auto out = Run(args);
      EXPECT_EXIT_CODE(out, c.wantCode);
      if (c.wantError.empty()) {
        EXPECT_THAT(out.stdErr, Not(HasSubstr("Error: ")));
      } else {
        EXPECT_THAT(out.stdErr, HasSubstr("Error: "));
        EXPECT_THAT(out.stdErr, HasSubstr(c.wantError));
      }
      if (std::string(form) == "text") {
        if (c.wantError.empty()) {
          EXPECT_EQ(out.stdOut, "all good\n");
        }
        continue;
      }
      auto j = base::Parse(out.stdOut);
      ASSERT_TRUE(j && j->is_object()) << out.stdOut;
      if (c.wantError.empty()) {
        EXPECT_FALSE(j->contains("error")) << out.stdOut;
        EXPECT_EQ(j->value("result", ""), "all good");
      } else {
        ASSERT_TRUE(j->contains("error")) << out.stdOut;
        EXPECT_THAT(j->value("error", ""), HasSubstr(c.wantError));
        EXPECT_EQ(j->value("result", "?"), "");
      }
    }
  }
}

// A stream cut off after part of the answer, then answered in full: standard output holds the
// cut part, a line break and exactly the final answer on its own line, after one notice on
// standard error; the JSON result is the final answer alone. The same whether the provider
// starts over by itself or (allowed one attempt only) gives up and the agent asks again.
TEST_F(CliRun, RetriedAnswerStartsOnItsOwnLine) {
  const std::string final = "Let me look at the code. It is fine.";
  struct Case {
    std::string name;
    std::string config;
    std::string notice;
  };
  const std::vector<Case> cases = {
      {"the provider starts over", "", "The answer was cut off"},
      {"the agent retries", "provider:\n  max_retries: 1\n", "Retrying in 1s (attempt 1 of 10)"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(base::WriteFile(configHome_ + "/lumect/config.yaml", c.config).has_value());
    for (const char* form : {"text", "json"}) {
      SCOPED_TRACE(c.name + ", " + form);
      auto calls = std::make_shared<std::atomic<int>>(0);
      server_.On("POST", kChatPath, [calls](const RecordedRequest&) {
        if (calls->fetch_add(1) == 0) {
          return ScriptedResponse::Sse(
              {testsupport::SseText(Chunk(base::Json{{"content", "Let me look at the co"}}))});
        }
        return TextAnswer({"Let me look at the code.", " It is fine."});
      });
      auto out = Exec({"-o", form, "--prompt", "look"});
      EXPECT_EXIT_CODE(out, 0);
      EXPECT_EQ(calls->load(), 2);
      if (std::string(form) == "text") {
        EXPECT_EQ(out.stdOut, "Let me look at the co\n" + final + "\n");
        EXPECT_EQ(CountOf(out.stdErr, c.notice), 1u) << out.stdErr;
        EXPECT_EQ(
            CountOf(out.stdErr, "Retrying in ") + CountOf(out.stdErr, "The answer was cut off"), 1u)
            << out.stdErr;
      } else {
        auto j = base::Parse(out.stdOut);
        ASSERT_TRUE(j) << out.stdOut;
        EXPECT_EQ(j->value("result", ""), final);
      }
    }
  }
}

// A server that sends its header and then nothing fails the attempt once the stream idle limit
// has passed, and the retry gets the answer.
TEST_F(CliRun, SilentStreamIsRetriedAfterTheIdleLimit) {
  // The limit also covers the wait for each answer's header: long enough that a loaded machine
  // still gets the header of a live server within it.
  env_.emplace_back("LUMECT_STREAM_IDLE_TIMEOUT", "1500ms");
  auto calls = std::make_shared<std::atomic<int>>(0);
  server_.On("POST", kChatPath, [calls](const RecordedRequest&) {
    // The provider's three attempts all stall, so the agent's retry shows the reason.
    if (calls->fetch_add(1) < 3) {
      return ScriptedResponse::Sse({testsupport::SseText("{}")}, std::chrono::hours(1));
    }
    return TextAnswer({"back again"});
  });
  auto start = std::chrono::steady_clock::now();
  auto out = Exec({"--prompt", "x"});
  EXPECT_EXIT_CODE(out, 0);
  EXPECT_EQ(out.stdOut, "back again\n");
  EXPECT_THAT(out.stdErr, HasSubstr("no data from 127.0.0.1:" + std::to_string(server_.Port()) +
                                    " for 1500ms"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

// A server that accepts the request and never sends its header fails the attempt once the idle
// limit has passed (rather than after the whole-exchange limit), and the retry gets the answer.
TEST_F(CliRun, ServerSilentBeforeItsHeaderIsRetriedAfterTheIdleLimit) {
  env_.emplace_back("LUMECT_STREAM_IDLE_TIMEOUT", "1500ms");
  auto calls = std::make_shared<std::atomic<int>>(0);
  server_.On("POST", kChatPath, [calls](const RecordedRequest&) {
    if (calls->fetch_add(1) < 3) return ScriptedResponse::Hang();
    return TextAnswer({"back again"});
  });
  auto start = std::chrono::steady_clock::now();
  auto out = Exec({"--prompt", "x"});
  EXPECT_EXIT_CODE(out, 0);
  EXPECT_EQ(out.stdOut, "back again\n");
  // The provider's client asked again after each silent wait (no answer is worth repeating).
  EXPECT_GE(calls->load(), 4);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

// Nothing listening on a loopback address: every retry notice names the refusal, and the agent
// gives up once its waits would pass half a minute (seven retries) instead of ten retries over
// seven minutes.
TEST_F(CliRun, RefusedLocalConnectionGivesUpAfterAShortBudget) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  auto out = Run({"exec", "--provider", "openai", "--model", "m", "--api-key", "test", "--no-web",
                  "--base-url", "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)),
                  "--prompt", "x"});
  EXPECT_EXIT_CODE(out, 1);
  EXPECT_EQ(CountOf(out.stdErr, "Retrying in "), 7u) << out.stdErr;
  EXPECT_EQ(CountOf(out.stdErr, "connection refused"), 8u) << out.stdErr;  // 7 notices, 1 error
  EXPECT_THAT(out.stdErr, HasSubstr("(attempt 7 of 10): "));
  EXPECT_THAT(out.stdErr, Not(HasSubstr("(attempt 8 of 10)")));
  EXPECT_THAT(out.stdErr, HasSubstr("Error: "));
}

// With --prompt given, a standard input that stays open without data does not hold the run.
TEST_F(CliRun, OpenSilentStdinDoesNotHoldAPromptedRun) {
  Script({TextAnswer({"done"})});
  auto run = StartExec({"--prompt", "go"}, /*stdinPipe=*/true);
  ASSERT_TRUE(run);
  int code = Finish(*run);
  EXPECT_EQ(code, 0) << run->stdErr;
  EXPECT_EQ(run->stdOut, "done\n");
  auto reqs = ChatRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(Messages(reqs[0]).back(), (std::pair<std::string, std::string>{"user", "go"}));
}

// The default model is the chosen provider's, and a base URL the configured provider cannot use is
// refused at once.
TEST_F(CliRun, ProviderChoiceDecidesModelAndAddress) {
  EXPECT_TRUE(
      base::WriteFile(configHome_ + "/lumect/config.yaml",
                      "provider:\n  type: anthropic\n  model_id: claude-opus-4-6-20250626\n")
          .has_value());
  Script({TextAnswer({"hi"})});
  auto out = Run({"exec", "--provider", "openai", "--base-url", server_.Url(), "--api-key", "k",
                  "--no-web", "--prompt", "x"});
  EXPECT_EXIT_CODE(out, 0);
  ASSERT_EQ(ChatRequests().size(), 1u);
  EXPECT_EQ(Body(ChatRequests()[0]).value("model", ""), "gpt-4o");

  auto mismatch = Run({"exec", "--base-url", server_.Url("/v1"), "--model", "m", "--api-key", "k",
                       "--no-web", "--prompt", "x"});
  EXPECT_EXIT_CODE(mismatch, 1);
  EXPECT_THAT(mismatch.stdErr,
              HasSubstr("Error: --base-url " + server_.Url("/v1") + " ends in a version path"));
  EXPECT_THAT(mismatch.stdErr, HasSubstr("--provider openai"));
  EXPECT_EQ(ChatRequests().size(), 1u) << "nothing was sent";
}

// A refused request (HTTP 400) is started again by the agent after a short wait, announced on
// standard error, and the answer of the next attempt is the run's answer.
TEST_F(CliRun, FailedInferenceIsRetried) {
  std::atomic<int> calls{0};
  server_.On("POST", kChatPath, [&calls](const RecordedRequest&) {
    // The provider's client retries 408, 409, 429 and 5xx on its own and the agent gives up on
    // 400, 401, 403, 404 and 422 at once: a 425 is retried by the agent, which shows its wait.
    if (calls++ == 0) {
      return ScriptedResponse::Json(425, R"({"error":{"message":"model m is warming up"}})");
    }
    return TextAnswer({"recovered"});
  });
  auto out = Exec({"-o", "json", "--prompt", "x"});
  EXPECT_EXIT_CODE(out, 0);
  EXPECT_EQ(calls.load(), 2);
  EXPECT_THAT(out.stdOut, HasSubstr("\"result\": \"recovered\""));
  EXPECT_THAT(out.stdOut, HasSubstr("\"turns\": 1\n"));
  EXPECT_THAT(out.stdErr, Not(HasSubstr("Error: ")));
  // The wait is announced, so a run against a failing service does not look hung.
  EXPECT_THAT(out.stdErr, HasSubstr("Retrying in 1s (attempt 1 of 10): "));
  EXPECT_THAT(out.stdErr, HasSubstr("model m is warming up"));
}

// A stream that stops before the service ended the answer (no finish reason, no end marker) is
// no answer: the provider asks again, then the agent retries after its wait.
TEST_F(CliRun, CutOffStreamIsRetriedNotTakenAsTheAnswer) {
  std::atomic<int> calls{0};
  server_.On("POST", kChatPath, [&calls](const RecordedRequest&) {
    // The provider's three attempts are all cut off after a first piece of text.
    if (calls++ < 3) {
      return ScriptedResponse::Sse({testsupport::SseText(Chunk(base::Json{{"content", "par"}}))});
    }
    return TextAnswer({"recovered"});
  });
  auto out = Exec({"-o", "json", "--prompt", "x"});
  EXPECT_EXIT_CODE(out, 0);
  EXPECT_EQ(calls.load(), 4);
  EXPECT_THAT(out.stdOut, HasSubstr("\"result\": \"recovered\""));
  EXPECT_THAT(out.stdErr, HasSubstr("Retrying in 1s (attempt 1 of 10): "));
  EXPECT_THAT(out.stdErr, HasSubstr("stream ended before completion"));
}

// A tool call streamed at an index the client does not accept is not run, and the model learns
// so from the results of that step.
TEST_F(CliRun, ToolCallAtUnusableIndexIsReportedToTheModel) {
  EXPECT_TRUE(base::WriteFile(work_ + "/notes.txt", "the secret word is plover\n").has_value());
  base::Json call{{"index", 5000},
                  {"id", "call_far"},
                  {"type", "function"},
                  {"function", {{"name", "read_file"}, {"arguments", R"({"path":"notes.txt"})"}}}};
  Script({Sse({Chunk(base::Json{{"tool_calls", base::Json::array({call})}}),
               Chunk(base::Json::object(), "tool_calls"), Usage(10, 2)}),
          TextAnswer({"done"})});
  auto out = Exec({"-o", "json", "--prompt", "read notes.txt"});
  EXPECT_EXIT_CODE(out, 0);
  auto reqs = ChatRequests();
  ASSERT_EQ(reqs.size(), 2u) << "the dropped call got no result";
  std::string result;
  const base::Json second = Body(reqs[1]);
  for (const auto& m : second["messages"]) {
    if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == "call_far") {
      result = ContentText(m);
    }
  }
  EXPECT_THAT(result, HasSubstr("was not run: its index 5000"));
  EXPECT_THAT(result, Not(HasSubstr("plover"))) << "the dropped call ran";
}

// A stop signal while the answer is still streaming ends the run: the turn is cancelled instead
// of waiting for the rest of the stream, the part that arrived is saved in the session, the run
// record is closed as cancelled, and the exit status names the signal.
TEST_F(CliRun, StopSignalsCancelTheTurnAndSaveThePartialAnswer) {
  struct Case {
    int sig;
    std::string name;
    int wantCode;
  };
  for (const auto& c : std::vector<Case>{
           {SIGINT, "SIGINT", 130}, {SIGTERM, "SIGTERM", 143}, {SIGHUP, "SIGHUP", 129}}) {
    SCOPED_TRACE(c.name);
    auto gate = std::make_shared<testsupport::Gate>();
    ScriptedResponse slow = Sse({Chunk(base::Json{{"content", "Hel"}})});
    // Hold the stream after the first piece (the gate gives up after 10 s).
    slow.stream.insert(
        slow.stream.begin() + 1,
        testsupport::StreamPart{.data = testsupport::SseText(Chunk(base::Json{{"content", "lo"}})),
                                .gate = gate});
    Script({slow});
    std::error_code ec;
    fs::remove_all(SessionDir(), ec);
    fs::remove_all(stateHome_ + "/lumect/runs", ec);

    auto run = StartExec({"--prompt", "slow one"});
    ASSERT_TRUE(run);
    ASSERT_TRUE(run->WaitForOutput("Hel")) << "the first piece never arrived";
    ASSERT_TRUE(run->proc->Signal(c.sig).has_value());
    // A run that ignores the signal would sit on the held stream for 10 s; give it 8.
    int code = Finish(*run, std::chrono::seconds(8));
    gate->Open();

    EXPECT_EQ(code, c.wantCode) << run->stdErr;
    EXPECT_THAT(run->stdOut, HasSubstr("Hel"));
    EXPECT_THAT(run->stdOut, Not(HasSubstr("Hello")));
    EXPECT_THAT(run->stdErr, HasSubstr("Error: cancelled by " + c.name + "\n"));
    auto sessions = Sessions();
    ASSERT_EQ(sessions.size(), 1u);
    std::vector<std::pair<std::string, std::string>> saved;
    for (const auto& m : sessions[0]["messages"]) {
      saved.emplace_back(m.value("Role", ""), m.value("Content", ""));
    }
    using P = std::pair<std::string, std::string>;
    // The partial answer follows its prompt, marked as cut short.
    EXPECT_THAT(saved, ::testing::ElementsAre(::testing::_, P{"user", "slow one"},
                                              P{"assistant", "Hel\n\n[Interrupted by user]"}));
    auto runs = Runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].value("status", ""), "cancelled");
  }
}

// After an interrupted answer the next prompt is a message of its own, after the kept partial
// answer: services that want the roles to alternate accept the request, and nothing is glued.
TEST_F(CliRun, InterruptedTurnKeepsThePromptsApart) {
  struct Case {
    const char* name;
    bool textArrived;  // the interruption came after some answer text, or before any
    std::string kept;
  };
  for (const auto& c : std::vector<Case>{{"after some text", true, "Hel\n\n[Interrupted by user]"},
                                         {"before any text", false, "[Interrupted by user]"}}) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(SessionDir(), ec);
    const size_t before = ChatRequests().size();
    auto gate = std::make_shared<testsupport::Gate>();
    ScriptedResponse slow = Sse({Chunk(base::Json{{"content", "Hel"}})});
    if (!c.textArrived) slow.stream.front().data = ": waiting\n\n";
    slow.stream.insert(
        slow.stream.begin() + 1,
        testsupport::StreamPart{.data = testsupport::SseText(Chunk(base::Json{{"content", "lo"}})),
                                .gate = gate});
    Script({slow});
    auto run = StartExec({"--prompt", "a slow answer"});
    ASSERT_TRUE(run);
    if (c.textArrived) {
      ASSERT_TRUE(run->WaitForOutput("Hel")) << "the first piece never arrived";
    } else {
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (ChatRequests().size() == before && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      ASSERT_EQ(ChatRequests().size(), before + 1) << "the request never arrived";
      // The request is in; give the run a moment to reach the stream.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    ASSERT_TRUE(run->proc->Signal(SIGINT).has_value());
    EXPECT_EQ(Finish(*run, std::chrono::seconds(8)), 130) << run->stdErr;
    gate->Open();
    auto sessions = Sessions();
    ASSERT_EQ(sessions.size(), 1u);
    const std::string id = sessions[0].value("id", "");

    Script({TextAnswer({"hi"})});
    auto next = Exec({"--resume", id, "--prompt", "hello again"});
    EXPECT_EXIT_CODE(next, 0);
    auto reqs = ChatRequests();
    ASSERT_EQ(reqs.size(), before + 2);
    using P = std::pair<std::string, std::string>;
    auto messages = Messages(reqs.back());
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages[0].first, "system");
    EXPECT_THAT(std::vector<P>(messages.begin() + 1, messages.end()),
                ::testing::ElementsAre(P{"user", "a slow answer"}, P{"assistant", c.kept},
                                       P{"user", "hello again"}));
  }
}

// The end of a run names the command that resumes it, and that command continues the session:
// the earlier conversation is sent again and the same session file grows.
TEST_F(CliRun, ResumeHintContinuesTheSession) {
  Script({TextAnswer({"noted"})});
  auto first = Exec({"--prompt", "remember plover"});
  EXPECT_EXIT_CODE(first, 0);
  auto sessions = Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  const std::string id = sessions[0].value("id", "");
  ASSERT_GE(id.size(), 8u);
  const std::string title = "\nTo resume this session:\n  ";
  auto at = first.stdErr.find(title);
  ASSERT_NE(at, std::string::npos) << first.stdErr;
  std::string line = first.stdErr.substr(at + title.size());
  line = line.substr(0, line.find('\n'));
  EXPECT_EQ(line, "lumect exec --resume " + id + " --model m --provider openai --base-url " +
                      server_.Url());

  // The hint's command, with a prompt and the key it leaves out.
  std::vector<std::string> args;
  std::istringstream words(line);
  for (std::string w; words >> w;) args.push_back(w);
  ASSERT_FALSE(args.empty());
  args.erase(args.begin());  // the program
  args.insert(args.end(), {"--api-key", "test", "--no-web", "--prompt", "what was it?"});
  Script({TextAnswer({"it was plover"})});
  auto second = Run(args);
  EXPECT_EXIT_CODE(second, 0);
  EXPECT_EQ(second.stdOut, "it was plover\n");
  EXPECT_THAT(second.stdErr, HasSubstr("Resuming session " + id + "\n"));

  auto reqs = ChatRequests();
  ASSERT_EQ(reqs.size(), 2u);
  std::vector<std::pair<std::string, std::string>> convo;
  for (auto& m : Messages(reqs[1])) {
    if (m.first != "system") convo.push_back(m);
  }
  using P = std::pair<std::string, std::string>;
  EXPECT_THAT(convo, ::testing::ElementsAre(P{"user", "remember plover"}, P{"assistant", "noted"},
                                            P{"user", "what was it?"}));
  sessions = Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].value("id", ""), id);
  EXPECT_THAT(base::Marshal(sessions[0]["messages"]), HasSubstr("it was plover"));

  // A prefix of the id works as well.
  Script({TextAnswer({"still plover"})});
  auto third = Exec({"--resume", id.substr(0, 8), "--prompt", "and now?"});
  EXPECT_EXIT_CODE(third, 0);
  EXPECT_EQ(third.stdOut, "still plover\n");
}

// When the last save of the session fails, the answer was printed but is not kept: the run
// fails.
TEST_F(CliRun, FailedLastSaveFailsTheRun) {
  auto gate = std::make_shared<testsupport::Gate>();
  ScriptedResponse held = TextAnswer({"kept?", " no"});
  held.stream.front().gate = gate;
  Script({held});
  auto run = StartExec({"-o", "json", "--prompt", "x"});
  ASSERT_TRUE(run);
  ASSERT_TRUE(WaitForChat(1));
  // The prompt is saved before the request is answered.
  std::vector<base::Json> sessions;
  for (int i = 0; i < 600; ++i) {
    sessions = Sessions();
    if (sessions.size() == 1 &&
        base::Marshal(sessions[0]["messages"]).find("\"x\"") != std::string::npos) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(sessions.size(), 1u);
  // A folder where the session file was: no save can replace it.
  const std::string file = SessionDir() + "/" + sessions[0].value("id", "") + ".json";
  ASSERT_TRUE(fs::remove(file));
  fs::create_directories(file + "/blocked");
  gate->Open();
  int code = Finish(*run);
  EXPECT_EQ(code, 1) << run->stdErr;
  auto j = base::Parse(run->stdOut);
  ASSERT_TRUE(j) << run->stdOut;
  EXPECT_EQ(j->value("result", ""), "kept? no");
  // The turn waits for its last save, so the failed save is the turn's own error.
  EXPECT_THAT(j->value("error", ""), AllOf(HasSubstr("saving"), HasSubstr("is a directory")));
}

// A session that a kill cut off while its tool ran is stored with a call and no result. Resumed,
// the call is answered with the interrupted-call text, so the strict service takes the history;
// the mended history is what the session file keeps.
TEST_F(CliRun, ResumeAnswersACallThatAKillLeftOpen) {
  const std::string id = "0c0ffee1";
  fs::create_directories(SessionDir());
  base::Json call{{"ID", "call_k"}, {"Name", "shell"}, {"Args", R"({"command":"make"})"}};
  base::Json stored{{"id", id},
                    {"created_at", "2026-12-15T10:00:00Z"},
                    {"updated_at", "2026-12-15T10:00:05Z"},
                    {"provider", "openai"},
                    {"model", "m"},
                    {"directory", work_},
                    {"messages",
                     {{{"Role", "user"}, {"Content", "build it"}},
                      {{"Role", "assistant"}, {"Content", ""}, {"ToolCalls", {call}}}}}};
  ASSERT_TRUE(
      base::WriteFile(SessionDir() + "/" + id + ".json", base::MarshalIndent(stored), 0600));

  Script({TextAnswer({"picking up"})});
  auto out = Exec({"--resume", id, "--prompt", "go on"});
  EXPECT_EXIT_CODE(out, 0);
  EXPECT_EQ(out.stdOut, "picking up\n");
  auto reqs = ChatRequests();
  ASSERT_EQ(reqs.size(), 1u);
  base::Json sent = Body(reqs[0])["messages"];
  ASSERT_GE(sent.size(), 4u);
  EXPECT_EQ(sent[2].value("role", ""), "tool");
  EXPECT_EQ(sent[2].value("tool_call_id", ""), "call_k");
  EXPECT_EQ(ContentText(sent[2]), "Cancelled by user.");
  EXPECT_EQ(ContentText(sent.back()), "go on");

  auto sessions = Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  const base::Json& kept = sessions[0]["messages"];
  ASSERT_EQ(kept.size(), 5u);
  EXPECT_EQ(kept[2].value("ToolCallID", ""), "call_k");
  EXPECT_EQ(kept[4].value("Content", ""), "picking up");
}

// One lumect at a time writes a session: while a run holds it, a second resume fails at once and
// names the holder; once the holder is gone the session can be resumed again.
TEST_F(CliRun, SecondResumeOfASessionInUseFails) {
  Script({TextAnswer({"noted"})});
  EXPECT_EXIT_CODE(Exec({"--prompt", "remember plover"}), 0);
  auto sessions = Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  const std::string id = sessions[0].value("id", "");

  // The first resume's answer waits at a gate until the second run has been refused.
  auto gate = std::make_shared<testsupport::Gate>();
  ScriptedResponse held = TextAnswer({"still here"});
  held.stream.front().gate = gate;
  Script({held});
  std::vector<std::string> args = {"exec"};
  auto p = ProviderArgs();
  args.insert(args.end(), p.begin(), p.end());
  args.insert(args.end(), {"--no-web", "--resume", id, "--prompt", "first"});
  base::Command cmd = MakeCommand(args);
  cmd.stdOut = base::Stdio::Pipe();
  cmd.stdErr = base::Stdio::Pipe();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kRunTimeout);
  const size_t before = ChatRequests().size();
  auto first = base::Process::Start(ctx, std::move(cmd));
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  std::string firstOut, firstErr;
  std::jthread outReader([&] { firstOut = first->Stdout().ReadAll(1 << 20).value_or(""); });
  std::jthread errReader([&] { firstErr = first->Stderr().ReadAll(1 << 20).value_or(""); });
  bool asked = false;
  for (int i = 0; i < 900 && !asked; ++i) {
    asked = ChatRequests().size() > before;
    if (!asked) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(asked) << "the first run never asked the model";

  auto second = Exec({"--resume", id, "--prompt", "second"});
  gate->Open();
  EXPECT_EXIT_CODE(second, 1);
  EXPECT_THAT(second.stdErr, HasSubstr("session " + id + " is in use by another lumect (pid " +
                                       std::to_string(first->Pid()) + ")"));
  auto st = first->Wait();
  outReader.join();
  errReader.join();
  cancel();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 0) << firstErr;
  EXPECT_EQ(firstOut, "still here\n");

  Script({TextAnswer({"back again"})});
  auto third = Exec({"--resume", id, "--prompt", "third"});
  EXPECT_EXIT_CODE(third, 0);
  EXPECT_EQ(third.stdOut, "back again\n");
  EXPECT_THAT(base::Marshal(Sessions()[0]["messages"]), HasSubstr("still here"));
}

// --fork starts a new session with the messages of a stored fork; the fork itself stays as it is.
TEST_F(CliRun, ForkStartsANewSessionWithTheForksHistory) {
  Script({TextAnswer({"noted"})});
  EXPECT_EXIT_CODE(Exec({"--prompt", "remember plover"}), 0);
  auto sessions = Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  base::Json fork = sessions[0];
  fork["id"] = "ab12cd34";
  fs::create_directories(stateHome_ + "/lumect/forks");
  ASSERT_TRUE(
      base::WriteFileAtomic(stateHome_ + "/lumect/forks/ab12cd34.json", base::MarshalIndent(fork)));

  Script({TextAnswer({"it was plover"})});
  auto out = Exec({"--fork", "ab12", "--prompt", "what was it?"});
  EXPECT_EXIT_CODE(out, 0);
  EXPECT_EQ(out.stdOut, "it was plover\n");
  EXPECT_THAT(out.stdErr, HasSubstr("Forked from session ab12cd34 \u2192 new session "));

  auto reqs = ChatRequests();
  ASSERT_EQ(reqs.size(), 2u);
  std::vector<std::string> users;
  for (auto& m : Messages(reqs[1])) {
    if (m.first == "user") users.push_back(m.second);
  }
  EXPECT_THAT(users, ::testing::ElementsAre("remember plover", "what was it?"));
  sessions = Sessions();
  ASSERT_EQ(sessions.size(), 2u) << "the fork's run is a session of its own";
}

// Any saved session, as the history lists it, can be forked by id or prefix; the source stays as
// it was.
TEST_F(CliRun, ForkOfASavedSessionStartsFromItsHistory) {
  Script({TextAnswer({"noted"})});
  EXPECT_EXIT_CODE(Exec({"--prompt", "remember plover"}), 0);
  auto sessions = Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  const std::string id = sessions[0].value("id", "");
  ASSERT_GE(id.size(), 8u);

  Script({TextAnswer({"it was plover"})});
  auto out = Exec({"--fork", id.substr(0, 6), "--prompt", "what was it?"});
  EXPECT_EXIT_CODE(out, 0);
  EXPECT_EQ(out.stdOut, "it was plover\n");
  EXPECT_THAT(out.stdErr, HasSubstr("Forked from session " + id + " \u2192 new session "));
  auto reqs = ChatRequests();
  ASSERT_EQ(reqs.size(), 2u);
  std::vector<std::string> users;
  for (auto& m : Messages(reqs[1])) {
    if (m.first == "user") users.push_back(m.second);
  }
  EXPECT_THAT(users, ::testing::ElementsAre("remember plover", "what was it?"));
  sessions = Sessions();
  ASSERT_EQ(sessions.size(), 2u);
  for (const auto& s : sessions) {
    if (s.value("id", "") == id) EXPECT_THAT(base::Marshal(s), Not(HasSubstr("what was it?")));
  }

  auto unknown = Exec({"--fork", "ffffffff", "--prompt", "x"});
  EXPECT_NE(unknown.status.code, 0);
  EXPECT_THAT(unknown.stdErr, HasSubstr("fork ffffffff not found"));
}

// `exec` starts with the same recovery as the root command: a run that a killed lumect left
// "running" is closed as interrupted, and the temporary file of its cut-short session save is
// removed, while one of a live writer stays.
TEST_F(CliRun, ExecRecoversWhatAKilledRunLeft) {
  const std::string id = "00000000-0000-4000-8000-000000000001";
  const std::string runDir = stateHome_ + "/lumect/runs/" + id;
  fs::create_directories(runDir);
  std::string log;
  for (int seq = 1; seq <= 3; ++seq) {
    const char* type = seq == 1 ? "run.created" : seq == 2 ? "run.started" : "tool.started";
    log += base::Marshal(base::Json{{"schema_version", 1},
                                    {"run_id", id},
                                    {"sequence", seq},
                                    {"timestamp", "2026-12-15T10:00:00Z"},
                                    {"type", type}}) +
           "\n";
  }
  ASSERT_TRUE(base::WriteFile(runDir + "/events.jsonl", log, 0600));
  // No owner process and nobody holding the run's lock: its process is gone.
  ASSERT_TRUE(base::WriteFile(runDir + "/run.json",
                              base::MarshalIndent(base::Json{{"schema_version", 1},
                                                             {"id", id},
                                                             {"session_id", "0a1b2c3d"},
                                                             {"created_at", "2026-12-15T10:00:00Z"},
                                                             {"started_at", "2026-12-15T10:00:00Z"},
                                                             {"status", "running"},
                                                             {"last_sequence", 3}}),
                              0600));
  fs::create_directories(SessionDir());
  // Named after a process id above any the kernel gives out, and after this live process.
  const std::string deadTemp = SessionDir() + "/.0a1b2c3d.json.tmp-4194305-0123456789abcdef";
  const std::string liveTemp =
      SessionDir() + "/.0a1b2c3d.json.tmp-" + std::to_string(::getpid()) + "-0123456789abcdef";
  ASSERT_TRUE(base::WriteFile(deadTemp, "{\"id\":"));
  ASSERT_TRUE(base::WriteFile(liveTemp, "{\"id\":"));

  Script({TextAnswer({"fine"})});
  auto out = Exec({"--prompt", "go on"});
  EXPECT_EXIT_CODE(out, 0);
  EXPECT_EQ(out.stdOut, "fine\n");

  auto proj = base::Parse(base::ReadFile(runDir + "/run.json").value_or(""));
  ASSERT_TRUE(proj);
  EXPECT_EQ(proj->value("status", ""), "interrupted");
  EXPECT_EQ(proj->value("error_class", ""), "startup_recovery");
  std::string events = base::ReadFile(runDir + "/events.jsonl").value_or("");
  EXPECT_THAT(events, HasSubstr("\"sequence\":4,"));
  EXPECT_THAT(events, HasSubstr("\"type\":\"run.interrupted\""));
  size_t completed = 0;
  for (const auto& run : Runs()) completed += run.value("status", "") == "completed";
  EXPECT_EQ(completed, 1u) << "the exec's own run";
  EXPECT_FALSE(fs::exists(deadTemp));
  EXPECT_TRUE(fs::exists(liveTemp));
}

// ---- small subcommands ----

TEST_F(CliRun, VersionAndHelp) {
  auto version = Run({"version"});
  EXPECT_EXIT_CODE(version, 0);
  EXPECT_EQ(version.stdOut, "lumect 0.5.0-rc.16\n");

  auto help = Run({"--help"});
  EXPECT_EXIT_CODE(help, 0);
  const std::vector<std::pair<std::string, std::string>> flags = {
      {"--model", "Model ID override"},
      {"--provider",
       "Provider type (codex, openai, anthropic, bedrock, deepseek, qwen, minimax, glm, doubao, "
       "mimo, openrouter, vllm, sglang, ollama)"},
      {"--api-key", "API key override"},
      {"--base-url", "Base URL override (for OpenAI-compatible APIs)"},
      {"--unsafe-auto-allow",
       "Bypass all permission checks and auto-execute everything (DANGEROUS)"},
      {"--resume", "Resume a previous session by ID or prefix"},
      {"--fork", "Fork from a previous session, starting a new trajectory with its history"},
      {"--notify", "Notification mode: 'on' (default, notify when unfocused), 'always', or 'off'"},
      {"--save-data", "Reduce bandwidth: compact context 20% earlier"},
      {"--no-web", "Disable web search and URL fetching tools"},
      {"--worktree", "Run session in an isolated git worktree (optional branch name)"},
      {"--sandbox", "Run session in an isolated sandbox filesystem (no access to your files)"},
      {"--sandbox-memory", "Maximum memory per sandboxed shell command (e.g. 512M, 2G)"},
      {"--cwd", "Start in a specific working directory"},
      {"--prompt", "Run non-interactively with the given prompt (headless mode)"},
      {"--output-format", "Output format for headless mode: text (streaming) or json (structured)"},
      {"--max-turns", "Maximum agent turns in headless mode (0 = unlimited)"},
      {"--dangerously-auto-approve", "Auto-approve all tool calls in headless mode (DANGEROUS)"},
      {"--serve", "Start as a remote agent server (WebSocket)"},
      {"--port", "Port for --serve mode (0 = random available port)"},
      {"--connect",
       "Connect to a remote agent server (ws://host:port/ws?token=TOKEN); - reads the URL from "
       "standard input, and without the flag an interactive run uses LUMECT_CONNECT_URL, so the "
       "token need not appear in the process list"},
      {"--serve-info-format", "Startup info output for --serve mode: text or json"},
      {"--serve-idle-timeout", "Auto-shutdown idle timeout for --serve mode (0 disables)"},
      {"--acp", "Run as an ACP (Agent Client Protocol) agent over stdio"},
  };
  for (const auto& [flag, text] : flags) {
    EXPECT_THAT(help.stdOut, HasSubstr(flag)) << flag;
    EXPECT_THAT(help.stdOut, HasSubstr(text)) << flag;
  }
  EXPECT_THAT(help.stdOut, Not(HasSubstr("%%")));
  // Persistent: a subcommand's help lists them too, asked for either way.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"exec", "--help"}, {"help", "exec"}}) {
    auto execHelp = Run(args);
    EXPECT_EXIT_CODE(execHelp, 0);
    EXPECT_THAT(execHelp.stdOut, HasSubstr("Run lumect without the TUI"));
    EXPECT_THAT(execHelp.stdOut, HasSubstr("--dangerously-auto-approve"));
    EXPECT_THAT(execHelp.stdOut, HasSubstr("lumect exec --resume <id> --prompt \"continue\""));
  }
}

// The paths and the settings; the key is never shown whole.
TEST_F(CliRun, ConfigReportMasksKey) {
  const std::string longKey = "sk-ab1" + std::string(30, 'q') + "9876";
  struct Case {
    std::string name;
    std::string yaml;
    std::string want;
    int code = 0;
  };
  const std::vector<Case> cases = {
      {"forty-character key",
       "provider:\n  type: openai\n  model_id: m\n  base_url: http://127.0.0.1:9/v1\n"
       "  api_key: " +
           longKey + "\n",
       "\nProvider:  openai\nModel:    m\nBase URL: http://127.0.0.1:9/v1\n"
       "API Key:  sk-ab1...9876\n"},
      {"no key", "provider:\n  type: openai\n  model_id: m\n",
       "\nProvider:  openai\nModel:    m\nAPI Key:  (none)\n"},
      {"three-character key", "provider:\n  type: openai\n  model_id: m\n  api_key: abc\n",
       "\nProvider:  openai\nModel:    m\nAPI Key:  ...\n"},
      // The paths are still reported, but a configuration that fails to load is a failure.
      {"broken config fails", "provider: [\n", "\nError loading config: ", 1},
      // Loading ignores what it does not know; the report names it with its line.
      {"misspelt key and section", "provider:\n  type: openai\n  model: m\ntool:\n  x: 1\n",
       "\nWarning: unknown key provider.model at line 3 (ignored)\n"
       "Warning: unknown key tool at line 4 (ignored)\n\nProvider:  openai\n"},
  };
  const std::string cfgDir = configHome_ + "/lumect";
  const std::string paths = "Config file:  " + cfgDir + "/config.yaml\n" +
                            "Secrets file: " + cfgDir + "/.env\n" + "Config dir:   " + cfgDir +
                            "\n" + "State dir:    " + stateHome_ + "/lumect\n" +
                            "Session dir:  " + stateHome_ + "/lumect/sessions\n" +
                            "Log dir:      " + stateHome_ + "/lumect/logs\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(base::WriteFile(cfgDir + "/config.yaml", c.yaml).has_value());
    auto out = Run({"config"});
    EXPECT_EXIT_CODE(out, c.code);
    EXPECT_TRUE(out.stdOut.starts_with(paths)) << out.stdOut;
    EXPECT_THAT(out.stdOut, HasSubstr(c.want));
    EXPECT_THAT(out.stdOut, Not(HasSubstr(std::string(30, 'q'))));
    EXPECT_THAT(out.stdOut, Not(HasSubstr("API Key:  abc")));
  }
}

}  // namespace
}  // namespace lumect
