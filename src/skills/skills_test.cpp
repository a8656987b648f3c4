/*
 * Checks the parser on plain strings, then the embedded set, then the published registry over real
 * folders, and last the loader form. The SkillsRegistry tests write SKILL.md files below a
 * temporary home, build a registry with NewRegistry, then change files or owners and look at what
 * Get, Names and All return. Several of them depend on the order of steps, because a reload falls
 * back on what the registry published before.
 */
#include "skills/skills.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/temp_home.h"

namespace lumect::skills {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testsupport::TempHome;

// Kept in byte order, because it is compared with names read from an ordered map; a new built-in
// skill has to be inserted at its sorted place.
const std::vector<std::string> kBuiltinNames = {
    "configure",  "extend",    "lumect-guide", "parallel",         "release",
    "retroskill", "revise-pr", "sales",        "scan-competition", "vantrel"};

TEST(ParseSkillContent, FrameAndBody) {
  struct Case {
    std::string_view label, text;
    std::string name, description, version, body;
  };
  // The last four texts lack a complete frame, so they must come back unchanged as the body with
  // the other fields empty.
  const Case cases[] = {
      {"front matter", "---\nname: a\ndescription: does a\nversion: 1\n---\n\n\nBody\n", "a",
       "does a", "1", "Body\n"},
      {"a number as version keeps its text", "---\nname: a\nversion: 2.0\n---\nB", "a", "", "2.0",
       "B"},
      {"other keys are ignored", "---\nname: a\ntags: [x, y]\n---\nB", "a", "", "", "B"},
      {"text after the closing dashes opens the body", "---\nname: a\n---tail\nB", "a", "", "",
       "tail\nB"},
      {"no front matter", "# Title\nBody", "", "", "", "# Title\nBody"},
      {"carriage returns are no frame", "---\r\nname: a\r\n---\r\nB", "", "", "",
       "---\r\nname: a\r\n---\r\nB"},
      {"an empty front matter is no frame", "---\n---\nB", "", "", "", "---\n---\nB"},
      {"no closing marker", "---\nname: a\nB", "", "", "", "---\nname: a\nB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto s = parseSkillContent(c.text);
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(s->Name, c.name);
    EXPECT_EQ(s->Description, c.description);
    EXPECT_EQ(s->Version, c.version);
    EXPECT_EQ(s->Content, c.body);
  }
  auto bad = parseSkillContent("---\nname: [unclosed\n---\nB");
  ASSERT_FALSE(bad);
  // Only the prefix is compared, as the cause behind it is worded by the YAML layer.
  EXPECT_THAT(bad.error().Text(), ::testing::StartsWith("parsing frontmatter: "));
}

TEST(Builtins, TenSkillsWithDescriptionsAndNoReferenceDocuments) {
  auto builtins = loadBuiltinsStrict();
  ASSERT_TRUE(builtins) << builtins.error().Text();
  std::vector<std::string> names;
  for (const auto& [name, s] : *builtins) {
    names.push_back(name);
    EXPECT_EQ(s.Source, "builtin");
    EXPECT_TRUE(s.DirPath.empty());
    EXPECT_FALSE(s.Description.empty()) << name;
    EXPECT_FALSE(s.Content.empty()) << name;
  }
  // Comparing the whole list catches a missing skill as well as a reference document that slipped
  // in.
  EXPECT_EQ(names, kBuiltinNames);
}

// Gives each test its own folders: gtest builds a new fixture object, and with it a new home_, for
// every test.
class SkillsRegistry : public ::testing::Test {
 protected:
  // A folder in the workspace tier, which is read last and so wins over the other folders.
  std::string WorkSkill(std::string_view folder) const {
    return home_.WorkDir() + "/.lumect/skills/" + std::string(folder);
  }
  static void WriteSkill(const std::string& folder, std::string_view text) {
    TempHome::Write(folder + "/SKILL.md", text);
  }
  // Named("good", "v1") gives "---\nname: good\ndescription: d good\n---\nv1", which parses to the
  // name "good" and the content "v1". Tests can thus give a skill another name than its folder.
  static std::string Named(std::string_view name, std::string_view body = "Body") {
    return "---\nname: " + std::string(name) + "\ndescription: d " + std::string(name) + "\n---\n" +
           std::string(body);
  }

  TempHome home_;
};

TEST_F(SkillsRegistry, LaterTiersReplaceEarlierOnesAndPluginsReplaceAll) {
  WriteSkill(home_.Home() + "/.claude/skills/one", Named("claude-only"));
  WriteSkill(home_.ConfigDir() + "/skills/g", Named("shared", "from global"));
  WriteSkill(home_.WorkDir() + "/.claude/skills/c", Named("shared", "from claude workspace"));
  // The folder is "conf" but the skill is "configure": the front matter decides the name, and this
  // one collides with a built-in skill.
  WriteSkill(WorkSkill("conf"), Named("configure", "workspace configure"));
  auto r = NewRegistry(home_.WorkDir());

  EXPECT_EQ(r->Get("claude-only")->Source, "claude-global");
  auto shared = r->Get("shared");
  EXPECT_EQ(shared->Source, "claude-workspace");
  EXPECT_EQ(shared->Content, "from claude workspace");
  auto conf = r->Get("configure");
  EXPECT_EQ(conf->Source, "workspace");
  EXPECT_EQ(conf->Content, "workspace configure");
  EXPECT_EQ(conf->DirPath, WorkSkill("conf"));
  EXPECT_EQ(r->Get("extend")->Source, "builtin");
  EXPECT_FALSE(r->Get("Configure")) << "look-up is case-sensitive";

  // The plugins owner registers here for the first time, behind the discovered one, so its
  // transform runs second and overwrites "configure".
  ASSERT_TRUE(r->ReplaceOwner(kPluginsOwner, {Skill{.Name = "configure",
                                                    .Description = "Plugin skill",
                                                    .Content = "plugin",
                                                    .Source = "/p/plugin.yaml"}}));
  EXPECT_EQ(r->Get("configure")->Content, "plugin");
  // A reload of the discovered tiers keeps the plugin contribution on top.
  ASSERT_TRUE(r->Reload(home_.WorkDir()));
  EXPECT_EQ(r->Get("configure")->Content, "plugin");
  ASSERT_TRUE(r->RemoveOwner(kPluginsOwner));
  // The workspace version returns without a reload, because removing an owner rebuilds the map
  // from the transforms that remain.
  EXPECT_EQ(r->Get("configure")->Source, "workspace");
}

TEST_F(SkillsRegistry, FolderRulesWithinOneTier) {
  WriteSkill(WorkSkill("a-first"), Named("twin", "from a"));
  WriteSkill(WorkSkill("b-second"), Named("twin", "from b"));
  // Without front matter the skill takes the folder's name, "plain", and has no description.
  WriteSkill(WorkSkill("plain"), "Just instructions.\n");
  std::filesystem::create_directories(WorkSkill("no-skill-file"));
  // A Markdown file lying directly in the tier is no folder, so it is not loaded even though its
  // front matter is valid.
  TempHome::Write(WorkSkill("loose.md"), Named("loose"));
  std::filesystem::create_directories(home_.Root() + "/elsewhere");
  WriteSkill(home_.Root() + "/elsewhere/linked", Named("linked"));
  // The target holds a valid skill named "linked", so following the link would make the look-up
  // below succeed.
  std::filesystem::create_directory_symlink(home_.Root() + "/elsewhere/linked", WorkSkill("link"));
  auto r = NewRegistry(home_.WorkDir());

  EXPECT_EQ(r->Get("twin")->Content, "from b") << "the folder sorting last wins";
  auto plain = r->Get("plain");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Description, "");
  EXPECT_EQ(plain->Content, "Just instructions.\n");
  EXPECT_FALSE(r->Get("no-skill-file"));
  EXPECT_FALSE(r->Get("loose"));
  EXPECT_FALSE(r->Get("linked")) << "a link to a folder is not a skill folder";

  std::filesystem::remove_all(WorkSkill("plain"));
  // The reload also has to report success: a folder that is gone is no error, and the earlier
  // version is not brought back.
  ASSERT_TRUE(r->Reload(home_.WorkDir()));
  EXPECT_FALSE(r->Get("plain")) << "a deleted skill disappears at the next reload";
}

TEST_F(SkillsRegistry, BrokenFilesAndFoldersKeepTheLastGoodVersion) {
  WriteSkill(WorkSkill("good"), Named("good", "v1"));
  WriteSkill(WorkSkill("other"), Named("other"));
  auto r = NewRegistry(home_.WorkDir());
  ASSERT_EQ(r->Get("good")->Content, "v1");

  // The broken YAML hides the name, so the registry has to find "good" again through its folder.
  // The text "v2" must not be published.
  WriteSkill(WorkSkill("good"), "---\nname: [broken\n---\nv2");
  auto st = r->Reload(home_.WorkDir());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), ::testing::StartsWith("load skill " + WorkSkill("good") +
                                                       "/SKILL.md: parsing frontmatter: "));
  EXPECT_EQ(r->Get("good")->Content, "v1");
  // An error in one folder does not keep its neighbours in the tier from loading.
  EXPECT_TRUE(r->Get("other"));

  // A tier folder that cannot be listed (here: a file in its place) keeps all its skills.
  std::filesystem::remove_all(home_.WorkDir() + "/.lumect/skills");
  // Listing a plain file fails with another error than a missing folder would, so the tier falls
  // back on the published skills.
  TempHome::Write(home_.WorkDir() + "/.lumect/skills", "not a folder");
  st = r->Reload(home_.WorkDir());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(),
              HasSubstr("read skills directory " + home_.WorkDir() + "/.lumect/skills: "));
  EXPECT_EQ(r->Get("good")->Content, "v1");
  EXPECT_TRUE(r->Get("other"));
}

TEST_F(SkillsRegistry, EmptyWorkingFolderReadsOnlyTheUserTiers) {
  WriteSkill(home_.Home() + "/.claude/skills/h", Named("from-home"));
  WriteSkill(home_.ConfigDir() + "/skills/g", Named("from-config"));
  WriteSkill(WorkSkill("w"), Named("from-work"));
  // The process's own folder must not stand in for the empty working folder.
  auto cwd = std::filesystem::current_path();
  // From here a relative ".lumect/skills" would lead to the "from-work" skill, so a search of the
  // current folder would be noticed.
  std::filesystem::current_path(home_.WorkDir());
  auto r = NewRegistry("");
  // The current folder belongs to the whole process, so it is put back before the checks.
  std::filesystem::current_path(cwd);
  EXPECT_TRUE(r->Get("from-home"));
  EXPECT_EQ(r->Get("from-config")->Source, "global");
  EXPECT_FALSE(r->Get("from-work"));
}

TEST_F(SkillsRegistry, OwnersAndReset) {
  auto r = NewRegistry(home_.WorkDir());
  ASSERT_TRUE(r->ReplaceOwner(kPluginsOwner, {Skill{.Name = "Zeta"}, Skill{.Name = "alpha"}}));
  std::vector<std::string> names = r->Names();
  // Upper-case letters sort before lower-case ones, so "Zeta" comes ahead of "alpha" and of the
  // built-in names.
  EXPECT_EQ(names.front(), "Zeta") << "byte order";
  EXPECT_EQ(r->All().front().Name, "Zeta");

  // The valid skill stands before the nameless one, which shows that the whole list is checked
  // before anything is stored.
  auto st = r->ReplaceOwner(kPluginsOwner, {Skill{.Name = "fine"}, Skill{.Name = ""}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "skill owner \"plugins\" contains a skill without a name");
  EXPECT_TRUE(r->Get("Zeta")) << "a refused contribution changes nothing";
  EXPECT_FALSE(r->Get("fine"));
  EXPECT_TRUE(r->RemoveOwner("never-contributed"));

  WriteSkill(WorkSkill("w"), Named("from-work"));
  // The workspace skill is published first, so that the reset has both a folder skill and plugin
  // skills to drop.
  ASSERT_TRUE(r->Reload(home_.WorkDir()));
  ASSERT_TRUE(r->ResetToBuiltins());
  // The file of "from-work" is still on disk; the reset does not read the folders.
  EXPECT_EQ(r->Names(), kBuiltinNames);
}

TEST(SkillsLoader, RemoveOwnerDropsTheSkillsOfThatSource) {
  auto l = Registry::NewLoader();
  ASSERT_TRUE(l->ReplaceOwner(
      "x", {Skill{.Name = "a", .Source = "/m.yaml"}, Skill{.Name = "b", .Source = "builtin"}}));
  // The skills were added under the owner "x", but the loader form removes by Source, so only "a"
  // goes.
  ASSERT_TRUE(l->RemoveOwner("/m.yaml"));
  EXPECT_THAT(l->Names(), ElementsAre("b"));
}

}  // namespace
}  // namespace lumect::skills
