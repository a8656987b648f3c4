/*
 * Checks how branch and pull-request data are gathered, how soon they are refreshed and how the
 * footer colours them. GitStatusTest runs real git in a temporary repository while a shell script
 * answers as gh: answer() sets the script's reply before a call, and ghArgs() reads back what that
 * call passed. The refresh tests run timer commands on threads against a fake clock and wait until
 * they block before time is advanced. The footer test draws one info line into a screen of cells
 * and reads the colours back.
 */
#include "tui/screen/git_status.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/process.h"
#include "tests/support/scoped_env.h"
#include "tui/screen/footer.h"
#include "tui/screen/git_status.h"
#include "tui/screen/vterm_screen.h"
#include "tui/turn/turn_testing.h"
#include "ui/style.h"
#include "ui/text.h"

namespace lumect::tui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The identity is passed with -c, so the commit works on a machine without a git configuration.
// ASSERT_TRUE returns from this helper only: a failed git command marks the test as failed, but
// the caller runs on.
void gitStatusGit(const std::string& dir, std::vector<std::string> args) {
  base::Command cmd;
  cmd.argv = {"git", "-c", "user.name=t", "-c", "user.email=t@example.com"};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.dir = dir;
  auto out = base::Output(base::Context::Background(), cmd);
  ASSERT_TRUE(out && out->Check()) << args[0];
}

// A repository on branch "feature" with a subfolder, a folder outside any repository, and a
// fake gh first on PATH that records where and how it ran and answers with the reply file.
class GitStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer of our own.
    std::string tmpl = (fs::temp_directory_path() / "lumect-gitstatus-XXXXXX").string();
    // The script records $PWD and the tests compare it with repo as text. Resolving symbolic links
    // first keeps both spellings equal where the temporary folder is itself a link.
    root = fs::canonical(mkdtemp(tmpl.data())).string();
    repo = root + "/repo";
    plain = root + "/plain";
    fs::create_directories(repo + "/sub");
    fs::create_directories(plain);
    fs::create_directories(root + "/bin");
    gitStatusGit(repo, {"init", "-q"});
    gitStatusGit(repo, {"commit", "-q", "--allow-empty", "-m", "init"});
    gitStatusGit(repo, {"checkout", "-q", "-b", "feature"});
    const std::string gh = root + "/bin/gh";
    // The script finds its own folder from $0, overwrites args with the working folder and then
    // one argument per line, prints reply and exits with the number in code. It reads both files
    // on each run, so a test can change the answer between calls.
    ASSERT_TRUE(base::WriteFile(gh,
                                "#!/bin/sh\n"
                                "d=$(dirname \"$0\")\n"
                                "printf '%s\\n' \"$PWD\" \"$@\" > \"$d/args\"\n"
                                "cat \"$d/reply\"\n"
                                "exit $(cat \"$d/code\")\n"));
    ::chmod(gh.c_str(), 0755);
    answer(0, "");
    // The old PATH stays behind the fake's folder: git, and the dirname and cat the script uses,
    // must still be found.
    const char* old = std::getenv("PATH");
    path.emplace("PATH", root + "/bin:" + (old ? old : "/usr/bin:/bin"));
  }
  // The PATH guard goes first, so PATH is no longer held by it when the folder it names is
  // deleted.
  void TearDown() override {
    path.reset();
    fs::remove_all(root);
  }
  void answer(int code, const std::string& reply) {
    ASSERT_TRUE(base::WriteFile(root + "/bin/reply", reply));
    ASSERT_TRUE(base::WriteFile(root + "/bin/code", std::to_string(code)));
  }
  // Gives "" when the record cannot be read, for instance because the script has not run.
  std::string ghArgs() const { return base::ReadFile(root + "/bin/args").value_or(""); }
  std::shared_ptr<gitPRInfo> pr() {
    return fetchPRInfo(base::Context::Background(), repo, "feature");
  }

  std::string root, repo, plain;
  std::optional<testsupport::ScopedEnv> path;
};

// Pins the order of precedence: an unfinished check makes the whole result pending even beside a
// failed one, and a failure counts only once everything has completed. Skipped, neutral, cancelled
// and stale conclusions count as passing; an empty or null list means there are no checks.
TEST_F(GitStatusTest, ClassifiesTheChecksOfThePullRequest) {
  struct Case {
    const char* rollup;
    int want;
  } cases[] = {
      {"[]", ciNone},
      {"null", ciNone},
      {R"([{"status":"COMPLETED","conclusion":"SUCCESS"},{"status":"COMPLETED","conclusion":"SKIPPED"}])",
       ciPassing},
      {R"([{"status":"COMPLETED","conclusion":"NEUTRAL"},{"status":"COMPLETED","conclusion":"CANCELLED"}])",
       ciPassing},
      {R"([{"status":"COMPLETED","conclusion":"STALE"}])", ciPassing},
      {R"([{"status":"COMPLETED","conclusion":"SUCCESS"},{"status":"QUEUED","conclusion":""}])",
       ciPending},
      {R"([{"status":"COMPLETED","conclusion":"FAILURE"},{"status":"IN_PROGRESS","conclusion":""}])",
       ciPending},
      {R"([{"status":"COMPLETED","conclusion":"FAILURE"},{"status":"COMPLETED","conclusion":"SUCCESS"}])",
       ciFailing},
      {R"([{"status":"COMPLETED","conclusion":"TIMED_OUT"}])", ciFailing},
      {R"([{"status":"COMPLETED","conclusion":"ACTION_REQUIRED"}])", ciFailing},
  };
  for (const auto& c : cases) {
    answer(0, std::string(R"({"number":12,"url":"https://example.com/pr/12","state":"OPEN",)") +
                  R"("statusCheckRollup":)" + c.rollup + "}");
    auto p = pr();
    // A null result ends the test here, before the lines below would dereference it.
    ASSERT_TRUE(p) << c.rollup;
    EXPECT_EQ(p->Status, c.want) << c.rollup;
    EXPECT_EQ(p->Number, 12);
    EXPECT_EQ(p->URL, "https://example.com/pr/12");
    EXPECT_EQ(p->State, "OPEN");
  }
  // The record holds the last run only. It fixes the working folder, the argument order and the
  // exact list of JSON fields asked for.
  EXPECT_EQ(ghArgs(), repo + "\npr\nview\nfeature\n--json\nnumber,url,state,statusCheckRollup\n");
}

// Covers a failing exit code, text that is not JSON, a zero or absent number, and fields of the
// wrong type. One malformed check entry is enough to reject the whole reply, although its number
// is valid.
TEST_F(GitStatusTest, RepliesThatGiveNoPullRequest) {
  const std::pair<int, const char*> replies[] = {
      {1, R"({"number":12})"},  // gh failed: no request, not signed in
      {0, "no JSON"},
      {0, R"({"number":0,"url":"u"})"},
      {0, R"({"url":"u"})"},
      {0, R"({"number":"12"})"},
      {0, R"({"number":12,"statusCheckRollup":{}})"},
      {0, R"({"number":12,"statusCheckRollup":[{"status":3}]})"},
  };
  for (const auto& [code, reply] : replies) {
    answer(code, reply);
    EXPECT_EQ(pr(), nullptr) << reply;
  }
  // A branch that reads as an option never reaches gh.
  answer(0, R"({"number":12})");
  // The loop above left a record behind; with it gone, a new args file could only come from
  // another run of the script.
  fs::remove(root + "/bin/args");
  EXPECT_EQ(fetchPRInfo(base::Context::Background(), repo, "--web"), nullptr);
  EXPECT_FALSE(fs::exists(root + "/bin/args"));
}

TEST_F(GitStatusTest, GathersBranchAndRequestFromTheTopFolder) {
  // The reply has no statusCheckRollup at all, which must read as ciNone rather than as a bad
  // reply.
  answer(0, R"({"number":7,"url":"https://example.com/pr/7","state":"MERGED"})");
  auto info = gatherGitInfo(repo + "/sub");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Branch, "feature");
  ASSERT_TRUE(info->PR);
  EXPECT_EQ(info->PR->Number, 7);
  EXPECT_EQ(info->PR->Status, ciNone);
  // The first recorded line is the working folder: the call was made from repo/sub, yet gh has to
  // run in the repository's top folder.
  EXPECT_EQ(ghArgs().substr(0, repo.size() + 1), repo + "\n");

  // Without a request the branch is still known; outside a repository nothing is.
  answer(1, "");
  info = gatherGitInfo(repo);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Branch, "feature");
  EXPECT_EQ(info->PR, nullptr);
  EXPECT_EQ(gatherGitInfo(plain), nullptr);

  // The fetch command delivers the record as a message.
  ui::Msg msg = fetchGitInfo(plain)();
  ASSERT_TRUE(msg.Is<gitInfoMsg>());
  EXPECT_EQ(msg.As<gitInfoMsg>()->info, nullptr);
}

// Pending checks, or none reported yet, ask for the short delay; passing, failing or no request
// the long one. Pending checks keep the short delay even after a merge, so the state does not
// override them.
TEST(GitRefreshTest, DelayFollowsTheChecks) {
  auto with = [](int status, const char* state) {
    auto info = std::make_shared<gitStatusInfo>();
    info->Branch = "b";
    info->PR = std::make_shared<gitPRInfo>();
    info->PR->Number = 1;
    info->PR->Status = status;
    info->PR->State = state;
    return info;
  };
  EXPECT_EQ(gitRefreshDelay(nullptr), 30min);
  EXPECT_EQ(gitRefreshDelay(std::make_shared<gitStatusInfo>()), 30min);
  EXPECT_EQ(gitRefreshDelay(with(ciNone, "OPEN")), 60s);
  EXPECT_EQ(gitRefreshDelay(with(ciPending, "OPEN")), 60s);
  EXPECT_EQ(gitRefreshDelay(with(ciPending, "MERGED")), 60s);
  EXPECT_EQ(gitRefreshDelay(with(ciFailing, "OPEN")), 30min);
  EXPECT_EQ(gitRefreshDelay(with(ciPassing, "OPEN")), 30min);
  EXPECT_EQ(gitRefreshDelay(with(ciPassing, "MERGED")), 30min);

  // The timer itself waits that long on the model's clock.
  base::FakeClock clock;
  ui::Msg got;
  // The command blocks until its delay is over, so it runs on its own thread. BlockUntil(1) makes
  // sure the timer is registered first; time advanced before that would not count towards it.
  std::thread waiter([&] { got = gitInfoTick(with(ciPending, "OPEN"), 3, &clock)(); });
  ASSERT_TRUE(clock.BlockUntil(1));
  clock.Advance(59s);
  // At 59 of the 60 seconds the timer must still be waiting; the next second releases it and lets
  // join return.
  EXPECT_EQ(clock.Pending(), 1u);
  clock.Advance(1s);
  waiter.join();
  ASSERT_TRUE(got.Is<gitInfoTickMsg>());
  // The generation handed in comes back unchanged, so the receiver can tell an outdated timer from
  // the current one.
  EXPECT_EQ(got.As<gitInfoTickMsg>()->gen, 3u);
}

// Each finished turn fetches the git data anew and starts another timer. Of the ten messages that
// result, one alone may lead to a new fetch, or refreshes would multiply with the number of turns.
TEST(GitRefreshTest, TenTurnEndsLeaveOneRefreshPending) {
  testing::TurnFixture f;
  std::string tmpl = (fs::temp_directory_path() / "lumect-norepo-XXXXXX").string();
  f.m.workingDir = mkdtemp(tmpl.data());
  f.m.viewport.SetWidth(80);
  f.m.viewport.SetHeight(20);
  std::vector<ui::Cmd> ticks;
  for (int i = 0; i < 10; ++i) {
    f.m.beginTurn();
    std::vector<ui::Cmd> pending{f.m.handleTurnDone(agent::MakeEvent(agent::EventTurnDone))};
    // Runs the commands by hand: a batch is unpacked onto the stack, a gitInfoMsg goes to Update,
    // whose returned command is the timer, and other messages are dropped.
    while (!pending.empty()) {
      ui::Cmd c = std::move(pending.back());
      pending.pop_back();
      if (!c) continue;
      ui::Msg msg = c();
      if (const auto* b = msg.As<ui::BatchMsg>()) {
        pending.insert(pending.end(), b->cmds.begin(), b->cmds.end());
      } else if (msg.Is<gitInfoMsg>()) {
        ticks.push_back(f.m.Update(msg));
      }
    }
  }
  ASSERT_EQ(ticks.size(), 10u);

  // Sized before the threads start, so each writes its own element and the vector never
  // reallocates under them.
  std::vector<ui::Msg> fired(ticks.size());
  std::vector<std::thread> waiters;
  for (size_t i = 0; i < ticks.size(); ++i) {
    waiters.emplace_back([&, i] { fired[i] = ticks[i](); });
  }
  // All ten timers must be waiting before the clock moves, or a late one would start its delay
  // after the advance and block join.
  ASSERT_TRUE(f.clock.BlockUntil(ticks.size()));
  f.clock.Advance(30min);  // no repository: the long delay
  for (auto& w : waiters) w.join();
  int refreshes = 0;
  for (const auto& msg : fired) {
    ASSERT_TRUE(msg.Is<gitInfoTickMsg>());
    if (f.m.Update(msg)) ++refreshes;
  }
  EXPECT_EQ(refreshes, 1);
  fs::remove_all(f.m.workingDir);
}

// A merged or closed request takes the colour of its state whatever its checks say; an open one
// takes the colour of its checks.
TEST(GitFooterTest, PullRequestColours) {
  ui::SetColorProfile(ui::ColorProfile::TrueColor);
  struct Case {
    const char* state;
    int status;
    uint32_t rgb;  // 0: the footer's own colour
  } cases[] = {
      {"MERGED", ciPending, 0xA855F7}, {"CLOSED", ciPassing, 0x8A3324},
      {"OPEN", ciPassing, 0x5EC66A},   {"OPEN", ciPending, 0xD4A843},
      {"OPEN", ciFailing, 0xD06060},   {"OPEN", ciNone, 0},
  };
  for (const auto& c : cases) {
    model m;
    m.theme.Dark = true;
    m.width = 80;
    m.providerName = "acme";
    m.modelID = "m1";
    m.workingDir = "/work/proj";
    m.screen.gitInfo = std::make_shared<gitStatusInfo>();
    m.screen.gitInfo->PR = std::make_shared<gitPRInfo>();
    m.screen.gitInfo->PR->Number = 42;
    m.screen.gitInfo->PR->URL = "https://example.com/pr/42";
    m.screen.gitInfo->PR->Status = c.status;
    m.screen.gitInfo->PR->State = c.state;
    // Sets prLinkX0, which the checks below use to find the link.
    updatePRLinkBounds(m);
    testing::cellScreen s(80, 2);
    s.feed(renderInfoLine(m));
    // Here prLinkX0 is a byte offset into footerPlain, below it is a screen column; the two agree
    // as long as the text before the link takes one byte per cell.
    ASSERT_EQ(m.screen.footerPlain.substr(static_cast<size_t>(m.screen.prLinkX0), 3), "#42")
        << c.state;
    const std::string row = s.row(0);
    // find gives a byte offset, while color wants a column, so the text before the path is
    // measured in cells.
    const int pathCol = ui::Width(std::string_view(row).substr(0, row.find("/work")));
    const int want = c.rgb != 0 ? testing::cellScreen::rgb(c.rgb) : s.color(0, pathCol);
    // "PR" before the number carries the colour; the number is the underlined link.
    EXPECT_EQ(s.color(0, m.screen.prLinkX0 - 3), want) << c.state << " " << c.status;
  }
}

}  // namespace
}  // namespace lumect::tui
