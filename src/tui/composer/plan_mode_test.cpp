/*
 * Tests the plan mode switch and the expansion of "/name" texts, driving the model directly and
 * reading its state back. A recording fake session shows what each toggle passed on, while items,
 * planGroupIdx and activeTaskGroup show how the "Plan" group is opened, closed and unnested.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "skills/skills.h"
#include "tests/support/fake_agent_session.h"
#include "tui/transcript/transcript_fixture.h"

namespace lumect::tui {
namespace {

class PlanModeTest : public ::testing::Test {
 protected:
  // The body runs after the member initialisers, so fake exists here although it is declared last.
  PlanModeTest() { m.agentSession = fake; }
  std::vector<std::string> planCalls() const {
    std::vector<std::string> out;
    for (const auto& c : fake->CallsNamed("SetPlanMode")) out.push_back(c.Text);
    return out;
  }

  testing::Transcript t{80, 20};
  // Bound to the transcript above, so t has to stay declared before it.
  model& m = t.m;
  std::shared_ptr<testsupport::FakeAgentSession> fake =
      std::make_shared<testsupport::FakeAgentSession>();
};

TEST_F(PlanModeTest, ThePlanGroupNestsUnderTheOpenGroupAndHandsItBack) {
  const int outer = t.add(testing::group("1.", 1, -1, /*done=*/false));
  m.activeTaskGroup = outer;
  // Moves time on before the toggle, so a group start taken any earlier would not match.
  t.clock.Advance(std::chrono::seconds(3));

  m.togglePlanMode();
  EXPECT_TRUE(m.planMode);
  ASSERT_EQ(m.items.size(), 2u);
  const conversationItem& plan = m.items[1];
  EXPECT_EQ(plan.Kind, itemTaskGroup);
  EXPECT_EQ(plan.Text, "Plan");
  EXPECT_FALSE(plan.Done);
  EXPECT_EQ(plan.DisplayLevel, 1);
  EXPECT_TRUE(plan.ModeGroup);
  EXPECT_EQ(plan.ParentIdx, outer);
  EXPECT_EQ(plan.GroupStart, t.clock.WallNow());
  EXPECT_EQ(m.planGroupIdx, 1);
  EXPECT_EQ(m.activeTaskGroup, 1);

  m.togglePlanMode();
  EXPECT_FALSE(m.planMode);
  EXPECT_TRUE(m.items[1].Done);
  EXPECT_EQ(m.planGroupIdx, -1);
  EXPECT_EQ(m.activeTaskGroup, outer);
  EXPECT_EQ(planCalls(), (std::vector<std::string>{"true", "false"}));
}

TEST_F(PlanModeTest, TurningOffWithoutAnOpenGroupKeepsTheNesting) {
  m.planMode = true;  // as after "/clear", which drops the group but keeps the mode
  // This group lands at index 0. No plan group is open, so switching off must neither close it nor
  // unnest from it.
  m.activeTaskGroup = t.add(testing::group("1.", 1, -1, /*done=*/false));
  m.togglePlanMode();
  EXPECT_FALSE(m.planMode);
  EXPECT_EQ(m.activeTaskGroup, 0);
  EXPECT_FALSE(m.items[0].Done);
  EXPECT_EQ(m.items.size(), 1u);

  // An index past the list is treated as no group.
  m.planMode = true;
  // With one item, index 5 fails the bounds check: no item is touched, yet the index is still
  // reset to -1.
  m.planGroupIdx = 5;
  m.togglePlanMode();
  EXPECT_EQ(m.planGroupIdx, -1);
  EXPECT_EQ(m.activeTaskGroup, 0);
}

TEST_F(PlanModeTest, ResolveSkill) {
  struct Row {
    std::string text, send, show;
  };
  // The argument follows the blank line directly. Outer blanks are trimmed first and the split is
  // at the first space, so "/review a  b " gives the argument "a  b" with its double space.
  const std::string block = "<skill name=\"review\">\nLook \"closely\".\n</skill>\n\n";
  const Row rows[] = {
      {"/review src/main.cpp", block + "src/main.cpp", "/review src/main.cpp"},
      {"  /review  ", block, "/review"},
      {"/review a  b ", block + "a  b", "/review a  b"},
      {"/Review x", "/Review x", "/Review x"},  // the case must match
      {"  /unknown thing ", "  /unknown thing ", "  /unknown thing "},
      {" review this ", " review this ", " review this "},
      {"", "", ""},
  };
  std::shared_ptr<skills::Registry> reg = skills::Registry::NewLoader();
  ASSERT_TRUE(reg->ReplaceOwner(skills::kPluginsOwner,
                                {{.Name = "review", .Content = "Look \"closely\"."}}));
  m.skillReg = reg;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(m.resolveSkill(r.text), std::make_pair(r.send, r.show));
  }

  // Without a registry the text comes back as typed, outer blanks included.
  m.skillReg.reset();
  EXPECT_EQ(m.resolveSkill(" /review x "),
            std::make_pair(std::string(" /review x "), std::string(" /review x ")));
}

}  // namespace
}  // namespace lumect::tui
