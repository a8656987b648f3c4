/*
 * Pins down the JSON that the page receives and the form of conversation keys. Values the desktop
 * builds itself are compared as complete serialised text, while agent records are checked for
 * their own field names and for the wrapping that sub-agent events add. The key test draws many
 * keys and checks length, alphabet and uniqueness.
 */
#include "gui/page_events.h"

#include <gtest/gtest.h>

#include "agent/events.h"
#include "gui/desktop.h"

namespace lumect::gui::events {
namespace {

TEST(PageEventsTest, DesktopValuesHaveTheirExactForm) {
  // The request fills every field that the approval value reads, so a dropped or renamed key shows
  // up in the comparison.
  agent::ApprovalRequest request;
  request.ToolCall.ID = "c1";
  request.ToolCall.Name = "shell";
  request.ToolCall.Args = base::Json{{"command", "ls"}};
  request.ToolCall.SubAgentID = "sub-1";
  request.Scopes.push_back({.Key = "k", .Label = "Always"});
  desktop::ConversationItem item{.Kind = "tool-call", .Text = "{}", .ToolCallID = "c1"};

  struct Case {
    const char* what;
    base::Json got;
    const char* want;
  };
  const Case cases[] = {
      {"activity",
       ActivityValue({{.ID = "a", .Busy = true}, {.ID = "b", .Unread = true, .Waiting = true}}),
       R"([{"id":"a","busy":true,"unread":false,"waiting":false},)"
       R"({"id":"b","busy":false,"unread":true,"waiting":true}])"},
      {"no activity", ActivityValue({}), "[]"},
      {"notification", NotificationValue("a", kKindAttention),
       R"({"id":"a","kind":"needs attention"})"},
      {"session loaded", SessionLoadedValue("", "KEY", {item}, true),
       R"({"id":"","key":"KEY","items":[{"kind":"tool-call","text":"{}","toolCallId":"c1",)"
       R"("done":false,"expanded":false,"success":false}],"busy":true})"},
      {"session id", SessionIDValue("a"), R"({"id":"a"})"},
      {"renamed", SessionRenamedValue("a", "  New title \n"), R"({"id":"a","title":"New title"})"},
      {"empty queue", QueueValue({}), "[]"},
      {"queue", QueueValue({"one", "two"}), R"(["one","two"])"},
      {"delivered", QueueDeliveredValue({"one", "two"}), R"("one\ntwo")"},
      {"mode", ModeChangedValue("office"), R"({"mode":"office"})"},
      {"model", ModelChangedValue("m", "openai"), R"({"model":"m","provider":"openai"})"},
      {"approval", ApprovalRequestValue(request),
       R"({"toolCallId":"c1","toolName":"shell","args":{"command":"ls"},"subAgentId":"sub-1",)"
       R"("scopes":[{"key":"k","label":"Always"}]})"},
      {"question", QuestionRequestValue("Why?", ""), R"({"question":"Why?","subAgentId":""})"},
      {"done", DoneValue(false), "null"},
      {"cancelled", DoneValue(true), R"({"cancelled":true})"},
      {"error", ErrorValue("boom"), R"("boom")"},
  };
  // Comparing the serialised text also fixes the key order, the false flags and the difference
  // between [] and null, which a lookup by key would miss.
  for (const auto& c : cases) EXPECT_EQ(base::Marshal(c.got), c.want) << c.what;
}

TEST(PageEventsTest, AgentRecordsKeepTheirFieldNames) {
  agent::Event delta{.Type = agent::EventMessageDelta,
                     .Data = agent::MessageData{.Text = "Hello", .Delta = "lo", .SubAgentID = ""}};
  EXPECT_EQ(base::Marshal(AgentRecordValue(delta)),
            R"({"Text":"Hello","Delta":"lo","SubAgentID":""})");
  // No Data is set, so there is no payload to convert and the value must be null.
  agent::Event start{.Type = agent::EventMessageStart};
  EXPECT_TRUE(AgentRecordValue(start).is_null());

  agent::Event sub{.Type = agent::EventToolCallStart,
                   .Data = agent::ToolCallData{.ID = "c", .Name = "shell"}};
  // The source's session is the child's and differs from "sess", so the two ids in the wrapped
  // value cannot be mixed up unnoticed.
  sub.Source.SessionID = "child";
  auto update = SubagentEventValue("sess", sub);
  EXPECT_EQ(update["sessionId"], "sess");
  EXPECT_EQ(update["type"], static_cast<int>(agent::EventToolCallStart));
  EXPECT_EQ(update["data"]["ID"], "c");
  EXPECT_EQ(update["source"]["session_id"], "child");
  // The same event without its source: the key must be absent, not merely null.
  auto own = SubagentRecordValue("sess", sub, false);
  EXPECT_FALSE(own.contains("source"));
}

TEST(ConversationKeyTest, KeysAre26SymbolsOfTheBase32AlphabetAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto key = NewConversationKey();
    ASSERT_EQ(key.size(), 26u);
    // find_first_not_of gives npos only when every character belongs to the alphabet, which has
    // the letters and 2 to 7 but no 0, 1, 8 or 9.
    EXPECT_EQ(key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos) << key;
    seen.insert(key);
  }
  // The set keeps equal keys once, so one repeat among the 200 would leave 199.
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace lumect::gui::events
