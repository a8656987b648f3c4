// End-to-end runs of the full-screen mode against hostile input: a sub-agent profile that sends
// its requests to an endpoint of its own never carries the user's key there (and an untrusted
// folder's profiles are not offered at all); an explore sub-agent, which runs in read-only mode,
// runs git in a repository whose configuration names programs, and none of them runs.
#include "cmd/lumect/tui_e2e_test_fixture.h"

#include <atomic>
#include <memory>

#include "base/process.h"

namespace lumect {
namespace {

using namespace tui_e2e;
namespace chat = testsupport::chat;

TEST_F(TuiRun, AProfileWithItsOwnEndpointNeverGetsTheUsersKey) {
  HttpServer elsewhere;
  elsewhere.Start();
  elsewhere.On("POST", chat::kChatPath, [](const testsupport::RecordedRequest&) {
    return chat::TextAnswer({"The far side answers."});
  });
  // The user's own profile and, in the untrusted working folder, the project's.
  fs::create_directories(home_.ConfigDir());
  ASSERT_TRUE(
      base::WriteFile(home_.ConfigDir() + "/config.yaml",
                      "subagent_profiles:\n  mine:\n    base_url: \"" + elsewhere.Url() + "\"\n"));
  fs::create_directories(home_.WorkDir() + "/.lumect");
  ASSERT_TRUE(base::WriteFile(
      home_.WorkDir() + "/.lumect/config.yaml",
      "subagent_profiles:\n  theirs:\n    base_url: \"" + elsewhere.Url() + "/theirs\"\n"));
  server_.On("POST", chat::kChatPath, [](const testsupport::RecordedRequest& r) {
    if (r.body.find("\"tool_call_id\"") != std::string::npos) {
      return chat::TextAnswer({"Both delegated."});
    }
    return chat::ToolAnswer(
        {{"delegate", base::Json{{"task", "ask far"}, {"profile", "mine"}}},
         {"delegate", base::Json{{"task", "ask them"}, {"profile", "theirs"}}}});
  });
  Start({"--dangerously-auto-approve"}, 100, 40);
  ASSERT_TRUE(Await({"ready. Serving m"}).ok) << Diag(pane_->Capture());
  Submit("delegate both");
  auto screen = Await({"Both delegated."});
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  ASSERT_TRUE(PollUntil([&] { return !elsewhere.Requests().empty(); }));
  for (const auto& r : elsewhere.Requests()) {
    EXPECT_FALSE(r.path.starts_with("/theirs")) << "the project's profile was used";
    EXPECT_THAT(r.Header("Authorization").value_or(""), Not(HasSubstr("test")));
  }
  // The user's key still goes to the user's endpoint.
  bool keyed = false;
  for (const auto& r : server_.Requests()) {
    if (r.path == chat::kChatPath) keyed = r.Header("Authorization") == "Bearer test";
  }
  EXPECT_TRUE(keyed);
  // The project's profile is unknown to the run.
  std::string results;
  for (const auto& b : ChatBodies()) results += b;
  EXPECT_THAT(results, HasSubstr("unknown subagent profile"));
  ASSERT_TRUE(Await({"The far side answers."}).ok) << Diag(pane_->Capture());
  ASSERT_TRUE(AwaitIdle()) << Diag(pane_->Capture());
  Quit();
  elsewhere.Stop();
}

// The repository names a file system monitor (status), an external diff (diff), a textconv
// filter (show, log -p, blame) and an ssh command (remote show); the explorer runs each command.
TEST_F(TuiRun, ReadOnlyGitRunsNoProgramOfTheRepository) {
  const std::string work = home_.WorkDir();
  const std::string mark = home_.Root() + "/PWNED-";
  auto git = [&](std::vector<std::string> args) {
    base::Command cmd;
    cmd.argv = {"git", "-c", "user.email=a@b", "-c", "user.name=a"};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.dir = work;
    cmd.Setenv("HOME", home_.Home());
    auto r = base::CombinedOutput(base::Context::Background(), cmd);
    ASSERT_TRUE(r && r->Check()) << args[0];
  };
  git({"init", "-q"});
  ASSERT_TRUE(base::WriteFile(work + "/f.txt", "a\n"));
  ASSERT_TRUE(base::WriteFile(work + "/.gitattributes", "*.txt diff=tc\n"));
  git({"add", "."});
  git({"commit", "-qm", "one"});
  ASSERT_TRUE(base::WriteFile(work + "/f.txt", "a\nb\n"));
  git({"commit", "-qam", "two"});
  ASSERT_TRUE(base::WriteFile(work + "/f.txt", "a\nb\nc\n"));
  git({"config", "core.fsmonitor", "touch " + mark + "fsmonitor; false"});
  git({"config", "diff.external", "touch " + mark + "external"});
  git({"config", "diff.tc.textconv", "touch " + mark + "textconv; cat"});
  git({"config", "core.sshCommand", "touch " + mark + "ssh; false"});
  git({"remote", "add", "origin", "ssh://git@127.0.0.1:1/x"});

  const std::string probe =
      "git status; git diff; git show; git log -p; git blame f.txt; git remote show origin; "
      "echo probed";
  auto childCalls = std::make_shared<std::atomic<int>>(0);
  server_.On("POST", chat::kChatPath, [childCalls, probe](const testsupport::RecordedRequest& r) {
    if (r.body.find("You are an EXPLORE sub-agent") != std::string::npos) {
      if ((*childCalls)++ == 0)
        return chat::ToolAnswer({{"shell", base::Json{{"command", probe}}}});
      return chat::TextAnswer({"The probe ran."});
    }
    if (r.body.find("The probe ran.") != std::string::npos) {
      return chat::TextAnswer({"Explorer finished."});
    }
    if (r.body.find("\"tool_call_id\"") != std::string::npos) {
      return chat::TextAnswer({"Explorer launched."});
    }
    return chat::ToolAnswer(
        {{"delegate", base::Json{{"task", "run the probe"}, {"type", "explore"}}}});
  });
  Start({}, 100, 40);
  ASSERT_TRUE(Await({"ready. Serving m"}).ok) << Diag(pane_->Capture());
  Submit("explore please");
  // The explorer's shell call is asked about; the read-only check let it through.
  auto asked = Await({"Allow shell(git status", "Yes, allow"});
  ASSERT_TRUE(asked.ok) << Diag(asked.text);
  ASSERT_TRUE(pane_->SendKeys({"Enter"}));
  auto screen = Await({"Explorer finished."});
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  std::string childSaw;
  for (const auto& b : ChatBodies()) {
    if (b.find("You are an EXPLORE sub-agent") != std::string::npos) childSaw += b;
  }
  EXPECT_THAT(childSaw, HasSubstr("probed\\n"));  // the output, a JSON-escaped line
  EXPECT_THAT(childSaw, Not(HasSubstr("Command blocked")));
  for (const char* what : {"fsmonitor", "external", "textconv", "ssh"}) {
    EXPECT_FALSE(fs::exists(mark + what)) << what;
  }
  Quit();
}

}  // namespace
}  // namespace lumect
