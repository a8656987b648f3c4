/*
 * Checks the JSON form of items, the conversion of stored messages into items, and the recognition
 * of background sub-agent reports. Small builders make the messages and report texts, and Show
 * renders items as JSON lines so that a whole list can be compared as one string. The report
 * wording is spelled out here instead of shared with the implementation, so a change of wording on
 * one side alone makes tests fail.
 */
#include "desktop/items.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumect::desktop {
namespace {

using provider::Message;

Message Msg(std::string role, std::string content) {
  Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

// Each call is given as id, tool name and arguments; the ids are what Result and Report refer back
// to.
Message Calls(std::string content, std::vector<provider::ToolCallResult> calls) {
  Message m = Msg("assistant", std::move(content));
  m.ToolCalls = std::move(calls);
  return m;
}

Message Result(std::string callId, std::string content) {
  Message m = Msg("tool", std::move(content));
  m.ToolCallID = std::move(callId);
  return m;
}

// The name is inserted as given, so the caller supplies the quotes: R"("scout")" gives a valid
// head, while plain "scout" gives an unquoted name that must be rejected. The id appears twice, in
// the head and in the trace path, but only the one in the head is matched against the known calls.
std::string Report(std::string_view name, std::string_view status, std::string_view id,
                   std::string_view closing) {
  return fmt::format(
      "[Sub-agent {} {} (3 tool uses, 120 chars). ID: {}]\nResult:\nfound it\nFull trace: "
      "/s/{}.json\n{}",
      name, status, id, id, closing);
}

// Has to equal the implementation's closing character for character, since that one is compared
// whole.
const std::string kAll =
    "All sub-agents have finished. Present a combined summary of ALL results to the user.";
// Here only the first sentence and the last are fixed; the count of running agents in the middle
// is free text.
const std::string kOne =
    "This sub-agent finished. 1 other sub-agent(s) still running — you will be re-engaged when "
    "each completes. Present this result now.";

// The items as one line each: kind, text and the fields that are set.
std::string Show(const std::vector<ConversationItem>& items) {
  // Each item ends with a newline, so an empty list gives an empty string and the expected texts
  // below end in "\n".
  std::string out;
  for (const auto& it : items) out += base::Marshal(base::ToJson(it)) + "\n";
  return out;
}

TEST(ConversationItems, JsonKeysInOrderAndOmitted) {
  ConversationItem full{.ResponseMetrics = provider::ResponseMetrics{42, 1500},
                        .Kind = "tool-result",
                        .Text = "<ok> & done",
                        .ToolName = "shell",
                        .ToolCallID = "c1",
                        .Done = true,
                        .Expanded = false,
                        .Success = true};
  const std::string text = base::Marshal(base::ToJson(full));
  EXPECT_EQ(text, R"({"responseMetrics":{"tokens":42,"durationMs":1500},"kind":"tool-result",)"
                  R"("text":"\u003cok\u003e \u0026 done","toolName":"shell","toolCallId":"c1",)"
                  R"("done":true,"expanded":false,"success":true})");
  // With only the kind set, the metrics and both tool keys disappear, but the empty text and the
  // false flags are still written.
  EXPECT_EQ(base::Marshal(base::ToJson(ConversationItem{.Kind = "user"})),
            R"({"kind":"user","text":"","done":false,"expanded":false,"success":false})");
  ConversationItem back;
  // Asserted, because comparing a half-filled item after a failed parse would say nothing useful.
  ASSERT_TRUE(base::Unmarshal(text, back));
  // The defaulted comparison covers every field, so this catches a key that is written but not
  // read back.
  EXPECT_EQ(back, full);
}

TEST(ConversationItems, FromMessages) {
  // The content is empty on purpose, since the parts are read only then. The image part comes
  // first to show that it is skipped and adds nothing to the joined text.
  Message withParts = Msg("user", "");
  withParts.Parts = std::vector<provider::ContentPart>{{.Type = "image_url", .ImageURL = "data:x"},
                                                       {.Type = "text", .Text = "look "},
                                                       {.Type = "text", .Text = "here"}};
  Message answer = Msg("assistant", "done");
  answer.ResponseMetrics = provider::ResponseMetrics{7, 250};
  // Content and summary differ, so the expected line shows which of the two was used.
  Message marker = Msg("user", "summary text\n\nnext");
  marker.Compaction = provider::Compaction{"", "the summary", 12};
  // An assistant message that also has content and a tool call: neither may show once the
  // compaction is set, which proves that the marker is tested before the role.
  Message markedAssistant = Calls("hidden", {{"c9", "shell", "{}"}});
  markedAssistant.Compaction = provider::Compaction{"", "other summary", 6};
  // Begins with the exact prefix the implementation strips, blank line included, which leaves
  // "older work" as the summary.
  const std::string oldSummary = "Here is a summary of our conversation so far:\n\nolder work";

  // Each row pairs a history with the JSON lines expected for it, and an empty string means that
  // nothing is shown. In the row with two calls, the result for "zz" matches no call: it is still
  // listed, but without a toolName.
  struct Case {
    std::string name;
    std::vector<Message> in;
    std::string want;
  } cases[] = {
      {"empty", {}, ""},
      {"system prompt only", {Msg("system", "you are")}, ""},
      {"prompt and answer with metrics",
       {Msg("system", "you are"), Msg("user", "hi"), answer},
       R"({"kind":"user","text":"hi","done":true,"expanded":true,"success":false})"
       "\n"
       R"({"responseMetrics":{"tokens":7,"durationMs":250},"kind":"assistant","text":"done",)"
       R"("done":true,"expanded":true,"success":false})"
       "\n"},
      {"empty content with two calls, results by call id",
       {Calls("", {{"c1", "read_file", R"({"path":"a"})"}, {"c2", "shell", "{}"}}),
        Result("c1", "text"), Result("zz", "orphan")},
       R"({"kind":"tool-call","text":"{\"path\":\"a\"}","toolName":"read_file",)"
       R"("toolCallId":"c1","done":true,"expanded":false,"success":false})"
       "\n"
       R"({"kind":"tool-call","text":"{}","toolName":"shell","toolCallId":"c2","done":true,)"
       R"("expanded":false,"success":false})"
       "\n"
       R"({"kind":"tool-result","text":"text","toolName":"read_file","toolCallId":"c1",)"
       R"("done":true,"expanded":false,"success":true})"
       "\n"
       R"({"kind":"tool-result","text":"orphan","toolCallId":"zz","done":true,)"
       R"("expanded":false,"success":true})"
       "\n"},
      {"text parts joined when the content is empty",
       {withParts, Msg("user", "")},
       R"({"kind":"user","text":"look here","done":true,"expanded":true,"success":false})"
       "\n"},
      {"a marker shows only its summary",
       {marker, markedAssistant},
       R"({"kind":"summary","text":"the summary","done":true,"expanded":false,"success":false})"
       "\n"
       R"({"kind":"summary","text":"other summary","done":true,"expanded":false,)"
       R"("success":false})"
       "\n"},
      {"an old summary first gets the notice",
       {Msg("system", "you are"), Msg("user", oldSummary)},
       R"({"kind":"system","text":"This older session has no saved pre-compaction archive. )"
       R"(Earlier messages are unavailable; the surviving summary is below.","done":true,)"
       R"("expanded":false,"success":false})"
       "\n"
       R"({"kind":"summary","text":"older work","done":true,"expanded":false,"success":false})"
       "\n"},
      {"an old summary after other items does not",
       {Msg("user", "hi"), Msg("user", oldSummary)},
       R"({"kind":"user","text":"hi","done":true,"expanded":true,"success":false})"
       "\n"
       R"({"kind":"summary","text":"older work","done":true,"expanded":false,"success":false})"
       "\n"},
      {"the unavailable segment is the one system message shown",
       {Msg("system", "Earlier transcript segment is unavailable."), Msg("system", "other"),
        Msg("developer", "x")},
       R"({"kind":"system","text":"Earlier transcript segment is unavailable.","done":true,)"
       R"("expanded":false,"success":false})"
       "\n"},
  };
  // The row's name is added to the failure message, as the loop would otherwise not tell which
  // case broke.
  for (const auto& c : cases) EXPECT_EQ(Show(messagesToItems(c.in)), c.want) << c.name;
}

TEST(ConversationItems, BackgroundSubAgentsAreHidden) {
  // Has more text after "background", because only the beginning of an acknowledgement is
  // compared.
  const std::string launched =
      "Sub-agent launched (ID: d1). Running in the background — you will be notified";
  // Five messages give four items: two for the calls, one for the shell result and one for the
  // report about s1. The launch and the report of d1 vanish because d1 is a delegate call.
  const std::vector<Message> history = {
      Calls("", {{"d1", "delegate", "{}"}, {"s1", "shell", "{}"}}),
      Result("d1", launched),
      Result("s1", "Sub-agent launched (ID: s1). Running in the background"),
      Msg("user", Report(R"("scout")", "completed", "d1", kOne)),
      Msg("user", Report(R"("scout")", "completed", "s1", kOne)),
  };
  const auto items = messagesToItems(history);
  // Must stop the test on a mismatch, since the lines below index items 2 and 3.
  ASSERT_EQ(items.size(), 4u) << Show(items);
  EXPECT_EQ(items[2].Kind, "tool-result");  // a launch text from another tool is shown
  EXPECT_EQ(items[2].ToolCallID, "s1");
  EXPECT_EQ(items[3].Kind, "user");  // a report naming a call of another tool is shown
  EXPECT_EQ(items[3].Text, Report(R"("scout")", "completed", "s1", kOne));

  // A delegate call's launch whose acknowledgement names another id is shown.
  EXPECT_EQ(
      messagesToItems({Calls("", {{"d1", "delegate", "{}"}}),
                       Result("d1", "Sub-agent launched (ID: d2). Running in the background")})
          .size(),
      2u);
}

TEST(ConversationItems, DelegateNotificationTable) {
  // One delegate call and one call of another tool, so a report can name a right id, a wrong one,
  // or one that is unknown.
  const std::map<std::string, std::string, std::less<>> names = {{"d1", "delegate"},
                                                                 {"s1", "shell"}};
  // The true rows show what may vary: the reason after "failed", escaped quotes in the name, and
  // blanks around the closing. The false rows mostly break one condition at a time. When the trace
  // line is the last line, no newline follows it, so there is no closing to read. With two trace
  // lines, the valid closing after the first does not count, because the text after the last one
  // is "something else".
  struct Case {
    std::string name;
    std::string text;
    bool want;
  } cases[] = {
      {"all finished", Report(R"("scout")", "completed", "d1", kAll), true},
      {"one finished", Report(R"("scout")", "completed", "d1", kOne), true},
      {"failed with a reason", Report(R"("scout")", "failed: boom", "d1", kAll), true},
      {"escaped quote in the name", Report(R"("say \"hi\"")", "completed", "d1", kAll), true},
      {"closing with surrounding blanks", Report(R"("s")", "completed", "d1", "\n " + kAll + " \n"),
       true},
      {"id of another tool", Report(R"("scout")", "completed", "s1", kAll), false},
      {"unknown id", Report(R"("scout")", "completed", "zz", kAll), false},
      {"other status", Report(R"("scout")", "running", "d1", kAll), false},
      {"unquoted name", Report("scout", "completed", "d1", kAll), false},
      {"not at the start", "note: " + Report(R"("scout")", "completed", "d1", kAll), false},
      {"other closing", Report(R"("scout")", "completed", "d1", "Thanks."), false},
      {"closing with more after it", Report(R"("scout")", "completed", "d1", kAll + " Also."),
       false},
      {"no trace line",
       "[Sub-agent \"s\" completed (1 tool uses, 2 chars). ID: d1]\nResult:\nx\n" + kAll, false},
      {"trace line is the last line",
       "[Sub-agent \"s\" completed (1 tool uses, 2 chars). ID: d1]\nResult:\nx\nFull trace: /t",
       false},
      {"a later trace line decides",
       Report(R"("s")", "completed", "d1", kAll) + "\nFull trace: /t\nsomething else", false},
      {"missing result line", "[Sub-agent \"s\" completed (1 tool uses, 2 chars). ID: d1]\n" + kAll,
       false},
  };
  // Calls the check directly, without building a history, so a failure here points at the text
  // matching and not at the conversion of messages.
  for (const auto& c : cases) EXPECT_EQ(isDelegateNotification(c.text, names), c.want) << c.name;
}

}  // namespace
}  // namespace lumect::desktop
