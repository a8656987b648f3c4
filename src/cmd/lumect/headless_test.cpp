/*
 * Tests the headless run with no real model or terminal. Flag, prompt and output checks work on
 * hand-built commands, pipes and temporary files, while the turn tests drive a real agent session
 * whose provider plays back scripted answers. Those tests share one fixture: a test queues an
 * answer for each request it expects, runs the turn to its end, then compares captured standard
 * output, standard error and the end record. Web tool set-up and the working directory check are
 * covered as well.
 */
#include "cmd/lumect/headless.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "agent/session/session.h"
#include "agent/session/session_test_support.h"
#include "base/file.h"
#include "cmd/lumect/root_command.h"
#include "cmd/lumect/timing.h"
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
  // tmpfile gives a stream open for both writing and reading that is removed when closed, so no
  // test has to clean up a path.
  Capture() : f_(std::tmpfile()) {}
  ~Capture() { std::fclose(f_); }
  std::FILE* file() { return f_; }
  // Returns everything written so far by reading from the start. A stream open for update needs a
  // flush or a reposition between writing and reading, hence both calls first.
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
  // The whole text is written before anyone reads, so it must fit the pipe's buffer or the write
  // would block. Closing the write end afterwards is what lets the reader see the end of input.
  // The caller owns the returned read end and closes it.
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  EXPECT_EQ(base::WriteAll(fds[1], text), 0);
  ::close(fds[1]);
  return fds[0];
}

// Fills the command directly, without the parser, so the code under test sees just the flags a
// test names and no defaults for the others.
ParsedCommand withFlags(std::map<std::string, std::string> values) {
  ParsedCommand cmd;
  cmd.name = "exec";
  cmd.values = std::move(values);
  return cmd;
}

// With --prompt given, a pipe that stays open without data is not waited for; without one, the
// pipe is the prompt.
TEST(HeadlessPromptTest, OpenSilentPipeDoesNotHoldAPromptedRun) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  HeadlessIO io;
  io.in = fds[0];
  // Shorter than the default 300 ms, since the first call below has to sit out the full wait.
  io.stdinWait = std::chrono::milliseconds(50);
  // The write end is still open and nothing has been written, so a plain read would block here;
  // the prompt must come from the flag alone.
  auto got = buildHeadlessPrompt(withFlags({{"prompt", "the flag"}}), io);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "the flag");
  // Data that is there within the wait still counts.
  ASSERT_EQ(base::WriteAll(fds[1], "late context\n"), 0);
  ::close(fds[1]);
  // Uses the same pipe again, so the timed-out call must have left the descriptor open. The piped
  // text loses its trailing newline and is joined to the flag by an empty line.
  got = buildHeadlessPrompt(withFlags({{"prompt", "the flag"}}), io);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "late context\n\nthe flag");
  ::close(fds[0]);
}

// Case is ignored but the value is not trimmed: "JSON" is accepted, while "json " with its
// trailing space is refused and quoted unchanged in the error.
TEST(HeadlessOutputTest, OnlyTextAndJsonInAnyCase) {
  struct Case {
    std::string value;
    std::optional<bool> json;  // nullopt: refused
  };
  for (const auto& c : std::vector<Case>{{"text", false},
                                         {"", false},
                                         {"json", true},
                                         {"JSON", true},
                                         {"Text", false},
                                         {"yaml", std::nullopt},
                                         {"json ", std::nullopt}}) {
    auto got = headlessJSONOutput(withFlags({{"output-format", c.value}}));
    if (c.json) {
      ASSERT_TRUE(got) << c.value;
      EXPECT_EQ(*got, *c.json) << c.value;
    } else {
      ASSERT_FALSE(got) << c.value;
      EXPECT_EQ(got.error().Text(),
                "invalid value \"" + c.value + "\" for -o/--output-format: use text or json");
    }
  }
}

TEST(HeadlessPromptTest, PipedTextAndPromptFlag) {
  struct Case {
    // A non-empty error marks a case that must fail; want is not looked at then.
    std::string piped, flag, want, error;
  };
  // Piped text is trimmed at both ends, the flag value is not: " the flag " keeps its spaces. A
  // pipe holding nothing but white space counts as empty, so without a flag value the prompt is
  // missing.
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
    // The line is split at white space, so a flag value in the table cannot contain a space.
    std::vector<std::string> args = {"exec"};
    std::istringstream words(line);
    for (std::string word; words >> word;) args.push_back(word);
    std::ostringstream out, err;
    // checkHeadlessFlags is the action of the command here, so it sees values produced by the real
    // parser, with short forms such as -w already resolved and defaults applied.
    RootSpec spec{nullptr, {{"exec", "Run once", "", checkHeadlessFlags}}};
    int status = Execute(spec, args, out, err);
    std::string text = err.str();
    // Compares the first line of the error output only; whatever Execute prints after it does not
    // matter here.
    return status == 0 ? std::string("ok") : text.substr(0, text.find('\n'));
  };
  struct Case {
    std::string line;
    std::string flag;  // empty: accepted
  };
  // The error names the long flag even when the short one was typed, as "-w topic" shows. The last
  // line gives unsupported flags explicitly but with their default values, which must pass.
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
  // The exact text pins the key order, the two-space indent and the final newline. The markup
  // characters are escaped, yet a JSON parser still reads the original string.
  EXPECT_EQ(out.Text(),
            "{\n"
            "  \"result\": \"\\u003cb\\u003ebold\\u003c/b\\u003e \\u0026 more\",\n"
            "  \"tokens\": {\n"
            "    \"input_tokens\": 30,\n"
            "    \"output_tokens\": 12\n"
            "  },\n"
            "  \"turns\": 2\n"
            "}\n");
  // With an error the key comes last, after an empty result and zero turns; the first case shows
  // that the key is absent otherwise.
  Capture failed;
  ASSERT_TRUE(writeJSONResult(failed.file(), "", 1, 0, 0, std::string("401 Unauthorized")));
  EXPECT_EQ(
      failed.Text(),
      "{\n  \"result\": \"\",\n  \"tokens\": {\n    \"input_tokens\": 1,\n"
      "    \"output_tokens\": 0\n  },\n  \"turns\": 0,\n  \"error\": \"401 Unauthorized\"\n}\n");
}

TEST(WebToolsTest, NoWebRemovesThemAndTheDelegateLosesWeb) {
  auto registry = tools::NewRegistry({std::make_shared<tools::ThinkTool>()});
  configureWebTools(withFlags({{"no-web", "false"}}), *registry);
  EXPECT_TRUE(registry->Get("web_search"));
  EXPECT_TRUE(registry->Get("web_fetch"));
  EXPECT_FALSE(registry->Get("delegate")) << "a registry without delegate gets none";

  registry->Add(tools::NewDelegateTool(true));
  auto before = registry->Get("delegate");
  // Runs on the registry that received the web tools above, so this proves they are taken out, not
  // merely left out.
  configureWebTools(withFlags({{"no-web", "true"}}), *registry);
  EXPECT_FALSE(registry->Get("web_search"));
  EXPECT_FALSE(registry->Get("web_fetch"));
  ASSERT_TRUE(registry->Get("delegate"));
  EXPECT_NE(registry->Get("delegate"), before) << "replaced by one without web permission";
  // A different object alone would not tell which kind it is; the description must match that of a
  // delegate built without web permission.
  EXPECT_EQ(registry->Get("delegate")->Description(), tools::NewDelegateTool(false)->Description());
}

TEST(WorkingDirTest, CwdChecks) {
  TempDir tmp;
  std::string file = tmp.path() + "/plain.txt";
  // Creates a regular file, a path that exists but is no directory, to tell that error apart from
  // the missing path below.
  ASSERT_EQ(base::WriteAll(::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644), "x"), 0);
  EXPECT_EQ(resolveWorkingDir(tmp.path()).value(), tmp.path());
  EXPECT_EQ(resolveWorkingDir(file).error().Text(), "--cwd must be a directory: " + file);
  EXPECT_EQ(resolveWorkingDir(tmp.path() + "/gone").error().Text(),
            "--cwd directory does not exist: " + tmp.path() + "/gone");
  // An empty value is no error and still gives a path; which one is left open here.
  EXPECT_FALSE(resolveWorkingDir("").value().empty());
}

// Each test gets a fresh fixture, so queued answers and session history do not carry over between
// tests. Two turns run within one test do share them.
class ConsumeHeadlessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    provider_ = std::make_shared<provider::ScriptedProvider>();
    auto env = std::make_shared<tools::LocalEnvironment>();
    // Relative paths in tool calls resolve against this directory, which is where the approval
    // test looks for files.
    env->Dir = dir_.path();
    registry_ = tools::NewRegistry({std::make_shared<tools::ThinkTool>(),
                                    std::make_shared<tools::WriteTool>(),
                                    std::make_shared<tools::EditTool>()});
    session_ = agent::NewSession(provider_, registry_, env, "system");
    // Retries start at once.
    session_->SetClock(instantClock_);
  }

  struct Output {
    base::Status status;
    std::string out, err;
    HeadlessEnd end;
  };
  // Runs one turn with the prompt "go" under a context that is never cancelled. The callbacks of
  // HeadlessRun stay unset, so these runs also rely on empty ones being accepted.
  Output consume(int64_t maxTurns, bool json) {
    Capture out, err;
    HeadlessIO io{out.file(), err.file(), 0};
    Output o;
    HeadlessRun run{.maxTurns = maxTurns, .json = json};
    o.status = consumeHeadless(base::Context::Background(), *session_, "go", run, io, &o.end);
    // The text is copied out because both captures close when this function returns.
    o.out = out.Text();
    o.err = err.Text();
    return o;
  }

  // The factor 0 removes the waiting, though the retry notice still names the nominal 1s. Members
  // are destroyed in reverse order, so the clock and the directories outlive the fixture's hold on
  // the session.
  ScaledWaitClock instantClock_{base::RealClock(), 0};
  TempDir dir_;
  TempDir state_;
  // Keeps anything stored under the state home out of the user's own. It reads state_.path(), so
  // it must be declared after state_.
  testsupport::ScopedEnv stateHome_{"XDG_STATE_HOME", state_.path()};
  std::shared_ptr<provider::ScriptedProvider> provider_;
  std::shared_ptr<tools::Registry> registry_;
  std::shared_ptr<agent::Session> session_;
};

// A tool call makes the agent send another request, so the first two answers continue the turn and
// the third, with neither text nor call, ends it. A limit of 0 lets all three through.
TEST_F(ConsumeHeadlessTest, TextStreamsAndTheResultIsTheLastMessageWithText) {
  provider_->Enqueue({Start(), Text("Let me think", "Let me think"), TextEnd("Let me think"),
                      Call("c1", "think", {{"thought", "hm"}}), Usage(10, 5)});
  provider_->Enqueue({Start(), Call("c2", "think", {{"thought", "more"}}), Usage(20, 6)});
  provider_->Enqueue({Start(), Usage(30, 7)});
  auto text = consume(0, false);
  ASSERT_TRUE(text.status);
  EXPECT_EQ(text.out, "Let me think\n");
  EXPECT_TRUE(text.end.turnDone);
  EXPECT_FALSE(text.end.error);

  // Text takes the message so far and then the new piece: "A", then "Answer" with "nswer" added.
  provider_->Enqueue({Start(), Text("A", "A"), Text("Answer", "nswer"), TextEnd("Answer"),
                      Call("c3", "think", {{"thought", "x"}}), Usage(1, 2)});
  provider_->Enqueue({Start(), Usage(3, 4)});
  auto json = consume(0, true);
  ASSERT_TRUE(json.status);
  auto parsed = base::Json::parse(json.out);
  EXPECT_EQ(parsed["result"], "Answer") << "a last message without text keeps the earlier one";
  // The sums cover this turn alone: 1 + 3 input and 2 + 4 output. The 60 input tokens of the
  // earlier turn on the same session are not included.
  EXPECT_EQ(parsed["tokens"]["input_tokens"], 4);
  EXPECT_EQ(parsed["tokens"]["output_tokens"], 6);
  EXPECT_EQ(parsed["turns"], 2);
}

// The work beside the run starts as its first request leaves, before any answer, and only once.
TEST_F(ConsumeHeadlessTest, FirstRequestIsToldOnceBeforeAnyAnswer) {
  provider_->Enqueue({Start(), Text("one", "one"), TextEnd("one"),
                      Call("c1", "think", {{"thought", "a"}}), Usage(10, 5)});
  provider_->Enqueue({Start(), Text("two", "two"), TextEnd("two"), Usage(10, 5)});
  Capture out, err;
  HeadlessIO io{out.file(), err.file(), 0};
  int told = 0;
  // Starts at a value ftell would not give on success, so a callback that never ran fails the
  // check for 0.
  long writtenThen = -1;
  HeadlessRun run;
  run.firstRequest = [&] {
    ++told;
    // Position 0 after the flush shows that nothing had been printed when the callback ran.
    std::fflush(io.out);
    writtenThen = std::ftell(io.out);
  };
  ASSERT_TRUE(consumeHeadless(base::Context::Background(), *session_, "go", run, io, nullptr));
  EXPECT_EQ(told, 1);
  EXPECT_EQ(writtenThen, 0);
  EXPECT_EQ(out.Text(), "one\ntwo\n");
}

TEST_F(ConsumeHeadlessTest, TurnLimitEndsAfterThatManyInferences) {
  // The tool call would lead to a second request, but the limit of 1 stops the run first, so "two"
  // stays in the queue and is not printed.
  provider_->Enqueue({Start(), Text("one", "one"), TextEnd("one"),
                      Call("c1", "think", {{"thought", "a"}}), Usage(10, 5)});
  provider_->Enqueue({Start(), Text("two", "two"), TextEnd("two"), Usage(10, 5)});
  auto text = consume(1, false);
  ASSERT_TRUE(text.status);
  EXPECT_EQ(text.out, "one\n");
  EXPECT_EQ(text.err, "\nMax turns (1) reached\n");
  EXPECT_FALSE(text.end.turnDone);
}

// An error that ends the agent's turn fails the run: it is printed, and the JSON result carries
// it, so an empty result is never taken for an empty answer.
TEST_F(ConsumeHeadlessTest, ATurnEndedByAnErrorFailsTheRun) {
  // Without this the agent would retry the failed request instead of ending the turn.
  session_->UpdateSettings([](agent::SessionSettings& s) { s.DisableRetries = true; });
  provider_->Enqueue({Start(), Failure("HTTP 400: bad request")});
  auto o = consume(0, true);
  // The status speaks for the writer alone, so it is good although the turn failed; the failure is
  // reported in end.error.
  ASSERT_TRUE(o.status);
  EXPECT_NE(o.err.find("Error: "), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("bad request"), std::string::npos) << o.err;
  ASSERT_TRUE(o.end.error);
  EXPECT_NE(o.end.error->find("bad request"), std::string::npos);
  auto parsed = base::Json::parse(o.out);
  EXPECT_EQ(parsed["turns"], 0);
  EXPECT_EQ(parsed["result"], "");
  EXPECT_EQ(parsed["error"], *o.end.error);
}

// An attempt that failed after part of its answer was printed is followed by the retried answer on
// a line of its own, after one notice on standard error, whether the provider started its answer
// over itself or the agent retried the request; the JSON result is the final answer alone.
TEST_F(ConsumeHeadlessTest, RetriedAnswerStartsOnANewLine) {
  // Stops in the middle of a word, so a retried answer glued to it would show in the output.
  const std::string partial = "Let me look at the co";
  const std::string final = "Let me look at the code. It is fine.";
  struct Case {
    std::string name;
    // One inner list per request: the agent's retry takes two, a provider that starts over needs
    // one.
    std::vector<std::vector<provider::StreamItem>> script;
    std::string notice;
  };
  provider::StreamItem restartMessage = provider::StreamEvent{.Type = provider::KindMessageStart,
                                                              .Message = provider::MessageEvent{}};
  // In the first case the retried answer arrives in two pieces; "Let me" is 6 characters, so
  // substr(6) is the rest.
  const std::vector<Case> cases = {
      {"the agent retries the request",
       {{Start(), Text(partial, partial), Failure("stream ended before completion")},
        {Start(), Text("Let me", "Let me"), Text(final, final.substr(6)), TextEnd(final),
         Usage(1, 1)}},
       "Retrying in 1s (attempt 1 of 10): stream ended before completion\n"},
      {"the provider starts its answer over",
       {{Start(), Text(partial, partial), restartMessage, Text(final, final), TextEnd(final),
         Usage(1, 1)}},
       std::string(kAnswerRestartNotice) + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& step : c.script) provider_->Enqueue(step);
    auto text = consume(0, false);
    EXPECT_EQ(text.out, partial + "\n" + final + "\n");
    EXPECT_EQ(text.err, c.notice);
    EXPECT_FALSE(text.end.error);

    // The first run used up the script, so it is queued again for the JSON form.
    for (const auto& step : c.script) provider_->Enqueue(step);
    auto json = consume(0, true);
    EXPECT_EQ(base::Json::parse(json.out)["result"], final);
    EXPECT_FALSE(base::Json::parse(json.out).contains("error"));
  }
}

// Every refused tool is named once on standard error, however often it was called.
TEST_F(ConsumeHeadlessTest, ApprovalIsRefusedWithAMessageTheModelReads) {
  provider_->Enqueue(
      {Start(), Call("w1", "write_file", {{"path", "out.txt"}, {"content", "x"}}),
       Call("w2", "write_file", {{"path", "two.txt"}, {"content", "y"}}),
       Call("e1", "edit_file", {{"path", "out.txt"}, {"old_string", "x"}, {"new_string", "z"}}),
       Usage(1, 1)});
  provider_->Enqueue({Start(), Text("ok", "ok"), TextEnd("ok"), Usage(1, 1)});
  auto o = consume(0, false);
  ASSERT_TRUE(o.status);
  // The exact match proves the count: two write_file calls and one edit_file call give two lines,
  // in the order of first refusal.
  EXPECT_EQ(o.err, headlessApprovalRefusal("write_file") + "\n" +
                       headlessApprovalRefusal("edit_file") + "\n");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/out.txt"));
  auto received = provider_->Received();
  // The refusal does not end the turn: it goes back to the model, which answers in a second
  // request.
  ASSERT_EQ(received.size(), 2u);
  // The second request ends with the results of the three calls in order, so the third from the
  // end belongs to w1.
  const auto& toolResult = received[1][received[1].size() - 3];
  EXPECT_EQ(toolResult.ToolCallID, "w1");
  EXPECT_NE(toolResult.Content.find("needs approval; this headless run cannot ask. Re-run with "
                                    "--dangerously-auto-approve to allow it."),
            std::string::npos)
      << toolResult.Content;
}

}  // namespace
}  // namespace lumect::cli
