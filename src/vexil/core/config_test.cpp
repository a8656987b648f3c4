/*
 * Tests the configuration functions against files on disk. The functions take no path, so each
 * test first creates a testing::Env, and the file at env.ConfigToml() is the one they find.
 * Depending on the test, the file is absent, written by hand or written by the code itself, and
 * the results are compared both as Config fields and as exact text.
 */
#include "vexil/core/config.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "vexil/test_env.h"

namespace vexil::core {
namespace {

// What EncodeConfig must give for a default Config, byte for byte. A changed default, a new key or
// another order has to be repeated here. database_path and directory are absent because they are
// empty by default, and [hooks] is a bare header for the same reason.
constexpr std::string_view kDefaultToml = R"([tracking]
  enabled = true
  history_days = 90

[display]
  colors = true
  emoji = true
  max_width = 120

[filters]
  ignore_dirs = [".git", "node_modules", "target", "__pycache__", ".venv", "vendor"]
  ignore_files = ["*.lock", "*.min.js", "*.min.css"]

[tee]
  enabled = true
  mode = "failures"
  max_files = 20
  max_file_size = 1048576

[telemetry]
  enabled = true

[hooks]

[limits]
  grep_max_results = 200
  grep_max_per_file = 25
  status_max_files = 15
  status_max_untracked = 10
  passthrough_max_chars = 2000
)";

TEST(ConfigTest, NoFileMeansDefaults) {
  testing::Env env;
  EXPECT_EQ(GetConfigPath().value(), env.ConfigToml());
  std::ostringstream out;
  ASSERT_TRUE(ShowConfig(out));
  EXPECT_EQ(out.str(), "Config: " + env.ConfigToml() +
                           "\n\n(default config, file not created)\n\n" +
                           std::string(kDefaultToml));
  EXPECT_EQ(Limits().StatusMaxFiles, 15);
  EXPECT_EQ(Limits().StatusMaxUntracked, 10);
  Config c;
  // A value that is not the default, to show that LoadConfig resets what the caller passed even
  // when there is no file.
  c.Limits.GrepMaxResults = 1;
  ASSERT_TRUE(LoadConfig(c));
  EXPECT_EQ(c.Limits, LimitsConfig());
}

TEST(ConfigTest, FileKeysOverDefaults) {
  testing::Env env;
  // The sections stand in another order than the decoder reads them, and theme is a key it does
  // not know; neither may cause an error.
  env.Write(env.ConfigToml(),
            "[limits]\nstatus_max_files = 5\n[display]\ntheme = 1\n"
            "[tracking]\ndatabase_path = \"/x/h.json\"\n[hooks]\nexclude_commands = [\"ls\"]\n");
  Config c;
  ASSERT_TRUE(LoadConfig(c));
  EXPECT_EQ(c.Limits.StatusMaxFiles, 5);
  // Not in the file, though its section is: defaults apply key by key, not section by section.
  EXPECT_EQ(c.Limits.StatusMaxUntracked, 10);
  EXPECT_EQ(c.Limits.GrepMaxResults, 200);
  EXPECT_TRUE(c.Display.Colors);
  EXPECT_EQ(c.Display.MaxWidth, 120);
  EXPECT_EQ(c.Tracking.DatabasePath, "/x/h.json");
  EXPECT_EQ(c.Tracking.HistoryDays, 90);
  EXPECT_EQ(c.Hooks.ExcludeCommands, std::vector<std::string>{"ls"});
  // The file has no [filters] section, so the three default patterns remain.
  EXPECT_EQ(c.Filters.IgnoreFiles.size(), 3u);
  EXPECT_EQ(Limits().StatusMaxFiles, 5);
}

// A file that does not decode gives nothing of itself: the defaults and the error, silently the
// defaults for the limits.
TEST(ConfigTest, BadFile) {
  // error is a fragment searched for in the message, so a case need not spell out the parser's
  // wording or the full text.
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"[limits\nstatus_max_files = 5\n", "toml: line 1"},
      {"[limits]\nstatus_max_files = 5\nstatus_max_untracked = \"many\"\n",
       "limits.status_max_untracked: expected an integer, got a string"},
      {"limits = 3\n", "limits: expected a table"},
      {"[filters]\nignore_dirs = [1]\n", "filters.ignore_dirs: expected an array of strings"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    testing::Env env;
    env.Write(env.ConfigToml(), tc.text);
    Config c;
    auto st = LoadConfig(c);
    // Has to stop the test: the next line reads st.error(), which is there only on failure.
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Text().find(tc.error), std::string::npos) << st.error().Text();
    EXPECT_EQ(c.Limits, LimitsConfig());
    // In the second case status_max_files = 5 is valid and comes before the bad key, yet it must
    // not show up here.
    EXPECT_EQ(Limits(), LimitsConfig());
    std::ostringstream out;
    EXPECT_FALSE(ShowConfig(out));
    // The path is printed before loading fails, and no settings may follow it.
    EXPECT_EQ(out.str(), "Config: " + env.ConfigToml() + "\n\n");
  }
}

TEST(ConfigTest, SaveAndCreateDefault) {
  testing::Env env;
  Config c;
  // The quotes inside the path exercise the escaping on save and its reversal on load.
  c.Tracking.DatabasePath = "/d/\"h\".json";
  c.Tee.Directory = "/tee";
  c.Hooks.ExcludeCommands = {"git push"};
  c.Limits.StatusMaxFiles = 3;
  ASSERT_TRUE(SaveConfig(c));
  const std::string saved = env.Read(env.ConfigToml());
  // Searching for two neighbouring lines checks the key's place and indentation as well as its
  // value.
  EXPECT_NE(saved.find("  history_days = 90\n  database_path = \"/d/\\\"h\\\".json\"\n"),
            std::string::npos)
      << saved;
  EXPECT_NE(saved.find("  max_file_size = 1048576\n  directory = \"/tee\"\n"), std::string::npos);
  EXPECT_NE(saved.find("[hooks]\n  exclude_commands = [\"git push\"]\n"), std::string::npos);
  Config back;
  ASSERT_TRUE(LoadConfig(back));
  EXPECT_EQ(back.Tracking.DatabasePath, c.Tracking.DatabasePath);
  EXPECT_EQ(back.Hooks.ExcludeCommands, c.Hooks.ExcludeCommands);
  EXPECT_EQ(back.Limits.StatusMaxFiles, 3);

  std::ostringstream out;
  ASSERT_TRUE(ShowConfig(out));
  // Loading and encoding again must give the saved text unchanged, so the two directions agree on
  // each key written.
  EXPECT_EQ(out.str(), "Config: " + env.ConfigToml() + "\n\n" + saved);

  // Creating the default replaces the edited file, and nothing else is left in the folder.
  EXPECT_EQ(CreateDefaultConfig().value(), env.ConfigToml());
  EXPECT_EQ(env.Read(env.ConfigToml()), kDefaultToml);
  size_t files = 0;
  for (const auto& e :
       std::filesystem::directory_iterator(std::filesystem::path(env.ConfigToml()).parent_path())) {
    (void)e;
    ++files;
  }
  // A temporary file left behind by either save would raise the count to 2.
  EXPECT_EQ(files, 1u);
}

// A configuration file that is a link into a folder kept elsewhere is written through the link.
TEST(ConfigTest, SaveKeepsALink) {
  testing::Env env;
  const std::string real = env.Work() + "/dotfiles/config.toml";
  env.Write(real, "[limits]\nstatus_max_files = 1\n");
  // The link needs an existing folder to stand in, and nothing has saved a configuration yet.
  std::filesystem::create_directories(std::filesystem::path(env.ConfigToml()).parent_path());
  std::filesystem::create_symlink(real, env.ConfigToml());
  // Shows that reading follows the link, before the write is tried.
  EXPECT_EQ(Limits().StatusMaxFiles, 1);
  ASSERT_TRUE(CreateDefaultConfig());
  // Both checks are needed: a link replaced by a plain file fails this one, and a write that
  // missed the target fails the next.
  EXPECT_TRUE(std::filesystem::is_symlink(env.ConfigToml()));
  EXPECT_EQ(env.Read(real), kDefaultToml);
}

TEST(ConfigTest, NoConfigFolderMeansRelativePath) {
  testing::Env env;
  // Both variables have to go, since either one alone is enough for UserConfigDir to find a
  // folder. Declared after env, they are destroyed before it.
  lumect::testsupport::ScopedEnv home("HOME", nullptr), xdg("XDG_CONFIG_HOME", nullptr);
  EXPECT_EQ(GetConfigPath().value(), "plov/config.toml");
}

}  // namespace
}  // namespace vexil::core
