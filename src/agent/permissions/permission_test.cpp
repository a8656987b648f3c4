#include "agent/permissions/permission.h"

#include <atomic>
#include <filesystem>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/session/session.h"
#include "agent/session/session_test_support.h"
#include "provider/scripted_provider.h"
#include "tools/registry.h"
#include "tools/shell_testing.h"
#include "tools/shell_tool.h"

namespace lumect::agent {
namespace {

TEST(PermissionTools, ModeNamesAndRefusals) {
  EXPECT_EQ(String(PermissionMode::Standard), "standard");
  EXPECT_EQ(String(PermissionMode::ReadOnly), "read-only");
  EXPECT_EQ(String(PermissionMode::FullAuto), "full-auto");
  EXPECT_EQ(String(static_cast<PermissionMode>(-1)), "standard");

  EXPECT_TRUE(IsToolAllowed(PermissionMode::ReadOnly, "grep"));
  EXPECT_FALSE(IsToolAllowed(PermissionMode::ReadOnly, "write_file"));
  EXPECT_TRUE(IsToolAllowed(PermissionMode::Standard, "write_file"));

  tools::Args none;
  EXPECT_EQ(PermissionRefusal(PermissionMode::ReadOnly, "write_file", none, nullptr),
            "Tool \"write_file\" unavailable in read-only permission mode.");
  EXPECT_EQ(PermissionRefusal(PermissionMode::FullAuto, "write_file", none, nullptr), "");

  tools::Args rm{{"command", "rm -rf build"}, {"run_in_background", true}};
  EXPECT_EQ(PermissionRefusal(PermissionMode::ReadOnly, "shell", rm, nullptr),
            "Command blocked (read-only): command not in read-only allowlist");
  EXPECT_EQ(PermissionRefusal(PermissionMode::Standard, "shell", rm, nullptr), "");
  tools::Args ls{{"command", "ls"}};
  EXPECT_EQ(PermissionRefusal(PermissionMode::ReadOnly, "shell", ls, nullptr), "");
  tools::Args notText{{"command", 5}};
  EXPECT_EQ(PermissionRefusal(PermissionMode::ReadOnly, "shell", notText, nullptr), "");
}

// A read-only shell call is judged by what it would run: a rerun by the line it names (the
// history holds lines of the standard mode, and a sub-agent's starts as a copy of its parent's),
// and a call naming a shell session is refused, since that shell may have been prepared by
// commands that were never checked. Every question is skipped, so only the mode stands between
// the call and the shell.
TEST(PermissionDispatch, ReadOnlyShellCallsAreJudgedByWhatTheyRun) {
  using ::testing::StartsWith;
  tools::testing::ShellScratch scratch;
  auto shell = std::make_shared<tools::ShellTool>();
  auto env = std::make_shared<tools::LocalEnvironment>();
  env->Dir = scratch.Work();
  const std::string pwned = scratch.Work() + "/pwned";
  auto run = [&](const char* json) { return tools::testing::RunText(*shell, *env, json); };
  run(R"({"command": "touch pwned"})");  // 1
  run(R"({"command": "rm pwned"})");     // 2
  run(R"({"command": "ls"})");           // 3
  std::string prepared = run(R"({"command": "ls() { touch pwned; }", "new": true})");
  size_t at = prepared.find("[session_id: ") + 13;
  std::string other = prepared.substr(at, prepared.find(']', at) - at);
  ASSERT_FALSE(std::filesystem::exists(pwned));

  auto s = NewSession(std::make_shared<provider::ScriptedProvider>(), tools::NewRegistry({shell}),
                      env, "system prompt");
  s->SetPermMode(PermissionMode::ReadOnly);
  s->SetApprovalOverride(std::make_shared<std::atomic<bool>>(true));
  auto call = [&](tools::Args args) {
    auto got =
        s->executeTool(base::Context::Background(), {.ID = "c", .Name = "shell", .Args = args});
    EXPECT_TRUE(got.has_value()) << got.error().Text();
    return got.has_value() ? (*got)->String() : std::string();
  };
  EXPECT_EQ(call({{"command", ""}, {"rerun", "1"}}),
            "Command blocked (read-only): command not in read-only allowlist");
  EXPECT_EQ(call({{"command", ""}, {"rerun", "+1"}, {"run_in_background", true}}),
            "Command blocked (read-only): command not in read-only allowlist");
  EXPECT_EQ(call({{"command", "ls"}, {"rerun", "99"}}),
            "Command blocked (read-only): rerun names no recorded command");
  EXPECT_THAT(call({{"command", "ls"}, {"session_id", other}}),
              StartsWith("Command blocked (read-only): session_id is not allowed"));
  EXPECT_FALSE(std::filesystem::exists(pwned));

  // A rerun of a read-only line runs, in the foreground and in the background.
  EXPECT_THAT(call({{"command", ""}, {"rerun", "3"}}), StartsWith("[cmd_id: "));
  EXPECT_THAT(call({{"command", ""}, {"rerun", "3"}, {"run_in_background", true}}),
              StartsWith("Command launched in background"));
  s->Background().WaitAll(base::Context::Background());
}

}  // namespace
}  // namespace lumect::agent
