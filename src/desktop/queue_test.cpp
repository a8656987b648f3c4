/*
 * Runs a conversation backend against a scripted model server and checks how queued prompts and
 * slash commands behave. The main agent's requests are recognised by a marker in the system
 * prompt, and the first answer to them is held at a gate so that a test can act in the middle of a
 * turn. The turn tests keep one order: send a prompt, wait until the model was asked, queue or
 * cancel, open the gate, wait for the end event. What the page would receive is read back from a
 * recording emitter, while the slash command tests check returned values without running a turn.
 */
#include "desktop/queue.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/app.h"
#include "tests/support/chat_script.h"
#include "tests/support/desktop_fixture.h"
#include "tests/support/http_server.h"
#include "tests/support/recording_emitter.h"
#include "tests/support/temp_home.h"
#include "tools/read_file.h"
#include "tools/shell_tool.h"

namespace lumect::desktop {
namespace {

using namespace testsupport::chat;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testsupport::Gate;
using testsupport::LastUserText;
using testsupport::RecordedRequest;
using testsupport::RecordingEmitter;
using testsupport::ScriptedResponse;
using testsupport::SystemText;

// Make puts this at the head of the system prompt and fromMainAgent searches for it. Were it
// missing from the prompt, requests would get the plain "ok" answer and the waits for main chats
// would run out.
constexpr const char* kQueueBaseMark = "QUEUE-BASE-PROMPT";

// Keeps other requests out of the count: the handler in SetUp answers those without touching
// answered_, so they cannot use up the gated first answer.
bool fromMainAgent(const RecordedRequest& r) {
  return SystemText(r).find(kQueueBaseMark) != std::string::npos;
}

// The values of one event's occurrences, in order.
std::vector<base::Json> valuesOf(const RecordingEmitter& rec, const std::string& name) {
  std::vector<base::Json> out;
  for (const auto& e : rec.Named(name)) out.push_back(e.value);
  return out;
}

// A conversation backend on a scripted model service whose first answer waits at a gate, so that
// a test can queue prompts while the turn is known to be running.
class QueueTest : public testsupport::DesktopFixture {
 protected:
  void SetUp() override {
    DesktopFixture::SetUp();
    server_.On("POST", kChatPath, [this](const RecordedRequest& r) {
      if (!fromMainAgent(r)) return TextAnswer({"ok"});
      // fetch_add returns the value before the increment: the first main-agent request sees 0 and
      // gets the gated answer, later ones see 1 or more and are answered at once.
      const int n = answered_.fetch_add(1);
      auto answer = TextAnswer({n == 0 ? "first answer" : "second answer"});
      // The gate sits on the first piece of the stream, so the server has recorded the request
      // while its answer has yet to begin.
      if (n == 0) answer.stream.front().gate = gate_;
      return answer;
    });
  }
  void TearDown() override {
    // Opened before Shutdown, since a test that stopped early may have left an answer waiting and
    // the turn could not end. Tests that opened the gate themselves open it a second time here.
    gate_->Open();
    if (app_) app_->Shutdown(base::Context::Background());
    DesktopFixture::TearDown();
  }

  // Builds and starts an App and keeps it in app_, which is how TearDown finds it. A second call
  // in one test would replace that pointer, and TearDown would shut down the later App alone.
  std::shared_ptr<App> Make(std::map<std::string, config::SubagentProfile> profiles = {}) {
    auto cfg = Config();
    cfg.SubagentProfiles = std::move(profiles);
    auto parts =
        NewParts(cfg, {std::make_shared<tools::ShellTool>(), std::make_shared<tools::ReadTool>()});
    app_ = NewApp(parts.provider, parts.registry, parts.env,
                  std::string(kQueueBaseMark) + "\n\n" + std::string(kDisplayParagraph), cfg);
    // Set before Startup, so that events sent while starting are recorded too.
    app_->SetEmitter(rec_);
    app_->Startup(base::Context::Background());
    return app_;
  }

  std::vector<RecordedRequest> MainChats() const { return ChatRequests(fromMainAgent); }
  // Waits (in real time, at most 20 s) until the main agent has asked the model n times.
  bool WaitForMainChats(size_t n) const { return WaitForChatRequests(n, fromMainAgent); }

  // The skill goes into the working folder's own skills directory. Name and description are
  // written unquoted into the front matter, so they must stay on one line; the body after the
  // closing "---" is what a skill block later carries.
  void WriteSkill(const std::string& name, const std::string& description,
                  const std::string& body) {
    testsupport::TempHome::Write(
        home_.WorkDir() + "/.lumect/skills/" + name + "/SKILL.md",
        "---\nname: " + name + "\ndescription: " + description + "\n---\n" + body);
  }

  // Shared, because the scripted answer holds the same gate that the test opens.
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::atomic<int> answered_{0};
  std::shared_ptr<App> app_;
};

// --- the queue -----------------------------------------------------------------------------------

TEST_F(QueueTest, QueuedPromptsReachTheModelInTheSameTurnAsOneMessage) {
  auto app = Make();
  ASSERT_TRUE(app->SendPrompt("start"));
  // From here the first request is known to have gone out with "start" alone, so prompts queued
  // below cannot have been part of it.
  ASSERT_TRUE(WaitForMainChats(1));

  // Blankness is judged without the white space, yet an accepted text keeps its own: "  also this
  // " reaches the model with its blanks. The refused prompt also causes no queue:changed, as the
  // event list further down shows.
  auto blank = app->QueuePrompt(" \t\n ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Text(), "message cannot be empty");
  ASSERT_TRUE(app->QueuePrompt("  also this  "));
  ASSERT_TRUE(app->QueuePrompt("and that"));
  gate_->Open();
  auto done = rec_->WaitFor("agent:done");
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->value.is_null());

  // The first answer ended at a steering point, which handed the queue over: the model was asked
  // again within the turn, with the texts as written, joined by a line feed.
  auto chats = MainChats();
  ASSERT_EQ(chats.size(), 2u);
  EXPECT_EQ(LastUserText(chats[0]), "start");
  EXPECT_EQ(LastUserText(chats[1]), "  also this  \nand that");

  // The event carries the whole queue, not the change: one entry, then two, then none after the
  // handover.
  EXPECT_THAT(valuesOf(*rec_, "queue:changed"),
              ElementsAre(base::Json::array({"  also this  "}),
                          base::Json::array({"  also this  ", "and that"}), base::Json::array()));
  EXPECT_THAT(valuesOf(*rec_, "queue:delivered"),
              ElementsAre(base::Json("  also this  \nand that")));
  std::vector<std::string> order;
  for (const auto& name : rec_->Names()) {
    if (name.starts_with("queue:") || name == "agent:done") order.push_back(name);
  }
  // The emptied queue is reported before the delivered text, and both precede the end of the turn.
  EXPECT_THAT(order, ElementsAre("queue:changed", "queue:changed", "queue:changed",
                                 "queue:delivered", "agent:done"));
  EXPECT_THAT(app->TakeQueuedPrompts(), IsEmpty());
}

TEST_F(QueueTest, ACancelledTurnLeavesTheQueueForThePageToTakeBack) {
  auto app = Make();
  ASSERT_TRUE(app->SendPrompt("start"));
  ASSERT_TRUE(WaitForMainChats(1));
  ASSERT_TRUE(app->QueuePrompt("later"));
  ASSERT_TRUE(app->CancelTurn());
  // Opened after the cancel; the other way round, the answer could finish first and hand "later"
  // to the model.
  gate_->Open();
  auto done = rec_->WaitFor("agent:done");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->value, (base::Json{{"cancelled", true}}));

  EXPECT_EQ(MainChats().size(), 1u);
  EXPECT_THAT(rec_->Named("queue:delivered"), IsEmpty());
  // Drops the event that queueing caused, so that the one checked below can come from the take
  // alone.
  rec_->Clear();
  EXPECT_THAT(app->TakeQueuedPrompts(), ElementsAre("later"));
  EXPECT_THAT(valuesOf(*rec_, "queue:changed"), ElementsAre(base::Json::array()));
  // Taken back means gone.
  EXPECT_THAT(app->TakeQueuedPrompts(), IsEmpty());
}

TEST_F(QueueTest, AQueueOfAnotherAgentSessionCountsAsEmpty) {
  auto app = Make();
  // No turn was started: queueing needs an open conversation, not a running turn.
  ASSERT_TRUE(app->QueuePrompt("for the old session"));
  // A mode switch starts a new agent session.
  ASSERT_TRUE(app->SetUIMode("office"));
  rec_->Clear();
  // The stale prompt is not returned, but the take still reports an empty queue, so a page showing
  // the old entry learns that it is gone.
  EXPECT_THAT(app->TakeQueuedPrompts(), IsEmpty());
  EXPECT_THAT(valuesOf(*rec_, "queue:changed"), ElementsAre(base::Json::array()));

  // Queueing for the new session drops what the old one left.
  ASSERT_TRUE(app->QueuePrompt("old again"));
  // "old again" was queued in the office session. The switch starts another one, so "new" meets a
  // queue that belongs elsewhere and replaces it instead of joining it.
  ASSERT_TRUE(app->SetUIMode("code"));
  ASSERT_TRUE(app->QueuePrompt("new"));
  EXPECT_THAT(app->TakeQueuedPrompts(), ElementsAre("new"));
}

TEST_F(QueueTest, QueueingNeedsAnOpenConversation) {
  auto app = Make();
  // TearDown shuts the same App down again, so Shutdown has to bear being called twice.
  app->Shutdown(base::Context::Background());
  auto refused = app->QueuePrompt("hello");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "queueing requires an active conversation");
}

// --- slash commands ------------------------------------------------------------------------------

TEST_F(QueueTest, CompletionsListThePageCommandsSkillsAndProfilesByName) {
  WriteSkill("review", "Review the diff", "Look closely.");
  config::SubagentProfile profile;
  profile.ProviderConfig.ModelID = "small-model";
  // "review" is both a skill and a profile, which tests the order of equal names. "aaa-helper"
  // sorts before the commands, so a list that merely put commands, skills and profiles one after
  // the other would fail the sorting check.
  auto app = Make({{"review", profile}, {"aaa-helper", profile}});
  auto list = app->GetSlashCompletions();

  std::vector<std::string> commands;
  std::vector<std::string> names;
  for (const auto& c : list) {
    names.push_back(c.Name);
    if (!c.Skill && !c.Profile) commands.push_back(c.Name);
  }
  // The entries of kPageCommands in order of name; other commands of the registry do not show up.
  EXPECT_THAT(commands,
              ElementsAre("clear", "export", "help", "model", "models", "skills", "update"));
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));

  // The name alone is not enough, as "review" is listed twice; the flag picks the profile or the
  // other entry.
  auto find = [&](std::string_view name, bool profile) {
    auto it = std::find_if(list.begin(), list.end(), [&](const SlashCompletion& c) {
      return c.Name == name && c.Profile == profile;
    });
    return it == list.end() ? std::optional<SlashCompletion>() : *it;
  };
  EXPECT_EQ(find("help", false)->Description, "Show available commands");
  EXPECT_EQ(find("review", false),
            (SlashCompletion{.Name = "review", .Description = "Review the diff", .Skill = true}));
  EXPECT_EQ(
      find("aaa-helper", true),
      (SlashCompletion{
          .Name = "aaa-helper", .Description = "Subagent profile · small-model", .Profile = true}));
  // Equal names keep the order commands, skills, profiles.
  auto skill = std::find_if(list.begin(), list.end(), [](auto& c) { return c.Name == "review"; });
  // The search stops at the first "review", so its direct neighbour has to be the profile. Both
  // positions are checked before they are read.
  ASSERT_NE(skill, list.end());
  ASSERT_NE(skill + 1, list.end());
  EXPECT_TRUE(skill->Skill);
  EXPECT_TRUE((skill + 1)->Profile);

  base::Json j;
  to_json(j, *skill);
  // Compared as text, which also fixes the order of the keys.
  EXPECT_EQ(base::Marshal(j),
            R"({"name":"review","description":"Review the diff","skill":true,"profile":false})");
}

TEST_F(QueueTest, SlashPromptsResolveIntoSkillBlocksOrAreRefused) {
  WriteSkill("review", "Review the diff", "Look closely.");
  auto app = Make();
  // The two line feeds at the end belong to the block even when no text follows: "/review" alone
  // yields exactly this string.
  const std::string block = "<skill name=\"review\">\nLook closely.\n</skill>\n\n";
  struct Case {
    std::string text;
    std::string want;  // the prompt, or the error when refused
    bool refused = false;
  };
  // The name ends at the first space or line feed, and the rest loses its outer blanks: "/review
  // the parser changes " becomes the block plus "the parser changes". A refusal names the command
  // without its arguments. Unknown names, a slash further inside the text and blank prompts come
  // back unchanged as successes.
  const Case cases[] = {
      {"/review  the parser changes ", block + "the parser changes"},
      {"/review", block},
      {"/review\nfirst line\nsecond line", block + "first line\nsecond line"},
      {"/trace", "/trace is not yet available in the desktop app", true},
      {"/trace the session", "/trace is not yet available in the desktop app", true},
      // The page runs its own commands; one that reaches the backend is refused like the rest.
      {"/model gpt", "/model is not yet available in the desktop app", true},
      {"/nosuch thing", "/nosuch thing"},
      {"plain words /review", "plain words /review"},
      {"   ", "   "},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto got = app->ResolveSlashPrompt(c.text);
    if (c.refused) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().Text(), c.want) << c.text;
    } else {
      ASSERT_TRUE(got) << c.text << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.text;
    }
  }
}

}  // namespace
}  // namespace lumect::desktop
