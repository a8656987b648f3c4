/*
 * Checks the unknown-key report against small YAML texts whose line numbers can be counted by
 * hand. A table covers texts that parse, and single checks after it cover the joined format, two
 * kinds of bad text and a missing file.
 */
#include "config/unknown_keys.h"

#include <gtest/gtest.h>

namespace lumect::config {
namespace {

TEST(UnknownConfigKeys, ListsTheKeysNoSettingReadsWithTheirLines) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<UnknownKey> want;
  };
  // Expected lines count from 1 within each text: in the misspelt case "model" is the third line
  // and "tool" the fourth.
  const std::vector<Case> cases = {
      {"every key known",
       "provider:\n  type: openai\n  model_id: m\n  api_key: k\ntools:\n  auto_approve: [x]\n"
       "hooks:\n  PreToolUse:\n    - matcher: shell\n      command: echo\n",
       {}},
      {"empty file", "", {}},
      {"a misspelt provider key and section",
       "provider:\n  type: openai\n  model: m\ntool:\n  auto_approve: [x]\n",
       {{3, "provider.model"}, {4, "tool"}}},
      {"inside named records",
       "saved_providers:\n  local:\n    base_url: http://x\n    modle_id: q\n"
       "mcp_servers:\n  fs:\n    command: x\n    argv: [y]\n",
       {{4, "saved_providers.local.modle_id"}, {8, "mcp_servers.fs.argv"}}},
      {"in hook entries and nested sections",
       "hooks:\n  PreToolUse:\n    - matcher: a\n      cmd: b\n  OnStart: []\n"
       "palette:\n  colors:\n    primary: red\n    tertiary: blue\n",
       {{4, "hooks.PreToolUse.cmd"}, {5, "hooks.OnStart"}, {9, "palette.colors.tertiary"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = UnknownConfigKeys(c.text);
    // Must be an ASSERT, because the next check dereferences the result.
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    // Compares whole lists, so order, line and path must all match.
    EXPECT_EQ(*got, c.want);
  }
  EXPECT_EQ(FormatUnknownKeys({{3, "provider.model"}, {4, "tool"}}),
            "line 3: provider.model; line 4: tool");
  // Valid YAML whose root is a sequence is refused; the next text fails in the parser itself.
  EXPECT_FALSE(UnknownConfigKeys("- a list\n").has_value());
  EXPECT_FALSE(UnknownConfigKeys("a: [unclosed\n").has_value());
  auto missing = UnknownConfigFileKeys("/nonexistent/lumect/config.yaml");
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->empty());
}

}  // namespace
}  // namespace lumect::config
