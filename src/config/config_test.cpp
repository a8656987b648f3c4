/*
 * Checks the configuration record in three stages: the accessors that turn unset fields into
 * effective values, the merging of provider settings for sub-agents, and the trip through YAML and
 * JSON. The round-trip tests write a record, read it into a fresh Config and compare the two with
 * the defaulted equality, so a field missing from the writer or the reader shows up as a
 * difference. That works just for fields that FullConfig moves away from their empty value, which
 * makes FullConfig the place to extend along with the record.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include "config/config_yaml.h"

namespace lumect::config {
namespace {

// Walks the fallback chain in steps: nothing set, then Enabled off, then one switch set by itself.
TEST(ConfigAccessors, NotificationSwitchesFollowEnabledExceptSound) {
  NotificationConfig n;
  EXPECT_TRUE(n.IsTurnCompleteEnabled());
  EXPECT_TRUE(n.IsSoundEnabled());
  // Switches that are unset take this value; sound falls back to true on its own.
  n.Enabled = false;
  EXPECT_FALSE(n.IsTurnCompleteEnabled());
  EXPECT_FALSE(n.IsPermissionRequestEnabled());
  EXPECT_TRUE(n.IsSoundEnabled());
  // A switch set explicitly beats Enabled, while the permission switch, still unset, stays off
  // with it.
  n.TurnComplete = true;
  EXPECT_TRUE(n.IsTurnCompleteEnabled());
  EXPECT_FALSE(n.IsPermissionRequestEnabled());
}

// An unset switch must give its documented default and an explicit value must win, including false
// over a default of true.
TEST(ConfigAccessors, TriStateDefaults) {
  Config c;
  EXPECT_TRUE(c.SaveTokensEnabled());
  EXPECT_TRUE(c.UpdatesEnabled());
  EXPECT_TRUE(c.UpdatesAsync());
  EXPECT_TRUE(c.ModelRefreshOnStartupEnabled());
  EXPECT_FALSE(c.CompressCommandsEnabled());
  c.SaveTokens = false;
  c.CompressCommands = true;
  EXPECT_FALSE(c.SaveTokensEnabled());
  EXPECT_TRUE(c.CompressCommandsEnabled());

  CacheMissConfig cm;
  cm.NoticeCostUSD = 0;
  // A negative number counts as not set just like 0, so 1024 is expected below.
  cm.NoiseFloorTokens = -5;
  EXPECT_DOUBLE_EQ(cm.EffectiveNoticeCostUSD(), 0.1);
  EXPECT_EQ(cm.EffectiveNoiseFloorTokens(), 1024);
  EXPECT_EQ(cm.EffectiveNoticeTokens(), 20000);
  EXPECT_EQ(cm.EffectiveIdleThreshold(), std::chrono::minutes(5));
  EXPECT_TRUE(cm.EffectiveNotifyOnModelSwitch());
  EXPECT_TRUE(cm.EffectiveRequireCacheActivity());
  cm.RequireCacheActivity = false;
  EXPECT_FALSE(cm.EffectiveRequireCacheActivity());

  ToolsConfig t;
  t.AutoApprove = {"read_file", "grep"};
  EXPECT_TRUE(t.IsToolAutoApproved("grep"));
  // A prefix of an entry or a different letter case must not approve a tool, because approval
  // skips the question to the user.
  EXPECT_FALSE(t.IsToolAutoApproved("gre"));
  EXPECT_FALSE(t.IsToolAutoApproved("Grep"));
}

// Pins the default table on both sides of the long-context limit, with and without save-data.
TEST(ConfigAccessors, CompactionThresholdTable) {
  struct Case {
    bool saveData;
    int64_t tokens;
    int soft, hard, abort;
  };
  // 100000 tokens use the short columns and 100001 the long ones: without save-data the soft
  // threshold drops from 90 to 70. The row with 0 tokens stands for a conversation that has not
  // started.
  const Case cases[] = {
      {false, 100000, 90, 95, 97}, {true, 100000, 70, 75, 77}, {false, 100001, 70, 80, 85},
      {true, 100001, 50, 60, 65},  {false, 0, 90, 95, 97},
  };
  CompactionConfig c;
  // The thresholds in c are still 0 here, so the loop sees nothing but table values.
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::Message() << tc.saveData << " " << tc.tokens);
    EXPECT_EQ(c.EffectiveSoft(tc.saveData, tc.tokens), tc.soft);
    EXPECT_EQ(c.EffectiveHard(tc.saveData, tc.tokens), tc.hard);
    EXPECT_EQ(c.EffectiveAbort(tc.saveData, tc.tokens), tc.abort);
  }
  // A configured threshold holds for any token count and for that one threshold alone: soft
  // becomes 60 where the table has 50.
  c.SoftThreshold = 60;
  EXPECT_EQ(c.EffectiveSoft(true, 500000), 60);
  EXPECT_EQ(c.EffectiveHard(true, 500000), 60);  // hard still defaulted
}

// Compares with literals instead of the constants from the header, so changing a default has to be
// done here too.
TEST(ConfigDefaults, Values) {
  Config c = DefaultConfig();
  EXPECT_EQ(c.Provider.Type, "anthropic");
  EXPECT_EQ(c.Provider.ModelID, "claude-opus-4-6-20250626");
  EXPECT_EQ(c.Provider.EnableStreaming, std::optional<bool>(true));
  EXPECT_EQ(c.Provider.MaxRetries, 3);
  EXPECT_EQ(c.Provider.MaxRetriesTransient, 3);
  EXPECT_EQ(c.Style, "vertical_compact");
  EXPECT_EQ(c.SaveTokens, std::optional<bool>(true));
  EXPECT_EQ(c.ThinkingStaleness, 3);
  EXPECT_EQ(c.CacheMiss.IdleThreshold, std::chrono::minutes(5));
  EXPECT_EQ(c.CacheMiss.NoiseFloorTokens, 1024);
  EXPECT_EQ(c.CacheMiss.NoticeTokens, 20000);
  EXPECT_DOUBLE_EQ(c.CacheMiss.NoticeCostUSD, 0.1);
  // Stops the test when the profile is missing, since at() below would throw.
  ASSERT_EQ(c.SubagentProfiles.count("luna"), 1u);
  const auto& luna = c.SubagentProfiles.at("luna");
  EXPECT_EQ(luna.Provider, "codex");
  EXPECT_EQ(luna.ProviderConfig.ModelID, "gpt-5.6-luna");
  EXPECT_EQ(luna.ReasoningEffort, "low");
  // The switches are separate values.
  c.CacheMiss.NotifyOnModelSwitch = false;
  EXPECT_EQ(c.SaveTokens, std::optional<bool>(true));
  EXPECT_EQ(c.CacheMiss.RequireCacheActivity, std::optional<bool>(true));
  EXPECT_EQ(c.Provider.EnableStreaming, std::optional<bool>(true));
}

// Sets up a target with values that must survive and an overlay that mixes set, unset and
// never-merged fields, then checks both kinds after one merge.
TEST(ConfigMerge, MergeProviderRules) {
  provider::Config target;
  target.Type = "openai";
  target.APIKey = "k";
  target.EnableThinking = true;
  target.EnableMultiTools = true;
  target.MaxRetries = 5;
  target.ExtraBody["keep"] = 1;
  target.ExtraBody["over"] = 1;
  target.ReasoningLevels = {"low"};
  target.ModelContextWindow = 1000;

  provider::Config overlay;
  // An explicit false and, below, a temperature of 0.0 are present values and must replace the
  // target's, unlike the retry count of 0, which means not set and leaves 5.
  overlay.EnableThinking = false;
  overlay.Temperature = 0.0;
  overlay.MaxRetries = 0;
  overlay.Stop = {"x"};
  // Shares one key with the target, so the merge has to replace "over" and leave "keep" alone.
  overlay.ExtraBody["over"] = 2;
  // The reasoning levels and the context window are set on both sides to show that the target's
  // stay.
  overlay.ReasoningLevels = {"high"};
  overlay.ModelContextWindow = 5;
  overlay.ModelID = "m";

  mergeProvider(target, overlay);
  EXPECT_EQ(target.Type, "openai");
  EXPECT_EQ(target.APIKey, "k");
  EXPECT_EQ(target.ModelID, "m");
  EXPECT_EQ(target.EnableThinking, std::optional<bool>(false));
  EXPECT_EQ(target.Temperature, std::optional<double>(0.0));
  EXPECT_TRUE(target.EnableMultiTools);  // an overlay cannot switch it off
  EXPECT_EQ(target.MaxRetries, 5);
  EXPECT_EQ(target.Stop, std::vector<std::string>{"x"});
  EXPECT_EQ(target.ExtraBody.at("keep"), 1);
  EXPECT_EQ(target.ExtraBody.at("over"), 2);
  EXPECT_EQ(target.ReasoningLevels, std::vector<std::string>{"low"});
  EXPECT_EQ(target.ModelContextWindow, 1000);
}

// Follows a profile through Resolve in four situations: same provider, switch to codex, effort
// alone, and a different address. The parent's type, key, address and name are all filled in so
// that a value wrongly kept or dropped is visible.
TEST(ConfigMerge, ResolveProfile) {
  provider::Config parent;
  parent.Type = "openai";
  parent.APIKey = "sk";
  parent.BaseURL = "https://api.example.com";
  parent.DisplayName = "mine";
  parent.ModelID = "gpt";
  // A flat effort in the parent lets the cases below tell whether it is kept, removed or replaced.
  parent.ExtraBody["reasoning_effort"] = "medium";
  // A snapshot for the comparison after several Resolve calls.
  const provider::Config before = parent;

  // Names no provider type, so the parent's key, address and display name carry over and just the
  // model changes.
  SubagentProfile same;
  same.ProviderConfig.ModelID = "small";
  provider::Config r = same.Resolve(parent);
  EXPECT_EQ(r.APIKey, "sk");
  EXPECT_EQ(r.BaseURL, "https://api.example.com");
  EXPECT_EQ(r.DisplayName, "mine");
  EXPECT_EQ(r.ModelID, "small");
  EXPECT_EQ(r.Type, "openai");

  // The type differs from the parent's openai, so key, address and name are cleared, and the
  // effort moves from the flat key into the reasoning object.
  SubagentProfile codex;
  codex.Provider = "codex";
  codex.ReasoningEffort = "high";
  r = codex.Resolve(parent);
  EXPECT_EQ(r.Type, "codex");
  EXPECT_EQ(r.APIKey, "");
  EXPECT_EQ(r.BaseURL, "");
  EXPECT_EQ(r.DisplayName, "");
  EXPECT_EQ(r.ExtraBody.count("reasoning_effort"), 0u);
  EXPECT_EQ(r.ExtraBody.at("reasoning"), (base::Json{{"effort", "high"}}));

  // The type stays openai here, so the flat key is overwritten: "medium" becomes "low".
  SubagentProfile effort;
  effort.ReasoningEffort = "low";
  r = effort.Resolve(parent);
  EXPECT_EQ(r.ExtraBody.at("reasoning_effort"), "low");
  // Changing the result's list would reach the parent if the two shared storage.
  r.Stop.push_back("changed");
  EXPECT_EQ(parent, before);  // the parent is never changed

  // An empty profile is an independent copy.
  EXPECT_EQ(SubagentProfile{}.Resolve(parent), parent);

  // The parent's key goes only to the parent's endpoint.
  struct KeyCase {
    std::string baseURL, apiKey, wantKey;
  };
  for (const auto& c : {
           // In the second row the address merely begins with the parent's. The comparison covers
           // the whole address, so it counts as a different endpoint and gets no key.
           KeyCase{"http://127.0.0.1:9/v1", "", ""},
           KeyCase{"https://api.example.com.evil.test", "", ""},
           KeyCase{"https://api.example.com/", "", "sk"},  // the same endpoint
           KeyCase{"http://127.0.0.1:9/v1", "own", "own"},
       }) {
    SubagentProfile elsewhere;
    elsewhere.ProviderConfig.BaseURL = c.baseURL;
    elsewhere.ProviderConfig.APIKey = c.apiKey;
    r = elsewhere.Resolve(parent);
    // The slash row keeps "sk" because trailing slashes are trimmed for the comparison. In the
    // last row the parent's key is cleared first and the merge then brings in "own".
    EXPECT_EQ(r.APIKey, c.wantKey) << c.baseURL;
    // The trimming affects the comparison alone; the address comes back as the profile wrote it.
    EXPECT_EQ(r.BaseURL, c.baseURL);
  }
}

// A record with nearly every section filled, shared by the round-trip and key-order tests. Give a
// new field a value here that differs from its empty value, or the round trip cannot notice that
// it is lost.
Config FullConfig() {
  Config c = DefaultConfig();
  c.Includes = {"extra.yaml", "/abs/other.yaml"};
  c.Provider.Type = "openai";
  c.Provider.DisplayName = "work";
  c.Provider.BaseURL = "https://api.example.com/v1";
  c.Provider.APIKey = "sk-1";
  c.Provider.MaxTokens = 4096;
  c.Provider.Temperature = 0.5;
  c.Provider.Stop = {"END"};
  c.Provider.EnableThinking = false;
  c.Provider.HTTPTimeout = std::chrono::seconds(90);
  c.Provider.ExtraBody["reasoning"] = base::Json{{"effort", "high"}};
  c.Provider.ReasoningLevels = {"low", "high"};
  c.Provider.ModelContextWindow = 200000;
  // Stays empty, so its key is left out of the text; the key list in the order test has no
  // default_model for this reason.
  c.DefaultModel = "";
  provider::Config saved;
  saved.Type = "anthropic";
  saved.ModelID = "claude";
  saved.APIKey = "sk-ant";
  c.SavedProviders["ant"] = saved;
  // Positional initialisation here and below follows the declaration order in the struct;
  // reordering fields of the same type would silently swap values.
  c.Tools = {{"read_file"}, true, {"/src", "/tmp"}, true, 4, 2};
  SubagentProfile prof;
  prof.ProviderConfig.Type = "openai";
  prof.ProviderConfig.ModelID = "mini";
  prof.ReasoningEffort = "medium";
  c.SubagentProfiles["quick"] = prof;
  c.Session = {"/sessions", "/work", {"/work", "/play"}};
  // Mixes false, true and unset so that the three states must stay distinct through the text.
  c.Notifications = {false, true, std::nullopt, false};
  c.Palette = {"ocean", {"#fff", "", "#123", ""}, "Cooking", "Cooked", "monokai", "dracula"};
  c.Language = "de";
  c.VimMode = true;
  c.SaveTokens = false;
  c.RefreshModelsOnStartup = false;
  c.EnableUpdates = true;
  c.AsyncUpdates = false;
  c.CompressCommands = true;
  // The environment value "true" is a text that YAML could read as a boolean; it has to come back
  // as text.
  c.MCPServers["fs"] = {"stdio", "npx", {"-y", "server"}, {{"TOKEN", "x"}, {"A", "true"}}, ""};
  c.MCPServers["web"] = {"http", "", {}, {}, "http://127.0.0.1:9/mcp"};
  // One hook with a matcher and one without cover both forms of a list item.
  c.Hooks.PreToolUse = {{"shell", "echo pre"}, {"", "echo any"}};
  c.Hooks.UserPromptSubmit = {{"", "date"}};
  c.Compaction = {60, 70, 80};
  // Two units together, expected as 2m30s in the text.
  c.CacheMiss.IdleThreshold = std::chrono::minutes(2) + std::chrono::seconds(30);
  c.CacheMiss.NotifyOnModelSwitch = false;
  c.CacheMiss.NoticeCostUSD = 0.25;
  c.NoIncludeThinking = true;
  c.ThinkingStaleness = 7;
  c.Sandbox = {"/sb", {"/ro"}, {{"K", "V"}}, "2G", 64, "10G", 2};
  return c;
}

TEST(ConfigYAML, EncodeDecodeKeepsEveryField) {
  Config c = FullConfig();
  std::string text = ConfigToYAML(c);
  // Starts from an empty record, not from DefaultConfig(), so a key that was not written cannot be
  // hidden by a default.
  Config back;
  ASSERT_TRUE(DecodeConfigText(text, back)) << text;
  EXPECT_EQ(back, c) << text;
}

// Texts the emitter would write plain or a reader would fold, and keys longer than a reader takes
// in the short form: each must load back unchanged as a value, a list item and a key of every kind
// of map, and on the last line; no control byte but the line ends is written.
TEST(ConfigYAML, TextsWithLineBreaksAndControlsRoundTrip) {
  const std::string cases[] = {"\r",
                               "\r\r",
                               "a\r",
                               "a\rb",
                               "\r\n",
                               "a\r\n",
                               "\n",
                               "\t",
                               "a\t",
                               " a",
                               "\x01\x1b[0m",
                               "a ",
                               "\"",
                               "'",
                               std::string(1100, 'k'),
                               std::string(300, '\x16')};
  // The last two cases are about key length. YAML limits a short-form key to 1024 characters; 300
  // control bytes exceed that once each takes a four-character escape, giving 1200.
  for (const auto& s : cases) {
    // Shortened so that the 1100-character case does not flood the trace.
    SCOPED_TRACE(testing::PrintToString(s.substr(0, 20)));
    Config c;
    c.Provider.DisplayName = s;
    c.Provider.ExtraBody[s] = s;
    c.Tools.AllowedPaths = {s, "/x"};
    c.SubagentProfiles[s].Provider = s;
    c.SavedProviders[s].ModelID = "m";
    c.MCPServers[s].Command = "x";
    c.MCPServers[s].Env[s] = s;
    // The sandbox section is written last and this is its one key here, which puts the text on the
    // final line.
    c.Sandbox.Directory = s;
    std::string text = ConfigToYAML(c);
    for (char ch : text) {
      // The cast matters where char is signed: bytes from 0x80 up would be negative and pass for
      // control bytes.
      EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20 && ch != '\n') << text;
    }
    Config back;
    bool loaded = static_cast<bool>(DecodeConfigText(text, back));
    EXPECT_TRUE(loaded) << text;
    // Compared after a successful load alone, so a failed one is reported once and the loop goes
    // on to the next text.
    if (loaded) EXPECT_EQ(back, c) << text;
  }
}

// An empty record shows which keys are left out; the full one shows the order of those written.
TEST(ConfigYAML, KeyOrderAndOmitRules) {
  Config c;
  std::string text = ConfigToYAML(c);
  // Only the provider is always written.
  EXPECT_EQ(text.find("provider:"), 0u) << text;
  EXPECT_EQ(text.find("tools"), std::string::npos);
  EXPECT_EQ(text.find("palette"), std::string::npos);

  c = FullConfig();
  // The palette keeps its other fields, so this checks that the inner colors map disappears on its
  // own.
  c.Palette.Colors = {};
  text = ConfigToYAML(c);
  EXPECT_EQ(text.find("colors"), std::string::npos) << text;
  EXPECT_NE(text.find("idle_threshold: 2m30s"), std::string::npos) << text;
  // The leading line break ties a name to the start of a line. An indented "provider:" inside a
  // sub-agent profile therefore does not match the top-level one. The first name has none because
  // the text begins with it.
  const char* order[] = {"includes:",
                         "\nprovider:",
                         "\nsaved_providers:",
                         "\ntools:",
                         "\nsubagent_profiles:",
                         "\nsession:",
                         "\nnotifications:",
                         "\npalette:",
                         "\nstyle:",
                         "\nlanguage:",
                         "\nvim_mode:",
                         "\nsave_tokens:",
                         "\nrefresh_models_on_startup:",
                         "\nenable_updates:",
                         "\nasync_updates:",
                         "\ncompress_commands:",
                         "\nmcp_servers:",
                         "\nhooks:",
                         "\ncompaction:",
                         "\ncache_miss:",
                         "\nno_include_thinking:",
                         "\nthinking_staleness:",
                         "\nsandbox:"};
  size_t last = 0;
  for (const char* key : order) {
    size_t at = text.find(key);
    // Stops at a missing key: npos is the largest size_t and would pass the order check below.
    ASSERT_NE(at, std::string::npos) << key << "\n" << text;
    EXPECT_GE(at, last) << key;
    last = at;
  }
  // A hook's matcher is left out when empty; its command always stays.
  EXPECT_NE(text.find("- command: echo any"), std::string::npos) << text;
}

// Covers partial input over defaults first, then four kinds of bad input: a wrong value type,
// broken syntax, a root that is no mapping, and extreme nesting.
TEST(ConfigYAML, DecodesOverDefaultsAndReportsLine) {
  Config c = DefaultConfig();
  ASSERT_TRUE(
      DecodeConfigText("save_tokens: false\nsubagent_profiles:\n  mine:\n    model_id: x\n", c));
  EXPECT_FALSE(c.SaveTokensEnabled());
  // Profiles are merged by name, so adding "mine" leaves the built-in one in place.
  EXPECT_EQ(c.SubagentProfiles.size(), 2u);  // luna kept
  EXPECT_EQ(c.Provider.Type, "anthropic");
  EXPECT_EQ(c.CacheMiss.NoiseFloorTokens, 1024);

  Config bad = DefaultConfig();
  // The bad value stands on the third line and a good key follows it, which shows both the
  // reported position and that later keys are still read.
  auto st = DecodeConfigText("style: ok\ntools:\n  max_delegate_depth: deep\nlanguage: fr\n", bad);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("line 3"), std::string::npos) << st.error().Text();
  EXPECT_NE(st.error().Text().find("tools.max_delegate_depth"), std::string::npos);
  EXPECT_EQ(bad.Language, "fr");  // decoding went on

  auto syntax = DecodeConfigText("a: [1, 2\nb: {", bad);
  ASSERT_FALSE(syntax);
  EXPECT_NE(syntax.error().Text().find("line "), std::string::npos) << syntax.error().Text();

  auto list = DecodeConfigText("- a\n- b\n", bad);
  ASSERT_FALSE(list);
  EXPECT_NE(list.error().Text().find("config must be a mapping"), std::string::npos);

  // Deep nesting is an error, not a stack overflow.
  std::string deep(10000, '[');
  EXPECT_FALSE(DecodeConfigText("a: " + deep, bad));
}

// The exact text pins the omissions: two hook lists are empty and vanish, and the first hook has
// no matcher key.
TEST(ConfigJSON, HooksUseYamlKeys) {
  HooksConfig h;
  h.PostToolUse = {{"", "fmt"}, {"write_file", "lint"}};
  base::Json j = base::ToJson(h);
  EXPECT_EQ(base::Marshal(j),
            R"({"PostToolUse":[{"command":"fmt"},{"matcher":"write_file","command":"lint"}]})");
  HooksConfig back;
  ASSERT_TRUE(base::FromJson(j, back));
  EXPECT_EQ(back, h);
}

}  // namespace
}  // namespace lumect::config
