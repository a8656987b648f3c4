/*
 * Runs AgentRunner end to end against a real git repository, a local bare origin and a scripted
 * model server. Each test scripts the model's answers, calls Run and then compares the returned
 * status, the log lines left in the event channel and the state of branches and worktree. A runner
 * keeps its own copy of the configuration, so a test sets cfg_ before it constructs one. The event
 * channel belongs to the fixture and carries over from one run to the next within a test.
 */
#include "pdash/runner.h"

#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/process.h"
#include "provider/openai/openai.h"
#include "tests/support/chat_script.h"
#include "tests/support/http_server.h"
#include "tests/support/temp_home.h"

namespace lumect::pdash {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testsupport::chat;
using ::testing::HasSubstr;
using testsupport::HttpServer;
using testsupport::RecordedRequest;
using testsupport::ScriptedResponse;

// A repository on a branch named "trunk" with a local bare origin, a model server on 127.0.0.1
// and a configuration that points the agents at it.
class AgentRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    provider::openai::Register();
    repo_ = home_.WorkDir();
    origin_ = home_.Root() + "/origin.git";
    Git(home_.Root(), {"init", "-q", "--bare", origin_});
    Git(repo_, {"init", "-q", "-b", "trunk"});
    // The identity goes into the repository's own config, which linked worktrees share, so the
    // agent's "git commit" works there without a global one.
    Git(repo_, {"config", "user.email", "p@example.com"});
    Git(repo_, {"config", "user.name", "P"});
    // The empty commit gives trunk a first commit from which task branches can start.
    Git(repo_, {"commit", "-q", "--allow-empty", "-m", "start"});
    Git(repo_, {"remote", "add", "origin", origin_});
    server_.Start();
    server_.Enqueue("GET", "/v1/models/m",
                    ScriptedResponse::Json(200, R"({"id":"m","context_length":131072})"));
    // Written after Start() because the file contains the server's URL.
    testsupport::TempHome::Write(home_.ConfigDir() + "/config.yaml",
                                 "provider:\n  type: openai\n  base_url: " + server_.Url() +
                                     "\n  api_key: test\n  model_id: m\n");
    cfg_.Agent = {.Provider = "openai", .Model = "m"};
    cfg_.Orchestrator.MaxTurns = 20;
  }
  void TearDown() override { server_.Stop(); }

  // Fails the test both when the command cannot be run and when its result does not pass Check().
  // ASSERT_TRUE leaves only this helper, so the calling test carries on with the failure recorded.
  void Git(const std::string& dir, std::vector<std::string> args) {
    base::Command cmd{.dir = dir};
    cmd.argv = {"git"};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    auto out = base::CombinedOutput(base::Context::Background(), std::move(cmd));
    ASSERT_TRUE(out && out->Check()) << (out ? out->stdOut : out.error().Text());
  }
  // Returns what the command printed without calling Check(), and "" when it could not be run.
  std::string GitOut(const std::string& dir, std::vector<std::string> args) {
    base::Command cmd{.dir = dir};
    cmd.argv = {"git"};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    auto out = base::CombinedOutput(base::Context::Background(), std::move(cmd));
    return out ? out->stdOut : "";
  }
  // Answers chat requests by how many tool results they carry.
  void Script(std::vector<ScriptedResponse> steps) {
    // Each request carries the conversation so far, so its number of tool results tells which step
    // is due: none gives steps[0], one gives steps[1]. The handler holds its own copy of the
    // steps, since it is called after Script has returned.
    server_.On("POST", kChatPath, [steps](const RecordedRequest& r) {
      size_t n = 0;
      for (size_t at = r.body.find("\"role\":\"tool\""); at != std::string::npos;
           at = r.body.find("\"role\":\"tool\"", at + 1))
        ++n;
      // Requests past the script's end get the last step again; the list must not be empty, or
      // size() - 1 would wrap around.
      return steps[std::min(n, steps.size() - 1)];
    });
  }
  // Drains the channel and keeps only the text events. A second call returns just what arrived
  // since, so a bare call discards the lines of an earlier run.
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    while (auto e = events_.TryRecv())
      if (auto* s = std::get_if<std::string>(&e->Data)) out.push_back(*s);
    return out;
  }
  std::string Worktree() const { return repo_ + "/.claude/worktrees/pdash-T1"; }

  testsupport::TempHome home_;
  std::string repo_, origin_;
  HttpServer server_;
  Config cfg_;
  EventChannel events_{kEventChannelSize};
  Task task_{.ID = "T1", .Title = "t", .State = "claimed"};
};

TEST_F(AgentRunnerTest, ACommitOnAnyBranchNameIsPushed) {
  Script(
      {ToolAnswer({{"shell", {{"command", "echo x > f && git add f && git commit -q -m work"}}}}),
       TextAnswer({"Committed", "."})});
  AgentRunner runner(cfg_, repo_);
  auto st = runner.Run(base::Context::Background(), task_, "go", events_);
  ASSERT_TRUE(st) << st.error().Text();
  // The two pieces of the text answer come out as two separate log lines.
  EXPECT_THAT(Lines(),
              ::testing::ElementsAre("[tool] shell", "[tool] shell -> ok", "Committed", "."));
  EXPECT_THAT(GitOut(origin_, {"log", "--format=%s", "pdash-T1"}), HasSubstr("work"));
  EXPECT_FALSE(fs::exists(Worktree()));
  // The local branch outlives the worktree because it holds a commit.
  EXPECT_THAT(GitOut(repo_, {"branch", "--list", "pdash-T1"}), HasSubstr("pdash-T1"));
}

TEST_F(AgentRunnerTest, FailuresEndTheTurnAndTidyUp) {
  // The limit counts inference ends; the turn is stopped before the worktree goes.
  Script({ToolAnswer({{"shell", {{"command", "true"}}}}), TextAnswer({"never"})});
  // The first answer is a tool call, and the end of that inference already makes the count 1, so
  // the "never" answer must not become the result.
  cfg_.Orchestrator.MaxTurns = 1;
  AgentRunner limited(cfg_, repo_);
  auto st = limited.Run(base::Context::Background(), task_, "go", events_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "max turns (1) reached");
  EXPECT_FALSE(fs::exists(Worktree()));
  // Without a commit the branch is removed as well, which lets the next run use the same task id.
  EXPECT_EQ(GitOut(repo_, {"branch", "--list", "pdash-T1"}), "");

  // A tool error is a log line, not a failure of the run.
  Lines();
  cfg_.Orchestrator.MaxTurns = 20;
  Script({ToolAnswer({{"read_file", {{"path", "missing.txt"}}}}), TextAnswer({"ok"})});
  AgentRunner ok(cfg_, repo_);
  ASSERT_TRUE(ok.Run(base::Context::Background(), task_, "go", events_));
  auto lines = Lines();
  // Stops here if there are too few lines, since lines[1] is read next; lines[0] announces the
  // call and lines[1] gives its result.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_THAT(lines[1], ::testing::StartsWith("[tool] read_file -> error: "));

  // No provider in the workflow: the run fails after the worktree was made, and removes it.
  cfg_.Agent.Provider = "";
  AgentRunner none(cfg_, repo_);
  auto noProvider = none.Run(base::Context::Background(), task_, "go", events_);
  ASSERT_FALSE(noProvider);
  EXPECT_THAT(noProvider.error().Text(), ::testing::StartsWith("creating provider: "));
  EXPECT_FALSE(fs::exists(Worktree()));

  // A task id git refuses as a branch name fails at once.
  cfg_.Agent.Provider = "openai";
  AgentRunner bad(cfg_, repo_);
  // Git does not allow ".." inside a ref name, so "pdash-a..b" cannot be created.
  auto badName = bad.Run(base::Context::Background(), Task{.ID = "a..b"}, "go", events_);
  ASSERT_FALSE(badName);
  EXPECT_THAT(badName.error().Text(), ::testing::StartsWith("creating worktree: "));
}

TEST_F(AgentRunnerTest, ACancelledRunFailsAndPushesNothing) {
  Script(
      {ToolAnswer({{"shell", {{"command", "echo x > f && git add f && git commit -q -m work"}}}}),
       ScriptedResponse::Hang()});
  AgentRunner runner(cfg_, repo_);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread stopper([&, cancel = cancel] {
    // Once the agent has committed and waits for the model again.
    auto chats = [&] {
      // The second chat request carries the result of the shell call, so once two are counted the
      // commit exists.
      size_t n = 0;
      for (const auto& r : server_.Requests()) n += r.path == kChatPath;
      return n;
    };
    // Waits at most 600 x 50 ms, about 30 seconds, and then cancels anyway, so a run that never
    // gets that far still ends.
    for (int i = 0; i < 600 && chats() < 2; ++i) std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto st = runner.Run(ctx, task_, "go", events_);
  // Joined before the first ASSERT, which may return from the test: destroying a thread that is
  // still joinable terminates the process.
  stopper.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "cancelled");
  EXPECT_EQ(GitOut(origin_, {"branch", "--list", "pdash-T1"}), "");
  // The commit stays on its branch.
  EXPECT_THAT(GitOut(repo_, {"log", "--format=%s", "pdash-T1"}), HasSubstr("work"));
  EXPECT_FALSE(fs::exists(Worktree()));
}

}  // namespace
}  // namespace lumect::pdash
