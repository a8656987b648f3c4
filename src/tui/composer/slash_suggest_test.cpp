/*
 * Checks what is suggested for given composer texts, how use counts change the choice, how the
 * record survives saving and loading, and how picker entries are sorted. The fixture tests set the
 * input's text and read back the suggestion, or submit through the Enter key. Tests that touch the
 * usage file create a TempHome first, so it must stay ahead of any load or save.
 */
#include "tui/composer/slash_suggest.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/file.h"
#include "skills/commands.h"
#include "skills/skills.h"
#include "tests/support/fake_agent_session.h"
#include "tests/support/temp_home.h"
#include "tui/screen/test_keys.h"
#include "tui/transcript/transcript_fixture.h"

namespace lumect::tui {
namespace {

// The skill "clearance" extends the name "clear", so "/cl" has a short and a long candidate to
// choose between. Members are initialised in declaration order, so t must stay above m, which
// refers into it.
class SlashSuggestTest : public ::testing::Test {
 protected:
  SlashSuggestTest() {
    std::shared_ptr<skills::Registry> reg(skills::Registry::NewLoader());
    // EXPECT rather than ASSERT, because a fatal assertion returns from its function and cannot be
    // used in a constructor.
    EXPECT_TRUE(reg->ReplaceOwner(skills::kPluginsOwner, {skills::Skill{.Name = "clearance"}}));
    m.skillReg = reg;
    m.commands = skills::NewCommandRegistry(reg);
    m.composer.input.SetWidth(60);
    m.composer.input.Focus();
  }
  // Nothing moves the cursor after SetValue, so the multi-line case below relies on it ending up
  // on the last line.
  std::string suggest(const std::string& text) {
    m.composer.input.SetValue(text);
    updateSlashSuggestion(m.composer, m.commands.get(), m.skillReg.get());
    return m.composer.slashSuggestion;
  }

  testing::Transcript t;
  model& m = t.m;
};

// The prefix takes one blank and suggestEffortLevel drops the others, so "/effort   lo" compares
// just "lo" and leaves "w".
TEST_F(SlashSuggestTest, EffortLevels) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"/effort ", "xhigh|high|medium|low|minimal|none|off"},
      {"/effort me", "dium"},
      {"/effort medium", ""},
      {"/effort h", "igh"},  // the first listed level that begins so
      {"/effort   lo", "w"},
      {"/effort q", ""},
      {"/effort", ""},  // no space: the general rule, and no longer name
  };
  for (const auto& c : cases) EXPECT_EQ(suggest(c.text), c.want) << c.text;
}

// At equal counts length decides: for "/co" the four letters of "cost" beat the seven of
// "compact", and for "/cl" "clear" beats "clearance".
TEST_F(SlashSuggestTest, LastWordOnTheLastLine) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"/mo", "del"},  // "model" is shorter than "models"
      {"/co", "st"},      {"please /cl", "ear"}, {"first line\n/cl", "ear"},
      {"/clear now", ""},  // the last word is no command
      {"/", ""},          {"/zzz", ""},          {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(suggest(c.text), c.want) << c.text;

  // Only with the cursor on the last line.
  m.composer.input.SetValue("/cl\nmore");
  m.composer.input.MoveToBegin();
  updateSlashSuggestion(m.composer, m.commands.get(), m.skillReg.get());
  EXPECT_EQ(m.composer.slashSuggestion, "");
}

TEST_F(SlashSuggestTest, UseOutweighsLength) {
  m.composer.slashUsage = std::make_shared<slashUsage>();
  EXPECT_EQ(suggest("/mo"), "del");  // equal counts: the shorter name
  // Counts is assigned directly instead of through record(), so this test writes no usage file.
  m.composer.slashUsage->Counts = {{"models", 1}};
  EXPECT_EQ(suggest("/mo"), "dels");
  m.composer.slashUsage->Counts = {{"clearance", 2}, {"clear", 1}};
  EXPECT_EQ(suggest("/cl"), "earance");  // a skill's name competes too
}

TEST_F(SlashSuggestTest, SubmittedSlashWordsAreCountedAndSaved) {
  testsupport::TempHome home;
  m.agentSession = std::make_shared<testsupport::FakeAgentSession>();
  m.composer.slashUsage = loadSlashUsage();
  const auto submit = [&](const std::string& text) {
    m.composer.input.SetValue(text);
    m.handleKey(testkeys::key("enter"));
  };
  // A slash with no name directly after it adds no count and creates no file.
  submit("/ text");
  EXPECT_TRUE(m.composer.slashUsage->Counts.empty());
  EXPECT_FALSE(base::FileExists(slashUsagePath()));
  // The name is counted without its slash and without the words that follow, and it need not
  // belong to a known command.
  submit("/zzunknown more text");
  EXPECT_EQ(m.composer.slashUsage->Counts, (std::map<std::string, int64_t>{{"zzunknown", 1}}));
  EXPECT_EQ(base::ReadFile(slashUsagePath()).value_or(""), R"({"counts":{"zzunknown":1}})");
  // A fresh load must give back the counts held in memory, which ties the format written by save()
  // to the one loadSlashUsage accepts.
  EXPECT_EQ(loadSlashUsage()->Counts, m.composer.slashUsage->Counts);
}

// Covers each way loading can stop early: a missing or non-object "counts", a root that is no
// object, and text that does not parse. In the mixed case only "a" is a whole number, so "b" and
// "c" are dropped singly.
TEST(SlashUsageTest, UnusableFilesGiveEmptyCounts) {
  testsupport::TempHome home;
  const struct {
    const char* content;
    std::map<std::string, int64_t> want;
  } cases[] = {
      {R"({"counts":null})", {}},
      {R"({})", {}},
      {R"({"counts":{"a":2,"b":"x","c":1.5}})", {{"a", 2}}},  // what decodes is kept
      {R"({"counts":[1]})", {}},
      {"[]", {}},
      {"{", {}},
  };
  for (const auto& c : cases) {
    testsupport::TempHome::Write(slashUsagePath(), c.content);
    auto u = loadSlashUsage();
    // Fatal, because the next line dereferences the pointer.
    ASSERT_TRUE(u);
    EXPECT_EQ(u->Counts, c.want) << c.content;
  }
}

TEST(SlashUsageTest, SortEntriesOrders) {
  const std::vector<skillSelectorEntry> entries = {
      {.Name = "zeta", .IsSkill = true, .Source = "workspace"},
      {.Name = "alpha", .IsSkill = true, .Source = "builtin"},
      {.Name = "trace"},
      {.Name = "beta", .IsSkill = true, .Source = "global"},
      {.Name = "clear"},
      {.Name = "omega", .IsSkill = true, .Source = "builtin"},
  };
  const auto names = [](const std::vector<skillSelectorEntry>& v) {
    std::vector<std::string> out;
    for (const auto& e : v) out.push_back(e.Name);
    return out;
  };
  auto byCategory = entries;
  // No record is needed for order 0, which looks only at category and name: two commands, two
  // built-in skills, then the other two.
  sortEntries(byCategory, 0, nullptr);
  EXPECT_EQ(names(byCategory),
            (std::vector<std::string>{"clear", "trace", "alpha", "omega", "beta", "zeta"}));

  // "trace" and "zeta" tie at 3, so the name puts "trace" first; "beta" follows with 1, and the
  // three unrecorded names come last in alphabetical order.
  slashUsage usage{.Counts = {{"zeta", 3}, {"trace", 3}, {"beta", 1}}};
  auto byUse = entries;
  sortEntries(byUse, 1, &usage);
  EXPECT_EQ(names(byUse),
            (std::vector<std::string>{"trace", "zeta", "beta", "alpha", "clear", "omega"}));
  auto byName = entries;
  sortEntries(byName, 1, nullptr);
  EXPECT_EQ(names(byName),
            (std::vector<std::string>{"alpha", "beta", "clear", "omega", "trace", "zeta"}));
}

}  // namespace
}  // namespace lumect::tui
