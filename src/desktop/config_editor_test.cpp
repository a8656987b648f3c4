/*
 * Drives the app's editor calls for config.yaml and checks both the returned status and the files
 * left on disk. Each save passes two texts, the one the editor last read and the new one, so a
 * test can play a second writer by changing the file between read and save. A refused save has to
 * leave the file and its backup as they were.
 */
#include "desktop/config_editor.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/paths.h"
#include "desktop/app.h"
#include "desktop/conversation_test_fixture.h"

namespace lumect::desktop {
namespace {

namespace fs = std::filesystem;
using testing::ConversationTest;
using ::testing::StartsWith;

// Reads in binary so the comparison is byte for byte. A file that cannot be opened gives an empty
// string, which is why absence is checked with fs::exists instead.
std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Masks off the set-id and sticky bits, so a match with owner_read | owner_write means mode 0600
// exactly.
fs::perms modeOf(const std::string& path) {
  return fs::status(path).permissions() & fs::perms::all;
}

using ConfigEditorTest = ConversationTest;

TEST_F(ConfigEditorTest, OnlyOneMappingThatTheConfigurationReadsStrictlyIsSaved) {
  auto app = Make();
  struct Case {
    const char* text;
    const char* error;  // the whole text, or its start when it ends in "..."
  };
  const Case cases[] = {
      {"", "configuration must be a YAML mapping"},
      {"# nothing but a comment\n", "configuration must be a YAML mapping"},
      {"- a\n- b\n", "configuration must be a YAML mapping"},
      {"just text\n", "configuration must be a YAML mapping"},
      {"style: [unclosed\n", "invalid YAML: yaml: line ..."},
      {"stlye: dark\n", "invalid configuration: line 1: unknown key stlye"},
      {"provider:\n  type: openai\n  modle_id: x\n",
       "invalid configuration: line 3: unknown key provider.modle_id"},
      {"tools:\n  max_delegate_depth: deep\n",
       "invalid configuration: line 2: tools.max_delegate_depth: cannot read ..."},
      {"style: a\n---\nstyle: b\n", "configuration must contain exactly one YAML document"},
      {"style: a\n---\n- [broken\n", "configuration must contain exactly one YAML document"},
  };
  for (const auto& c : cases) {
    // The first argument is empty because no file exists yet; a refused text creates none, so each
    // case starts from the same state.
    auto st = app->SaveConfigDocument("", c.text);
    ASSERT_FALSE(st) << c.text;
    std::string want = c.error;
    // Drops the three dots and compares the start alone: "invalid YAML: yaml: line ..." checks its
    // first 25 characters and leaves the rest of the parser's message open.
    if (want.ends_with("...")) {
      EXPECT_THAT(st.error().Text(), StartsWith(want.substr(0, want.size() - 3))) << c.text;
    } else {
      EXPECT_EQ(st.error().Text(), want) << c.text;
    }
  }
  EXPECT_FALSE(fs::exists(config::ConfigFilePath()));
  // A document marker in front of the one document is fine.
  EXPECT_TRUE(app->SaveConfigDocument("", "---\nstyle: a\n"));
}

TEST_F(ConfigEditorTest, SavingKeepsABackupAndRefusesAFileChangedMeanwhile) {
  auto app = Make();
  const std::string path = config::ConfigFilePath();
  auto doc = app->GetConfigDocument();
  ASSERT_TRUE(doc) << doc.error().Text();
  // A missing file reads as empty text with its full path, not as an error, and that empty text is
  // what the first save hands back.
  EXPECT_EQ(*doc, (ConfigDocument{.Text = "", .Path = path}));

  // No file yet: it is written, with nothing to back up.
  ASSERT_TRUE(app->SaveConfigDocument(doc->Text, "style: a # first\n"));
  EXPECT_EQ(fileText(path), "style: a # first\n");
  EXPECT_FALSE(fs::exists(path + ".bak"));
  EXPECT_EQ(modeOf(path), fs::perms::owner_read | fs::perms::owner_write);

  doc = app->GetConfigDocument();
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->Text, "style: a # first\n");
  ASSERT_TRUE(app->SaveConfigDocument(doc->Text, "style: b\n"));
  EXPECT_EQ(fileText(path), "style: b\n");
  EXPECT_EQ(fileText(path + ".bak"), "style: a # first\n");
  EXPECT_EQ(modeOf(path + ".bak"), fs::perms::owner_read | fs::perms::owner_write);

  // Someone else wrote the file after the editor read it: nothing is written.
  testsupport::TempHome::Write(path, "style: c\n");
  // The editor still holds "style: b" while the disk has "style: c", so the texts differ and the
  // save is refused.
  auto st = app->SaveConfigDocument("style: b\n", "style: d\n");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), kConfigChangedExternally);
  EXPECT_EQ(fileText(path), "style: c\n");
  // The refused save must not have rotated the backup either: it still holds the first version.
  EXPECT_EQ(fileText(path + ".bak"), "style: a # first\n");

  // Removed meanwhile counts as changed too.
  fs::remove(path);
  // The first argument equals the last content on disk, so the removal alone causes the refusal.
  st = app->SaveConfigDocument("style: c\n", "style: d\n");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), kConfigChangedExternally);
  EXPECT_FALSE(fs::exists(path));

  // Neither the finished nor the refused saves may leave a file with this prefix in the folder.
  for (const auto& e : fs::directory_iterator(home_.ConfigDir())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".settings-")) << e.path();
  }
}

}  // namespace
}  // namespace lumect::desktop
