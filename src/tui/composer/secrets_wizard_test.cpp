/*
 * Drives the wizard through a model and its files on disk, checking messages, saved bytes and file
 * modes. One fixture sends key presses, pastes and mouse events to a composer, the plain tests
 * call the text and file functions directly, and the git fixture commits with the real git, so
 * that a refused commit is the proof and not just the hook's text. The wizard's state sits in
 * m.composer.secWizard: step runs from 1 (name) over 2 (value) and 3 (destination) back to 0, and
 * a refused answer leaves it where it was, so a test can go straight on with a better one.
 */
#include "tui/composer/secrets_wizard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/process.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_home.h"
#include "tui/screen/layout.h"
#include "tui/screen/selection.h"
#include "tui/screen/test_keys.h"
#include "tui/transcript/transcript_fixture.h"
#include "tui/view.h"
#include "ui/text.h"

namespace lumect::tui {
namespace {

// Compared byte for byte with new files, so the blank last line counts too: the first assignment
// follows an empty line.
constexpr std::string_view kSecretsHeader =
    "# lumect project secrets — managed by /lumect-secrets\n"
    "# Do not commit this file to version control.\n"
    "\n";
// Searched for in git's output, because a commit can also fail for other reasons, such as having
// nothing staged.
constexpr std::string_view kBlockedMessage =
    "Blocked: .env file cannot be committed (lumect-secrets protection)";

// The mask drops the file type bits, so a regular file's 0100600 comes back as 0600. A file that
// cannot be examined gives 0, which matches none of the modes expected below.
mode_t secretsFileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The marker makes an unreadable file fail a comparison visibly instead of passing for an empty
// one.
std::string secretsRead(const std::string& path) {
  return base::ReadFile(path).value_or("<missing>");
}

// A model in a temporary home whose working folder is the project.
class SecretsWizardTest : public ::testing::Test {
 protected:
  SecretsWizardTest() {
    m.workingDir = home.WorkDir();
    m.height = 24;
    m.composer.input.SetWidth(60);
    m.composer.input.SetHeight(1);
    m.composer.input.Focus();
  }
  // Enters by the slash command and the enter key, so the command's dispatch is tested along with
  // the wizard.
  void start() {
    m.composer.input.SetValue("/lumect-secrets");
    m.handleKey(testkeys::key("enter"));
  }
  // Replaces whatever the composer holds, so text left from a refused answer does not mix with
  // this one. It does not take the paste route; tests about pastes send a PasteMsg themselves.
  void answer(const std::string& text) {
    m.composer.input.SetValue(text);
    m.handleKey(testkeys::key("enter"));
  }
  // Joins the text of all items, so that a leaked value is found in whichever message it stands,
  // not just the last.
  std::string transcript() const {
    std::string out;
    for (const auto& it : m.items) out += it.Text + "\n";
    return out;
  }
  // Needs at least one item: call it after a step that has written a message.
  const conversationItem& last() const { return m.items.back(); }
  std::string envPath() const { return home.WorkDir() + "/.env"; }

  // The order matters: home is built before t and destroyed after it, so the temporary home
  // surrounds the model's whole life, and m can be bound to t.m only once t exists.
  testsupport::TempHome home;
  testing::Transcript t{80, 20};
  model& m = t.m;
};

TEST_F(SecretsWizardTest, AsksThreeQuestionsAndSavesLocally) {
  start();
  ASSERT_EQ(m.composer.secWizard.step, 1);
  EXPECT_EQ(last().Text, "Secret configuration wizard\nSecret name (e.g. ANTHROPIC_API_KEY):");

  // Spaces alone count as an empty name.
  answer("   ");
  EXPECT_EQ(last().Kind, itemError);
  EXPECT_EQ(last().Text, "Secret name cannot be empty.");
  EXPECT_EQ(m.composer.secWizard.step, 1);

  // The name is turned into upper case: my_api_key is asked about, and later saved, as MY_API_KEY.
  answer("my_api_key");
  EXPECT_EQ(m.composer.secWizard.step, 2);
  EXPECT_EQ(last().Kind, itemSystem);
  EXPECT_EQ(last().Text, "Value for MY_API_KEY:");

  answer("");
  EXPECT_EQ(last().Text, "Secret value cannot be empty.");
  EXPECT_EQ(m.composer.secWizard.step, 2);

  // While the value is typed the screen shows stars, the cursor where the text ends.
  m.composer.input.SetValue("s3cr3t-value-xyz");
  // Styling is stripped first, since escape sequences between characters would make both searches
  // miss.
  const std::string bottom = ui::Strip(renderBottomSection(m).text);
  EXPECT_EQ(bottom.find("s3cr3t"), std::string::npos) << bottom;
  // Sixteen stars for the sixteen characters of the value. One star for each character is also
  // what keeps the cursor column below equal to that of the unmasked input.
  EXPECT_NE(bottom.find("****************"), std::string::npos) << bottom;
  EXPECT_EQ(maskSecretInput(m.composer.input).CursorPosition()->x,
            m.composer.input.CursorPosition()->x);
  // A selection dragged over the composer copies what is drawn there, never the value.
  const int composerRow = m.viewport.Height() + 3;
  handleMouseDown(m, 0, composerRow, kMouseLeft, 0);
  handleMouseMotion(m, 40, composerRow, kMouseLeft, 0);
  const std::string copied = extractSelectedText(m);
  EXPECT_EQ(copied.find("s3cr3t"), std::string::npos) << copied;
  // Guards the check before it, which an empty selection would also pass.
  EXPECT_NE(copied.find("****"), std::string::npos) << copied;
  handleMouseUp(m, 0);
  // Submits the value set before the screen checks; answer() would have sent it at once and left
  // no moment to look at the masked composer.
  m.handleKey(testkeys::key("enter"));
  EXPECT_EQ(m.composer.secWizard.step, 3);
  EXPECT_EQ(last().Text,
            "Destination for MY_API_KEY — type 'local' (project, default) or 'global':");

  answer("elsewhere");
  EXPECT_EQ(last().Text, "Please type 'local' or 'global'.");
  EXPECT_EQ(m.composer.secWizard.step, 3);

  answer("");  // the default: the project
  EXPECT_EQ(m.composer.secWizard.step, 0);
  // Once saved, the secret must not linger in the model's state.
  EXPECT_EQ(m.composer.secWizard.name, "");
  EXPECT_EQ(m.composer.secWizard.value, "");
  EXPECT_EQ(last().Kind, itemSystem);
  const std::string saved =
      "Secret MY_API_KEY saved to project secrets (" + envPath() + ")\n✓ .env added to .gitignore";
  // The temporary folder may itself lie in a repository on some machines.
  if (findGitCommonDir(home.WorkDir()).empty()) {
    EXPECT_EQ(last().Text, saved + "\n· Not in a git repository: no pre-commit hook installed");
  } else {
    EXPECT_TRUE(last().Text.starts_with(saved)) << last().Text;
  }
  EXPECT_EQ(secretsRead(envPath()), std::string(kSecretsHeader) + "MY_API_KEY=s3cr3t-value-xyz\n");
  EXPECT_EQ(secretsFileMode(envPath()), 0600);
  EXPECT_EQ(transcript().find("s3cr3t"), std::string::npos);
  EXPECT_EQ(m.composer.input.Value(), "");
}

TEST_F(SecretsWizardTest, RefusesAnswersTheFileCannotHold) {
  start();
  // Each breaks the name rule in its own way, even after upper-casing: an equals sign, a leading
  // digit, a hyphen, letters outside ASCII, and a space inside.
  for (const char* name : {"A=B", "1ABC", "my-key", "ÉTÉ", "MY KEY"}) {
    SCOPED_TRACE(name);
    answer(name);
    EXPECT_EQ(m.composer.secWizard.step, 1);
    EXPECT_EQ(last().Kind, itemError);
    EXPECT_NE(last().Text.find("letters, digits and underscores"), std::string::npos);
  }
  answer("TOKEN");
  // A composer holds line breaks when they are pasted.
  m.Update(ui::PasteMsg{"line one\nline two"});
  m.handleKey(testkeys::key("enter"));
  EXPECT_EQ(m.composer.secWizard.step, 2);
  EXPECT_EQ(last().Text, "Secret value cannot hold a line break.");
  // The refusal must not quote the refused value.
  EXPECT_EQ(transcript().find("line one"), std::string::npos);
  EXPECT_FALSE(base::FileExists(envPath()));

  // Esc ends the wizard without saving anything.
  m.handleKey(testkeys::key("esc"));
  EXPECT_EQ(m.composer.secWizard.step, 0);
  EXPECT_FALSE(base::FileExists(envPath()));
}

TEST_F(SecretsWizardTest, LongPasteIsSavedAsPastedNotAsItsPlaceholder) {
  // 703 characters, enough for the composer to show a placeholder and keep the real text in
  // pastedTexts. The wizard has to put the text back before it stores the answer.
  const std::string jwt = "eyJ" + std::string(700, 'a');
  start();
  answer("JWT");
  m.composer.input.Reset();
  m.Update(ui::PasteMsg{jwt});
  ASSERT_FALSE(m.composer.pastedTexts.empty()) << "a paste this long stands as a placeholder";
  m.handleKey(testkeys::key("enter"));
  answer("local");
  EXPECT_EQ(secretsRead(envPath()), std::string(kSecretsHeader) + "JWT=" + jwt + "\n");
  // The kept paste is a second copy of the secret and has to go as well.
  EXPECT_TRUE(m.composer.pastedTexts.empty());
  EXPECT_EQ(transcript().find("aaaaaaaa"), std::string::npos);
}

TEST_F(SecretsWizardTest, GlobalDestination) {
  start();
  answer("GLOBAL_KEY");
  answer("value-1");
  // The destination is trimmed and compared without regard to case.
  answer(" Global ");
  const std::string path = home.ConfigDir() + "/.env";
  EXPECT_EQ(last().Text, "Secret GLOBAL_KEY saved to global config (" + path + ")");
  // Looks for the assignment alone, leaving open what else the global file holds.
  EXPECT_NE(secretsRead(path).find("GLOBAL_KEY=value-1\n"), std::string::npos);
  EXPECT_FALSE(base::FileExists(envPath()));

  // No home folder: the path would be relative, under whatever folder we run in.
  testsupport::ScopedEnv noHome("HOME", "");
  testsupport::ScopedEnv noXdg("XDG_CONFIG_HOME", "");
  const auto cwd = std::filesystem::current_path();
  // Runs in the empty project folder, so a file written to a relative path would land where the
  // last check finds it. The old folder is restored before the checks because the current folder
  // belongs to the whole process.
  std::filesystem::current_path(home.WorkDir());
  start();
  answer("GLOBAL_KEY");
  answer("value-2");
  answer("global");
  std::filesystem::current_path(cwd);
  EXPECT_EQ(last().Kind, itemError);
  EXPECT_TRUE(last().Text.starts_with("Failed to save secret: no home folder")) << last().Text;
  EXPECT_TRUE(std::filesystem::is_empty(home.WorkDir()));
}

TEST(SecretsEnvTextTest, EditsInPlace) {
  struct Row {
    const char* name;
    std::string old;
    std::string value;
    std::string want;
  };
  // The second line of CERT's quoted value begins with KEY=, so an edit that looked at single
  // lines without following quotes would overwrite part of the certificate.
  const std::string others =
      "# shared settings\n"
      "export DB_URL=\"postgres://x\"\n"
      "CERT=\"-----BEGIN-----\n"
      "KEY=not-an-assignment-inside-a-value\n"
      "-----END-----\"\n"
      "NAME='single quoted'\n";
  // KEY is the name set in all rows. In the second replacement case "export  KEY = old # note"
  // becomes "export KEY=new": export stays, while the odd spacing and the trailing note go with
  // the old value. With an unclosed quote just the first line is replaced, so B=2 survives rather
  // than being swallowed as part of the value.
  const std::vector<Row> rows = {
      {"new file: header", "", "v", std::string(kSecretsHeader) + "KEY=v\n"},
      {"appended after the others, a value line not mistaken for the name", others, "v",
       others + "KEY=v\n"},
      {"replaced where it stood, export kept", "A=1\nexport  KEY = old # note\nB=2\n", "new",
       "A=1\nexport KEY=new\nB=2\n"},
      {"a value over several lines replaced whole", "KEY=\"one\ntwo\nthree\"\nB=2\n", "v",
       "KEY=v\nB=2\n"},
      {"later assignments dropped", "KEY=1\nB=2\nKEY=3\n", "v", "KEY=v\nB=2\n"},
      {"no final line break", "B=2", "v", "B=2\nKEY=v\n"},
      {"line breaks of the file kept", "A=1\r\nKEY=old\r\n", "v", "A=1\r\nKEY=v\r\n"},
      {"a name that only starts alike", "KEYS=1\n#KEY=2\n", "v", "KEYS=1\n#KEY=2\nKEY=v\n"},
      {"quoted again where a reader would strip the quotes", "", "'x'",
       std::string(kSecretsHeader) + "KEY=\"'x'\"\n"},
      {"an unclosed quote is a line of its own", "KEY=\"open\nB=2\n", "v", "KEY=v\nB=2\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(editEnvText(r.old, "KEY", r.value), r.want);
  }
}

TEST(SecretsFilesTest, ProjectEnvAndGitignore) {
  testsupport::TempHome home;
  const std::string dir = home.WorkDir();
  const std::string env = dir + "/.env";
  testsupport::TempHome::Write(env, "# mine\nexport A=1\n");
  ::chmod(env.c_str(), 0644);
  // The file already has text, so the new line is appended without the lumect header.
  ASSERT_TRUE(setLocalSecret(dir, "KEY", "v"));
  EXPECT_EQ(secretsRead(env), "# mine\nexport A=1\nKEY=v\n");
  EXPECT_EQ(secretsFileMode(env), 0600) << "it holds a secret now";
  ASSERT_TRUE(setLocalSecret(dir, "KEY", "w"));
  EXPECT_EQ(secretsRead(env), "# mine\nexport A=1\nKEY=w\n");

  ::chmod(env.c_str(), 0200);
  // With mode 0200 the file can be written but not read. Saving has to stop there, as writing
  // without the old text would lose the other settings. This relies on a user bound by file modes,
  // which root is not.
  auto st = setLocalSecret(dir, "KEY", "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "cannot read " + env + " — run 'chmod 600 " + env + "' in another terminal");
  ::chmod(env.c_str(), 0600);
  // The function checks name and value itself, so callers other than the wizard are held to the
  // same rules.
  EXPECT_FALSE(setLocalSecret(dir, "A=B", "x"));
  EXPECT_FALSE(setLocalSecret(dir, "KEY", "x\ny"));
  EXPECT_EQ(secretsRead(env), "# mine\nexport A=1\nKEY=w\n");

  const std::string ignore = dir + "/.gitignore";
  ASSERT_TRUE(ensureGitignore(dir));
  EXPECT_EQ(secretsRead(ignore), "\n# lumect project secrets\n.env\n");
  EXPECT_EQ(secretsFileMode(ignore), 0644);
  // No final line break here: one must be added first, or the entry would run into the last
  // pattern.
  testsupport::TempHome::Write(ignore, "build/");
  ASSERT_TRUE(ensureGitignore(dir));
  EXPECT_EQ(secretsRead(ignore), "build/\n\n# lumect project secrets\n.env\n");
  testsupport::TempHome::Write(ignore, "build/\n  .env  \n");
  ASSERT_TRUE(ensureGitignore(dir));
  EXPECT_EQ(secretsRead(ignore), "build/\n  .env  \n");
}

// Real git in a temporary home whose global configuration is the test's own.
class SecretsGitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running.
    if (!base::LookPath("git")) GTEST_SKIP() << "git is not installed";
    testsupport::TempHome::Write(gitConfig,
                                 "[user]\n\tname = T\n\temail = t@example.com\n"
                                 "[init]\n\tdefaultBranch = main\n");
    repo = home.WorkDir() + "/repo";
    std::filesystem::create_directories(repo);
    ASSERT_EQ(git(repo, {"init", "-q"}), 0) << out;
    // Gives the linked work tree of a later test a commit to start from.
    ASSERT_EQ(git(repo, {"commit", "-q", "--allow-empty", "-m", "start"}), 0) << out;
  }
  // Returns git's exit code, or -1 when it could not be run. Since -1 differs from 0 as well, a
  // test that expects a refusal must also look at out, which each completed run overwrites with
  // its standard output and error together.
  int git(const std::string& dir, std::vector<std::string> args) {
    base::Command cmd;
    cmd.argv = {"git"};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.dir = dir;
    auto res = base::CombinedOutput(base::Context::Background(), cmd);
    if (!res) return -1;
    out = res->stdOut;
    return res->status.code;
  }
  // Saves a secret through the wizard's local destination and returns its last message.
  std::string save(const std::string& dir) {
    testing::Transcript t{80, 20};
    t.m.workingDir = dir;
    // Starts at the name question directly; the three calls then answer name, value and
    // destination in turn.
    t.m.composer.secWizard.step = 1;
    t.m.advanceSecretsWizard("API_KEY");
    t.m.advanceSecretsWizard("sekrit-123");
    t.m.advanceSecretsWizard("local");
    return t.m.items.back().Text;
  }
  // Whether committing dir's .env is refused with the hook's message.
  void expectEnvCommitBlocked(const std::string& dir) {
    // The .gitignore entry makes a plain add refuse .env. Forcing it leaves the hook as the one
    // thing that can stop the commit.
    ASSERT_EQ(git(dir, {"add", "-f", ".env"}), 0) << out;
    EXPECT_NE(git(dir, {"commit", "-m", "leak"}), 0) << out;
    EXPECT_NE(out.find(kBlockedMessage), std::string::npos) << out;
    // Other commits still go through.
    ASSERT_EQ(git(dir, {"reset", "-q", ".env"}), 0) << out;
    // The counter gives code.txt new content each time, as git refuses a commit without changes.
    testsupport::TempHome::Write(dir + "/code.txt", std::to_string(++commits));
    ASSERT_EQ(git(dir, {"add", "code.txt"}), 0) << out;
    EXPECT_EQ(git(dir, {"commit", "-q", "-m", "code"}), 0) << out;
  }

  // Members are built in this order, and each step needs the one before: gitConfig takes its path
  // from home, and global takes its value from gitConfig. The file itself is written in SetUp,
  // before the first git command.
  testsupport::TempHome home;
  std::string gitConfig = home.Root() + "/gitconfig";
  testsupport::ScopedEnv global{"GIT_CONFIG_GLOBAL", gitConfig};
  testsupport::ScopedEnv noSystem{"GIT_CONFIG_NOSYSTEM", "1"};
  // Set when the tests run from a git hook; they would send the test's git elsewhere.
  testsupport::ScopedEnv noGitDir{"GIT_DIR", nullptr};
  testsupport::ScopedEnv noWorkTree{"GIT_WORK_TREE", nullptr};
  testsupport::ScopedEnv noIndex{"GIT_INDEX_FILE", nullptr};
  std::string repo;
  std::string out;
  int commits = 0;
};

constexpr std::string_view kSavedAndGuarded =
    "\n✓ .env added to .gitignore\n✓ Pre-commit hook installed (blocks .env commits)";

TEST_F(SecretsGitTest, NewRepositoryAndCommentedEnv) {
  testsupport::TempHome::Write(repo + "/.env", "# keep me\nOTHER=1\n");
  EXPECT_EQ(save(repo), "Secret API_KEY saved to project secrets (" + repo + "/.env)" +
                            std::string(kSavedAndGuarded));
  EXPECT_EQ(secretsRead(repo + "/.env"), "# keep me\nOTHER=1\nAPI_KEY=sekrit-123\n");
  EXPECT_EQ(secretsFileMode(repo + "/.env"), 0600);
  const std::string hook = repo + "/.git/hooks/pre-commit";
  EXPECT_TRUE(secretsRead(hook).starts_with("#!/bin/sh\n\n# lumect-secrets: block .env commits\n"));
  EXPECT_EQ(secretsFileMode(hook), 0755);
  ASSERT_EQ(git(repo, {"status", "--porcelain"}), 0);
  EXPECT_EQ(out, "?? .gitignore\n") << ".env is ignored";
  expectEnvCommitBlocked(repo);

  // A second save finds everything in place.
  const std::string before = secretsRead(hook);
  // The check must be recognised as already there; a second copy would change the hook's bytes.
  save(repo);
  EXPECT_EQ(secretsRead(hook), before);
}

TEST_F(SecretsGitTest, ExistingHookThatEndsInExitStillBlocks) {
  const std::string hook = repo + "/.git/hooks/pre-commit";
  // The hook ends in exit 0 without a line break, so a check appended at the end would not run. It
  // has to go in after the first line.
  testsupport::TempHome::Write(hook, "#!/usr/bin/env bash\necho own-check\nexit 0");
  ::chmod(hook.c_str(), 0700);
  EXPECT_TRUE(save(repo).ends_with(kSavedAndGuarded));
  const std::string text = secretsRead(hook);
  EXPECT_TRUE(text.starts_with("#!/usr/bin/env bash\n\n# lumect-secrets")) << text;
  EXPECT_TRUE(text.ends_with("fi\necho own-check\nexit 0")) << text;
  // The user's own mode is kept, not replaced by the 0755 of a newly created hook.
  EXPECT_EQ(secretsFileMode(hook), 0700);
  expectEnvCommitBlocked(repo);
  // Here out comes from the helper's last commit, the one let through; the refused commit ended
  // inside the check.
  EXPECT_NE(out.find("own-check"), std::string::npos) << "the user's hook still runs: " << out;
}

TEST_F(SecretsGitTest, HooksPathAndLinkedWorktree) {
  // Git then looks for hooks in this folder instead of .git/hooks, so a check written to the usual
  // place would not run.
  ASSERT_EQ(git(repo, {"config", "core.hooksPath", "shared-hooks"}), 0);
  EXPECT_TRUE(save(repo).ends_with(kSavedAndGuarded));
  EXPECT_TRUE(base::FileExists(repo + "/shared-hooks/pre-commit"));
  EXPECT_FALSE(base::FileExists(repo + "/.git/hooks/pre-commit"));
  expectEnvCommitBlocked(repo);

  // A linked work tree runs the common hooks.
  ASSERT_EQ(git(repo, {"config", "--unset", "core.hooksPath"}), 0);
  const std::string wt = home.WorkDir() + "/linked";
  ASSERT_EQ(git(repo, {"worktree", "add", "-q", wt}), 0) << out;
  // In a linked work tree .git is a file that points into the main repository, so the search has
  // to follow it rather than expect a folder.
  EXPECT_EQ(findGitCommonDir(wt), repo + "/.git");
  EXPECT_TRUE(save(wt).ends_with(kSavedAndGuarded));
  // It was absent a few lines up, so this save, made from the linked work tree, is what wrote it.
  EXPECT_TRUE(base::FileExists(repo + "/.git/hooks/pre-commit"));
  EXPECT_EQ(secretsRead(wt + "/.env"), std::string(kSecretsHeader) + "API_KEY=sekrit-123\n");
  expectEnvCommitBlocked(wt);
}

TEST_F(SecretsGitTest, HooksTheCheckCannotJoinAreReported) {
  const std::string hook = repo + "/.git/hooks/pre-commit";
  struct Row {
    const char* name;
    const char* text;
    mode_t mode;
    const char* why;
  };
  // Shell lines would break a Python script, and git skips a hook that is not executable, so in
  // both cases reporting success would be false.
  const std::vector<Row> rows = {
      {"another language", "#!/usr/bin/env python3\nprint('hi')\n", 0755, "not a shell script"},
      {"not executable", "#!/bin/sh\nexit 0\n", 0644, "not executable"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    testsupport::TempHome::Write(hook, r.text);
    ::chmod(hook.c_str(), r.mode);
    const std::string msg = save(repo);
    EXPECT_NE(msg.find("\n⚠ Could not install pre-commit hook: "), std::string::npos) << msg;
    EXPECT_NE(msg.find(r.why), std::string::npos) << msg;
    EXPECT_EQ(msg.find("Pre-commit hook installed"), std::string::npos) << msg;
    // A hook that cannot take the check is left exactly as it was.
    EXPECT_EQ(secretsRead(hook), r.text);
  }
}

}  // namespace
}  // namespace lumect::tui
