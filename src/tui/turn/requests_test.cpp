/*
 * Sends approval, question and steering requests into a model and checks the transcript, the
 * composer, the queue and the agent's reply channel afterwards. A steering request is answered on
 * the spot, while an approval or a question keeps its reply channel empty until a key answers the
 * dialog. In a batch the first request opens its dialog and the others sit in waitingRequests;
 * each answer opens the next, and the listener is armed again after the last one. Replies are read
 * with TryRecv, so a request still unanswered shows as an empty result.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tests/support/fake_agent_session.h"
#include "tui/model/messages.h"
#include "tui/screen/test_keys.h"
#include "tui/transcript/transcript_fixture.h"
#include "tui/turn/turn_testing.h"

namespace lumect::tui {
namespace {

using testing::EventModel;

TEST(SteeringRequestTest, QueuedPromptJoinsTheRunningTurn) {
  const struct {
    const char* name;
    std::string queued;
    bool compacting = false;
    bool plan = false;
    bool wantYes = false;
    // With nullopt the row expects no InjectContext call at all, which is not the same as
    // injecting an empty text.
    std::optional<std::string> wantInjected;  // the text given to the turn
    std::string wantQueue;                    // what stays queued
  } rows[] = {
      {"an empty queue adds nothing", "", false, false, false, std::nullopt, ""},
      {"a queued prompt is injected", "also run the tests", false, false, true,
       "also run the tests", ""},
      {"plan mode puts its block first", "also run the tests", false, true, true,
       planModeBlock() + "\n\nalso run the tests", ""},
      {"a one-line shell prefix runs instead", "!ls -la", false, false, false, std::nullopt, ""},
      {"a shell prefix of several lines is a prompt", "!ls\nthen explain", false, false, true,
       "!ls\nthen explain", ""},
      {"a running compaction keeps the queue", "later", true, false, false, std::nullopt, "later"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EventModel f;
    f.m.busy = true;
    f.m.compacting = row.compacting;
    f.m.planMode = row.plan;
    // The open group sits at index 0 and is the active one, so a prompt steered into the turn must
    // land at index 1 with ParentIdx 0.
    f.m.items.push_back(testing::item(itemTaskGroup, "Working", -1, false));
    f.m.activeTaskGroup = 0;
    f.m.composer.queuedPrompt = row.queued;
    // Any count above zero would do: taking the prompt must clear the count with the text, and a
    // compaction must leave both as they were.
    f.m.composer.queuedCount = row.queued.empty() ? 0 : 2;
    auto [e, reply] = testsupport::SteeringEvent();
    EXPECT_TRUE(f.dispatch(e)) << "a steering request keeps the turn's listener";

    // A reply is due in each row, also with an empty queue or during a compaction, where it is
    // false. The shell row replies false too, since its command adds no text to the turn.
    auto answer = reply->TryRecv();
    ASSERT_TRUE(answer.has_value()) << "the agent waits for this answer";
    EXPECT_EQ(*answer, row.wantYes);
    EXPECT_EQ(f.m.composer.queuedPrompt, row.wantQueue);
    EXPECT_EQ(f.m.composer.queuedCount, row.wantQueue.empty() ? 0 : 2);
    auto injected = f.agent->CallsNamed("InjectContext");
    if (row.wantInjected) {
      ASSERT_EQ(injected.size(), 1u);
      EXPECT_EQ(injected[0].Text, *row.wantInjected);
      ASSERT_EQ(f.m.items.size(), 2u);
      EXPECT_EQ(f.m.items[1].Kind, itemUser);
      EXPECT_EQ(f.m.items[1].Text, row.queued) << "the line shows the text as typed";
      EXPECT_EQ(f.m.items[1].ParentIdx, 0) << "nested in the open group";
      EXPECT_TRUE(f.m.items[1].Done);
    } else {
      EXPECT_TRUE(injected.empty());
      // A shell prefix shows its command line; its output comes later, from its own run.
      const bool shell = isSingleShellPrefix(row.queued);
      ASSERT_EQ(f.m.items.size(), shell ? 2u : 1u);
      if (shell) {
        EXPECT_EQ(f.m.items[1].Text, "! ls -la");
      }
    }
  }
}

TEST(ApprovalRequestTest, ALiveSubAgentViewStaysOnScreenUnderTheDialog) {
  EventModel f;
  f.m.busy = true;
  f.m.activeConversation = "s";
  f.m.items = {conversationItem{.Kind = itemAssistant, .Text = "sub-agent view"}};
  f.m.mainItems = {conversationItem{.Kind = itemUser, .Text = "main"}};
  auto [e, reply] = testsupport::ApprovalEvent("shell", {{"command", "ls"}});
  // False means the listener was not kept: it stays idle until the user answers the dialog.
  EXPECT_FALSE(f.dispatch(e));
  ASSERT_NE(f.m.pendingApproval, nullptr);
  ASSERT_EQ(f.m.items.size(), 1u);
  EXPECT_EQ(f.m.items[0].Text, "sub-agent view");
  ASSERT_EQ(f.m.mainItems.size(), 1u);
  EXPECT_EQ(f.m.mainItems[0].Text, "main");
  EXPECT_FALSE(reply->TryRecv().has_value());
}

// Two agents asking in one batch: the second request waits for the first to be answered.
struct BatchModel : testing::EventModel {
  // The draft in the composer shows whether a dialog touches it: an approval must leave it alone,
  // a question must put it aside and bring it back.
  BatchModel() {
    m.busy = true;
    m.composer.input.SetWidth(60);
    m.composer.input.SetHeight(1);
    m.composer.input.SetValue("draft");
  }
  // Clears the armed flag first, so a true value afterwards can come from this batch alone. The
  // size is read before the move, because the braces evaluate left to right and a size() there
  // could see an emptied vector.
  void deliver(std::vector<agent::Event> events) {
    m.eventListenerArmed = false;
    const uint64_t n = events.size();
    (void)m.handleAgentEventMessage(agentEventBatchMsg{std::move(events), n});
  }
  // Clears the flag as deliver does, so the checks after a key tell whether that very key armed
  // the listener again.
  void press(std::string_view k) {
    m.eventListenerArmed = false;
    (void)m.handleKey(testkeys::key(k));
  }
};

// Marks an approval with a sub-agent's id so that the test can tell which request is on screen. An
// event holding other data comes back unchanged.
agent::Event fromSubAgent(agent::Event e, const std::string& id) {
  if (auto* r = std::get_if<agent::ApprovalRequest>(&e.Data)) r->ToolCall.SubAgentID = id;
  return e;
}

TEST(WaitingRequestsTest, TwoApprovalsInOneBatchAreAnsweredInOrder) {
  BatchModel f;
  auto [first, firstReply] = testsupport::ApprovalEvent("write_file", {{"path", "a"}});
  auto [second, secondReply] = testsupport::ApprovalEvent("shell", {{"command", "ls"}});
  f.deliver({first, fromSubAgent(second, "sub-1")});
  ASSERT_NE(f.m.pendingApproval, nullptr);
  EXPECT_EQ(f.m.pendingApproval->ToolCall.Name, "write_file");
  EXPECT_FALSE(f.m.eventListenerArmed);

  // The j comes before the answer for the sake of the cursor check below: openApprovalDialog has
  // to set approvalCursor back to 0 for the second request.
  f.press("j");
  f.press("y");
  EXPECT_EQ(firstReply->TryRecv(), (agent::ApprovalResponse{true, false, false, ""}));
  ASSERT_NE(f.m.pendingApproval, nullptr) << "the waiting request opens";
  EXPECT_EQ(f.m.pendingApproval->ToolCall.SubAgentID, "sub-1");
  EXPECT_EQ(f.m.approvalCursor, 0) << "a new request starts on the first choice";
  EXPECT_FALSE(secondReply->TryRecv().has_value());
  EXPECT_FALSE(f.m.eventListenerArmed) << "the listener waits for the last answer";

  // No request waits behind this one, so afterDialogAnswer falls through its loop to
  // continueListening, which arms the listener.
  f.press("n");
  EXPECT_EQ(secondReply->TryRecv(), agent::ApprovalResponse{});
  EXPECT_EQ(f.m.pendingApproval, nullptr);
  EXPECT_TRUE(f.m.eventListenerArmed);
  EXPECT_EQ(f.m.composer.input.Value(), "draft");
}

TEST(WaitingRequestsTest, AQuestionBehindAnApprovalOpensWithTheComposerSetAside) {
  BatchModel f;
  auto [approval, approvalReply] = testsupport::ApprovalEvent("write_file", {{"path", "a"}});
  auto [question, questionReply] = testsupport::QuestionEvent("Which one?");
  f.deliver({approval, question});
  EXPECT_NE(f.m.pendingApproval, nullptr);
  EXPECT_EQ(f.m.pendingQuestion, nullptr) << "one dialog at a time";
  EXPECT_EQ(f.m.composer.input.Value(), "draft");

  f.press("a");
  EXPECT_TRUE(approvalReply->TryRecv().has_value());
  ASSERT_NE(f.m.pendingQuestion, nullptr);
  // The waiting question opened through openQuestionDialog, which saved the draft and emptied the
  // input. The b typed next therefore becomes the whole answer, and the draft returns after enter.
  EXPECT_EQ(f.m.composer.input.Value(), "");
  EXPECT_FALSE(f.m.eventListenerArmed);
  f.press("b");
  f.press("enter");
  EXPECT_EQ(questionReply->TryRecv(), (agent::UserQuestionResponse{"b", false}));
  EXPECT_EQ(f.m.composer.input.Value(), "draft");
  EXPECT_TRUE(f.m.eventListenerArmed);
}

// The first question is on screen and the other two requests are in waitingRequests, so quitting
// has to answer both places. The empty responses release agents that would otherwise go on
// waiting.
TEST(WaitingRequestsTest, QuittingAnswersEveryWaitingRequest) {
  BatchModel f;
  auto [question, questionReply] = testsupport::QuestionEvent("Which one?");
  auto [approval, approvalReply] = testsupport::ApprovalEvent("shell", {{"command", "ls"}});
  auto [other, otherReply] = testsupport::QuestionEvent("And?");
  f.deliver({question, approval, other});
  f.press("ctrl+c");
  EXPECT_TRUE(f.m.quitting);
  EXPECT_EQ(questionReply->TryRecv(), (agent::UserQuestionResponse{"", false}));
  EXPECT_EQ(approvalReply->TryRecv(), agent::ApprovalResponse{});
  EXPECT_EQ(otherReply->TryRecv(), (agent::UserQuestionResponse{"", false}));
  EXPECT_TRUE(f.m.waitingRequests.empty());
}

}  // namespace
}  // namespace lumect::tui
