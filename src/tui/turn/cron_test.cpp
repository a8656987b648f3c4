#include "tui/turn/cron.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_agent_session.h"
#include "tests/support/process_threads_at_end.h"
#include "tests/support/scoped_env.h"
#include "tui/model/messages.h"
#include "tui/model/model.h"

namespace lumect::tui {
namespace {

using namespace std::chrono_literals;

// Pipes for a program's terminal: nothing typed, output discarded.
struct quietTerminal {
  int in = -1, inWrite = -1, out = -1;
  quietTerminal() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      in = fds[0];
      inWrite = fds[1];
    }
    out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  }
  ~quietTerminal() {
    for (int fd : {in, inWrite, out}) {
      if (fd >= 0) ::close(fd);
    }
  }
  ui::ProgramOptions options() const {
    ui::ProgramOptions o;
    o.input = in;
    o.output = out;
    return o;
  }
};

// A program model that ignores everything: a handle to post to, for programs never run.
struct idleLoop : ui::Model {
  ui::Cmd Update(const ui::Msg&) override { return {}; }
  ui::View View() const override { return {}; }
};

// A model on a fake clock over the scripted agent session, with its scheduler.
struct cronFixture {
  base::FakeClock clock;
  std::shared_ptr<testsupport::FakeAgentSession> fake =
      std::make_shared<testsupport::FakeAgentSession>();
  model m;

  cronFixture() {
    m.clock = &clock;
    m.agentSession = fake;
    m.cron = std::make_shared<CronScheduler>(&clock);
    m.width = 80;
    m.viewport.SetWidth(80);
    m.viewport.SetHeight(20);
  }
  // The text of the last item, after running the command.
  std::string answer(std::string_view args) {
    const size_t before = m.items.size();
    m.handleCronCommand(args);
    EXPECT_EQ(m.items.size(), before + 1) << args;
    if (m.items.size() != before + 1) return {};
    const auto& it = m.items.back();
    EXPECT_TRUE(it.Done);
    EXPECT_EQ(it.ParentIdx, -1);
    return it.Text;
  }
};

TEST(CronCommandTest, ParsesTheGrammar) {
  const std::string usage = "usage: /cron <interval> <prompt>  |  /cron list  |  /cron stop <id>";
  const std::string needsPrompt =
      "usage: /cron <interval> <prompt>\n  example: /cron 5m check the deploy status";
  struct row {
    const char* args;
    cronAction action;
    std::string err;
    std::chrono::nanoseconds interval{0};
    std::string prompt;
    std::string id;
  };
  const row rows[] = {
      {"", cronAction::error, usage},
      {"   ", cronAction::error, usage},
      {" list ", cronAction::list, ""},
      {"stop", cronAction::error, "usage: /cron stop <id>"},
      {"stop   ", cronAction::error, "usage: /cron stop <id>"},
      {"stop  ab12cd34 ", cronAction::stop, "", 0s, "", "ab12cd34"},
      {"stopab12", cronAction::stop, "", 0s, "", "ab12"},
      {"5m", cronAction::error, needsPrompt},
      {"5 ping", cronAction::error,
       "invalid interval \"5\": time: missing unit in duration \"5\"\n"
       "  examples: 30s, 5m, 1h, 2h30m"},
      {"list all", cronAction::error,
       "invalid interval \"list\": time: invalid duration \"list\"\n"
       "  examples: 30s, 5m, 1h, 2h30m"},
      {"0 ping", cronAction::error, "interval must be at least 10s"},
      {"9.999s ping", cronAction::error, "interval must be at least 10s"},
      {"-5m ping", cronAction::error, "interval must be at least 10s"},
      {"24h0m1s ping", cronAction::error, "interval must be at most 24h"},
      {"25h ping", cronAction::error, "interval must be at most 24h"},
      {"10s ping", cronAction::create, "", 10s, "ping"},
      {"24h ping", cronAction::create, "", 24h, "ping"},
      {"2h30m  check the  deploy ", cronAction::create, "", 2h + 30min, "check the  deploy"},
      {"1m ", cronAction::error, needsPrompt},  // trimmed first: no space left
  };
  for (const auto& r : rows) {
    const cronCommand c = ParseCronCommand(r.args);
    EXPECT_EQ(c.action, r.action) << r.args;
    EXPECT_EQ(c.err, r.err) << r.args;
    EXPECT_EQ(c.interval, r.interval) << r.args;
    EXPECT_EQ(c.prompt, r.prompt) << r.args;
    EXPECT_EQ(c.id, r.id) << r.args;
  }
}

TEST(CronCommandTest, AnswersIntoTheTranscript) {
  testsupport::ScopedEnv tz("TZ", "UTC");
  cronFixture f;
  idleLoop idle;
  ui::Program program(idle);  // never run: the clock does not move, so nothing is sent

  f.m.handleCronCommand("10s ping");
  EXPECT_EQ(f.m.items.back().Kind, itemError);
  EXPECT_EQ(f.m.items.back().Text,
            "Failed to create cron job: scheduler not initialized (no program reference)");

  f.m.cron->SetProgram(program.Handle());
  EXPECT_EQ(f.answer("list"), "No active cron jobs.");
  EXPECT_EQ(f.answer(""), "usage: /cron <interval> <prompt>  |  /cron list  |  /cron stop <id>");
  EXPECT_EQ(f.m.items.back().Kind, itemSystem);

  const std::string created = f.answer("10s say \"hi\"");
  EXPECT_EQ(f.m.items.back().Kind, itemSystem);
  ASSERT_EQ(f.m.cron->Count(), 1u);
  const std::string first = f.m.cron->List()[0].ID;
  EXPECT_EQ(first.size(), 8u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos) << first;
  EXPECT_EQ(created, "Cron job " + first + " created: every 10s, \"say \\\"hi\\\"\"");

  // 70 characters, the last of them two bytes each: cut after the 57th character.
  const std::string long70 = std::string(50, 'a') + std::string(10, 'b') + "éééééééééé";
  // The answer first: the job it names exists only once the command has run.
  const std::string createdLong = f.answer("5m " + long70);
  ASSERT_EQ(f.m.cron->Count(), 2u);
  EXPECT_EQ(createdLong, "Cron job " + f.m.cron->List()[1].ID + " created: every 5m0s, \"" +
                             std::string(50, 'a') + std::string(7, 'b') + "...\"");
  const std::string second = f.m.cron->List()[1].ID;

  f.m.cron->MarkFired(first);
  EXPECT_EQ(f.answer(" list"),
            "Active cron jobs (2):\n"
            "  " +
                first +
                "  every 10s       say \"hi\"  (last: 00:00:00)\n"
                "  " +
                second + "  every 5m0s      " + std::string(50, 'a') + std::string(7, 'b') +
                "...  (last: never)\n"
                "\n"
                "Use /cron stop <id> to cancel a job.");

  EXPECT_EQ(f.answer("stop " + first), "Stopped cron job " + first);
  EXPECT_EQ(f.answer("stop " + first), "Cron job " + first + " not found");
  EXPECT_EQ(f.m.cron->Count(), 1u);

  // Twenty jobs at most: the 21st is refused and leaves the table as it was.
  for (int i = 0; i < 19; ++i) ASSERT_TRUE(f.m.cron->Create(1h, "filler"));
  f.m.handleCronCommand("10s one too many");
  EXPECT_EQ(f.m.items.back().Kind, itemError);
  EXPECT_TRUE(f.m.items.back().IsError);
  EXPECT_EQ(f.m.items.back().Text, "Failed to create cron job: maximum of 20 cron jobs reached");
  EXPECT_EQ(f.m.cron->Count(), 20u);

  f.m.cron->StopAll();
  EXPECT_EQ(f.m.cron->Count(), 0u);
  EXPECT_EQ(f.answer("list"), "No active cron jobs.");
  EXPECT_TRUE(f.m.cron->Create(10s, "again")) << "room again after StopAll";
}

TEST(CronAdapterTest, ReachesTheSchedulerForTheAgentsTools) {
  base::FakeClock clock;
  auto s = std::make_shared<CronScheduler>(&clock);
  auto adapter = std::make_shared<cronAdapter>(s);
  auto refused = adapter->Create(1min, "check");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "scheduler not initialized (no program reference)");

  idleLoop idle;
  ui::Program program(idle);
  s->SetProgram(program.Handle());
  auto job = adapter->Create(90s, "check the build");
  ASSERT_TRUE(job) << job.error().Text();
  EXPECT_EQ(job->Interval, 90s);
  EXPECT_EQ(job->Prompt, "check the build");
  EXPECT_EQ(job->Created.Point(), clock.WallNow());
  EXPECT_TRUE(job->LastFire.IsZero());
  s->MarkFired(job->ID);
  const auto listed = adapter->List();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].ID, job->ID);
  EXPECT_EQ(listed[0].LastFire.Point(), clock.WallNow());
  EXPECT_TRUE(adapter->Stop(job->ID));
  EXPECT_FALSE(adapter->Stop(job->ID));
  EXPECT_TRUE(adapter->List().empty());
}

TEST(CronFireTest, StartsATurnWhenIdleAndQueuesBehindRunningWork) {
  // Idle: a notice, the prompt as the user's item, and a turn on the fresh context.
  {
    cronFixture f;
    f.m.planMode = true;
    f.m.userScrolled = true;
    f.m.turnChars = 5;
    f.m.turnCostUSD = 1.5;
    f.m.turnCacheReadTokens = 7;
    f.clock.Advance(1h);
    const ui::Cmd cmd = f.m.handleCronFire({.JobID = "0badf00d", .Prompt = "ping"});
    EXPECT_TRUE(cmd) << "the listener and the spinner start";
    ASSERT_EQ(f.m.items.size(), 2u);
    EXPECT_EQ(f.m.items[0].Kind, itemSystem);
    EXPECT_EQ(f.m.items[0].Text, "Cron 0badf00d fired");
    EXPECT_EQ(f.m.items[1].Kind, itemUser);
    EXPECT_EQ(f.m.items[1].Text, "ping");  // the mode block is sent, not shown
    EXPECT_TRUE(f.m.items[0].Done && f.m.items[1].Done);
    const auto prompts = f.fake->CallsNamed("Prompt");
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0].Text, f.m.promptText("ping"));
    EXPECT_TRUE(f.m.busy);
    EXPECT_FALSE(f.m.userScrolled);
    EXPECT_EQ(f.m.turnChars, 0);
    EXPECT_EQ(f.m.turnCostUSD, 0);
    EXPECT_EQ(f.m.turnCacheReadTokens, 0u);
    EXPECT_EQ(f.m.turnStart, f.clock.WallNow());
    EXPECT_FALSE(f.m.ctx.IsDone());
    EXPECT_TRUE(f.m.composer.queuedPrompt.empty());
  }
  // A running turn, a draining cancelled turn or a compaction: each firing queues one labelled
  // line, and nothing reaches the agent.
  struct row {
    const char* name;
    bool busy, draining, compacting;
  };
  for (const row r : {row{"turn", true, false, false}, row{"draining", false, true, false},
                      row{"compaction", false, false, true}}) {
    cronFixture f;
    f.m.busy = r.busy;
    f.m.drainingCancelled = r.draining;
    f.m.compacting = r.compacting;
    EXPECT_FALSE(f.m.handleCronFire({.JobID = "aaaa0001", .Prompt = "ping"})) << r.name;
    EXPECT_FALSE(f.m.handleCronFire({.JobID = "bbbb0002", .Prompt = "check"})) << r.name;
    // A job that fires again while its line still waits is not queued twice.
    EXPECT_FALSE(f.m.handleCronFire({.JobID = "aaaa0001", .Prompt = "ping"})) << r.name;
    EXPECT_EQ(f.m.composer.queuedPrompt, "[cron aaaa0001] ping\n[cron bbbb0002] check") << r.name;
    EXPECT_EQ(f.m.composer.queuedCount, 2) << r.name;
    EXPECT_TRUE(f.m.items.empty()) << r.name;
    EXPECT_TRUE(f.fake->Calls().empty()) << r.name;
  }
}

// Runs the model's firing handler on a program's loop, as Update does, and counts what arrives.
class firingLoop : public ui::Model {
 public:
  explicit firingLoop(model& m) : m_(m) {}
  ui::Cmd Update(const ui::Msg& msg) override {
    ui::Cmd cmd;
    if (const auto* fire = msg.As<CronFireMsg>()) cmd = m_.handleCronFire(*fire);
    {
      std::lock_guard lock(mu_);
      if (msg.Is<CronFireMsg>()) ++fires_;
    }
    cv_.notify_all();
    return msg.Is<PendingInputMsg>() ? ui::Quit() : cmd;
  }
  ui::View View() const override { return {}; }

  bool waitFires(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return fires_ >= n; });
  }
  int fires() {
    std::lock_guard lock(mu_);
    return fires_;
  }

 private:
  model& m_;
  std::mutex mu_;
  std::condition_variable cv_;
  int fires_ = 0;
};

TEST(CronFireTest, TicksOnTheClockStartATurnThenQueueUntilStopped) {
  cronFixture f;
  quietTerminal term;
  firingLoop loop(f.m);
  ui::Program program(loop, term.options());
  f.m.cron->SetProgram(program.Handle());
  std::thread run([&] { EXPECT_TRUE(program.Run().has_value()); });

  auto job = f.m.cron->Create(10s, "ping");
  ASSERT_TRUE(job) << job.error().Text();
  f.clock.Advance(9s);
  f.clock.Advance(1s);
  ASSERT_TRUE(loop.waitFires(1));
  f.clock.Advance(10s);
  ASSERT_TRUE(loop.waitFires(2));

  // Once every task has ended (its ticker no longer pending), further time fires nothing; the
  // end marker that quits the program finds the count at two.
  f.m.cron->StopAll();
  EXPECT_EQ(f.m.cron->Count(), 0u);
  for (int i = 0; i < 5000 && f.clock.Pending() > 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(f.clock.Pending(), 0u) << "a job task still waits on its ticker";
  f.clock.Advance(1min);
  EXPECT_TRUE(program.Send(PendingInputMsg{}));
  run.join();
  // The turn's event listener still waits on the session, as it would on a live agent; a closed
  // channel lets it go, as closing the session does.
  f.fake->CloseEvents();
  EXPECT_EQ(loop.fires(), 2);

  // The first firing started a turn with the prompt, the second was queued behind it.
  const auto prompts = f.fake->CallsNamed("Prompt");
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0].Text, "ping");
  ASSERT_GE(f.m.items.size(), 2u);
  EXPECT_EQ(f.m.items[0].Text, "Cron " + job->ID + " fired");
  EXPECT_EQ(f.m.composer.queuedPrompt, "[cron " + job->ID + "] ping");
  EXPECT_EQ(f.m.composer.queuedCount, 1);
  ASSERT_TRUE(f.m.cron->List().empty());

  // After the program's end a firing is dropped rather than waited on.
  ASSERT_TRUE(f.m.cron->Create(10s, "late"));
  f.clock.Advance(10s);
  f.m.cron->StopAll();
}

}  // namespace
}  // namespace lumect::tui
