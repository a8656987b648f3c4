/*
 * Checks the fork selector at two levels. The first tests call forkTurns and the label helpers
 * directly, with hand-built items and messages whose results are compared as short text outlines.
 * The selector tests run a model from the shared turn fixture: a typed "/fork" fills the picker
 * state, key presses pass through the model's update, and the results are read from that state,
 * the transcript, the rendered screen and the session store. Items and agent messages must be
 * built in step, because forkTurns pairs them by order. A replacement save function has to be set
 * after "/fork", which installs the default one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "session/session.h"
#include "tests/support/temp_home.h"
#include "tui/model/messages.h"
#include "tui/pickers/fork_turns.h"
#include "tui/screen/layout.h"
#include "tui/screen/test_keys.h"
#include "tui/transcript/items_store.h"
#include "tui/turn/turn_testing.h"
#include "tui/view.h"
#include "ui/key.h"

namespace lumect::tui {
namespace {

// For the role "tool" the text doubles as the id of the call being answered, so forkMsg("tool",
// "c1") closes a call made with {"c1"}.
provider::Message forkMsg(const std::string& role, const std::string& text,
                          std::vector<std::string> calls = {}) {
  provider::Message m;
  m.Role = role;
  m.Content = text;
  if (role == "tool") m.ToolCallID = text;
  if (!calls.empty()) {
    // ToolCalls is left unset for a message without calls, so the list has to be created before
    // anything is pushed into it.
    m.ToolCalls.emplace();
    for (auto& id : calls) m.ToolCalls->push_back({.ID = id, .Name = "bash", .Args = "{}"});
  }
  return m;
}

// The default parent of -1 makes a top-level item; an index of zero or more nests it.
conversationItem forkItem(itemKind kind, const std::string& text, int parent = -1) {
  conversationItem it;
  it.Kind = kind;
  it.Text = text;
  it.Done = true;
  it.ParentIdx = parent;
  return it;
}

// Turns as "number:item..itemEnd:messageEnd:label", one per line.
std::string forkOutline(const std::vector<forkTurn>& turns) {
  std::ostringstream out;
  for (const auto& t : turns) {
    out << t.turnNumber << ":" << t.itemIndex << ".." << t.itemEnd << ":" << t.messageEnd << ":"
        << t.label << "\n";
  }
  return out.str();
}

// Each case states the whole expected list, so an empty string means that no turn may be offered.
TEST(ForkTurnsTest, OffersCleanlyEndedTurns) {
  const auto U = itemUser;
  const auto A = itemAssistant;
  struct Case {
    const char* name;
    std::vector<conversationItem> items;
    std::vector<provider::Message> messages;
    const char* want;
  };
  // In the note case the boundaries are messages 0, 2 and 3. The note takes the second, so "two"
  // at item 3 starts at message 3 and is printed as 2:3..5:5. In the nested case the child prompt
  // neither counts as a turn nor ends the one around it, so turn 1 runs to item 4.
  const std::vector<Case> cases = {
      {"two answered turns",
       {forkItem(U, "one"), forkItem(A, "a1"), forkItem(U, "two"), forkItem(A, "a2")},
       {forkMsg("user", "one"), forkMsg("assistant", "a1"), forkMsg("user", "two"),
        forkMsg("assistant", "a2")},
       "1:0..2:2:one\n2:2..4:4:two\n"},
      // The note's injected message is a boundary of its own, so the later turn keeps its range.
      {"btw note between turns",
       {forkItem(U, "one"), forkItem(A, "a1"), forkItem(itemSystem, "btw: mind the tests"),
        forkItem(U, "two"), forkItem(A, "a2")},
       {forkMsg("user", "one"), forkMsg("assistant", "a1"), forkMsg("user", "mind the tests"),
        forkMsg("user", "two"), forkMsg("assistant", "a2")},
       "1:0..2:2:one\n2:3..5:5:two\n"},
      {"compaction summary is no boundary",
       {forkItem(itemSystem, "Conversation compacted"), forkItem(U, "three"), forkItem(A, "a3")},
       {forkMsg("user", "Here is a summary of our conversation so far:\n\nearlier work"),
        forkMsg("assistant", "noted"), forkMsg("user", "three"), forkMsg("assistant", "a3")},
       "1:1..3:4:three\n"},
      // The open call spoils its own turn and every later one.
      {"tool call left open",
       {forkItem(U, "one"), forkItem(A, "a1"), forkItem(U, "two"), forkItem(itemToolCall, "ls"),
        forkItem(U, "three"), forkItem(A, "a3")},
       {forkMsg("user", "one"), forkMsg("assistant", "a1"), forkMsg("user", "two"),
        forkMsg("assistant", "", {"c1"}), forkMsg("user", "three"), forkMsg("assistant", "a3")},
       "1:0..2:2:one\n"},
      {"answered tool call",
       {forkItem(U, "go"), forkItem(itemToolCall, "ls"), forkItem(A, "done")},
       {forkMsg("user", "go"), forkMsg("assistant", "", {"c1"}), forkMsg("tool", "c1"),
        forkMsg("assistant", "done")},
       "1:0..3:4:go\n"},
      {"tool answer to no call",
       {forkItem(U, "go"), forkItem(A, "done")},
       {forkMsg("user", "go"), forkMsg("tool", "stray"), forkMsg("assistant", "done")},
       ""},
      {"call id given twice",
       {forkItem(U, "go"), forkItem(A, "done")},
       {forkMsg("user", "go"), forkMsg("assistant", "", {"c1"}), forkMsg("tool", "c1"),
        forkMsg("assistant", "", {"c1"}), forkMsg("tool", "c1"), forkMsg("assistant", "done")},
       ""},
      // A turn cancelled before the answer is skipped; the later one keeps its number.
      {"skipped turn keeps numbers",
       {forkItem(U, "first"), forkItem(U, "second"), forkItem(A, "a2")},
       {forkMsg("user", "first"), forkMsg("user", "second"), forkMsg("assistant", "a2")},
       "2:1..3:3:second\n"},
      // A sub-agent's user item is not a turn of the main conversation.
      {"nested user item",
       {forkItem(U, "go"), forkItem(itemTaskGroup, "sub"), forkItem(U, "child task", 1),
        forkItem(A, "done")},
       {forkMsg("user", "go"), forkMsg("assistant", "done")},
       "1:0..4:2:go\n"},
      {"only a cancelled turn", {forkItem(U, "hello")}, {forkMsg("user", "hello")}, ""},
  };
  for (const auto& c : cases) {
    // Names the failing case, since the outlines alone do not tell which row they came from.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(forkOutline(forkTurns(c.items, c.messages)), c.want);
  }
}

TEST(ForkTurnsTest, LabelsAndSummaries) {
  // The bytes c2 a0 are a no-break space in UTF-8. It merges with the plain blank before it, so
  // the test fails if only ASCII white space is recognised.
  EXPECT_EQ(forkTurnLabel("  fix\n\tthe   build \xc2\xa0now "), "fix the build now");
  EXPECT_EQ(forkTurnLabel(" \n\t"), "(empty prompt)");
  // Exactly 80 characters is the longest label that stays whole.
  EXPECT_EQ(forkSummary(std::string(80, 'x')), std::string(80, 'x'));
  // Characters, not bytes.
  std::string wide;
  // "é" takes two bytes: 81 of them make 162 bytes, and the cut must keep 79 characters, or 158
  // bytes, without splitting one.
  for (int i = 0; i < 81; ++i) wide += "é";
  std::string cut;
  for (int i = 0; i < 79; ++i) cut += "é";
  EXPECT_EQ(forkSummary(wide), cut + "…");
}

// A local session with three answered turns on screen.
struct ForkFixture : testing::TurnFixture {
  testsupport::TempHome home;
  ForkFixture() {
    m.sess = std::make_shared<session::Session>(session::New("openai", "gpt", home.WorkDir()));
    m.sess->Worktree = session::WorktreeRef{.Path = "/wt", .Branch = "b", .BaseBranch = "main"};
    m.viewport.SetWidth(80);
    m.viewport.SetHeight(20);
    for (const std::string t : {"one", "two", "three"}) {
      add(itemUser, t);
      add(itemAssistant, "re " + t);
      agent->history.push_back(forkMsg("user", t));
      agent->history.push_back(forkMsg("assistant", "re " + t));
    }
  }
  // Enters the command through the composer and the Enter key, so the command lookup is exercised
  // together with the selector.
  void slash(const std::string& text) {
    m.composer.input.SetValue(text);
    (void)m.handleKey(testkeys::key("enter"));
  }
  // Goes through the model's update rather than handleForkTurnKey, so the step from the fork
  // result to createSelectedFork is covered too.
  void press(const std::string& k) { (void)m.Update(ui::Msg(testkeys::key(k))); }
};

TEST(ForkSelectorTest, RefusalsWhenNothingCanBeForked) {
  {
    ForkFixture f;
    // Without a session the command is refused before the history is looked at, although three
    // good turns are present.
    f.m.sess.reset();
    f.slash("/fork");
    EXPECT_FALSE(f.m.pickers.forkTurn.Active);
    EXPECT_EQ(f.m.items.back().Kind, itemError);
    EXPECT_EQ(f.m.items.back().Text, "Forking by turn is unavailable for remote sessions.");
  }
  {
    ForkFixture f;
    // A lone prompt has no assistant message after it, so its turn is not offered. The items are
    // replaced as well, to match the single message.
    f.agent->history = {forkMsg("user", "hello")};
    f.m.items.clear();
    f.add(itemUser, "hello");
    f.slash("/fork");
    EXPECT_FALSE(f.m.pickers.forkTurn.Active);
    EXPECT_EQ(f.m.items.back().Text, "No completed user turns to fork.");
  }
}

TEST(ForkSelectorTest, KeysMoveWithinTheListAndScrollAtEightRows) {
  ForkFixture f;
  // The frame takes seven lines, which leaves one row and makes every cursor move scroll.
  f.m.height = 8;  // one visible row
  f.slash("/fork");
  ASSERT_TRUE(f.m.pickers.forkTurn.Active);
  ASSERT_EQ(f.m.pickers.forkTurn.Turns.size(), 3u);
  auto at = [&] { return std::pair(f.m.pickers.forkTurn.Cursor, f.m.pickers.forkTurn.Scroll); };
  EXPECT_EQ(at(), std::pair(2, 2));  // the newest turn
  // The first "down" and the second "up" in a row at the top press against the ends and must
  // change nothing; "x" is a key the selector ignores. With one visible row the scroll equals the
  // cursor throughout.
  const std::vector<std::pair<const char*, std::pair<int, int>>> steps = {
      {"down", {2, 2}}, {"up", {1, 1}}, {"k", {0, 0}},   {"up", {0, 0}},
      {"x", {0, 0}},    {"j", {1, 1}},  {"down", {2, 2}}};
  for (const auto& [k, want] : steps) {
    f.press(k);
    EXPECT_EQ(at(), want) << k;
  }
  std::string screen = renderForkTurn(f.m.pickers.forkTurn, f.m.width, f.m.height, f.m.theme);
  // Five lines above, one turn and two lines below make eight, joined by seven line breaks.
  EXPECT_EQ(std::count(screen.begin(), screen.end(), '\n'), 7);  // eight lines
  EXPECT_NE(screen.find("❯ Turn 3 · three"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Turn 2"), std::string::npos);
  EXPECT_NE(screen.find("Enter to create fork · Esc to cancel · ↑/↓ to select"), std::string::npos);

  // A taller window shows them all once the cursor goes back up; long labels are cut to the
  // width.
  (void)f.m.Update(ui::Msg(ui::WindowSizeMsg{.width = 20, .height = 24}));
  // The taller screen has 17 rows, but the scroll stays at 2 until the cursor moves above it. Two
  // presses bring both back to 0, and all three turns fit.
  f.press("up");
  f.press("up");
  EXPECT_EQ(at(), std::pair(0, 0));
  // A width of 20 leaves 10 characters for the label: the nine of "a label f" and the "…".
  f.m.pickers.forkTurn.Turns[0].label = "a label far longer than the screen";
  screen = renderForkTurn(f.m.pickers.forkTurn, f.m.width, f.m.height, f.m.theme);
  EXPECT_NE(screen.find("❯ Turn 1 · a label f…"), std::string::npos) << screen;
  EXPECT_NE(screen.find("  Turn 2 · two"), std::string::npos) << screen;
  EXPECT_NE(screen.find("  Turn 3 · three"), std::string::npos) << screen;
  // The blank padding fills the screen to 24 lines, hence 23 breaks.
  EXPECT_EQ(std::count(screen.begin(), screen.end(), '\n'), 23);
  // A prompt's escape sequences are drawn inert.
  f.m.pickers.forkTurn.Turns[1].label = "two\x1b]0;owned\x07\x1b[2J";
  screen = renderForkTurn(f.m.pickers.forkTurn, f.m.width, f.m.height, f.m.theme);
  // The search is for the label's own sequences, not for a bare escape byte, which the styling of
  // the rows may add by itself.
  EXPECT_EQ(screen.find("\x1b]0"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("\x1b[2J"), std::string::npos) << screen;

  for (const char* close : {"esc", "ctrl+c"}) {
    ForkFixture g;
    g.slash("/fork");
    // Counted after opening, so the comparison below shows that closing adds no notice to the
    // transcript.
    const size_t items = g.m.items.size();
    g.press(close);
    EXPECT_FALSE(g.m.pickers.forkTurn.Active) << close;
    EXPECT_TRUE(g.m.pickers.forkTurn.Turns.empty());
    EXPECT_TRUE(g.m.pickers.forkTurn.Items.empty());
    EXPECT_EQ(g.m.items.size(), items);
  }
}

// Follows a fork of turn 2 from the key press to the stored file, checking what is taken from the
// parent, what is cut off and what is newly set.
TEST(ForkSelectorTest, EnterStoresTheForkThroughTheChosenTurn) {
  ForkFixture f;
  const std::string longPrompt(120, 'p');
  // The label comes from the item and the stored message from the history, so the long prompt is
  // put in both.
  f.m.items[2].Text = longPrompt;  // turn 2
  f.agent->history[2].Content = longPrompt;
  f.slash("/fork");
  ASSERT_TRUE(f.m.pickers.forkTurn.Active);
  // What arrives while the selector is open changes nothing in the fork.
  f.add(itemAssistant, "late");
  // Both live lists grow after the selector has copied them; the counts of four below would not
  // prove the copy for turn 3, but the chosen turn's end must hold as well.
  f.agent->history.push_back(forkMsg("assistant", "late"));
  session::Session stored;
  // Set after "/fork", since opening the selector installs its own save. It keeps a copy for the
  // checks and still writes the session, which the load further down needs.
  f.m.pickers.forkTurn.Save = [&](session::Session& s) {
    stored = s;
    return session::Store::Default().Save(s);
  };
  // The selector opens on turn 3, so one step up chooses turn 2.
  f.press("up");
  f.press("enter");

  EXPECT_FALSE(f.m.pickers.forkTurn.Active);
  EXPECT_EQ(stored.ForkedFrom, f.m.sess->ID);
  EXPECT_EQ(stored.ForkedThroughTurn, 2);
  EXPECT_NE(stored.ID, f.m.sess->ID);
  EXPECT_EQ(stored.Provider, "openai");
  EXPECT_EQ(stored.Model, "gpt");
  EXPECT_EQ(stored.Directory, f.home.WorkDir());
  EXPECT_EQ(stored.Worktree, f.m.sess->Worktree);
  // The 120-character prompt is over the limit of 80, so 79 characters and the "…" remain.
  EXPECT_EQ(stored.Summary, std::string(79, 'p') + "…");
  // Turn 2 ends before message 4, which keeps both prompts and both answers; the last one kept is
  // at index 3.
  ASSERT_EQ(stored.Messages.size(), 4u);
  EXPECT_EQ(stored.Messages[3].Content, "re two");
  EXPECT_EQ(unmarshalItems(stored.RawItems.Text()).size(), 4u);
  EXPECT_EQ(f.m.items.back().Kind, itemSystem);
  EXPECT_EQ(f.m.items.back().Text,
            "Forked through turn 2 into session " + stored.ID +
                ". Files and git state were not rolled back.\n  lumect --resume " + stored.ID);

  // The file in the store carries the origin under its own keys.
  auto loaded = session::Store::Default().Load(stored.ID);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->ForkedFrom, f.m.sess->ID);
  EXPECT_EQ(loaded->ForkedThroughTurn, 2);
  // The raw text is read because a load after a save would succeed with any key names, as long as
  // both sides used the same ones.
  auto text = base::ReadFile(session::Store::Default().FilePathWithSuffix(stored.ID, ""));
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"forked_from\""), std::string::npos);
  EXPECT_NE(text->find("\"forked_through_turn\": 2"), std::string::npos);
}

TEST(ForkSelectorTest, FailedSaveIsReportedAndTheDefaultSaveStores) {
  ForkFixture f;
  f.slash("/fork");
  // This save fails without writing. The selector must close all the same, because its state is
  // taken before the save runs.
  f.m.pickers.forkTurn.Save = [](session::Session&) -> base::Status {
    return base::Fail(base::Error("disk full"));
  };
  f.press("enter");
  EXPECT_FALSE(f.m.pickers.forkTurn.Active);
  EXPECT_EQ(f.m.items.back().Kind, itemError);
  EXPECT_EQ(f.m.items.back().Text, "Fork failed: disk full");

  // The selector's own save writes the plain session file.
  f.slash("/fork");
  // Reopening put the default save back in place of the failing one. The error notice now at the
  // end of the transcript is no prompt, so turn 3 is still the newest and runs past it.
  f.press("enter");
  ASSERT_EQ(f.m.items.back().Kind, itemSystem) << f.m.items.back().Text;
  auto sessions = session::Store::Default().List();
  ASSERT_TRUE(sessions);
  // A single entry shows that the failed attempt left nothing behind and that the session listed
  // is the fork.
  ASSERT_EQ(sessions->size(), 1u);
  EXPECT_EQ((*sessions)[0].ForkedThroughTurn, 3);
  EXPECT_EQ((*sessions)[0].Summary, "three");
}

}  // namespace
}  // namespace lumect::tui
