/*
 * Follows streamed thinking and answer events through three layers: the mapping of a single event,
 * the numbering and text of open blocks over a sequence, and the transcript items of a model. The
 * first three tests work on projectionEvent and a bare conversationProjection. The later ones feed
 * events to applyConversationProjection on a TurnFixture and check items, character counts and the
 * indices that point into the item list. The last one calls cleanStreamedMessage while a second
 * thread uses the same session record.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "session/session.h"
#include "tui/model/model.h"
#include "tui/transcript/items_store.h"
#include "tui/turn/turn_testing.h"

namespace lumect::tui {
namespace {

using agent::MakeEvent;
using testing::messageDelta;
using testing::messageEnd;
using testing::streamEvent;
using testing::thoughtDelta;
using testing::TurnFixture;

// A delta without the payload of its own kind does not belong to a stream at all. An end still
// belongs whatever it carries, since the block has to close, but a payload of the other kind gives
// it no text: the thought end holding "wrong" maps to an empty one.
TEST(ProjectionTest, ProjectionEventMapping) {
  struct Row {
    agent::Event e;
    bool belongs;
    streamBlockKind kind;
    projectionStep step;
    const char* text;
    const char* delta;
  };
  const auto thinking = streamBlockKind::thinking;
  const auto message = streamBlockKind::message;
  const Row rows[] = {
      {MakeEvent(agent::EventThoughtStart), true, thinking, projectionStep::start, "", ""},
      {thoughtDelta("ab", "b"), true, thinking, projectionStep::delta, "ab", "b"},
      {MakeEvent(agent::EventThoughtDelta, agent::MessageData{"x", "x", {}}), false, thinking,
       projectionStep::start, "", ""},
      {MakeEvent(agent::EventThoughtEnd, agent::ThoughtData{"all", "", {}}), true, thinking,
       projectionStep::end, "all", ""},
      {MakeEvent(agent::EventThoughtEnd, agent::MessageData{"wrong", "", {}}), true, thinking,
       projectionStep::end, "", ""},
      {MakeEvent(agent::EventMessageStart), true, message, projectionStep::start, "", ""},
      {messageDelta("hi", "i"), true, message, projectionStep::delta, "hi", "i"},
      {MakeEvent(agent::EventMessageDelta), false, thinking, projectionStep::start, "", ""},
      {MakeEvent(agent::EventMessageEnd), true, message, projectionStep::end, "", ""},
      {MakeEvent(agent::EventToolCallStart), false, thinking, projectionStep::start, "", ""},
  };
  for (const auto& r : rows) {
    const auto m = projectionEvent(r.e);
    const std::string name = agent::EventTypeName(r.e.Type);
    EXPECT_EQ(m.belongs, r.belongs) << name;
    // The remaining fields mean nothing for such an event; apply returns before it reads them.
    if (!m.belongs) continue;
    EXPECT_EQ(m.kind, r.kind) << name;
    EXPECT_EQ(m.step, r.step) << name;
    EXPECT_EQ(m.text, r.text) << name;
    EXPECT_EQ(m.delta, r.delta) << name;
  }
}

// The changes of a sequence of events, as "op:seq:text" separated by spaces.
std::string changes(conversationProjection& p, const std::vector<agent::Event>& events) {
  // The projection is the caller's, so open blocks and counters carry over from one call to the
  // next.
  std::string out;
  for (const auto& e : events) {
    for (const auto& c : p.apply(e)) {
      if (!out.empty()) out += " ";
      out += c.op == projectionOp::open ? "open" : c.op == projectionOp::text ? "text" : "close";
      // An open change has no text, which is why it prints with a bare colon at the end, as in
      // "open:1:".
      out += ":" + std::to_string(c.id.Seq) + ":" + c.text;
    }
  }
  return out;
}

// Each row pins one rule of apply. A full text replaces what the block holds, and a later bare
// delta continues from it: "abc" and then "d" give "abcd". An end reports a text change only when
// its text is not empty and differs from the block's, so ending "abc" with "abc" gives just the
// close. An end with no open block changes nothing.
TEST(ProjectionTest, ApplySequences) {
  using agent::EventMessageStart;
  using agent::EventThoughtStart;
  struct Row {
    const char* name;
    std::vector<agent::Event> events;
    const char* want;
  };
  // The helpers take the full text first and the delta second, so an empty first argument is what
  // makes a delta append. Closing a block keeps its counter, so the next thought opens as number
  // 2, whereas a repeated start neither opens nor renumbers anything.
  const Row rows[] = {
      {"deltas append",
       {streamEvent(EventThoughtStart), thoughtDelta("", "ab"), thoughtDelta("", "c"),
        MakeEvent(agent::EventThoughtEnd, agent::ThoughtData{"abc", "", {}})},
       "open:1: text:1:ab text:1:abc close:1:abc"},
      {"full text wins",
       {streamEvent(EventMessageStart), messageDelta("", "a"), messageDelta("whole", "zz")},
       "open:1: text:1:a text:1:whole"},
      {"end text replaces",
       {streamEvent(EventMessageStart), messageDelta("", "a"), messageEnd("final")},
       "open:1: text:1:a text:1:final close:1:final"},
      {"second thought is block 2",
       {streamEvent(EventThoughtStart), MakeEvent(agent::EventThoughtEnd),
        streamEvent(EventThoughtStart)},
       "open:1: close:1: open:2:"},
      {"start on an open block is ignored",
       {streamEvent(EventMessageStart), messageDelta("", "a"), streamEvent(EventMessageStart),
        messageDelta("", "b")},
       "open:1: text:1:a text:1:ab"},
      {"delta without start opens", {messageDelta("", "x")}, "open:1: text:1:x"},
      {"end without an open block", {messageEnd("late")}, ""},
      {"deltas after a full text append to it",
       {messageDelta("abc", "c"), messageDelta("", "d")},
       "open:1: text:1:abc text:1:abcd"},
  };
  for (const auto& r : rows) {
    // A new projection for each row makes its block numbers start at 1.
    conversationProjection p;
    EXPECT_EQ(changes(p, r.events), r.want) << r.name;
  }
}

TEST(ProjectionTest, ResetRootKeepsSubAgentNumbering) {
  conversationProjection p;
  changes(p, {streamEvent(agent::EventMessageStart), streamEvent(agent::EventMessageStart, "s")});
  // Both blocks must be closed first, because a start on a block that is still open yields no
  // change and would hide the numbering.
  changes(p, {messageEnd("", ""), messageEnd("", "s")});
  p.resetRoot();
  EXPECT_EQ(changes(p, {streamEvent(agent::EventMessageStart),
                        streamEvent(agent::EventMessageStart, "s")}),
            "open:1: open:2:");
  p.reset();
  // The sub-agent's block 2 was still open before the reset. Its end now yields nothing, and the
  // next start counts from 1 again.
  EXPECT_EQ(changes(p, {messageEnd("", "s"), streamEvent(agent::EventMessageStart, "s")}),
            "open:1:");
}

TEST(ProjectionTest, ConcurrentSubAgentsGetTheirOwnItems) {
  TurnFixture f;
  // The groups take indices 0 to 2, with group a inside outer and group b on its own. The three
  // streams then get items 3, 4 and 5 in the order of their starts.
  const int outer = f.add(itemTaskGroup, "outer", -1, false);
  const int ga = f.addSubAgentGroup("a", outer);
  const int gb = f.addSubAgentGroup("b");
  // Only sub-agent a has a stream state; for b the projection finds none and counts into its group
  // alone.
  f.m.subagentStreamState["a"] = std::make_shared<streamState>();
  for (const auto& e :
       {streamEvent(agent::EventMessageStart, "a"), streamEvent(agent::EventMessageStart, "b"),
        messageDelta("", "one", "a"), messageDelta("", "two!", "b"), messageDelta("", "+", "a"),
        streamEvent(agent::EventMessageStart), messageDelta("", "root")}) {
    f.m.applyConversationProjection(e);
  }
  ASSERT_EQ(f.m.items.size(), 6u);
  EXPECT_EQ(f.m.items[3].Text, "one+");
  EXPECT_EQ(f.m.items[3].ParentIdx, ga);
  EXPECT_EQ(f.m.items[3].ToolID, "a");
  EXPECT_EQ(f.m.items[4].Text, "two!");
  EXPECT_EQ(f.m.items[4].ParentIdx, gb);
  EXPECT_EQ(f.m.items[5].Text, "root");
  EXPECT_EQ(f.m.items[5].ParentIdx, -1);
  // Characters: each sub-agent's reach its groups up the chain; the root's count for the turn.
  EXPECT_EQ(f.m.items[static_cast<size_t>(ga)].GroupChars, 4);
  // The count climbs from a's group to its parent, so outer gets the 3 + 1 characters of "one" and
  // "+" but none of b's, whose group has no parent.
  EXPECT_EQ(f.m.items[static_cast<size_t>(outer)].GroupChars, 4);
  EXPECT_EQ(f.m.items[static_cast<size_t>(gb)].GroupChars, 4);
  EXPECT_EQ(f.m.subagentStreamState["a"]->TurnChars, 4);
  EXPECT_EQ(f.m.turnChars, 4);
  EXPECT_EQ(f.m.turnModelChar, 4);

  f.m.applyConversationProjection(messageEnd("", "a"));
  EXPECT_TRUE(f.m.items[3].Done);
  EXPECT_FALSE(f.m.items[4].Done);
  // Closing a's stream drops its entry; those of b and the root stay.
  EXPECT_EQ(f.m.streamItems.size(), 2u);
}

TEST(ProjectionTest, RootAnswerIsCleanedAndItsSummaryStoredOnce) {
  TurnFixture f;
  f.m.sess = std::make_shared<session::Session>();
  f.m.applyConversationProjection(streamEvent(agent::EventMessageStart));
  // The summary tag is still unclosed here. The shown text is cut at the tag and the line breaks
  // before it are trimmed, while nothing is stored in the session yet.
  f.m.applyConversationProjection(messageDelta("Done.\n\n<session_summary>\nFir", ""));
  EXPECT_EQ(f.m.items[0].Text, "Done.");
  EXPECT_TRUE(f.m.sess->Summary.empty());
  f.m.applyConversationProjection(messageDelta(
      "<task name=\"fix\">Done.</task>\n<session_summary> First. </session_summary>", ""));
  EXPECT_EQ(f.m.items[0].Text, "Done.");
  EXPECT_EQ(f.m.sess->Summary, "First.");
  EXPECT_TRUE(f.m.hasLLMSummary);
  // The task tag appended a group behind the answer, so the answer keeps index 0 while its text is
  // being rewritten.
  ASSERT_EQ(f.m.items.size(), 2u);
  EXPECT_EQ(f.m.items[1].Text, "fix");  // the task group, closed by its tag
  EXPECT_TRUE(f.m.items[1].Done);

  // The flag set by the first summary keeps the second out of the session, yet its tags are still
  // removed from the shown text. The end text differs from the block's, so it replaces the text
  // before the item is marked done.
  f.m.applyConversationProjection(messageEnd("Again.<session_summary>Second.</session_summary>"));
  EXPECT_EQ(f.m.sess->Summary, "First.");
  EXPECT_EQ(f.m.items[0].Text, "Again.");
  EXPECT_TRUE(f.m.items[0].Done);

  // A sub-agent's answer is shown as written.
  f.m.applyConversationProjection(messageDelta("<task name=\"x\">y", "", "s"));
  EXPECT_EQ(f.m.items.back().Text, "<task name=\"x\">y");
}

TEST(ProjectionTest, RetryLineGoesOnlyAtTheRootAnswer) {
  TurnFixture f;
  f.add(itemSystem, "Retrying 1/5…", -1, false);
  f.m.items.back().IsRetry = true;
  f.m.applyConversationProjection(streamEvent(agent::EventMessageStart, "s"));
  // The retry line plus the sub-agent's new item: a sub-agent's start removes nothing.
  EXPECT_EQ(f.m.items.size(), 2u);
  f.m.tagOpensSeen = 3;
  f.m.applyConversationProjection(streamEvent(agent::EventMessageStart));
  // The size stays 2 because one item goes and one comes: the retry line is removed and the root's
  // answer appended. Only the check on item 0, now the sub-agent's, shows the removal.
  ASSERT_EQ(f.m.items.size(), 2u);
  EXPECT_FALSE(f.m.items[0].IsRetry);
  EXPECT_EQ(f.m.tagOpensSeen, 0);
}

// A sub-agent appended a group, calls and text after the retry line; removing the line must
// leave every index naming the same item as before.
TEST(ProjectionTest, RetryLineRemovalShiftsEveryIndex) {
  TurnFixture f;
  f.add(itemUser, "prompt");
  const int retry = f.add(itemSystem, "Retrying", -1, false);
  f.m.items[static_cast<size_t>(retry)].IsRetry = true;
  const int sub = f.addSubAgentGroup("s");
  f.m.activeTaskGroup = sub;
  // Opening the stream before the removal puts its item's index into streamItems, so that map has
  // to shift as well. The list is now prompt 0, retry 1, group 2, this item 3, and then call 4 and
  // result 5.
  f.m.applyConversationProjection(streamEvent(agent::EventMessageStart, "s"));
  const int call = f.add(itemToolCall, "read_file", sub, false, "c1");
  const int result = f.add(itemToolResult, "contents", sub, true, "c1");
  f.m.toolCallIndex["c1"] = call;
  f.m.toolResultIdx["c1"] = result;
  f.m.delegateLaunchLevel["s"] = sub;
  f.m.pendingCompletions.push_back({"report", sub});
  f.m.taskItemRanges[1] = {sub, result + 1};
  f.m.taskItemRanges[2] = {sub, 0};
  f.m.screen.clickPinActive = true;
  f.m.screen.clickPinItem = call;

  // The root's start takes out item 1, which moves the five indices behind it down by one.
  f.m.applyConversationProjection(streamEvent(agent::EventMessageStart));
  f.m.applyConversationProjection(messageDelta("", "sub text", "s"));
  f.m.applyConversationProjection(messageDelta("", "root text"));

  // Looking an item up by its text exposes a stale index, since it would name a neighbour; at()
  // throws if the index lies outside the list.
  const auto at = [&](int i) { return f.m.items.at(static_cast<size_t>(i)).Text; };
  EXPECT_EQ(at(f.m.subAgentGroups["s"]), "sub s");
  EXPECT_EQ(at(f.m.activeTaskGroup), "sub s");
  EXPECT_EQ(at(f.m.toolCallIndex["c1"]), "read_file");
  EXPECT_EQ(at(f.m.toolResultIdx["c1"]), "contents");
  EXPECT_EQ(at(f.m.delegateLaunchLevel["s"]), "sub s");
  EXPECT_EQ(at(f.m.pendingCompletions[0].launchLevel), "sub s");
  EXPECT_EQ(at(f.m.screen.clickPinItem), "read_file");
  // With the group at 2 and the result at 5, the range {2, 6} becomes {1, 5}. In the second range
  // the end 0 means open-ended, so only its start moves.
  EXPECT_EQ(f.m.taskItemRanges[1], std::make_pair(sub - 1, result));
  EXPECT_EQ(f.m.taskItemRanges[2], std::make_pair(sub - 1, 0));
  for (size_t i = 0; i < f.m.items.size(); ++i) {
    const auto& it = f.m.items[i];
    // The group is left out because it is the parent being looked for; the root's answer has an
    // empty ToolID and is passed over too.
    if (it.Kind != itemTaskGroup &&
        (it.Kind == itemToolCall || it.Kind == itemToolResult || it.ToolID == "s")) {
      EXPECT_EQ(at(it.ParentIdx), "sub s") << it.Text;
    }
  }
  // The sub-agent's open stream kept writing into its own item.
  EXPECT_EQ(at(f.m.subAgentGroups["s"] + 1), "sub text");
  EXPECT_EQ(f.m.items.back().Text, "root text");
  // Six items before, one removed and the root's answer added.
  EXPECT_EQ(f.m.items.size(), 6u);
}

// The agent's save hook writes the record on its own task while the loop stores a streamed
// summary; both take the save lock (run under ThreadSanitizer to see a missing one).
TEST(ProjectionTest, SummaryWriteTakesTheSaveLock) {
  TurnFixture f;
  f.m.sess = std::make_shared<session::Session>();
  // The lock has to exist before the thread starts: cleanStreamedMessage would make its own if it
  // were null, and the two sides would not share it.
  f.m.saveState = std::make_shared<sessionSaveState>();
  auto rec = f.m.sess;
  auto save = f.m.saveState;
  std::atomic<bool> stop{false};
  // The thread goes through the local pointers, so it shares the record and the lock with the loop
  // but does not touch the model's fields.
  std::thread hook([&] {
    while (!stop.load()) {
      std::lock_guard lock(save->mu);
      rec->Messages.push_back(provider::Message{});
      // Emptying the list after the ninth message keeps the record small however long the thread
      // spins.
      if (rec->Messages.size() > 8) rec->Messages.clear();
      (void)rec->Summary.size();
    }
  });
  for (int i = 0; i < 200; ++i) {
    // A summary is stored only while this flag is false; without the reset, "s0" would stay and
    // the later rounds would not write at all.
    f.m.hasLLMSummary = false;
    f.m.cleanStreamedMessage("a<session_summary>s" + std::to_string(i) + "</session_summary>");
  }
  stop = true;
  hook.join();
  std::lock_guard lock(save->mu);
  // The last round runs with i = 199, and its summary must be the one that remains.
  EXPECT_EQ(rec->Summary, "s199");
}

}  // namespace
}  // namespace lumect::tui
