/*
 * Checks the skill tool and the slash-command registry against skill sets built in memory, so no
 * skill files are needed. The tool tests compare whole answers and error texts, which fixes their
 * exact wording. The command tests cover how a line is cut into name and arguments, which commands
 * answer by themselves, and how registering a name again replaces it.
 */
#include "skills/commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "skills/skill_tool.h"
#include "tests/support/temp_home.h"
#include "tools/environment.h"

namespace lumect::skills {
namespace {

using ::testing::HasSubstr;
using testsupport::TempHome;

// Puts all the skills under one owner, "test". A test can then add more under another owner
// without replacing these.
std::shared_ptr<Registry> Loader(std::vector<Skill> skills) {
  std::shared_ptr<Registry> r = Registry::NewLoader();
  EXPECT_TRUE(r->ReplaceOwner("test", skills));
  return r;
}

// Gives the answer on success and the error text on failure, so both are compared the same way.
// wantOk says which of the two is expected.
std::string RunSkill(SkillTool& tool, const tools::Args& args, bool wantOk = true) {
  tools::LocalEnvironment env;
  auto res = tool.Run(base::Context::Background(), env, args);
  EXPECT_EQ(res.has_value(), wantOk) << (res ? (*res)->String() : res.error().Text());
  return res ? (*res)->String() : res.error().Text();
}

TEST(SkillTool, ListsAndLoadsFromTheCurrentSet) {
  auto r =
      Loader({Skill{.Name = "work",
                    .Description = "w",
                    .Content = "Do W.",
                    .DirPath = "/p/.lumect/skills/work",
                    .Source = "workspace"},
              Skill{.Name = "built", .Description = "b", .Content = "Do B.", .Source = "builtin"}});
  SkillTool tool(r);
  EXPECT_EQ(tool.Description(), r->ToolDescription());
  // The rows come sorted by name, although "work" was handed in first.
  EXPECT_EQ(RunSkill(tool, {{"name", "list"}}), "Available skills:\n- built: b\n- work: w\n");
  // The directory line appears because this skill has a DirPath; "built" below has none and its
  // answer ends with the content.
  EXPECT_EQ(RunSkill(tool, {{"name", "work"}}),
            "# Skill: work\n\nDo W.\n\nSkill directory: /p/.lumect/skills/work");
  EXPECT_EQ(RunSkill(tool, {{"name", "built"}}), "# Skill: built\n\nDo B.");
  // Only the exact word "list" asks for the list. "List" is looked up as a skill name and fails,
  // and the error names what is available.
  EXPECT_EQ(RunSkill(tool, {{"name", "List"}}, false),
            "skill \"List\" not found. Available: [built work]");
  // A name that is not a string is answered like a missing one.
  EXPECT_EQ(RunSkill(tool, {{"name", 7}}, false), "skill name is required");
  EXPECT_EQ(RunSkill(tool, {}, false), "skill name is required");

  // Every call reads the registry's current set.
  ASSERT_TRUE(r->ReplaceOwner("later", {Skill{.Name = "new", .Content = "N"}}));
  // The tool was made before this skill was added under a second owner, and still finds it.
  EXPECT_EQ(RunSkill(tool, {{"name", "new"}}), "# Skill: new\n\nN");
}

TEST(SkillTool, EmptyRegistry) {
  SkillTool tool(Loader({}));
  EXPECT_EQ(RunSkill(tool, {{"name", "list"}}), "No skills available.");
  EXPECT_EQ(RunSkill(tool, {{"name", "x"}}, false), "skill \"x\" not found. Available: []");
}

TEST(CommandRegistry, HandlesOnlyHelpAndSkills) {
  auto cmds = NewCommandRegistry(Loader({}));
  auto [help, handled] = cmds->Handle("/help");
  EXPECT_TRUE(handled);
  EXPECT_THAT(help, ::testing::StartsWith("Available commands:\n\n  /"));
  EXPECT_THAT(help, HasSubstr("  /clear — Clear conversation history\n"));
  // The way out and the keys that stop a turn, plan, edit and expand are listed too.
  EXPECT_THAT(help, HasSubstr("  /exit — Quit (also /quit)\n"));
  // The blank after each key and the line break before it tie the match to the key column, so a
  // mention inside a description does not count.
  for (const char* key : {"Esc ", "Ctrl+C ", "Shift+Tab ", "Alt+Enter ", "Ctrl+X ", "Ctrl+G "}) {
    EXPECT_THAT(help, HasSubstr(std::string("\n  ") + key)) << key;
  }
  EXPECT_THAT(help, ::testing::EndsWith("\n\nType /<skill-name> to invoke a skill."));
  EXPECT_EQ(cmds->Handle("/help ").first, help) << "a trailing blank leaves empty arguments";

  struct Case {
    std::string_view line;
    bool handled, isCommand;
  };
  // "/clear" is a command without a handler: not handled, yet known. "/revise-pr" is neither,
  // which leaves it open as a skill call. The lines with a blank or a tab in the wrong place show
  // that only a plain blank ends the name and that nothing is trimmed.
  const Case cases[] = {
      {"/clear", false, true},
      {"/revise-pr fix the tests", false, false},
      {"help", false, false},
      {"/", false, false},
      {"/ help", false, false},
      {"/help\tx", false, false},
      {"/skills extra words", true, true},
      {"/model gpt-4o", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto [text, ok] = cmds->Handle(c.line);
    EXPECT_EQ(ok, c.handled);
    if (!ok) EXPECT_EQ(text, "");
    EXPECT_EQ(cmds->IsCommand(c.line), c.isCommand);
  }

  auto all = cmds->All();
  ASSERT_EQ(all.size(), 25u);
  // The first and last names in byte order, which show that the table is sorted and not in the
  // order of its source.
  EXPECT_EQ(all.front().Name, "btw");
  EXPECT_EQ(all.back().Name, "vim");
  EXPECT_EQ(cmds->Names().size(), 25u);

  // "clear" was not handled above; with the new entry it answers and receives "all" as its
  // argument.
  cmds->Register(Command{"clear", "Mine", [](const std::string& a) { return "cleared " + a; }});
  EXPECT_EQ(cmds->Handle("/clear all").first, "cleared all");
  EXPECT_EQ(cmds->Get("clear")->Description, "Mine");
}

TEST(CommandRegistry, SkillsListMarksBuiltinAndWorkspaceOnly) {
  auto cmds = NewCommandRegistry(Loader({
      Skill{.Name = "a", .Description = "A", .Source = "builtin"},
      Skill{.Name = "b", .Description = "B", .Source = "workspace"},
      Skill{.Name = "c", .Description = "C", .Source = "claude-global"},
      Skill{.Name = "d", .Description = "D", .Source = "global"},
      Skill{.Name = "e", .Description = "E", .Source = "/cfg/plugins/p.yaml"},
  }));
  // The exact text also checks that the last row has no line break after it.
  EXPECT_EQ(cmds->Handle("/skills").first,
            "Available skills:\n\n"
            "  /a — A (built-in)\n"
            "  /b — B (workspace)\n"
            "  /c — C\n"
            "  /d — D\n"
            "  /e — E");
  auto none = NewCommandRegistry(Loader({}));
  EXPECT_EQ(none->Handle("/skills").first,
            "No skills installed.\n\nAdd skills to:\n"
            "- `~/.config/lumect/skills/<name>/SKILL.md` (global)\n"
            "- `.lumect/skills/<name>/SKILL.md` (workspace)");
}

}  // namespace
}  // namespace lumect::skills
