/*
 * Drives the question and approval dialogs key by key and checks the reply that goes back to the
 * agent. Every case starts from a running turn with "draft" in the composer, dispatches a request
 * that comes with its reply end, then presses keys. The dialogs borrow the composer for typed
 * text, so the tests also follow the draft into its saved field and back. A dispatched request
 * must leave the event listener unarmed, and an answer that does not quit must arm it again.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/fake_agent_session.h"
#include "tui/screen/test_keys.h"
#include "tui/turn/turn_testing.h"

namespace lumect::tui {
namespace {

using testing::EventModel;

// A model in a running turn whose composer holds a half-typed prompt.
struct DialogModel : EventModel {
  DialogModel() {
    m.busy = true;
    m.composer.input.SetWidth(60);
    m.composer.input.SetHeight(1);
    m.composer.input.Focus();
    m.composer.input.SetValue("draft");
  }
  // Presses each key in turn; a key written "=text" types the text one character at a time.
  // Returns the last key's command.
  ui::Cmd press(const std::vector<std::string>& keys) {
    ui::Cmd last;
    for (const auto& k : keys) {
      // Cleared before each key, so that after press() the flag tells only whether the last key
      // armed the listener.
      m.eventListenerArmed = false;
      if (k.starts_with("=")) {
        for (char c : k.substr(1)) last = m.handleKey(testkeys::key(std::string(1, c)));
      } else {
        last = m.handleKey(testkeys::key(k));
      }
    }
    return last;
  }
};

// The command is run here to get its message, and an empty one counts as no quit. Ask only where a
// quit is expected, since a listener command would block on the channel.
bool isQuit(const ui::Cmd& cmd) {
  return cmd && cmd().Is<ui::QuitMsg>();
}

TEST(QuestionDialogTest, KeysAnswerOnceAndGiveTheComposerBack) {
  const struct {
    const char* name;
    std::vector<std::string> keys;
    // Answer, then Dismissed: esc sets the flag, while ctrl+c drops the typed text but sends an
    // empty answer that is not dismissed.
    agent::UserQuestionResponse want;
    bool quits;
  } rows[] = {
      {"enter sends the trimmed text", {"=  blue  ", "enter"}, {"blue", false}, false},
      {"enter on an empty composer answers empty", {"enter"}, {"", false}, false},
      {"esc dismisses what was typed", {"=blue", "esc"}, {"", true}, false},
      {"ctrl+c answers empty and quits", {"=blue", "ctrl+c"}, {"", false}, true},
      {"backspace edits the answer", {"=blux", "backspace", "=e", "enter"}, {"blue", false}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    DialogModel f;
    auto [e, reply] = testsupport::QuestionEvent("Which colour?");
    EXPECT_FALSE(f.dispatch(e)) << "the listener waits for the answer";
    ASSERT_NE(f.m.pendingQuestion, nullptr);
    // The request sets the draft aside and starts from an empty composer, so what is typed next is
    // the answer alone.
    EXPECT_EQ(f.m.composer.input.Value(), "");
    EXPECT_EQ(f.m.questionSavedInput, "draft");

    ui::Cmd cmd = f.press(row.keys);
    // TryRecv takes the reply out, so the second call below finds something only if a second
    // answer was sent.
    auto got = reply->TryRecv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, row.want);
    EXPECT_FALSE(reply->TryRecv().has_value()) << "answered twice";
    EXPECT_EQ(f.m.pendingQuestion, nullptr);
    EXPECT_EQ(f.m.composer.input.Value(), "draft");
    EXPECT_EQ(f.m.questionSavedInput, "");
    EXPECT_EQ(f.m.quitting, row.quits);
    if (row.quits) {
      EXPECT_TRUE(isQuit(cmd));
    } else {
      EXPECT_TRUE(f.m.eventListenerArmed) << "the answer re-arms the listener";
    }
  }
}

TEST(ApprovalDialogTest, KeysAnswerOnce) {
  using R = agent::ApprovalResponse;
  const R yes{true, false, false, ""};
  // Differs from yes only in the second flag. The default response below is a refusal, the same
  // value the controller sends for an approval it does not show.
  const R always{true, true, false, ""};
  const R no{};
  const struct {
    const char* name;
    std::vector<std::string> keys;
    R want;
    bool quits = false;
    std::string composer = "draft";
  } rows[] = {
      {"y", {"y"}, yes},
      {"Y", {"Y"}, yes},
      {"a", {"a"}, always},
      {"A", {"A"}, always},
      {"n", {"n"}, no},
      {"N", {"N"}, no},
      {"esc", {"esc"}, no},
      {"enter on the first choice", {"enter"}, yes},
      {"down then enter", {"down", "enter"}, always},
      {"j twice then enter refuses", {"j", "j", "enter"}, no},
      {"j stops at the last choice", {"j", "j", "j", "k", "enter"}, always},
      {"k stops at the first choice", {"k", "up", "enter"}, yes},
      // Letters and scroll keys that are no choice reach neither the dialog nor the composer.
      {"other keys do nothing", {"x", "Q", "pgup", "pgdown", "space", "enter"}, yes},
      {"an explanation on yes", {"tab", "= go ahead ", "enter"}, {true, false, false, "go ahead"}},
      {"an explanation on always", {"j", "tab", "=fine", "enter"}, {true, true, false, "fine"}},
      {"an explanation on no",
       {"j", "j", "tab", "=not there", "enter"},
       {false, false, false, "not there"}},
      {"esc drops the explanation", {"tab", "=why", "esc", "j", "enter"}, always},
      {"ctrl+c refuses and quits", {"ctrl+c"}, no, true},
      // Quitting from the explanation leaves the composer as it is.
      {"ctrl+c while explaining", {"tab", "=wh", "ctrl+c"}, no, true, "wh"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    DialogModel f;
    // Leftovers of an earlier dialog: unless the new request resets the cursor, a plain enter
    // would refuse instead of approve.
    f.m.approvalCursor = 2;
    f.m.approvalExplaining = true;
    auto [e, reply] = testsupport::ApprovalEvent("write_file", {{"path", "a.txt"}});
    EXPECT_FALSE(f.dispatch(e)) << "the listener waits for the answer";
    ASSERT_NE(f.m.pendingApproval, nullptr);
    EXPECT_EQ(f.m.approvalCursor, 0);
    EXPECT_FALSE(f.m.approvalExplaining);

    ui::Cmd cmd = f.press(row.keys);
    auto got = reply->TryRecv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, row.want);
    EXPECT_FALSE(reply->TryRecv().has_value()) << "answered twice";
    EXPECT_EQ(f.m.pendingApproval, nullptr);
    EXPECT_FALSE(f.m.approvalExplaining);
    EXPECT_EQ(f.m.composer.input.Value(), row.composer);
    // Quitting amid an explanation leaves "wh" in the composer and does not restore the draft, so
    // the saved text is not checked for rows that quit.
    if (!row.quits) {
      EXPECT_EQ(f.m.approvalSavedInput, "");
    }
    EXPECT_EQ(f.m.quitting, row.quits);
    if (row.quits) {
      EXPECT_TRUE(isQuit(cmd));
    } else {
      EXPECT_TRUE(f.m.eventListenerArmed) << "the answer re-arms the listener";
    }
  }
}

TEST(ApprovalDialogTest, ChoosingAndExplainingSendNothingUntilAnswered) {
  DialogModel f;
  auto [e, reply] = testsupport::ApprovalEvent("shell", {{"command", "ls"}});
  (void)f.dispatch(e);
  // j moves the cursor from 0 to 1; tab then opens the explanation, which saves the draft and
  // empties the composer.
  f.press({"j", "tab"});
  EXPECT_TRUE(f.m.approvalExplaining);
  EXPECT_EQ(f.m.composer.input.Value(), "");
  EXPECT_EQ(f.m.approvalSavedInput, "draft");
  // This esc closes the explanation, not the dialog: "because" is dropped and the request stays
  // open, whereas esc outside an explanation refuses.
  f.press({"=because", "esc"});
  EXPECT_FALSE(f.m.approvalExplaining);
  EXPECT_EQ(f.m.composer.input.Value(), "draft");
  EXPECT_EQ(f.m.approvalCursor, 1) << "the choice stays under the cursor";
  EXPECT_NE(f.m.pendingApproval, nullptr);
  EXPECT_FALSE(reply->TryRecv().has_value());
  EXPECT_FALSE(f.m.eventListenerArmed);
}

}  // namespace
}  // namespace lumect::tui
