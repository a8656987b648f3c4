/*
 * Checks the word splitting and the choice of editor as plain functions, then the whole exchange
 * on a model. No editor is started: a test runs the command, takes the ui::ExecMsg from its
 * result, writes the file as an editor would, and calls done with a status of its choice. The
 * fixture points TMPDIR at a folder of its own, so counting the entries there shows whether a
 * prompt file was left behind.
 */
#include "tui/composer/external_editor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/file.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_home.h"
#include "tui/model/messages.h"
#include "tui/screen/test_keys.h"
#include "tui/turn/turn_testing.h"

namespace lumect::tui {
namespace {

using words = std::vector<std::string>;

TEST(ExternalEditorTest, SplitCommandLine) {
  const struct {
    const char* line;
    words want;
  } rows[] = {
      {"code --wait", {"code", "--wait"}},
      {"  vim\t-f \n", {"vim", "-f"}},
      {"\"/opt/My Editor/bin/ed\" -w", {"/opt/My Editor/bin/ed", "-w"}},
      {"/opt/My\\ Editor/ed -w", {"/opt/My Editor/ed", "-w"}},
      {"ed '' x", {"ed", "", "x"}},
      {"ed \"\"", {"ed", ""}},
      {"a\"b c\"d", {"ab cd"}},
      {"'a\\b \"c\"'", {"a\\b \"c\""}},
      {"\"a\\\"b\\\\c\\d\"", {"a\"b\\c\\d"}},
      {"\\'x\\\" \\\\", {"'x\"", "\\"}},
      {"a\\zb", {"a\\zb"}},
      {"trail\\", {"trail\\"}},
      {"", {}},
      {" \t\n", {}},
  };
  for (const auto& row : rows) {
    auto got = splitCommandLine(row.line);
    ASSERT_TRUE(got) << row.line;
    EXPECT_EQ(*got, row.want) << row.line;
  }
  // The last input reads "a\" to the splitter: the escaped quote belongs to the word, so the one
  // at the start is still open at the end.
  for (const char* open : {"vim \"unclosed", "vim 'unclosed", "\"a\\\""}) {
    auto got = splitCommandLine(open);
    ASSERT_FALSE(got) << open;
    EXPECT_EQ(got.error().Text(), "unterminated quote");
  }
}

TEST(ExternalEditorTest, EditorCommandFromTheEnvironment) {
  using opt = std::optional<std::string>;
  EXPECT_EQ(editorCommand(std::nullopt, opt("code --wait")).value(), (words{"code", "--wait"}));
  EXPECT_EQ(editorCommand(opt(" nano "), opt("code")).value(), words{"nano"});
  // A blank VISUAL and an empty EDITOR count the same as unset ones, hence vi.
  EXPECT_EQ(editorCommand(opt("  "), opt("")).value(), words{"vi"});
  EXPECT_EQ(editorCommand(std::nullopt, std::nullopt).value(), words{"vi"});
  auto bad = editorCommand(std::nullopt, opt("vim 'x"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "parse editor command \"vim 'x\": unterminated quote");
}

// The exchange on the model: the file handed to the editor, the result in the composer, and no
// file left behind on any path.
struct EditorRun : ::testing::Test {
  // Members are built in the order they are declared, and TMPDIR below is set from home's root, so
  // home has to come first.
  testsupport::TempHome home;
  testsupport::ScopedEnv tmp{"TMPDIR", home.Root() + "/tmp"};
  // editorCommand() looks at VISUAL first, so a value from the machine running the tests would win
  // over the EDITOR that a test sets.
  testsupport::ScopedEnv visual{"VISUAL", nullptr};
  testing::TurnFixture f;
  EditorRun() {
    // Creating the prompt file does not create its folder, so the folder must be there before a
    // test opens the editor.
    std::filesystem::create_directories(home.Root() + "/tmp");
    f.m.viewport.SetWidth(80);
    f.m.viewport.SetHeight(20);
    f.m.composer.input.SetWidth(60);
    f.m.composer.input.Focus();
  }
  size_t leftovers() const {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(home.Root() + "/tmp")) {
      (void)e;
      ++n;
    }
    return n;
  }
};

TEST_F(EditorRun, TheEditedFileBecomesTheComposerText) {
  testsupport::ScopedEnv editor("EDITOR", "my-editor --wait");
  f.m.composer.input.SetValue("draft");
  ui::Cmd cmd = f.m.handleKey(testkeys::key("ctrl+g"));
  ASSERT_TRUE(cmd);
  ui::Msg exec = cmd();
  const auto* e = exec.As<ui::ExecMsg>();
  ASSERT_NE(e, nullptr);
  // Two words from EDITOR, then the prompt file's path, which is appended last.
  ASSERT_EQ(e->command.argv.size(), 3u);
  EXPECT_EQ(e->command.argv[0], "my-editor");
  EXPECT_EQ(e->command.argv[1], "--wait");
  const std::string path = e->command.argv[2];
  const std::string name = std::filesystem::path(path).filename().string();
  EXPECT_EQ(std::filesystem::path(path).parent_path(), home.Root() + "/tmp");
  EXPECT_TRUE(name.starts_with("lumect-prompt-") && name.ends_with(".md")) << name;
  EXPECT_EQ(e->command.dir, f.m.workingDir);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(base::ReadFile(path).value_or(""), "draft");

  // What the editor saved, final newline included.
  ASSERT_TRUE(base::WriteFile(path, "draft\nand more\n"));
  ui::Msg done = e->done(base::Ok());
  // exec still holds the callback here, so the empty folder shows that done removes the file
  // itself and does not leave that to the destructor.
  EXPECT_EQ(leftovers(), 0u);
  const auto* fin = done.As<externalEditorFinishedMsg>();
  ASSERT_NE(fin, nullptr);
  EXPECT_FALSE(fin->err);
  f.m.Update(done);
  EXPECT_EQ(f.m.composer.input.Value(), "draft\nand more\n");
  EXPECT_GT(f.m.composer.input.Height(), 1) << "the composer grows to the new text";
}

TEST_F(EditorRun, FailuresLeaveTheComposerAndShowTheError) {
  f.m.composer.input.SetValue("keep me");
  {
    // The editor exits with a failure.
    testsupport::ScopedEnv editor("EDITOR", "false");
    // The command is a temporary that ends with this statement. From then on the callback inside
    // the message keeps the file alive.
    ui::Msg exec = f.m.openExternalEditor(f.m.composer.input.Value(), f.m.workingDir)();
    const auto* e = exec.As<ui::ExecMsg>();
    ASSERT_NE(e, nullptr);
    f.m.Update(e->done(base::Fail(base::Error("exit status 1"))));
    EXPECT_EQ(leftovers(), 0u);
    EXPECT_EQ(f.m.items.back().Kind, itemError);
    EXPECT_EQ(f.m.items.back().Text, "External editor failed: editor: exit status 1");
  }
  {
    // The setting cannot be parsed: nothing runs, and the file is gone at once.
    testsupport::ScopedEnv editor("EDITOR", "vim \"x");
    ui::Cmd cmd = f.m.openExternalEditor("", f.m.workingDir);
    // Counted before cmd runs: the file is released when openExternalEditor returns, not when the
    // error is delivered.
    EXPECT_EQ(leftovers(), 0u);
    f.m.Update(cmd());
    // The setting is quoted in the message, so the double quote inside it shows up with a
    // backslash before it.
    EXPECT_EQ(f.m.items.back().Text,
              "External editor failed: parse editor command \"vim \\\"x\": unterminated quote");
  }
  {
    // The command is dropped without running: its file goes with it.
    testsupport::ScopedEnv editor("EDITOR", "ed");
    (void)f.m.openExternalEditor("x", f.m.workingDir);
    EXPECT_EQ(leftovers(), 0u);
  }
  EXPECT_EQ(f.m.composer.input.Value(), "keep me");

  // Saving an empty file empties the composer.
  testsupport::ScopedEnv editor("EDITOR", "ed");
  ui::Msg exec = f.m.openExternalEditor(f.m.composer.input.Value(), f.m.workingDir)();
  const auto* e = exec.As<ui::ExecMsg>();
  ASSERT_NE(e, nullptr);
  // The path is the last argument, after however many words the setting has.
  ASSERT_TRUE(base::WriteFile(e->command.argv.back(), ""));
  f.m.Update(e->done(base::Ok()));
  EXPECT_EQ(f.m.composer.input.Value(), "");
}

}  // namespace
}  // namespace lumect::tui
