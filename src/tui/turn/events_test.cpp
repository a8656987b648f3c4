/*
 * Checks the path from the agent's event channel to a loop message, and the model's side of that
 * path. The first tests fill a channel in advance and call drainAgentEventBatch or
 * receiveAgentEvents on the test's own thread, where the listener gets a zero window and so spends
 * no time gathering. The EventModel tests then set the model's flags by hand to see when
 * listenForEvents hands out a command and when a handled batch arms the next one. The last test
 * joins both halves, with one thread sending while a worker listens.
 */
#include "tui/turn/events.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "tests/support/log_sink.h"
#include "tui/model/messages.h"
#include "tui/turn/turn_testing.h"

namespace lumect::tui {
namespace {

using testing::EventModel;
using testing::messageDelta;
using testing::thoughtDelta;

// The number goes into the call ID, so a test can tell which event it holds after a drain.
agent::Event toolStart(int n) {
  return testsupport::ToolCallStart(fmt::format("c{}", n), "grep", base::Json::object());
}

// One line per batch entry: kind, delta, text and sequence number.
std::string describe(const std::vector<agent::Event>& list) {
  std::string out;
  for (const auto& e : list) {
    if (!out.empty()) out += " | ";
    if (const auto* m = e.As<agent::MessageData>()) {
      // The leading number is the event type's enum value, so the expected strings depend on the
      // enum's order: 4 is a message delta, 1 a thought delta. Deltas "x" and "y" sent as events 1
      // and 2 with full texts "x" and "xy" merge into 4:xy/xy#1.
      out += fmt::format("{}:{}/{}#{}", static_cast<int>(e.Type), m->Delta, m->Text, e.Seq);
    } else if (const auto* t = e.As<agent::ThoughtData>()) {
      out += fmt::format("{}:{}/{}#{}", static_cast<int>(e.Type), t->Delta, t->Text, e.Seq);
    } else {
      out += fmt::format("{}#{}", static_cast<int>(e.Type), e.Seq);
    }
  }
  return out;
}

// Queues the events numbered from 1, reads the first and drains the rest.
std::pair<std::vector<agent::Event>, uint64_t> drainAll(std::vector<agent::Event> events,
                                                        bool close = false) {
  // The events come in by value, so numbering and moving them leaves the caller's row intact for
  // its later size check.
  agentEventChannel ch(8192);
  uint64_t seq = 0;
  for (auto& e : events) {
    // Numbering from 1 shows which event a merged entry kept its number from, and leaves 0 to mark
    // an event the drain made itself.
    e.Seq = ++seq;
    EXPECT_TRUE(ch.TrySend(std::move(e)));
  }
  if (close) ch.Close();
  // The drain expects its caller to have read one event already, and counts that one among its
  // reads.
  auto first = ch.TryRecv();
  EXPECT_TRUE(first.has_value());
  return drainAgentEventBatch(ch, std::move(*first), agentEventBatchLimit);
}

TEST(EventIntakeTest, MergesAdjacentDeltasOfOneStream) {
  std::vector<agent::Event> ten;
  std::string text;
  for (char c = 'a'; c < 'a' + 10; ++c) {
    // The full text grows while the delta stays one letter: the third event carries "abc" and "c".
    // Joined deltas and the latest full text must therefore both end as "abcdefghij".
    text += c;
    ten.push_back(messageDelta(text, std::string(1, c)));
  }
  // Only neighbours merge. In the interleaved row the root's "a" and "c" stay apart because a
  // sub-agent's delta lies between them, and a message end splits a run in the same way.
  const struct {
    const char* name;
    std::vector<agent::Event> events;
    const char* want;
  } rows[] = {
      {"ten root deltas become one", ten, "4:abcdefghij/abcdefghij#1"},
      {"sub-agent and root interleaved",
       {messageDelta("a", "a"), messageDelta("b", "b", "s1"), messageDelta("ac", "c"),
        messageDelta("bd", "d", "s1")},
       "4:a/a#1 | 4:b/b#2 | 4:c/ac#3 | 4:d/bd#4"},
      {"one sub-agent named only by its payload",
       {messageDelta("x", "x", "", "s2"), messageDelta("xy", "y", "", "s2")},
       "4:xy/xy#1"},
      {"two sub-agents named by their payloads",
       {messageDelta("x", "x", "", "s2"), messageDelta("y", "y", "", "s3")},
       "4:x/x#1 | 4:y/y#2"},
      {"a thought then an answer",
       {thoughtDelta("t", "t"), messageDelta("m", "m")},
       "1:t/t#1 | 4:m/m#2"},
      {"an end between deltas ends the run",
       {messageDelta("a", "a"),
        agent::MakeEvent(agent::EventMessageEnd, agent::MessageData{"a", "", {}}),
        messageDelta("b", "b")},
       "4:a/a#1 | 5:/a#2 | 4:b/b#3"},
      {"tool calls are never merged", {toolStart(1), toolStart(2)}, "6#1 | 6#2"},
  };
  for (const auto& row : rows) {
    auto [list, received] = drainAll(row.events);
    EXPECT_EQ(describe(list), row.want) << row.name;
    // The count is of channel reads, not of entries left: ten merged deltas give one entry but
    // still ten reads.
    EXPECT_EQ(received, row.events.size()) << row.name;
  }
}

TEST(EventIntakeTest, BatchStopsAtTheLimit) {
  agentEventChannel ch(8192);
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(ch.TrySend(toolStart(i)));
  auto first = ch.TryRecv();
  auto [list, received] = drainAgentEventBatch(ch, std::move(*first), agentEventBatchLimit);
  // The read above counts towards the limit, so the drain takes 4095 more and leaves 5000 - 4096 =
  // 904. IDs start at c0, which makes c4096 the first one of the next batch.
  EXPECT_EQ(list.size(), 4096u);
  EXPECT_EQ(received, 4096u);
  EXPECT_EQ(ch.Size(), 904u);
  // The rest comes with the next batch, in order.
  auto next = ch.TryRecv();
  auto [rest, restReceived] = drainAgentEventBatch(ch, std::move(*next), agentEventBatchLimit);
  EXPECT_EQ(restReceived, 904u);
  EXPECT_EQ(rest.front().As<agent::ToolCallData>()->ID, "c4096");
}

TEST(EventIntakeTest, ClosedChannelEndsTheTurn) {
  auto [list, received] = drainAll({toolStart(1), toolStart(2), toolStart(3)}, true);
  // The last entry is the turn-done added for the close. It never passed through the channel, so
  // its number is 0, and the close raises the count from three to four.
  EXPECT_EQ(describe(list), "6#1 | 6#2 | 6#3 | 12#0");
  EXPECT_FALSE(list.back().HasData());
  EXPECT_EQ(received, 4u);

  // Found closed by the blocking read: a turn-done message and a log line.
  auto sink = std::make_shared<testsupport::MemoryLogSink>();
  const base::Logger old = base::DefaultLogger();
  base::SetDefaultLogger(base::Logger(sink));
  agentEventChannel ch(4);
  ch.Close();
  ui::Msg msg = receiveAgentEvents(ch, {});
  // The default logger is shared, so the old one goes back before the checks; a failing ASSERT
  // returns from the test at once and would otherwise leave the sink installed.
  base::SetDefaultLogger(old);
  const auto* done = msg.As<agentEventMsg>();
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->Type, agent::EventTurnDone);
  EXPECT_EQ(sink->Count("[listenForEvents] channel closed"), 1u) << sink->Text();
}

// A thought delta counts as the first when its text is not empty and equals its delta, so "first
// more" with " more" waits for a batch. The row with a message payload under a thought type shows
// that the payload must match too.
TEST(EventIntakeTest, ThinkingStartsAndFirstDeltasGoAtOnce) {
  const struct {
    agent::Event e;
    bool immediate;
  } rows[] = {
      {agent::MakeEvent(agent::EventThoughtStart), true},
      {agent::MakeEvent(agent::EventThoughtEnd), true},
      {thoughtDelta("first", "first"), true},
      {thoughtDelta("first more", " more"), false},
      {thoughtDelta("", ""), false},
      {agent::MakeEvent(agent::EventThoughtDelta, agent::MessageData{"a", "a", {}}), false},
      {messageDelta("a", "a"), false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(isImmediateThinkingEvent(row.e), row.immediate) << describe({row.e});
    agentEventChannel ch(4);
    ASSERT_TRUE(ch.TrySend(row.e));
    ui::Msg msg = receiveAgentEvents(ch, {});
    EXPECT_EQ(msg.Is<immediateAgentEventMsg>(), row.immediate) << describe({row.e});
    EXPECT_EQ(msg.Is<agentEventBatchMsg>(), !row.immediate) << describe({row.e});
  }
}

TEST(EventIntakeTest, OneListenerAtATime) {
  EventModel f;
  // A command that tests false means no listener may go out. The second call gets one because the
  // first is still marked as armed.
  EXPECT_TRUE(f.m.listenForEvents());
  EXPECT_FALSE(f.m.listenForEvents());
  EXPECT_EQ(f.m.eventListenersArmed, 1u);
  EXPECT_EQ(f.m.maxEventListeners, 1u);

  f.m.eventListenerArmed = false;
  // With the armed flag cleared, a batch in progress must be enough on its own to hold the
  // listener back.
  f.m.processingEventBatch = true;
  EXPECT_FALSE(f.m.listenForEvents());
  f.m.processingEventBatch = false;
  // Empty entries drop out; with the listener already out nothing remains.
  EXPECT_TRUE(f.m.continueListening({nullptr}));
  EXPECT_EQ(f.m.eventListenersArmed, 2u);
  EXPECT_FALSE(f.m.continueListening({nullptr}));
}

TEST(EventIntakeTest, BatchCountsAndRearmsOnce) {
  const struct {
    const char* name;
    bool busy;
    bool approvalWaits;
    bool rearmed;
  } rows[] = {
      {"turn running", true, false, true},
      {"nothing runs", false, false, false},
      {"an approval waits", true, true, false},
  };
  for (const auto& row : rows) {
    EventModel f;
    f.m.busy = row.busy;
    if (row.approvalWaits) f.m.pendingApproval = std::make_shared<agent::ApprovalRequest>();
    // The batch holds two entries that stand for ten channel reads, so handling it must count 10
    // received, 2 reduced and 10 - 2 = 8 coalesced.
    agentEventBatchMsg batch{
        {testsupport::ToolCallStart("a", "grep", {}), testsupport::ToolCallStart("b", "grep", {})},
        10};
    (void)f.m.handleAgentEventMessage(batch);
    EXPECT_EQ(f.m.eventListenerArmed, row.rearmed) << row.name;
    // One arming for two events shows that the listener goes out once per batch, not once per
    // event.
    EXPECT_EQ(f.m.eventListenersArmed, row.rearmed ? 1u : 0u) << row.name;
    EXPECT_FALSE(f.m.processingEventBatch);
    EXPECT_EQ(f.m.eventsReceived, 10u);
    EXPECT_EQ(f.m.eventsReduced, 2u);
    EXPECT_EQ(f.m.eventsCoalesced, 8u);
  }
}

// The listener runs on a worker while the agent keeps sending: everything arrives once, in
// order, and the loop only ever has one listener out.
TEST(EventIntakeTest, ListenerDeliversEverythingInOrderWhileTheAgentSends) {
  EventModel f;
  f.m.busy = true;
  constexpr int kEvents = 3000;
  std::thread agentTask([fake = f.agent] {
    std::string text[2];
    for (int i = 0; i < kEvents; ++i) {
      const std::string piece = std::to_string(i) + ",";
      // The comparison picks the slot: 1 for the sub-agent, 0 for the root. Events 1 and 2 are
      // neighbouring root deltas that may merge, while event 3 belongs to the sub-agent and ends
      // that run.
      text[i % 3 == 0] += piece;
      fake->Emit(messageDelta(text[i % 3 == 0], piece, i % 3 == 0 ? "sub" : ""));
    }
    fake->Emit(testsupport::TurnDone());
  });
  std::map<std::string, std::string> got;
  bool done = false;
  // A listener returns at least one event per round, so kEvents + 1 rounds cover the deltas and
  // the turn-done even if nothing is merged.
  for (int round = 0; !done && round < kEvents + 1; ++round) {
    ui::Cmd listen = f.m.listenForEvents();
    ASSERT_TRUE(listen);
    ui::Msg msg = std::async(std::launch::async, [&listen] { return listen(); }).get();
    std::vector<agent::Event> events;
    if (const auto* b = msg.As<agentEventBatchMsg>()) {
      events = b->events;
      (void)f.m.handleAgentEventMessage(*b);
    } else if (const auto* one = msg.As<immediateAgentEventMsg>()) {
      events = {*one};
      (void)f.m.handleAgentEventMessage(*one);
    }
    for (const auto& e : events) {
      // Joining deltas rather than taking the full text makes a lost, repeated or reordered event
      // show up in the result.
      if (const auto* m = e.As<agent::MessageData>()) got[e.Source.SessionID] += m->Delta;
      done = done || e.Type == agent::EventTurnDone;
    }
    f.m.eventListenerArmed = false;  // the interim turn end stops the re-arming; carry on here
    f.m.busy = !done;
  }
  agentTask.join();
  ASSERT_TRUE(done);
  std::string root, sub;
  for (int i = 0; i < kEvents; ++i) (i % 3 == 0 ? sub : root) += std::to_string(i) + ",";
  EXPECT_EQ(got[""], root);
  EXPECT_EQ(got["sub"], sub);
  // The turn-done is the one read beyond the 3000 deltas.
  EXPECT_EQ(f.m.eventsReceived, kEvents + 1u);
  EXPECT_EQ(f.m.maxEventListeners, 1u);
}

}  // namespace
}  // namespace lumect::tui
