#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/fake_agent_session.h"
#include "tests/support/temp_home.h"
#include "tui/screen/layout.h"
#include "tui/screen/test_keys.h"
#include "tui/transcript/transcript_fixture.h"
#include "tui/view.h"

namespace lumect::tui {
namespace {

using testing::item;
using testkeys::key;

class KeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m.height = 24;
    m.agentSession = fake;
    m.composer.input.SetWidth(40);
    m.composer.input.SetHeight(1);
    m.composer.input.Focus();
  }
  // A fresh model on the fixture's clock and size.
  void reset() {
    t.m = model();
    m.clock = &t.clock;
    m.width = 80;
    m.viewport.SetWidth(80);
    m.viewport.SetHeight(20);
    SetUp();
  }
  ui::Cmd press(std::string_view name) { return m.handleKey(key(name)); }
  void type(std::string_view text) {
    for (char c : text) press(std::string(1, c));
  }
  static bool isQuit(const ui::Cmd& cmd) { return cmd && cmd().Is<ui::QuitMsg>(); }

  // The model prompts read and write the configuration file.
  testsupport::TempHome home;
  testing::Transcript t{80, 20};
  model& m = t.m;
  std::shared_ptr<testsupport::FakeAgentSession> fake =
      std::make_shared<testsupport::FakeAgentSession>();
};

// Each dialog layer takes the key before the main screen, where "esc" would end the program.
TEST_F(KeysTest, DialogLayersTakeKeysBeforeTheMainScreen) {
  struct Row {
    const char* name;
    std::function<void(model&)> open;
    std::function<bool(const model&)> stillOpen;
  };
  const Row rows[] = {
      // Without a session the answer re-arms no listener that would wait on the channel.
      {"question",
       [](model& x) {
         x.agentSession.reset();
         x.pendingQuestion = std::make_shared<agent::UserQuestionRequest>();
       },
       [](const model& x) { return x.pendingQuestion != nullptr; }},
      {"approval",
       [](model& x) {
         x.agentSession.reset();
         x.pendingApproval = std::make_shared<agent::ApprovalRequest>();
       },
       [](const model& x) { return x.pendingApproval != nullptr; }},
      {"default model",
       [](model& x) { x.pickers.pendingDefaultModel = defaultModelPrompt{.ref = "m"}; },
       [](const model& x) { return x.pickers.pendingDefaultModel.has_value(); }},
      {"reasoning",
       [](model& x) { x.pickers.pendingReasoning = reasoningPrompt{.levels = {"high"}}; },
       [](const model& x) { return x.pickers.pendingReasoning.has_value(); }},
      {"secrets wizard",
       [](model& x) {
         x.composer.secWizard.step = 1;
         x.composer.secWizard.savedInput = "draft";
       },
       [](const model& x) { return x.composer.secWizard.step != 0; }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    reset();
    r.open(m);
    m.composer.input.SetValue("typed");
    EXPECT_FALSE(isQuit(press("esc")));
    EXPECT_FALSE(m.quitting);
  }
  // The prompts that close on "esc" are closed; the wizard puts the saved composer text back.
  EXPECT_EQ(m.composer.secWizard.step, 0);
  EXPECT_EQ(m.composer.input.Value(), "draft");
}

TEST_F(KeysTest, DefaultModelPromptCursorAndKeys) {
  m.pickers.pendingDefaultModel = defaultModelPrompt{.ref = "m"};
  press("x");  // unknown keys do nothing
  EXPECT_TRUE(m.pickers.pendingDefaultModel.has_value());
  EXPECT_EQ(m.pickers.defaultModelCursor, 0);
  press("tab");
  EXPECT_EQ(m.pickers.defaultModelCursor, 1);
  press("k");
  EXPECT_EQ(m.pickers.defaultModelCursor, 0);
  press("enter");
  EXPECT_FALSE(m.pickers.pendingDefaultModel.has_value());
  EXPECT_EQ(m.composer.input.Value(), "");
}

TEST_F(KeysTest, SecretsWizardEditsTheComposerAndTakesTheTrimmedAnswer) {
  m.composer.secWizard.step = 1;
  type("ab");
  EXPECT_EQ(m.composer.input.Value(), "ab");
  press("enter");
  EXPECT_EQ(m.composer.input.Value(), "");
  EXPECT_TRUE(fake->Calls().empty());  // nothing is submitted to the agent
}

TEST_F(KeysTest, FocusedPillDropsFocusOnAnyKey) {
  m.subagentPillFocused = true;
  press("x");
  EXPECT_FALSE(m.subagentPillFocused);
  EXPECT_EQ(m.composer.input.Value(), "x");  // typed after the focus moved away

  m.subagentPillFocused = true;
  EXPECT_FALSE(isQuit(press("esc")));
  EXPECT_FALSE(m.subagentPillFocused);

  m.subagentPillFocused = true;
  press("enter");
  EXPECT_FALSE(m.subagentPillFocused);
  EXPECT_EQ(m.composer.input.Value(), "x");  // the switcher opens; nothing is submitted
  EXPECT_TRUE(fake->CallsNamed("Prompt").empty());
}

TEST_F(KeysTest, VimLayerIsSkippedByControlChordsAndPaging) {
  m.composer.vim.enabled = true;
  m.composer.input.SetValue("abc");
  press("ctrl+c");  // clears the composer, as on the main screen
  EXPECT_EQ(m.composer.input.Value(), "");
}

// "esc" and "ctrl+c": cancel a running turn (soft before any streamed text, else hard), clear
// the composer, or end the program.
TEST_F(KeysTest, EscAndCtrlCCancelClearOrQuit) {
  struct Row {
    const char* key;
    bool busy;
    int64_t turnChars;
    const char* composer;
    bool quits;
    const char* composerAfter;
  };
  const Row rows[] = {
      {"esc", false, 0, "some text", true, "some text"},
      {"ctrl+c", false, 0, "some text", false, ""},
      {"ctrl+c", false, 0, "   ", true, "   "},
      // Soft cancel before any answer text puts the prompt back into the composer.
      {"esc", true, 0, "", false, "the prompt"},
      {"ctrl+c", true, 0, "", false, "the prompt"},
      // Hard cancel once the answer streams leaves the composer alone.
      {"esc", true, 12, "", false, ""},
      {"ctrl+c", true, 12, "draft", false, "draft"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.key) + " busy=" + std::to_string(r.busy) +
                 " chars=" + std::to_string(r.turnChars) + " composer='" + r.composer + "'");
    reset();
    m.busy = r.busy;
    m.turnChars = r.turnChars;
    m.composer.softCancelText = "the prompt";
    m.composer.input.SetValue(r.composer);
    m.composer.pastedTexts["[Pasted #1]"] = "x";
    const ui::Cmd cmd = press(r.key);
    EXPECT_EQ(m.quitting, r.quits);
    EXPECT_EQ(isQuit(cmd), r.quits);
    EXPECT_EQ(m.composer.input.Value(), r.composerAfter);
    EXPECT_FALSE(m.busy);
  }
}

TEST_F(KeysTest, DrainingCancelledTurnCountsAsIdle) {
  m.drainingCancelled = true;
  m.composer.input.SetValue("text");
  press("ctrl+c");
  EXPECT_EQ(m.composer.input.Value(), "");
  EXPECT_FALSE(m.quitting);
  EXPECT_TRUE(isQuit(press("esc")));
}

TEST_F(KeysTest, ScrollKeysMoveTheTranscriptAndMarkItScrolled) {
  for (int i = 0; i < 60; ++i) t.addCached("line " + std::to_string(i) + "\n");
  recalcViewportHeight(m);
  m.updateViewport();
  ASSERT_TRUE(m.viewport.AtBottom());
  m.composer.input.SetValue("abc");
  m.screen.clickPinActive = true;

  EXPECT_TRUE(press("pgup"));  // the viewport's command and the scrollbar's hide timer
  EXPECT_TRUE(m.userScrolled);
  EXPECT_FALSE(m.screen.clickPinActive);
  EXPECT_TRUE(m.screen.scrollbarVisible);
  EXPECT_EQ(m.screen.lastScrollTime, t.clock.WallNow());

  // The global keys win over the composer's own bindings: nothing is deleted.
  press("ctrl+u");
  press("ctrl+d");
  EXPECT_EQ(m.composer.input.Value(), "abc");
  EXPECT_TRUE(m.userScrolled);

  for (int i = 0; i < 10 && !m.viewport.AtBottom(); ++i) press("pgdown");
  ASSERT_TRUE(m.viewport.AtBottom());
  EXPECT_FALSE(m.userScrolled);
}

TEST_F(KeysTest, CtrlDStopsStreamingSubagentsOnlyWhenNoTurnRuns) {
  for (int i = 0; i < 40; ++i) t.addCached("line " + std::to_string(i) + "\n");
  const int g = t.add(testing::group("helper", 1, -1, false));
  auto state = std::make_shared<streamState>();
  state->Busy = true;
  m.subagentStreamState["sub-helper"] = state;
  recalcViewportHeight(m);
  m.updateViewport();

  m.busy = true;
  const size_t before = m.items.size();
  press("ctrl+d");
  EXPECT_EQ(m.items.size(), before);
  EXPECT_FALSE(m.items[static_cast<size_t>(g)].Done);

  m.busy = false;
  press("ctrl+d");
  EXPECT_TRUE(m.items[static_cast<size_t>(g)].Done);
  ASSERT_EQ(m.items.size(), before + 1);
  EXPECT_EQ(m.items.back().Kind, itemSystem);
  EXPECT_EQ(m.items.back().Text, "Stopped all sub-agents.");
  EXPECT_TRUE(m.items.back().Done);
}

TEST_F(KeysTest, CtrlXTogglesTheNewestExpandableItem) {
  t.add(item(itemThinking, "pondering"));
  t.add(testing::call("read_file", "path=a.go", "r1"));
  const int call = static_cast<int>(m.items.size()) - 1;
  conversationItem res = item(itemToolResult, "1\tpackage a\n2\tfunc A() {}");
  res.ToolID = "r1";
  t.add(res);
  conversationItem shortRes = item(itemToolResult, "ok");
  shortRes.ToolID = "r2";
  t.add(shortRes);  // one short line: passed over
  m.updateViewport();

  std::vector<int> levels;
  for (const auto& it : m.items) levels.push_back(it.DisplayLevel);
  press("ctrl+x");
  int changed = -1;
  for (size_t i = 0; i < m.items.size(); ++i) {
    if (m.items[i].DisplayLevel != levels[i]) {
      EXPECT_EQ(changed, -1) << "only one item changes";
      changed = static_cast<int>(i);
    }
  }
  // The multi-line result is folded into its call, so the call is the newest expandable item.
  EXPECT_EQ(changed, call);

  // Nothing expandable: nothing changes.
  reset();
  t.add(item(itemAssistant, "answer"));
  t.add(item(itemThinking, ""));
  press("ctrl+x");
  for (const auto& it : m.items) EXPECT_EQ(it.DisplayLevel, 0);
}

TEST_F(KeysTest, CtrlATwiceRestoresAUniformFoldState) {
  t.add(item(itemThinking, "pondering"));
  t.add(testing::call("read_file", "path=a.go", "r1"));
  conversationItem res = item(itemToolResult, "1\tpackage a\n2\tfunc A() {}");
  res.ToolID = "r1";
  t.add(res);
  t.add(item(itemAssistant, "answer"));
  // Every expandable item folded: thinking at 0, the call and its result at 3.
  m.items[1].DisplayLevel = 3;
  m.items[2].DisplayLevel = 3;
  m.updateViewport();
  std::vector<int> before;
  for (const auto& it : m.items) before.push_back(it.DisplayLevel);
  press("ctrl+a");
  std::vector<int> once;
  for (const auto& it : m.items) once.push_back(it.DisplayLevel);
  EXPECT_NE(once, before);
  EXPECT_EQ(once.back(), before.back());  // the answer is not expandable
  press("ctrl+a");
  std::vector<int> twice;
  for (const auto& it : m.items) twice.push_back(it.DisplayLevel);
  EXPECT_EQ(twice, before);
}

// "up" and "down" move inside the composer first, then reach the queue, the pill or the history.
TEST_F(KeysTest, UpAndDownWalkTheComposerEdges) {
  m.composer.input.SetValue("ab\ncd");
  m.composer.input.SetCursor(1, 1);
  press("up");
  EXPECT_EQ(m.composer.input.Line(), 0);
  m.composer.input.SetCursor(0, 1);
  press("up");
  EXPECT_EQ(m.composer.input.Line(), 0);
  EXPECT_EQ(m.composer.input.Column(), 0);
  press("up");  // history: nothing older, the text stays
  EXPECT_EQ(m.composer.input.Value(), "ab\ncd");

  press("down");
  EXPECT_EQ(m.composer.input.Line(), 1);
  m.composer.input.SetCursor(1, 0);
  press("down");
  EXPECT_EQ(m.composer.input.Column(), 2);  // to the very end
  press("down");
  EXPECT_FALSE(m.subagentPillFocused);
  m.subAgentNumbers["sub-1"] = "1";
  press("down");
  EXPECT_TRUE(m.subagentPillFocused);
}

TEST_F(KeysTest, UpOnAnEmptyComposerTakesTheQueueBack) {
  m.composer.queuedPrompt = "first\nsecond";
  m.composer.queuedCount = 2;
  m.composer.input.SetValue("  ");
  press("up");
  EXPECT_EQ(m.composer.input.Value(), "first\nsecond");
  EXPECT_EQ(m.composer.queuedPrompt, "");
  EXPECT_EQ(m.composer.queuedCount, 0);
  EXPECT_EQ(m.composer.input.Line(), 1);  // cursor at the end
}

TEST_F(KeysTest, SuggestionsAreAcceptedByTabAndRightAndOfferedAgainByDown) {
  m.composer.input.SetValue("/lum");
  m.composer.slashSuggestion = "ect-secrets";
  press("tab");
  EXPECT_EQ(m.composer.input.Value(), "/lumect-secrets");
  EXPECT_EQ(m.composer.slashSuggestion, "");
  m.composer.input.SetValue("/lum");
  m.composer.slashSuggestion = "ect-secrets";
  press("right");
  EXPECT_EQ(m.composer.input.Value(), "/lumect-secrets");

  m.composer.input.Reset();
  m.composer.pendingSecretSuggestion = "/lumect-secrets";
  press("down");
  EXPECT_EQ(m.composer.slashSuggestion, "/lumect-secrets");
}

}  // namespace
}  // namespace lumect::tui
