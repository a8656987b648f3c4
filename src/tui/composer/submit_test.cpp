#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/fake_agent_session.h"
#include "tui/composer/prompt_history.h"
#include "tui/screen/test_keys.h"
#include "tui/transcript/transcript_fixture.h"

namespace lumect::tui {
namespace {

const char* const kBlocked =
    "\x1b[1mBlocked\x1b[22m — your prompt likely has an API key or token. We discourage sending "
    "them as input for security and safety. Use \x1b[1m/lumect-secrets\x1b[22m to configure "
    "secrets for this project. At your own risk, you can /bypass-secrets on this session.";

class SubmitTest : public ::testing::Test {
 protected:
  SubmitTest() { reset(); }
  void reset() {
    t.m = model();
    m.clock = &t.clock;
    m.width = 80;
    m.height = 24;
    m.viewport.SetWidth(80);
    m.viewport.SetHeight(20);
    fake = std::make_shared<testsupport::FakeAgentSession>();
    m.agentSession = fake;
    m.composer.input.SetWidth(40);
    m.composer.input.SetHeight(1);
    m.composer.input.Focus();
  }
  ui::Cmd submit(const std::string& text) {
    m.composer.input.SetValue(text);
    return m.handleKey(testkeys::key("enter"));
  }
  std::vector<std::string> prompts() const {
    std::vector<std::string> out;
    for (const auto& c : fake->CallsNamed("Prompt")) out.push_back(c.Text);
    return out;
  }
  static bool isQuit(const ui::Cmd& cmd) { return cmd && cmd().Is<ui::QuitMsg>(); }

  testing::Transcript t{80, 20};
  model& m = t.m;
  std::shared_ptr<testsupport::FakeAgentSession> fake;
};

TEST_F(SubmitTest, APromptIsSentTrimmedAndStartsATurn) {
  m.turnChars = 9;
  m.composer.pendingSecretSuggestion = "/lumect-secrets";
  const ui::Cmd cmd = submit("  hello there \n");
  EXPECT_TRUE(cmd);  // arms the listener and the busy indicator
  EXPECT_EQ(prompts(), std::vector<std::string>{"hello there"});
  ASSERT_EQ(m.items.size(), 1u);
  EXPECT_EQ(m.items[0].Kind, itemUser);
  EXPECT_EQ(m.items[0].Text, "hello there");
  EXPECT_TRUE(m.items[0].Done);
  EXPECT_EQ(m.items[0].ParentIdx, -1);
  EXPECT_TRUE(m.busy);
  EXPECT_EQ(m.turnChars, 0);
  EXPECT_EQ(m.turnStart, t.clock.WallNow());
  EXPECT_EQ(m.composer.softCancelText, "hello there");
  EXPECT_EQ(m.composer.input.Value(), "");
  EXPECT_EQ(m.composer.pendingSecretSuggestion, "");
  EXPECT_FALSE(m.ctx.IsDone());
  ASSERT_TRUE(m.cancel);
  m.cancel();
  EXPECT_TRUE(m.ctx.IsDone());  // the turn's own context, which the cancel keys use
}

TEST_F(SubmitTest, BlankComposerSubmitsNothing) {
  EXPECT_FALSE(submit("   \n  "));
  EXPECT_TRUE(fake->Calls().empty());
  EXPECT_TRUE(m.items.empty());
  EXPECT_FALSE(m.busy);
}

TEST_F(SubmitTest, ExitWords) {
  struct Row {
    const char* text;
    bool exitWord;
  };
  const Row rows[] = {{"exit", true},   {"quit", true},  {"Exit", true},
                      {"Quit", true},   {"/exit", true}, {"/quit", true},
                      {" quit ", true}, {"EXIT", false}, {"exit now", false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    // Idle main conversation: the program ends without a prompt.
    reset();
    const ui::Cmd cmd = submit(r.text);
    EXPECT_EQ(m.quitting, r.exitWord);
    EXPECT_EQ(isQuit(cmd), r.exitWord);
    EXPECT_EQ(prompts().size(), r.exitWord ? 0u : 1u);
    if (!r.exitWord) continue;

    // While a turn runs: refused with a notice, the word stays in the composer.
    reset();
    m.busy = true;
    EXPECT_FALSE(submit(r.text));
    EXPECT_FALSE(m.quitting);
    ASSERT_EQ(m.items.size(), 1u);
    EXPECT_EQ(m.items[0].Kind, itemError);
    EXPECT_EQ(m.items[0].Text,
              "Cannot exit while the agent is running. Cancel first (Ctrl+C) or wait.");
    EXPECT_EQ(m.composer.input.Value(), r.text);
    EXPECT_EQ(m.composer.queuedCount, 0);

    // In a sub-agent's conversation it only leaves that conversation.
    reset();
    m.activeConversation = "sub-1";
    EXPECT_FALSE(isQuit(submit(r.text)));
    EXPECT_FALSE(m.quitting);
    EXPECT_EQ(m.composer.input.Value(), "");
    EXPECT_TRUE(fake->Calls().empty());
  }
}

TEST_F(SubmitTest, TextSubmittedWhileTheAgentWorksIsQueued) {
  const std::function<void(model&)> states[] = {
      [](model& x) { x.busy = true; },
      [](model& x) { x.compacting = true; },
      [](model& x) { x.drainingCancelled = true; },
  };
  for (const auto& set : states) {
    reset();
    set(m);
    EXPECT_FALSE(submit("first"));
    submit(" second ");
    EXPECT_EQ(m.composer.queuedPrompt, "first\nsecond");
    EXPECT_EQ(m.composer.queuedCount, 2);
    EXPECT_EQ(m.composer.input.Value(), "");
    EXPECT_TRUE(m.items.empty());
    EXPECT_TRUE(fake->Calls().empty());
  }
}

TEST_F(SubmitTest, PastesAreSentExpandedAndShownAsPlaceholders) {
  const std::string ph = "[Pasted #1 +2 lines]";
  m.composer.pastedTexts[ph] = "line one\nline two";
  submit("look at " + ph + " and " + ph);
  EXPECT_EQ(prompts(),
            std::vector<std::string>{"look at line one\nline two and line one\nline two"});
  ASSERT_EQ(m.items.size(), 1u);
  EXPECT_EQ(m.items[0].Text, "look at " + ph + " and " + ph);
  EXPECT_EQ(m.items[0].PastedTexts.at(ph), "line one\nline two");
  EXPECT_TRUE(m.composer.pastedTexts.empty());
}

// Key-shaped tokens of each issuer's published format, and texts that only look alike.
TEST_F(SubmitTest, SecretShapes) {
  struct Row {
    std::string text;
    bool secret;
  };
  const std::string a20 = "Ab3dEf7hIj1lMn0pQr5t";
  const Row rows[] = {
      {"key AKIAIOSFODNN7EXAMPLE here", true},
      {"akiaiosfodnn7example", false},  // issued prefixes have a fixed case
      {"AKIAIOSFODNN7EXAMP", false},    // too short
      {"ghp_" + std::string(36, 'a'), true},
      {"gho_" + std::string(35, 'a'), false},
      {"ghs_" + std::string(40, 'Z') + "_x", true},
      {"github_pat_" + std::string(22, '1'), true},
      {"sk-ant-api03-" + a20, true},
      {"sk-proj-" + a20, true},
      {"my key is sk-" + a20 + " ok", true},
      {"xsk-" + a20 + "suffix", false},  // a prefix inside a word is no key's start
      {"key=sk-" + a20, true},           // after punctuation it is
      {"(sk-" + a20 + ")", true},
      {"rename task-" + a20 + " later", false},
      {"set subsamplingRatio to 0.5", false},
      {"sk-" + a20.substr(0, 19), false},
      {"sk_live_" + std::string(10, 'x'), true},
      {"pk_test_abc", false},
      {"token xoxb-123-abc", true},
      {"AIza" + std::string(35, '-'), true},
      {"npm_" + std::string(36, '9'), true},
      {"pypi-" + std::string(50, 'A'), true},
      {"gsk_" + a20, true},
      {"sk-or-v1-" + a20, true},
      {"Authorization: Bearer eyJhbGciOi.J9x_-abcdef", true},
      {"Bearer short", false},
      {"hf_" + a20, true},
      {"tvly-" + std::string(10, 'k'), true},
      {"BSA" + std::string(10, 'q'), true},
      {"please refactor the task-runner module and skip the disk check", false},
      {"", false},
  };
  for (const Row& r : rows) EXPECT_EQ(looksLikeSecret(r.text), r.secret) << r.text;
}

TEST_F(SubmitTest, AKeyShapedPromptIsBlockedUntilTheCheckIsBypassed) {
  const std::string text = "use sk-abcdefghij0123456789XYZ for the call";
  submit(text);
  EXPECT_TRUE(fake->Calls().empty());
  EXPECT_FALSE(m.busy);
  EXPECT_EQ(m.composer.input.Value(), "");
  ASSERT_EQ(m.items.size(), 1u);
  EXPECT_EQ(m.items[0].Kind, itemError);
  EXPECT_EQ(m.items[0].Text, kBlocked);
  EXPECT_EQ(m.composer.slashSuggestion, "/lumect-secrets");
  EXPECT_EQ(m.composer.pendingSecretSuggestion, "/lumect-secrets");

  m.composer.secretChecksBypassed = true;
  submit(text);
  EXPECT_EQ(prompts(), std::vector<std::string>{text});
  EXPECT_EQ(m.composer.pendingSecretSuggestion, "");
}

TEST_F(SubmitTest, ARefusedPromptIsNotKeptInThePromptHistory) {
  m.composer.promptHist = std::make_shared<promptHistory>();
  submit("use sk-abcdefghij0123456789XYZ for the call");
  ASSERT_EQ(m.items.size(), 1u);
  EXPECT_EQ(m.items[0].Kind, itemError);
  EXPECT_FALSE(historyUp(m.composer, "").has_value());
  submit("an ordinary prompt");
  EXPECT_EQ(historyUp(m.composer, ""), "an ordinary prompt");
}

// A shell command typed in a sub-agent's view goes on in the main conversation, whose transcript
// is the one saved: the view is left first, and the sub-agent's own list is kept. A compaction,
// which would replace the main transcript and the sub-agents' groups, is refused there.
TEST_F(SubmitTest, MainAgentWorkTypedInASubagentViewLeavesTheView) {
  for (const std::string text : {"!echo hi"}) {
    reset();
    conversationItem main;
    main.Kind = itemUser;
    main.Text = "main prompt";
    main.Done = true;
    conversationItem view = main;
    view.Text = "sub-agent task";
    m.mainItems = {main};
    m.items = {view};
    m.activeConversation = "agent-1";
    m.subAgentNumbers["agent-1"] = "1";
    m.composer.input.SetValue(text);
    (void)m.submitComposer();
    EXPECT_TRUE(m.activeConversation.empty()) << text;
    ASSERT_GE(m.items.size(), 2u) << text;
    EXPECT_EQ(m.items[0].Text, "main prompt") << text;
    for (const auto& it : m.items) EXPECT_NE(it.Text, "sub-agent task") << text;
    EXPECT_EQ(m.subAgentNumbers.count("agent-1"), 1u) << text;
  }
  reset();
  conversationItem main;
  main.Kind = itemUser;
  main.Text = "main prompt";
  main.Done = true;
  m.mainItems = {main};
  m.items = {main};
  m.items[0].Text = "sub-agent task";
  m.activeConversation = "agent-1";
  m.composer.input.SetValue("/compact");
  (void)m.submitComposer();
  EXPECT_FALSE(m.compacting);
  EXPECT_EQ(m.activeConversation, "agent-1");
  ASSERT_EQ(m.mainItems.size(), 1u);
  EXPECT_EQ(m.mainItems[0].Text, "main prompt");
  ASSERT_EQ(m.items.size(), 2u);
  EXPECT_EQ(m.items[1].Kind, itemError);
  EXPECT_NE(m.items[1].Text.find("Cannot compact from a sub-agent's conversation"),
            std::string::npos);
}

TEST_F(SubmitTest, ShellAndSlashTextsSkipTheSecretCheck) {
  const std::string key = "sk-abcdefghij0123456789XYZ";
  // A shell command never reaches the model.
  submit("!echo " + key);
  EXPECT_TRUE(fake->Calls().empty());
  ASSERT_EQ(m.items.size(), 1u);
  EXPECT_EQ(m.items[0].Text, "! echo " + key);
  EXPECT_FALSE(m.busy);
  // A slash text no command takes goes on as a prompt, unchecked.
  submit("/nosuchcommand " + key);
  EXPECT_EQ(prompts(), std::vector<std::string>{"/nosuchcommand " + key});
}

TEST_F(SubmitTest, ModePreambles) {
  const std::string plan = planModeBlock();
  EXPECT_EQ(plan.size(), 678u);
  EXPECT_TRUE(plan.starts_with("\n# PLAN MODE — READ-ONLY\n\nYou are operating in plan mode."));
  EXPECT_TRUE(plan.ends_with("do not attempt any writes or execution."));
  const std::string local = exploreModeBlock(false);
  const std::string web = exploreModeBlock(true);
  const std::string localTools = "read_file, glob, grep, shell, delegate, think";
  const std::string webTools =
      "read_file, glob, grep, shell, web_search, web_fetch, delegate, think";
  EXPECT_EQ(local.size(), 331u + 17u + localTools.size() + 1055u);
  EXPECT_EQ(web.size(), 331u + 82u + 17u + webTools.size() + 1055u);
  EXPECT_TRUE(local.starts_with("\n# EXPLORE MODE — READ-ONLY + SHELL\n"));
  EXPECT_NE(local.find("your summary\n\nAvailable tools: " + localTools + ".\nwrite_file"),
            std::string::npos);
  EXPECT_NE(web.find("when needed\nAvailable tools: " + webTools + ".\n"), std::string::npos);
  EXPECT_TRUE(web.ends_with("exit first, then summarize."));

  struct Row {
    bool planMode, exploreMode, webEnabled;
    std::string want;
  };
  const Row rows[] = {
      {false, false, false, "do it"},
      {true, false, false, plan + "\n\ndo it"},
      {true, true, true, plan + "\n\ndo it"},  // plan mode wins
      {false, true, false, local + "\n\ndo it"},
      {false, true, true, web + "\n\ndo it"},
  };
  for (const Row& r : rows) {
    reset();
    m.planMode = r.planMode;
    m.exploreMode = r.exploreMode;
    m.webEnabled = r.webEnabled;
    submit("do it");
    EXPECT_EQ(prompts(), std::vector<std::string>{r.want});
    ASSERT_EQ(m.items.size(), 1u);
    EXPECT_EQ(m.items[0].Text, "do it");  // the transcript shows what was typed
  }
}

}  // namespace
}  // namespace lumect::tui
