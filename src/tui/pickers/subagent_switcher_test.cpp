#include "tui/pickers/subagent_switcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/session/mailbox.h"
#include "agent/session/session.h"
#include "agent/subagents/subagents.h"
#include "config/paths.h"
#include "provider/scripted_provider.h"
#include "session/session.h"
#include "session/trace.h"
#include "tests/support/temp_home.h"
#include "tools/delegate.h"
#include "tools/environment.h"
#include "tools/registry.h"
#include "tui/construct.h"
#include "tui/pickers/subagent_switcher.h"
#include "tui/screen/layout.h"
#include "tui/screen/test_keys.h"
#include "tui/turn/turn_testing.h"
#include "tui/view.h"
#include "ui/text.h"

namespace lumect::tui {
namespace {

using testing::TurnFixture;
using testkeys::key;

// Every request is recorded and answered "ok"; while held, requests wait until released.
class SwitcherProvider : public provider::Provider,
                         public std::enable_shared_from_this<SwitcherProvider> {
 public:
  int64_t MaxContextTokens() const override { return 64000; }
  std::string Name() const override { return "switcher"; }
  provider::EventStream StreamInference(const base::Context& ctx,
                                        std::vector<provider::Message> messages,
                                        std::vector<provider::ToolDef>) override {
    auto self = shared_from_this();
    return provider::EventStream(
        [self, ctx, messages = std::move(messages)](const provider::StreamYield& yield) {
          {
            std::unique_lock lock(self->mu_);
            self->received_.push_back(messages);
            self->cv_.notify_all();
            while (self->held_ && !ctx.IsDone())
              self->cv_.wait_for(lock, std::chrono::milliseconds(10));
          }
          for (auto& p : provider::ScriptedProvider::TextAnswer({"ok"})) {
            if (!yield(std::move(p))) return;
          }
        });
  }
  base::Result<std::string> Summarize(const base::Context&, const std::string&, int64_t) override {
    return std::string();
  }
  void hold(bool on) {
    std::lock_guard lock(mu_);
    held_ = on;
    cv_.notify_all();
  }
  // The messages of the first request holding the text, as "role: content" lines, once it came;
  // empty when none came.
  std::string requestWith(const std::string& text) {
    std::unique_lock lock(mu_);
    std::string found;
    cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      for (const auto& r : received_) {
        std::string all;
        for (const auto& m : r) all += m.Role + ": " + m.Content + "\n";
        if (all.find(text) != std::string::npos) {
          found = all;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  std::vector<std::vector<provider::Message>> received_;
};

provider::Message switcherMsg(std::string_view role, std::string content) {
  provider::Message m;
  m.Role = std::string(role);
  m.Content = std::move(content);
  return m;
}

// The label lines of the rendered switcher, escapes removed.
std::vector<std::string> switcherScreenLines(const model& m) {
  std::vector<std::string> out;
  std::string text = ui::Strip(
      renderSubagentMenu(m.pickers.subagentMenu, m.activeConversation, m.width, m.height, m.theme));
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  out.push_back(text.substr(start));
  return out;
}

void pressSwitcher(model& m, std::string_view name) {
  (void)m.Update(ui::Msg(key(name)));
}

TEST(SubagentSwitcherTest, NumbersInGroupTexts) {
  struct Case {
    const char* text;
    const char* number;
    bool ok;
    const char* stripped;
  } cases[] = {
      {"3.1. fix the parser", "3.1", true, "fix the parser"},
      {"12. x", "12", true, "x"},
      {". no number", "", false, ". no number"},
      {"1a. letters", "", false, "1a. letters"},
      {"no separator", "", false, "no separator"},
      {"2.  padded ", "2", true, "padded"},
  };
  for (const auto& c : cases) {
    auto [number, ok] = parseSubagentNumber(c.text);
    EXPECT_EQ(number, c.number) << c.text;
    EXPECT_EQ(ok, c.ok) << c.text;
    EXPECT_EQ(stripSubagentNumber(c.text), c.stripped) << c.text;
  }
}

TEST(SubagentSwitcherTest, RebuildKeepsNumbersOrRenumbersFromTheTree) {
  {
    // Every group numbered: the numbers stay, the counter is the largest top-level one, and a
    // child whose parent link was lost points at the group its number names again.
    TurnFixture f;
    const int a = f.add(itemTaskGroup, "3. alpha", -1, true, "a");
    f.add(itemAssistant, "inside a", a);
    const int b = f.add(itemTaskGroup, "3.1. beta", -1, true, "b");
    f.add(itemTaskGroup, "1. gamma", -1, true, "c");
    rebuildSubagentState(f.m);
    EXPECT_EQ(f.m.subAgentNumbers["a"], "3");
    EXPECT_EQ(f.m.subAgentNumbers["b"], "3.1");
    EXPECT_EQ(f.m.subAgentNumbers["c"], "1");
    EXPECT_EQ(f.m.subagentCounter, 3);
    EXPECT_EQ(f.m.subAgentGroups["b"], b);
    EXPECT_EQ(f.m.items[static_cast<size_t>(b)].ParentIdx, a);
    EXPECT_EQ(f.m.items[static_cast<size_t>(b)].Text, "3.1. beta");
  }
  {
    // One group without a number: all are numbered by position in the tree.
    TurnFixture f;
    const int a = f.add(itemTaskGroup, "7. alpha", -1, true, "a");
    const int b = f.add(itemTaskGroup, "beta", a, true, "b");
    const int c = f.add(itemTaskGroup, "", a, true, "c");
    const int d = f.add(itemTaskGroup, "9. delta", -1, true, "d");
    const int e = f.add(itemTaskGroup, "eps", b, true, "e");
    rebuildSubagentState(f.m);
    EXPECT_EQ(f.m.subAgentNumbers["a"], "1");
    EXPECT_EQ(f.m.subAgentNumbers["b"], "1.1");
    EXPECT_EQ(f.m.subAgentNumbers["c"], "1.2");
    EXPECT_EQ(f.m.subAgentNumbers["d"], "2");
    EXPECT_EQ(f.m.subAgentNumbers["e"], "1.1.1");
    EXPECT_EQ(f.m.subagentCounter, 2);
    EXPECT_EQ(f.m.items[static_cast<size_t>(a)].Text, "1. alpha");
    EXPECT_EQ(f.m.items[static_cast<size_t>(c)].Text, "1.2. c");  // the id stands in for no name
    EXPECT_EQ(f.m.items[static_cast<size_t>(d)].Text, "2. delta");
    EXPECT_EQ(f.m.items[static_cast<size_t>(e)].ParentIdx, b);
    // A sub-agent started after the load goes on from the counter.
    EXPECT_EQ(f.m.assignSubagentNumber("f", ""), "3");
    EXPECT_EQ(f.m.assignSubagentNumber("a/g", "a"), "1.3");
  }
}

// A main transcript with two sub-agents, the first with a nested one, and a tool call of the
// main agent after them.
struct SwitcherFixture : TurnFixture {
  int g1, inner, g2;
  SwitcherFixture() {
    m.version = "1.0";
    m.modelID = "m1";
    m.workingDir = "/w/proj";
    m.viewport.SetWidth(80);
    m.viewport.SetHeight(20);
    add(itemSystem, "banner");
    g1 = add(itemTaskGroup, "1. first task", -1, true, "s1");
    add(itemUser, "do first", g1);
    add(itemToolCall, R"({"command":"ls"})", g1, true, "c1");
    inner = add(itemTaskGroup, "1.1. nested task", g1, false, "s1/n");
    add(itemAssistant, "nested words", inner);
    g2 = add(itemTaskGroup, "2. second task", -1, false, "s2");
    add(itemAssistant, "second words", g2);
    add(itemToolCall, "{}", -1, true, "main-call");
    add(itemToolResult, "main result", -1, true, "main-call");
    m.items[3].ToolName = "shell";
    m.items[static_cast<size_t>(g1)].GroupStart = WallTime(std::chrono::seconds(100));
    m.items[static_cast<size_t>(g2)].GroupStart = WallTime(std::chrono::seconds(200));
    m.items[static_cast<size_t>(inner)].GroupStart = WallTime(std::chrono::seconds(150));
    m.items[static_cast<size_t>(g1)].GroupCostUSD = 0.25;
    m.items[static_cast<size_t>(g2)].GroupCostUSD = 0.004;
    rebuildSubagentState(m);
    m.rebuildToolIndices();
  }
};

TEST(SubagentSwitcherTest, FilterSearchesNumbersAndNamesNotIds) {
  std::vector<subagentConversation> all(3);
  all[0].Name = "Main Conversation";
  all[0].IsMain = true;
  all[1].Number = "12";
  all[1].ID = "id-2";
  all[1].Name = "Lint";
  all[2].Number = "3";
  all[2].ID = "zz";
  all[2].Name = "Docs";
  auto names = [](const std::vector<subagentConversation>& v) {
    std::vector<std::string> out;
    for (const auto& e : v) out.push_back(e.Name);
    return out;
  };
  EXPECT_EQ(names(filterSubagentConversations(all, "2")), std::vector<std::string>{"Lint"});
  EXPECT_EQ(names(filterSubagentConversations(all, "MAIN")),
            std::vector<std::string>{"Main Conversation"});
  EXPECT_TRUE(filterSubagentConversations(all, "zz").empty());
  EXPECT_EQ(filterSubagentConversations(all, "").size(), 3u);
}

TEST(SubagentSwitcherTest, OpeningListsMainFirstThenNewestAndTheMetaLine) {
  SwitcherFixture f;
  f.m.width = 80;
  f.m.height = 25;
  f.m.openSubagentMenu();
  ASSERT_TRUE(f.m.pickers.subagentMenu.Active);
  const auto& all = f.m.pickers.subagentMenu.All;
  ASSERT_EQ(all.size(), 4u);
  EXPECT_TRUE(all[0].IsMain);
  EXPECT_EQ(all[1].ID, "s2");
  EXPECT_EQ(all[1].Status, "running");
  EXPECT_EQ(all[2].ID, "s1/n");
  EXPECT_EQ(all[3].ID, "s1");
  EXPECT_EQ(all[3].Name, "first task");
  EXPECT_EQ(all[3].Status, "done");

  const auto lines = switcherScreenLines(f.m);
  ASSERT_EQ(lines.size(), 25u);
  EXPECT_EQ(lines[3], "❯ Main Conversation");
  EXPECT_EQ(lines[4], "    viewing");
  EXPECT_EQ(lines[5], "  2. second task");
  EXPECT_EQ(lines[6], "    running");  // under half a cent: no cost
  EXPECT_EQ(lines[9], "  1. first task");
  EXPECT_EQ(lines[10], "    done  $0.25");
  EXPECT_EQ(lines[24], " 2/3 active · Esc to close · Enter to switch");
  std::string rule;
  for (int i = 0; i < 80; ++i) rule += "─";
  EXPECT_EQ(lines[23], rule);

  // Viewing a sub-agent moves the mark to its entry.
  f.m.pickers.subagentMenu = {};
  f.m.switchToConversation("s1");
  f.m.openSubagentMenu();
  const auto viewing = switcherScreenLines(f.m);
  EXPECT_EQ(viewing[4], "    ");
  EXPECT_EQ(viewing[10], "    done  $0.25  (viewing)");
}

TEST(SubagentSwitcherTest, WindowAndLabelCuts) {
  TurnFixture f;
  const std::string longName(100, 'x');
  for (int i = 0; i < 15; ++i) {
    const int g = f.add(itemTaskGroup, std::to_string(i + 1) + ". " + longName, -1, true,
                        "id" + std::to_string(i));
    f.m.items[static_cast<size_t>(g)].GroupStart = WallTime(std::chrono::seconds(100 - i));
  }
  rebuildSubagentState(f.m);
  f.m.openSubagentMenu();
  struct Case {
    int width;
    size_t labelChars;  // characters before the ellipsis
  } cases[] = {{80, 69}, {35, 29}};
  for (const auto& c : cases) {
    f.m.width = c.width;
    f.m.height = 25;
    const auto lines = switcherScreenLines(f.m);
    ASSERT_EQ(lines.size(), 25u);
    // Ten entries of two lines after the three head lines fill the 23 lines of the list area;
    // the more-line below them is cut.
    EXPECT_EQ(lines[5], "  " + ("1. " + longName).substr(0, c.labelChars) + "…") << c.width;
    EXPECT_EQ(lines[21], "  9. " + longName.substr(0, c.labelChars - 3) + "…") << c.width;
    EXPECT_EQ(lines[22], "    done") << c.width;
  }
  EXPECT_EQ(subagentMenuMaxVisible(25), 10);
  EXPECT_EQ(subagentMenuMaxVisible(6), 0);
  // Nothing fits at a height of 6: only the more-line is listed.
  f.m.width = 80;
  f.m.height = 6;
  const auto small = switcherScreenLines(f.m);
  ASSERT_EQ(small.size(), 6u);
  EXPECT_EQ(small[3], "  ↓ 16 more");

  // A name with line breaks and escapes stays on its row, inert.
  TurnFixture g;
  g.add(itemTaskGroup, "1. two\nlines \x1b]0;title\x07", -1, true, "q");
  rebuildSubagentState(g.m);
  g.m.width = 80;
  g.m.height = 12;
  g.m.openSubagentMenu();
  const auto odd = switcherScreenLines(g.m);
  ASSERT_EQ(odd.size(), 12u);
  EXPECT_EQ(odd[5].rfind("  1. two lines ␛]0;title", 0), 0u) << odd[5];
}

TEST(SubagentSwitcherTest, Keys) {
  SwitcherFixture f;
  f.m.width = 80;
  f.m.height = 25;
  f.m.openSubagentMenu();
  auto& s = f.m.pickers.subagentMenu;
  pressSwitcher(f.m, "down");
  pressSwitcher(f.m, "j");
  EXPECT_EQ(s.Cursor, 2);
  pressSwitcher(f.m, "k");
  EXPECT_EQ(s.Cursor, 1);
  for (int i = 0; i < 5; ++i) pressSwitcher(f.m, "down");
  EXPECT_EQ(s.Cursor, 3);

  // Typing filters and puts the cursor first; combinations are not typed, the space bar is.
  pressSwitcher(f.m, "s");
  pressSwitcher(f.m, "space");
  EXPECT_EQ(s.Search, "s ");
  pressSwitcher(f.m, "backspace");
  pressSwitcher(f.m, "e");
  pressSwitcher(f.m, "ctrl+a");
  EXPECT_EQ(s.Search, "se");
  EXPECT_EQ(s.Cursor, 0);
  ASSERT_EQ(s.Filtered.size(), 1u);
  EXPECT_EQ(s.Filtered[0].ID, "s2");
  pressSwitcher(f.m, "backspace");
  EXPECT_EQ(s.Search, "s");
  EXPECT_EQ(s.Filtered.size(), 4u);  // "s" is in every name, "Main Conversation" included

  // Enter with nothing matching keeps the switcher open.
  pressSwitcher(f.m, "q");
  ASSERT_TRUE(s.Filtered.empty());
  pressSwitcher(f.m, "enter");
  EXPECT_TRUE(f.m.pickers.subagentMenu.Active);
  EXPECT_NE(renderSubagentMenu(f.m.pickers.subagentMenu, f.m.activeConversation, f.m.width,
                               f.m.height, f.m.theme)
                .find("No conversations found."),
            std::string::npos);

  // Esc closes it and forgets the search.
  pressSwitcher(f.m, "esc");
  EXPECT_FALSE(f.m.pickers.subagentMenu.Active);
  EXPECT_TRUE(f.m.pickers.subagentMenu.Search.empty());

  // Enter on the main entry while it is shown only closes the switcher.
  const auto before = f.m.items.size();
  f.m.openSubagentMenu();
  pressSwitcher(f.m, "enter");
  EXPECT_FALSE(f.m.pickers.subagentMenu.Active);
  EXPECT_TRUE(f.m.activeConversation.empty());
  EXPECT_EQ(f.m.items.size(), before);

  // Enter on a sub-agent shows its conversation.
  f.m.openSubagentMenu();
  pressSwitcher(f.m, "2");
  pressSwitcher(f.m, "enter");
  EXPECT_FALSE(f.m.pickers.subagentMenu.Active);
  EXPECT_EQ(f.m.activeConversation, "s2");
  f.m.openSubagentMenu();
  pressSwitcher(f.m, "ctrl+c");
  EXPECT_FALSE(f.m.pickers.subagentMenu.Active);
}

TEST(SubagentSwitcherTest, ViewItemsKeepEveryLevelUnderTheBanner) {
  SwitcherFixture f;
  const auto view = f.m.subagentViewItems("s1", true);
  std::vector<std::string> texts;
  for (const auto& it : view) texts.push_back(it.Text);
  EXPECT_EQ(texts, (std::vector<std::string>{"Lumect v-1.0 ready. Serving m1 at directory proj",
                                             "1. first task", "do first", R"({"command":"ls"})",
                                             "1.1. nested task", "nested words"}));
  EXPECT_EQ(view[0].Kind, itemSystem);
  EXPECT_EQ(view[1].ParentIdx, -1);
  EXPECT_EQ(view[2].ParentIdx, 1);
  EXPECT_EQ(view[4].ParentIdx, 1);
  EXPECT_EQ(view[5].ParentIdx, 4);
  EXPECT_EQ(view[1].DisplayLevel, 2);  // the sub-agent's own group
  EXPECT_EQ(view[4].DisplayLevel, 1);  // a nested one's

  const auto bare = f.m.subagentViewItems("s1", false);
  ASSERT_EQ(bare.size(), 5u);
  EXPECT_EQ(bare[0].ParentIdx, -1);
  EXPECT_EQ(bare[4].ParentIdx, 3);
  EXPECT_TRUE(f.m.subagentViewItems("unknown", true).empty());
}

TEST(SubagentSwitcherTest, SwitchingRebuildsTheIndicesEachWay) {
  SwitcherFixture f;
  const auto mainItems = f.m.items;
  f.m.settledIdx = 5;
  f.m.settledItemCount = 5;
  const int order = f.m.renderOrderVersion;

  f.m.switchToConversation("s1");
  EXPECT_EQ(f.m.activeConversation, "s1");
  EXPECT_EQ(f.m.mainItems.size(), mainItems.size());
  ASSERT_EQ(f.m.toolCallIndex.count("c1"), 1u);
  EXPECT_EQ(f.m.toolCallIndex["c1"], 3);  // its place in the view, banner first
  EXPECT_EQ(f.m.items[3].Text, R"({"command":"ls"})");
  EXPECT_EQ(f.m.toolCallIndex.count("main-call"), 0u);
  EXPECT_EQ(f.m.toolResultIdx.count("main-call"), 0u);
  EXPECT_GT(f.m.renderOrderVersion, order);
  EXPECT_EQ(f.m.settledItemCount, 0);
  EXPECT_EQ(f.m.viewport.YOffset(), 0);

  // From one sub-agent straight to another: the main transcript stays parked.
  f.m.switchToConversation("s2");
  EXPECT_EQ(f.m.mainItems.size(), mainItems.size());
  EXPECT_TRUE(f.m.toolCallIndex.empty());

  f.m.settledItemCount = 3;
  const int order2 = f.m.renderOrderVersion;
  f.m.switchToConversation("");
  EXPECT_TRUE(f.m.activeConversation.empty());
  EXPECT_TRUE(f.m.mainItems.empty());
  EXPECT_EQ(f.m.items.size(), mainItems.size());
  EXPECT_EQ(f.m.toolCallIndex["main-call"], 8);
  EXPECT_EQ(f.m.toolResultIdx["main-call"], 9);
  EXPECT_EQ(f.m.toolCallIndex["c1"], 3);
  EXPECT_GT(f.m.renderOrderVersion, order2);
  EXPECT_EQ(f.m.settledItemCount, 0);

  // The hard cancel's return to the main conversation rebuilds them too.
  f.m.switchToConversation("s1");
  f.m.hardCancelTurn();
  EXPECT_TRUE(f.m.activeConversation.empty());
  EXPECT_EQ(f.m.toolCallIndex["main-call"], 8);
  EXPECT_EQ(f.m.toolResultIdx["main-call"], 9);

  // A sub-agent without a group shows one line.
  f.m.switchToConversation("ghost");
  ASSERT_EQ(f.m.items.size(), 1u);
  EXPECT_EQ(f.m.items[0].Text, "No conversation items yet.");
  f.m.switchToConversation("");
  EXPECT_EQ(f.m.items.size(), mainItems.size() + 1);  // with the cancel's line
}

TEST(SubagentSwitcherTest, EventsRefreshTheShownView) {
  SwitcherFixture f;
  f.m.switchToConversation("s2");
  const size_t before = f.m.items.size();
  // The sub-agent's answer lands in the main transcript under its group, and the view follows.
  f.m.mainItems.push_back(f.m.items[0]);
  f.m.mainItems.back().Kind = itemAssistant;
  f.m.mainItems.back().Text = "late words";
  f.m.mainItems.back().ParentIdx = f.g2;
  f.m.refreshSubagentView();
  ASSERT_EQ(f.m.items.size(), before + 1);
  EXPECT_EQ(f.m.items.back().Text, "late words");

  // A message typed into a built view goes under the group of the main transcript.
  f.m.appendUserToActiveConversation("hello s2", false);
  EXPECT_EQ(f.m.mainItems.back().Text, "hello s2");
  EXPECT_EQ(f.m.mainItems.back().ParentIdx, f.g2);
  EXPECT_EQ(f.m.items.back().Text, "hello s2");

  // The shown sub-agent's call and result go into the main transcript through its own indices:
  // the call found again by the result is the main transcript's, not a view item at its place.
  (void)f.m.handleAgentEvent(testing::subAgentTool(agent::EventToolCallStart, "c2", "shell", "s2",
                                                   base::Json{{"command", "pwd"}}));
  (void)f.m.handleAgentEvent(testing::subAgentTool(agent::EventToolResult, "c2", "shell", "s2"));
  const auto& main = f.m.mainItems;
  int call = -1, result = -1;
  for (int i = 0; i < static_cast<int>(main.size()); ++i) {
    if (main[static_cast<size_t>(i)].ToolID != "c2") continue;
    (main[static_cast<size_t>(i)].Kind == itemToolCall ? call : result) = i;
  }
  ASSERT_GE(call, 0);
  ASSERT_GE(result, 0);
  EXPECT_TRUE(main[static_cast<size_t>(call)].Done);
  EXPECT_EQ(main[static_cast<size_t>(call)].ParentIdx, f.g2);
  EXPECT_EQ(main[static_cast<size_t>(result)].ParentIdx, f.g2);
  EXPECT_FALSE(main[static_cast<size_t>(f.inner)].Done);  // what a view index would have hit
  EXPECT_EQ(f.m.items[static_cast<size_t>(f.m.toolCallIndex.at("c2"))].ToolID, "c2");
  f.m.switchToConversation("");
  EXPECT_EQ(f.m.toolCallIndex.at("c2"), call);
  EXPECT_EQ(f.m.toolResultIdx.at("c2"), result);
  EXPECT_EQ(f.m.toolCallIndex.at("main-call"), 8);
}

// A model over a real agent session in a temporary home, whose provider answers every request.
struct SwitcherLocal {
  testsupport::TempHome home;
  std::shared_ptr<SwitcherProvider> prov = std::make_shared<SwitcherProvider>();
  model m = build(home, prov);
  static model build(const testsupport::TempHome& home, std::shared_ptr<SwitcherProvider> prov) {
    auto env = std::make_shared<tools::LocalEnvironment>();
    env->SetWorkingDir(home.WorkDir());
    provider::Config cfg;
    cfg.Type = "openai";
    cfg.ModelID = "gpt-test";
    auto rec =
        std::make_shared<session::Session>(session::New("openai", "gpt-test", home.WorkDir()));
    auto registry = tools::NewRegistry({tools::NewDelegateTool(false)});
    auto s = agent::NewSession(std::move(prov), registry, env, "system");
    agent::EnableDelegation(*s);
    model m = New(cfg, s, {}, "1.0", rec, nullptr, nullptr);
    m.width = 80;
    m.height = 24;
    return m;
  }
  ~SwitcherLocal() {
    prov->hold(false);
    if (m.agentDirect) m.agentDirect->KillAllChildren();
    waitChild("");
  }
  // Waits for the child's run (every child's for an empty id) to end.
  void waitChild(const std::string& id) {
    if (!m.agentDirect) return;
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
    for (const auto& [cid, c] : m.agentDirect->Children()) {
      if ((id.empty() || cid == id) && c) c->waitRunEnded(ctx);
    }
    cancel();
  }
  int group(const std::string& id, const std::string& text) {
    conversationItem g;
    g.Kind = itemTaskGroup;
    g.Text = text;
    g.ToolID = id;
    g.Done = true;
    m.items.push_back(g);
    const int idx = static_cast<int>(m.items.size()) - 1;
    m.subAgentGroups[id] = idx;
    return idx;
  }
  void member(itemKind kind, std::string text, int parent, std::string tool = {}) {
    conversationItem it;
    it.Kind = kind;
    it.Text = std::move(text);
    it.ParentIdx = parent;
    it.ToolName = std::move(tool);
    it.Done = true;
    m.items.push_back(std::move(it));
  }
};

TEST(SubagentSwitcherTest, SendingTriesEachWayInOrder) {
  SwitcherLocal l;
  model& m = l.m;
  const std::string sid = m.SessionID();
  ASSERT_FALSE(sid.empty());

  // A saved trace with messages: the sub-agent goes on from them.
  session::SubAgentTrace t1;
  t1.ID = "t1";
  t1.Task = "first task";
  t1.Messages = {switcherMsg("user", "do the first thing"), switcherMsg("assistant", "did A")};
  ASSERT_TRUE(session::SaveSubAgentTrace(sid, t1));
  auto d = m.sendMessageToSubagent("t1", "and more");
  EXPECT_TRUE(d.delivered);
  EXPECT_TRUE(d.restarted);
  std::string seen = l.prov->requestWith("and more");
  EXPECT_NE(seen.find("user: do the first thing\nassistant: did A\n"), std::string::npos) << seen;
  EXPECT_EQ(m.detachedSubagentItems.count("t1"), 1u);
  ASSERT_TRUE(m.subagentStreamState["t1"]);
  EXPECT_TRUE(m.subagentStreamState["t1"]->Busy);
  l.waitChild("t1");

  // A trace without messages: a history made from the transcript, with the trace's task.
  session::SubAgentTrace t2;
  t2.ID = "t2";
  t2.Task = "second task";
  ASSERT_TRUE(session::SaveSubAgentTrace(sid, t2));
  const int g2 = l.group("t2", "2. Second");
  l.member(itemUser, "look around", g2);
  l.member(itemToolCall, R"({"command":"ls -la"})", g2, "shell");
  l.member(itemToolResult, "a b c", g2);
  l.member(itemThinking, "hidden thought", g2);
  d = m.sendMessageToSubagent("t2", "go on");
  EXPECT_TRUE(d.restarted);
  seen = l.prov->requestWith("go on");
  EXPECT_NE(seen.find("You are a sub-agent continuing a prior conversation."), std::string::npos)
      << seen;
  EXPECT_NE(seen.find("Continue this existing sub-agent conversation.\nTask: second task\n"
                      "Transcript so far:\nUser: look around\nTool call: "),
            std::string::npos)
      << seen;
  EXPECT_NE(seen.find("Tool result: a b c\n"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("hidden thought"), std::string::npos);
  l.waitChild("t2");

  // A running sub-agent gets the message in its mailbox.
  l.prov->hold(true);
  ASSERT_TRUE(m.agentDirect->ContinueSubAgent("t3", "Third", "third task", "start",
                                              {switcherMsg("user", "begin")}));
  EXPECT_FALSE(l.prov->requestWith("begin").empty());  // it waits inside its request now
  d = m.sendMessageToSubagent("t3", "news for you");
  EXPECT_TRUE(d.delivered);
  EXPECT_FALSE(d.restarted);
  auto inbox = m.agentDirect->Children().at("t3")->Inbox();
  ASSERT_TRUE(inbox);
  auto waiting = inbox->Drain();
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].SenderID, "user");
  EXPECT_EQ(waiting[0].Content, "news for you");
  EXPECT_FALSE(waiting[0].Final);
  l.prov->hold(false);
  l.waitChild("t3");

  // Without a session id no trace is read: a finished child's live history is used.
  auto rec = m.sess;
  m.sess.reset();
  d = m.sendMessageToSubagent("t1", "third round");
  EXPECT_TRUE(d.restarted);
  seen = l.prov->requestWith("third round");
  EXPECT_NE(seen.find("assistant: did A"), std::string::npos) << seen;
  l.waitChild("t1");

  // Neither child nor trace: the transcript's history, the name standing in for the task.
  const int g4 = l.group("t4", "4. Fourth helper");
  l.member(itemAssistant, "fourth words", g4);
  d = m.sendMessageToSubagent("t4", "hi four");
  EXPECT_TRUE(d.restarted);
  seen = l.prov->requestWith("hi four");
  EXPECT_NE(seen.find("Task: Fourth helper\nTranscript so far:\nAssistant: fourth words\n"),
            std::string::npos)
      << seen;
  l.waitChild("t4");

  // Nothing to go on: the notice, and the text goes nowhere.
  const size_t items = m.items.size();
  d = m.sendMessageToSubagent("t5", "lost?");
  EXPECT_FALSE(d.delivered);
  ASSERT_EQ(m.items.size(), items + 1);
  EXPECT_EQ(m.items.back().Text, "Sub-agent conversation could not be resumed.");
  EXPECT_EQ(m.items.back().Kind, itemSystem);
  m.sess = rec;

  // A remote session changes nothing.
  TurnFixture remote;
  remote.add(itemTaskGroup, "1. x", -1, true, "r");
  const auto remoteItems = remote.m.items.size();
  d = remote.m.sendMessageToSubagent("r", "hello");
  EXPECT_FALSE(d.delivered);
  EXPECT_EQ(remote.m.items.size(), remoteItems);
}

TEST(SubagentSwitcherTest, ContinuedConversationIsDetachedOnce) {
  SwitcherLocal l;
  model& m = l.m;
  const int g = l.group("d1", "1. Helper");
  l.member(itemAssistant, "earlier", g);
  rebuildSubagentState(m);
  m.switchToConversation("d1");
  auto d = m.sendMessageToSubagent("d1", "continue please");
  ASSERT_TRUE(d.restarted);
  m.appendUserToActiveConversation("continue please", true);
  l.waitChild("d1");
  ASSERT_EQ(m.detachedSubagentItems.count("d1"), 1u);
  const auto& kept = m.detachedSubagentItems["d1"];
  ASSERT_EQ(kept.size(), 3u);  // group, its member, the message; no banner
  EXPECT_EQ(kept.back().Text, "continue please");
  EXPECT_EQ(m.items.size(), kept.size());

  // What the view gained while shown is there on the next visit.
  m.items.push_back(kept.back());
  m.items.back().Text = "the answer";
  m.switchToConversation("");
  m.switchToConversation("d1");
  EXPECT_EQ(m.items.back().Text, "the answer");

  // A second continuation keeps the first detached transcript.
  m.beginDetachedSubagentConversation("d1");
  EXPECT_EQ(m.detachedSubagentItems["d1"].back().Text, "the answer");
}

TEST(SubagentSwitcherTest, ForkingASubagent) {
  TurnFixture remote;
  auto noAgent = remote.m.ForkSubagentSession("x");
  ASSERT_FALSE(noAgent);
  EXPECT_EQ(noAgent.error().Text(), "no active agent session");

  testsupport::TempHome home;
  auto prov = std::make_shared<provider::ScriptedProvider>();
  auto env = std::make_shared<tools::LocalEnvironment>();
  auto empty = agent::NewSession(prov, tools::NewRegistry({}), env, "system");
  empty->LoadMessages({});
  auto full = agent::NewSession(prov, tools::NewRegistry({}), env, "system");
  full->LoadMessages({switcherMsg("user", "task"), switcherMsg("assistant", "answer")});
  agent::ChildTable children;
  children["none"] =
      std::make_shared<agent::ChildInfo>("none", "N", "t", nullptr, nullptr, nullptr, nullptr);
  children["empty"] =
      std::make_shared<agent::ChildInfo>("empty", "E", "t", nullptr, empty, nullptr, nullptr);
  children["full"] =
      std::make_shared<agent::ChildInfo>("full", "Reviewer", "t", nullptr, full, nullptr, nullptr);
  struct Case {
    const char* id;
    const char* error;
  } cases[] = {
      {"missing", R"(sub-agent "missing" not found)"},
      {"none", R"(sub-agent "none" has no session data)"},
      {"empty", "sub-agent has no messages"},
  };
  for (const auto& c : cases) {
    auto r = forkSubagentFromChildren(children, c.id, "openai", "m", home.WorkDir());
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().Text(), c.error);
  }
  EXPECT_FALSE(std::filesystem::exists(config::ForksDir()));

  auto id = forkSubagentFromChildren(children, "full", "openai", "m", home.WorkDir());
  ASSERT_TRUE(id) << id.error().Text();
  auto saved = session::Store::Default().LoadFork(*id);
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(saved->Summary, "Reviewer");
  EXPECT_EQ(saved->Provider, "openai");
  EXPECT_EQ(saved->Directory, home.WorkDir());
  ASSERT_EQ(saved->Messages.size(), 2u);
  EXPECT_EQ(saved->Messages[1].Content, "answer");
}

}  // namespace
}  // namespace lumect::tui
