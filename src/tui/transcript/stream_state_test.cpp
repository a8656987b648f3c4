/*
 * Checks on small hand-built models which conversation's figures are chosen, how the pill counts
 * and colours its groups, and how provider and model names are joined. Styled pills are compared
 * with a style built in the test, escapes included.
 */
#include "tui/transcript/stream_state.h"

#include <gtest/gtest.h>

#include "tui/transcript/test_items.h"
#include "ui/style.h"

namespace lumect::tui {
namespace {

using testitems::add;
using testitems::itemBuilder;

TEST(StreamStateTest, ShownConversation) {
  model m;
  m.busy = true;
  m.turnChars = 40;
  m.turnCostUSD = 0.5;
  auto main = activeStreamState(m);
  EXPECT_TRUE(main.Busy);
  EXPECT_EQ(main.TurnChars, 40);
  EXPECT_EQ(main.TurnCostUSD, 0.5);

  // The main turn is still busy with a cost of 0.5, so the zeros below show that its figures do
  // not leak into a sub-agent's view.
  m.activeConversation = "sub1";
  auto none = activeStreamState(m);
  EXPECT_FALSE(none.Busy) << "no entry yet";
  EXPECT_EQ(none.TurnCostUSD, 0);
  m.subagentStreamState["sub1"] =
      std::make_shared<streamState>(streamState{.Busy = true, .TurnChars = 7});
  EXPECT_TRUE(activeStreamState(m).Busy);
  EXPECT_EQ(activeStreamState(m).TurnChars, 7);
}

TEST(StreamStateTest, SubagentPill) {
  model m;
  EXPECT_EQ(subagentPillLabel(m, false), "");
  EXPECT_EQ(renderSubagentPillLabel(m, ""), "");
  add(m, itemBuilder(itemTaskGroup, "a").id("a").done());
  add(m, itemBuilder(itemTaskGroup, "b").id("b"));
  // The numbers are positions in m.items: group "a" is done and "b" is not, hence 1 of 2.
  m.subAgentGroups = {{"a", 0}, {"b", 1}};
  EXPECT_EQ(subagentPillLabel(m, false), " Subagents (1/2 active) ");
  EXPECT_EQ(subagentPillLabel(m, true), " (1/2 active) ");
  // While a sub-agent's view is shown, the groups are counted in the parked main transcript.
  m.mainItems = m.items;
  // The shown list now has a single item, so index 1 is outside it. Counting there would give 0/2.
  m.items = {itemBuilder(itemAssistant, "sub view").done().v};
  m.activeConversation = "b";
  EXPECT_EQ(subagentPillLabel(m, true), " (1/2 active) ");

  // With a colour profile that drops colours, the light and dark variants could not be told apart.
  ui::SetColorProfile(ui::ColorProfile::Ansi256);
  m.theme.Dark = true;
  EXPECT_EQ(renderSubagentPillLabel(m, " x "),
            ui::Style().Background("237").Foreground("252").Render(" x "));
  m.subagentPillFocused = true;
  EXPECT_EQ(renderSubagentPillLabel(m, " x "),
            ui::Style().Background("75").Foreground("232").Bold().Render(" x "));
  m.theme.Dark = false;
  EXPECT_EQ(renderSubagentPillLabel(m, " x "),
            ui::Style().Background("27").Foreground("255").Bold().Render(" x "));
  m.subagentPillFocused = false;
  EXPECT_EQ(renderSubagentPillLabel(m, " x "),
            ui::Style().Background("252").Foreground("237").Render(" x "));
}

TEST(StreamStateTest, ProviderModelLabel) {
  EXPECT_EQ(formatProviderModel("openrouter", "x", ""), "openrouter:x");
  // Surrounding spaces are trimmed, and the provider is recognised whatever its case.
  EXPECT_EQ(formatProviderModel(" OpenRouter(free) ", " m ", ""), "OpenRouter(free):m");
  EXPECT_EQ(formatProviderModel("openai", "openai/gpt", ""), "openai/gpt");
  EXPECT_EQ(formatProviderModel("OpenAI", "openai/gpt", ""), "openai/gpt");
  EXPECT_EQ(formatProviderModel("openai", "gpt", "high"), "openai/gpt (high)");
  EXPECT_EQ(formatProviderModel("codex", "codex/x", ""), "codex:codex/x");
  // A title sequence inside a model name must not keep its escape character.
  EXPECT_EQ(formatProviderModel("p", "m\x1b]2;t\x07", "").find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace lumect::tui
