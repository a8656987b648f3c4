/*
 * Tests the history functions mostly with tables of cases: small builders make the messages, the
 * function under test runs on a copy, and Shape turns the outcome into strings that are compared
 * with the expected list. Ids such as A or S tie a call to its result, so a line that is missing
 * or misplaced shows which half of a pair went wrong. Two tests look at what the strings cannot
 * show: whether an unchanged list keeps its storage, and which parts an image message holds.
 */
#include "agent/context/history_shaping.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace lumect::agent {
namespace {

using provider::Message;
using provider::ToolCallResult;

Message User(std::string text) {
  return Message{.Role = "user", .Content = std::move(text)};
}
// Without calls, ToolCalls stays absent and does not become an empty list, the same state the
// filters leave behind when they remove the last call.
Message Assistant(std::string text, std::vector<ToolCallResult> calls = {},
                  std::vector<base::RawJson> reasoning = {}) {
  Message m{
      .CodexReasoning = std::move(reasoning), .Role = "assistant", .Content = std::move(text)};
  if (!calls.empty()) m.ToolCalls = std::move(calls);
  return m;
}
// Members are initialized in the order written, so the text is built from id before id is moved
// away. Swapping the two would break it.
Message Tool(std::string id) {
  return Message{.Role = "tool", .Content = "result " + id, .ToolCallID = std::move(id)};
}
// Only the name makes this a think call for the code under test; the arguments are not looked at.
ToolCallResult Think(std::string id) {
  return {.ID = std::move(id), .Name = "think", .Args = R"({"thought":"hm"})"};
}
// Stands for a call that the filters must leave alone.
ToolCallResult Shell(std::string id) {
  return {.ID = std::move(id), .Name = "shell", .Args = R"({"command":"ls"})"};
}

// A compact picture of a history: role, text and call ids, one entry per message.
std::vector<std::string> Shape(const std::vector<Message>& messages) {
  // An assistant message without text, with think call A and one reasoning item, becomes
  // "assistant: [A] {r}". Call names, content parts and a tool message's ToolCallID do not appear,
  // so they need checks of their own.
  std::vector<std::string> out;
  for (const auto& m : messages) {
    std::string s = m.Role + ":" + m.Content;
    if (m.ToolCalls) {
      for (const auto& c : *m.ToolCalls) s += " [" + c.ID + "]";
    }
    if (!m.CodexReasoning.empty()) s += " {r}";
    out.push_back(s);
  }
  return out;
}

TEST(HistoryShaping, StripOldThinking) {
  struct Case {
    const char* name;
    std::vector<Message> in;
    int staleness;
    std::vector<std::string> want;
  };
  // The first two cases sit on either side of the limit: the call is at index 1, and 3 or 2
  // messages follow it. In the fourth, one message holds think, shell, think; 4 messages follow
  // it, so positions 0 and 2 go and the shell call at 1 keeps its result. In the last, the limit
  // is 1 and 2 messages follow, but the text keeps the assistant message in the list.
  const Case cases[] = {
      {"newest think call followed by three messages is stale",
       {User("q"), Assistant("", {Think("A")}), Tool("A"), Assistant("answer"), User("next")},
       3,
       {"user:q", "assistant:answer", "user:next"}},
      {"newest think call followed by two messages is kept",
       {User("q"), Assistant("", {Think("A")}), Tool("A"), Assistant("answer")},
       3,
       {"user:q", "assistant: [A]", "tool:result A", "assistant:answer"}},
      {"an older think call is stale however recent",
       {User("q"), Assistant("", {Think("A")}), Tool("A"), Assistant("", {Think("B")}), Tool("B")},
       3,
       {"user:q", "assistant: [B]", "tool:result B"}},
      {"stale think calls leave the shell call of their message",
       {User("q"), Assistant("", {Think("A"), Shell("S"), Think("B")}), Tool("A"), Tool("S"),
        Tool("B"), Assistant("done")},
       0,  // 0 means 3
       {"user:q", "assistant: [S]", "tool:result S", "assistant:done"}},
      {"a message with text stays when its think call goes",
       {User("q"), Assistant("let me think", {Think("A")}), Tool("A"), User("x")},
       1,
       {"user:q", "assistant:let me think", "user:x"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Shape(stripOldThinking(c.in, c.staleness)), c.want) << c.name;
  }
}

// A session killed while its tools ran is stored with calls that have no result; each gets the
// interrupted-call text, right after the answers its step has, so that a strict service takes
// the history.
TEST(HistoryShaping, RepairInterruptedToolCalls) {
  const std::string cut = "Cancelled by user.";
  struct Case {
    const char* name;
    std::vector<Message> in;
    std::vector<std::string> want;
  };
  // The cases vary where a step ends: at the end of the list, at another assistant message, or at
  // typed text. In the third, one pass must fill the first step and still recognize the second as
  // answered. In the fifth, the result comes after the typed text, and nothing may be added.
  const Case cases[] = {
      {"killed while the first of two tools ran",
       {User("q"), Assistant("", {Shell("A"), Shell("B")})},
       {"user:q", "assistant: [A] [B]", "tool:" + cut, "tool:" + cut}},
      {"killed while the second ran",
       {User("q"), Assistant("", {Shell("A"), Shell("B")}), Tool("A")},
       {"user:q", "assistant: [A] [B]", "tool:result A", "tool:" + cut}},
      {"an earlier step is mended too, before the next answer",
       {User("q"), Assistant("", {Shell("A")}), Assistant("", {Shell("B")}), Tool("B"),
        Assistant("done")},
       {"user:q", "assistant: [A]", "tool:" + cut, "assistant: [B]", "tool:result B",
        "assistant:done"}},
      {"text typed while a tool ran stays after the results",
       {User("q"), Assistant("", {Shell("A"), Shell("B")}), Tool("A"), User("also this")},
       {"user:q", "assistant: [A] [B]", "tool:result A", "tool:" + cut, "user:also this"}},
      {"a result after injected text counts as the answer",
       {User("q"), Assistant("", {Shell("A")}), User("typed"), Tool("A")},
       {"user:q", "assistant: [A]", "user:typed", "tool:result A"}},
      {"a whole history is left as it is",
       {User("q"), Assistant("", {Shell("A")}), Tool("A"), Assistant("done")},
       {"user:q", "assistant: [A]", "tool:result A", "assistant:done"}},
  };
  // The repair edits its argument in place, so each case works on a copy and c.in keeps the
  // original length for the count below.
  for (const auto& c : cases) {
    auto messages = c.in;
    size_t added = repairInterruptedToolCalls(messages);
    EXPECT_EQ(Shape(messages), c.want) << c.name;
    EXPECT_EQ(added, messages.size() - c.in.size()) << c.name;
  }
  // Shape leaves out the id of a tool message, so this checks separately that the added result
  // names the call it answers.
  std::vector<Message> cutShort{User("q"), Assistant("", {Shell("A")})};
  repairInterruptedToolCalls(cutShort);
  EXPECT_EQ(cutShort.back().ToolCallID, "A");
}

TEST(HistoryShaping, StripThinkingBeforeTurns) {
  const base::RawJson r(R"({"type":"reasoning"})");
  struct Case {
    const char* name;
    std::vector<Message> in;
    int turns;
    std::vector<std::string> want;
  };
  // The user messages stand at 0, 4 and 7. Keeping one turn puts the boundary at 4; keeping two
  // puts it at 0, where nothing comes before it.
  const std::vector<Message> history = {
      User("one"), Assistant("", {Think("A")}, {r}), Tool("A"), Assistant("said", {}, {r}),
      User("two"), Assistant("", {Think("B")}, {r}), Tool("B"), User("three")};
  // In the first case the message with call A has no text and disappears, while "said" only loses
  // its reasoning. In the last, the user messages are at 0, 2 and 5, so the boundary is 2: result
  // A at index 3 lies behind it and still goes, while the shell call and its result stay.
  const Case cases[] = {
      {"one turn kept: before the second-newest user message loses reasoning and think calls",
       history,
       1,
       {"user:one", "assistant:said", "user:two", "assistant: [B] {r}", "tool:result B",
        "user:three"}},
      {"two turns kept, boundary at the first message: unchanged",
       history,
       2,
       {"user:one", "assistant: [A] {r}", "tool:result A", "assistant:said {r}", "user:two",
        "assistant: [B] {r}", "tool:result B", "user:three"}},
      {"off",
       history,
       0,
       {"user:one", "assistant: [A] {r}", "tool:result A", "assistant:said {r}", "user:two",
        "assistant: [B] {r}", "tool:result B", "user:three"}},
      {"a think result after the boundary goes with its call",
       {User("zero"), Assistant("", {Think("A"), Shell("S")}), User("one"), Tool("A"), Tool("S"),
        User("two")},
       1,
       {"user:zero", "assistant: [S]", "user:one", "tool:result S", "user:two"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Shape(stripThinkingBeforeTurns(c.in, c.turns)), c.want) << c.name;
  }
}

// Compares the address of the storage: moving a vector in and out keeps it, while a rebuilt list
// would have its own.
TEST(HistoryShaping, NothingToRemoveKeepsTheSameList) {
  // The user messages at 0, 3 and 5 give a real boundary at 3 for one turn, so the second filter
  // gets as far as scanning for changes and finds none.
  std::vector<Message> plain = {
      User("q"), Assistant("a", {Shell("S")}), Tool("S"), User("r"), Assistant("b"), User("s")};
  const Message* data = plain.data();
  plain = stripOldThinking(std::move(plain), 3);
  EXPECT_EQ(plain.data(), data);
  plain = stripThinkingBeforeTurns(std::move(plain), 1);
  EXPECT_EQ(plain.data(), data);
  ShapeRequestHistory(plain, true, 3, 1);
  EXPECT_EQ(plain.data(), data);
  EXPECT_EQ(plain.size(), 6u);
}

TEST(HistoryShaping, ToolImageMessage) {
  tools::MultiResult multi("text", {tools::ImageResult("AAAA", "image/png", "/tmp/a.png"),
                                    tools::ImageResult("BBBB", "image/jpeg", "")});
  auto msg = toolImageMessage(&multi);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->Role, "user");
  // The words travel in the parts, so the plain text stays empty.
  EXPECT_EQ(msg->Content, "");
  // Two images make four parts: the heading, a label for the one with a path, and the images
  // themselves, in their original order.
  std::vector<provider::ContentPart> want = {
      {.Type = "text", .Text = "Images from the preceding tool result:"},
      {.Type = "text", .Text = "Image from /tmp/a.png:"},
      {.Type = "image_base64", .ImageURL = "AAAA", .MediaType = "image/png"},
      {.Type = "image_base64", .ImageURL = "BBBB", .MediaType = "image/jpeg"},
  };
  EXPECT_EQ(msg->Parts, want);

  tools::ImageResult one("CCCC", "image/gif", "");
  ASSERT_TRUE(toolImageMessage(&one));
  // The heading and the image; without a path there is no label.
  EXPECT_EQ(toolImageMessage(&one)->Parts->size(), 2u);

  tools::TextResult text("plain");
  EXPECT_FALSE(toolImageMessage(&text));
  // A result of the multiple kind with an empty image list must give nothing, not a heading on its
  // own.
  tools::MultiResult noImages("only text", {});
  EXPECT_FALSE(toolImageMessage(&noImages));
  EXPECT_FALSE(toolImageMessage(nullptr));
}

}  // namespace
}  // namespace lumect::agent
