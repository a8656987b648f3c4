/*
 * Feeds named events with JSON payloads into a desktopConversation through reduce() and checks the
 * items and flags that come out. The helpers piece() and call() build the payloads for text
 * streams and tool calls. Each test starts with an empty conversation and sends its events in
 * order, so an index such as items[4] depends on the events before it. Malformed payloads are
 * mixed in between good ones to show that they neither throw nor leave half-made items behind.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gui/desktop.h"

namespace lumect::gui {
namespace {

using desktop::ConversationItem;

base::Json piece(const std::string& delta) {
  return base::Json{{"Text", ""}, {"Delta", delta}, {"SubAgentID", ""}};
}
// Serves both the tool-call and the tool-result events, which share one record shape. Passing
// nullptr for args gives a JSON null, not an empty object.
base::Json call(const std::string& id, base::Json args, const std::string& result = "",
                const std::string& error = "") {
  return base::Json{{"ID", id},         {"Name", "shell"}, {"Args", std::move(args)},
                    {"Result", result}, {"Error", error},  {"SubAgentID", ""}};
}

TEST(MirrorTest, StreamsGatherTextUntilTheyEndOrAnotherStarts) {
  desktopConversation c;
  // A piece before any start of its stream goes nowhere.
  c.reduce("agent:message-delta", piece("lost"));
  EXPECT_TRUE(c.items.empty());

  c.reduce("agent:thinking-start", nullptr);
  c.reduce("agent:thinking-delta", piece("hmm"));
  c.reduce("agent:thinking-end", nullptr);
  c.reduce("agent:message-start", nullptr);
  c.reduce("agent:message-delta", piece("Hel"));
  c.reduce("agent:message-delta", piece("lo"));
  // A piece that is not a message record adds nothing.
  c.reduce("agent:message-delta", base::Json("stray"));
  // Taken while the message is still open. The check after the last start relies on this copy
  // being older than the items added since.
  auto shown = c.snapshot();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0], (ConversationItem{.Kind = "thinking", .Text = "hmm", .Done = true}));
  // No message-end has arrived, so Done keeps its default of false, unlike the thinking item
  // above.
  EXPECT_EQ(shown[1], (ConversationItem{.Kind = "assistant", .Text = "Hello"}));

  // A second start while the first message streams keeps its text (not done) and opens a new one.
  c.reduce("agent:message-start", nullptr);
  c.reduce("agent:message-delta", piece("again"));
  c.reduce("agent:message-end", nullptr);
  ASSERT_EQ(c.items.size(), 3u);
  EXPECT_EQ(c.items[1], (ConversationItem{.Kind = "assistant", .Text = "Hello"}));
  EXPECT_EQ(c.items[2], (ConversationItem{.Kind = "assistant", .Text = "again", .Done = true}));

  // A copy handed out never changes with the mirror.
  c.reduce("agent:message-start", nullptr);
  c.reduce("agent:message-delta", piece("later"));
  EXPECT_EQ(shown.size(), 2u);
  // The mirror holds four items by now, while the earlier copy still has two.
  EXPECT_EQ(c.snapshot().back().Text, "later");
}

TEST(MirrorTest, ToolCallsResultsAndRecords) {
  desktopConversation c;
  // A preview and the start of the same call are one item.
  c.reduce("agent:tool-call", call("c1", base::Json{{"command", "l"}}));
  c.reduce("agent:tool-call", call("c1", base::Json{{"command", "ls"}}));
  // Null arguments are kept as their JSON text, so this item's Text is "null" and not empty.
  c.reduce("agent:tool-call", call("c2", nullptr));
  c.reduce("agent:tool-call", base::Json("not a record"));
  // Four events leave two items: the second c1 call overwrites the text of the first, and the bare
  // string is dropped.
  ASSERT_EQ(c.items.size(), 2u);
  EXPECT_EQ(c.items[0], (ConversationItem{.Kind = "tool-call",
                                          .Text = R"({"command":"ls"})",
                                          .ToolName = "shell",
                                          .ToolCallID = "c1"}));
  EXPECT_EQ(c.items[1].Text, "null");

  // A result does two things: it marks the call with the same ID as done and appends an item of
  // its own. Two calls and two results make four items.
  c.reduce("agent:tool-result", call("c1", nullptr, "a b", ""));
  c.reduce("agent:tool-result", call("c2", nullptr, "", "denied"));
  ASSERT_EQ(c.items.size(), 4u);
  EXPECT_TRUE(c.items[0].Done);
  EXPECT_TRUE(c.items[1].Done);
  EXPECT_EQ(c.items[2], (ConversationItem{.Kind = "tool-result",
                                          .Text = "a b",
                                          .ToolName = "shell",
                                          .ToolCallID = "c1",
                                          .Done = true,
                                          .Success = true}));
  // The c2 result carries an error text, which is what turns Success off.
  EXPECT_FALSE(c.items[3].Success);

  // Metrics go to the last assistant item; none yet, so nothing changes.
  c.reduce("agent:response-metrics", base::Json{{"tokens", 5}, {"durationMs", 10}});
  c.reduce("agent:message-start", nullptr);
  c.reduce("agent:message-end", nullptr);
  c.reduce("agent:tool-call", call("c3", nullptr));
  // The assistant item is at index 4 and call c3 at index 5, so the metrics have to skip back over
  // the newer tool call.
  c.reduce("agent:response-metrics", base::Json{{"tokens", 7}, {"durationMs", 20}});
  EXPECT_EQ(c.items[4].ResponseMetrics, (provider::ResponseMetrics{.Tokens = 7, .DurationMs = 20}));
  EXPECT_FALSE(c.items[5].ResponseMetrics);

  const size_t before = c.items.size();
  // A compaction adds a summary item only if it has a summary and no error. The first record lacks
  // the summary, the second has one but also an error, so the count stays at 6.
  c.reduce("agent:compact-end", base::Json{{"Reason", ""}, {"Summary", ""}, {"Error", ""}});
  c.reduce("agent:compact-end", base::Json{{"Reason", ""}, {"Summary", "s"}, {"Error", "x"}});
  EXPECT_EQ(c.items.size(), before);
  // Leaving out Reason and Error altogether counts the same as sending them empty.
  c.reduce("agent:compact-end", base::Json{{"Summary", "short"}});
  c.reduce("agent:error", base::Json("boom"));
  c.reduce("agent:environment-warning", base::Json("mcp down"));
  // Delivered text arrives as one string and stays one user item, line break included.
  c.reduce("queue:delivered", base::Json("one\ntwo"));
  ASSERT_EQ(c.items.size(), before + 4);
  EXPECT_EQ(c.items[before], (ConversationItem{.Kind = "summary", .Text = "short", .Done = true}));
  EXPECT_EQ(c.items[before + 1],
            (ConversationItem{.Kind = "error", .Text = "boom", .Done = true, .Expanded = true}));
  EXPECT_EQ(c.items[before + 2].Text, "mcp down");
  EXPECT_EQ(c.items[before + 3],
            (ConversationItem{.Kind = "user", .Text = "one\ntwo", .Done = true, .Expanded = true}));
}

// The subAgentId decides what the end of a turn clears: the approval of "sub" outlives agent:done,
// while the question with an empty id goes away.
TEST(MirrorTest, TheEndOfATurnKeepsASubAgentsRequest) {
  desktopConversation c;
  c.busy = true;
  c.reduce("agent:message-start", nullptr);
  c.reduce("agent:message-delta", piece("part"));
  c.reduce("agent:approval-request", base::Json{{"toolCallId", "c"}, {"subAgentId", "sub"}});
  c.reduce("agent:question-request", base::Json{{"question", "?"}, {"subAgentId", ""}});
  c.reduce("agent:done", nullptr);
  EXPECT_FALSE(c.busy);
  ASSERT_TRUE(c.approval);
  EXPECT_FALSE(c.question);
  // No message-end was sent; agent:done itself closes the message that was still streaming.
  EXPECT_EQ(c.items[0], (ConversationItem{.Kind = "assistant", .Text = "part", .Done = true}));

  c.reduce("agent:approval-closed", nullptr);
  EXPECT_FALSE(c.approval);
  // This approval has an empty subAgentId, so the cancelled turn below takes it away.
  c.reduce("agent:approval-request", base::Json{{"toolCallId", "d"}, {"subAgentId", ""}});
  c.reduce("agent:done", base::Json{{"cancelled", true}});
  EXPECT_FALSE(c.approval);
}

TEST(MirrorTest, LoadingReplacesTheViewButKeepsQueueAndUnread) {
  desktopConversation c;
  c.unread = true;
  c.busy = true;
  c.reduce("queue:changed", base::Json::array({"next"}));
  c.reduce("agent:question-request", base::Json{{"question", "?"}, {"subAgentId", ""}});
  c.reduce("agent:message-start", nullptr);
  c.reduce(
      "session:loaded",
      base::Json{{"id", "s1"},
                 {"summary", "ignored"},
                 {"items",
                  base::Json::array(
                      {base::Json{{"kind", "user"}, {"text", "hi"}},
                       base::Json{{"kind", "tool-call"}, {"text", "{}"}, {"toolCallId", "t9"}}})}});
  EXPECT_EQ(c.id, "s1");
  // Only the two loaded items remain; the message started just before the load is gone.
  EXPECT_EQ(c.items.size(), 2u);
  EXPECT_FALSE(c.busy);
  EXPECT_FALSE(c.question);
  EXPECT_TRUE(c.unread);
  EXPECT_EQ(c.queue, std::vector<std::string>{"next"});
  // A stream position left over from the old view would point into the new items, so later pieces
  // could land in the wrong one.
  EXPECT_TRUE(c.streamIndex.empty());
  // The rebuilt index finds the loaded call.
  c.reduce("agent:tool-result", call("t9", nullptr, "ok"));
  EXPECT_TRUE(c.items[1].Done);

  // Items that are not conversation items give an empty view; a missing id a draft.
  c.reduce("session:loaded", base::Json{{"items", base::Json::array({42})}});
  EXPECT_EQ(c.id, "");
  EXPECT_TRUE(c.items.empty());

  // One entry that is not a string empties the whole queue; "a" is not kept on its own.
  c.reduce("queue:changed", base::Json::array({"a", 1}));
  EXPECT_TRUE(c.queue.empty());
  c.reduce("session:created", base::Json{{"id", "s2"}});
  EXPECT_EQ(c.id, "s2");
  // An id of the wrong type is treated like a missing one and replaces "s2" with the empty id.
  c.reduce("session:created", base::Json{{"id", 5}});
  EXPECT_EQ(c.id, "");
}

}  // namespace
}  // namespace lumect::gui
