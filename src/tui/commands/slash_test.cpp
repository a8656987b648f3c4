/*
 * Runs slash commands through the model the way a user would: submit() puts text in the composer
 * and presses Enter, and the test then reads the newest transcript item, the model's fields and
 * the calls recorded by the fake agent session. A recorded Prompt call means the text reached the
 * agent; none means it was answered, refused or queued locally. Within a test one model lives
 * across submits, so a busy flag or a started turn carries over to the next command. Steps that
 * need an idle model therefore clear busy or call finishTurnLifecycle() first.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "provider/message.h"
#include "session/session.h"
#include "skills/commands.h"
#include "skills/skills.h"
#include "tests/support/fake_agent_session.h"
#include "tests/support/temp_home.h"
#include "tui/screen/test_keys.h"
#include "tui/transcript/transcript_fixture.h"
#include "tui/turn/turn_testing.h"

namespace lumect::tui {
namespace {

// Members initialise in declaration order: t, then m as a reference into it, then fake. The
// constructor body runs after all three, so it can size the input and hand the fake to the model.
class SlashTest : public ::testing::Test {
 protected:
  SlashTest() {
    m.height = 24;
    m.composer.input.SetWidth(40);
    m.composer.input.SetHeight(1);
    m.composer.input.Focus();
    m.agentSession = fake;
  }
  // Installs a registry with the skills and the command table over it.
  void installSkills(std::vector<skills::Skill> list) {
    std::shared_ptr<skills::Registry> reg = skills::Registry::NewLoader();
    // A failing ASSERT returns from this helper only, not from the test that called it; the test
    // then goes on with the registries the model had before.
    ASSERT_TRUE(reg->ReplaceOwner(skills::kPluginsOwner, list));
    // The model and the command table share this one registry, so both work from the same skills.
    m.skillReg = reg;
    m.commands = skills::NewCommandRegistry(reg);
  }
  // Replaces whatever the input held and returns the command that Enter produced without running
  // it. Work deferred to that command happens only if the test runs it.
  ui::Cmd submit(const std::string& text) {
    m.composer.input.SetValue(text);
    return m.handleKey(testkeys::key("enter"));
  }
  // Comparing the result with a one-element vector checks the number of calls as well as the text;
  // an empty result means no such call was recorded.
  std::vector<std::string> texts(const std::string& call) const {
    std::vector<std::string> out;
    for (const auto& c : fake->CallsNamed(call)) out.push_back(c.Text);
    return out;
  }
  // Needs at least one item, as back() on an empty vector is undefined.
  const conversationItem& last() const { return m.items.back(); }
  // Returns the group's index in m.items, which tests use to change the group or to name it as a
  // parent.
  int addRunningGroup() { return t.add(testing::group("1.", 1, -1, /*done=*/false)); }

  testing::Transcript t{80, 20};
  model& m = t.m;
  std::shared_ptr<testsupport::FakeAgentSession> fake =
      std::make_shared<testsupport::FakeAgentSession>();
};

// A command written with an argument it does not take, a wrong case or a name glued to more
// letters is no command: it goes to the model as typed, and a key in it is not checked.
TEST_F(SlashTest, TextsNoRowTakesGoToTheModelUnchecked) {
  // The last text holds the same key that SecretCommands sees stopped in plain text, so its
  // arrival in Prompt shows that no check ran on it.
  for (const std::string text : {"/clear now", "/Clear", "/plan please", "/cost x", "/vim on",
                                 "/btwx", "/history x", "/settings other", "/fork 3", "/doctor now",
                                 "/compactx", "/nosuch sk-abcdefghij0123456789XYZ"}) {
    SCOPED_TRACE(text);
    m.items.clear();
    // A new fake starts with no recorded calls, so each text is compared against its own Prompt
    // call alone.
    fake = std::make_shared<testsupport::FakeAgentSession>();
    m.agentSession = fake;
    // Ends the turn that the previous text started; with it still running, the next text would be
    // queued and not sent.
    m.finishTurnLifecycle();
    submit(text);
    EXPECT_EQ(texts("Prompt"), std::vector<std::string>{text});
    ASSERT_EQ(m.items.size(), 1u);
    EXPECT_EQ(m.items[0].Kind, itemUser);
    EXPECT_EQ(m.items[0].Text, text);
  }
}

TEST_F(SlashTest, Btw) {
  m.busy = true;  // allowed during a turn
  m.turnLifecycle.state = turnState::running;
  submit("/btw");
  EXPECT_EQ(last().Kind, itemSystem);
  EXPECT_EQ(last().Text, "/btw requires a message. Usage: /btw <context>");
  EXPECT_TRUE(texts("InjectContext").empty());

  // The blanks around the message are trimmed while those between its words stay.
  submit("/btw   the tests live in ./t   ");
  EXPECT_EQ(texts("InjectContext"), std::vector<std::string>{"the tests live in ./t"});
  EXPECT_EQ(last().Text, "btw: the tests live in ./t");
  EXPECT_TRUE(last().Done);
  EXPECT_EQ(last().ParentIdx, -1);
  // Ordinary text sent while busy would wait in the queue, so both checks are needed to show that
  // the note took neither path and went only through InjectContext.
  EXPECT_TRUE(texts("Prompt").empty());
  EXPECT_TRUE(m.composer.queuedPrompt.empty());
}

TEST_F(SlashTest, ClearRefusals) {
  m.busy = true;
  submit("/clear");
  EXPECT_EQ(last().Kind, itemError);
  EXPECT_EQ(last().Text, "Cannot clear while the agent is running. Cancel first (Ctrl+C) or wait.");
  m.busy = false;

  // A running sub-agent group refuses; open Plan and Explore groups do not count.
  m.togglePlanMode();
  const int explore = t.add(testitems::itemBuilder(itemTaskGroup, "Explore").done(false).v);
  m.exploreGroupIdx = explore;
  addRunningGroup();
  submit("/clear");
  EXPECT_EQ(last().Text,
            "Cannot clear while sub-agents are running. Wait for them to finish or kill them "
            "first.");
  EXPECT_TRUE(fake->CallsNamed("ClearMessages").empty());

  // While a sub-agent conversation is on screen, the main conversation's groups are counted.
  m.activeConversation = "sub-1";
  // items holds the conversation on screen and mainItems the main one set aside. The copy has to
  // come before items is replaced, or the running group would be gone and nothing would be left to
  // refuse the clear.
  m.mainItems = m.items;
  m.items = {testing::item(itemAssistant, "sub-agent talk")};
  submit("/clear");
  EXPECT_EQ(last().Kind, itemError);
  EXPECT_TRUE(fake->CallsNamed("ClearMessages").empty());
}

// The turn's end left its transcript to a save off the loop; a /clear before that save ran writes
// it into the record it leaves, and the late save writes nothing into the new one.
TEST_F(SlashTest, ClearWritesAQueuedTranscriptIntoTheRecordItLeaves) {
  testsupport::TempHome home;
  m.sess = std::make_shared<session::Session>(session::New("p", "m", home.WorkDir()));
  provider::Message hi;
  hi.Role = std::string(provider::kRoleUser);
  hi.Content = "hi";
  m.sess->Messages = {hi};
  t.add(testing::item(itemUser, "before the clear"));
  // Builds the save without running it, which leaves it pending across the /clear below.
  const ui::Cmd lateSave = m.saveItemsInBackground();
  // Copies the ID, because m.sess names another record once the clear is done.
  const std::string left = m.sess->ID;

  submit("/clear");
  ASSERT_NE(m.sess->ID, left);
  (void)lateSave();
  // Reads the old record back from the store, so the check covers what was written and not what is
  // still in memory.
  auto old = session::Store::Default().Load(left);
  ASSERT_TRUE(old) << old.error().Message();
  EXPECT_NE(old->RawItems.Text().find("before the clear"), std::string::npos);
  EXPECT_EQ(m.sess->RawItems.Text().find("before the clear"), std::string::npos);
}

TEST_F(SlashTest, ClearResetsTheConversationButKeepsModesAndQueue) {
  m.version = "1.2.3";
  m.togglePlanMode();
  const int group = addRunningGroup();
  // A group still running would make /clear refuse, as ClearRefusals shows, so it is marked done
  // before the command.
  m.items[static_cast<size_t>(group)].Done = true;
  t.add(testing::call("read_file", "{}", "call-1", group));
  // The values set from here on differ from those a clear must leave, so a skipped reset shows up:
  // 5000 tokens and 40 percent, for example, must both read 0 afterwards. The queued prompt is the
  // exception and must survive.
  m.subAgentGroups["sub-1."] = group;
  m.subAgentNumbers["sub-1."] = "1";
  m.delegateLaunchLevel["sub-1."] = 1;
  m.streamItems[streamBlockID{}] = 0;
  m.activeTaskGroup = group;
  m.contextUsedTokens = 5000;
  m.contextPercent = 40;
  m.composer.queuedPrompt = "next";
  m.settledIdx = 2;

  submit("/clear");
  EXPECT_EQ(fake->CallsNamed("ClearMessages").size(), 1u);
  // The transcript returns to the start-up items, not to an empty list. ASSERT stops the test
  // before items[0] is read if the counts differ.
  ASSERT_EQ(m.items.size(), m.startupItems().size());
  EXPECT_EQ(m.items[0].Text, m.startupItems()[0].Text);
  EXPECT_TRUE(m.toolCallIndex.empty());
  EXPECT_TRUE(m.subAgentGroups.empty());
  EXPECT_TRUE(m.subAgentNumbers.empty());
  EXPECT_TRUE(m.delegateLaunchLevel.empty());
  EXPECT_TRUE(m.streamItems.empty());
  // These fields are indexes into items, so they must not outlive the old list; -1 stands for no
  // group.
  EXPECT_EQ(m.activeTaskGroup, -1);
  EXPECT_EQ(m.planGroupIdx, -1);
  EXPECT_EQ(m.exploreGroupIdx, -1);
  EXPECT_EQ(m.settledIdx, 0);
  EXPECT_EQ(m.contextUsedTokens, 0);
  EXPECT_EQ(m.contextPercent, 0);
  EXPECT_TRUE(m.contextEstimated);
  // Plan mode stays on even though planGroupIdx was reset: the mode belongs to the user's
  // settings, the group to the cleared transcript.
  EXPECT_TRUE(m.planMode);
  EXPECT_EQ(m.composer.queuedPrompt, "next");
}

TEST_F(SlashTest, CostReport) {
  struct Row {
    const char* name;
    agent::CostBreakdown costs;
    std::string want;
  };
  // The bare row shows that the model and cache lines drop out when there is nothing to report.
  // The full row pins the rounding: 999 stays as it is, 1500 becomes 1.5k, 12345 becomes 12k and
  // 2000000 becomes 2.0m, while $0.004 shows as $0.00 and $0.005 as $0.01.
  const Row rows[] = {
      {"bare session",
       {},
       "Session cost: $0.00\n"
       "  Input:       0 tokens ($0.00)\n"
       "  Output:      0 tokens ($0.00)\n"
       "  Turns: 0"},
      {"every line",
       {.TotalCostUSD = 1.236,
        .InputTokens = 12345,
        .OutputTokens = 999,
        .CacheReadTokens = 1500,
        .CacheWriteTokens = 2000000,
        .InputCostUSD = 0.004,
        .OutputCostUSD = 0.005,
        .CacheReadCost = 0.1,
        .CacheWriteCost = 2,
        .Turns = 7,
        .ModelID = "m-large"},
       "Session cost: $1.24\n"
       "  Model: m-large\n"
       "  Input:       12k tokens ($0.00)\n"
       "  Output:      999 tokens ($0.01)\n"
       "  Cache read:  1.5k tokens ($0.10)\n"
       "  Cache write: 2.0m tokens ($2.00)\n"
       "  Turns: 7"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    fake->costs = r.costs;
    submit("/cost");
    EXPECT_EQ(last().Kind, itemSystem);
    EXPECT_EQ(last().Text, r.want);
  }
}

TEST_F(SlashTest, CompactGuardAndFocus) {
  m.busy = true;
  submit("/compact");
  EXPECT_EQ(last().Kind, itemError);
  EXPECT_EQ(last().Text,
            "Cannot compact while the agent is running. The agent compacts automatically when "
            "needed.");
  // A refused /compact must leave the flag down, since a raised one makes other commands refuse,
  // as /init does in the next test.
  EXPECT_FALSE(m.compacting);
  m.busy = false;

  submit("/compact keep the API notes");
  EXPECT_TRUE(m.compacting);
  EXPECT_EQ(m.compactFocus, "keep the API notes");
  EXPECT_EQ(last().Text, "Compacting conversation (focus: keep the API notes)...");
  EXPECT_TRUE(texts("Prompt").empty());
}

TEST_F(SlashTest, GuardsOfInitPlanSubagentsAndUpdate) {
  // busy is still false here, so compacting alone is enough to stop /init.
  m.compacting = true;
  submit("/init");
  EXPECT_EQ(last().Kind, itemError);
  EXPECT_EQ(last().Text, "Cannot run /init while another turn is active or finishing.");
  m.compacting = false;

  m.busy = true;
  submit("/plan");
  EXPECT_FALSE(m.planMode);
  // The refusal has to come before the session is told, or the agent and the model would disagree
  // about the mode.
  EXPECT_TRUE(fake->CallsNamed("SetPlanMode").empty());
  m.busy = false;
  submit("/plan");
  EXPECT_TRUE(m.planMode);

  const size_t shown = m.items.size();
  submit("/subagents");
  EXPECT_EQ(m.items.size(), shown);

  // The returned command is never run, so the check stays in progress and the second /update meets
  // updateChecking still set.
  EXPECT_TRUE(submit("/update"));
  EXPECT_TRUE(m.pickers.updateChecking);
  EXPECT_FALSE(submit("/update")) << "a second /update starts no other check";
}

TEST_F(SlashTest, ForkRefusals) {
  m.busy = true;
  submit("/fork");
  // There is no session record at this point either, yet the message names the running turn: that
  // guard comes first.
  EXPECT_EQ(last().Text,
            "Cannot fork while a turn is running, cancelling, or compacting. Wait for it to "
            "finish.");
  m.busy = false;
  submit("/fork");  // no session record: a remote session
  EXPECT_EQ(last().Kind, itemError);
  EXPECT_EQ(last().Text, "Forking by turn is unavailable for remote sessions.");
}

TEST_F(SlashTest, VimTogglesModeAndClearsItsBuffer) {
  // Something is left in the buffer before each toggle, "d" here and "g" below, so that switching
  // on and switching off are both shown to clear it.
  m.composer.vim.buffer = "d";
  submit("/vim");
  EXPECT_TRUE(m.composer.vim.enabled);
  EXPECT_EQ(m.composer.vim.mode, vimMode::Normal);
  EXPECT_EQ(m.composer.vim.buffer, "");
  EXPECT_EQ(last().Text, "Vim mode ON");
  m.composer.vim.buffer = "g";
  m.composer.vim.mode = vimMode::Insert;  // NORMAL mode's Enter edits nothing and submits nothing
  submit("/vim");
  EXPECT_FALSE(m.composer.vim.enabled);
  EXPECT_EQ(m.composer.vim.mode, vimMode::Insert);
  EXPECT_EQ(m.composer.vim.buffer, "");
  EXPECT_EQ(last().Text, "Vim mode OFF");
}

TEST_F(SlashTest, SecretCommands) {
  const std::string key = "my key is sk-abcdefghij0123456789XYZ";
  submit(key);
  EXPECT_TRUE(texts("Prompt").empty());
  submit("/bypass-secrets");
  EXPECT_TRUE(m.composer.secretChecksBypassed);
  EXPECT_EQ(last().Text,
            "Secret detection bypassed for this session. Secrets in your input will no longer "
            "be blocked.");
  // The same text that was held back above now passes, so the bypass is the only difference
  // between the two submits.
  submit(key);
  EXPECT_EQ(texts("Prompt"), std::vector<std::string>{key});
  // The accepted prompt started a turn, which is ended so that the wizard command meets an idle
  // model.
  m.finishTurnLifecycle();

  // Leftovers of an earlier run: the wizard must start again at step 1 without them, and must not
  // bring the saved draft back into the input.
  m.composer.secWizard.name = "OLD";
  m.composer.secWizard.value = "old";
  m.composer.secWizard.savedInput = "draft";
  submit("/lumect-secrets");
  EXPECT_EQ(m.composer.secWizard.step, 1);
  EXPECT_EQ(m.composer.secWizard.name, "");
  EXPECT_EQ(m.composer.secWizard.value, "");
  EXPECT_EQ(m.composer.secWizard.savedInput, "");
  EXPECT_EQ(m.composer.input.Value(), "");
  EXPECT_EQ(last().Kind, itemSystem);
  EXPECT_EQ(last().Text, "Secret configuration wizard\n" + m.composer.secWizard.prompt());
}

TEST_F(SlashTest, RegistryAnswersHelpAndSkills) {
  // The skill named help collides with a built-in command; /help must answer with the help text
  // and not with the skill's content.
  installSkills({{.Name = "review", .Description = "Review a change", .Content = "Check it."},
                 {.Name = "help", .Content = "never reached"}});
  submit("/help");
  EXPECT_EQ(last().Kind, itemSystem);
  EXPECT_EQ(last().Text, m.commands->helpText());
  submit("/skills");
  EXPECT_EQ(last().Text, m.commands->skillsText());
  EXPECT_NE(last().Text.find("/review — Review a change"), std::string::npos);
  EXPECT_TRUE(texts("Prompt").empty());
}

TEST_F(SlashTest, SkillCommandStartsATurnWithTheSkillBlock) {
  installSkills({{.Name = "review", .Content = "Check \"it\"."},
                 {.Name = "plan", .Content = "never reached"}});
  // Of the two blanks, the first separates the name from the argument and the second belongs to
  // the argument. The prompt therefore ends in " src/a.cpp" after the block's empty line, and the
  // quotes in the skill's content arrive unescaped.
  const ui::Cmd cmd = submit("/review  src/a.cpp");
  EXPECT_TRUE(cmd);
  EXPECT_EQ(texts("Prompt"), std::vector<std::string>{
                                 "<skill name=\"review\">\nCheck \"it\".\n</skill>\n\n src/a.cpp"});
  EXPECT_EQ(last().Kind, itemUser);
  EXPECT_EQ(last().Text, "/review  src/a.cpp");
  EXPECT_TRUE(m.busy);
  EXPECT_TRUE(m.cancel);
  m.finishTurnLifecycle();

  // Without an argument the shown text keeps its trailing blank; plan mode's block goes first.
  m.togglePlanMode();
  submit("/review");
  EXPECT_EQ(last().Text, "/review ");
  EXPECT_EQ(texts("Prompt").back(),
            planModeBlock() + "\n\n<skill name=\"review\">\nCheck \"it\".\n</skill>\n\n");
  m.finishTurnLifecycle();

  // A skill named like a built-in command is never reached by that name.
  submit("/plan");
  // Plan mode was on from the toggle above, so false here proves that the built-in command ran;
  // the Prompt count staying at 2 proves that the skill did not.
  EXPECT_FALSE(m.planMode);
  EXPECT_EQ(texts("Prompt").size(), 2u);

  // During a turn the text waits in the queue as typed, to be resolved when it is sent.
  m.busy = true;
  submit("/review later");
  EXPECT_EQ(m.composer.queuedPrompt, "/review later");
  EXPECT_EQ(texts("Prompt").size(), 2u);
}

TEST_F(SlashTest, DoctorShowsTheReport) {
  testsupport::TempHome home;
  m.workingDir = home.WorkDir();
  m.agentSession = nullptr;  // no event listener among the commands run below
  const ui::Cmd checks = submit("/doctor");
  // The checks run off the loop: the report shows once their message comes back.
  ASSERT_TRUE(m.items.empty() || !last().Text.starts_with("lumect doctor\n"));
  // What Update returns is dropped, so any follow-up commands are not run.
  for (const auto& msg : testing::runCommands(checks)) (void)m.Update(msg);
  EXPECT_EQ(last().Kind, itemSystem);
  EXPECT_TRUE(last().Text.starts_with("lumect doctor\n")) << last().Text;
  EXPECT_NE(last().Text.find(" passed"), std::string::npos);
}

}  // namespace
}  // namespace lumect::tui
