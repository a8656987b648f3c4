#include "cmd/lumect/headless.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "agent/session.h"
#include "agent/session_test_support.h"
#include "base/file.h"
#include "cmd/lumect/root_command.h"
#include "cmd/lumect/web_tools.h"
#include "cmd/lumect/working_dir.h"
#include "provider/scripted_provider.h"
#include "tests/support/scoped_env.h"
#include "tools/delegate.h"
#include "tools/environment.h"
#include "tools/registry.h"
#include "tools/think_tool.h"
#include "tools/write_file.h"

namespace lumect::cli {
namespace {

using namespace lumect::agent::testing;

// A temporary file standing in for standard output or error.
class Capture {
 public:
  Capture() : f_(std::tmpfile()) {}
  ~Capture() { std::fclose(f_); }
  std::FILE* file() { return f_; }
  std::string Text() {
    std::fflush(f_);
    std::rewind(f_);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f_)) > 0) out.append(buf, n);
    return out;
  }

 private:
  std::FILE* f_;
};

// A pipe holding text, read to its end as standard input.
int pipeWith(const std::string& text) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  EXPECT_EQ(base::WriteAll(fds[1], text), 0);
  ::close(fds[1]);
  return fds[0];
}

ParsedCommand withFlags(std::map<std::string, std::string> values) {
  ParsedCommand cmd;
  cmd.name = "exec";
  cmd.values = std::move(values);
  return cmd;
}

TEST(HeadlessPromptTest, PipedTextAndPromptFlag) {
  struct Case {
    std::string piped, flag, want, error;
  };
  for (const auto& c : std::vector<Case>{
           {"  piped text \n", "the flag", "piped text\n\nthe flag", ""},
           {"", " the flag ", " the flag ", ""},
           {"\n only piped \t", "", "only piped", ""},
           {" \n\t ", "", "", "headless mode requires a prompt (--prompt) or piped stdin"},
       }) {
    HeadlessIO io;
    io.in = pipeWith(c.piped);
    auto got = buildHeadlessPrompt(withFlags({{"prompt", c.flag}}), io);
    ::close(io.in);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
}

// Every persistent flag the run does not read fails when given, rather than being dropped
// silently; the ones it reads, and a flag given with its default value, pass.
TEST(HeadlessFlagsTest, IgnoredFlagsAreRefused) {
  // The line's words as the arguments of exec.
  auto check = [](const std::string& line) {
    std::vector<std::string> args = {"exec"};
    std::istringstream words(line);
    for (std::string word; words >> word;) args.push_back(word);
    std::ostringstream out, err;
    RootSpec spec{nullptr, {{"exec", "Run once", "", checkHeadlessFlags}}};
    int status = Execute(spec, args, out, err);
    std::string text = err.str();
    return status == 0 ? std::string("ok") : text.substr(0, text.find('\n'));
  };
  struct Case {
    std::string line;
    std::string flag;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"--sandbox", "sandbox"},
      {"--sandbox-memory 2G", "sandbox-memory"},
      {"--worktree", "worktree"},
      {"-w topic", "worktree"},
      {"--notify always", "notify"},
      {"--save-data", "save-data"},
      {"--serve", "serve"},
      {"--port 8080", "port"},
      {"--connect ws://127.0.0.1:1/ws", "connect"},
      {"--serve-info-format json", "serve-info-format"},
      {"--serve-idle-timeout 5m", "serve-idle-timeout"},
      {"--acp", "acp"},
      {"--prompt p --model m --provider openai --api-key k --base-url http://127.0.0.1:1 --cwd . "
       "--resume r --fork f --no-web --max-turns 2 -o json --dangerously-auto-approve "
       "--unsafe-auto-allow",
       ""},
      {"--sandbox=false --port 0 --serve-idle-timeout 60s --serve-info-format text", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(check(c.line),
              c.flag.empty() ? "ok" : "Error: --" + c.flag + " is not supported by this mode yet");
  }
}

TEST(HeadlessResultTest, IndentedJSONWithEscapedMarkup) {
  Capture out;
  ASSERT_TRUE(writeJSONResult(out.file(), "<b>bold</b> & more", 30, 12, 2));
  EXPECT_EQ(out.Text(),
            "{\n"
            "  \"result\": \"\\u003cb\\u003ebold\\u003c/b\\u003e \\u0026 more\",\n"
            "  \"tokens\": {\n"
            "    \"input_tokens\": 30,\n"
            "    \"output_tokens\": 12\n"
            "  },\n"
            "  \"turns\": 2\n"
            "}\n");
}

TEST(WebToolsTest, NoWebRemovesThemAndTheDelegateLosesWeb) {
  auto registry = tools::NewRegistry({std::make_shared<tools::ThinkTool>()});
  configureWebTools(withFlags({{"no-web", "false"}}), *registry);
  EXPECT_TRUE(registry->Get("web_search"));
  EXPECT_TRUE(registry->Get("web_fetch"));
  EXPECT_FALSE(registry->Get("delegate")) << "a registry without delegate gets none";

  registry->Add(tools::NewDelegateTool(true));
  auto before = registry->Get("delegate");
  configureWebTools(withFlags({{"no-web", "true"}}), *registry);
  EXPECT_FALSE(registry->Get("web_search"));
  EXPECT_FALSE(registry->Get("web_fetch"));
  ASSERT_TRUE(registry->Get("delegate"));
  EXPECT_NE(registry->Get("delegate"), before) << "replaced by one without web permission";
  EXPECT_EQ(registry->Get("delegate")->Description(), tools::NewDelegateTool(false)->Description());
}

TEST(WorkingDirTest, CwdChecks) {
  TempDir tmp;
  std::string file = tmp.path() + "/plain.txt";
  ASSERT_EQ(base::WriteAll(::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644), "x"), 0);
  EXPECT_EQ(resolveWorkingDir(tmp.path()).value(), tmp.path());
  EXPECT_EQ(resolveWorkingDir(file).error().Text(), "--cwd must be a directory: " + file);
  EXPECT_EQ(resolveWorkingDir(tmp.path() + "/gone").error().Text(),
            "--cwd directory does not exist: " + tmp.path() + "/gone");
  EXPECT_FALSE(resolveWorkingDir("").value().empty());
}

class ConsumeHeadlessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    provider_ = std::make_shared<provider::ScriptedProvider>();
    auto env = std::make_shared<tools::LocalEnvironment>();
    env->Dir = dir_.path();
    registry_ = tools::NewRegistry(
        {std::make_shared<tools::ThinkTool>(), std::make_shared<tools::WriteTool>()});
    session_ = agent::NewSession(provider_, registry_, env, "system");
  }

  struct Output {
    base::Status status;
    std::string out, err;
    HeadlessEnd end;
  };
  Output consume(int64_t maxTurns, bool json) {
    Capture out, err;
    HeadlessIO io{out.file(), err.file(), 0};
    Output o;
    o.status =
        consumeHeadless(base::Context::Background(), *session_, "go", maxTurns, json, io, &o.end);
    o.out = out.Text();
    o.err = err.Text();
    return o;
  }

  TempDir dir_;
  TempDir state_;
  testsupport::ScopedEnv stateHome_{"XDG_STATE_HOME", state_.path()};
  std::shared_ptr<provider::ScriptedProvider> provider_;
  std::shared_ptr<tools::Registry> registry_;
  std::shared_ptr<agent::Session> session_;
};

TEST_F(ConsumeHeadlessTest, TextStreamsAndTheResultIsTheLastMessageWithText) {
  provider_->Enqueue({Start(), Text("Let me think", "Let me think"), TextEnd("Let me think"),
                      Call("c1", "think", {{"thought", "hm"}}), Usage(10, 5)});
  provider_->Enqueue({Start(), Call("c2", "think", {{"thought", "more"}}), Usage(20, 6)});
  provider_->Enqueue({Start(), Usage(30, 7)});
  auto text = consume(0, false);
  ASSERT_TRUE(text.status);
  EXPECT_EQ(text.out, "Let me think\n");
  EXPECT_TRUE(text.end.turnDone);

  provider_->Enqueue({Start(), Text("A", "A"), Text("Answer", "nswer"), TextEnd("Answer"),
                      Call("c3", "think", {{"thought", "x"}}), Usage(1, 2)});
  provider_->Enqueue({Start(), Usage(3, 4)});
  auto json = consume(0, true);
  ASSERT_TRUE(json.status);
  auto parsed = base::Json::parse(json.out);
  EXPECT_EQ(parsed["result"], "Answer") << "a last message without text keeps the earlier one";
  EXPECT_EQ(parsed["tokens"]["input_tokens"], 4);
  EXPECT_EQ(parsed["tokens"]["output_tokens"], 6);
  EXPECT_EQ(parsed["turns"], 2);
}

TEST_F(ConsumeHeadlessTest, TurnLimitEndsAfterThatManyInferences) {
  provider_->Enqueue({Start(), Text("one", "one"), TextEnd("one"),
                      Call("c1", "think", {{"thought", "a"}}), Usage(10, 5)});
  provider_->Enqueue({Start(), Text("two", "two"), TextEnd("two"), Usage(10, 5)});
  auto text = consume(1, false);
  ASSERT_TRUE(text.status);
  EXPECT_EQ(text.out, "one\n");
  EXPECT_EQ(text.err, "\nMax turns (1) reached\n");
  EXPECT_FALSE(text.end.turnDone);
}

TEST_F(ConsumeHeadlessTest, ErrorsArePrintedAndTheRunGoesOn) {
  session_->UpdateSettings([](agent::SessionSettings& s) { s.DisableRetries = true; });
  provider_->Enqueue({Start(), Failure("HTTP 400: bad request")});
  auto o = consume(0, true);
  ASSERT_TRUE(o.status);
  EXPECT_NE(o.err.find("Error: "), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("bad request"), std::string::npos) << o.err;
  EXPECT_EQ(base::Json::parse(o.out)["turns"], 0);
}

TEST_F(ConsumeHeadlessTest, ApprovalIsRefusedWithAMessageTheModelReads) {
  provider_->Enqueue(
      {Start(), Call("w1", "write_file", {{"path", "out.txt"}, {"content", "x"}}), Usage(1, 1)});
  provider_->Enqueue({Start(), Text("ok", "ok"), TextEnd("ok"), Usage(1, 1)});
  auto o = consume(0, false);
  ASSERT_TRUE(o.status);
  EXPECT_EQ(o.err, headlessApprovalRefusal("write_file") + "\n");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/out.txt"));
  auto received = provider_->Received();
  ASSERT_EQ(received.size(), 2u);
  const auto& toolResult = received[1].back();
  EXPECT_EQ(toolResult.ToolCallID, "w1");
  EXPECT_NE(toolResult.Content.find("needs approval; this headless run cannot ask. Re-run with "
                                    "--dangerously-auto-approve to allow it."),
            std::string::npos)
      << toolResult.Content;
}

}  // namespace
}  // namespace lumect::cli
