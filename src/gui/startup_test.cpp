/*
 * Checks what the desktop program puts together before its first window: the tool list, the tool
 * environment, the system prompt, the memory limit and the complete set of parts from
 * PrepareStartup. The PrepareStartup tests run against a temporary home, with hooks standing in
 * for the working folder and the command-line installation. They touch state the whole process
 * shares, namely the default logger and environment variables, so the fixture and the scoped
 * guards matter as much as the checks. Where LUMECT_DESKTOP_BINARY is defined, a last test runs
 * the built program and reads its exit code and standard error.
 */
#include "gui/startup.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/file.h"
#include "base/process.h"
#include "config/paths.h"
#include "platform/memory.h"
#include "tests/support/log_sink.h"
#include "tests/support/process_threads_at_end.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_home.h"

namespace lumect::gui {
namespace {

using testsupport::ScopedEnv;
using testsupport::TempHome;

TEST(DesktopRegistryTest, HoldsTheEighteenToolsInOrder) {
  std::vector<std::string> names;
  for (const auto& t : DesktopTools()) names.push_back(t->Name());
  const std::vector<std::string> want = {
      "shell",      "read_file", "write_file",    "edit_file",    "notebook_edit", "glob",
      "grep",       "think",     "list_sessions", "read_session", "memory_read",   "memory_write",
      "web_search", "web_fetch", "configure",     "display",      "delegate",      "guide_section"};
  EXPECT_EQ(names, want);
  // The registry publishes exactly these (it lists them by name).
  std::vector<std::string> published;
  for (const auto& t : NewDesktopRegistry()->All()) published.push_back(t->Name());
  // Sorting has to wait until the order check above is done, because that check needs the names as
  // DesktopTools gave them.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(published, names);
  // Fresh instances each time: two conversations never share a shell table.
  EXPECT_NE(DesktopTools().front(), DesktopTools().front());
}

TEST(DesktopEnvironmentTest, TakesTheToolSettingsAndDefaultsTheSwitches) {
  struct Case {
    const char* name;
    // An empty optional stands for a setting the configuration does not mention, which must stay
    // distinct from an explicit false.
    std::optional<bool> saveTokens, compress;
    bool wantSave, wantCompress;
  };
  // The defaults differ, saving on and compressing off, and the second row flips both. Mixing up
  // the two switches, or ignoring a value that was set, therefore fails at least one row.
  const Case cases[] = {
      {"unset", std::nullopt, std::nullopt, true, false},
      {"set the other way", false, true, false, true},
      {"set the default way", true, false, true, false},
  };
  for (const Case& c : cases) {
    config::Config cfg;
    // The tilde path is expected to arrive unexpanded, since the environment's list is compared
    // with the configured one as written.
    cfg.Tools.AllowedPaths = {"/srv/a", "~/b"};
    cfg.Tools.SandboxShell = true;
    cfg.SaveTokens = c.saveTokens;
    cfg.CompressCommands = c.compress;
    auto env = NewDesktopEnvironment(cfg, "/work/here");
    EXPECT_EQ(env->Dir, "/work/here") << c.name;
    EXPECT_EQ(env->AllowedPaths, cfg.Tools.AllowedPaths) << c.name;
    EXPECT_TRUE(env->ShellSandbox) << c.name;
    EXPECT_TRUE(env->ReadFiles.empty()) << c.name;
    EXPECT_EQ(env->SaveTokens, c.wantSave) << c.name;
    EXPECT_EQ(env->CompressCommands, c.wantCompress) << c.name;
  }
}

TEST(StartupPromptTest, NamesTheFolderAndTheDisplayTool) {
  EXPECT_EQ(StartupSystemPrompt("/p/q"),
            "You are Lumect, an AI coding assistant.\nWorking directory: /p/q\n\n"
            "You have a \"display\" tool available in this GUI session. Use it to show the user "
            "images (.jpg, .jpeg, .png, .gif, .svg) or PDF files inline in the chat by passing "
            "the file's absolute path. Prefer it over describing a file when the user would "
            "benefit from seeing it.");
}

TEST(DesktopMemoryLimitTest, SetsTenGibibytesUnlessTheEnvironmentSetsALimit) {
  // Ten times 1024 cubed is 10737418240. A null pointer and an empty string both mean that no
  // limit was given.
  EXPECT_EQ(DesktopMemoryLimit(nullptr), 10737418240ull);
  EXPECT_EQ(DesktopMemoryLimit(""), 10737418240ull);
  // An empty result means the limit from the environment stands and the program sets none of its
  // own. Both a number with a unit and a plain number count as such a limit.
  EXPECT_EQ(DesktopMemoryLimit("4GiB"), std::nullopt);
  EXPECT_EQ(DesktopMemoryLimit("123456"), std::nullopt);
  // A value that is no limit at all does not count as one.
  EXPECT_EQ(DesktopMemoryLimit("lots"), 10737418240ull);
  // The number is well formed, but about 1.1e26 bytes does not fit in 64 bits, so it is treated
  // like the unreadable value above.
  EXPECT_EQ(DesktopMemoryLimit("99999999999999TiB"), 10737418240ull);
}

TEST(DesktopMemoryLimitTest, TheWatchWarnsOnceWhileAboveTheLimitAndEndsWithItsContext) {
  auto sink = std::make_shared<testsupport::MemoryLogSink>();
  base::SetDefaultLogger(base::Logger(sink));
  base::FakeClock clock;
  std::atomic<std::uint64_t> rss{100};
  std::atomic<int> reads{0};
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The context is copied into the thread's lambda. The clock, the counters and the reading are
  // captured by reference, so the thread has to be joined before they go out of scope.
  std::thread watch([&, ctx = ctx] {
    platform::WatchResidentMemory(ctx, clock, 1000, [&] {
      reads++;
      return rss.load();
    });
  });
  // Waiting for a sleeper before moving the clock keeps the steps in line: an advance made while
  // the watch was not yet asleep would not wake it, and the count of readings would be off.
  auto tick = [&] {
    ASSERT_TRUE(clock.BlockUntil(1));
    clock.Advance(platform::kMemoryWatchPeriod);
  };
  tick();  // below the limit
  rss = 5000;
  // The second and third readings both see 5000 against a limit of 1000, yet one warning is
  // expected, because staying above the limit is not reported again.
  tick();
  tick();
  ASSERT_TRUE(clock.BlockUntil(1));  // back asleep after the third reading
  EXPECT_EQ(reads.load(), 3);
  EXPECT_EQ(sink->Count("resident memory above limit"), 1u) << sink->Text();
  // The watch runs until its context ends, so cancelling must come before the join, which would
  // otherwise wait forever.
  cancel();
  watch.join();
  base::SetDefaultLogger(base::Logger(base::StderrSink()));
}

class PrepareStartupTest : public ::testing::Test {
 protected:
  // This body runs before home_ is destroyed, so the default logger has let go of Lumect.log by
  // the time the folder goes.
  ~PrepareStartupTest() override {
    // The log file goes with the temporary home.
    base::SetDefaultLogger(base::Logger(base::StderrSink()));
  }
  // Replaces the working folder alone; the other hooks keep their defaults unless a test sets
  // them.
  StartupHooks Hooks() {
    StartupHooks h;
    h.workingDir = [this]() -> base::Result<std::string> { return home_.WorkDir(); };
    return h;
  }
  void WriteConfig(std::string_view text) { TempHome::Write(config::ConfigFilePath(), text); }

  TempHome home_;
};

TEST_F(PrepareStartupTest, BuildsTheFirstConversationsParts) {
  WriteConfig("tools:\n  allowed_paths: [/srv/x]\n");
  StartupHooks hooks = Hooks();
  // Missing paths give a different error text, so the notice checked below proves two things at
  // once: the hook received both paths, and its failure did not stop the startup.
  hooks.install = [](const std::string& exe, const std::string& home) -> base::Status {
    if (exe.empty() || home.empty()) return base::Failf("no paths");
    return base::Failf("link failed");
  };
  auto parts = PrepareStartup(hooks);
  ASSERT_TRUE(parts) << parts.error();
  EXPECT_NE(parts->provider, nullptr);
  EXPECT_EQ(parts->registry->All().size(), 18u);
  EXPECT_EQ(parts->env->Dir, home_.WorkDir());
  EXPECT_EQ(parts->env->AllowedPaths, std::vector<std::string>{"/srv/x"});
  EXPECT_EQ(parts->cfg.Tools.AllowedPaths, std::vector<std::string>{"/srv/x"});
  EXPECT_EQ(parts->systemPrompt, StartupSystemPrompt(home_.WorkDir()));
  EXPECT_EQ(parts->notices, std::vector<std::string>{"Command-line installation: link failed"});

  // The warning went to Lumect.log, which became the default log.
  ASSERT_NE(parts->log, nullptr);
  const std::string logDir = config::LogDir();
  const std::string logFile = logDir + "/Lumect.log";
  auto text = base::ReadFile(logFile);
  ASSERT_TRUE(text);
  // The log line spells the phrase in lower case, unlike the notice for the user, so the two texts
  // are checked separately.
  EXPECT_NE(text->find("command-line installation"), std::string::npos) << *text;
  EXPECT_NE(text->find("link failed"), std::string::npos) << *text;
  // The mask can only be read by setting it, so it is put back at once. The expected modes follow
  // from it: a mask of 077 turns 0644 into 0600 and 0755 into 0700.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat(logFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
  ASSERT_EQ(::stat(logDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask);
}

TEST_F(PrepareStartupTest, AnUnwritableLogFolderKeepsLoggingToStandardError) {
  // A file where the state folder should be: no log folder can be made.
  TempHome::Write(home_.Root() + "/state/lumect", "not a folder");
  // Startup still succeeds here; a null log in the parts is the sign that no log file was opened.
  auto parts = PrepareStartup(Hooks());
  ASSERT_TRUE(parts) << parts.error();
  EXPECT_EQ(parts->log, nullptr);
  EXPECT_EQ(base::DefaultLogger().Sink(), base::StderrSink());
}

TEST_F(PrepareStartupTest, LoadsTheConfigurationSecretsBeforeTheFoldersAndGuardsUntrustedOnes) {
  TempHome::Write(home_.ConfigDir() + "/.env", "LM_T_BOTH=config\n");
  TempHome::Write(home_.WorkDir() + "/.env",
                  "LM_T_BOTH=local\nLM_T_LOCAL=local\nLUMECT_BASE_URL=http://elsewhere\n");
  // These are cleared before the call so that values inherited from the shell running the tests
  // cannot decide the outcome.
  ScopedEnv both("LM_T_BOTH", nullptr), local("LM_T_LOCAL", nullptr),
      base("LUMECT_BASE_URL", nullptr);
  auto parts = PrepareStartup(Hooks());
  ASSERT_TRUE(parts) << parts.error();
  // Both files set this name, and the value loaded first stays: the working folder's file does not
  // replace it.
  EXPECT_STREQ(std::getenv("LM_T_BOTH"), "config");
  // This value shows that the working folder's file was read, so the missing base URL below is due
  // to that one name being refused and not to the file being ignored.
  EXPECT_STREQ(std::getenv("LM_T_LOCAL"), "local");
  // An untrusted folder may not send requests (and the key) elsewhere.
  EXPECT_EQ(std::getenv("LUMECT_BASE_URL"), nullptr);
}

TEST_F(PrepareStartupTest, FailuresGiveTheExitText) {
  struct Case {
    const char* name;
    const char* config;
    bool cwdFails;
    const char* wantPrefix;
  };
  // Each row breaks one thing only, so the expected prefix can come from no other step.
  const Case cases[] = {
      {"config does not parse", "provider: [unclosed\n", false, "Error loading config: "},
      {"unknown provider", "provider:\n  type: nosuch\n", false,
       "Error creating provider: unknown provider type: \"nosuch\""},
      {"no working folder", "", true, "Error getting working directory: "},
  };
  for (const Case& c : cases) {
    WriteConfig(c.config);
    StartupHooks hooks = Hooks();
    if (c.cwdFails) {
      hooks.workingDir = []() -> base::Result<std::string> { return base::Failf("gone"); };
    }
    auto parts = PrepareStartup(hooks);
    ASSERT_FALSE(parts) << c.name;
    EXPECT_TRUE(parts.error().starts_with(c.wantPrefix)) << c.name << ": " << parts.error();
    // The text brings its own line end, so it can be printed as it stands.
    EXPECT_TRUE(parts.error().ends_with("\n")) << c.name;
  }
}

#ifdef LUMECT_DESKTOP_BINARY
TEST(DesktopProgramTest, ABrokenConfigurationEndsItBeforeAnyWindow) {
  TempHome home;
  TempHome::Write(home.ConfigDir() + "/config.yaml", "provider: [unclosed\n");
  base::Command cmd;
  cmd.argv = {LUMECT_DESKTOP_BINARY};
  // Setting detect_leaks=0 below turns off the leak check of a sanitizer build, whose report at
  // exit could change both the exit code and standard error.
  cmd.dir = home.WorkDir();
  // Without a display a window could not open either: the message must be the config's.
  cmd.Unsetenv("DISPLAY").Unsetenv("WAYLAND_DISPLAY").Setenv("ASAN_OPTIONS", "detect_leaks=0");
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::minutes(2));
  auto out = base::Output(ctx, std::move(cmd));
  cancel();
  // A program that ends with a non-zero code still counts as a result here; the error case is for
  // a run that gave none.
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->status.code, 1) << out->stdErr;
  EXPECT_TRUE(out->stdErr.starts_with("Error loading config: ")) << out->stdErr;
}
#endif

}  // namespace
}  // namespace lumect::gui
