/*
 * Checks the stored transcript in each direction it travels: items encoded to JSON and read back,
 * hand-written lists in older or damaged shapes, and items rebuilt from a message history. Most
 * results are compared through itemOutline, which flattens a transcript to one line per item, so
 * that a wrong parent, level or flag shows up as a text difference. Tests that reach session or
 * trace storage create a TempHome before anything else. The final two drive a model directly, one
 * through a save and one through the reset that follows compaction.
 */
#include "tui/transcript/items_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "session/session.h"
#include "session/trace.h"
#include "tests/support/temp_home.h"
#include "tui/model/model.h"

namespace lumect::tui {
namespace {

// A parent of -1 puts the item at the top level. Other values are positions in the list the test
// is building, so inserting an item earlier means renumbering the ones after it.
conversationItem plainItem(itemKind kind, std::string text, int parent = -1) {
  conversationItem it;
  it.Kind = kind;
  it.Text = std::move(text);
  it.ParentIdx = parent;
  return it;
}

// One line per item: kind, text, parent, level, and "M" for a mode group, "E" for an error.
std::string itemOutline(const std::vector<conversationItem>& items) {
  // An unfinished item also gets " open". No expected outline in these tests contains it, so each
  // comparison also proves that the items came out finished.
  std::string out;
  for (const auto& it : items) {
    out += fmt::format("{} {} p{} l{}{}{}{}\n", persistedKindName(it.Kind), it.Text, it.ParentIdx,
                       it.DisplayLevel, it.ModeGroup ? " M" : "", it.IsError ? " E" : "",
                       it.Done ? "" : " open");
  }
  return out;
}

TEST(ItemsStoreTest, RoundTripKeepsStoredFieldsAndDropsTransientOnes) {
  // The fraction goes down to nanoseconds, so an encoding that rounds to seconds or milliseconds
  // fails the time comparisons below.
  const WallTime start =
      WallTime{} + std::chrono::seconds(1'765'000'000) + std::chrono::nanoseconds(123'456'789);
  std::vector<conversationItem> in;
  in.push_back(plainItem(itemUser, "see [Pasted #1]"));
  in.back().PastedTexts = {{"[Pasted #1", "long text"}};
  // IsRetry, like GroupCompacting, GroupQueued and ToolArgs further down, has no field in
  // persistedItem. They are set here so that the checks after loading can show that they are lost.
  in.back().IsRetry = true;
  in.push_back(plainItem(itemTaskGroup, "Review"));
  in.back().ToolID = "agent-1";
  in.back().GroupChars = 1200;
  in.back().GroupStart = start;
  in.back().GroupCostUSD = 0.25;
  in.back().GroupBranch = "feature/x";
  // A stored level of 0 must stay distinct from an absent one: a group without a level loads at 1,
  // as the legacy cases below show.
  in.back().DisplayLevel = 0;
  in.back().GroupCompacting = true;
  in.back().GroupQueued = true;
  in.push_back(plainItem(itemToolCall, "path=a.go", 1));
  in.back().ToolID = "c1";
  in.back().ToolName = "read_file";
  in.back().ToolStart = start;
  in.back().ToolArgs = base::Json{{"path", "a.go"}};
  in.back().DisplayLevel = 4;
  // The text has to begin like an error, because loading derives IsError from the text again and
  // ignores the stored flag.
  in.push_back(plainItem(itemToolResult, "Error: no such file", 1));
  in.back().ToolID = "c1";
  in.back().IsError = true;
  in.back().DisplayLevel = 3;
  in.push_back(plainItem(itemTaskGroup, "Plan"));
  in.back().ModeGroup = true;
  in.back().DisplayLevel = 1;
  in.push_back(plainItem(itemThinking, "hmm", 4));
  in.back().DisplayLevel = 3;
  in.push_back(plainItem(itemError, "boom"));
  in.back().DisplayLevel = 4;

  const auto out = unmarshalItems(marshalItems(in));
  ASSERT_EQ(out.size(), in.size());
  EXPECT_EQ(itemOutline(out),
            "user see [Pasted #1] p-1 l0\n"
            "task_group Review p-1 l0\n"
            "tool_call path=a.go p1 l4\n"
            "tool_result Error: no such file p1 l3 E\n"
            "task_group Plan p-1 l1 M\n"
            "thinking hmm p4 l3\n"
            "error boom p-1 l4\n");
  EXPECT_EQ(out[0].PastedTexts, in[0].PastedTexts);
  EXPECT_FALSE(out[0].IsRetry);
  EXPECT_EQ(out[1].ToolID, "agent-1");
  EXPECT_EQ(out[1].GroupChars, 1200);
  EXPECT_EQ(out[1].GroupStart, start);
  EXPECT_EQ(out[1].GroupCostUSD, 0.25);
  EXPECT_EQ(out[1].GroupBranch, "feature/x");
  EXPECT_FALSE(out[1].GroupCompacting);
  EXPECT_FALSE(out[1].GroupQueued);
  EXPECT_EQ(out[2].ToolName, "read_file");
  EXPECT_EQ(out[2].ToolStart, start);
  // The arguments survive only in their display form, the item's Text "path=a.go".
  EXPECT_TRUE(out[2].ToolArgs.is_null());
  // Items that never had a time keep none.
  EXPECT_EQ(out[0].ToolStart, WallTime{});
  for (const auto& it : out) EXPECT_TRUE(it.Done);
}

TEST(ItemsStoreTest, TransientItemsAreLeftOutAndTheirChildrenMoveToTheTop) {
  // The reply's parent is the notice at index 1, which is not stored. The reply itself then moves
  // from index 2 to 1, so an unchanged parent would make it its own parent; -1 is expected
  // instead.
  std::vector<conversationItem> in{plainItem(itemUser, "hi"),
                                   plainItem(itemSystem, "update available"),
                                   plainItem(itemAssistant, "reply", 1)};
  in[1].Transient = true;
  // The raw JSON is inspected rather than passed through unmarshalItems, which repairs parents on
  // loading and could hide a wrong one in the output.
  auto parsed = base::Parse(marshalItems(in));
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->size(), 2u);
  EXPECT_EQ((*parsed)[1]["kind"], "assistant");
  EXPECT_EQ((*parsed)[1]["parent_idx"], -1);
  // The keys of an element, in the order files carry them; empty values are left out.
  std::vector<std::string> keys;
  for (const auto& [k, v] : (*parsed)[0].items()) keys.push_back(k);
  // mode_group and display_level are written even for a plain item, since their absence marks a
  // file of an earlier version and makes the loader derive both.
  EXPECT_EQ(keys, (std::vector<std::string>{"mode_group", "kind", "text", "display_level",
                                            "parent_idx", "group_start", "tool_start"}));
  // A time that was never set is written as year 1 instead of being left out, and the round trip
  // above needs it to come back as WallTime{}.
  EXPECT_EQ((*parsed)[0]["group_start"], "0001-01-01T00:00:00Z");
}

// Damage is handled at two levels: one element of the wrong shape empties the whole list, while an
// element with an unknown kind is kept as a user item.
TEST(ItemsStoreTest, LoadingStoredLists) {
  struct Case {
    const char* name;
    // Parents count positions in the stored list, including entries dropped on loading. In the web
    // notice case the notice is at 1: parent 0 stays 0, parent 1 becomes -1 because its target is
    // gone, and parent 7 becomes -1 because it is past the end.
    const char* json;
    const char* want;
  };
  // Without display_level the level follows from the item: thinking gets 0, or 4 when expanded, a
  // group 1, an assistant reply 3, and a write_file call 4 at the top but 3 inside a group. An
  // open legacy "Explore" group without a tool id becomes a mode group; a finished one, or a
  // "Plan" group with a tool id, does not.
  const Case cases[] = {
      {"unreadable input", "not json", ""},
      {"not a list", R"({"kind":"user"})", ""},
      {"an element of the wrong shape", R"([{"kind":"user"},{"kind":5}])", ""},
      {"unknown kind", R"([{"kind":"bogus","text":"x","display_level":4,"parent_idx":-1}])",
       "user x p-1 l4\n"},
      {"old web notice dropped, parents renumbered",
       R"([{"kind":"task_group","text":"G","display_level":1,"parent_idx":-1},
           {"kind":"system","text":"Web search is disabled for this session","parent_idx":-1},
           {"kind":"tool_call","text":"a","display_level":3,"parent_idx":0},
           {"kind":"assistant","text":"b","display_level":3,"parent_idx":1},
           {"kind":"tool_call","text":"c","display_level":3,"parent_idx":7}])",
       "task_group G p-1 l1\ntool_call a p0 l3\nassistant b p-1 l3\ntool_call c p-1 l3\n"},
      {"finished group opens at its summary, an open one keeps its level",
       R"([{"kind":"task_group","text":"A","done":true,"display_level":3,"parent_idx":-1},
           {"kind":"task_group","text":"B","display_level":3,"parent_idx":-1}])",
       "task_group A p-1 l1\ntask_group B p-1 l3\n"},
      {"legacy levels",
       R"([{"kind":"thinking","text":"t","parent_idx":-1},
           {"kind":"thinking","text":"t2","expanded":true,"parent_idx":-1},
           {"kind":"task_group","text":"G","parent_idx":-1},
           {"kind":"tool_call","text":"w","tool_name":"write_file","parent_idx":-1},
           {"kind":"tool_call","text":"w2","tool_name":"write_file","parent_idx":2},
           {"kind":"user","text":"u","pasted_texts":{"[Pasted #1":"x"},"parent_idx":-1},
           {"kind":"assistant","text":"a","parent_idx":-1}])",
       "thinking t p-1 l0\nthinking t2 p-1 l4\ntask_group G p-1 l1\ntool_call w p-1 l4\n"
       "tool_call w2 p2 l3\nuser u p-1 l0\nassistant a p-1 l3\n"},
      {"legacy mode groups",
       R"([{"kind":"task_group","text":"Explore","parent_idx":-1},
           {"kind":"task_group","text":"Explore","done":true,"parent_idx":-1},
           {"kind":"task_group","text":"Plan","tool_id":"x","parent_idx":-1}])",
       "task_group Explore p-1 l1 M\ntask_group Explore p-1 l1\ntask_group Plan p-1 l1\n"},
      {"reply in a Plan group inside an Explore group goes to the top",
       R"([{"mode_group":true,"kind":"task_group","text":"Explore","display_level":1,"parent_idx":-1},
           {"mode_group":true,"kind":"task_group","text":"Plan","display_level":1,"parent_idx":0},
           {"mode_group":false,"kind":"assistant","text":"r","display_level":3,"parent_idx":1},
           {"mode_group":false,"kind":"tool_call","text":"c","display_level":3,"parent_idx":1}])",
       "task_group Explore p-1 l1 M\ntask_group Plan p0 l1 M\nassistant r p-1 l3\n"
       "tool_call c p1 l3\n"},
      {"a result's error flag is read again from its text",
       R"([{"kind":"tool_result","text":"all fine","is_error":true,"display_level":3,"parent_idx":-1},
           {"kind":"tool_result","text":"Error: bad","is_error":true,"display_level":3,"parent_idx":-1}])",
       "tool_result all fine p-1 l3\ntool_result Error: bad p-1 l3 E\n"},
  };
  // The stored done flag still matters although loaded items all end up finished: it decides
  // whether a group at level 3 falls back to 1.
  for (const auto& c : cases) {
    EXPECT_EQ(itemOutline(unmarshalItems(c.json)), c.want) << c.name;
  }
}

provider::Message historyMessage(std::string_view role, std::string content,
                                 std::vector<provider::ToolCallResult> calls = {},
                                 std::string callID = {}) {
  provider::Message m;
  m.Role = std::string(role);
  m.Content = std::move(content);
  // With no calls the field keeps its default instead of being assigned an empty list.
  if (!calls.empty()) m.ToolCalls = std::move(calls);
  m.ToolCallID = std::move(callID);
  return m;
}

TEST(ItemsStoreTest, RebuildingFromAHistory) {
  testsupport::TempHome home;
  // The trace the sub-agent of call d1 left beside its session.
  session::SubAgentTrace trace;
  // The trace ID equals the id of the delegate call in the history, and the parent is the session
  // id given to rebuildItems. Call d2 has no such trace, so its group gets no children.
  trace.ID = "d1";
  trace.ParentID = "s1";
  trace.StartedAt = base::Time::InUTC(WallTime{} + std::chrono::seconds(1'765'000'000));
  trace.CostUSD = 0.5;
  trace.CharCount = 321;
  trace.Messages = {
      historyMessage("user", "look"),
      historyMessage("assistant", "reading", {{"t1", "read_file", R"({"path":"x.go"})"}}),
      historyMessage("tool", "contents", {}, "t1")};
  ASSERT_TRUE(session::SaveSubAgentTrace("s1", trace));

  using provider::kRoleAssistant, provider::kRoleTool, provider::kRoleUser;
  // The system prompt, the sub-agent notice, the plan mode calls, list_subagents and the results
  // of delegations yield no items. Calls between entering and leaving plan mode go under the Plan
  // group, so r1 gets parent 2 and w1 is back at the top. Unparsable arguments leave w1 with empty
  // text and name the d2 group "Task"; d1 has an empty task and falls back to its name, "scan".
  const std::vector<provider::Message> history = {
      historyMessage(provider::kRoleSystem, "system prompt"),
      historyMessage(kRoleUser, "  [Sub-agent 1 finished] report"),
      historyMessage(kRoleUser, "plan it"),
      historyMessage(kRoleAssistant, "Sure.<session_summary>Plans</session_summary>",
                     {{"p1", "enter_plan_mode", "{}"}, {"r1", "read_file", R"({"path":"a.go"})"}}),
      historyMessage(kRoleTool, "entered", {}, "p1"),
      historyMessage(kRoleTool, "Error: missing", {}, "r1"),
      historyMessage(kRoleAssistant, "",
                     {{"p2", "exit_plan_mode", "{}"}, {"w1", "write_file", "{"}}),
      historyMessage(kRoleTool, "exited", {}, "p2"),
      historyMessage(kRoleTool, "written", {}, "w1"),
      historyMessage(kRoleAssistant, "",
                     {{"d1", "delegate", R"({"task":"","name":"scan"})"},
                      {"d2", "delegate", "not json"},
                      {"k1", "list_subagents", "{}"}}),
      historyMessage(kRoleTool, "report", {}, "d1"),
      historyMessage(kRoleTool, "report", {}, "d2"),
      historyMessage(kRoleTool, "none", {}, "k1"),
      historyMessage(kRoleUser, "thanks"),
  };
  const auto items = rebuildItems(history, "s1");
  EXPECT_EQ(itemOutline(items),
            "user plan it p-1 l0\n"
            "assistant Sure. p-1 l0\n"
            "task_group Plan p-1 l1 M\n"
            "tool_call path=a.go p2 l3\n"
            "tool_result Error: missing p2 l3 E\n"
            "tool_call  p-1 l4\n"
            "tool_result written p-1 l4\n"
            "task_group scan p-1 l1\n"
            "tool_call path=x.go p7 l0\n"
            "task_group Task p-1 l1\n"
            "user thanks p-1 l0\n");
  const auto& group = items[7];
  EXPECT_EQ(group.ToolID, "d1");
  EXPECT_EQ(group.GroupCostUSD, 0.5);
  EXPECT_EQ(group.GroupChars, 321);
  EXPECT_EQ(group.GroupStart, WallTime{} + std::chrono::seconds(1'765'000'000));
  EXPECT_EQ(items[8].ToolName, "read_file");
  // Rebuilt calls carry parsed arguments, unlike calls loaded from a stored list.
  EXPECT_EQ(items[8].ToolArgs, (base::Json{{"path", "x.go"}}));

  // Without a session id no trace is read.
  const auto bare = rebuildItems(history, "");
  // The one missing item is the read_file call from the trace, so the "Task" group moves from
  // index 9 to 8. The group's character count came from the trace as well and is now 0.
  ASSERT_EQ(bare.size(), items.size() - 1);
  EXPECT_EQ(bare[7].GroupChars, 0);
  EXPECT_EQ(bare[8].Text, "Task");
}

TEST(ItemsStoreTest, SaveItemsWritesTheMainTranscriptIntoTheRecord) {
  testsupport::TempHome home;
  model m;
  m.sess = std::make_shared<session::Session>(session::New("p", "m", home.WorkDir()));
  m.sess->Messages = {historyMessage(provider::kRoleUser, "hi")};
  // While a sub-agent conversation is active, items holds that view and mainItems the main
  // transcript. Saving items here would overwrite the session with the sub-agent's view.
  m.items = {plainItem(itemUser, "sub-agent view")};
  m.mainItems = {plainItem(itemUser, "hi"), plainItem(itemSystem, "notice")};
  m.mainItems[1].Transient = true;
  m.activeConversation = "agent-1";
  m.saveItems();

  // Loading by id through the store checks what was really written, not the record still in
  // memory.
  auto loaded = session::Store::Default().Load(m.sess->ID);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(itemOutline(unmarshalItems(loaded->RawItems.Text())), "user hi p-1 l0\n");
  EXPECT_EQ(loaded->Messages.size(), 1u);

  // A model without a record (a remote session) saves nothing and does not fail.
  model remote;
  // The transcript is not empty, so it is the null sess that saveItems has to cope with.
  remote.items = m.mainItems;
  remote.saveItems();
}

TEST(ItemsStoreTest, ResetAfterCompactionForgetsIndexesIntoTheOldTranscript) {
  model m;
  m.items = {plainItem(itemToolCall, "a"), plainItem(itemToolResult, "r"),
             plainItem(itemToolCall, "b")};
  // One id shared by two calls and a result shows how duplicates resolve: the later call, at 2,
  // wins, and the result is indexed separately at 1.
  m.items[0].ToolID = m.items[1].ToolID = m.items[2].ToolID = "c1";
  // This entry matches no item, so it disappears only if the index is rebuilt rather than added
  // to.
  m.toolCallIndex = {{"gone", 9}};
  m.activeTaskGroup = m.planGroupIdx = m.exploreGroupIdx = 5;
  m.subAgentGroups = {{"a", 3}};
  m.delegateLaunchLevel = {{"a", 2}};
  m.pendingCompletions = {{"report", 4}};
  m.taskItemRanges = {{1, {2, 3}}};
  m.taskCreatedAt = {{1, 2}};
  m.deferredRenderEnd = 7;
  m.settledIdx = 3;
  m.settledContent = "old";
  const int version = m.renderOrderVersion;
  m.resetCompactedTranscript();
  EXPECT_EQ(m.toolCallIndex, (std::map<std::string, int>{{"c1", 2}}));
  EXPECT_EQ(m.toolResultIdx, (std::map<std::string, int>{{"c1", 1}}));
  EXPECT_EQ(m.activeTaskGroup, -1);
  EXPECT_EQ(m.planGroupIdx, -1);
  EXPECT_EQ(m.exploreGroupIdx, -1);
  EXPECT_TRUE(m.subAgentGroups.empty());
  EXPECT_TRUE(m.delegateLaunchLevel.empty());
  // The waiting completion itself survives the reset; only its launch level is cleared.
  EXPECT_EQ(m.pendingCompletions[0].launchLevel, -1);
  EXPECT_TRUE(m.taskItemRanges.empty());
  EXPECT_TRUE(m.taskCreatedAt.empty());
  EXPECT_EQ(m.deferredRenderEnd, 0);
  EXPECT_EQ(m.settledIdx, 0);
  EXPECT_TRUE(m.settledContent.empty());
  EXPECT_EQ(m.renderOrderVersion, version + 1);
}

}  // namespace
}  // namespace lumect::tui
