// Agents working together on the real engine: messages between parent and child, a finished
// child re-engaged or continued, the sub-agent control and trace tools, and teams.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/session/session.h"
#include "agent/subagents/messaging.h"
#include "agent/subagents/orchestration.h"
#include "agent/subagents/subagents_test_support.h"
#include "agent/subagents/teams.h"
#include "session/trace.h"

namespace lumect::agent {
namespace {

using namespace lumect::agent::testing;
using ::testing::HasSubstr;

// Shared helpers for scripted runs against the root session. Replies are queued per route and
// taken in the order they were added. A route lasts for a whole conversation: later prompts such
// as "more" or "again" still draw on the replies queued under "go", so the order of the Add calls
// is the script of the test.
class CoordinationTest : public DelegationTest {
 protected:
  // The session ID is fixed because traces are stored per root session. A grandchild's trace is
  // found under it as well, as the listing in ListPollAndContinue shows.
  static std::string TracePath(const std::string& id) {
    return session::SubAgentTracePath(session::Store::Default(), "root-session", id);
  }
  // The messages of the route's n-th request (from 0).
  std::vector<provider::Message> Request(const std::string& route, size_t n) {
    auto got = prov_->Received(route);
    // n counts from 0, so two recorded requests make n = 1 the last valid index. ADD_FAILURE does
    // not stop the test, so callers must assert that the result is not empty before they use
    // back() or index from the end.
    if (got.size() <= n) {
      ADD_FAILURE() << route << " has " << got.size() << " requests";
      return {};
    }
    return got[n].messages;
  }
  // Counts only the ends that the root session emits itself; an end relayed from inside a
  // sub-agent is skipped. It suits waits where no new prompt was given to the root, such as after
  // ContinueSubAgent. The count is captured by value, so the predicate may outlive this call.
  static std::function<bool(const std::vector<Event>&)> TeamEnds(size_t n) {
    return [n](const std::vector<Event>& evs) {
      size_t ends = 0;
      for (const auto& e : evs) {
        if (e.Type == EventSubAgentEnd && !e.IsSubAgent()) ++ends;
      }
      return ends >= n;
    };
  }
};

// A child's message reaches the parent at its next step, and a message that arrives while the
// parent writes its final answer keeps the turn going for one more inference.
TEST_F(CoordinationTest, MessageParentKeepsTheParentsTurnAlive) {
  auto root = MakeRoot();
  // Orders the two agents: the child may not send before the parent's second request is under way,
  // otherwise the message could arrive at an ordinary step and the case under test would not
  // occur.
  Latch childMaySend;
  prov_->Add("go", Calls({Call("c1", "delegate", {{"task", "worker"}, {"name", "Worker"}})}));
  // The hook lets the child send, then holds this answer back until the message lies in the
  // parent's inbox. The parent therefore finishes its would-be final answer with a message
  // waiting, which must lead to a third request.
  prov_->Add("go", Answer({"waiting for news"}), [&](const base::Context&) {
    childMaySend.Open();
    WaitFor([&] { return root->Inbox()->HasMessages(); });
  });
  prov_->Add("go", Answer({"got the news"}));
  prov_->Add("worker", Calls({Call("m1", "message_parent", {{"message", "found X"}})}),
             [&](const base::Context& ctx) { childMaySend.Wait(ctx); });
  prov_->Add("worker", Answer({"worker done"}));

  root->Prompt(base::Context::Background(), "go");
  auto events = ReadUntil(Ends(1));

  // Index 2 is the extra inference: request 0 delegates, request 1 gives "waiting for news", and
  // request 2 exists only because of the child's message.
  auto third = Request("go", 2);
  ASSERT_FALSE(third.empty());
  EXPECT_EQ(third.back().Role, provider::kRoleUser);
  EXPECT_EQ(third.back().Content,
            "[Message from child agent \"Worker\" — respond with message_child if needed.]\n\n"
            "found X");
  // The answer that would have ended the turn stays in the history, directly before the injected
  // message.
  EXPECT_EQ(third[third.size() - 2].Content, "waiting for news");
  auto sent = Of(events, EventToolResult, "c1");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]->As<ToolCallData>()->Result,
            "Message sent to parent. Continue working — don't wait for a response.");
  // The turn ends on the third reply, so the waiting message was handled within the same turn and
  // not left for the next prompt.
  EXPECT_EQ(root->Messages().back().Content, "got the news");
}

// A final message is delivered under its own header and closes the child's inbox behind it.
TEST_F(CoordinationTest, FinalMessageChildClosesTheInbox) {
  auto root = MakeRoot();
  // Keeps the child on its first request until the parent has made all its calls. A child that
  // finished earlier would be re-engaged by message_child, and the closed inbox would never be
  // seen.
  Latch parentDone;
  prov_->Add("go", Calls({Call("c1", "delegate", {{"task", "slow"}})}));
  // Sent once the child's first request is out, so the message waits for its next step.
  prov_->Add("go",
             Calls({Call("m1", "message_child",
                         {{"child_id", "c1"}, {"message", "wrap up"}, {"final", true}})}),
             [&](const base::Context&) { prov_->WaitForRequests("slow", 1); });
  // Three refusals in one step: m2 goes to a running child whose inbox the final message has
  // closed, m3 names an unknown child, and m4 leaves out the message.
  prov_->Add("go", Calls({Call("m2", "message_child", {{"child_id", "c1"}, {"message", "more"}}),
                          Call("m3", "message_child", {{"child_id", "nope"}, {"message", "x"}}),
                          Call("m4", "message_child", {{"child_id", "c1"}})}));
  // This fourth request goes out only after the results of m2 to m4 are in, so opening the latch
  // here releases the child after every send has been tried.
  prov_->Add("go", Answer({"told"}), [&](const base::Context&) { parentDone.Open(); });
  prov_->Add("slow", Answer({"first answer"}),
             [&](const base::Context& ctx) { parentDone.Wait(ctx); });
  prov_->Add("slow", Answer({"wrapped up"}));

  root->Prompt(base::Context::Background(), "go");
  auto events = ReadUntil(Ends(1));

  EXPECT_EQ(ToolResultText(*root, "m1"),
            "Message sent (final — communication channel closed) to child \"slow\".");
  EXPECT_EQ(ToolResultText(*root, "m2"), "Child mailbox is closed. The child may have finished.");
  EXPECT_EQ(ToolResultText(*root, "m3"),
            "Error: no child agent with ID \"nope\". It may have already finished.");
  EXPECT_EQ(ToolResultText(*root, "m4"), "Error: child_id and message are required.");
  // The child's second request exists because "wrap up" was waiting when its first answer came.
  // Closing the inbox stops new messages but does not drop the one already queued.
  auto second = Request("slow", 1);
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(second.back().Content,
            "[Final instruction from parent — communication closed. Continue executing.]\n\n"
            "wrap up");
  // The summary is taken from the last answer, not from "first answer", which was followed by
  // another step.
  EXPECT_EQ(Sub(*Of(events, EventSubAgentEnd)[0])->Summary, "wrapped up");
}

// How a drained message is labelled depends on who sent it: a middle agent tells its parent's
// messages from its own child's.
TEST(InboxTest, HeadersNameTheRealSender) {
  // No provider is needed, since no prompt is run: the tools and the drain are called directly on
  // a chain of three sessions, root, middle and leaf.
  auto root = NewSession(nullptr, nullptr, nullptr, "root");
  auto middle = root->Fork("middle", "task", [](const Event&) {});
  middle->setChildTaskName("Middle");
  auto leaf = middle->Fork("leaf", "task", [](const Event&) {});
  leaf->setChildTaskName("Leaf");
  const auto ctx = base::Context::Background();

  // The root has nobody above it, so it is refused even though its message is valid.
  EXPECT_EQ(root->executeMessagingTool(ctx, "message_parent", {{"message", "hi"}}),
            "Error: no parent agent to message (you are the root agent).");
  // An empty string is refused just like a missing argument.
  EXPECT_EQ(leaf->executeMessagingTool(ctx, "message_parent", {{"message", ""}}),
            "Error: message is required.");
  EXPECT_EQ(leaf->executeMessagingTool(ctx, "message_parent", {{"message", "from below"}}),
            "Message sent to parent. Continue working — don't wait for a response.");
  // The middle inbox now holds the leaf's message followed by this one. The sender ID "parent" is
  // what selects the parent header, in contrast to the leaf's message, which is labelled with the
  // child's task name.
  ASSERT_TRUE(
      middle->Inbox()->Send(InterAgentMessage{.SenderID = "parent", .Content = "from above"}));
  // With the final flag set, the final header is used even though the sender here is "user".
  ASSERT_TRUE(middle->Inbox()->Send(
      InterAgentMessage{.SenderID = "user", .Content = "last word", .Final = true}));
  // This goes up to the root's inbox and so does not mix with the three messages waiting in the
  // middle one.
  EXPECT_EQ(middle->executeMessagingTool(ctx, "message_parent", {{"message", "up"}}),
            "Message sent to parent. Continue working — don't wait for a response.");
  EXPECT_FALSE(leaf->drainAndInjectMessages()) << "an empty inbox injects nothing";

  // One drain moves all three waiting messages into the history in the order they were sent, so
  // they are checked below by counting back from the end.
  ASSERT_TRUE(middle->drainAndInjectMessages());
  auto msgs = middle->Messages();
  ASSERT_GE(msgs.size(), 3u);
  EXPECT_EQ(msgs[msgs.size() - 3].Content,
            "[Message from child agent \"Leaf\" — respond with message_child if needed.]\n\n"
            "from below");
  EXPECT_THAT(msgs[msgs.size() - 2].Content,
              ::testing::StartsWith("[Message from parent agent — treat as additional context"));
  EXPECT_EQ(msgs.back().Content,
            "[Final instruction from parent — communication closed. Continue executing.]\n\n"
            "last word");
  ASSERT_TRUE(root->drainAndInjectMessages());
  EXPECT_EQ(root->Messages().back().Content,
            "[Message from child agent \"Middle\" — respond with message_child if needed.]\n\nup");

  // A grandchild whose parent has finished finds the parent's inbox closed.
  middle->Inbox()->Close();
  // Closing the middle inbox affects only the leaf's way up. The leaf gets a plain notice that
  // tells it to go on alone, not an error.
  EXPECT_EQ(leaf->executeMessagingTool(ctx, "message_parent", {{"message", "late"}}),
            "Parent mailbox is closed. Continue working independently.");
  // The root has no child called "c9", so there is no delegate to send to and the result is empty.
  EXPECT_FALSE(root->SendToDelegate("c9", "x", false).has_value());
}

// message_child to a finished child runs its own session again: the conversation goes on, the
// trace gets an interaction from the old message count, and the counts add up.
TEST_F(CoordinationTest, MessageToFinishedChildReEngagesIt) {
  auto root = MakeRoot();
  prov_->Add("go", Calls({Call("c1", "delegate", {{"task", "first"}, {"name", "Helper"}})}));
  prov_->Add("go", Answer({"launched"}));
  prov_->Add("go", Calls({Call("m1", "message_child", {{"child_id", "c1"}, {"message", "next"}})}));
  prov_->Add("go", Answer({"re-engaged"}));
  // The child's four replies cover two runs: the first run takes this call and "first done", the
  // re-engaged run takes the next two. Their tool calls, 1 and then 2, are what the counts below
  // add up.
  prov_->Add("first", Calls({Call("e1", "echo", {{"text", "a"}})}));
  prov_->Add("first", Answer({"first done"}));
  prov_->Add("first", Calls({Call("e2", "echo", {{"text", "b"}}), Call("e3", "echo", {})}));
  prov_->Add("first", Answer({"second done"}));

  root->Prompt(base::Context::Background(), "go");
  auto events = ReadUntil(Ends(1));
  auto before = session::LoadSubAgentTrace("root-session", "c1");
  ASSERT_TRUE(before) << before.error().Text();
  // The message count saved at the end of the first run is the index at which the follow-up
  // interaction must start.
  const auto oldCount = static_cast<int64_t>(before->Messages.size());
  uint64_t lastSeq = 0;
  // The highest number relayed from the child so far. Re-engagement keeps the same session, so its
  // later events must be numbered above this.
  for (const auto* e : Of(events, EventMessageEnd, "c1")) lastSeq = std::max(lastSeq, e->Seq);

  root->Prompt(base::Context::Background(), "more");
  // Replaces the events of the first run, so the single start expected below is the one sent by
  // the re-engagement.
  events = ReadUntil(Ends(1));
  EXPECT_EQ(ToolResultText(*root, "m1"),
            "Child agent \"Helper\" has been re-engaged with a new task. It will run in the "
            "background with its previous conversation intact. You will be notified when it "
            "completes.");
  auto starts = Of(events, EventSubAgentStart);
  ASSERT_EQ(starts.size(), 1u);
  // The start event carries the child's display name as its task, not the text of the follow-up
  // "next".
  EXPECT_EQ(*Sub(*starts[0]), (SubAgentData{.ID = "c1", .Task = "Helper"}));
  auto relayed = Of(events, EventMessageEnd, "c1");
  ASSERT_FALSE(relayed.empty());
  EXPECT_GT(relayed[0]->Seq, lastSeq) << "a re-engaged child's numbers keep rising";

  // Requests 0 and 1 belong to the first run, so index 2 is the first request after re-engagement:
  // the old answer comes second to last and the follow-up last.
  auto third = Request("first", 2);
  ASSERT_GE(third.size(), 2u);
  EXPECT_EQ(third[third.size() - 2].Content, "first done") << "the conversation is intact";
  EXPECT_EQ(third.back().Content,
            "[Follow-up task from parent — you are being re-engaged with your previous "
            "conversation intact. Complete this new task.]\n\nnext");

  auto after = session::LoadSubAgentTrace("root-session", "c1");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Status, "completed");
  EXPECT_EQ(after->ToolCount, 3) << "one call in the first run, two in the second";
  // Only the follow-up is recorded as an interaction; the original run is not. A second
  // re-engagement would add another entry.
  ASSERT_EQ(after->Interactions.size(), 1u);
  const auto& turn = after->Interactions[0];
  EXPECT_EQ(turn.StartMsgIdx, oldCount);
  EXPECT_EQ(turn.Task, "next");
  EXPECT_EQ(turn.Status, "completed");
  // The interaction counts just its own two calls, e2 and e3, while the trace above holds the
  // total of 1 + 2 = 3.
  EXPECT_EQ(turn.ToolCount, 2);
  EXPECT_FALSE(turn.CompletedAt.IsZero());
  EXPECT_EQ(after->Messages.back().Content, "second done");
  auto rec = root->Children().at("c1");
  EXPECT_TRUE(rec->Done());
  EXPECT_THAT(rec->Result(), HasSubstr("second done"));
}

// The tree of children with a grandchild, polling a running child twice in one turn, and a
// front end continuing the finished child from its saved trace.
TEST_F(CoordinationTest, ListPollAndContinue) {
  auto root = MakeRoot();
  // Keeps the middle agent running while the parent lists and polls it, so that c1 is shown as
  // running and both polls meet an unfinished child.
  Latch finishMiddle;
  prov_->Add("go", Calls({Call("c1", "delegate", {{"task", "middle"}})}));
  prov_->Add("go",
             Calls({Call("l1", "list_subagents", {}),
                    Call("p1", "get_subagent_result", {{"child_id", "c1"}}),
                    Call("p2", "get_subagent_result", {{"child_id", "c1"}}),
                    Call("p3", "get_subagent_result", {{"child_id", "zz"}})}),
             [&](const base::Context&) {
               // Waits until the grandchild is registered and done, which makes the listing
               // predictable. Either child may not be registered yet, so both are looked up with
               // count before at is used.
               WaitFor([&] {
                 auto c = root->Children();
                 if (!c.count("c1")) return false;
                 auto g = c.at("c1")->Session->Children();
                 return g.count("g1") && g.at("g1")->Done();
               });
             });
  prov_->Add("go", Answer({"waiting"}), [&](const base::Context&) { finishMiddle.Open(); });
  prov_->Add("middle", Calls({Call("g1", "delegate", {{"task", "leaf"}})}));
  prov_->Add("middle", Answer({"middle done"}),
             [&](const base::Context& ctx) { finishMiddle.Wait(ctx); });
  prov_->Add("leaf", Answer({"leaf line\nsecond line"}));

  root->Prompt(base::Context::Background(), "go");
  auto events = ReadUntil(Ends(1));
  const std::string leafResult =
      "Sub-agent completed (0 tool uses, 21 chars processed).\n\nleaf line\nsecond line";
  // The running child has no result line, while the finished grandchild shows the first line of
  // its result and a hint for reading the rest. The 21 characters are "leaf line" (9), the line
  // break (1) and "second line" (11).
  EXPECT_EQ(ToolResultText(*root, "l1"),
            "Sub-agents:\n"
            "  - c1: middle [running]\n"
            "    trace: " +
                TracePath("c1") +
                "\n"
                "    - g1: leaf [done]\n"
                "      trace: " +
                TracePath("g1") +
                "\n"
                "      Result: Sub-agent completed (0 tool uses, 21 chars processed).\n"
                "      Use get_subagent_result(child_id=\"g1\") for full result.\n");
  EXPECT_EQ(ToolResultText(*root, "p1"),
            "Sub-agent \"c1\" is still running. Do NOT call get_subagent_result again — you will "
            "be notified automatically when it completes. End your turn and wait.");
  // The second poll of the same running child within one turn gets a sharper refusal than the
  // first, to keep the model from polling in a loop.
  EXPECT_THAT(ToolResultText(*root, "p2"), ::testing::StartsWith("STOP. Sub-agents are still "));
  EXPECT_EQ(ToolResultText(*root, "p3"), "Sub-agent \"zz\" not found.");
  // Once the child is done, the same tool returns its full result, followed by the path of the
  // trace file.
  EXPECT_THAT(root->executeOrchestrationTool("get_subagent_result", {{"child_id", "c1"}}),
              ::testing::Optional(HasSubstr("middle done\n\nFull trace file: " + TracePath("c1"))));
  // The highest number seen from the first c1 session, kept to show below that the continued one
  // does not carry on from it.
  uint64_t lastSeq = 0;
  for (const auto& e : events) {
    if (e.Source.SessionID == "c1") lastSeq = std::max(lastSeq, e.Seq);
  }

  // Continued from the saved trace: a new session under the same id, numbered from the start.
  auto trace = session::LoadSubAgentTrace("root-session", "c1");
  ASSERT_TRUE(trace);
  // The three calls each break one rule and are otherwise valid. Blank text counts as missing
  // because the ID and the prompt are trimmed before the check.
  EXPECT_EQ(root->ContinueSubAgent(" ", "Middle", "", "go on", trace->Messages).error().Text(),
            "child ID is required");
  EXPECT_EQ(root->ContinueSubAgent("c1", "Middle", "", "  ", trace->Messages).error().Text(),
            "prompt is required");
  EXPECT_EQ(root->ContinueSubAgent("c1", "Middle", "", "go on", {}).error().Text(),
            "sub-agent history is required");
  // Holds the continued run open, so that the second ContinueSubAgent below surely finds it
  // running.
  Latch finishContinued;
  prov_->Add("middle", Answer({"continued"}),
             [&](const base::Context& ctx) { finishContinued.Wait(ctx); });
  // Returns as soon as the run is started, without waiting for its answer. The finished record of
  // c1 is replaced by one for a new session.
  ASSERT_TRUE(root->ContinueSubAgent("c1", "Middle", "", "go on", trace->Messages));
  EXPECT_EQ(root->ContinueSubAgent("c1", "Middle", "", "again", trace->Messages).error().Text(),
            "sub-agent \"c1\" is still running");
  finishContinued.Open();
  // No prompt was given to the root here, so the wait is for the end of the sub-agent alone.
  auto rest = ReadUntil(TeamEnds(1));
  auto continued = Of(rest, EventMessageEnd, "c1");
  ASSERT_EQ(continued.size(), 1u);
  EXPECT_LT(continued[0]->Seq, lastSeq) << "numbered afresh";
  EXPECT_EQ(Sub(*Of(rest, EventSubAgentEnd)[0])->Summary, "continued");
  auto sent = prov_->Received("middle").back().messages;
  // The saved history ends with the assistant's "middle done", so the prompt becomes a message of
  // its own. Had it ended with a user message, the prompt would have been added to that one after
  // a blank line.
  EXPECT_EQ(sent[sent.size() - 2].Content, "middle done");
  EXPECT_EQ(sent.back().Content, "go on") << "after an answer, the prompt is a new message";
  auto rec = root->Children().at("c1");
  EXPECT_EQ(rec->Name, "Middle");
  EXPECT_EQ(rec->Task, "Middle") << "no task given: the display name";
  auto saved = session::LoadSubAgentTrace("root-session", "c1");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Status, "completed");
  EXPECT_EQ(saved->Messages.back().Content, "continued");
}

// Killing the last running child withdraws the child tools; the trace tools read what was saved.
TEST_F(CoordinationTest, ControlAndTraceTools) {
  auto root = MakeRoot();
  // The line break in the task is deliberate: the listing shows only the first line, while reading
  // the trace shows the whole task.
  prov_->Add("go", Calls({Call("c1", "delegate", {{"task", "stuck\nwith details"}})}));
  // The hook waits until the child's request is out, so the kill hits an engine in the middle of
  // an inference. The calls run in order, which is why the interrupt after the kill is refused.
  prov_->Add("go",
             Calls({Call("s1", "summarize_subagent", {{"child_id", "c1"}}),
                    Call("k1", "kill_subagent", {{"child_id", "c1"}}),
                    Call("i1", "interrupt_subagent", {{"child_id", "c1"}, {"message", "x"}}),
                    Call("k2", "kill_subagent", {})}),
             [&](const base::Context&) { prov_->WaitForRequests("stuck\nwith details", 1); });
  prov_->Add("go", Answer({"stopped"}));
  // The reply is held until the context is cancelled, so only the kill can end this child.
  prov_->Add("stuck\nwith details", Answer({"never"}),
             [](const base::Context& ctx) { ctx.Wait(); });

  root->Prompt(base::Context::Background(), "go");
  auto events = ReadUntil(Ends(1));
  EXPECT_EQ(ToolResultText(*root, "s1"),
            "Summary requested from sub-agent \"c1\". Results will appear when the agent "
            "completes.");
  EXPECT_EQ(ToolResultText(*root, "k1"), "Sub-agent \"c1\" killed.");
  // A killed child counts as completed at once, even if its engine is still stopping.
  EXPECT_EQ(ToolResultText(*root, "i1"), "Sub-agent \"c1\" has already completed.");
  EXPECT_EQ(ToolResultText(*root, "k2"), "Error: child_id is required.");
  auto requests = prov_->Received("go");
  // Request 1 was built while the child ran and offers the child tools; request 2 comes after the
  // kill and must not. This holds only if the tool definitions are rebuilt when the last running
  // child goes.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_THAT(requests[1].tools, ::testing::Contains("kill_subagent"));
  EXPECT_THAT(requests[2].tools, ::testing::Not(::testing::Contains("message_child")));
  EXPECT_THAT(requests[2].tools, ::testing::Not(::testing::Contains("list_subagents")));
  EXPECT_EQ(Sub(*Of(events, EventSubAgentEnd)[0])->Error, "context canceled");

  auto listed = root->executeOrchestrationTool("list_subagent_traces", {});
  ASSERT_TRUE(listed);
  EXPECT_THAT(*listed, ::testing::StartsWith("Sub-agent traces for session root-session:\n"));
  // A killed run is saved as interrupted. It made no tool calls and produced no text, hence the
  // two zeros.
  EXPECT_THAT(*listed, HasSubstr("  - c1: stuck [interrupted] depth=1 tools=0 chars=0"));
  EXPECT_THAT(*listed, HasSubstr("\n    file: " + TracePath("c1") + "\n"));
  EXPECT_EQ(root->executeOrchestrationTool("list_subagent_traces", {{"session_id", "nosuch"}}),
            "No sub-agent traces found for this session.");
  auto read = root->executeOrchestrationTool("read_subagent_trace", {{"child_id", "c1"}});
  ASSERT_TRUE(read);
  EXPECT_THAT(*read, ::testing::StartsWith(
                         "Sub-agent trace c1 (session root-session)\nFile: " + TracePath("c1") +
                         "\nTask: stuck\nwith details\nStatus: interrupted\n"));
  EXPECT_THAT(*read, HasSubstr("\nDuration: "));
  // A trace still running has no duration; long messages are cut.
  session::SubAgentTrace running{.ID = "t9", .Task = "long", .Status = "running"};
  provider::Message longMsg;
  longMsg.Role = "user";
  longMsg.Content = std::string(600, 'x');
  running.Messages = {longMsg};
  // The trace is written straight to the store and t9 was never a child of this session, so the
  // tool must be reading saved traces and not the live records.
  ASSERT_TRUE(session::SaveSubAgentTrace("root-session", running));
  read = root->executeOrchestrationTool("read_subagent_trace", {{"child_id", "t9"}});
  ASSERT_TRUE(read);
  // The 600 characters are cut to 497 plus "...", which makes 500. The end of the text is matched,
  // so a message of any other length would fail.
  EXPECT_THAT(*read,
              ::testing::EndsWith("Chars: 0\n\nConversation (1 messages):\n\n--- [0] user ---\n" +
                                  std::string(497, 'x') + "...\n"));
  EXPECT_EQ(root->executeOrchestrationTool("read_subagent_trace", {}),
            "Error: child_id is required.");
}

// A task is cut at its first line break, unless the break is the very first character, which would
// leave nothing to show. Text of 80 characters is kept; 81 become 77 plus "...", which is 80
// again.
TEST(OrchestrationTextTest, TruncateTask) {
  const std::pair<std::string, std::string> cases[] = {
      {"short", "short"},
      {"line one\nline two", "line one"},
      {"\nstarts with a break", "\nstarts with a break"},
      {std::string(80, 'a'), std::string(80, 'a')},
      {std::string(81, 'a'), std::string(77, 'a') + "..."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(truncateTask(in), want) << in;
}

// --- teams ----------------------------------------------------------------------------------

TEST_F(CoordinationTest, TeamSettlesWithItsLastMember) {
  auto root = MakeRoot();
  Latch releaseC;
  prov_->Add("go",
             Calls({Call(
                 "t1", "team_create",
                 {{"name", "research"},
                  {"tasks", base::Json::array({{{"description", "A"}, {"prompt", "task a"}},
                                               {{"description", "B"}, {"prompt", "task b"}},
                                               {{"description", "no prompt"}},
                                               {{"description", "C"}, {"prompt", "task c"}}})}})}));
  prov_->Add("go", Answer({"team started"}));
  prov_->Add("task a", Answer({"a done"}));
  // Twice without an answer: the member fails.
  prov_->Add("task b", Answer({}));
  // The first empty reply leads to one retry that asks for a summary; this second one makes the
  // member fail with the error shown in the team result.
  prov_->Add("task b", Answer({}));
  // C is held back so that it settles last. That keeps the team running for the status checks and
  // fixes which member carries the closing text.
  prov_->Add("task c", Answer({"c done"}), [&](const base::Context& ctx) { releaseC.Wait(ctx); });

  root->Prompt(base::Context::Background(), "go");
  auto events = ReadUntil(Ends(2));
  auto status = [&] {
    auto r =
        root->executeTeamTool(base::Context::Background(),
                              ToolCall{.Name = "team_status", .Args = {{"team_id", "team-1"}}});
    return r ? (*r)->String() : r.error().Text();
  };
  EXPECT_THAT(status(), ::testing::StartsWith("Team \"research\" (team-1) — running\n"));
  EXPECT_THAT(status(), HasSubstr("  - [running] team-1-task-3: C\n"));
  releaseC.Open();
  auto rest = ReadUntil(TeamEnds(1));
  // Joins both waits into one list, because the checks below need the three ends in order: two
  // from the first wait and C's from the second.
  events.insert(events.end(), rest.begin(), rest.end());

  EXPECT_EQ(ToolResultText(*root, "t1"),
            "Team \"research\" created with ID team-1 (3 tasks running in parallel).\n"
            "Use team_status(team_id=\"team-1\") to check progress.\n"
            "Use team_result(team_id=\"team-1\") to get results when done.");
  auto starts = Of(events, EventSubAgentStart);
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(*Sub(*starts[1]), (SubAgentData{.ID = "team-1-task-2", .Task = "B"}));
  auto ends = Of(events, EventSubAgentEnd);
  ASSERT_EQ(ends.size(), 3u);
  // Stops before the last end. With three ends it checks 0 and 1, which must carry no text, since
  // the parent is to be told only once, when the whole team has settled.
  for (size_t i = 0; i + 1 < ends.size(); ++i) EXPECT_EQ(Sub(*ends[i])->InjectionText, "") << i;
  EXPECT_EQ(Sub(*ends[2])->ID, "team-1-task-3");
  // One failed member is enough to make the team "failed", although A and C completed.
  EXPECT_EQ(Sub(*ends[2])->InjectionText,
            "[Team \"research\" (team-1) finished with status \"failed\". Call "
            "team_result(team_id=\"team-1\") to retrieve all task results, then present a "
            "combined summary to the user.]");
  auto result =
      root->executeTeamTool(base::Context::Background(),
                            ToolCall{.Name = "team_result", .Args = {{"team_id", "team-1"}}});
  ASSERT_TRUE(result);
  // Results are listed in task order, not in the order of finishing, and a failed member shows its
  // error in place of a result.
  EXPECT_EQ((*result)->String(),
            "Team \"research\" (team-1) — failed\n\n"
            "### A [completed]\na done\n\n"
            "### B [failed]\nError: sub-agent ended without a final response after a summary "
            "retry\n\n"
            "### C [completed]\nc done\n\n");
  auto member = prov_->Received("task a");
  ASSERT_FALSE(member.empty());
  EXPECT_THAT(member[0].messages[0].Content,
              ::testing::StartsWith("You are a sub-agent in team \"team-1\". Complete this task "
                                    "thoroughly.\n\nWorking directory: " +
                                    dir_));
  EXPECT_TRUE(root->Children().empty()) << "members are not children";
}

// Unlike the turn's own end, a cancelled turn stops the members; the session's stop of its
// tree reaches them too.
TEST_F(CoordinationTest, TeamMembersStopWithTheirSession) {
  auto root = MakeRoot();
  // A reply that comes only when the context ends, so a member using it cannot finish by itself.
  auto stall = [](const base::Context& ctx) { ctx.Wait(); };
  // Builds one team_create call with n tasks. The prompts, such as "red work 2", also serve as the
  // routes under which the members' replies are queued.
  auto team = [](const std::string& name, int n) {
    base::Json tasks = base::Json::array();
    for (int i = 1; i <= n; ++i) {
      tasks.push_back({{"description", name + std::to_string(i)},
                       {"prompt", name + " work " + std::to_string(i)}});
    }
    return Calls({Call("t-" + name, "team_create", {{"name", name}, {"tasks", tasks}})});
  };
  prov_->Add("go", team("red", 3));
  prov_->Add("go", Answer({"never"}), stall);
  for (int i = 1; i <= 3; ++i) prov_->Add("red work " + std::to_string(i), Answer({"x"}), stall);

  root->Prompt(base::Context::Background(), "go");
  // Cancel must hit a turn and three members that are really at work, so the test first waits for
  // the parent's second request and for one request from each member.
  prov_->WaitForRequests("go", 2);
  for (int i = 1; i <= 3; ++i) prov_->WaitForRequests("red work " + std::to_string(i), 1);
  root->Cancel();
  auto events = ReadUntil([](const std::vector<Event>& evs) { return Ends(3)(evs); });
  for (const auto* end : Of(events, EventSubAgentEnd)) {
    EXPECT_EQ(Sub(*end)->Error, "context canceled") << Sub(*end)->ID;
  }

  // A turn that ends normally leaves its team running; stopping the tree ends it.
  prov_->Add("go", team("blue", 1));
  prov_->Add("go", Answer({"started"}));
  prov_->Add("blue work 1", Answer({"x"}), stall);
  root->Prompt(base::Context::Background(), "again");
  ReadUntil(Ends(0));
  prov_->WaitForRequests("blue work 1", 1);
  // Teams are numbered through the life of the session, so the second team is team-2 and its first
  // member team-2-task-1.
  EXPECT_FALSE(root->TeamMembers().at("team-2-task-1")->Done());
  // Returns true when there was something to stop. The second call, made after the member's end
  // has arrived, returns false.
  EXPECT_TRUE(root->CancelDescendants());
  ReadUntil(TeamEnds(1));
  EXPECT_FALSE(root->CancelDescendants()) << "nothing is left running";

  // Closing the session (quitting) stops a member that still runs, and waits for it.
  prov_->Add("go", team("green", 1));
  prov_->Add("go", Answer({"started"}));
  prov_->Add("green work 1", Answer({"x"}), stall);
  root->Prompt(base::Context::Background(), "once more");
  ReadUntil(Ends(0));
  prov_->WaitForRequests("green work 1", 1);
  root->Close();
  // Checked without waiting for an event: Close must not return before the member is done.
  EXPECT_TRUE(root->TeamMembers().at("team-3-task-1")->Done());
}

TEST(TeamToolTest, CreationRefusals) {
  auto root = NewSession(nullptr, nullptr, nullptr, "root");
  auto child = root->Fork("c", "t", [](const Event&) {});
  // Two levels below the root. The arguments used with it below are valid, so the depth is the
  // only reason for the refusal.
  auto grandchild = child->Fork("g", "t", [](const Event&) {});
  const auto ctx = base::Context::Background();
  auto create = [&](Session& s, tools::Args args) {
    auto r = s.executeTeamTool(ctx, ToolCall{.Name = "team_create", .Args = std::move(args)});
    return r ? (*r)->String() : r.error().Text();
  };
  const base::Json object = {{"description", "d"}, {"prompt", "p"}};
  EXPECT_EQ(create(*grandchild, {{"name", "n"}, {"tasks", base::Json::array({object})}}),
            "delegate depth limit reached — cannot create team");
  // Each case leaves one thing wrong. A single object in place of an array counts as no tasks,
  // whereas an array whose entries are a plain string and an object without a prompt passes that
  // check and fails for having no valid task.
  const std::pair<tools::Args, std::string> cases[] = {
      {{{"tasks", base::Json::array({object})}}, "team name is required"},
      {{{"name", "n"}}, "at least one task is required"},
      {{{"name", "n"}, {"tasks", object}}, "at least one task is required"},
      {{{"name", "n"}, {"tasks", base::Json::array()}}, "at least one task is required"},
      {{{"name", "n"}, {"tasks", base::Json::array({"text", {{"description", "d"}}})}},
       "no valid tasks provided (each needs description and prompt)"},
  };
  for (const auto& [args, want] : cases) EXPECT_EQ(create(*root, args), want) << want;
  auto status = root->executeTeamTool(ctx, ToolCall{.Name = "team_status", .Args = {}});
  EXPECT_EQ(status.error().Text(), "team_id is required");
  auto missing =
      root->executeTeamTool(ctx, ToolCall{.Name = "team_result", .Args = {{"team_id", "team-9"}}});
  // An unknown team is an ordinary result with a message in it, unlike a missing team_id, which is
  // an error.
  ASSERT_TRUE(missing);
  EXPECT_EQ((*missing)->String(), "Team \"team-9\" not found.");
}

TEST(TeamRegistryTest, IdsAndSettling) {
  TeamRegistry reg;
  // The zero time point is the Unix epoch, which gives the fixed creation time in the summary at
  // the end.
  auto now = base::Time::InUTC(base::Time::Clock::time_point{});
  auto a = reg.Create("a", {TeamTask{.Description = "x"}, TeamTask{.Description = "y"}}, now);
  EXPECT_EQ(a.ID, "team-1");
  EXPECT_EQ(a.Tasks[1].ID, "team-1-task-2");
  // An empty task list is accepted here; the check for at least one task belongs to the team tool.
  EXPECT_EQ(reg.Create("b", {}, now).ID, "team-2");
  reg.SetTeamStatus("team-1", "running");
  // The update returns the team together with a flag that says whether this very update settled
  // it. Task 2 is still open, so the flag is false and the team stays running.
  auto [t1, settled1] = reg.UpdateTask("team-1", "team-1-task-1", "completed", "r", "");
  EXPECT_FALSE(settled1);
  EXPECT_EQ(t1->Status, "running");
  auto [t2, settled2] = reg.UpdateTask("team-1", "team-1-task-2", "completed", "r", "");
  EXPECT_TRUE(settled2);
  EXPECT_EQ(t2->Status, "completed");
  // The team has already settled, so a repeated update must not report it again; otherwise the
  // parent would get the closing text twice.
  EXPECT_FALSE(reg.UpdateTask("team-1", "team-1-task-2", "failed", "", "e").second)
      << "announced once";
  // For an unknown team the first part of the pair is empty, so callers must test it before use.
  EXPECT_FALSE(reg.UpdateTask("nope", "x", "failed", "", "").first);
  // t1 is a snapshot from the first update: it still shows the team running and task 2 as created,
  // although both have completed since.
  EXPECT_EQ(t1->Summary(),
            "Team \"a\" (team-1) — running\nCreated: 1970-01-01T00:00:00Z\nTasks (2):\n"
            "  - [completed] team-1-task-1: x\n  - [created] team-1-task-2: y\n");
}

}  // namespace
}  // namespace lumect::agent
