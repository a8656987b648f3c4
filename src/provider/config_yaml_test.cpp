/*
 * Holds the YAML writer and decoder to exact text and values. Writing is compared with whole
 * documents, so key order, quoting and omission all count. Reading decodes over default or
 * prefilled settings, and malformed text must fail with a given fragment in its error.
 */
#include "provider/config_yaml.h"

#include <gtest/gtest.h>

namespace lumect::provider {
namespace {

TEST(ConfigYAML, WritesSetKeysInDeclarationOrder) {
  Config c;
  c.ReasoningLevels = {"low", "high"};
  c.ModelContextWindow = 200000;
  c.Type = "openai";
  c.BaseURL = "https://api.example.com/v1";
  c.ModelID = "123";  // would read back as a number without quotes
  c.MaxTokens = 0;    // set to 0 is still set
  c.Temperature = 0.1;
  // A plain true would read back as a boolean, so the second entry must come out quoted while END
  // stays bare.
  c.Stop = {"END", "true"};
  c.EnableThinking = false;
  c.EnableMultiTools = true;
  c.MaxRetries = 5;
  c.HTTPTimeout = std::chrono::seconds(90);
  c.GzipRequests = true;
  // Here effort precedes budget, yet the text must have them sorted; the list b, a keeps its
  // order, since position in a list carries meaning.
  c.ExtraBody["reasoning"] = base::Json{{"effort", "high"}, {"budget", 2048}};
  c.ExtraBody["provider"] = base::Json{{"zdr", true}, {"order", {"b", "a"}}};
  c.SaveData = true;
  EXPECT_EQ(ConfigToYAML(c),
            "reasoning_levels:\n"
            "  - low\n"
            "  - high\n"
            "model_context_window: 200000\n"
            "type: openai\n"
            "display_name: \"\"\n"
            "base_url: https://api.example.com/v1\n"
            "api_key: \"\"\n"
            "model_id: \"123\"\n"
            "region: \"\"\n"
            "max_tokens: 0\n"
            "temperature: 0.1\n"
            "stop:\n"
            "  - END\n"
            "  - \"true\"\n"
            "enable_thinking: false\n"
            "enable_multi_tools: true\n"
            "max_retries: 5\n"
            "http_timeout: 1m30s\n"
            "gzip_requests: true\n"
            "extra_body:\n"
            "  provider:\n"
            "    order:\n"
            "      - b\n"
            "      - a\n"
            "    zdr: true\n"
            "  reasoning:\n"
            "    budget: 2048\n"
            "    effort: high\n");

  // Decoding starts from a default Config, so equality also shows that omitted keys such as top_p
  // stand for their defaults.
  Config back;
  ASSERT_TRUE(ConfigFromYAML(ConfigToYAML(c), back));
  Config want = c;
  want.SaveData = false;  // never stored
  EXPECT_EQ(back, want);
}

// Strict readers refuse keys outside the list, so it must hold every key a full record writes.
TEST(ConfigYAML, KeyListIsWhatAFullRecordWrites) {
  // Each conditional key needs a value that passes its condition, hence 1 instead of 0 and
  // non-empty lists; otherwise it would be missing from the text and the comparison would fail.
  Config c;
  c.ReasoningLevels = {"low"};
  c.ModelContextWindow = 1;
  c.MaxTokens = 1;
  c.Temperature = 0.1;
  c.TopP = 0.1;
  c.TopK = 1;
  c.Stop = {"x"};
  c.EnableThinking = true;
  c.EnableStreaming = true;
  c.EnableMultiTools = true;
  c.MaxRetries = 1;
  c.MaxRetriesTransient = 1;
  c.HTTPTimeout = std::chrono::seconds(1);
  c.GzipRequests = true;
  c.ExtraBody["k"] = 1;
  YAML::Node node = YAML::Load(ConfigToYAML(c));
  std::vector<std::string> written;
  // yaml-cpp walks a map in document order, so the comparison checks order as well as membership.
  for (const auto& kv : node) written.push_back(kv.first.Scalar());
  // The iterators come from two calls, which works only while both spans view the same array.
  std::vector<std::string> listed(ConfigYAMLKeys().begin(), ConfigYAMLKeys().end());
  EXPECT_EQ(written, listed);
}

TEST(ConfigYAML, MinimalRecordWritesTheAlwaysKeysOnly) {
  Config c;
  c.Type = "anthropic";
  EXPECT_EQ(ConfigToYAML(c),
            "type: anthropic\ndisplay_name: \"\"\nbase_url: \"\"\napi_key: \"\"\nmodel_id: \"\"\n"
            "region: \"\"\n");
}

TEST(ConfigYAML, DecodesOverDefaultsAndKeepsTriStates) {
  Config c;
  c.Type = "anthropic";
  c.ModelID = "claude-opus-4-6-20250626";
  c.EnableStreaming = true;
  c.MaxRetries = 3;
  c.ExtraBody["keep"] = 1;
  ASSERT_TRUE(
      ConfigFromYAML("model_id: claude-sonnet-4-6\nenable_streaming: false\n"
                     "enable_thinking: true\ntop_k: 40\nunknown_key: 1\n"
                     "extra_body:\n  reasoning_effort: high\n  n: 1.5\n  s: '7'\n"
                     "  none: ~\n",
                     c));
  EXPECT_EQ(c.Type, "anthropic");
  EXPECT_EQ(c.ModelID, "claude-sonnet-4-6");
  EXPECT_EQ(c.EnableStreaming, std::optional<bool>(false));
  EXPECT_EQ(c.EnableThinking, std::optional<bool>(true));
  EXPECT_FALSE(c.GzipRequests.has_value());
  EXPECT_EQ(c.TopK, std::optional<int64_t>(40));
  EXPECT_EQ(c.MaxRetries, 3);
  // The earlier entry survives the merge, the quoted '7' stays a string, and ~ stores a JSON null
  // under its key instead of removing it.
  EXPECT_EQ(base::Marshal(base::ToJson(c.ExtraBody)),
            R"({"keep":1,"n":1.5,"none":null,"reasoning_effort":"high","s":"7"})");

  // Null returns the switch to unset, which is distinct from the false that the first decode
  // stored.
  ASSERT_TRUE(ConfigFromYAML("enable_streaming: null\n", c));
  EXPECT_FALSE(c.EnableStreaming.has_value());
}

TEST(ConfigYAML, WrongTypesAreErrorsNamingLineAndKey) {
  struct Case {
    const char* text;
    const char* want;
  };
  // A bare 90 is refused because a duration needs its unit. The last two texts fail as a whole, so
  // no line and key are expected of them.
  for (const Case& c : {
           Case{"type: openai\nmax_tokens: lots\n", "line 2: max_tokens"},
           Case{"http_timeout: 90\n", "line 1: http_timeout"},
           Case{"stop: END\n", "line 1: stop"},
           Case{"enable_thinking: maybe\n", "line 1: enable_thinking"},
           Case{"extra_body: [1]\n", "line 1: extra_body"},
           Case{"- a\n- b\n", "must be a mapping"},
           Case{"type: [unclosed\n", "yaml: "},
       }) {
    Config cfg;
    auto st = ConfigFromYAML(c.text, cfg);
    ASSERT_FALSE(st) << c.text;
    EXPECT_NE(st.error().Text().find(c.want), std::string::npos) << st.error().Text();
  }
}

TEST(ConfigYAML, InlineFieldsSitAmongTheCallersKeys) {
  Config c;
  c.Type = "codex";
  c.ModelID = "gpt-5.6-luna";
  YAML::Emitter out;
  out << YAML::BeginMap << YAML::Key << "provider" << YAML::Value << "codex";
  EmitConfigFields(out, c);
  out << YAML::Key << "reasoning_effort" << YAML::Value << "low" << YAML::EndMap;
  YAML::Node node = YAML::Load(out.c_str());
  EXPECT_EQ(node["provider"].as<std::string>(), "codex");
  EXPECT_EQ(node["model_id"].as<std::string>(), "gpt-5.6-luna");
  Config back;
  // The caller's own two keys are unknown to the decoder, which passes over them, so the result
  // still equals c.
  ASSERT_TRUE(DecodeConfigYAML(node, back));
  EXPECT_EQ(back, c);
}

}  // namespace
}  // namespace lumect::provider
