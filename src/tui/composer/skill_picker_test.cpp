#include "tui/composer/skill_picker.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "skills/commands.h"
#include "skills/skills.h"
#include "tests/support/fake_agent_session.h"
#include "tui/model/model.h"
#include "tui/screen/layout.h"
#include "tui/screen/test_keys.h"
#include "tui/view.h"
#include "ui/text.h"

namespace lumect::tui {
namespace {

using testkeys::key;

class SkillPickerTest : public ::testing::Test {
 protected:
  SkillPickerTest() {
    skillsReg = std::shared_ptr<skills::Registry>(skills::Registry::NewLoader());
    commands = std::make_shared<skills::CommandRegistry>(skillsReg);
    for (const char* name : {"model", "clear", "help"}) {
      commands->Register({.Name = name, .Description = fmt::format("the {} command", name)});
    }
    setSkills({{.Name = "zeta", .Description = "built in", .Source = "builtin"},
               {.Name = "alpha", .Description = "from the project", .Source = "workspace"},
               {.Name = "clear", .Description = "shadowed", .Source = "workspace"},
               {.Name = "beta", .Description = "from .claude", .Source = "claude-global"},
               {.Name = "Mixed", .Description = "from the user", .Source = "global"}});
    m.commands = commands;
    m.skillReg = skillsReg;
    m.agentSession = std::make_shared<testsupport::FakeAgentSession>();
    m.width = 80;
    m.height = 24;
    m.viewport.SetWidth(80);
    m.viewport.SetHeight(20);
    m.composer.input.SetWidth(78);
    m.composer.input.Focus();
  }
  void setSkills(const std::vector<skills::Skill>& list) {
    ASSERT_TRUE(skillsReg->ReplaceOwner(skills::kPluginsOwner, list));
  }
  void compose(const std::string& text) {
    m.composer.input.SetValue(text);
    m.updateSkillSelector();
  }
  std::vector<std::string> names(const std::vector<skillSelectorEntry>& list) const {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.Name);
    return out;
  }
  std::vector<std::string> shownLines() const {
    std::vector<std::string> out;
    std::string text = renderSkillSelector(m);
    for (size_t nl; (nl = text.find('\n')) != std::string::npos; text.erase(0, nl + 1)) {
      out.push_back(ui::Strip(text.substr(0, nl)));
    }
    return out;
  }

  std::shared_ptr<skills::Registry> skillsReg;
  std::shared_ptr<skills::CommandRegistry> commands;
  model m;
};

TEST_F(SkillPickerTest, EntriesComeCommandsFirstAndSkipSkillsNamedLikeCommands) {
  const auto entries = buildSkillEntries(commands.get(), skillsReg.get(), nullptr, 0);
  EXPECT_EQ(names(entries),
            (std::vector<std::string>{"clear", "help", "model", "zeta", "Mixed", "alpha", "beta"}));
  EXPECT_FALSE(entries[0].IsSkill);
  EXPECT_EQ(entries[0].Description, "the clear command");
  EXPECT_EQ(entries[3].Source, "builtin");
  EXPECT_EQ(names(buildSkillEntries(nullptr, nullptr, nullptr, 0)), std::vector<std::string>{});
}

TEST_F(SkillPickerTest, OpensOnOneSlashWordAndClosesOtherwise) {
  const struct {
    const char* text;
    bool active;
    size_t matches;
  } cases[] = {
      {"/", true, 7},      {"/m", true, 2},      {"/M", true, 2},     {"/zz", true, 0},
      {"/cl x", false, 0}, {"/cl\nx", false, 0}, {"clear", false, 0}, {"", false, 0},
  };
  for (const auto& c : cases) {
    compose(c.text);
    EXPECT_EQ(skillSelectorActive(m.composer), c.active) << c.text;
    EXPECT_EQ(m.composer.skillSelector.Matches.size(), c.matches) << c.text;
  }
  // The filter ignores case both ways and names the same entries.
  compose("/MI");
  const auto upper = names(m.composer.skillSelector.Matches);
  compose("/mi");
  EXPECT_EQ(names(m.composer.skillSelector.Matches), upper);
  EXPECT_EQ(upper, std::vector<std::string>{"Mixed"});
  // Skills loaded meanwhile show up on the next edit.
  setSkills({{.Name = "mint", .Source = "global"}});
  compose("/mi");
  EXPECT_EQ(names(m.composer.skillSelector.Matches), (std::vector<std::string>{"Mixed", "mint"}));
}

TEST_F(SkillPickerTest, RowsShowTheBoldMatchDescriptionAndSourceTag) {
  compose("/");
  const std::string raw = renderSkillSelector(m);
  EXPECT_NE(raw.find("\x1b[38;5;75m❯ /clear\x1b[0m  \x1b[38;5;243mthe clear command\x1b[0m\n"),
            std::string::npos);
  EXPECT_EQ(shownLines(), (std::vector<std::string>{
                              "❯ /clear  the clear command",
                              "  /help  the help command",
                              "  /model  the model command",
                              "  /zeta  built in (built-in)",
                              "  /Mixed  from the user (skill)",
                              "  … 2 more",
                          }));
  compose("/ALP");
  EXPECT_EQ(renderSkillSelector(m),
            "\x1b[38;5;75m❯ /\x1b[1malp\x1b[22mha\x1b[0m  \x1b[38;5;243mfrom the project\x1b[0m"
            " \x1b[38;5;245m(skill)\x1b[0m\n");
  compose("/b");
  EXPECT_EQ(shownLines(), std::vector<std::string>{"❯ /beta  from .claude (claude)"});
  compose("/zz");
  EXPECT_EQ(renderSkillSelector(m), "");
}

TEST_F(SkillPickerTest, WindowOfFiveFollowsTheCursorWithWrapAround) {
  std::vector<skills::Skill> many;
  for (int i = 1; i <= 12; ++i) many.push_back({.Name = fmt::format("s{:02}", i)});
  setSkills(many);
  compose("/s");
  ASSERT_EQ(m.composer.skillSelector.Matches.size(), 12u);
  m.moveSkillSelectorCursor(-1);  // up from the first wraps to the twelfth
  EXPECT_EQ(m.composer.skillSelector.Cursor, 11);
  EXPECT_EQ(m.composer.skillSelector.ScrollOffset, 7);
  EXPECT_EQ(shownLines(),
            (std::vector<std::string>{"  … 7 above", "  /s08   (skill)", "  /s09   (skill)",
                                      "  /s10   (skill)", "  /s11   (skill)", "❯ /s12   (skill)"}));
  m.moveSkillSelectorCursor(1);  // and down from the last back to the first
  EXPECT_EQ(m.composer.skillSelector.Cursor, 0);
  EXPECT_EQ(shownLines().back(), "  … 7 more");
  EXPECT_EQ(shownLines().size(), 6u);

  // A narrower filter keeps the cursor's index while it is a match, else takes the last one.
  m.moveSkillSelectorCursor(-1);
  compose("/s1");
  EXPECT_EQ(names(m.composer.skillSelector.Matches),
            (std::vector<std::string>{"s10", "s11", "s12"}));
  EXPECT_EQ(m.composer.skillSelector.Cursor, 2);
  EXPECT_EQ(m.composer.skillSelector.ScrollOffset, 0);
}

TEST_F(SkillPickerTest, DescriptionRoomOnNarrowScreens) {
  const struct {
    int width;
    int nameLength;
    int room;
  } cases[] = {{36, 10, 13}, {30, 10, 13}, {36, 20, 10}, {50, 10, 27}};
  const std::string longText(60, 'd');
  for (const auto& c : cases) {
    skillSelectorState s{.Active = true,
                         .Matches = {{.Name = std::string(static_cast<size_t>(c.nameLength), 'n'),
                                      .Description = longText}}};
    const std::string line = ui::Strip(renderSkillSelectorLines(s, c.width));
    const std::string want = std::string(static_cast<size_t>(c.room - 1), 'd') + "…\n";
    EXPECT_TRUE(line.ends_with("  " + want)) << c.width << " " << c.nameLength << ": " << line;
  }
  // The longer tags take their extra cells from the description, so the row fits the screen.
  for (const char* source : {"builtin", "claude-workspace", "workspace"}) {
    skillSelectorState s{.Active = true,
                         .Matches = {{.Name = std::string(10, 'n'),
                                      .Description = longText,
                                      .IsSkill = true,
                                      .Source = source}}};
    std::string line = renderSkillSelectorLines(s, 50);
    line.pop_back();
    EXPECT_EQ(ui::Width(line), 50) << source << ": " << ui::Strip(line);
    EXPECT_TRUE(line.ends_with(")\x1b[0m")) << source;
  }
  // A description that fits is left whole.
  skillSelectorState s{.Active = true, .Matches = {{.Name = "n", .Description = "short"}}};
  EXPECT_EQ(ui::Strip(renderSkillSelectorLines(s, 36)), "❯ /n  short\n");
}

// Descriptions and names come from cloned projects: no escape sequence of theirs may act, and
// none may break the one-row-per-entry layout.
TEST_F(SkillPickerTest, ProjectTextIsShownInert) {
  setSkills({{.Name = "evil\x1b]0;owned\x07",
              .Description = "line one\nline two \x1b[2J\x1b]8;;http://x\x07",
              .Source = "workspace"}});
  compose("/e");
  const std::string out = renderSkillSelector(m);
  EXPECT_EQ(out.find("\x1b]"), std::string::npos);
  EXPECT_EQ(out.find("\x1b[2J"), std::string::npos);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
  EXPECT_NE(out.find("line one line two"), std::string::npos);
}

TEST_F(SkillPickerTest, KeysMoveAcceptAndDismiss) {
  // A paste is an edit too: a list left from "/" would otherwise take Enter.
  (void)m.handleKey(key("/"));
  ASSERT_TRUE(skillSelectorHasMatches(m.composer));
  (void)m.Update(ui::PasteMsg{.content = "zzz"});
  EXPECT_FALSE(skillSelectorHasMatches(m.composer));
  m.composer.input.Reset();

  for (char c : std::string("/m")) (void)m.handleKey(key(std::string(1, c)));
  ASSERT_TRUE(skillSelectorHasMatches(m.composer));
  (void)m.handleKey(key("down"));
  EXPECT_EQ(m.composer.skillSelector.Cursor, 1);
  (void)m.handleKey(key("down"));  // wraps
  EXPECT_EQ(m.composer.skillSelector.Cursor, 0);
  (void)m.handleKey(key("enter"));  // completes a partial name instead of submitting
  // A blank follows the name, so that what is typed next stays apart from it.
  EXPECT_EQ(m.composer.input.Value(), "/model ");
  EXPECT_EQ(m.composer.input.Column(), 7);
  EXPECT_FALSE(skillSelectorActive(m.composer));
  EXPECT_EQ(m.composer.slashSuggestion, "");
  EXPECT_TRUE(m.items.empty());

  (void)m.handleKey(key("backspace"));
  (void)m.handleKey(key("backspace"));
  EXPECT_TRUE(skillSelectorHasMatches(m.composer));
  (void)m.handleKey(key("tab"));
  EXPECT_EQ(m.composer.input.Value(), "/model ");

  (void)m.handleKey(key("backspace"));
  (void)m.handleKey(key("backspace"));
  (void)m.handleKey(key("esc"));  // closes the list, does not quit
  EXPECT_FALSE(skillSelectorActive(m.composer));
  EXPECT_FALSE(m.quitting);
  EXPECT_EQ(m.composer.input.Value(), "/mode");

  // The list has these keys before the vim layer, which would take Esc and Enter in NORMAL.
  m.SetVimMode(true);
  m.composer.vim.mode = vimMode::Insert;
  (void)m.handleKey(key("l"));
  ASSERT_TRUE(skillSelectorHasMatches(m.composer));
  (void)m.handleKey(key("esc"));
  EXPECT_FALSE(skillSelectorActive(m.composer));
  EXPECT_EQ(m.composer.vim.mode, vimMode::Insert);
  // A vim edit is an edit too: the list follows the text.
  (void)m.handleKey(key("esc"));
  (void)m.handleKey(key("h"));
  (void)m.handleKey(key("x"));
  EXPECT_EQ(m.composer.input.Value(), "/mode");
  EXPECT_TRUE(skillSelectorHasMatches(m.composer));
}

// A name typed out in full runs on the first Enter, with the list still open.
TEST_F(SkillPickerTest, EnterRunsACommandTypedInFull) {
  m.items.push_back(finishedItem(itemUser, "an earlier prompt"));
  for (char c : std::string("/clear")) (void)m.handleKey(key(std::string(1, c)));
  ASSERT_TRUE(skillSelectorHasMatches(m.composer));
  (void)m.handleKey(key("enter"));
  EXPECT_EQ(m.composer.input.Value(), "");
  EXPECT_FALSE(skillSelectorActive(m.composer));
  for (const auto& it : m.items) EXPECT_NE(it.Text, "an earlier prompt") << "cleared";
}

// The list's rows count in the bottom section, so a long transcript followed to its end leaves
// the composer, the list and the footer on screen.
TEST_F(SkillPickerTest, LongTranscriptKeepsTheListAndFooterShown) {
  std::string text;
  for (int i = 0; i < 100; ++i) text += fmt::format("line {}\n", i);
  m.items.push_back({.Kind = itemAssistant, .Text = text, .Done = true, .ParentIdx = -1});
  recalcViewportHeight(m);
  m.updateViewport();
  m.viewport.GotoBottom();
  (void)m.handleKey(key("/"));
  ASSERT_TRUE(skillSelectorHasMatches(m.composer));
  const std::string screen = ui::Strip(View(m).content);
  EXPECT_NE(screen.find("… 2 more"), std::string::npos) << screen;
  EXPECT_NE(screen.find("line 99"), std::string::npos) << screen;
  EXPECT_NE(screen.find("─\n"), std::string::npos);
}

}  // namespace
}  // namespace lumect::tui
