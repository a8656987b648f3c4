/*
 * Pins down the wording and status of the report's rows. Checks that work on plain arguments are
 * fed values directly, while those that read files or the environment run inside a temporary home,
 * and the program test also replaces PATH with a folder it fills itself. Several tests build up
 * their files step by step, so each expectation depends on what was written or removed before it.
 * Row texts are compared literally, so rewording a detail in the report means changing it here
 * too.
 */
#include "doctor/doctor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "config/paths.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_home.h"

namespace lumect::doctor {
namespace {

namespace fs = std::filesystem;
using Size = std::optional<std::pair<int, int>>;

TEST(TerminalCheckTest, Rows) {
  struct Case {
    std::string term, colorterm;
    Size size;
    std::vector<Result> want;
  };
  const Result termOk{"TERM", "Terminal", Pass, "xterm-256color"};
  // The first two cases expect no size row, one because the size is unknown and the other because
  // it is 0x0. The third is one column short of 80, and the last shows an unfamiliar COLORTERM
  // value passed through as it is.
  const Case cases[] = {
      {"xterm-256color",
       "",
       std::nullopt,
       {termOk, {"Color support", "Terminal", Pass, "256 colors (via TERM)"}}},
      {"",
       "",
       Size({0, 0}),
       {{"TERM", "Terminal", Warning, "not set"},
        {"Color support", "Terminal", Warning, "COLORTERM not set, colors may be limited"}}},
      {"xterm-256color",
       "24bit",
       Size({79, 30}),
       {termOk,
        {"Color support", "Terminal", Pass, "true color (24bit)"},
        {"Terminal size", "Terminal", Warning, "79x30 (small \u2014 80x24 minimum recommended)"}}},
      {"xterm-256color",
       "yes",
       Size({120, 40}),
       {termOk,
        {"Color support", "Terminal", Pass, "yes"},
        {"Terminal size", "Terminal", Pass, "120x40"}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CheckTerminal(c.term, c.colorterm, c.size), c.want) << c.term;
}

TEST(DiskSpaceTest, LowAndUnknown) {
  EXPECT_EQ(DiskSpaceResult(0.5 * 1073741824.0, "").Detail, "0.5 GB free (low)");
  EXPECT_EQ(DiskSpaceResult(0.5 * 1073741824.0, "").Status, Warning);
  // 12.34 is cut to one decimal, and above 1 GB there is no "(low)" suffix.
  EXPECT_EQ(DiskSpaceResult(12.34 * 1073741824.0, ""),
            (Result{"Disk space", "Storage", Pass, "12.3 GB free"}));
  EXPECT_EQ(DiskSpaceResult(std::nullopt, "no such file").Detail, "cannot determine: no such file");
}

TEST(MaskKeyTest, NeverWhole) {
  // Positions 0 to 5 and 36 to 39 of the 40 characters differ from the filler, so the expected
  // text shows exactly which ends survive.
  EXPECT_EQ(MaskKey(std::string(40, 'k').replace(0, 6, "sk-abc").replace(36, 4, "wxyz")),
            "sk-abc...wxyz");
  // Eight characters are below the limit of 21, so nothing of the key is shown.
  EXPECT_EQ(MaskKey("12345678"), "...");
}

// Missing programs: go and gh warn, git fails; a program that fails to print its version warns.
TEST(CommandCheckTest, MissingAndFailingPrograms) {
  testsupport::TempHome home;
  const std::string bin = home.Root() + "/bin";
  fs::create_directories(bin);
  // A git that is found but exits with 3 takes the warning path instead of "not found". The
  // interpreter is given by its full path, so the script still starts under the replaced PATH.
  std::ofstream(bin + "/git") << "#!/bin/sh\nexit 3\n";
  fs::permissions(bin + "/git", fs::perms::owner_all);
  // From here on only bin is searched, so go, gh and rg count as missing whatever the machine has
  // installed.
  testsupport::ScopedEnv path("PATH", bin);
  EXPECT_EQ(CheckGo(), (Result{"Go", "Environment", Warning, "not found"}));
  auto git = CheckGit();
  ASSERT_EQ(git.size(), 2u);
  EXPECT_EQ(git[0], (Result{"Git", "Environment", Warning,
                            "found at " + bin + "/git but failed to get version"}));
  EXPECT_EQ(git[1],
            (Result{"GitHub CLI", "Environment", Warning, "not found (PR workflows unavailable)"}));
  EXPECT_EQ(CheckRipgrep().Detail, "not found (grep tool will use fallback)");
  // The shared function itself reports Failure; the warnings above come from its callers.
  EXPECT_EQ(checkCommandVersion("X", "C", "nope", {}).Status, Failure);
}

TEST(InstructionsCheckTest, NearestFolderWinsAndAgentsFirstWithinOne) {
  testsupport::TempHome home;
  const std::string deep = home.WorkDir() + "/a/b";
  fs::create_directories(deep + "/.claude");
  std::ofstream(home.WorkDir() + "/AGENTS.md") << "x";
  std::ofstream(deep + "/CLAUDE.md") << "x";
  // The CLAUDE.md in the starting folder beats the AGENTS.md two levels up: distance counts before
  // the name.
  EXPECT_EQ(CheckProjectInstructions(deep).Detail, deep + "/CLAUDE.md");
  // Each file added from here on ranks higher within the same folder, so the expected path changes
  // while the earlier files stay in place.
  std::ofstream(deep + "/.claude/CLAUDE.md") << "x";
  EXPECT_EQ(CheckProjectInstructions(deep).Detail, deep + "/.claude/CLAUDE.md");
  std::ofstream(deep + "/AGENTS.md") << "x";
  EXPECT_EQ(CheckProjectInstructions(deep).Detail, deep + "/AGENTS.md");
  // The search goes on up to the root, so this expects no instruction file in the home folder or
  // in any folder above it.
  EXPECT_EQ(CheckProjectInstructions(home.Home()).Status, Warning);
}

TEST(StorageCheckTest, SessionFolderAndConfig) {
  testsupport::TempHome home;
  const std::string dir = home.Root() + "/state/lumect/sessions";
  // Must be the first call: it creates the folder, and later calls take the branch that probes and
  // counts.
  EXPECT_EQ(CheckSessionDir().Detail, dir + " (created)");
  std::ofstream(dir + "/ab12cd34.json") << "{}";
  // The folder next to the session file must not be counted, hence 1 and not 2.
  fs::create_directories(dir + "/ab12cd34");
  EXPECT_EQ(CheckSessionDir(),
            (Result{"Session directory", "Storage", Pass, dir + " (writable, 1 sessions)"}));
  EXPECT_FALSE(fs::exists(dir + "/.doctor-write-test"));

  const std::string cfg = home.ConfigDir() + "/config.yaml";
  EXPECT_EQ(CheckConfig().Detail, cfg + " (not present, using defaults)");
  // The bracket is never closed, so the file is not valid YAML and loading it fails.
  testsupport::TempHome::Write(cfg, "provider: [not, a, map\n");
  EXPECT_EQ(CheckConfig().Status, Failure);
}

TEST(ReportTest, FormatGroupsByFirstAppearanceAndCounts) {
  Report r{{{"Go", "Environment", Pass, "go1"},
            {"API key", "Provider", Failure, "not configured"},
            {"Config file", "Storage", Pass, "c"},
            {"TERM", "Terminal", Warning, "not set"},
            {"Disk space", "Storage", Warning, "0.5 GB free (low)"},
            {"Odd", "Terminal", 7, "?"}}};
  EXPECT_EQ(r.Format(),
            "lumect doctor\n"
            "\n  Environment\n    [ok] Go: go1\n"
            "\n  Provider\n    [xx] API key: not configured\n"
            "\n  Storage\n    [ok] Config file: c\n    [!!] Disk space: 0.5 GB free (low)\n"
            "\n  Terminal\n    [!!] TERM: not set\n    [??] Odd: ?\n"
            "\n  2 passed, 2 warnings, 1 failed\n");
  EXPECT_EQ(r.Counts(), (Counts{2, 2, 1}));
  EXPECT_EQ((Report{{{"Go", "Environment", Pass, "go1"}}}).Format(),
            "lumect doctor\n\n  Environment\n    [ok] Go: go1\n\n  1 passed\n");
}

// The compression check builds the registry the next agent loads and says what it found: the
// filters, or the problem that keeps some of them out.
TEST(SaveTokensCheckTest, ReportsTheRegistry) {
  testsupport::TempHome home;
  const Result clean = CheckSaveTokensBackend(home.WorkDir());
  EXPECT_EQ(clean.Status, Pass) << clean.Detail;
  // This exact number belongs to a home without filter files of its own and must be updated when
  // the default set grows or shrinks.
  EXPECT_EQ(clean.Detail, "76 filters loaded");

  // "^frob(" has an unclosed group and is rejected, while the second filter loads: 76 + 1 = 77
  // with one problem.
  testsupport::TempHome::Write(home.Root() + "/config/vexil/filters.toml",
                               "schema_version = 1\n[filters.mine]\nmatch_command = \"^frob(\"\n"
                               "[filters.other]\nmatch_command = \"^quux\"\n");
  const Result bad = CheckSaveTokensBackend(home.WorkDir());
  EXPECT_EQ(bad.Status, Warning);
  EXPECT_TRUE(bad.Detail.starts_with(
      "77 filters loaded, 1 problem: filter 'mine' in user-global: invalid match_command regex"))
      << bad.Detail;

  // A project's filters in a folder nobody trusted are not loaded, and the check says so.
  testsupport::TempHome::Write(home.WorkDir() + "/.vexil/filters.toml",
                               "schema_version = 1\n[filters.p]\nmatch_command = \"^p\"\n");
  // With the broken user file gone, the warning that follows can only come from the project's
  // file.
  std::filesystem::remove(home.Root() + "/config/vexil/filters.toml");
  const Result untrusted = CheckSaveTokensBackend(home.WorkDir());
  EXPECT_EQ(untrusted.Status, Warning);
  EXPECT_NE(untrusted.Detail.find("not trusted"), std::string::npos) << untrusted.Detail;

  testsupport::TempHome::Write(home.ConfigDir() + "/config.yaml", "save_tokens: false\n");
  // The project file is still in place, but the setting is checked before any registry is built,
  // so its warning no longer appears.
  EXPECT_EQ(CheckSaveTokensBackend(home.WorkDir()).Detail, "disabled in config");
}

TEST(ReportTest, RunAllHasEveryRowInOrder) {
  testsupport::TempHome home;
  auto r = RunAll(home.WorkDir());
  std::vector<std::string> names;
  for (const auto& res : r.Results) {
    // The size row depends on whether the test's output is a terminal, so it is left out. Only
    // names are compared, since the statuses vary with the machine.
    if (res.Name != "Terminal size") names.push_back(res.Name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Go", "Git", "GitHub CLI", "Shell", "ripgrep",
                                             "save_tokens", "API key", "Config file", "Config keys",
                                             "Session directory", "TERM", "Color support",
                                             "Disk space", "Project instructions", "Language"}));
}

// A misspelt key or section is a warning naming its line; a file of known keys passes.
TEST(ReportTest, ConfigKeysCheckNamesUnknownKeys) {
  testsupport::TempHome home;
  testsupport::TempHome::Write(config::ConfigFilePath(),
                               "provider:\n  type: openai\n  model: m\ntool:\n  x: 1\n");
  Result r = CheckConfigKeys();
  EXPECT_EQ(r.Status, Warning);
  EXPECT_THAT(r.Detail, ::testing::HasSubstr("unknown keys ignored: line 3: provider.model; "
                                             "line 4: tool"));
  testsupport::TempHome::Write(config::ConfigFilePath(), "provider:\n  model_id: m\n");
  EXPECT_EQ(CheckConfigKeys().Status, Pass);
}

}  // namespace
}  // namespace lumect::doctor
