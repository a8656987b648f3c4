// Delegation end to end on the real engine: children queued at the gate, their relayed events,
// their reports and traces, stopped and throwing children, the depth limit and profiles; and the
// relay's kind table on its own.
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/session/session.h"
#include "agent/session/session_test_support.h"
#include "agent/subagents/subagent_gate.h"
#include "agent/subagents/subagents.h"
#include "agent/subagents/subagents_test_support.h"
#include "provider/registry.h"
#include "session/trace.h"
#include "tools/delegate.h"

namespace lumect::agent {
namespace {

using namespace lumect::agent::testing;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The scripted answers for "go" drive the root's turn: launch c1, launch c2, then close with text.
// Alpha is held by a latch until c2's queued notice has been read, which fixes the order of events
// the checks below rely on.
TEST_F(DelegationTest, SecondChildQueuesAtAGateOfOne) {
  // Set before the prompt, so that alpha takes the single slot and beta has to queue.
  SetSubAgentConcurrencyLimit(1);
  auto root = MakeRoot();
  Latch releaseAlpha;
  prov_->Add("go", Calls({Call("c1", "delegate", {{"task", "alpha"}, {"name", "Alpha"}})}));
  // The second launch comes once the first child holds the slot.
  prov_->Add("go", Calls({Call("c2", "delegate", {{"task", "beta"}})}),
             [&](const base::Context&) { prov_->WaitForRequests("alpha", 1); });
  prov_->Add("go", Answer({"both launched"}));
  // The two pieces make 6 + 4 = 10 characters, the count that both the report and the trace must
  // show, and they reach the parent as two deltas.
  prov_->Add("alpha", Answer({"alpha ", "done"}),
             [&](const base::Context& ctx) { releaseAlpha.Wait(ctx); });
  prov_->Add("beta", Answer({"beta done"}));

  root->Prompt(base::Context::Background(), "go");
  // Alpha is let go on c2's queued notice and no sooner: if it ended earlier, c2 could find the
  // slot free and the notice would not come.
  auto events = ReadUntil(Ends(2), [&](const Event& e) {
    if (e.Type == EventSubAgentUpdate && Sub(e)->ID == "c2" && Sub(e)->Queued) releaseAlpha.Open();
  });

  auto starts = Of(events, EventSubAgentStart);
  ASSERT_EQ(starts.size(), 2u);
  // The event's Task field carries the display name: "Alpha" from the name argument, not the task
  // text "alpha". The second call has no name, so its title "beta" stands in. Without a type
  // argument the child is "general".
  EXPECT_EQ(*Sub(*starts[0]),
            (SubAgentData{.ID = "c1", .Task = "Alpha", .DelegateType = "general"}));
  EXPECT_EQ(Sub(*starts[1])->Task, "beta");

  // c2's notices: queued naming the capacity, then started once c1 has ended.
  std::vector<std::string> order;
  // Skipping relayed events leaves the root's own. c2's cost update also has ID c2, but it climbs
  // from the child and is judged in the next loop.
  for (const auto& e : events) {
    if (e.IsSubAgent()) continue;
    if (e.Type == EventSubAgentEnd) order.push_back("end " + Sub(e)->ID);
    if (e.Type == EventSubAgentUpdate && Sub(e)->ID == "c2" && !Sub(e)->QueuedReason.empty()) {
      order.push_back((Sub(e)->Queued ? "queued: " : "started: ") + Sub(e)->QueuedReason);
    }
  }
  EXPECT_THAT(order,
              ::testing::ElementsAre("queued: waiting for capacity — 1 sub-agents already running",
                                     "end c1", "started: capacity available", "end c2"));

  // Relayed events: the child's id as origin, numbers rising per path, and only the kinds the
  // parent is meant to see: text, and the child's cost as an update (never its inference,
  // usage, cost, error or turn-done events).
  std::map<std::string, uint64_t> last;
  int costUpdates = 0;
  for (const auto& e : events) {
    // The inverse filter: just the events that came through a relay. Numbers are compared per
    // path, because the two children count independently, and a path's first number must already
    // be above 0.
    if (!e.IsSubAgent()) continue;
    EXPECT_THAT(e.Source.SessionID, ::testing::AnyOf("c1", "c2"));
    // Direct children of the root have an empty parent path; a grandchild would have its parent's
    // path here.
    EXPECT_EQ(e.Source.ParentID, "");
    EXPECT_GT(e.Seq, last[e.Source.SessionID]) << EventTypeName(e.Type);
    last[e.Source.SessionID] = e.Seq;
    if (e.Type == EventSubAgentUpdate) {
      EXPECT_EQ(Sub(e)->ID, e.Source.SessionID);
      EXPECT_GT(Sub(e)->CostUSD, 0);
      ++costUpdates;
      continue;
    }
    // Compares the numeric value of the kind, so this check depends on the values in EventType:
    // renumbering the kinds changes what it lets through.
    EXPECT_THAT(static_cast<int>(e.Type), ::testing::Le(5)) << EventTypeName(e.Type);
  }
  EXPECT_EQ(costUpdates, 2) << "one priced inference per child";
  auto deltas = Of(events, EventMessageDelta, "c1");
  ASSERT_EQ(deltas.size(), 2u);
  // A delta's Text is the whole message so far, so the second one reads "alpha done" and not just
  // "done".
  EXPECT_EQ(deltas[1]->As<MessageData>()->Text, "alpha done");

  auto ends = Of(events, EventSubAgentEnd);
  const std::string tracePath =
      session::SubAgentTracePath(session::Store::Default(), "root-session", "c1");
  // c2 is still waiting at the gate when c1 ends, yet it counts as running in this sentence. The
  // model is thereby told to expect one more report instead of a combined summary now.
  EXPECT_EQ(Sub(*ends[0])->InjectionText,
            "[Sub-agent \"Alpha\" completed (0 tool uses, 10 chars). ID: c1]\nResult:\nalpha "
            "done\nFull trace: " +
                tracePath +
                "\nThis sub-agent finished. 1 other sub-agent(s) still running — you will be "
                "re-engaged when each completes. Present this result now.");
  // Result and InjectionText are two wordings of one outcome: this one has neither id nor trace
  // path, and says "chars processed".
  EXPECT_EQ(Sub(*ends[0])->Result,
            "Sub-agent completed (0 tool uses, 10 chars processed).\n\nalpha done");
  // c2 ends last, with nothing else left running, so the closing sentence switches to asking for
  // the combined summary.
  EXPECT_THAT(Sub(*ends[1])->InjectionText,
              HasSubstr("\nAll sub-agents have finished. Present a combined summary of ALL "
                        "results to the user."));

  // The trace is loaded as soon as the last end event has been read, with no further wait, so it
  // has to be written before that event goes out.
  auto trace = session::LoadSubAgentTrace("root-session", "c1");
  ASSERT_TRUE(trace) << trace.error().Text();
  EXPECT_EQ(trace->Status, "completed");
  EXPECT_EQ(trace->Name, "Alpha");
  EXPECT_EQ(trace->ParentID, "root-session");
  EXPECT_EQ(trace->Depth, 1);
  EXPECT_EQ(trace->CharCount, 10);
  ASSERT_FALSE(trace->Messages.empty());
  EXPECT_EQ(trace->Messages.back().Content, "alpha done");

  auto children = root->Children();
  ASSERT_EQ(children.size(), 2u);
  // The same holds for the record: a child must be marked done and its inbox closed before its end
  // event is emitted, or these checks would race with the run.
  EXPECT_TRUE(children.at("c1")->Done());
  EXPECT_TRUE(children.at("c1")->Inbox()->IsClosed());
  EXPECT_FALSE(root->HasActiveDelegates());
  root->Close();  // waits for the runs, which give their slots back on the way out
  EXPECT_EQ(CurrentSubAgentGate()->Held(), 0);
}

// Two ways to end without an answer, side by side: c1 blocks in its provider until it is
// cancelled, and c2 dies from an exception in a tool. Both must still deliver an end event, close
// their records and leave a trace.
TEST_F(DelegationTest, StoppedAndThrowingChildrenStillReport) {
  auto root = MakeRoot();
  prov_->Add("go", Calls({Call("c1", "delegate", {{"task", "stall"}}),
                          Call("c2", "delegate", {{"task", "crash"}})}));
  prov_->Add("go", Answer({"launched"}));
  // Blocks until the child's context ends, so the answer is held back and cancellation is what
  // ends this run.
  prov_->Add("stall", Answer({"never"}), [](const base::Context& ctx) { ctx.Wait(); });
  prov_->Add("crash", Calls({Call("t1", "boom", {})}));

  root->Prompt(base::Context::Background(), "go");
  // Waits for c1's request to arrive, so the later kill hits a child that is in the middle of an
  // inference and not one still starting up.
  prov_->WaitForRequests("stall", 1);
  bool killed = false;
  auto events = ReadUntil(Ends(2), [&](const Event& e) {
    // Once the throwing child has reported, the stalled one is stopped.
    if (e.Type == EventSubAgentEnd && Sub(e)->ID == "c2" && !killed) {
      killed = true;
      EXPECT_TRUE(root->HasActiveDelegates());
      root->KillAllChildren();
    }
  });
  auto ends = Of(events, EventSubAgentEnd);
  ASSERT_EQ(ends.size(), 2u);
  const SubAgentData& crashed = *Sub(*ends[0]);
  EXPECT_EQ(crashed.ID, "c2");
  // One error appears in three forms: bare in Error, with "Error: " in front in Result, and in the
  // injection both after "failed:" and, as there is no summary, under "Result:".
  EXPECT_EQ(crashed.Error, "panic: kaboom");
  EXPECT_EQ(crashed.Result, "Error: panic: kaboom");
  EXPECT_THAT(crashed.InjectionText, HasSubstr("failed: panic: kaboom"));
  EXPECT_THAT(crashed.InjectionText, HasSubstr("Result:\nError: panic: kaboom\n"));
  const SubAgentData& stopped = *Sub(*ends[1]);
  EXPECT_EQ(stopped.ID, "c1");
  // A cancelled child reports the cancellation as its error; nothing of the withheld answer shows
  // up.
  EXPECT_EQ(stopped.Result, "Error: context canceled");

  auto children = root->Children();
  EXPECT_TRUE(children.at("c2")->Done());
  EXPECT_TRUE(children.at("c2")->Inbox()->IsClosed());
  EXPECT_FALSE(root->HasActiveDelegates());
  // Both children ended with an error, but the traces tell them apart: a cancelled run is
  // "interrupted", a thrown one "failed".
  auto stalled = session::LoadSubAgentTrace("root-session", "c1");
  ASSERT_TRUE(stalled);
  EXPECT_EQ(stalled->Status, "interrupted");
  EXPECT_EQ(stalled->Error, "context canceled");
  auto thrown = session::LoadSubAgentTrace("root-session", "c2");
  ASSERT_TRUE(thrown);
  EXPECT_EQ(thrown->Status, "failed");
}

// The root stands at depth 0, c1 at 1 and g1 at 2, which equals the maximum, so g1's own delegate
// call x1 is turned down. The test also has c1 finish while g1 still runs, to compare the two ways
// of stopping children.
TEST_F(DelegationTest, GrandchildCannotDelegateFurther) {
  auto root = MakeRoot("");  // without a session id no trace is written
  prov_->Add("go", Calls({Call("c1", "delegate", {{"task", "middle"}})}));
  prov_->Add("go", Answer({"launched"}));
  prov_->Add("middle", Calls({Call("g1", "delegate", {{"task", "leaf"}, {"type", "plan"}})}));
  prov_->Add("middle", Answer({"middle done"}));
  // The leaf calls delegate although the tool is not in its list (checked below), so the limit
  // must also hold when the call is dispatched.
  prov_->Add("leaf", Calls({Call("x1", "delegate", {{"task", "deeper"}})}));
  // The grandchild then works on until it is stopped.
  prov_->Add("leaf", Answer({"never"}), [](const base::Context& ctx) { ctx.Wait(); });

  root->Prompt(base::Context::Background(), "go");
  auto events = ReadUntil(Ends(1));
  // The leaf's second request shows that the refusal went back to its model as a tool result and
  // the run carried on; from here it waits to be stopped.
  prov_->WaitForRequests("leaf", 2);
  // Stopping the children leaves the grandchild of a finished child running; stopping the tree
  // reaches it.
  auto middleSession = root->Children().at("c1")->Session;
  root->KillAllChildren();
  EXPECT_TRUE(middleSession->HasActiveDelegates());
  // HasActiveDelegates looks at a session's own children: c1 is done, so the root reports none
  // although g1 is running two levels down, while the middle session reports one.
  EXPECT_FALSE(root->HasActiveDelegates());
  // The return value tells whether anything running was found: true while g1 is alive, false on
  // the second call once its end has been read.
  EXPECT_TRUE(root->CancelDescendants());
  auto rest = ReadUntil(
      [](const std::vector<Event>& evs) { return !Of(evs, EventSubAgentEnd, "c1").empty(); });
  // g1's start was read in the first batch and its end in the second; the checks below need both
  // in one list.
  events.insert(events.end(), rest.begin(), rest.end());
  EXPECT_FALSE(root->CancelDescendants()) << "nothing is left running";

  // The third argument selects by origin path. c1 emits the start of its child, so the event is
  // filed under "c1" while the id inside is "c1/g1"; g1's own tool result further down is filed
  // under "c1/g1".
  auto nested = Of(events, EventSubAgentStart, "c1");
  ASSERT_EQ(nested.size(), 1u);
  EXPECT_EQ(Sub(*nested[0])->ID, "c1/g1");
  EXPECT_EQ(Sub(*nested[0])->DelegateType, "plan");
  auto refused = Of(events, EventToolResult, "c1/g1");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]->Source.ParentID, "c1");
  const auto* result = refused[0]->As<ToolCallData>();
  EXPECT_EQ(result->SubAgentID, "c1/g1");
  EXPECT_EQ(result->Error,
            "delegate depth limit reached (depth 2, max 2) — complete this work directly instead "
            "of delegating");
  auto leafEnd = Of(events, EventSubAgentEnd, "c1");
  ASSERT_EQ(leafEnd.size(), 1u);
  EXPECT_EQ(Sub(*leafEnd[0])->ID, "c1/g1");
  EXPECT_EQ(Sub(*leafEnd[0])->Error, "context canceled");
  // The refused call still counts as a tool use, hence 1 and not 0.
  EXPECT_THAT(Sub(*leafEnd[0])->InjectionText,
              HasSubstr("[Sub-agent \"leaf\" failed: context canceled (1 tool uses, "));

  auto middle = prov_->Received("middle");
  ASSERT_FALSE(middle.empty());
  // The first message of a child's first request is its system prompt. Depth 1 is below the
  // maximum of 2, so the nesting sentence permits delegation.
  EXPECT_THAT(middle[0].messages[0].Content,
              HasSubstr("\n\nYou are at nesting depth 1 (max 2). You can delegate sub-tasks if "
                        "needed.\n\n"));
  EXPECT_THAT(middle[0].tools, ::testing::Contains("delegate"));
  auto leaf = prov_->Received("leaf");
  ASSERT_FALSE(leaf.empty());
  EXPECT_THAT(leaf[0].messages[0].Content,
              HasSubstr("You are at nesting depth 2 (max 2). You CANNOT delegate further — "
                        "complete all work directly using available tools."));
  // At the maximum depth the tool is withheld as well, so the tool list and the prompt agree.
  EXPECT_THAT(leaf[0].tools, ::testing::Not(::testing::Contains("delegate")));
  for (const char* id : {"c1", "g1"}) {
    EXPECT_FALSE(
        std::filesystem::exists(session::SubAgentTracePath(session::Store::Default(), "", id)))
        << id;
  }
}

// An explore child may hand explore sub-tasks on, as its instructions say; they stay read-only.
TEST_F(DelegationTest, ExploreChildDelegatesExploreSubtasks) {
  auto root = MakeRoot();
  prov_->Add("go", Calls({Call("c1", "delegate", {{"task", "survey"}, {"type", "explore"}})}));
  prov_->Add("go", Answer({"launched"}));
  // Asks for a "general" child on purpose: the explore mode of the parent has to win over the type
  // named in the call.
  prov_->Add("survey", Calls({Call("g1", "delegate", {{"task", "corner"}, {"type", "general"}})}));
  prov_->Add("survey", Answer({"surveyed"}));
  prov_->Add("corner", Answer({"cornered"}));

  root->Prompt(base::Context::Background(), "go");
  // c1 may finish before or after g1, so the reading goes on until both ends are in; stopping at
  // either one could miss the other.
  auto events = ReadUntil([](const std::vector<Event>& evs) {
    return !Of(evs, EventSubAgentEnd, "c1").empty() && Ends(1)(evs);
  });
  auto nested = Of(events, EventSubAgentStart, "c1");
  ASSERT_EQ(nested.size(), 1u);
  EXPECT_EQ(Sub(*nested[0])->DelegateType, "explore") << "children of explore children explore";
  auto survey = prov_->Received("survey");
  ASSERT_FALSE(survey.empty());
  EXPECT_THAT(survey[0].messages[0].Content,
              HasSubstr("You are in EXPLORE mode — you have read-only tools plus shell access. "
                        "You CANNOT write, edit, or create files. You can delegate explore "
                        "sub-tasks — children inherit explore mode."));
  // Read-only mode is offered only what it runs, and the instructions name nothing it refuses.
  EXPECT_THAT(survey[0].tools, ::testing::Contains("delegate"));
  for (const char* refused :
       {"message_parent", "task_create", "task_list", "tool_search", "invoke_tool", "echo"}) {
    EXPECT_THAT(survey[0].tools, ::testing::Not(::testing::Contains(refused)));
  }
  EXPECT_THAT(survey[0].messages[0].Content, ::testing::Not(HasSubstr("message_parent")));
  // A session's table is keyed by the local id, "g1", whereas events carry the joined path
  // "c1/g1". Finished children keep their sessions, so the modes can still be read here.
  auto grandchild = root->Children().at("c1")->Session->Children().at("g1")->Session;
  EXPECT_TRUE(grandchild->ExploreMode());
  EXPECT_EQ(grandchild->PermMode(), PermissionMode::ReadOnly);
  EXPECT_EQ(Sub(*Of(events, EventSubAgentEnd, "c1")[0])->Summary, "cornered");
}

// A provider that numbers its calls per answer reuses call ids: a delegate whose id names a
// child that still runs gets an id of its own, so both children stay reachable and both end.
TEST_F(DelegationTest, ReusedIDOfARunningChildIsNamedApart) {
  auto root = MakeRoot();
  Latch release;
  prov_->Add("go", Calls({Call("c1", "delegate", {{"task", "first"}})}));
  prov_->Add("go", Calls({Call("c1", "delegate", {{"task", "second"}})}));
  // The root's third request is made after the second launch has been answered. Opening the latch
  // only then guarantees that the first child is still running when the second one is given its
  // id.
  prov_->Add("go", Answer({"launched both"}), [&](const base::Context&) { release.Open(); });
  prov_->Add("first", Answer({"first done"}), [&](const base::Context& ctx) { release.Wait(ctx); });
  prov_->Add("second", Answer({"second done"}));

  root->Prompt(base::Context::Background(), "go");
  auto events = ReadUntil(Ends(2));

  // Keyed by id because the two ends may arrive in either order. Had both children kept "c1", the
  // map would hold one entry and the comparison would fail.
  std::map<std::string, std::string> summaries;
  for (const auto* e : Of(events, EventSubAgentEnd)) summaries[Sub(*e)->ID] = Sub(*e)->Summary;
  EXPECT_EQ(summaries,
            (std::map<std::string, std::string>{{"c1", "first done"}, {"c1-2", "second done"}}));
  auto children = root->Children();
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(children.at("c1")->Task, "first");
  EXPECT_EQ(children.at("c1-2")->Task, "second");
  std::vector<std::string> launched;
  for (const auto& m : root->Messages()) {
    // Thirty characters are enough to show the id: "Sub-agent launched (ID: c1-2)." is exactly 30
    // long, and the shorter "c1" form runs two characters into the next sentence.
    if (m.Role == provider::kRoleTool) launched.push_back(m.Content.substr(0, 30));
  }
  // The launch result names the id actually given, so the parent's model learns "c1-2" and not the
  // id it sent.
  EXPECT_THAT(launched, ::testing::ElementsAre("Sub-agent launched (ID: c1). R",
                                               "Sub-agent launched (ID: c1-2)."));
}

TEST_F(DelegationTest, ProfileMentionGivesTheChildItsOwnProvider) {
  // A second scripted provider with its own answers: "from luna" can reach the report only if the
  // child was run on this one. The registered factory returns this same instance whatever the
  // configuration.
  auto luna = std::make_shared<RoutedProvider>();
  luna->Add("t", Answer({"from luna"}));
  provider::Register(
      "subagent-profile-test",
      [luna](const provider::Config&) -> base::Result<std::shared_ptr<provider::Provider>> {
        return luna;
      });
  auto root = MakeRoot();
  config::SubagentProfile profile;
  profile.Provider = "subagent-profile-test";
  profile.ProviderConfig.ModelID = "luna-model";
  root->SetSubagentProfiles({{"luna", profile}});
  prov_->Add("hand this to a subagent $luna", Calls({Call("c1", "delegate", {{"task", "t"}})}));
  prov_->Add("hand this to a subagent $luna", Answer({"ok"}));

  // The delegate call itself names no profile; the "$luna" in the user's prompt is what selects
  // it.
  root->Prompt(base::Context::Background(), "hand this to a subagent $luna");
  auto events = ReadUntil(Ends(1));
  auto starts = Of(events, EventSubAgentStart);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(Sub(*starts[0])->Profile, "luna");
  auto ends = Of(events, EventSubAgentEnd);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(Sub(*ends[0])->Summary, "from luna");
  EXPECT_TRUE(prov_->Received("t").empty()) << "the parent's provider was not asked";
  auto child = root->Children().at("c1")->Session;
  EXPECT_EQ(child->ProviderConfig().ModelID, "luna-model");
  EXPECT_EQ(root->ProviderConfig().ModelID, "") << "the parent keeps its settings";
}

// A reader that falls far behind still gets every report: the end event waits for room.
TEST(SubAgentReportTest, EndEventWaitsForAFullQueue) {
  auto parent = NewSession(nullptr, nullptr, nullptr, "sys");
  // Fills the parent's queue to the brim, so there is no room for the end event until something is
  // read.
  for (size_t i = 0; i < kEventQueueSize; ++i) parent->emit(MakeEvent(EventPlanMode, true));
  // Runs on a thread of its own because emitting blocks on the full queue, and this test's thread
  // is the one that reads and makes room.
  std::thread finisher(
      [&] { emitSubAgentCompletion(*parent, "c1", "one", "done", "", "result", 0, 4); });
  std::optional<Event> last;
  // Bounds the wait: if the end event were dropped, the last receive would fail after 30 seconds
  // instead of hanging.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
  // One receive more than the queue holds: the fillers come first and the end event last.
  for (size_t i = 0; i <= kEventQueueSize; ++i) {
    auto ev = parent->Events().Recv(ctx);
    ASSERT_TRUE(ev) << i;
    last = std::move(*ev);
  }
  cancel();
  finisher.join();
  ASSERT_EQ(last->Type, EventSubAgentEnd);
  EXPECT_EQ(last->As<SubAgentData>()->Result, "result");
}

// --- the relay on its own -----------------------------------------------------------------------

TEST(SubAgentRelayTest, KindTable) {
  // Neither session has a provider or runs a turn. Events are handed straight to the relay and
  // whatever it passes on is read from the parent's queue.
  auto parent = NewSession(nullptr, nullptr, nullptr, "sys");
  auto child = NewSession(nullptr, nullptr, nullptr, "child");
  // Set ahead of time for the worktree case near the end, where the relay looks up the branch on
  // the child. The cell holds the child weakly, so the local pointer is what keeps it alive until
  // then.
  child->setWorktreeState("/repo/wt", "lumect-wt-0123abcd", "/repo");
  auto cell = std::make_shared<ChildCell>();
  cell->Set(child);
  auto relay = subAgentRelay(parent, "c1", cell);
  // Does not wait. The relay runs on this thread, so what it passes is queued by the time it
  // returns, and an empty result means the event was dropped.
  auto next = [&]() -> std::optional<Event> { return parent->Events().TryRecv(); };
  auto send = [&](EventType type, EventData data, uint64_t seq, StreamSource src = {}) {
    relay(Event{.Type = type, .Data = std::move(data), .Source = std::move(src), .Seq = seq});
  };

  send(EventMessageDelta, MessageData{.Text = "a", .Delta = "a"}, 5);
  auto ev = next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Source, (StreamSource{.SessionID = "c1"}));
  EXPECT_EQ(ev->Seq, 5u);
  send(EventMessageEnd, MessageData{.Text = "a"}, 6);
  EXPECT_EQ(next()->Seq, 6u);

  // A rebuilt kind takes the next number after the incoming one; the reply slot is the child's.
  auto reply = std::make_shared<base::Channel<ApprovalResponse>>(1);
  send(EventApprovalRequest,
       ApprovalRequest{.ToolCall = ToolCallData{.ID = "t", .Name = "shell"}, .Respond = reply}, 6);
  ev = next();
  ASSERT_TRUE(ev && ev->As<ApprovalRequest>());
  // The message end already used 6 on this path, so a second 6 cannot go out unchanged; numbers on
  // a path have to keep rising.
  EXPECT_EQ(ev->Seq, 8u);
  EXPECT_EQ(ev->As<ApprovalRequest>()->ToolCall.SubAgentID, "c1");
  // The very same channel object is passed up, so an answer given at the parent lands directly
  // with the waiting child and needs no relay back down.
  EXPECT_EQ(ev->As<ApprovalRequest>()->Respond, reply);

  send(EventCost, CostData{.TurnCostUSD = 0.1, .SessionCostUSD = 0.25}, 9);
  ev = next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Type, EventSubAgentUpdate);
  // The update carries the session total of 0.25, not the turn's 0.1: a running total that
  // replaces the previous figure and must not be added to it.
  EXPECT_EQ(*ev->As<SubAgentData>(), (SubAgentData{.ID = "c1", .CostUSD = 0.25}));

  send(EventCompactionStart, CompactData{.Reason = "soft"}, 11);
  ev = next();
  EXPECT_EQ(*ev->As<SubAgentData>(),
            (SubAgentData{.ID = "c1", .Compacting = true, .CompactReason = "soft"}));
  send(EventCompactionEnd, CompactData{.Reason = "soft"}, 12);
  EXPECT_FALSE(next()->As<SubAgentData>()->Compacting);

  // What stays with the child, and payloads of the wrong record.
  for (auto type : {EventError, EventTurnDone, EventContextUsage, EventRetryCountdown,
                    EventModelChanged, EventInferenceStart, EventPlanMode, EventSteeringRequest}) {
    send(type, std::string("x"), 20);
  }
  // These two kinds do cross with a proper payload, as the cost above and the tool call below
  // show; here it is the mismatched payload that stops them.
  send(EventToolCallStart, std::string("not a tool call"), 21);
  send(EventCost, std::string("not a cost"), 22);
  EXPECT_FALSE(next()) << "nothing of these reaches the parent";

  // A grandchild's events climb with the full path.
  send(EventMessageDelta, MessageData{.Text = "g"}, 1, {.SessionID = "g1"});
  ev = next();
  // The relay puts its own id in front: "g1" becomes "c1/g1", and the empty parent becomes "c1".
  // With one relay per level, each adding its own id, the full path builds up on the way to the
  // root.
  EXPECT_EQ(ev->Source, (StreamSource{.SessionID = "c1/g1", .ParentID = "c1"}));
  EXPECT_EQ(ev->Seq, 1u) << "numbered on its own path";
  send(EventToolCallStart, ToolCallData{.ID = "t2", .Name = "grep"}, 2,
       {.SessionID = "g1/h1", .ParentID = "g1"});
  ev = next();
  // A parent that is already set is prefixed in the same way: "g1" becomes "c1/g1".
  EXPECT_EQ(ev->Source, (StreamSource{.SessionID = "c1/g1/h1", .ParentID = "c1/g1"}));
  EXPECT_EQ(ev->As<ToolCallData>()->SubAgentID, "c1/g1/h1");

  send(EventSubAgentStart, SubAgentData{.ID = "g1", .Task = "leaf"}, 30);
  EXPECT_EQ(next()->As<SubAgentData>()->ID, "c1/g1");
  send(EventSubAgentEnd, SubAgentData{.InjectionText = "report"}, 31);
  ev = next();
  // An empty id is handled by kind. On an end event the prefix is joined to it as it stands,
  // giving "c1/", while the update below, having no id, is taken to speak for the child itself and
  // gets plain "c1".
  EXPECT_EQ(ev->As<SubAgentData>()->ID, "c1/");
  EXPECT_EQ(ev->As<SubAgentData>()->InjectionText, "report");
  send(EventSubAgentUpdate, SubAgentData{.CostUSD = 1}, 32);
  EXPECT_EQ(next()->As<SubAgentData>()->ID, "c1");

  // A worktree entered by the child is announced with its branch.
  send(EventToolResult, ToolCallData{.ID = "w", .Name = "enter_worktree", .Result = "ok"}, 40);
  EXPECT_EQ(next()->Type, EventToolResult);
  ev = next();
  ASSERT_TRUE(ev);
  // One incoming event yields two: the tool result keeps 40 and the update follows with 41. The
  // result text is just "ok", so the branch comes from the child session's worktree state.
  EXPECT_EQ(*ev->As<SubAgentData>(), (SubAgentData{.ID = "c1", .Branch = "lumect-wt-0123abcd"}));
  EXPECT_EQ(ev->Seq, 41u);

  auto question = std::make_shared<base::Channel<UserQuestionResponse>>(1);
  send(EventUserQuestion, UserQuestionRequest{.Question = "which?", .Respond = question}, 50);
  ev = next();
  EXPECT_EQ(ev->As<UserQuestionRequest>()->Respond, question);
}

// A summary of blanks counts as none, so the error fills the result section. Quotes in the name
// are escaped, since the name itself stands in quotes, and a parent without running children gets
// the closing sentence for the last report.
TEST(SubAgentReportTest, FailedRunWithoutSummary) {
  auto parent = NewSession(nullptr, nullptr, nullptr, "sys");
  parent->SetSessionID("s1");
  std::string text = buildSubAgentInjection(*parent, "c9", "Fix \"it\"", "  ", "boom", 3, 40);
  EXPECT_EQ(text,
            "[Sub-agent \"Fix \\\"it\\\"\" failed: boom (3 tool uses, 40 chars). ID: c9]\n"
            "Result:\nError: boom\nFull trace: " +
                session::SubAgentTracePath(session::Store::Default(), "s1", "c9") +
                "\nAll sub-agents have finished. Present a combined summary of ALL results "
                "to the user.");
}

TEST(DelegateNameTest, Shortening) {
  // The lengths sit on either side of the limit: 80 characters stay whole, 81 are cut to 77 plus
  // the ellipsis, 78 in all.
  const std::string a81(81, 'a'), a80(80, 'a');
  // "é" takes two bytes in UTF-8, so 81 of them are 162 bytes; counting bytes would cut at the
  // wrong place and could split a character.
  const std::string u81 = [] {
    std::string s;
    for (int i = 0; i < 81; ++i) s += "é";
    return s;
  }();
  std::string u77;
  for (int i = 0; i < 77; ++i) u77 += "é";
  // Each row is a name and a task with the display name expected. A blank name gives way to the
  // task's first line, which is shortened by the same rule; a task that opens with a line break
  // has an empty first line and is used whole.
  const std::pair<std::pair<std::string, std::string>, std::string> cases[] = {
      {{a81, "task"}, std::string(77, 'a') + "…"},
      {{a80, "task"}, a80},
      {{u81, "task"}, u77 + "…"},  // code points, not bytes
      {{"  named  ", "task"}, "named"},
      {{"  ", "first line\nsecond"}, "first line"},
      {{"", "\nstarts with a break"}, "\nstarts with a break"},
      {{"", a81 + "\nmore"}, std::string(77, 'a') + "…"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(resolveDelegateName(in.first, in.second), want) << in.first << "|" << in.second;
  }
}

}  // namespace
}  // namespace lumect::agent
